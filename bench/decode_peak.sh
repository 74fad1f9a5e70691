#!/bin/sh
# Builds bench/decode_peak.cc on its own (it needs only the two reply
# decoders and nlohmann-json, not the benchmark libraries) and runs every
# case.
# Usage: bench/decode_peak.sh [OUTPUT-DIR]   (default: build/bench)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-"$root/build/bench"}
mkdir -p "$out"
${CXX:-c++} -std=c++17 -O2 -Wall -Wextra -Werror -I"$root" -I"$root/tests" \
  "$root/bench/decode_peak.cc" "$root/tests/allocation_peak.cc" \
  "$root/dnspod/dnspod_json.cc" "$root/dnspod/dnspod3_json.cc" \
  "$root/dnspod/json_strict.cc" "$root/base/status.cc" \
  -o "$out/zarix_decode_peak"
"$out/zarix_decode_peak"
