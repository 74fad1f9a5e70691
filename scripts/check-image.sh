#!/usr/bin/env bash
# Builds the container image archive twice and checks it: the layout and its
# digests, each image's configuration (user, entrypoint, labels, platform),
# the exact files of each image, that the two builds are identical, that
# podman loads the archive, and that the amd64 image's entrypoint, run from
# its unpacked root read-only as the image's user without capabilities,
# updates records at the fake DNSPod API. Also parses the OpenWrt scripts.
#
#   scripts/check-image.sh [BUILD-DIR]     (default: build, the tests' build)
#
# The run needs the whole-program test support built in BUILD-DIR (the
# target zarix_image_test; a missing BUILD-DIR is configured with the
# default preset) and root for its private network; without root it is
# skipped. No container runs under an engine: podman cannot start one on
# every machine CI runs on (crun refuses a hybrid cgroup hierarchy, and the
# rlimits it sets need CAP_SYS_RESOURCE), so the test does what the engine
# would do (see tests/image_test.cc).
#
# Installs what it needs through scripts/install-deps.sh (image, test).
# Prints one line per check and, last, "N passed, M failed" (", K skipped"
# when a check cannot run on this machine); exits non-zero when any check
# failed.
set -uo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
build="${1:-build}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac

. "$root/scripts/lib/checks.sh"

if ! "$root/scripts/install-deps.sh" image test; then
  fail "install the image and test dependencies (scripts/install-deps.sh image test)"
  finish
fi

version="$(sed -n 's/^project(zarix VERSION \([0-9][0-9.]*\).*/\1/p' CMakeLists.txt)"
work="$root/build-image-check"
rm -rf "$work"
mkdir -p "$work"
log="$work/check-image.log"

# --- OpenWrt scripts ------------------------------------------------------------

for script in dist/openwrt/zarix.init dist/openwrt/90-zarix; do
  check "$script parses as a POSIX shell script (dash -n)" dash -n "$script"
done
check "the procd script runs /usr/bin/zarix -c /etc/zarix/zarix.ini as zarix, respawned, logging stderr" \
  bash -c 'grep -qx "USE_PROCD=1" "$1" && grep -q "^START=[0-9][0-9]*$" "$1" &&
           grep -q "procd_open_instance" "$1" &&
           grep -q "procd_set_param command /usr/bin/zarix -c /etc/zarix/zarix.ini" "$1" &&
           grep -q "procd_set_param respawn" "$1" && grep -q "procd_set_param stderr 1" "$1" &&
           grep -q "procd_set_param user zarix" "$1" &&
           grep -q "procd_set_param file /etc/zarix/zarix.ini" "$1"' _ dist/openwrt/zarix.init
check "the procd script passes the system configuration's POSIX time zone as TZ" \
  bash -c 'grep -q "uci -q get system.@system\[0\].timezone" "$1" &&
           grep -q "procd_set_param env TZ=" "$1"' _ dist/openwrt/zarix.init

# The procd script's functions, sourced by dash with procd's functions
# replaced by recorders. Interface events (wan and wan6 unless the list at
# the top of the script is edited) run "/etc/init.d/zarix cycle", which
# signals zarix and restarts nothing.
triggers="$(dash -c '. "$1"
  procd_add_interface_trigger() { echo "trigger $*"; }
  procd_send_signal() { echo "signal $*"; }
  service_triggers; cycle
  ZARIX_INTERFACES="wan pppoe"; service_triggers
  case " $EXTRA_COMMANDS " in *" cycle "*) echo "command cycle" ;; esac' _ dist/openwrt/zarix.init 2>&1)"
want_triggers="$(cat <<'EOF'
trigger interface.* wan /etc/init.d/zarix cycle
trigger interface.* wan6 /etc/init.d/zarix cycle
signal zarix * USR1
trigger interface.* wan /etc/init.d/zarix cycle
trigger interface.* pppoe /etc/init.d/zarix cycle
command cycle
EOF
)"
same "the procd script's interface triggers (wan, wan6; editable) run its cycle command, which sends zarix SIGUSR1" \
  "$want_triggers" "$triggers" \
  "the procd script's interface triggers and cycle command"

