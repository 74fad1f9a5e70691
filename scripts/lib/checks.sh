# The pass/fail bookkeeping of the check scripts (check-image.sh,
# check-ipk.sh, check-package.sh, test-32bit.sh, test-arch.sh), sourced by
# each:
#
#   . "$root/scripts/lib/checks.sh"
#
#   pass WHAT          counts a passed check and prints "PASS: WHAT"
#   fail WHAT          counts a failed check and prints "FAIL: WHAT"
#   skip WHAT          counts a check that cannot run here ("skipped: WHAT")
#   check WHAT CMD...  passes when CMD succeeds, fails otherwise
#   same WHAT WANT GOT [FAILED]
#                      passes when the texts WANT and GOT are equal;
#                      otherwise fails (as FAILED when given) and prints
#                      their difference, indented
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
same() {
  if [ "$2" = "$3" ]; then
    pass "$1"
  else
    fail "${4:-$1}"
    { diff <(printf '%s\n' "$2") <(printf '%s\n' "$3") || true; } | sed 's/^/    /'
  fi
}
finish() {
  local line="$passed passed, $failed failed"
  [ "$skipped" -eq 0 ] || line="$line, $skipped skipped"
  echo "time: $((SECONDS - checks_start)) s"
  echo "$line"
  [ "$failed" -eq 0 ]
  exit $?
}
