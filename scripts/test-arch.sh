#!/usr/bin/env bash
# Tests the self-contained executables (scripts/build-static.sh) of every
# architecture they are built for, on a 64-bit x86 Debian machine:
#
#   scripts/test-arch.sh [ARCH...]      (default: amd64 arm64 armhf mipsel mips)
#
# For each ARCH:
#   - builds build-static-ARCH/zarix, and for amd64, armhf, mipsel and mips the
#     unit tests of that architecture too (scripts/build-static.sh ARCH
#     [--with-tests]; each architecture once);
#   - checks the executable: of ARCH, statically linked (no program
#     interpreter, no NEEDED entry), stripped, and it runs (-h);
#   - runs the unit tests, tests/zarix_test and pellisk/pellisk_test,
#     natively for amd64 and under qemu-user (qemu-arm, qemu-mipsel,
#     qemu-mips) for the others, each test suite in a process of its own: under qemu
#     a single process that starts and joins thousands of threads has been
#     seen to abort ("Resource deadlock avoided"). They run where a build
#     differs from the release suite's: amd64 links the static libcurl
#     (its protocols, c-ares) and compiles at -O3, where GCC warns of what
#     -O2 does not see; armhf and mipsel are 32-bit (the size of long,
#     pointers and time_t), armhf's char is unsigned, MIPS traps
#     misaligned accesses, and mips is the one big-endian build (the
#     netlink messages, the signatures' hashes). arm64 is 64-bit little-endian like amd64, its
#     unsigned char is armhf's, and qemu-user on an x86 host runs its
#     memory accesses in x86's order: its unit tests would find nothing the
#     others do not, and it gets the whole-program subset;
#   - runs whole-program tests against the executable with the native
#     harness of build/ (zarix_e2e_test and its fakes in a private network),
#     which starts the program named by ZARIX_TEST_PROGRAM through
#     ZARIX_TEST_EMULATOR (tests/process.h):
#       amd64: the whole suite (label e2e) and the program tests; then the
#              cases of the subset below once more with the program in a
#              root that holds only it, /etc/hosts, /etc/resolv.conf and
#              the CA bundle (tests/bare_root.sh);
#       others: the subset below, under qemu.
#     These mostly wait for the program's timers: each architecture's run
#     goes on in the background while the next architecture builds (one at
#     a time), and its lines are printed when it ends.
#
# The subset: TLS with certificate verification (a trusted certificate, an
# untrusted one, one for another name), names resolved through /etc/hosts
# (and a name missing from it), the token API and API 3.0 with its
# signature checked by the fake, IPv6 (AAAA), an `iface:` source read over
# netlink and an address change seen through netlink events, the proxy
# taken for the API and not for the echo, -once and -check, the status
# server (libmicrohttpd as built for that architecture) and -health.
#
# Prints one line per check and, last, "N passed, M failed"; exits non-zero
# on any failure.
set -uo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
arches=("$@")
[ "${#arches[@]}" -gt 0 ] || arches=(amd64 arm64 armhf mipsel mips)

. "$root/scripts/lib/checks.sh"

if [ "$(dpkg --print-architecture 2>/dev/null)" != amd64 ]; then
  echo "skipped: this needs a 64-bit x86 Debian machine (dpkg architecture amd64)"
  echo "0 passed, 0 failed, 1 skipped"
  exit 0
fi