# Whether the user zarix can read the configuration, from the owner, group
# and mode "ls -ln" shows. The files belong to whoever runs this; the user
# zarix of a fake passwd file is that user or another, in that user's group
# or not. Each case: zarix's uid and gid, the directory's and the file's
# modes (- for no file), and what the one line says (ok: nothing).
me="$(id -u)"
my_group="$(id -g)"
other=$((me == 61000 ? 61001 : 61000))
other_group=$((my_group == 61000 ? 61001 : 61000))
fake="$work/readable"
readable_ok=1
while read -r uid gid dir_mode file_mode want; do
  rm -rf "$fake"
  mkdir -p "$fake/etc/zarix"
  config="$fake/etc/zarix/zarix.ini"
  if [ "$file_mode" != - ]; then
    echo "[common]" >"$config"
    chmod "$file_mode" "$config"
  fi
  chmod "$dir_mode" "$fake/etc/zarix"
  echo "root:x:0:0:root:/root:/bin/ash" >"$fake/passwd"
  [ "$uid" = none ] ||
    echo "zarix:x:$uid:$gid:zarix:/var/empty:/bin/false" >>"$fake/passwd"
  got="$(dash -c '. "$1"; zarix_config_problem "$2" "$3"' _ dist/openwrt/zarix.init \
    "$config" "$fake/passwd" 2>&1)"
  good=0
  if [ "$want" = ok ]; then
    [ -z "$got" ] && good=1
  elif [ "$(grep -c . <<<"$got")" -eq 1 ] && grep -qF -- "$want" <<<"$got"; then
    good=1
  fi
  if [ "$good" != 1 ]; then
    readable_ok=0
    echo "    zarix $uid:$gid, directory $dir_mode, file $file_mode: said \"$got\", expected \"$want\""
  fi
  chmod 0755 "$fake/etc/zarix"
done <<EOF
$me $other_group 0755 0600 ok
$me $other_group 0755 0400 ok
$me $other_group 0755 0200 $fake/etc/zarix/zarix.ini is not readable by user zarix (uid $me; the file's owner $me:$my_group, mode --w-------): chown zarix:zarix $fake/etc/zarix/zarix.ini; chmod 0600 $fake/etc/zarix/zarix.ini
$me $my_group 0755 0060 is not readable by user zarix
$other $my_group 0755 0640 ok
$other $my_group 0755 0600 is not readable by user zarix
$other $other_group 0755 0644 ok
$other $other_group 0755 0640 is not readable by user zarix
$other $other_group 0700 0644 $fake/etc/zarix cannot be entered by user zarix (mode drwx------): chmod 0755 $fake/etc/zarix
$other $my_group 0750 0640 ok
$other $other_group 0755 - $fake/etc/zarix/zarix.ini does not exist
none none 0755 0644 the user zarix does not exist
EOF
rm -rf "$fake"
check "the procd script names in one line why user zarix cannot read the configuration, and the fix" \
  test "$readable_ok" = 1

# start_service with procd's functions, uci and logger recorded: a problem
# with this machine's /etc/zarix/zarix.ini (or its lack) goes to the log
# once, and the instance starts all the same.
problem="$(dash -c '. "$1"; zarix_config_problem /etc/zarix/zarix.ini /etc/passwd' _ \
  dist/openwrt/zarix.init 2>/dev/null)"
started="$(dash -c '. "$1"
  procd_open_instance() { echo open; }
  procd_set_param() { [ "$1" != command ] || echo "$*"; }
  procd_close_instance() { echo close; }
  uci() { echo CST-8; }
  logger() { echo "logger $*"; }
  start_service' _ dist/openwrt/zarix.init 2>&1)"
want_started="${problem:+logger -t zarix $problem
}open
command /usr/bin/zarix -c /etc/zarix/zarix.ini
close"
same "the procd script's start logs why zarix cannot read its configuration, once (here: ${problem:-nothing}), and starts it all the same" \
  "$want_started" "$started" \
  "the procd script's start: the log line and the instance"

