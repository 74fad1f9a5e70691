#!/usr/bin/env bash
# Installs what is needed, builds, and runs the updater; arguments such as
# "-c /etc/zarix/zarix.ini" are passed through.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" >&2
exec "$root/build/zarix" "$@"
