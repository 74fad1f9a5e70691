#!/usr/bin/env bash
# Builds, from Debian's own source packages, the libraries zarix links for
# an architecture Debian's archive carries no packages of, into the layout
# of Debian's -dev packages, for scripts/build-static.sh to link against.
#
#   scripts/build-deps.sh ARCH
#
#   ARCH   mips (32-bit big-endian MIPS, GNU triplet mips-linux-gnu; the
#          routers OpenWrt calls mips_24kc). Debian 12 ships its cross
#          compiler (g++-mips-linux-gnu) but no mips architecture.
#
# Into build-static-ARCH/deps/ (the folder build-static.sh names with
# -DZARIX_DEPS_ROOT):
#   usr/include/                    the headers
#   usr/include/TRIPLET/openssl/    OpenSSL's configuration headers, where
#                                   Debian's libssl-dev puts them
#   usr/lib/TRIPLET/                the static archives (no shared library)
#   usr/lib/TRIPLET/pkgconfig/      their pkg-config files, prefix=/usr
#                                   (read with PKG_CONFIG_SYSROOT_DIR set
#                                   to deps/, as cmake/static.cmake does)
#   usr/lib/TRIPLET/cmake/          the CMake package files the libraries
#                                   install (GTest, ...)
#   versions.txt                    "NAME DEBIAN-VERSION", one per library
#
# The libraries, each Debian's source package of Debian 12 (apt-get source,
# which applies Debian's patches; deb-src entries made from the machine's
# apt sources are added first when apt knows no source package):
#   openssl     libcrypto.a, libssl.a: its Configure (target linux-mips32)
#               with Debian's choice of algorithms and settings, the
#               libraries alone
#   re2         libre2.a: its CMake; the Unicode tables, which Debian's
#               source leaves out, made from Debian's unicode-data as
#               Debian's build does
#   c-ares      libcares.a: its CMake, static only
#   googletest  libgtest.a, libgmock.a and their _main archives, for the
#               unit tests
#
# The sources are unpacked once into build-static-src/, shared with
# build-static.sh and every architecture, and never written to: each
# library is built in build-static-ARCH/deps-build/NAME/ and that folder is
# removed when it is installed. Each library is built once: a stamp,
# deps/.stamps/NAME, holds the source version, the compiler flags and a
# checksum of this script's recipe for it, and the library is built again
# only when one of them changes (remove the stamp, or all of deps/, to
# force it). Each build's log stays
# in build-static-ARCH/deps-logs/NAME.log, and the time it took is printed.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

usage() {
  echo "usage: scripts/build-deps.sh mips" >&2
  exit 2
}
[ $# -eq 1 ] || usage
arch="$1"
case "$arch" in
  mips) triplet=mips-linux-gnu ;;
  *) usage ;;
esac
native="$(dpkg --print-architecture)"
if [ "$native" != amd64 ]; then
  echo "build-deps.sh: this builds on a 64-bit x86 Debian machine (dpkg architecture amd64), not $native" >&2
  exit 1
fi

build="$root/build-static-$arch"
deps="$build/deps"
work="$build/deps-build"
logs="$build/deps-logs"
stamps="$deps/.stamps"
src_cache="$root/build-static-src"
toolchain="$root/cmake/$arch-toolchain.cmake"
jobs="$(nproc)"
say() { echo "build-deps.sh: $*" >&2; }
# shellcheck source=scripts/lib/debian-source.sh
. "$root/scripts/lib/debian-source.sh"

# --- Packages ------------------------------------------------------------------

# The cross compiler and qemu-user (cross), CMake, Ninja, pkg-config and
# dpkg-dev for apt-get source (static); and what re2's tables are made
# from: Debian's Unicode data, read by re2's Python scripts (python3-six),
# and perl, which makes the Perl classes' table.
"$root/scripts/install-deps.sh" static cross
extra=(unicode-data python3 python3-six perl make)
missing=()
for p in "${extra[@]}"; do
  dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null | grep -q '^.i' || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  say "installing ${missing[*]}"
  "$root/scripts/apt-get.sh" install -y -qq --no-install-recommends "${missing[@]}"
fi

# --- Compiler flags --------------------------------------------------------------

# As the libraries build-static.sh builds for routers (libcurl,
# libmicrohttpd): a stack protector and _FORTIFY_SOURCE, as zarix has
# (cmake/hardening.cmake); each function and object in a section of its
# own, so that zarix's link with --gc-sections leaves out what it never
# calls; source file names (__FILE__) written relative to build-static-src/.
# Built for size (-Os) and not position-independent (-fno-pie, no -fPIC):
# the cross toolchain links no static PIE, so zarix is a plain static
# executable, and MIPS reaches the data and functions of PIC code through
# the global offset table, in more and longer instructions.
# -march=24kc: the MIPS32 release 2 instruction set Debian's mips compiler
# defaults to (the same instructions zarix's own code gets), scheduled for
# the 24Kc core of mips_24kc routers; it runs on any MIPS32r2 CPU. Named
# explicitly because OpenSSL's Configure, given no -march, drops its
# linux-mips32 target to MIPS II.
case "$arch" in
  mips) arch_flags="-march=24kc" ;;
