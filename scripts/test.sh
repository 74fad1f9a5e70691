#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test:
#   1. the release build's whole suite (unit, program, whole-program tests in
#      a private network, the fault matrix, a short soak);
#   2. the same suite under AddressSanitizer + UndefinedBehaviorSanitizer;
#   3. the same suite under ThreadSanitizer;
#   4. a short run of every fuzz target;
#   5. the install tree, the .deb, the manual page and the systemd unit.
# Set ZARIX_QUICK=1 to run only step 1.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
"$root/scripts/install-deps.sh"

# Most whole-program cases wait for the program's 30-second tick, so more
# cases than cores run at once.
jobs=$(( $(nproc) * 4 ))
step() { printf '\n=== %s\n' "$*"; }

suite() {  # preset
  local dir
  case "$1" in
    default) dir=build ;;
    *) dir="build-$1" ;;
  esac
  step "build ($1)"
  cmake --preset "$1" >/dev/null
  cmake --build "$dir"
  step "tests ($1)"
  (cd "$dir" && ctest --output-on-failure -j "$jobs")
}

start=$SECONDS
suite default
[ "${ZARIX_QUICK:-0}" = 1 ] && exit 0
suite asan
suite tsan
step "fuzz smoke"
scripts/fuzz.sh 20
step "package"
scripts/check-package.sh
echo "all steps passed in $(( SECONDS - start )) s"
