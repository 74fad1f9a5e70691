#!/usr/bin/env bash
# Makes the opkg package of zarix for an OpenWrt router from the
# self-contained executable of its processor.
#
#   scripts/build-ipk.sh ARCH [OPENWRT-ARCH]
#
#   ARCH          amd64, arm64, armhf, mipsel or mips (Debian's names)
#   OPENWRT-ARCH  the Architecture the package declares, when the router
#                 names its processor otherwise than the default below
#                 (opkg print-architecture on the router): an armhf
#                 executable runs on arm_cortex-a9 as well, an arm64 one on
#                 aarch64_cortex-a53
#
#   ARCH     default OPENWRT-ARCH
#   amd64    x86_64
#   arm64    aarch64_generic
#   armhf    arm_cortex-a7_neon-vfpv4
#   mipsel   mipsel_24kc
#   mips     mips_24kc
#
# The package is build-ipk/zarix_VERSION_OPENWRT-ARCH.ipk, VERSION the
# project's (CMakeLists.txt). It takes build-static-ARCH/zarix as it is and
# runs scripts/build-static.sh ARCH only when that file is missing.
#
# The format is the one OpenWrt's packages have: a gzip-compressed tar of
# ./debian-binary ("2.0"), ./control.tar.gz and ./data.tar.gz, each of those
# a gzip-compressed tar as well. Every entry is owned by 0:0, sorted by
# name and stamped with the last commit's time (SOURCE_DATE_EPOCH when set;
# 0 outside a git tree), and gzip leaves out names and times (-n): the same
# inputs give the same bytes.
#
# What it installs:
#   /usr/bin/zarix           0755  the executable
#   /etc/init.d/zarix        0755  dist/openwrt/zarix.init, the procd script
#   /etc/zarix/zarix.ini     0600  dist/zarix.ini.example; a conffile, so an
#                                  upgrade keeps the router's own copy
# Its postinst adds the user and group zarix (65532 when free), gives them
# the configuration, and on the router itself enables the service; it
# starts it only once the configuration is no longer the example. Its
# prerm stops and disables the service.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

usage() {
  echo "usage: scripts/build-ipk.sh amd64|arm64|armhf|mipsel|mips [OPENWRT-ARCH]" >&2
  exit 2
}
if [ $# -lt 1 ] || [ $# -gt 2 ]; then usage; fi
arch="$1"
case "$arch" in
  amd64) openwrt_arch=x86_64 ;;
  arm64) openwrt_arch=aarch64_generic ;;
  armhf) openwrt_arch=arm_cortex-a7_neon-vfpv4 ;;
  mipsel) openwrt_arch=mipsel_24kc ;;
  mips) openwrt_arch=mips_24kc ;;
  *) usage ;;