# The hotplug script (for installs by hand), run by dash as procd would run
# it, with kill and pidof replaced by recorders: SIGUSR1 goes to zarix on ifup and ifupdate only.
fakebin="$work/fakebin"
mkdir -p "$fakebin"
printf '#!/bin/sh\n[ "$1" = zarix ] && echo "1234 5678"\n' >"$fakebin/pidof"
printf '#!/bin/sh\necho "kill $*" >>"%s"\n' "$work/hotplug.out" >"$fakebin/kill"
chmod +x "$fakebin/pidof" "$fakebin/kill"
hotplug_ok=1
for event in ifup:signal ifupdate:signal ifdown: iflink: ifup-failed:; do
  action="${event%%:*}"
  rm -f "$work/hotplug.out"
  # "kill" is a dash builtin: the script is run with the recorder first in
  # PATH and its builtin replaced by a function calling it.
  ACTION="$action" INTERFACE=wan PATH="$fakebin:$PATH" \
    dash -c 'kill() { command "'"$fakebin"'/kill" "$@"; }; . "$1"' _ dist/openwrt/90-zarix
  got="$(cat "$work/hotplug.out" 2>/dev/null)"
  want=""
  [ -n "${event#*:}" ] && want="kill -USR1 1234 5678"
  if [ "$got" != "$want" ]; then
    hotplug_ok=0
    echo "    ACTION=$action: sent \"$got\", expected \"$want\""
  fi
done
check "the hotplug script signals zarix (SIGUSR1) on ifup and ifupdate, and on nothing else" \
  test "$hotplug_ok" = 1

# --- Containerfile (not built here: no engine, no registry) -----------------------

check "Containerfile: FROM scratch, user 65532:65532, the entrypoint, version $version" \
  bash -c 'grep -qx "FROM scratch" Containerfile && grep -qx "USER 65532:65532" Containerfile &&
           grep -qxF "ENTRYPOINT [\"/usr/bin/zarix\", \"-c\", \"/etc/zarix/zarix.ini\"]" Containerfile &&
           grep -qx "ARG ZARIX_VERSION=$1" Containerfile' _ "$version"

# --- Two builds -------------------------------------------------------------------

first="$work/first"
second="$work/second"
if scripts/build-image.sh "$first" >>"$log" 2>&1; then
  pass "scripts/build-image.sh builds $(basename "$first")/zarix-image.tar"
else
  tail -n 30 "$log"
  fail "scripts/build-image.sh (log: $log)"
  finish
fi
# The second build takes the same executables, touched, under another umask:
# neither the files' times nor the builder's umask may reach the image.
touch build-static-*/zarix
if (umask 077 && scripts/build-image.sh --no-build "$second") >>"$log" 2>&1; then
  pass "scripts/build-image.sh --no-build builds it again from the same executables"
else
  tail -n 30 "$log"
  fail "the second build (log: $log)"
  finish
fi
check "the two builds give the same archive, byte for byte" \
  cmp -s "$first/zarix-image.tar" "$second/zarix-image.tar"

# An image whose executables were built with different library versions is
# refused: armhf's list changed for a moment, the image not written.
cp build-static-armhf/libraries.txt "$work/libraries-armhf.txt"
sed -i '/^openssl /s/$/+changed/' build-static-armhf/libraries.txt
refused_out="$(scripts/build-image.sh --no-build "$work/refused" 2>&1)"
refused_status=$?
cp "$work/libraries-armhf.txt" build-static-armhf/libraries.txt
check "scripts/build-image.sh refuses executables built with different library versions, and writes no image" \
  bash -c '[ "$1" -ne 0 ] && grep -q "amd64 and armhf were built with different library versions" <<<"$2" &&
           [ ! -e "$3/zarix-image.tar" ]' _ "$refused_status" "$refused_out" "$work/refused"

