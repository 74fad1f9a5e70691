#!/usr/bin/env bash
# Measures the self-contained executables (scripts/build-static.sh) and
# writes the "static" section of doc/BENCHMARKS.md (scripts/bench.sh static
# runs it and puts the section in place):
#
#   scripts/bench-static.sh --markdown FILE
#
#   - the size of each architecture's executable, stripped, and compressed
#     with gzip -9 and xz -9 (as a download or an image layer carries it);
#   - start-up: exec to exit of `zarix -c MISSING` (banner, no
#     configuration: the loading, relocation and initialisation of the
#     program and its libraries, and nothing else), static amd64 beside the
#     dynamic build (build-run/, scripts/run.sh's), median of interleaved runs;
#   - idle footprint: both running side by side for some cycles in a network
#     namespace of their own (root; loopback up, nothing else), with an A
#     record whose sources are `iface:lo` (an address that is not public,
#     read over netlink) and https://localhost:9/ (resolved through
#     /etc/hosts, refused at once), so every cycle runs the resolver, libcurl
#     and OpenSSL's set-up and sends nothing: resident memory, private
#     memory, threads, and CPU over the run.
#
# Environment: ZARIX_BENCH_RUNS (start-up runs, default 100),
# ZARIX_BENCH_IDLE_S (idle run, default 125 s: four cycles).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
[ "${1:-}" = --markdown ] && [ -n "${2:-}" ] || {
  echo "usage: scripts/bench-static.sh --markdown FILE" >&2
  exit 2
}
out="$2"
runs="${ZARIX_BENCH_RUNS:-100}"
idle_s="${ZARIX_BENCH_IDLE_S:-125}"

for arch in amd64 arm64 armhf mipsel; do
  [ -x "build-static-$arch/zarix" ] || scripts/build-static.sh "$arch" >&2
done
"$root/scripts/install-deps.sh" bench >&2
(cmake --preset run >/dev/null && cmake --build build-run --target zarix) >&2
static="$root/build-static-amd64/zarix"
dynamic="$root/build-run/zarix"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

mb() { awk -v b="$1" 'BEGIN { printf "%.2f MB", b / 1e6 }'; }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

{
  echo "## Self-contained executables (scripts/build-static.sh)"
  echo
  echo "| architecture | stripped | gzip -9 | xz -9 | command |"
  echo "|---|---|---|---|---|"
  for arch in amd64 arm64 armhf mipsel; do
    f="build-static-$arch/zarix"
    echo "| $arch | $(mb "$(stat -c %s "$f")") | $(mb "$(gzip -9c "$f" | wc -c)") |" \
         "$(mb "$(xz -9c "$f" | wc -c)") | \`scripts/build-static.sh $arch\` |"
  done
  cp "$dynamic" "$scratch/dynamic"
  strip --strip-all "$scratch/dynamic"
  libs=0
  while read -r lib; do
    libs=$((libs + $(stat -L -c %s "$lib")))
  done < <(ldd "$dynamic" | awk '$3 ~ /^\// { print $3 }' | sort -u)
  echo "| amd64, dynamic (build-run/) | $(mb "$(stat -c %s "$scratch/dynamic")") and $(mb "$libs") of shared libraries (ldd) | — | — | \`scripts/run.sh\` |"
  echo
  echo "Each executable holds libcurl (HTTP/1.1, HTTPS, proxies, c-ares), OpenSSL's libssl and libcrypto, RE2, libstdc++ and glibc. Stripped (\`-s\` at link); amd64, arm64 and armhf are static PIE, mipsel $(readelf -hW build-static-mipsel/zarix | awk '/Type:/ { print ($2 == "DYN") ? "static PIE" : "plain static (not position-independent)" }')."
  echo
} >"$out"

# --- Start-up -------------------------------------------------------------------

: >"$scratch/static.ms"
: >"$scratch/dynamic.ms"
for ((i = 0; i < runs; i++)); do
  for which in static dynamic; do
    program="$static"
    [ "$which" = dynamic ] && program="$dynamic"
    t0=$EPOCHREALTIME
    "$program" -c "$scratch/missing.ini" >/dev/null 2>&1
    t1=$EPOCHREALTIME
    awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f\n", (b - a) * 1000 }' >>"$scratch/$which.ms"
  done
done
start_static="$(median <"$scratch/static.ms")"
start_dynamic="$(median <"$scratch/dynamic.ms")"

# --- Idle footprint ----------------------------------------------------------------

