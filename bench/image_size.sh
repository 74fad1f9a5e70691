#!/usr/bin/env bash
# The container image's size: builds the archive (scripts/build-image.sh,
# which builds the static executables first) and writes a BENCHMARKS.md
# section with the archive's size and, per platform, the image's
# compressed (the gzip layer, what a registry would send) and uncompressed
# size and the executable's.
#
#   bench/image_size.sh [--out DIR] --markdown FILE
#
# Target: at most 5 MB compressed per platform, the smaller of the two
# images of comparable updaters we know of (12 MB, and under 5 MB).
# Exit status: 0 when the target is met, 1 when it is missed, 2 when the
# image could not be built.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$root/build-bench/image"
markdown=""
while [ $# -gt 0 ]; do
  case "$1" in
    --out) out="$2"; shift 2 ;;
    --markdown) markdown="$2"; shift 2 ;;
    *) echo "usage: bench/image_size.sh [--out DIR] --markdown FILE" >&2; exit 2 ;;
  esac
done
[ -n "$markdown" ] || { echo "bench/image_size.sh: --markdown FILE is missing" >&2; exit 2; }

"$root/scripts/build-image.sh" "$out" || exit 2
archive="$out/zarix-image.tar"
layout="$out/layout"
rm -rf "$layout"
mkdir -p "$layout"
tar -xf "$archive" -C "$layout"
blob() { echo "$layout/blobs/sha256/${1#sha256:}"; }
index="$(blob "$(jq -r '.manifests[0].digest' "$layout/index.json")")"

mb() { awk -v b="$1" 'BEGIN { printf "%.2f MB", b / 1000000 }'; }
limit=5000000
largest=0
rows=()
while read -r digest platform; do
  manifest="$(blob "$digest")"
  layer="$(blob "$(jq -r '.layers[0].digest' "$manifest")")"
  config="$(blob "$(jq -r .config.digest "$manifest")")"
  # Compressed: what a registry sends for the platform (manifest, config
  # and layer); uncompressed: the layer's tar.
  compressed=$(( $(stat -c %s "$manifest") + $(stat -c %s "$config") + $(stat -c %s "$layer") ))
  uncompressed="$(gzip -dc "$layer" | wc -c)"
  executable="$(gzip -dc "$layer" | tar -xO usr/bin/zarix | wc -c)"
  [ "$compressed" -gt "$largest" ] && largest="$compressed"
  rows+=("| $platform | $(mb "$compressed") | $(mb "$uncompressed") | $(mb "$executable") |")
done < <(jq -r '.manifests[] | "\(.digest) \([.platform.os, .platform.architecture, .platform.variant // empty] | join("/"))"' "$index")

verdict=met
[ "$largest" -le "$limit" ] || verdict="**missed**"
{
  echo "## Container image size"
  echo
  echo "\`scripts/build-image.sh\`: the archive \`zarix-image.tar\` holds the three"
  echo "images; it is $(mb "$(stat -c %s "$archive")") ($(stat -c %s "$archive") bytes). Each image is one layer:"
  echo "the static executable, the CA bundle, /etc/passwd and /etc/group."
  echo
  echo "| platform | compressed (manifest, config, gzip layer) | uncompressed (layer tar) | of which the executable |"
  echo "|---|---|---|---|"
  printf '%s\n' "${rows[@]}"
  echo
  echo "| figure | value | reference | ratio | target | verdict | command |"
  echo "|---|---|---|---|---|---|---|"
  echo "| container image, compressed, largest platform | $(mb "$largest") | comparable images: 12 MB, under 5 MB | — | <= 5 MB | $verdict | \`scripts/bench.sh image\` |"
  echo
} >"$markdown"
[ "$verdict" = met ]