archive="$first/zarix-image.tar"
layout="$work/layout"
mkdir -p "$layout"
tar -xf "$archive" -C "$layout"
blob() { echo "$layout/blobs/sha256/${1#sha256:}"; }

# --- Layout and digests -------------------------------------------------------------

check "the archive holds only oci-layout, index.json, manifest.json and blobs/sha256/" \
  bash -c '[ -z "$(tar -tf "$1" | grep -Ev "^(oci-layout|index\.json|manifest\.json|blobs/|blobs/sha256/|blobs/sha256/[0-9a-f]{64})$")" ]' \
  _ "$archive"
check "oci-layout names layout version 1.0.0" \
  test "$(jq -r .imageLayoutVersion "$layout/oci-layout")" = 1.0.0
bad_blobs=()
for f in "$layout"/blobs/sha256/*; do
  [ "$(sha256sum "$f" | cut -d' ' -f1)" = "$(basename "$f")" ] || bad_blobs+=("$(basename "$f")")
done
check "every blob's sha256 is its name${bad_blobs[*]:+ (not: ${bad_blobs[*]})}" \
  test "${#bad_blobs[@]}" -eq 0

top="$(jq -c '.manifests' "$layout/index.json")"
check "index.json names one image index, zarix:$version (io.containerd.image.name and ref.name)" \
  test "$(jq -r 'length, .[0].mediaType, .[0].annotations["io.containerd.image.name"],
                 .[0].annotations["org.opencontainers.image.ref.name"]' <<<"$top" | tr '\n' ' ')" \
  = "1 application/vnd.oci.image.index.v1+json docker.io/library/zarix:$version $version "
index_digest="$(jq -r '.[0].digest' <<<"$top")"
index="$(blob "$index_digest")"
check "the image index's size is the one index.json gives" \
  test "$(stat -c %s "$index")" = "$(jq -r '.[0].size' <<<"$top")"
platforms="$(jq -r '.manifests[].platform | [.os, .architecture, .variant // empty] | join("/")' "$index" | tr '\n' ' ')"
check "the image index holds linux/amd64, linux/arm64 and linux/arm/v7 images ($platforms)" \
  test "$platforms" = "linux/amd64 linux/arm64 linux/arm/v7 "

# --- Each image -------------------------------------------------------------------

epoch="$(git log -1 --format=%ct)"
created="$(date -u -d "@$epoch" +%Y-%m-%dT%H:%M:%SZ)"
stamp="$(date -u -d "@$epoch" '+%Y-%m-%d %H:%M:%S')"
expected_files="$(cat <<'EOF'
drwxr-xr-x 0/0 etc/
-rw-r--r-- 0/0 etc/group
-rw-r--r-- 0/0 etc/passwd
drwxr-xr-x 0/0 etc/ssl/
drwxr-xr-x 0/0 etc/ssl/certs/
-rw-r--r-- 0/0 etc/ssl/certs/ca-certificates.crt
drwxr-xr-x 0/0 usr/
drwxr-xr-x 0/0 usr/bin/
-rwxr-xr-x 0/0 usr/bin/zarix
EOF
)"
declare -A elf=(
  [amd64]="ELF 64-bit LSB .*x86-64"
  [arm64]="ELF 64-bit LSB .*ARM aarch64"
  [arm/v7]="ELF 32-bit LSB .*ARM, EABI5"
)
sizes="$work/sizes.txt"
: >"$sizes"
for platform in amd64 arm64 arm/v7; do
  arch="${platform%/*}"
  variant=""
  [ "$platform" = "$arch" ] || variant="${platform#*/}"
  descriptor="$(jq -c --arg a "$arch" --arg v "$variant" \
    '.manifests[] | select(.platform.architecture == $a and (.platform.variant // "") == $v)' "$index")"
  manifest="$(blob "$(jq -r .digest <<<"$descriptor")")"
  check "$platform: the manifest's size is the one the index gives" \
    test "$(stat -c %s "$manifest")" = "$(jq -r .size <<<"$descriptor")"
  config_digest="$(jq -r .config.digest "$manifest")"
  config="$(blob "$config_digest")"
  layer_digest="$(jq -r '.layers[0].digest' "$manifest")"
  layer="$(blob "$layer_digest")"
  check "$platform: one gzip layer, config and layer sizes as the manifest gives" \
    test "$(jq -r '[.layers | length, .[0].mediaType] | join(" ")' "$manifest") $(jq -r .config.size "$manifest") $(jq -r '.layers[0].size' "$manifest")" \
    = "1 application/vnd.oci.image.layer.v1.tar+gzip $(stat -c %s "$config") $(stat -c %s "$layer")"

  check "$platform: the configuration names the platform" \
    test "$(jq -r '[.os, .architecture, .variant // empty] | join("/")' "$config")" = "linux/$platform"
  check "$platform: runs as 65532:65532" test "$(jq -r .config.User "$config")" = 65532:65532
  check "$platform: entrypoint /usr/bin/zarix -c /etc/zarix/zarix.ini, no command" \
    test "$(jq -c '[.config.Entrypoint, .config.Cmd]' "$config")" \
    = '[["/usr/bin/zarix","-c","/etc/zarix/zarix.ini"],null]'
  check "$platform: labels title, description, source, licenses and version $version" \
    test "$(jq -r '.config.Labels | [."org.opencontainers.image.title",
              ."org.opencontainers.image.licenses", ."org.opencontainers.image.version",
              (."org.opencontainers.image.source" | length > 0),
              (."org.opencontainers.image.description" | length > 0)] | join(" ")' "$config")" \
    = "zarix MIT $version true true"
  static_arch="$arch"
  [ "$arch" != arm ] || static_arch=armhf
  check "$platform: label zarix.libraries names the library versions built in" \
    test "$(jq -r '.config.Labels."zarix.libraries"' "$config")" \
    = "$(paste -sd, - "build-static-$static_arch/libraries.txt" | sed 's/,/, /g')"
  check "$platform: created at the last commit's time, $created" \
    test "$(jq -r '[.created, .history[].created] | unique | join(" ")' "$config")" = "$created"
  check "$platform: the diff_id is the sha256 of the uncompressed layer" \
    test "$(jq -r '.rootfs.diff_ids | join(" ")' "$config")" \
    = "sha256:$(gzip -dc "$layer" | sha256sum | cut -d' ' -f1)"

  listing="$(TZ=UTC tar --numeric-owner --full-time -tvzf "$layer")"
  files="$(awk '{print $1, $2, $6}' <<<"$listing")"
  same "$platform: the layer holds exactly the expected files, owned by 0:0" \
    "$expected_files" "$files" \
    "$platform: the layer's files differ from the expected ones"
  check "$platform: every entry is stamped $stamp UTC" \
    test "$(awk '{print $4, $5}' <<<"$listing" | sort -u)" = "$stamp"
  rootfs="$work/rootfs-${platform//\//-}"
  mkdir -p "$rootfs"
  tar -xzf "$layer" -C "$rootfs" --numeric-owner -p
  check "$platform: /usr/bin/zarix is a static executable for the platform" \
    bash -c 'file -b "$1" | grep -Eq "^$2.*(statically|static-pie) linked"' \
    _ "$rootfs/usr/bin/zarix" "${elf[$platform]}"
  check "$platform: the CA bundle is this machine's /etc/ssl/certs/ca-certificates.crt" \
    cmp -s "$rootfs/etc/ssl/certs/ca-certificates.crt" /etc/ssl/certs/ca-certificates.crt
  check "$platform: /etc/passwd and /etc/group hold root and zarix (65532)" \
    bash -c 'cut -d: -f1,3,4 "$1/etc/passwd" | tr "\n" " " | grep -qx "root:0:0 zarix:65532:65532 " &&
             cut -d: -f1,3 "$1/etc/group" | tr "\n" " " | grep -qx "root:0 zarix:65532 "' _ "$rootfs"
  printf '%s %s %s\n' "$platform" "$(stat -c %s "$layer")" \
    "$(gzip -dc "$layer" | wc -c)" >>"$sizes"

  # A reader of containers/image, asked for this platform, takes this image.
  picked="$(skopeo inspect --override-os linux --override-arch "$arch" \
    ${variant:+--override-variant "$variant"} --config --raw "oci-archive:$archive" 2>>"$log" |
    sha256sum | cut -d' ' -f1)"
  check "$platform: skopeo, asked for this platform, reads this image's configuration" \
    test "sha256:$picked" = "$config_digest"

  # Docker's classic image store reads manifest.json.
  tag=$([ "$platform" = arm/v7 ] && echo armv7 || echo "$arch")
  check "$platform: manifest.json lists it as zarix:$version-$tag" \
    test "$(jq -r --arg t "zarix:$version-$tag" \
      '.[] | select(.RepoTags == [$t]) | [.Config, .Layers[]] | join(" ")' "$layout/manifest.json")" \
    = "blobs/sha256/${config_digest#sha256:} blobs/sha256/${layer_digest#sha256:}"
