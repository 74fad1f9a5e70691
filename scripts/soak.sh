#!/usr/bin/env bash
# Runs the full soak: 10,000 update cycles every 20 ms against flapping fakes,
# and prints cycles, log lines, threads and resident memory (start, peak, end).
# Arguments are passed to the soak, e.g. --cycles 20000 --period-ms 10.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh" test
"$root/scripts/build.sh" >/dev/null
exec "$root/build/tests/zarix_soak" --cycles 10000 --period-ms 20 "$@"
