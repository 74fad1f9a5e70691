#!/usr/bin/env bash
# Runs a GoogleTest program one test suite per process, as ctest runs each
# case natively: under qemu-user a single process that starts and joins
# thousands of threads (every fake server's connections) has been seen to
# abort part-way ("Resource deadlock avoided" from a join), while every
# suite passes on its own.
#
#   scripts/run-gtest-suites.sh DIR PROGRAM LOG [EMULATOR ARG...]
#
# Runs DIR/PROGRAM from DIR, through EMULATOR when one is given, once per
# suite it lists, and appends the output to LOG. Prints the number of tests
# that ran and exits 0 when every suite passed; otherwise prints the names
# of the suites that failed (or "no suite" when none was listed) and exits
# 1.
set -uo pipefail
[ $# -ge 3 ] || { echo "usage: scripts/run-gtest-suites.sh DIR PROGRAM LOG [EMULATOR ARG...]" >&2; exit 2; }
dir="$1"
program="$2"
log="$3"
shift 3
emulator=("$@")

suites="$(cd "$dir" && "${emulator[@]}" "./$program" --gtest_list_tests |
          sed -n 's/^\([A-Za-z0-9_/]*\)\.$/\1/p')"
total=0
failed=()
for suite in $suites; do
  (cd "$dir" && "${emulator[@]}" "./$program" --gtest_brief=1 \
     "--gtest_filter=${suite}.*") >>"$log" 2>&1
  status=$?
  ran="$(sed -n 's/^\[==========\] \([0-9]*\) tests\? from .* ran\..*/\1/p' "$log" | tail -n 1)"
  if [ "$status" -eq 0 ] && [ -n "$ran" ]; then
    total=$(( total + ran ))
  else
    failed+=("$suite")
  fi
done
if [ "${#failed[@]}" -eq 0 ] && [ "$total" -gt 0 ]; then
  echo "$total"
  exit 0
fi
echo "${failed[*]:-no suite}"
exit 1
