#!/usr/bin/env bash
# Installs what the benchmarks need, builds them, runs them and writes
# doc/BENCHMARKS.md.
#
#   scripts/bench.sh [all|ini|cycle|startup|footprint|footprint-status|
#                     footprint-two-families|footprint-reconnect|
#                     footprint-system-store|events|static|image]...
#
#   ini        INI loading: pellisk beside inih (1 MB and 50 MB files), peak
#              memory of each load, GetNames over 100,000 sections
#   cycle      one update cycle against fakes that delay every reply (1, 10
#              and 100 records), through the token API and through API 3.0,
#              TLS connection costs, the CA directory's cost
#   startup    exec to the first request, the real program beside the floor
#              (root: runs in a private network namespace)
#   footprint  both programs running for some minutes in the private network,
#              an A record, one HTTPS GET per cycle: memory, CPU per idle
#              cycle, TLS handshakes, threads, wake-ups (root)
#   footprint-status
#              the same with the status server on ([status] listen =
#              127.0.0.1:8053, never asked), beside zarix without it and
#              zarix whose server is asked for /metrics once a minute
#              between cycles (root)
#   footprint-two-families
#              the same with an A and an AAAA record (a GET over each
#              family), beside zarix with the A record alone (root)
#   footprint-reconnect
#              the same as footprint with an echo server that closes
#              connections idle for 5 s: every cycle a new connection, full
#              or resumed TLS handshake (root)
#   footprint-system-store
#              the same with the system's CA bundle as the trust store (root)
#   events     the time from an address change on an iface: source to the
#              update request (20 changes), and an idle program's wake-ups
#              and threads beside an older binary when ZARIX_BENCH_OLD names
#              one (root)
#   static     the self-contained executables (scripts/build-static.sh):
#              their sizes, and the static amd64 program's start-up and idle
#              footprint beside the dynamic build's (scripts/bench-static.sh;
#              the footprint needs root)
#   image      the container archive (scripts/build-image.sh): its size and
#              each platform's image, compressed and not
#   all        every one of them (the default)
#   report     none: only put BENCHMARKS.md together again from the sections
#              kept by earlier runs
#
# Each part keeps its section in BUILD/bench-results/NAME.md (and Google
# Benchmark's JSON beside it); BENCHMARKS.md is put together from the newest
# section of every part, so one part can be run again on its own; in a
# build folder without them, every other part's section reads "Not run yet",
# so keep the figures of doc/BENCHMARKS.md by hand when running a part there.
#
# Environment: ZARIX_BENCH_BUILD (build folder, default build-bench),
# ZARIX_BENCH_MINUTES (footprint length, default 3), ZARIX_BENCH_RUNS
# (start-up runs, default 30), ZARIX_BENCH_REPS (repetitions of the Google
# Benchmark programs, default 5), ZARIX_BENCH_OLD (an older zarix binary for
# the events part to compare with, e.g. one built at commit b21cfd2).
#
# Exit status: 0 when every part ran (a missed target is reported in
# BENCHMARKS.md, not here), 1 when a part could not run.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
build="${ZARIX_BENCH_BUILD:-$root/build-bench}"
minutes="${ZARIX_BENCH_MINUTES:-3}"
runs="${ZARIX_BENCH_RUNS:-30}"
reps="${ZARIX_BENCH_REPS:-5}"
results="$build/bench-results"

parts=("$@")
[ "${#parts[@]}" -eq 0 ] && parts=(all)
if [ "${parts[*]}" = all ]; then
  parts=(ini cycle startup footprint footprint-status footprint-two-families
    footprint-reconnect footprint-system-store events static image)
fi
report_only=0
[ "${parts[*]}" = report ] && report_only=1 && parts=()
for part in "${parts[@]}"; do
  case "$part" in
    ini|cycle|startup|footprint|footprint-status|footprint-two-families|\
      footprint-reconnect|footprint-system-store|events|static|image) ;;
    *) echo "bench.sh: unknown part: $part" >&2; exit 2 ;;
  esac
done

failed=()

install_and_build() {
  # The build, the test support the benchmarks link, Google Benchmark and
  # inih, the reference INI parser.
  "$root/scripts/install-deps.sh" bench
  echo "=== build ($build)"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZARIX_BENCH=ON >/dev/null
  cmake --build "$build" --target zarix zarix_floor zarix_ini_bench \
    zarix_cycle_bench zarix_process_bench zarix_event_bench
  mkdir -p "$results"
}

run_part() {  # name, command...
  local name="$1"
  shift
  echo
  echo "=== $name"
  : >"$results/$name.md.new"
  local status=0
  "$@" --markdown "$results/$name.md.new" || status=$?
  # 1: it ran and a target was missed; anything else but 0: it did not run.
  if [ "$status" -le 1 ] && [ -s "$results/$name.md.new" ]; then
    mv "$results/$name.md.new" "$results/$name.md"
  else
    rm -f "$results/$name.md.new"
    failed+=("$name")
  fi
}