esac
cflags="-Os -fno-pie $arch_flags -fstack-protector-strong -D_FORTIFY_SOURCE=2 -ffunction-sections -fdata-sections -ffile-prefix-map=$src_cache/="

# --- One library -----------------------------------------------------------------

# What library NAME's build depends on besides its source: the flags above
# and a checksum of the functions below that build it, so that changing
# how a library is built builds it again.
recipe() {  # name version
  echo "$2 $cflags"
  echo "recipe $(declare -f "build_$1" cmake_library | md5sum | cut -c1-16)"
}
# Whether library NAME is built from source version VERSION as recipe
# says: its stamp says so and its FILE exists.
built() {  # name version file
  [ -f "$deps/$3" ] && [ "$(cat "$stamps/$1" 2>/dev/null)" = "$(recipe "$1" "$2")" ]
}
stamp() {  # name version
  mkdir -p "$stamps"
  recipe "$1" "$2" >"$stamps/$1"
}

# Runs a command with its output in the library's log; on failure prints
# the log's end and stops.
logged() {  # name command...
  local name="$1"
  shift
  if ! "$@" >>"$logs/$name.log" 2>&1; then
    tail -n 40 "$logs/$name.log" >&2
    say "building $name failed (log: $logs/$name.log)"
    exit 1
  fi
}

# Configures, builds and installs a CMake project into deps/ (DESTDIR), the
# arguments after the source folder given to its configuration.
cmake_library() {  # name source cmake-arguments...
  local name="$1" source="$2"
  shift 2
  # Build type None, as Debian's builds have: only the flags above, none
  # that the project adds for Release. Code that is not position-independent
  # links only into an executable that is not either: the configuration's
  # test programs are linked -no-pie, as zarix is (CMP0056: also for a
  # project that asks for a CMake older than 3.2, as c-ares does).
  logged "$name" cmake -S "$source" -B "$work/$name" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=None \
    -DCMAKE_C_FLAGS="$cflags" -DCMAKE_CXX_FLAGS="$cflags" \
    -DCMAKE_EXE_LINKER_FLAGS=-no-pie -DCMAKE_POLICY_DEFAULT_CMP0056=NEW \
    -DCMAKE_POSITION_INDEPENDENT_CODE=OFF -DBUILD_SHARED_LIBS=OFF \
    -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR="lib/$triplet" \
    -DCMAKE_INSTALL_INCLUDEDIR=include "$@"
  logged "$name" cmake --build "$work/$name" -j "$jobs"
  logged "$name" env DESTDIR="$deps" cmake --install "$work/$name"
}

# Builds library NAME from its source package with function build_NAME,
# unless it is built already; prints the time it took.
library() {  # name file-it-installs
  local name="$1" file="$2" source version
  source="$(debian_source "$name")" && [ -n "$source" ] || exit 1
  version="$(debian_source_version "$source")"
  versions+=("$name $version")
  if built "$name" "$version" "$file"; then
    say "$name $version: built already ($deps/$file)"
    return 0
  fi
  say "building $name $version for $arch from $source"
  rm -rf "${work:?}/$name" "${stamps:?}/$name"
  mkdir -p "$work/$name" "$logs"
  : >"$logs/$name.log"
  # The time of the source's last changelog entry stands for the time of
  # the build, as in Debian's builds: OpenSSL writes it into the library
  # ("built on"), which is then the same bytes at each build.
  local start="$EPOCHREALTIME"
  SOURCE_DATE_EPOCH="$(dpkg-parsechangelog -l "$source/debian/changelog" -S Timestamp)" \
    "build_$name" "$source"
  say "$name $version built in $(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }') s (wall clock)"
  rm -rf "${work:?}/$name"
  stamp "$name" "$version"
}

# --- OpenSSL ----------------------------------------------------------------------