# The whole-program cases every architecture runs (ctest names; a
# parameterised case's name goes on with "  # GetParam() = ...").
subset=(
  'EndToEndTest\.PublishesAtStartThenReportsUnchangedOnTheTick'
  'Faults/FaultMatrixTest\.FailsAsExpectedKeepsRunningAndRecovers/(ApiUntrustedCertificate|ApiWrongHostName|ApiNameNotResolved)'
  'Api3Test\.KeyPairAloneUpdatesAAndAaaaRecordsKeepingLineAndTtl'
  'AddressTest\.InterfaceSourcesPublishTheStablePublicAddress'
  'EventsTest\.AddressChangeOnAnInterfaceIsPublishedWithinSeconds'
  'OverlapTest\.EchoGoesDirectWhileTheApiUsesTheProxy'
  'OnceTest\.OneCycleThenTheExitStatusSaysWhetherEveryRecordHoldsIt'
  'CheckTest\.SaysWhichSourceFailsAndWhy'
  'StatusTest\.AnswersFollowWhatHappensAtTheFakes'
)
subset_regex="^($(IFS='|'; echo "${subset[*]}"))( |\$)"
# In the bare root the hosts file is a copy made at start, which a test
# rewriting /etc/hosts afterwards does not reach; and the program is copied
# into the root at each start, which a second process of it (-health beside
# the running updater) cannot do while the first runs.
bare_regex="${subset_regex/|ApiNameNotResolved/}"
bare_regex="${bare_regex/|StatusTest\\.AnswersFollowWhatHappensAtTheFakes/}"

logs="$root/build-static-logs"
mkdir -p "$logs"

# --- The native harness ---------------------------------------------------------

if ! "$root/scripts/install-deps.sh" test static cross >"$logs/install.log" 2>&1; then
  tail -n 20 "$logs/install.log"
  fail "install the build dependencies (scripts/install-deps.sh test static cross)"
  finish
fi
if cmake --preset default >"$logs/harness.log" 2>&1 &&
  cmake --build build --target zarix_e2e_test zarix_program_test >>"$logs/harness.log" 2>&1; then
  pass "native whole-program harness (build/zarix_e2e_test, build/zarix_program_test)"
else
  tail -n 30 "$logs/harness.log"
  fail "build the native harness (log: $logs/harness.log)"
  finish
fi

# Starts a function in the background, after the one started before has
# ended (see collect).
bg_pid=""
bg_log="$logs/background.log"
background() {  # function arguments...
  collect
  "$@" >"$bg_log" 2>&1 &
  bg_pid=$!
}
# Waits for the background function, prints its lines and counts its
# checks.
collect() {
  [ -n "$bg_pid" ] || return 0
  wait "$bg_pid"
  bg_pid=""
  cat "$bg_log"
  passed=$((passed + $(grep -c '^PASS: ' "$bg_log")))
  failed=$((failed + $(grep -c '^FAIL: ' "$bg_log")))
}
trap '[ -z "$bg_pid" ] || kill "$bg_pid" 2>/dev/null' EXIT

# Runs ctest on build/ with the program and emulator given; one check.
ctest_check() {  # description program emulator ctest-arguments...
  local what="$1" program="$2" emulator="$3"
  shift 3
  local out="$logs/ctest-$(tr -c 'A-Za-z0-9' '-' <<<"$what").log"
  ZARIX_TEST_PROGRAM="$program" ZARIX_TEST_EMULATOR="$emulator" \
    ctest --test-dir build --output-on-failure "$@" >"$out" 2>&1
  local status=$?
  local summary
  summary="$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$out" | tail -n 1)"
  if [ "$status" -eq 0 ] && grep -q "tests passed, 0 tests failed out of" <<<"$summary"; then
    pass "$what: ${summary#*tests failed out of } cases"
  else
    grep -E "^ *[0-9]+ - |Failure|FAILED" "$out" | head -n 30
    fail "$what: ${summary:-no summary} (log: $out)"
  fi
}

# The whole-program tests of one architecture's executable.
whole_program() {  # arch program qemu
  local arch="$1" program="$2" qemu="$3" t0=$SECONDS
  if [ "$arch" = amd64 ]; then
    ctest_check "amd64: whole-program tests (label e2e)" "$program" "" -L e2e -j 16
    ctest_check "amd64: program tests" "$program" "" -R '^ProgramTest' -j "$(nproc)"
    ctest_check "amd64: whole-program subset in a bare root" "$program" \
      "$root/tests/bare_root.sh" -L e2e -R "$bare_regex" -j 16
  else
    ctest_check "$arch: whole-program subset under $qemu" "$program" \
      "/usr/bin/$qemu" -L e2e -R "$subset_regex" -j 16
  fi
  echo "$arch: whole-program tests: $((SECONDS - t0)) s"
}

