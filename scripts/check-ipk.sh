#!/usr/bin/env bash
# Makes the opkg package of one architecture (scripts/build-ipk.sh) twice
# and checks it: the outer archive and its members, the control fields and
# conffiles, the files it installs with their modes and owners, that the
# executable is a static one of the right machine and runs (under qemu-user
# for another architecture), that both builds give the same bytes, and then
# the install itself: the package unpacked into a root laid out like
# OpenWrt's, where its postinst and prerm run under busybox's ash, chrooted,
# as opkg runs them on a router, and once more for a firmware image being
# built (IPKG_INSTROOT).
#
#   scripts/check-ipk.sh ARCH      (amd64, arm64, armhf, mipsel or mips)
#
# Uses build-static-ARCH/zarix as it is (scripts/build-ipk.sh builds it
# only when it is missing). Installs what the checks need (file, binutils,
# qemu-user) through scripts/apt-get.sh; busybox comes from Debian's
# busybox-static package, downloaded and unpacked into build-ipk/tools/
# rather than installed (it would replace the busybox package). Running
# the scripts chrooted needs root; without it those checks are skipped.
# Prints one line per check and, last, "N passed, M failed" (", K skipped"
# when a check cannot run on this machine); exits non-zero when any check
# failed.
set -uo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root" || exit 1
arch="${1:-}"
# OpenWrt's name, and what readelf says of the executable: class, byte
# order, machine; and the qemu-user program that runs it on another machine.
case "$arch" in
  amd64) openwrt_arch=x86_64 elf="ELF64 little X86-64" qemu=qemu-x86_64 ;;
  arm64) openwrt_arch=aarch64_generic elf="ELF64 little AArch64" qemu=qemu-aarch64 ;;
  armhf) openwrt_arch=arm_cortex-a7_neon-vfpv4 elf="ELF32 little ARM" qemu=qemu-arm ;;
  mipsel) openwrt_arch=mipsel_24kc elf="ELF32 little MIPS" qemu=qemu-mipsel ;;
  mips) openwrt_arch=mips_24kc elf="ELF32 big MIPS" qemu=qemu-mips ;;
  *)
    echo "usage: scripts/check-ipk.sh amd64|arm64|armhf|mipsel|mips" >&2
    exit 2 ;;
esac
native="$(dpkg --print-architecture)"

. "$root/scripts/lib/checks.sh"

# --- Packages ----------------------------------------------------------------

need=(file binutils)
[ "$arch" = "$native" ] || need+=(qemu-user)
missing=()
for p in "${need[@]}"; do
  dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null | grep -q '^.i' || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "check-ipk.sh: installing ${missing[*]}" >&2
  if ! { scripts/apt-get.sh update -qq &&
         scripts/apt-get.sh install -y -qq --no-install-recommends "${missing[@]}"; }; then
    fail "install ${missing[*]}"
    finish
  fi
fi

# busybox, as OpenWrt's shell and tools: the static build, so that it runs
# alone in a chroot. Unpacked once and kept.
tools="$root/build-ipk/tools"
busybox="$tools/bin/busybox"
if [ ! -x "$busybox" ]; then
  tmp="$(mktemp -d)"
  # apt's download user must be able to write there.
  chmod 777 "$tmp"
  if ! (cd "$tmp" && apt-get download -qq busybox-static >/dev/null 2>&1); then
    scripts/apt-get.sh update -qq
    (cd "$tmp" && apt-get download -qq busybox-static >/dev/null 2>&1)
  fi
  debs=("$tmp"/busybox-static_*.deb)
  if [ -f "${debs[0]}" ]; then
    mkdir -p "$tools"
    dpkg-deb -x "${debs[0]}" "$tools"
  fi
  rm -rf "$tmp"
fi

version="$(sed -n 's/^project(zarix VERSION \([0-9][0-9.]*\).*/\1/p' CMakeLists.txt)"
epoch="${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || echo 0)}"
ipk="build-ipk/zarix_${version}_${openwrt_arch}.ipk"
work="$root/build-ipk/check-$arch"
rm -rf "$work"
mkdir -p "$work"
log="$work/check-ipk.log"
echo "zarix $version, $arch as $openwrt_arch, time stamp $epoch"

# --- Two builds ---------------------------------------------------------------

if scripts/build-ipk.sh "$arch" >>"$log" 2>&1 && [ -f "$ipk" ]; then
  pass "scripts/build-ipk.sh $arch makes $ipk ($(stat -c %s "$ipk") bytes)"