cat >"$scratch/zarix.ini" <<'EOF'
[common]
id = 1
token = 0
ipv4_from = iface:lo, https://localhost:9/

[domain<bench>]
domain = example.com
prefix = bench
EOF
footprint=(skipped skipped)
if [ "$(id -u)" -eq 0 ] && unshare --net true 2>/dev/null; then
  # One network namespace for both; the shell inside starts them, samples
  # them after the idle time and prints one line per program.
  unshare --net bash -c '
    ip link set lo up
    "$1" -c "$3" >/dev/null 2>&1 & s=$!
    "$2" -c "$3" >/dev/null 2>&1 & d=$!
    sleep "$4"
    for pid in $s $d; do
      rss=$(awk "/^VmRSS:/ { print \$2 }" /proc/$pid/status)
      hwm=$(awk "/^VmHWM:/ { print \$2 }" /proc/$pid/status)
      private=$(awk "/^Private_(Clean|Dirty):/ { p += \$2 } END { print p }" /proc/$pid/smaps_rollup)
      threads=$(awk "/^Threads:/ { print \$2 }" /proc/$pid/status)
      ticks=$(awk "{ print \$14 + \$15 }" /proc/$pid/stat)
      echo "$rss $hwm $private $threads $ticks"
    done
    kill $s $d
  ' _ "$static" "$dynamic" "$scratch/zarix.ini" "$idle_s" >"$scratch/footprint"
  mapfile -t footprint <"$scratch/footprint"
fi
hz="$(getconf CLK_TCK)"
row() {  # figure, field number, unit
  local s d
  s="$(awk -v f="$2" '{ print $f }' <<<"${footprint[0]}")"
  d="$(awk -v f="$2" '{ print $f }' <<<"${footprint[1]}")"
  case "$3" in
    kB) echo "| $1 | $(mb $((s * 1000))) | $(mb $((d * 1000))) | $(awk -v a="$s" -v b="$d" 'BEGIN { printf "%.2f", a / b }') |" ;;
    ticks) echo "| $1 | $s ticks ($((s * 1000 / hz)) ms) | $d ticks ($((d * 1000 / hz)) ms) | — |" ;;
    *) echo "| $1 | $s | $d | — |" ;;
  esac
}
{
  echo "### Static amd64 beside the dynamic build"
  echo
  echo "| figure | static (build-static-amd64/zarix) | dynamic (build-run/zarix) | ratio | command |"
  echo "|---|---|---|---|---|"
  echo "| exec to exit, no configuration (median of $runs) | $start_static ms | $start_dynamic ms | $(awk -v a="$start_static" -v b="$start_dynamic" 'BEGIN { printf "%.2f", a / b }') | \`scripts/bench.sh static\` |"
  if [ "${footprint[0]}" != skipped ]; then
    row "resident memory after ${idle_s} s (VmRSS)" 1 kB | sed 's/$/ `scripts\/bench.sh static` |/'
    row "peak resident memory (VmHWM)" 2 kB | sed 's/$/ `scripts\/bench.sh static` |/'
    row "private memory (Private_Clean + Private_Dirty)" 3 kB | sed 's/$/ `scripts\/bench.sh static` |/'
    row "threads" 4 n | sed 's/$/ `scripts\/bench.sh static` |/'
    row "CPU over the run, utime + stime" 5 ticks | sed 's/$/ `scripts\/bench.sh static` |/'
  else
    echo "| idle footprint | not measured: needs root and unshare --net | — | — | \`scripts/bench.sh static\` |"
  fi
  echo
  echo "Start-up: each run is timed by the shell around the program (bash's EPOCHREALTIME, fork included, the same for both), the two programs taking turns; the dynamic build is RelWithDebInfo, the static one Release (-O3), both with the hardening flags. Idle footprint: both programs ran side by side for ${idle_s} s in a network namespace of their own holding only loopback, configured with an A record whose sources are \`iface:lo\` (127.0.0.1, not public) and \`https://localhost:9/\` (refused), so that each cycle reads the interfaces over netlink, resolves a name from /etc/hosts (c-ares in the static program, glibc's resolver in a thread of libcurl in the dynamic one) and sets up libcurl and OpenSSL, and nothing reaches a server. Private memory is what the process alone holds: the static program's libraries are part of its own file and heap, while the dynamic one shares its libraries' pages with every other process mapping them. Load (uptime) at the end: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) CPUs)."
  echo
} >>"$out"
cat "$out"
