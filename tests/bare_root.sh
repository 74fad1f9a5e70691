#!/bin/sh
# Runs a self-contained zarix in a root directory that holds nothing but
# the program, its configuration, /etc/hosts, /etc/resolv.conf and the CA
# bundle /etc/ssl/certs/ca-certificates.crt (copies of this machine's): no
# shared library, no NSS module, no /dev, no /proc. For the whole-program
# tests, as their emulator (ZARIX_TEST_EMULATOR): run as root inside their
# private network, it is started as
#
#   bare_root.sh /tmp/zarix-e2e-install-XXXXXX/zarix.bin -c .../zarix.ini
#
# and replaces itself with the program, chrooted into
# /tmp/zarix-e2e-install-XXXXXX/root, where the files keep their paths.
set -eu
PATH=/usr/sbin:/usr/bin:/sbin:/bin
program="$1"
shift
dir="$(dirname "$program")"
root="$dir/root"
mkdir -p "$root/etc/ssl/certs" "$root$dir"
cp /etc/hosts /etc/resolv.conf "$root/etc/"
cp /etc/ssl/certs/ca-certificates.crt "$root/etc/ssl/certs/"
for file in "$program" "$dir"/*.ini; do
  [ -f "$file" ] && cp -p "$file" "$root$file"
done
exec chroot "$root" "$program" "$@"
