#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test:
#   0. the formatting of every C++ source (scripts/check-format.sh) and the
#      layers: no include runs up one (scripts/check-layers.sh);
#   1. the release build's whole suite (unit, program, whole-program tests in
#      a private network, the fault matrix, a short soak);
#   2. the same suite under AddressSanitizer + UndefinedBehaviorSanitizer;
#   3. the same suite under ThreadSanitizer;
#   4. a short run of every fuzz target (scripts/fuzz.sh 20);
#   5. the install tree, the .deb, the manual page and the systemd unit
#      (scripts/check-package.sh build, from the release build's tree);
#   6. the self-contained (static) executables of amd64, arm64, armhf,
#      mipsel and mips (scripts/test-arch.sh): the unit tests of amd64
#      (static libcurl, -O3), armhf, mipsel and mips (32-bit; MIPS traps
#      misaligned accesses; mips is big-endian), natively or under qemu-user; the whole-program suite
#      against the amd64 one and a subset of it against the others under
#      qemu; then the .deb cross-built for arm64 and armhf
#      (scripts/check-package.sh --arch);
#   7. the container image: built twice from the static executables of
#      step 6, its layout, configuration, files and reproducibility, podman
#      loading it, the amd64 entrypoint updating records at the fakes from
#      the unpacked image, read-only and unprivileged; and the OpenWrt
#      scripts (scripts/check-image.sh);
#   8. the opkg packages for OpenWrt of amd64, mipsel and mips, from the static
#      executables of step 6: their format, fields, files, reproducibility,
#      and their postinst and prerm run in a root laid out like OpenWrt's
#      (scripts/check-ipk.sh).
# The whole-program tests of steps 1-3 (label e2e) mostly wait for the
# program's timers: each suite's run goes on in the background while the
# next step builds, one such run at a time, and its output is shown when it
# ends (test-arch.sh does the same for each architecture).
# The 32-bit x86 unit tests (scripts/test-32bit.sh) are not part of the run:
# armhf, mipsel and mips are the 32-bit builds tested.
# Set ZARIX_QUICK=1 to run only steps 0 and 1.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
# What the suites need; the full run also what the fuzz, package, image and
# architecture steps need, all in one go (those scripts then only check).
purposes=(test page)
[ "${ZARIX_QUICK:-0}" = 1 ] || purposes+=(fuzz package image static cross)
"$root/scripts/install-deps.sh" "${purposes[@]}"

# The whole-program cases (label e2e) mostly wait for the program's
# 30-second tick, so many of them run at once; the rest one per core.
cores=$(nproc)
# Every build runs one compiler per core (Ninja's default would run two more).
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$cores}"
passed=0
log=$(mktemp)
bg_log=$(mktemp)
bg_pid=""
bg_what=""
trap '[ -z "$bg_pid" ] || kill "$bg_pid" 2>/dev/null; rm -f "$log" "$bg_log"' EXIT

step() { printf '\n=== %s (%d s)\n' "$*" "$SECONDS"; }

# Adds the "N passed" of a log's last summary line to the total.
count() {  # log
  local n
  n=$(sed -nE -e 's/^([0-9]+) passed, 0 failed$/\1/p' \
              -e 's/.*tests passed, 0 tests failed out of ([0-9]+)$/\1/p' "$1" |
      tail -n 1)
  passed=$(( passed + ${n:-0} ))
}

# Runs a command, shows its output, and counts it.
counted() {
  "$@" 2>&1 | tee "$log"
  count "$log"
}

# Starts a command in the background, after the one started before has
# ended (see collect), so that it runs while the next step builds.
background() {  # description command...
  collect
  bg_what="$1"
  shift
  step "$bg_what: started in the background"
  (
    # Stopped (when the run ends early), it stops the command too.
    "$@" &
    child=$!
    trap 'kill "$child" 2>/dev/null; exit 143' TERM
    status=0
    wait "$child" || status=$?
    printf '(%s ended at %d s)\n' "$bg_what" "$SECONDS"
    exit "$status"
  ) >"$bg_log" 2>&1 &
  bg_pid=$!
}

# Waits for the background command, shows its output and counts it; stops
# the run when it failed.
collect() {
  [ -n "$bg_pid" ] || return 0
  local status=0
  wait "$bg_pid" || status=$?
  bg_pid=""
  step "$bg_what: ended"
  cat "$bg_log"
  if [ "$status" -ne 0 ]; then
    echo "$bg_what: failed (exit status $status)"
    exit "$status"
  fi
  count "$bg_log"
}

# Runs a command at a lower priority while a background run is on, so that
# the program under test is not kept waiting when its timers fire.
yielding() {
  if [ -n "$bg_pid" ]; then nice -n 5 "$@"; else "$@"; fi
}

suite() {  # preset
  local dir=build
  [ "$1" = default ] || dir="build-$1"
  step "build ($1)"
  cmake --preset "$1" >/dev/null
  yielding cmake --build "$dir"
  step "tests ($1)"
  counted ctest --test-dir "$dir" --output-on-failure -j "$cores" -LE e2e
  background "whole-program tests ($1)" \
    ctest --test-dir "$dir" --output-on-failure -j 16 -L e2e
}

step "format and layers"
scripts/check-format.sh
scripts/check-layers.sh
suite default
if [ "${ZARIX_QUICK:-0}" != 1 ]; then
  suite asan
  suite tsan
  step "fuzz smoke"
  counted yielding scripts/fuzz.sh 20
  # The package is made from the release build's tree: its program is built
  # already, and the check shows that no test program gets into the
  # package. The arm packages below are configured without the tests.
  step "package"
  counted yielding scripts/check-package.sh build
  collect
  step "architectures"
  counted scripts/test-arch.sh
  step "packages for arm64 and armhf"
  counted scripts/check-package.sh --arch arm64
  counted scripts/check-package.sh --arch armhf
  step "container image"
  counted scripts/check-image.sh
  step "OpenWrt packages for amd64, mipsel and mips"
  counted scripts/check-ipk.sh amd64
  counted scripts/check-ipk.sh mipsel
  counted scripts/check-ipk.sh mips
fi
collect
step "done"
echo "total: $passed passed, 0 failed"