build_openssl() {  # source
  local source="$1"
  # The libraries alone: no shared library, loadable module, DSO support or
  # tests; code that is not position-independent (no-pic). Debian's choice
  # of algorithms and settings (debian/rules, CONFARGS; its
  # Configurations/20-debian.conf adds the security level and, for mips,
  # B_ENDIAN), with the directory of its configuration and certificates,
  # /usr/lib/ssl. The cross compiler through the prefix of its tools.
  # Configure names the source folder relative to the build folder
  # (../../../build-static-src/openssl-VERSION/...), and so does every file
  # name OpenSSL's error records carry: written relative to
  # build-static-src/ as well.
  # OpenSSL also keeps its compiler flags in the library (OpenSSL_version,
  # which libcurl calls, returns them): the flags name no folder of this
  # machine, the map of the absolute source folder (which no file name here
  # starts with) left out.
  local relative
  relative="$(realpath --relative-to="$work/openssl" "$src_cache")"
  local flags="${cflags/ -ffile-prefix-map=$src_cache\/=/} -ffile-prefix-map=$relative/="
  # shellcheck disable=SC2086  # $flags: one word per flag
  (cd "$work/openssl" && logged openssl "$source/Configure" linux-mips32 \
    --cross-compile-prefix="$triplet-" \
    --prefix=/usr --openssldir=/usr/lib/ssl --libdir="lib/$triplet" \
    no-shared no-pic no-module no-dso no-tests \
    no-idea no-mdc2 no-rc5 no-zlib no-ssl3 no-ssl3-method enable-rfc3779 \
    enable-cms no-capieng no-rdrand \
    $flags -DB_ENDIAN -DOPENSSL_TLS_SECURITY_LEVEL=2 -Wa,--noexecstack)
  logged openssl make -C "$work/openssl" -j "$jobs" build_libs
  logged openssl make -C "$work/openssl" DESTDIR="$deps" install_dev
  # The two configuration headers go to the multiarch include folder, as in
  # Debian's libssl-dev (debian/rules).
  mkdir -p "$deps/usr/include/$triplet/openssl"
  mv "$deps/usr/include/openssl/opensslconf.h" "$deps/usr/include/openssl/configuration.h" \
    "$deps/usr/include/$triplet/openssl/"
}

# --- RE2 --------------------------------------------------------------------------

build_re2() {  # source
  local source="$1" copy="$work/re2/src"
  # Debian's source leaves out three generated tables (debian/copyright,
  # Files-Excluded) and its build makes them (REBUILD_TABLES=1): the Perl
  # classes with re2/make_perl_groups.pl, the Unicode ones from Debian's
  # unicode-data (Debian's patch points re2/unicode.py there). They are
  # made in a copy of the source, which is built; its file names are
  # written as the shared source's are.
  mkdir -p "$copy"
  cp -a "$source/." "$copy/"
  logged re2 sh -c "cd '$copy' && perl re2/make_perl_groups.pl >re2/perl_groups.cc &&
    /usr/bin/python3 re2/make_unicode_casefold.py >re2/unicode_casefold.cc &&
    /usr/bin/python3 re2/make_unicode_groups.py >re2/unicode_groups.cc"
  local saved="$cflags"
  cflags="$cflags -pthread -ffile-prefix-map=$copy/=$(basename "$source")/"
  cmake_library re2 "$copy" -DRE2_BUILD_TESTING=OFF
  cflags="$saved"
  # re2's CMake installs no pkg-config file; Debian's build (its Makefile)
  # installs re2.pc from the source's template, which zarix reads.
  mkdir -p "$deps/usr/lib/$triplet/pkgconfig"
  sed -e "s#@includedir@#/usr/include#" -e "s#@libdir@#/usr/lib/$triplet#" \
    "$source/re2.pc" >"$deps/usr/lib/$triplet/pkgconfig/re2.pc"
}

# --- c-ares -----------------------------------------------------------------------

build_c-ares() {  # source
  cmake_library c-ares "$1" -DCARES_STATIC=ON -DCARES_SHARED=OFF \
    -DCARES_STATIC_PIC=OFF -DCARES_BUILD_TOOLS=OFF -DCARES_BUILD_TESTS=OFF \
    -DCARES_INSTALL=ON
}

# --- GoogleTest -------------------------------------------------------------------

build_googletest() {  # source
  local saved="$cflags"
  cflags="$cflags -pthread"
  cmake_library googletest "$1" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON \
    -Dgtest_disable_pthreads=OFF -Dgtest_build_tests=OFF -Dgmock_build_tests=OFF
  cflags="$saved"
}

# --- All of them ------------------------------------------------------------------

versions=()
library openssl "usr/lib/$triplet/libcrypto.a"
library re2 "usr/lib/$triplet/libre2.a"
library c-ares "usr/lib/$triplet/libcares.a"
library googletest "usr/lib/$triplet/libgtest.a"
printf '%s\n' "${versions[@]}" >"$deps/versions.txt"
rmdir "$work" 2>/dev/null || true

# What the folder holds must be for ARCH, and nothing may name the build
# tree (pkg-config and CMake package files say /usr, or are relative).
case "$arch" in
  mips) machine="MIPS R3000" data="big endian" ;;
esac
for archive in "$deps/usr/lib/$triplet"/*.a; do
  headers="$(readelf -h "$archive" 2>/dev/null | grep -m2 -E 'Machine:|Data:' || true)"
  if ! grep -q "$machine" <<<"$headers" || ! grep -q "$data" <<<"$headers"; then
    say "$archive is not for $arch: $(tr '\n' ' ' <<<"$headers")"
    exit 1
  fi
done
if leaks="$(grep -rl -e "$build" -e "$root/build-static-src" "$deps/usr/lib/$triplet/pkgconfig" \
    "$deps/usr/lib/$triplet/cmake" 2>/dev/null)"; then
  say "files that name the build tree: $leaks"
  exit 1
fi
say "libraries for $arch in $deps ($(tr '\n' ',' <"$deps/versions.txt" | sed 's/,$//; s/,/, /g'))"