done
check "manifest.json lists the three images and nothing else" \
  test "$(jq length "$layout/manifest.json")" = 3
echo "  sizes: archive $(stat -c %s "$archive") bytes; per platform: compressed and uncompressed layer bytes"
sed 's/^/    /' "$sizes"

# --- podman load ----------------------------------------------------------------------

# Into a store of its own, so that nothing lands in this machine's.
store="$work/podman"
podman=(podman --root "$store/root" --runroot "$store/run" --storage-driver vfs
        --events-backend none)
if loaded="$("${podman[@]}" load -i "$archive" 2>>"$log")" &&
  grep -qx "Loaded image: docker.io/library/zarix:$version" <<<"$loaded"; then
  pass "podman load: Loaded image: docker.io/library/zarix:$version"
  native="$(dpkg --print-architecture)"
  check "podman load took the image of this machine ($native), user and entrypoint as built" \
    test "$("${podman[@]}" image inspect --format '{{.Architecture}} {{.Config.User}} {{json .Config.Entrypoint}}' \
      "zarix:$version" 2>>"$log")" \
    = "$native 65532:65532 [\"/usr/bin/zarix\",\"-c\",\"/etc/zarix/zarix.ini\"]"
else
  echo "$loaded" | sed 's/^/    /'
  fail "podman load -i $archive (log: $log)"