esac
if [ $# -eq 2 ]; then
  openwrt_arch="$2"
  # opkg's architecture names: letters, digits, _ and -.
  [[ "$openwrt_arch" =~ ^[A-Za-z0-9_-]+$ ]] || usage
fi

version="$(sed -n 's/^project(zarix VERSION \([0-9][0-9.]*\).*/\1/p' CMakeLists.txt)"
email="$(sed -n 's/^set(ZARIX_EMAIL "\([^"]*\)".*/\1/p' CMakeLists.txt)"
license="$(head -n 1 LICENSE | sed -n 's/^\([A-Za-z0-9.-]*\) License$/\1/p')"
if [ -z "$version" ] || [ -z "$email" ] || [ -z "$license" ]; then
  echo "build-ipk.sh: cannot read the version, the e-mail address (CMakeLists.txt) or the licence (LICENSE)" >&2
  exit 1
fi

static_dir="build-static-$arch"
exe="$static_dir/zarix"
if [ ! -f "$exe" ]; then
  echo "build-ipk.sh: $exe is missing: building it (scripts/build-static.sh $arch)" >&2
  scripts/build-static.sh "$arch"
fi

if [ -n "${SOURCE_DATE_EPOCH:-}" ]; then
  epoch="$SOURCE_DATE_EPOCH"
else
  epoch="$(git -C "$root" log -1 --format=%ct 2>/dev/null || true)"
  epoch="${epoch:-0}"
fi

out="$root/build-ipk"
work="$out/work-$arch"
rm -rf "$work"
mkdir -p "$work/data" "$work/control"
data="$work/data"
control="$work/control"

# --- data ----------------------------------------------------------------------

install -d -m 0755 "$data/usr" "$data/usr/bin" "$data/etc" "$data/etc/init.d" \
  "$data/etc/zarix"
install -m 0755 "$exe" "$data/usr/bin/zarix"
install -m 0755 dist/openwrt/zarix.init "$data/etc/init.d/zarix"
install -m 0600 dist/zarix.ini.example "$data/etc/zarix/zarix.ini"
# The top directory too: tar records it as ./ with this mode.
chmod 0755 "$data"

# A reproducible gzip-compressed tar of a directory's contents: names sorted,
# owners 0:0, one time stamp, no name or time in the gzip header.
pack() {  # directory output
  tar --format=gnu --sort=name --owner=0 --group=0 --numeric-owner \
    --mtime="@$epoch" -C "$1" -cf - . | gzip -9n >"$2"
}
pack "$data" "$work/data.tar.gz"

# --- control -------------------------------------------------------------------

# OpenWrt's packages give the size of data.tar.gz as Installed-Size (its
# ipkg-build does so), which opkg only shows; the same here.
installed_size="$(stat -c %s "$work/data.tar.gz")"

# The versions of the libraries built into the executable, when the static
# build wrote them down (one "name version" a line).
libraries=""
if [ -f "$static_dir/libraries.txt" ]; then
  libraries="$(sed -e 's/[[:space:]]\+/ /g' -e 's/^ //' -e 's/ $//' -e '/^$/d' \
    "$static_dir/libraries.txt" | paste -sd, - | sed 's/,/, /g')"
fi

{
  echo "Package: zarix"
  echo "Version: $version"
  echo "Depends: ca-bundle"
  echo "License: $license"
  echo "Section: net"
  echo "Architecture: $openwrt_arch"
  echo "Installed-Size: $installed_size"
  echo "Maintainer: zarix <$email>"
  [ -z "$libraries" ] || echo "X-Zarix-Libraries: $libraries"
  echo "Description: dynamic-DNS updater for zones hosted at DNSPod"
  echo " zarix keeps DNS records hosted at DNSPod pointed at the router's public"
  echo " addresses: A records at its IPv4 address, AAAA records at its IPv6"
  echo " address, changed through DNSPod's API when they differ. One static"
  echo " executable run by procd as the user zarix; it keeps no state on disk."
  echo " Configuration: /etc/zarix/zarix.ini."
} >"$control/control"
echo /etc/zarix/zarix.ini >"$control/conffiles"

# The postinst knows the example configuration by its MD5 sum: busybox has
# md5sum on every OpenWrt router.
example_md5="$(md5sum <dist/zarix.ini.example | cut -d' ' -f1)"
cat >"$control/postinst" <<'EOF'
#!/bin/sh
# zarix: after unpacking. opkg runs this on the router itself, or on the
# machine that builds a firmware image with IPKG_INSTROOT set to the image's
# root: the paths below are then under that root and nothing is started.
root="${IPKG_INSTROOT:-}"
config=/etc/zarix/zarix.ini

# OpenWrt's own user_add, group_add, user_exists and group_exists, which
# lock the files on a running router. Elsewhere (Entware, for one) the same
# done by hand.
[ -f "$root/lib/functions.sh" ] && . "$root/lib/functions.sh"
if ! command -v user_add >/dev/null 2>&1; then
	group_exists() { grep -qs "^$1:" "$root/etc/group"; }
	user_exists() { grep -qs "^$1:" "$root/etc/passwd"; }
	group_add() { echo "$1:x:$2:" >>"$root/etc/group"; }
	user_add() {
		echo "$1:x:$2:$3:$4:$5:$6" >>"$root/etc/passwd"
		[ ! -f "$root/etc/shadow" ] || echo "$1:*:0:0:99999:7:::" >>"$root/etc/shadow"
	}
fi

# Field 3 (the id) of the line of $2 in the file $1.
id_of() { grep -s "^$2:" "$1" | head -n 1 | cut -d: -f3; }
# 65532, as in the container image, when no line of the file $1 has it;
# else the first free id from 32768, as OpenWrt's user_add picks.
free_id() {
	local id=65532
	if cut -d: -f3 "$1" 2>/dev/null | grep -qx "$id"; then
		id=32768
		while cut -d: -f3 "$1" 2>/dev/null | grep -qx "$id"; do id=$((id + 1)); done
	fi
	echo "$id"
}

group_exists zarix || group_add zarix "$(free_id "$root/etc/group")"
gid="$(id_of "$root/etc/group" zarix)"
if ! user_exists zarix; then
	uid="$gid"
	cut -d: -f3 "$root/etc/passwd" 2>/dev/null | grep -qx "$uid" &&
		uid="$(free_id "$root/etc/passwd")"
	user_add zarix "$uid" "$gid" zarix /var/empty /bin/false
fi
uid="$(id_of "$root/etc/passwd" zarix)"
if [ -z "$uid" ] || [ -z "$gid" ]; then
	echo "zarix: could not add the user and group zarix to $root/etc/passwd and $root/etc/group" >&2
	exit 1
fi
# Numeric: an image's users are not the build machine's.
[ ! -f "$root$config" ] || chown "$uid:$gid" "$root$config"

[ -z "$root" ] || exit 0

if [ ! -f /etc/rc.common ]; then
	echo "zarix: this system has no procd (/etc/rc.common): edit $config, then run /usr/bin/zarix -c $config from a start-up script of its own"
	exit 0
fi
# An upgrade leaves a service the user disabled alone.
if [ "${PKG_UPGRADE:-0}" = 1 ] && ! /etc/init.d/zarix enabled; then
	exit 0
fi
/etc/init.d/zarix enable
if [ "$(md5sum <"$config" | cut -d' ' -f1)" = "@EXAMPLE_MD5@" ]; then
	echo "zarix: edit $config (the DNSPod credentials and the records), then run /etc/init.d/zarix start"
else
	# A configuration of the router's own (an upgrade, or one kept from an
	# earlier install): the new executable takes over at once.
	/etc/init.d/zarix restart
fi
exit 0
EOF
sed -i "s/@EXAMPLE_MD5@/$example_md5/" "$control/postinst"

cat >"$control/prerm" <<'EOF'
#!/bin/sh
# zarix: before removal. Nothing to do in a firmware image being built.
[ -z "${IPKG_INSTROOT:-}" ] || exit 0
[ -f /etc/rc.common ] || exit 0
/etc/init.d/zarix stop
# opkg sets PKG_UPGRADE when a newer package replaces this one: the service
# stays enabled then.
[ "${PKG_UPGRADE:-0}" = 1 ] || /etc/init.d/zarix disable
exit 0
EOF

chmod 0644 "$control/control" "$control/conffiles"
chmod 0755 "$control/postinst" "$control/prerm" "$control"
pack "$control" "$work/control.tar.gz"

# --- the package -----------------------------------------------------------------

echo 2.0 >"$work/debian-binary"
chmod 0644 "$work/debian-binary" "$work/control.tar.gz" "$work/data.tar.gz"
ipk="$out/zarix_${version}_${openwrt_arch}.ipk"
tar --format=gnu --owner=0 --group=0 --numeric-owner --mtime="@$epoch" \
  -C "$work" -cf - ./debian-binary ./control.tar.gz ./data.tar.gz | gzip -9n >"$ipk.tmp"
mv "$ipk.tmp" "$ipk"
rm -rf "$work"
echo "$ipk"