else
  tail -n 20 "$log" | sed 's/^/    /'
  fail "scripts/build-ipk.sh $arch (log: $log)"
  finish
fi
cp "$ipk" "$work/first.ipk"
# Again under another umask: the builder's umask may not reach the package.
if (umask 077 && scripts/build-ipk.sh "$arch") >>"$log" 2>&1; then
  check "a second build (umask 077) gives the same package, byte for byte" \
    cmp -s "$ipk" "$work/first.ipk"
else
  fail "the second build (log: $log)"
fi

# --- The outer archive ----------------------------------------------------------

listing() {  # tar.gz: "mode owner date time name" per entry, UTC
  TZ=UTC tar --numeric-owner --full-time -tvzf "$1" | awk '{print $1, $2, $4, $5, $6}'
}
stamp="$(date -u -d "@$epoch" '+%Y-%m-%d %H:%M:%S')"
outer="$(listing "$ipk")"
check "the package is a gzip tar of ./debian-binary, ./control.tar.gz, ./data.tar.gz, in that order" \
  test "$(awk '{print $5}' <<<"$outer" | tr '\n' ' ')" = "./debian-binary ./control.tar.gz ./data.tar.gz "
ext="$work/ipk"
mkdir -p "$ext"
tar -xzf "$ipk" -C "$ext"
check "debian-binary holds 2.0" test "$(od -An -c "$ext/debian-binary" | tr -s ' ')" = " 2 . 0 \\n"
# gzip -n: no name (flags 00) and no time (0) in any of the headers.
for gz in "$ipk" "$ext/control.tar.gz" "$ext/data.tar.gz"; do
  check "$(basename "$gz") is gzip without a name or time in its header" \
    test "$(od -An -tx1 -N8 "$gz" | tr -d ' \n')" = 1f8b080000000000
done
all_entries="$outer
$(listing "$ext/control.tar.gz")
$(listing "$ext/data.tar.gz")"
check "every entry of the three archives is owned by 0:0" \
  test "$(awk '{print $2}' <<<"$all_entries" | sort -u)" = 0/0
check "every entry is stamped with the last commit's time, $stamp UTC" \
  test "$(awk '{print $3, $4}' <<<"$all_entries" | sort -u)" = "$stamp"

# --- control ------------------------------------------------------------------------

ctl="$work/control"
mkdir -p "$ctl"
tar -xzf "$ext/control.tar.gz" -C "$ctl"
expected_control="$(cat <<'EOF'
drwxr-xr-x ./
-rw-r--r-- ./conffiles
-rw-r--r-- ./control
-rwxr-xr-x ./postinst
-rwxr-xr-x ./prerm
EOF
)"
got_control="$(listing "$ext/control.tar.gz" | awk '{print $1, $5}')"
same "control.tar.gz holds control, conffiles, postinst and prerm (scripts 0755), sorted" \
  "$expected_control" "$got_control" \
  "control.tar.gz's entries differ from the expected ones"
field() { sed -n "s/^$1: //p" "$ctl/control"; }
sed 's/^/  /' "$ctl/control"
check "Package is zarix" test "$(field Package)" = zarix
check "Version is the project version $version" test "$(field Version)" = "$version"
check "Architecture is $openwrt_arch" test "$(field Architecture)" = "$openwrt_arch"
check "Depends names ca-bundle" \
  bash -c 'tr "," "\n" <<<"$1" | sed "s/^ *//; s/ .*//" | grep -qx ca-bundle' _ "$(field Depends)"
check "Installed-Size is the size of data.tar.gz, as in OpenWrt's packages" \
  test "$(field Installed-Size)" = "$(stat -c %s "$ext/data.tar.gz")"
check "License is LICENSE's, $(head -n 1 LICENSE)" \
  test "$(field License) License" = "$(head -n 1 LICENSE)"
check "Section is net, Maintainer is set" \
  test "$(field Section):$([ -n "$(field Maintainer)" ] && echo set)" = net:set
check "Description has a summary and a longer text" \
  bash -c '[ -n "$(sed -n "s/^Description: //p" "$1")" ] &&
           [ "$(sed -n "/^Description:/,\$p" "$1" | grep -c "^ ")" -ge 2 ]' _ "$ctl/control"
