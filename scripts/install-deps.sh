#!/usr/bin/env bash
# Installs from Debian's archive the packages a task needs, the task named
# by its purpose; several purposes may be given at once.
#
#   scripts/install-deps.sh [PURPOSE...]
#
#   run            build and run the updater: the compiler, CMake, Ninja,
#                  pkg-config, the -dev packages of the libraries it links,
#                  the CA certificates it verifies servers against
#   test           run's, and what scripts/test.sh's suites use: GoogleTest
#                  and GMock, openssl (the test certificates), iproute2 and
#                  util-linux (the private networks), clang-format and git
#                  (the formatting check)
#   page           what the status page's checks use: chromium (headless, it
#                  loads the page), fonts-wqy-microhei (Chinese text in its
#                  screenshots), and promtool, which parses the metrics:
#                  unpacked from Debian's prometheus package into
#                  build-tools/bin/ rather than installed, which would
#                  start a Prometheus server on this machine
#   bench          run's, and what scripts/bench.sh builds against: the test
#                  support (GoogleTest, GMock, openssl), Google Benchmark and
#                  inih, the INI parser the benchmarks compare with, xz-utils
#                  (the compressed sizes of the self-contained executables)
#   package        run's, and what scripts/check-package.sh uses: dpkg-dev
#                  (dpkg-shlibdeps), groff and man-db (the manual page), file
#                  and binutils (the binary's type and hardening), systemd
#                  (systemd-analyze, offline), util-linux (unshare), lintian
#                  (Debian's package checker)
#   fuzz           run's, and clang with its libFuzzer and sanitizer runtimes
#   image          what scripts/build-image.sh and scripts/check-image.sh use:
#                  jq (the image's JSON documents), ca-certificates (the
#                  CA bundle it carries), file (the executables' type),
#                  dash (parses the OpenWrt scripts), skopeo and podman (read
#                  and load the archive as users' tools do; no container
#                  runs); the static executables' own needs come from
#                  scripts/build-static.sh
#   i386           run's, and file; scripts/test-32bit.sh installs the i386
#                  libraries itself, after asking apt what that would change
#   i386-emulator  qemu-user, for a kernel that runs no 32-bit x86 programs
#   static         run's, and what scripts/build-static.sh needs to build
#                  libcurl from Debian's source package and link zarix
#                  statically: libc-ares-dev (libcares.a), dpkg-dev (apt-get
#                  source), file and binutils (readelf)
#   cross          the cross compilers for arm64, armhf, mipsel and mips
#                  (g++-aarch64-linux-gnu, g++-arm-linux-gnueabihf,
#                  g++-mipsel-linux-gnu, g++-mips-linux-gnu) and qemu-user,
#                  which runs their programs; scripts/build-static.sh
#                  installs those architectures' libraries itself, after
#                  asking apt what that would change (for mips, which
#                  Debian's archive lacks, scripts/build-deps.sh builds
#                  them from Debian's source packages)
#   all            every purpose but i386-emulator and cross
#
# No purpose means all. Safe to run again: when every package is present it
# only asks dpkg and returns. Installs through scripts/apt-get.sh, which
# waits for another package manager to finish.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

run=(
  g++ cmake ninja-build pkg-config ca-certificates
  libcurl4-openssl-dev libre2-dev nlohmann-json3-dev libssl-dev
  libmicrohttpd-dev
)
test=(libgtest-dev libgmock-dev openssl util-linux iproute2 clang-format git)
page=(chromium fonts-wqy-microhei)
bench=(libgtest-dev libgmock-dev openssl libbenchmark-dev libinih-dev xz-utils)
package=(dpkg-dev groff man-db file binutils systemd util-linux lintian)
fuzz=(clang libclang-rt-14-dev)
image=(jq ca-certificates file dash skopeo podman)
i386=(file)
emulator=(qemu-user)
static=(libc-ares-dev dpkg-dev file binutils)
cross=(g++-aarch64-linux-gnu g++-arm-linux-gnueabihf g++-mipsel-linux-gnu
       g++-mips-linux-gnu qemu-user)

purposes=("$@")
promtool=0
[ "${#purposes[@]}" -gt 0 ] || purposes=(all)
wanted=()
for purpose in "${purposes[@]}"; do
  case "$purpose" in
    run) wanted+=("${run[@]}") ;;
    test) wanted+=("${run[@]}" "${test[@]}") ;;
    page) wanted+=("${page[@]}"); promtool=1 ;;
    bench) wanted+=("${run[@]}" "${bench[@]}") ;;
    package) wanted+=("${run[@]}" "${package[@]}") ;;
    fuzz) wanted+=("${run[@]}" "${fuzz[@]}") ;;
    image) wanted+=("${image[@]}") ;;
    i386) wanted+=("${run[@]}" "${i386[@]}") ;;
    i386-emulator) wanted+=("${emulator[@]}") ;;
    static) wanted+=("${run[@]}" "${static[@]}") ;;
    cross) wanted+=("${cross[@]}") ;;
    all)
      wanted+=("${run[@]}" "${test[@]}" "${page[@]}" "${bench[@]}"
               "${package[@]}" "${fuzz[@]}" "${image[@]}" "${i386[@]}"
               "${static[@]}")
      promtool=1 ;;
    *)
      echo "install-deps.sh: unknown purpose: $purpose" >&2
      echo "purposes: run test page bench package fuzz image i386 i386-emulator static cross all" >&2
      exit 2 ;;
  esac
done

# One question to dpkg for all of them: which are installed, for this
# machine's architecture or for all (an i386 library of the same name, as
# scripts/test-32bit.sh installs, does not count).
native="$(dpkg --print-architecture)"
declare -A present=()
while read -r name arch state; do
  [ "${state:1:1}" = i ] || continue
  [ "$arch" = "$native" ] || [ "$arch" = all ] || continue
  present[$name]=1
done < <(dpkg-query -W -f='${Package} ${Architecture} ${db:Status-Abbrev}\n' \
           "${wanted[@]}" 2>/dev/null || true)

declare -A seen=()
missing=()
for p in "${wanted[@]}"; do
  [ -z "${seen[$p]:-}" ] || continue
  seen[$p]=1
  [ -n "${present[$p]:-}" ] || missing+=("$p")
done
updated=0
if [ "${#missing[@]}" -gt 0 ]; then
  echo "install-deps.sh: installing ${missing[*]}" >&2
  "$root/scripts/apt-get.sh" update -qq
  updated=1
  "$root/scripts/apt-get.sh" install -y -qq --no-install-recommends "${missing[@]}"
fi

# promtool alone, from the prometheus package of this machine's apt sources.
tools="$root/build-tools"
if [ "$promtool" = 1 ] && [ ! -x "$tools/bin/promtool" ]; then
  echo "install-deps.sh: unpacking promtool from Debian's prometheus package into build-tools/bin/" >&2
  [ "$updated" = 1 ] || "$root/scripts/apt-get.sh" update -qq
  tmp="$(mktemp -d)"
  trap 'rm -rf "$tmp"' EXIT
  # apt's download user must be able to write there.
  chmod 777 "$tmp"
  (cd "$tmp" && apt-get download -qq prometheus >/dev/null)
  dpkg-deb -x "$tmp"/prometheus_*.deb "$tmp/root"
  mkdir -p "$tools/bin"
  install -m 755 "$tmp/root/usr/bin/promtool" "$tools/bin/promtool.tmp"
  mv "$tools/bin/promtool.tmp" "$tools/bin/promtool"
fi
