# The pass/fail bookkeeping of the check scripts (check-image.sh,
# check-package.sh, test-32bit.sh, test-arch.sh), sourced by each:
#
#   . "$root/scripts/lib/checks.sh"
#
#   pass WHAT          counts a passed check and prints "PASS: WHAT"
#   fail WHAT          counts a failed check and prints "FAIL: WHAT"
#   skip WHAT          counts a check that cannot run here ("skipped: WHAT")
#   check WHAT CMD...  passes when CMD succeeds, fails otherwise
#   finish             prints "time: N s" (since the script started) and,
#                      last, "N passed, M failed" (", K skipped" when a
#                      check was skipped); exits non-zero when one failed
#
# scripts/test.sh adds up the "N passed, 0 failed" lines.

checks_start=$SECONDS
passed=0
failed=0
skipped=0
pass() { passed=$((passed + 1)); echo "PASS: $*"; }
fail() { failed=$((failed + 1)); echo "FAIL: $*"; }
skip() { skipped=$((skipped + 1)); echo "skipped: $*"; }
check() {
  local what="$1"
  shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}
finish() {
  local line="$passed passed, $failed failed"
  [ "$skipped" -eq 0 ] || line="$line, $skipped skipped"
  echo "time: $((SECONDS - checks_start)) s"
  echo "$line"
  [ "$failed" -eq 0 ]
  exit $?
}