libraries_file="build-static-$arch/libraries.txt"
if [ -f "$libraries_file" ]; then
  check "X-Zarix-Libraries lists $libraries_file" \
    test "$(field X-Zarix-Libraries)" = "$(awk 'NF {$1 = $1; print}' "$libraries_file" | paste -sd, - | sed 's/,/, /g')"
else
  check "no X-Zarix-Libraries field: $libraries_file does not exist" \
    bash -c '! grep -q "^X-Zarix-Libraries:" "$1"' _ "$ctl/control"
fi
check "conffiles lists /etc/zarix/zarix.ini alone" \
  test "$(cat "$ctl/conffiles")" = /etc/zarix/zarix.ini
check "postinst and prerm parse (dash -n${busybox:+, busybox ash -n})" \
  bash -c 'for s in "$2/postinst" "$2/prerm"; do
             dash -n "$s" || exit 1
             [ ! -x "$1" ] || "$1" ash -n "$s" || exit 1
           done' _ "$busybox" "$ctl"

# --- data ---------------------------------------------------------------------------

expected_data="$(cat <<'EOF'
drwxr-xr-x ./
drwxr-xr-x ./etc/
drwxr-xr-x ./etc/init.d/
-rwxr-xr-x ./etc/init.d/zarix
drwxr-xr-x ./etc/zarix/
-rw------- ./etc/zarix/zarix.ini
drwxr-xr-x ./usr/
drwxr-xr-x ./usr/bin/
-rwxr-xr-x ./usr/bin/zarix
EOF
)"
got_data="$(listing "$ext/data.tar.gz" | awk '{print $1, $5}')"
same "data.tar.gz holds /usr/bin/zarix 0755, /etc/init.d/zarix 0755, /etc/zarix/zarix.ini 0600 and their directories, sorted" \
  "$expected_data" "$got_data" \
  "data.tar.gz's entries differ from the expected ones"
data="$work/data"
mkdir -p "$data"
tar -xzf "$ext/data.tar.gz" -C "$data"
check "the files are build-static-$arch/zarix, dist/openwrt/zarix.init and dist/zarix.ini.example" \
  bash -c 'cmp -s "$1/usr/bin/zarix" "build-static-$2/zarix" &&
           cmp -s "$1/etc/init.d/zarix" dist/openwrt/zarix.init &&
           cmp -s "$1/etc/zarix/zarix.ini" dist/zarix.ini.example' _ "$data" "$arch"

# --- The executable -------------------------------------------------------------------

exe="$data/usr/bin/zarix"
read -r want_class want_order want_machine <<<"$elf"
header="$(readelf -hW "$exe" 2>/dev/null)"
got_elf="$(sed -n 's/^ *Class: *//p' <<<"$header") $(sed -n 's/^ *Data: *2.s complement, \([a-z]*\) endian$/\1/p' <<<"$header") $(sed -n 's/^ *Machine: *//p' <<<"$header")"
check "the executable is $want_class, $want_order-endian, $want_machine (readelf: $got_elf)" \
  bash -c '[ "${1%% *}" = "$2" ] && read -r c o m <<<"$1" && [ "$o" = "$3" ] &&
           case "$m" in *"$4"*) true ;; *) false ;; esac' _ "$got_elf" "$want_class" "$want_order" "$want_machine"
check "the executable is static: no program interpreter, no shared library ($(file -b "$exe" | grep -o '[a-z-]*static[a-z-]* linked'))" \
  bash -c '! readelf -lW "$1" | grep -q "INTERP" && ! readelf -dW "$1" | grep -q "(NEEDED)" &&
           file -b "$1" | grep -Eq "(statically|static-pie) linked"' _ "$exe"

run=()
[ "$arch" = "$native" ] || run=("/usr/bin/$qemu")
"${run[@]}" "$exe" -version >"$work/version.out" 2>&1
status=$?
check "zarix -version${run[*]:+ under ${run[*]##*/}} exits with 0 and starts with \"zarix $version\"" \
  bash -c '[ "$1" -eq 0 ] && [ "$(head -n 1 "$3")" = "zarix $2" ]' _ "$status" "$version" "$work/version.out"
# The libraries the executable says it was built with are those the
# package's control data names.
built_with="$(sed -n '/^built with:$/,$p' "$work/version.out" | sed '1d;s/^  //' | paste -sd, - | sed 's/,/, /g')"
check "zarix -version's \"built with\" libraries are the control file's X-Zarix-Libraries ($built_with)" \
  test -n "$built_with" -a "$built_with" = "$(field X-Zarix-Libraries)"
