#!/usr/bin/env bash
# Installs what is needed, builds, and runs the updater; arguments such as
# "-c /etc/zarix/zarix.ini" are passed through. Only the program is built,
# in build-run/ (CMake preset "run": the release build without the tests),
# so neither the test packages nor the tests' build are needed. Installing
# and building print on standard error.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh" run >&2
(cd "$root" && cmake --preset run >/dev/null)
cmake --build "$root/build-run" --target zarix >&2
exec "$root/build-run/zarix" "$@"
