#!/usr/bin/env bash
# Builds the container image of zarix for amd64, arm64 and armhf (linux/arm/v7)
# as one OCI archive, build-image/zarix-image.tar, from nothing but the static
# executables and files of this machine: no base image is pulled and no
# container engine runs, so it builds offline.
#
#   scripts/build-image.sh [--no-build] [OUT-DIR]     (default: build-image)
#
# Each architecture's executable comes from scripts/build-static.sh ARCH, as
# build-static-ARCH/zarix; --no-build takes the executables already there.
#
# Every image has one layer, made FROM scratch:
#   /usr/bin/zarix                      the static executable
#   /etc/ssl/certs/ca-certificates.crt  the CA bundle of Debian's
#                                       ca-certificates package
#   /etc/passwd, /etc/group             root and the user zarix, 65532:65532
# and runs as 65532:65532 with the entrypoint
#   /usr/bin/zarix -c /etc/zarix/zarix.ini
# (the configuration is mounted there by the user).
#
# The layers and the JSON documents are written here with tar, gzip,
# sha256sum and jq rather than with umoci or buildah: umoci cannot record a
# platform variant (arm/v7) or write a multi-platform index, and both stamp
# the build's own times. Here every entry is sorted and owned by 0:0, every
# time is SOURCE_DATE_EPOCH (by default the last commit's time), and gzip
# writes no name or time, so the same executables and CA bundle give the
# same digests wherever Debian 12's tar and gzip run.
#
# The archive is an OCI image layout (oci-layout, index.json, blobs/sha256/):
# index.json names one image index, "zarix:VERSION", holding the three
# images with their platforms; podman load and Docker's containerd image
# store load the one of the machine's platform. For Docker's classic image
# store, which reads the manifest.json of "docker save" archives, that file
# lists the three images as zarix:VERSION-amd64, zarix:VERSION-arm64 and
# zarix:VERSION-armv7.
#
# Needs tar, gzip, coreutils and jq (scripts/install-deps.sh image).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

build=1
if [ "${1:-}" = --no-build ]; then
  build=0
  shift