"${run[@]}" "$exe" -c "$work/no-such-file.ini" >"$work/banner.out" 2>"$work/banner.err"
status=$?
check "zarix${run[*]:+ under ${run[*]##*/}} with a missing configuration prints its banner and exits with 0" \
  bash -c '[ "$1" -eq 0 ] && [ -s "$2" ] && [ ! -s "$3" ]' _ "$status" "$work/banner.out" "$work/banner.err"

# --- Installing it -------------------------------------------------------------------

apt_opkg="$(apt-cache policy opkg 2>/dev/null | sed -n 's/^ *Candidate: //p')"
if [ -n "$apt_opkg" ] && [ "$apt_opkg" != "(none)" ]; then
  # Where Debian ships opkg: it installs the package into an image's root
  # (IPKG_INSTROOT set for the scripts), as OpenWrt's image builder does.
  if dpkg-query -W -f='${db:Status-Abbrev}' opkg 2>/dev/null | grep -q '^.i' ||
    scripts/apt-get.sh install -y -qq --no-install-recommends opkg >>"$log" 2>&1; then
    offline="$work/opkg-root"
    mkdir -p "$offline/etc" "$offline/usr/lib/opkg"
    printf 'root:x:0:0:root:/root:/bin/ash\n' >"$offline/etc/passwd"
    printf 'root:x:0:\n' >"$offline/etc/group"
    printf 'arch all 1\narch %s 10\ndest root /\n' "$openwrt_arch" >"$work/opkg.conf"
    check "opkg --offline-root installs it into an image's root, with the user zarix" \
      bash -c 'opkg -f "$1" --offline-root "$2" --nodeps install "$3" >>"$4" 2>&1 &&
               [ -x "$2/usr/bin/zarix" ] && grep -q "^zarix:" "$2/etc/passwd"' \
      _ "$work/opkg.conf" "$offline" "$root/$ipk" "$log"
  else
    fail "install Debian's opkg (log: $log)"
  fi
else
  echo "  (no opkg in this machine's apt sources: the package is unpacked as opkg would)"
fi

# A root laid out like OpenWrt's: busybox and its applets, the users and
# groups of a fresh install, /lib/functions.sh with OpenWrt's user and group
# functions (which also note each call), and /etc/rc.common recording each
# action of /etc/init.d/zarix: "enable" makes /etc/rc.d/S${START}zarix as
# the real one does, from the script's own START.
make_root() {  # directory [no-openwrt]: without /lib/functions.sh, /etc/rc.common
  local r="$1"
  mkdir -p "$r"/bin "$r"/sbin "$r"/usr/bin "$r"/usr/sbin "$r"/etc/init.d "$r"/etc/rc.d \
    "$r"/lib "$r"/tmp "$r"/var/lock "$r"/usr/lib/opkg/info "$r"/dev
  mknod -m 0666 "$r/dev/null" c 1 3
  cp "$busybox" "$r/bin/busybox"
  chroot "$r" /bin/busybox --install -s
  cat >"$r/etc/passwd" <<'EOF'
root:x:0:0:root:/root:/bin/ash
daemon:*:1:1:daemon:/var:/bin/false
network:*:101:101:network:/var:/bin/false
nobody:*:65534:65534:nobody:/var:/bin/false
EOF
  cat >"$r/etc/group" <<'EOF'
root:x:0:
daemon:x:1:
network:x:101:
nogroup:x:65534:
EOF
  cat >"$r/etc/shadow" <<'EOF'
root:::0:99999:7:::
daemon:*:0:0:99999:7:::
network:*:0:0:99999:7:::
nobody:*:0:0:99999:7:::
EOF
  chmod 0600 "$r/etc/shadow"
  printf '#!/bin/sh\necho "logger $*" >>/tmp/logger.log\n' >"$r/usr/bin/logger"
  chmod 0755 "$r/usr/bin/logger"
  [ "${2:-}" != no-openwrt ] || return 0
  cat >"$r/lib/functions.sh" <<'EOF'
group_exists() { grep -qs "^${1}:" ${IPKG_INSTROOT}/etc/group; }
user_exists() { grep -qs "^${1}:" ${IPKG_INSTROOT}/etc/passwd; }
group_add() {
	echo "group_add $*" >>${IPKG_INSTROOT}/tmp/functions.log
	echo "${1}:x:${2}:" >>${IPKG_INSTROOT}/etc/group
}
user_add() {
	echo "user_add $*" >>${IPKG_INSTROOT}/tmp/functions.log
	echo "${1}:x:${2}:${3}:${4:-$1}:${5:-/var/run/$1}:${6:-/bin/false}" >>${IPKG_INSTROOT}/etc/passwd
	echo "${1}:x:0:0:99999:7:::" >>${IPKG_INSTROOT}/etc/shadow
}
EOF
  cat >"$r/etc/rc.common" <<'EOF'
#!/bin/sh
initscript="$1"
action="$2"
. "$initscript"
echo "$action" >>/tmp/rc.log
case "$action" in
	enable) touch "/etc/rc.d/S${START}zarix" ;;
	disable) rm -f /etc/rc.d/S*zarix ;;
	enabled) [ -e "/etc/rc.d/S${START}zarix" ] ;;
