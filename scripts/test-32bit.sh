#!/usr/bin/env bash
# Builds zarix and its unit tests as 32-bit x86 (i386) programs on a 64-bit
# x86 Debian machine and runs the unit tests, zarix_test and pellisk_test.
# The whole-program and end-to-end tests are built too but not run here.
#
#   scripts/test-32bit.sh [BUILD-DIR]      (default: build-i386)
#
# Uses Debian's multiarch packages: adds the i386 architecture to dpkg and
# installs Debian's i386 cross compiler (g++-i686-linux-gnu, which, unlike
# g++-multilib, can stay beside the other cross compilers) and the i386
# -dev packages of the libraries. Before installing it asks apt what would happen, and stops without installing
# anything when apt would remove a package. Safe to run again: what is in
# place already is only checked. Prints "N passed, M failed" last and exits
# non-zero on any failure.
set -uo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
build="${1:-build-i386}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac

. "$root/scripts/lib/checks.sh"

if [ "$(dpkg --print-architecture 2>/dev/null)" != amd64 ]; then
  echo "skipped: this needs a 64-bit x86 Debian machine (dpkg architecture amd64)"
  echo "0 passed, 0 failed, 1 skipped"
  exit 0
fi

# --- Packages -------------------------------------------------------------------

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

if ! "$root/scripts/install-deps.sh" i386; then
  fail "install the build dependencies (scripts/install-deps.sh i386)"
  finish
fi

packages=(
  g++-i686-linux-gnu
  libcurl4-openssl-dev:i386 libre2-dev:i386 libssl-dev:i386 libmicrohttpd-dev:i386
  libgtest-dev:i386 libgmock-dev:i386
  nlohmann-json3-dev
)
installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}
missing=()
for p in "${packages[@]}"; do installed "$p" || missing+=("$p"); done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing: ${missing[*]}"
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $sudo dpkg --add-architecture i386
  fi
  # scripts/apt-get.sh waits for another package manager to finish.
  "$root/scripts/apt-get.sh" update -qq
  # The i386 libraries must be of the same version as their amd64
  # counterparts (Multi-Arch: same), so apt may upgrade amd64 packages; it
  # must not remove any.
  plan="$(apt-get -s install --no-install-recommends "${missing[@]}" 2>&1)"
  status=$?
  removed="$(grep '^Remv ' <<<"$plan")"
  if [ "$status" -ne 0 ]; then
    echo "$plan" | tail -n 20
    fail "apt cannot install the i386 packages"
    finish
  fi
  if [ -n "$removed" ]; then
    echo "$removed"
    fail "installing the i386 packages would remove the packages above; nothing was installed"
    finish
  fi
  upgraded="$(grep -c '^Inst [^ ]* \[' <<<"$plan")"
  echo "apt: $(grep -c '^Inst ' <<<"$plan") packages to install or upgrade ($upgraded upgrades), none to remove"
  if ! "$root/scripts/apt-get.sh" install -y -qq --no-install-recommends "${missing[@]}"; then
    fail "apt-get install ${missing[*]}"
    finish
  fi
fi
pass "i386 packages present: ${packages[*]}"

# --- Can this kernel run i386 programs? ---------------------------------------------

# Some x86-64 kernels and virtual machines run no 32-bit programs; the tests
# then run under qemu-i386 (user-mode emulation, Debian package qemu-user).
log="$build/test-32bit.log"
mkdir -p "$build"
probe="$build/probe32"
printf 'int main(void) { return 0; }\n' >"$probe.c"
if ! i686-linux-gnu-gcc "$probe.c" -o "$probe" >>"$log" 2>&1; then
  fail "i686-linux-gnu-gcc cannot build a program"
  finish
fi
emulator=""
if "$probe" 2>/dev/null; then
  echo "this kernel runs i386 programs natively"
else
  "$root/scripts/install-deps.sh" i386-emulator ||
    { fail "install qemu-user (scripts/install-deps.sh i386-emulator)"; finish; }
  emulator="$(command -v qemu-i386)"
  if [ -n "$emulator" ] && "$emulator" "$probe"; then
    echo "this kernel runs no i386 programs; they run under $emulator"
  else
    fail "neither this kernel nor qemu-i386 runs i386 programs"
    finish
  fi
fi
run=(${emulator:+"$emulator"})

# --- Build ------------------------------------------------------------------------

if cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/i386-toolchain.cmake" \
  -DCMAKE_CROSSCOMPILING_EMULATOR="$emulator" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZARIX_BUILD_TESTS=ON >"$log" 2>&1; then
  pass "configure with cmake/i386-toolchain.cmake"
else
  tail -n 40 "$log"
  fail "configure (log: $log)"
  finish
fi
if cmake --build "$build" --target zarix zarix_test pellisk_test >>"$log" 2>&1; then
  pass "build zarix, zarix_test and pellisk_test"
else
  grep -E "error|Error|FAILED" "$log" | head -n 40
  fail "build (log: $log)"
  finish
fi

for program in zarix tests/zarix_test pellisk/pellisk_test; do
  if file -b "$build/$program" | grep -q "^ELF 32-bit LSB .* Intel 80386"; then
    pass "$program is a 32-bit x86 program"
  else
    fail "$program is not a 32-bit x86 program: $(file -b "$build/$program")"
  fi
done

# --- Run ----------------------------------------------------------------------------

# No network is involved: -h prints the usage text, a missing configuration
# ends the program at once.
"${run[@]}" "$build/zarix" -h >/dev/null 2>&1
check_status=$?
if [ "$check_status" -eq 2 ]; then pass "zarix -h exits with status 2"; else fail "zarix -h exits with status $check_status"; fi
"${run[@]}" "$build/zarix" -c "$build/no-such-file.ini" >/dev/null 2>&1
check_status=$?
if [ "$check_status" -eq 0 ]; then
  pass "zarix with a missing configuration exits with status 0"
else
  fail "zarix with a missing configuration exits with status $check_status"
fi

# Each test suite runs in a process of its own (scripts/run-gtest-suites.sh
# says why).
for program in pellisk/pellisk_test tests/zarix_test; do
  out="$build/$(basename "$program").out"
  : >"$out"
  if ran="$("$root/scripts/run-gtest-suites.sh" "$build" "$program" "$out" "${run[@]}")"; then
    pass "$(basename "$program"): ${ran} tests ran, all passed (32-bit)"
  else
    grep -E "^\[  FAILED  \]|Failure|error" "$out" | head -n 40
    fail "$(basename "$program") (32-bit): ${ran} failed; output in $out"
  fi
done

finish