fi
out="${1:-build-image}"
case "$out" in /*) ;; *) out="$root/$out" ;; esac
out="$(realpath -m "$out")"
# The folder is emptied first: never the tree itself or one above it.
case "$root/" in "$out"/*) echo "build-image.sh: refusing to empty $out" >&2; exit 2 ;; esac

arches=(amd64 arm64 armhf)
uid=65532
ca_bundle=/etc/ssl/certs/ca-certificates.crt

die() {
  echo "build-image.sh: $*" >&2
  exit 1
}

for tool in tar gzip sha256sum jq; do
  command -v "$tool" >/dev/null || die "$tool is missing (scripts/install-deps.sh image)"
done
[ -s "$ca_bundle" ] || die "$ca_bundle is missing (Debian's ca-certificates package)"

version="$(sed -n 's/^project(zarix VERSION \([0-9][0-9.]*\).*/\1/p' CMakeLists.txt)"
website="$(sed -n 's/^set(ZARIX_WEBSITE "\([^"]*\)".*/\1/p' CMakeLists.txt)"
[ -n "$version" ] || die "no project(zarix VERSION ...) in CMakeLists.txt"

# The time stamped on every file and document: SOURCE_DATE_EPOCH when set,
# else the last commit's time, else the time CMakeLists.txt was changed (a
# source tree without its history).
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH="$(git -C "$root" log -1 --format=%ct 2>/dev/null || true)"
  [ -n "$SOURCE_DATE_EPOCH" ] || SOURCE_DATE_EPOCH="$(stat -c %Y CMakeLists.txt)"
fi
[[ "$SOURCE_DATE_EPOCH" =~ ^[0-9]+$ ]] || die "SOURCE_DATE_EPOCH is not a number of seconds"
created="$(date -u -d "@$SOURCE_DATE_EPOCH" +%Y-%m-%dT%H:%M:%SZ)"
revision="$(git -C "$root" rev-parse HEAD 2>/dev/null || true)"

if [ "$build" = 1 ]; then
  for arch in "${arches[@]}"; do
    "$root/scripts/build-static.sh" "$arch"
  done
fi
for arch in "${arches[@]}"; do
  [ -x "build-static-$arch/zarix" ] || die "build-static-$arch/zarix is missing"
done

# Every architecture's executable must hold the same library versions
# (build-static-ARCH/libraries.txt, written by scripts/build-static.sh and
# built into the executable): one image with an OpenSSL fix on one
# architecture and not on another is refused. The C and C++ runtime
# libraries are the compiler's, and a cross compiler's are its own
# packages' versions, so they are left out of the comparison; each
# architecture's label names them all.
libraries=""
for arch in "${arches[@]}"; do
  file="build-static-$arch/libraries.txt"
  [ -s "$file" ] || die "$file is missing: build the executable again with scripts/build-static.sh $arch"
  compared="$(grep -Ev '^(glibc|gcc-[0-9]+) ' "$file")"
  if [ -z "$libraries" ]; then
    libraries="$compared"
    first="$arch"
  elif [ "$compared" != "$libraries" ]; then
    { diff <(echo "$libraries") <(echo "$compared") || true; } | sed 's/^/    /' >&2
    die "the executables of $first and $arch were built with different library versions (above): build both again with scripts/build-static.sh"
  fi
done

rm -rf "$out"
layout="$out/oci"
blobs="$layout/blobs/sha256"
mkdir -p "$blobs"

# Files made reproducible: sorted, owned by 0:0, stamped with the fixed time.
reproducible_tar() {  # DIR OUTPUT ENTRY...
  local dir="$1" output="$2"
  shift 2
  tar --create --file="$output" --directory="$dir" --format=ustar \
    --sort=name --mtime="@$SOURCE_DATE_EPOCH" --owner=0 --group=0 \
    --numeric-owner --no-acls --no-xattrs --no-selinux "$@"
}

# Stores a file as a blob; prints "DIGEST SIZE".
add_blob() {
  local digest size
  digest="$(sha256sum "$1" | cut -d' ' -f1)"
  size="$(stat -c %s "$1")"
  mv "$1" "$blobs/$digest"
  echo "sha256:$digest $size"
}

labels="$(jq -cn --arg version "$version" --arg source "$website" \
  --arg revision "$revision" --arg created "$created" '{
    "org.opencontainers.image.title": "zarix",
    "org.opencontainers.image.description":
      "Unattended dynamic-DNS updater for DNSPod: keeps A and AAAA records pointed at the public address",
    "org.opencontainers.image.source": $source,
    "org.opencontainers.image.licenses": "MIT",
    "org.opencontainers.image.version": $version,
    "org.opencontainers.image.created": $created
  } + (if $revision == "" then {} else {"org.opencontainers.image.revision": $revision} end)')"

manifests=()
docker_entries=()
for arch in "${arches[@]}"; do
  case "$arch" in
    amd64) platform='{"architecture":"amd64","os":"linux"}' tag=amd64 ;;
    arm64) platform='{"architecture":"arm64","os":"linux"}' tag=arm64 ;;
    armhf) platform='{"architecture":"arm","os":"linux","variant":"v7"}' tag=armv7 ;;
  esac

  # The root file system.
  rootfs="$out/rootfs-$arch"
  mkdir -p "$rootfs/usr/bin" "$rootfs/etc/ssl/certs"
  install -m 0755 "build-static-$arch/zarix" "$rootfs/usr/bin/zarix"
  install -m 0644 "$ca_bundle" "$rootfs/etc/ssl/certs/ca-certificates.crt"
  printf 'root:x:0:0:root:/:/nonexistent\nzarix:x:%d:%d:zarix:/:/nonexistent\n' \
    "$uid" "$uid" >"$rootfs/etc/passwd"
  printf 'root:x:0:\nzarix:x:%d:\n' "$uid" >"$rootfs/etc/group"
  chmod 0644 "$rootfs/etc/passwd" "$rootfs/etc/group"
  find "$rootfs" -type d -exec chmod 0755 {} +

  layer_tar="$out/layer-$arch.tar"
  reproducible_tar "$rootfs" "$layer_tar" etc usr
  diff_id="sha256:$(sha256sum "$layer_tar" | cut -d' ' -f1)"
  gzip -9 -n -c "$layer_tar" >"$layer_tar.gz"
  rm -f "$layer_tar"
  read -r layer_digest layer_size < <(add_blob "$layer_tar.gz")

  arch_labels="$(jq -c --arg libraries \
    "$(paste -sd, - "build-static-$arch/libraries.txt" | sed 's/,/, /g')" \
    '. + {"zarix.libraries": $libraries}' <<<"$labels")"
  jq -cn --argjson platform "$platform" --argjson labels "$arch_labels" \
    --arg created "$created" --arg diff_id "$diff_id" --arg uid "$uid" \
    --arg by "scripts/build-image.sh: zarix $version ($arch)" '
    {created: $created} + $platform + {
      config: {
        User: "\($uid):\($uid)",
        Entrypoint: ["/usr/bin/zarix", "-c", "/etc/zarix/zarix.ini"],
        Labels: $labels
      },
      rootfs: {type: "layers", diff_ids: [$diff_id]},
      history: [{created: $created, created_by: $by}]
    }' | tr -d '\n' >"$out/config.json"
  read -r config_digest config_size < <(add_blob "$out/config.json")

  jq -cn --arg cd "$config_digest" --argjson cs "$config_size" \
    --arg ld "$layer_digest" --argjson ls "$layer_size" '{
      schemaVersion: 2,
      mediaType: "application/vnd.oci.image.manifest.v1+json",
      config: {mediaType: "application/vnd.oci.image.config.v1+json",
               digest: $cd, size: $cs},
      layers: [{mediaType: "application/vnd.oci.image.layer.v1.tar+gzip",
                digest: $ld, size: $ls}]
    }' | tr -d '\n' >"$out/manifest.json"
  read -r manifest_digest manifest_size < <(add_blob "$out/manifest.json")

  manifests+=("$(jq -cn --arg d "$manifest_digest" --argjson s "$manifest_size" \
    --argjson platform "$platform" '{
      mediaType: "application/vnd.oci.image.manifest.v1+json",
      digest: $d, size: $s, platform: $platform}')")
  docker_entries+=("$(jq -cn --arg c "blobs/sha256/${config_digest#sha256:}" \
    --arg l "blobs/sha256/${layer_digest#sha256:}" --arg t "zarix:$version-$tag" '{
      Config: $c, RepoTags: [$t], Layers: [$l]}')")
  rm -rf "$rootfs"
done

# The image index of the three images, and the layout's index.json naming it.
printf '%s\n' "${manifests[@]}" | jq -cs '{
  schemaVersion: 2,
  mediaType: "application/vnd.oci.image.index.v1+json",
  manifests: .}' | tr -d '\n' >"$out/index.json"
read -r index_digest index_size < <(add_blob "$out/index.json")
jq -cn --arg d "$index_digest" --argjson s "$index_size" --arg v "$version" '{
  schemaVersion: 2,
  mediaType: "application/vnd.oci.image.index.v1+json",
  manifests: [{
    mediaType: "application/vnd.oci.image.index.v1+json",
    digest: $d, size: $s,
    annotations: {
      "io.containerd.image.name": "docker.io/library/zarix:\($v)",
      "org.opencontainers.image.ref.name": $v
    }}]}' | tr -d '\n' >"$layout/index.json"
printf '%s\n' "${docker_entries[@]}" | jq -cs . | tr -d '\n' >"$layout/manifest.json"
printf '{"imageLayoutVersion":"1.0.0"}' >"$layout/oci-layout"
chmod 0644 "$layout/index.json" "$layout/manifest.json" "$layout/oci-layout" "$blobs"/*
find "$layout" -type d -exec chmod 0755 {} +

reproducible_tar "$layout" "$out/zarix-image.tar" oci-layout index.json manifest.json blobs
echo "build-image.sh: $out/zarix-image.tar (zarix:$version, $(stat -c %s "$out/zarix-image.tar") bytes)" >&2