# --- Each architecture -----------------------------------------------------------

for arch in "${arches[@]}"; do
  case "$arch" in
    amd64) machine="X86-64" qemu="" ;;
    arm64) machine="AArch64" qemu=qemu-aarch64 ;;
    armhf) machine="ARM" qemu=qemu-arm ;;
    mipsel) machine="MIPS R3000" qemu=qemu-mipsel ;;
    mips) machine="MIPS R3000" qemu=qemu-mips ;;
    *) fail "unknown architecture $arch"; continue ;;
  esac
  echo "--- $arch"
  arch_start=$SECONDS
  build="$root/build-static-$arch"
  unit_tests=1
  [ "$arch" != arm64 ] || unit_tests=0
  build_args=("$arch")
  [ "$unit_tests" = 0 ] || build_args+=(--with-tests)
  # While the background tests wait for their timers, the build yields.
  nice=()
  [ -z "$bg_pid" ] || nice=(nice -n 5)
  if "${nice[@]}" "$root/scripts/build-static.sh" "${build_args[@]}" >"$logs/build-$arch.log" 2>&1; then
    pass "$arch: scripts/build-static.sh ${build_args[*]}"
  else
    grep -E "error|Error|FAILED|failed" "$logs/build-$arch.log" | head -n 30
    fail "$arch: build (log: $logs/build-$arch.log)"
    continue
  fi
  emulator=()
  [ -z "$qemu" ] || emulator=("/usr/bin/$qemu")
  program="$build/zarix"

  headers="$(readelf -hlW "$program" 2>&1)"
  dynamic="$(readelf -dW "$program" 2>&1)"
  endian="little endian"
  [ "$arch" != mips ] || endian="big endian"
  if grep -q "Machine: *.*$machine" <<<"$headers" &&
    grep -q "Data: .*$endian" <<<"$headers"; then
    pass "$arch: the executable is for $machine, $endian"
  else
    fail "$arch: the executable is not for $machine: $(grep Machine: <<<"$headers")"
  fi
  if ! grep -q "INTERP" <<<"$headers" && ! grep -q "(NEEDED)" <<<"$dynamic"; then
    pass "$arch: no program interpreter, no NEEDED entry"
  else
    fail "$arch: dynamically linked: $(grep -E 'interpreter|NEEDED' <<<"$headers$dynamic" | tr '\n' ' ')"
  fi
  if file -b "$program" | grep -q ", stripped"; then
    pass "$arch: stripped ($(stat -c %s "$program") bytes)"
  else
    fail "$arch: not stripped: $(file -b "$program")"
  fi
  "${emulator[@]}" "$program" -h >/dev/null 2>&1
  status=$?
  if [ "$status" -eq 2 ]; then pass "$arch: zarix -h exits with status 2"; else fail "$arch: zarix -h exits with status $status"; fi

  # The unit tests, one suite per process (see above).
  unit_programs=()
  [ "$unit_tests" = 0 ] || unit_programs=(pellisk/pellisk_test tests/zarix_test)
  for test_program in "${unit_programs[@]}"; do
    out="$logs/$arch-$(basename "$test_program").log"
    : >"$out"
    if ran="$("$root/scripts/run-gtest-suites.sh" "$build" "$test_program" "$out" "${emulator[@]}")"; then
      pass "$arch: $(basename "$test_program"): $ran tests ran, all passed"
    else
      grep -E "^\[  FAILED  \]|Failure" "$out" | head -n 30
      fail "$arch: $(basename "$test_program"): $ran failed (log: $out)"
    fi
  done

  echo "$arch: built and unit-tested in $((SECONDS - arch_start)) s"
  background whole_program "$arch" "$program" "$qemu"
done
collect

finish