fi
"${podman[@]}" rmi -a -f >/dev/null 2>&1
rm -rf "$store"

# --- The amd64 image at work ----------------------------------------------------------

if [ "$(id -u)" -ne 0 ]; then
  skip "the amd64 image against the fakes: needs root for the private network"
elif [ "$(dpkg --print-architecture)" != amd64 ]; then
  skip "the amd64 image against the fakes: this machine does not run amd64 programs"
else
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake --preset default >>"$log" 2>&1
  fi
  if cmake --build "$build" --target zarix_image_test >>"$log" 2>&1; then
    entrypoint="$(jq -r '.config.Entrypoint[]' "$(blob "$(jq -r '.config.digest' \
      "$(blob "$(jq -r '.manifests[0].digest' "$index")")")")")"
    out="$(ZARIX_IMAGE_ROOT="$work/rootfs-amd64" ZARIX_IMAGE_ENTRYPOINT="$entrypoint" \
      "$build/tests/zarix_image_test" 2>&1)"
    status=$?
    if [ "$status" -eq 0 ] && grep -q '^\[  PASSED  \] 1 test' <<<"$out" &&
      ! grep -q '^\[  SKIPPED \]' <<<"$out"; then
      pass "the amd64 entrypoint, read-only as 65532:65532 without capabilities, updates A and AAAA records at the fake API"
    else
      echo "$out" | tail -n 40 | sed 's/^/    /'
      fail "the amd64 image against the fakes (tests/image_test.cc)"
    fi
  else
    tail -n 30 "$log"
    fail "build zarix_image_test in $build"
  fi
fi

finish
