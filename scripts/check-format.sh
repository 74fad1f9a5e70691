#!/usr/bin/env bash
# Checks that every C++ source of ours is formatted as .clang-format says
# (Google style), without changing anything. The generated base/quote_table.cc is
# left as its generator writes it. Names every file that is not formatted.
#   scripts/check-format.sh          check
#   scripts/check-format.sh --fix    format the files in place
set -uo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cc' '*.h' | grep -v '^base/quote_table\.cc$')
if [ "${1:-}" = --fix ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
formatted=0
failed=0
for f in "${files[@]}"; do
  if clang-format --dry-run -Werror "$f" >/dev/null 2>&1; then
    formatted=$((formatted + 1))
  else
    failed=$((failed + 1))
    echo "not formatted: $f (scripts/check-format.sh --fix)"
  fi
done
echo "formatting: $formatted files as .clang-format says, $failed not"
[ "$failed" -eq 0 ]