esac
EOF
}
# Unpacks the package into a root as opkg does: the files, and the control
# files under usr/lib/opkg/info/.
unpack() {  # root
  tar -xzf "$ext/data.tar.gz" -C "$1" --numeric-owner -p
  local f
  for f in control conffiles postinst prerm; do
    cp -p "$ctl/$f" "$1/usr/lib/opkg/info/zarix.$f"
  done
}
# Runs a control script in the root as opkg does on the router: directly
# (its #! line), with only PATH and the given settings in the environment.
in_root() {  # root script [NAME=VALUE...]
  local r="$1" script="$2"
  shift 2
  local how=configure
  [ "$script" = postinst ] || how=remove
  env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@" \
    chroot "$r" "/usr/lib/opkg/info/zarix.$script" "$how"
}
# Like check, comparing what a step gave with what it should have; shows
# both when they differ.
expect() { same "$1" "$3" "$2"; }  # what got want
users() {  # root: the zarix lines of passwd, group and shadow
  grep -h '^zarix:' "$1/etc/passwd" "$1/etc/group" "$1/etc/shadow" | cut -d: -f1-4 | tr '\n' ' '
}
owner() { stat -c '%u:%g %a' "$1/etc/zarix/zarix.ini"; }
text() { [ ! -f "$1" ] || tr '\n' ' ' <"$1"; }
edit_line="zarix: edit /etc/zarix/zarix.ini (the DNSPod credentials and the records), then run /etc/init.d/zarix start"

if [ "$(id -u)" -ne 0 ]; then
  skip "the install in an OpenWrt root: chroot needs root"
elif [ ! -x "$busybox" ]; then
  skip "the install in an OpenWrt root: no busybox (Debian's busybox-static could not be downloaded)"
