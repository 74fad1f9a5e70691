#!/usr/bin/env bash
# Builds the libFuzzer targets in fuzz/ with clang and runs each for a while.
#
#   scripts/fuzz.sh [SECONDS-PER-TARGET] [TARGET...]
#
# SECONDS defaults to 30; the targets default to all of them. Each target
# starts from a working copy of its committed corpus (fuzz/corpus/TARGET),
# kept in the build tree, into which libFuzzer writes what it finds; the
# committed corpus is only read. For every clean target it prints
#   TARGET: N executions in S s, clean
# and for a crash, leak or timeout the report's end and the path of the
# input that caused it. The last line is "N passed, M failed"; the exit
# status is non-zero when a target failed.
#
# Environment:
#   ZARIX_FUZZ_BUILD_DIR  the build tree (default: build-fuzz)
#   ZARIX_FUZZ_RUNS       also stop each target after this many executions
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

all_targets=(pellisk_fuzz dnspod_json_fuzz dnspod3_json_fuzz ip_address_fuzz
             flags_fuzz form_fuzz notify_fuzz)
# The netlink reader exists only on Linux (fuzz/CMakeLists.txt builds its
# target there alone).
[ "$(uname -s)" = Linux ] && all_targets+=(netlink_fuzz)

# The longest input each target is given: a configuration file and a command
# line are small; a JSON reply can be large, and so can a netlink datagram
# (the program receives one into 64 KiB); an echo reply is one address.
max_len_of() {
  case "$1" in
    dnspod_json_fuzz | dnspod3_json_fuzz | netlink_fuzz) echo 65536 ;;
    ip_address_fuzz) echo 1024 ;;
    *) echo 4096 ;;
  esac
}

seconds="${1:-30}"
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [seconds-per-target] [target...]" >&2
  echo "targets: ${all_targets[*]}" >&2
  exit 2
fi
shift || true
targets=("$@")
[ "${#targets[@]}" -gt 0 ] || targets=("${all_targets[@]}")
for t in "${targets[@]}"; do
  if [[ " ${all_targets[*]} " != *" $t "* ]]; then
    echo "unknown target: $t (known: ${all_targets[*]})" >&2
    exit 2
  fi
done
runs="${ZARIX_FUZZ_RUNS:-}"
if [ -n "$runs" ] && ! [[ "$runs" =~ ^[1-9][0-9]*$ ]]; then
  echo "ZARIX_FUZZ_RUNS must be a positive number" >&2
  exit 2
fi

# Build dependencies, clang and its libFuzzer and sanitizer runtimes.
"$root/scripts/install-deps.sh" fuzz
cxx="$(command -v clang++ || command -v clang++-14 || true)"
if [ -z "$cxx" ]; then
  echo "clang++ not found" >&2
  exit 1
fi

build="${ZARIX_FUZZ_BUILD_DIR:-build-fuzz}"
mkdir -p "$build"
build="$(cd "$build" && pwd)"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="$cxx" -DZARIX_FUZZ=ON -DZARIX_BUILD_TESTS=OFF \
  >"$build/configure.log" 2>&1 || {
  cat "$build/configure.log" >&2
  exit 1
}
if [ ! -d "$build/fuzz" ]; then
  echo "the build has no fuzz/ directory: the top-level CMakeLists.txt must" \
       "add fuzz/ when ZARIX_FUZZ is on" >&2
  exit 1
fi
cmake --build "$build" --target "${targets[@]}"

# Stack traces for UndefinedBehaviorSanitizer's reports too.
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"

passed=0
failed=0
for t in "${targets[@]}"; do
  bin="$build/fuzz/$t"
  work="$build/corpus/$t"
  artifacts="$build/artifacts/$t"
  log="$build/logs/$t.log"
  mkdir -p "$work" "$artifacts" "$(dirname "$log")"
  # The working copy starts from the committed corpus; earlier findings in
  # it are kept.
  cp -n "$root/fuzz/corpus/$t/"* "$work/" 2>/dev/null || true

  args=(-max_len="$(max_len_of "$t")" -max_total_time="$seconds"
        -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
        -artifact_prefix="$artifacts/")
  dict="$root/fuzz/${t%_fuzz}.dict"
  [ -f "$dict" ] && args+=(-dict="$dict")
  [ -n "$runs" ] && args+=(-runs="$runs")

  start=$(date +%s)
  status=0
  # libFuzzer stops itself after SECONDS; the outer limit only catches a
  # fuzzer that cannot stop.
  timeout --kill-after=10 $((seconds + 120)) \
    "$bin" "${args[@]}" "$work" "$root/fuzz/corpus/$t" >"$log" 2>&1 ||
    status=$?
  elapsed=$(($(date +%s) - start))
  executions="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" |
                tail -n 1)"

  if [ "$status" -eq 0 ] && [ -n "$executions" ]; then
    echo "$t: $executions executions in $elapsed s, clean"
    passed=$((passed + 1))
    continue
  fi
  failed=$((failed + 1))
  echo "$t: FAILED (exit status $status) after ${executions:-?} executions" \
       "in $elapsed s; log: $log"
  tail -n 60 "$log"
  crash="$(sed -n 's/.*Test unit written to //p' "$log" | tail -n 1)"
  if [ -n "$crash" ]; then
    echo "$t: input that failed: $crash"
  else
    echo "$t: no input was written (see the log)"
  fi
done

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
