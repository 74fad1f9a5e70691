#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test:
#   0. the formatting of every C++ source (scripts/check-format.sh);
#   1. the release build's whole suite (unit, program, whole-program tests in
#      a private network, the fault matrix, a short soak);
#   2. the same suite under AddressSanitizer + UndefinedBehaviorSanitizer;
#   3. the same suite under ThreadSanitizer;
#   4. a short run of every fuzz target;
#   5. the install tree, the .deb, the manual page and the systemd unit;
#   6. the unit tests built for 32-bit x86;
#   7. the self-contained (static) executables of amd64, arm64, armhf and
#      mipsel (scripts/test-arch.sh): their unit tests, natively or under
#      qemu-user, the whole-program suite against the amd64 one and a subset
#      of it against the others under qemu; and the .deb cross-built for
#      arm64 and armhf (scripts/check-package.sh --arch);
#   8. the container image: built twice from the static executables of
#      step 7, its layout, configuration, files and reproducibility, podman
#      loading it, the amd64 entrypoint updating records at the fakes from
#      the unpacked image, read-only and unprivileged; and the OpenWrt
#      scripts (scripts/check-image.sh).
# Set ZARIX_QUICK=1 to run only step 1.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
# What the suites need; the full run also what the fuzz, package, image and
# 32-bit steps need, all in one go (those scripts then only check).
purposes=(test)
[ "${ZARIX_QUICK:-0}" = 1 ] || purposes+=(fuzz package image i386 static cross)
"$root/scripts/install-deps.sh" "${purposes[@]}"

# The whole-program cases (label e2e) mostly wait for the program's
# 30-second tick, so many of them run at once; the rest one per core.
cores=$(nproc)
passed=0
log=$(mktemp)
trap 'rm -f "$log"' EXIT

step() { printf '\n=== %s (%d s)\n' "$*" "$SECONDS"; }

# Runs a command, shows its output, and adds the "N passed" of its last
# summary line to the total.
counted() {
  "$@" 2>&1 | tee "$log"
  local n
  n=$(sed -nE -e 's/^([0-9]+) passed, 0 failed$/\1/p' \
              -e 's/.*tests passed, 0 tests failed out of ([0-9]+)$/\1/p' "$log" |
      tail -n 1)
  passed=$(( passed + ${n:-0} ))
}

suite() {  # preset
  local dir=build
  [ "$1" = default ] || dir="build-$1"
  step "build ($1)"
  cmake --preset "$1" >/dev/null
  cmake --build "$dir"
  step "tests ($1)"
  counted ctest --test-dir "$dir" --output-on-failure -j "$cores" -LE e2e
  step "whole-program tests ($1)"
  counted ctest --test-dir "$dir" --output-on-failure -j 16 -L e2e
}

step "format"
scripts/check-format.sh
suite default
if [ "${ZARIX_QUICK:-0}" != 1 ]; then
  suite asan
  suite tsan
  step "fuzz smoke"
  counted scripts/fuzz.sh 20
  step "package"
  counted scripts/check-package.sh
  step "32-bit"
  counted scripts/test-32bit.sh
  step "architectures"
  counted scripts/test-arch.sh
  step "packages for arm64 and armhf"
  counted scripts/check-package.sh --arch arm64
  counted scripts/check-package.sh --arch armhf
  step "container image"
  counted scripts/check-image.sh
fi
step "done"
echo "total: $passed passed, 0 failed"