else
  echo "  install: $("$busybox" 2>&1 | head -n 1), chrooted"

  # A fresh router.
  r="$work/router"
  make_root "$r"
  unpack "$r"
  out="$(in_root "$r" postinst 2>&1)"
  status=$?
  expect "postinst on a fresh router: status 0, one line: edit the configuration, then start" \
    "$status:$out" \
    "0:$edit_line"
  expect "postinst adds zarix with OpenWrt's group_add and user_add, 65532 both" \
    "$(text "$r/tmp/functions.log")" \
    "group_add zarix 65532 user_add zarix 65532 65532 zarix /var/empty /bin/false "
  expect "passwd, group and shadow each have one zarix line, 65532:65532" \
    "$(users "$r")" \
    "zarix:x:65532:65532 zarix:x:65532: zarix:x:0:0 "
  expect "the configuration belongs to zarix:zarix (65532:65532), mode 600" \
    "$(owner "$r")" \
    "65532:65532 600"
  expect "postinst enables the service (S95zarix) and does not start it: the configuration is the example" \
    "$(text "$r/tmp/rc.log"):$(cd "$r/etc/rc.d" && echo S*)" \
    "enable :S95zarix"
  cp "$r/etc/passwd" "$r/etc/group" "$r/etc/shadow" "$work/"
  out="$(in_root "$r" postinst 2>&1)"
  status=$?
  check "postinst again: status 0, no user or group added again, passwd, group and shadow unchanged" \
    bash -c '[ "$1" = 0 ] && [ "$(grep -c _add "$2/tmp/functions.log")" -eq 2 ] &&
             cmp -s "$2/etc/passwd" "$3/passwd" && cmp -s "$2/etc/group" "$3/group" &&
             cmp -s "$2/etc/shadow" "$3/shadow"' _ "$status" "$r" "$work"

  # An upgrade over a configured zarix: the configuration is the router's
  # own, so the new executable is started; a service the user disabled is
  # left alone.
  echo "; edited on the router" >>"$r/etc/zarix/zarix.ini"
  rm -f "$r/tmp/rc.log"
  out="$(in_root "$r" postinst PKG_UPGRADE=1 2>&1)"
  status=$?
  expect "postinst upgrading a configured, enabled zarix restarts it and says nothing" \
    "$status:$out:$(text "$r/tmp/rc.log")" \
    "0::enabled enable restart "
  rm -f "$r/tmp/rc.log" "$r"/etc/rc.d/S*zarix
  out="$(in_root "$r" postinst PKG_UPGRADE=1 2>&1)"
  status=$?
  expect "postinst upgrading a disabled zarix leaves it disabled and stopped" \
    "$status:$out:$(text "$r/tmp/rc.log")" \
    "0::enabled "

  # Removal, and prerm during an upgrade.
  in_root "$r" postinst >/dev/null 2>&1
  rm -f "$r/tmp/rc.log"
  out="$(in_root "$r" prerm 2>&1)"
  status=$?
  expect "prerm stops and disables the service" \
    "$status:$out:$(text "$r/tmp/rc.log"):$(cd "$r/etc/rc.d" && echo S*)" \
    "0::stop disable :S*"
  in_root "$r" postinst >/dev/null 2>&1
  rm -f "$r/tmp/rc.log"
  out="$(in_root "$r" prerm PKG_UPGRADE=1 2>&1)"
  status=$?
  expect "prerm during an upgrade stops the service and keeps it enabled" \
    "$status:$out:$(text "$r/tmp/rc.log"):$(cd "$r/etc/rc.d" && echo S*)" \
    "0::stop :S95zarix"

  # 65532 taken by another user and group: the next free ids from 32768.
  r="$work/taken"
  make_root "$r"
  echo "other:x:65532:65532:other:/var:/bin/false" >>"$r/etc/passwd"
  echo "other:x:65532:" >>"$r/etc/group"
  unpack "$r"
  in_root "$r" postinst >/dev/null 2>&1
  expect "with 65532 taken, zarix gets 32768:32768 and the configuration with it" \
    "$(users "$r")/$(owner "$r")" \
    "zarix:x:32768:32768 zarix:x:32768: zarix:x:0:0 /32768:32768 600"

  # A system without OpenWrt's functions and procd (Entware's firmware):
  # the lines are added by hand, and no service is enabled.
  r="$work/plain"
  make_root "$r" no-openwrt
  unpack "$r"
  out="$(in_root "$r" postinst 2>&1)"
  status=$?
  in_root "$r" postinst >/dev/null 2>&1
  check "without /lib/functions.sh and procd, postinst adds zarix once by hand and says how to run it" \
    bash -c '[ "$1" = 0 ] && grep -q "no procd" <<<"$2" && [ ! -e "$4/tmp/rc.log" ] &&
             [ "$3" = "zarix:x:65532:65532 zarix:x:65532: zarix:*:0:0 " ]' \
    _ "$status" "$out" "$(users "$r")" "$r"

  # A firmware image being built: the scripts run on the build machine
  # with IPKG_INSTROOT set; ids are written and files owned numerically,
  # and nothing is enabled or started.
  r="$work/image"
  make_root "$r"
  unpack "$r"
  out="$(env -i PATH="$PATH" IPKG_INSTROOT="$r" "$busybox" ash \
    "$r/usr/lib/opkg/info/zarix.postinst" configure 2>&1)"
  status=$?
  expect "postinst for an image (IPKG_INSTROOT): zarix added to the image, configuration 65532:65532, nothing enabled" \
    "$status:$out:$(users "$r"):$(owner "$r"):$(text "$r/tmp/rc.log")" \
    "0::zarix:x:65532:65532 zarix:x:65532: zarix:x:0:0 :65532:65532 600:"
  out="$(env -i PATH="$PATH" IPKG_INSTROOT="$r" "$busybox" ash \
    "$r/usr/lib/opkg/info/zarix.prerm" 2>&1)"
  status=$?
  expect "prerm for an image (IPKG_INSTROOT) does nothing" \
    "$status:$out:$(text "$r/tmp/rc.log")" \
    "0::"
fi

finish