needs_root() {  # name
  if [ "$(id -u)" -ne 0 ]; then
    echo "=== $1: skipped, needs root (a private network namespace)"
    failed+=("$1")
    return 1
  fi
}

[ "$report_only" = 1 ] || install_and_build
for part in "${parts[@]}"; do
  case "$part" in
    ini)
      run_part ini "$build/bench/zarix_ini_bench" --reps "$reps" \
        --benchmark_enable_random_interleaving=true \
        --benchmark_out="$results/ini.json" --benchmark_out_format=json ;;
    cycle)
      run_part cycle "$build/bench/zarix_cycle_bench" --reps "$reps" \
        --benchmark_enable_random_interleaving=true \
        --benchmark_out="$results/cycle.json" --benchmark_out_format=json ;;
    startup)
      needs_root startup &&
        run_part startup "$build/bench/zarix_process_bench" --runs "$runs" startup ;;
    footprint)
      needs_root footprint &&
        run_part footprint "$build/bench/zarix_process_bench" \
          --minutes "$minutes" --part footprint footprint ;;
    footprint-status)
      needs_root footprint-status &&
        run_part footprint-status "$build/bench/zarix_process_bench" \
          --minutes "$minutes" --status --part footprint-status footprint ;;
    footprint-two-families)
      needs_root footprint-two-families &&
        run_part footprint-two-families "$build/bench/zarix_process_bench" \
          --minutes "$minutes" --families 2 --part footprint-two-families \
          footprint ;;
    footprint-reconnect)
      needs_root footprint-reconnect &&
        run_part footprint-reconnect "$build/bench/zarix_process_bench" \
          --minutes "$minutes" --echo-idle-close-s 5 \
          --part footprint-reconnect footprint ;;
    footprint-system-store)
      needs_root footprint-system-store &&
        run_part footprint-system-store "$build/bench/zarix_process_bench" \
          --minutes "$minutes" --system-store footprint ;;
    events)
      needs_root events &&
        run_part events "$build/bench/zarix_event_bench" \
          --zarix "$build/zarix" ${ZARIX_BENCH_OLD:+--old "$ZARIX_BENCH_OLD"} \
          --changes 20 --idle $((minutes * 60)) ;;
    static)
      run_part static "$root/scripts/bench-static.sh" ;;
    image)
      run_part image "$root/bench/image_size.sh" --out "$build/image" ;;
  esac
done

# BENCHMARKS.md: what was measured where, then every part's newest section.
# Written beside it and moved into place, so that the tree line below sees
# the file as committed and not as already rewritten.
{
  echo "# Benchmarks"
  echo
  echo "Put together by \`scripts/bench.sh\` on $(date -u "+%Y-%m-%d %H:%M UTC");"
  echo "each section was last made by the command in its rows. Every figure is"
  echo "a ratio against a reference measured in the same run (the machine is"
  echo "shared and its absolute timings wander); timings are medians of"
  echo "repeats. The programs are in \`bench/\`; none of them runs as a test."
  echo
  echo "- tree: $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)$(git -C "$root" diff --quiet HEAD 2>/dev/null || echo ' with uncommitted changes')"
  echo "- machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), Linux $(uname -r)"
  echo "- $(curl-config --version 2>/dev/null || echo 'libcurl ?'), $(openssl version 2>/dev/null | cut -d' ' -f1-2), $(c++ --version | head -1)"
  echo "- build: RelWithDebInfo (-O2 -g), the same as \`scripts/build.sh\`"
  echo
  # Every figure that has a target, from the sections below.
  echo "## Targets"
  echo
  echo "| figure | value | reference | ratio | target | verdict | command |"
  echo "|---|---|---|---|---|---|---|"
  for part in ini cycle startup footprint footprint-status \
      footprint-two-families footprint-reconnect footprint-system-store \
      events static image; do
    [ -s "$results/$part.md" ] || continue
    awk -F' \\| ' '
      /^\| / && NF >= 7 && ($6 == "met" || $6 == "**missed**") { print }
    ' "$results/$part.md"
  done
  echo
  [ -s "$root/bench/findings.md" ] && { cat "$root/bench/findings.md"; echo; }
  for part in ini cycle startup footprint footprint-status \
      footprint-two-families footprint-reconnect footprint-system-store \
      events static image; do
    if [ -s "$results/$part.md" ]; then
      cat "$results/$part.md"
    else
      echo "## $part"
      echo
      echo "Not run yet: \`scripts/bench.sh $part\`."
      echo
    fi
  done
} >"$root/doc/BENCHMARKS.md.new"
mv "$root/doc/BENCHMARKS.md.new" "$root/doc/BENCHMARKS.md"
echo
echo "wrote $root/doc/BENCHMARKS.md"
if [ "${#failed[@]}" -gt 0 ]; then
  echo "parts that did not run: ${failed[*]}" >&2
  exit 1
fi
