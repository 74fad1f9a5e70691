#!/usr/bin/env bash
# Checks that no include runs back up a layer (doc/ARCHITECTURE.md, "Layers"):
# each file of the program may include only headers of its own layer or of
# a layer below it. The layers, lowest first:
#   pellisk/                 the INI document library: nothing of the program
#   base/                    errors, log, quoting, process set-up, commands
#   net/                     addresses, interfaces, address events, HTTP,
#                            form encoding, public-address discovery
#   dnspod/                  the records' vocabulary and the two API clients
#   notify/                  notification targets and requests (pure)
#   status/                  the status server: facts, their renderings,
#                            the HTTP server
#   the root, in this order: flags and config; secrets and the watcher
#                            interface; schedule; notifier; status source;
#                            check and run; main
# Tests (*_test.cc), tests/, fuzz/ and bench/ may include anything.
# Prints each include that breaks the rule and exits 1 when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."

rank() {
  case "$1" in
    pellisk/*) echo 0 ;;
    base/*) echo 1 ;;
    net/*) echo 2 ;;
    dnspod/*) echo 3 ;;
    notify/*) echo 4 ;;
    status/*) echo 5 ;;
    flags.* | config.*) echo 6 ;;
    secrets.* | watcher.h) echo 7 ;;
    schedule.*) echo 8 ;;
    notifier.*) echo 9 ;;
    status_source.*) echo 10 ;;
    check.* | run.* | version.*) echo 11 ;;
    main.cc) echo 12 ;;
    *) echo "" ;;
  esac
}

bad=0
checked=0
while IFS= read -r file; do
  case "$file" in
    *_test.cc | tests/* | fuzz/* | bench/*) continue ;;
  esac
  own="$(rank "$file")"
  if [ -z "$own" ]; then
    echo "check-layers: $file belongs to no layer: add it to scripts/check-layers.sh"
    bad=1
    continue
  fi
  checked=$((checked + 1))
  while IFS= read -r included; do
    # Generated at build time, below every layer.
    case "$included" in build_info.h | build_libraries.h) continue ;; esac
    # pellisk's own headers name each other without the folder.
    if [[ "$file" == pellisk/* && "$included" != */* ]]; then
      included="pellisk/$included"
    fi
    theirs="$(rank "$included")"
    if [ -z "$theirs" ]; then
      echo "check-layers: $file includes \"$included\", which belongs to no layer"
      bad=1
    elif [ "$theirs" -gt "$own" ]; then
      echo "check-layers: $file includes \"$included\" from a layer above its own"
      bad=1
    fi
  done < <(sed -nE 's/^[[:space:]]*#[[:space:]]*include[[:space:]]+"([^"]+)".*/\1/p' "$file")
done < <(git ls-files '*.cc' '*.h')
if [ "$bad" -ne 0 ]; then exit 1; fi
echo "check-layers: $checked files, no include runs up a layer"
