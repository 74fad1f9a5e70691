#!/usr/bin/env bash
# Builds a self-contained zarix: one statically linked, stripped executable
# that needs no shared library, no program interpreter and no NSS module at
# run time, for one of five architectures; what it never calls is left out
# at link time, and for routers (mipsel) it is optimised for size (the
# flags below and in cmake/static.cmake).
#
#   scripts/build-static.sh ARCH [--with-tests]
#
#   ARCH   amd64, arm64, armhf, mipsel (Debian's names) or mips
#          (big-endian 32-bit MIPS, which Debian 12 has a cross compiler
#          for but no packages of: scripts/build-deps.sh builds its
#          libraries from Debian's source packages)
#
# The executable lands in build-static-ARCH/zarix (the CMake build tree of
# that architecture). --with-tests builds the unit tests of that
# architecture there too (tests/zarix_test, pellisk/pellisk_test, static as
# well), for scripts/test-arch.sh.
#
# Everything comes from Debian's archive:
#   - the compiler: the host's g++ for amd64, Debian's cross compilers
#     (g++-aarch64-linux-gnu, g++-arm-linux-gnueabihf, g++-mipsel-linux-gnu)
#     for the others, with cmake/ARCH-toolchain.cmake;
#   - the libraries' static archives from their -dev packages (libssl-dev,
#     libre2-dev, libc-ares-dev, ...), of ARCH through dpkg's multiarch;
#   - libcurl from Debian's own source package (apt-get source curl; when
#     apt knows no source package, deb-src entries made from the machine's
#     configured apt sources are added first), configured with curl's own
#     CMakeLists.txt and the same toolchain file, the library alone (no
#     curl tool, manual or tests), with only what zarix uses: HTTP/1.1 and
#     HTTPS over OpenSSL, proxies, and
#     c-ares for name resolution, which reads /etc/hosts and
#     /etc/resolv.conf itself where a static glibc could load no NSS module.
#     file: stays in, as in Debian's libcurl: zarix allows http and https
#     only (CURLOPT_PROTOCOLS_STR), and a redirect to a file: URL is then
#     refused as one to a protocol not allowed, the same error as with the
#     shared libcurl, where without it libcurl calls the URL malformed.
#     Its default trust store is Debian's: the bundle
#     /etc/ssl/certs/ca-certificates.crt and the folder /etc/ssl/certs.
#     The source is unpacked once into build-static-src/ and shared by every
#     architecture; each architecture builds it once into
#     build-static-ARCH/curl/ and reuses it afterwards (remove that folder
#     to build it again; the configuration's log, with the features and
#     protocols it enabled, stays in build-static-ARCH/curl-configure.log).
#   - libmicrohttpd, the status server's HTTP library, from Debian's source
#     package too (apt-get source libmicrohttpd, into the same folder):
#     Debian's libmicrohttpd.a is built for HTTPS over GnuTLS, of which
#     Debian ships no static archive. Configured with its own configure
#     script, the library alone, with what the status server uses: plain
#     HTTP/1.1 over poll() and epoll, IPv6; no HTTPS (so no GnuTLS),
#     authentication, POST parsing, Upgrade or sendfile(). Built once per
#     architecture into build-static-ARCH/mhd/ and reused afterwards (remove
#     that folder to build it again; the configuration's summary ends
#     build-static-ARCH/mhd-configure.log).
#
# Before installing multiarch packages it asks apt what would happen, and
# stops without installing anything when apt would remove a package.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

usage() {
  echo "usage: scripts/build-static.sh amd64|arm64|armhf|mipsel|mips [--with-tests]" >&2
  exit 2
}
[ $# -ge 1 ] || usage
arch="$1"
with_tests=0
shift
for arg in "$@"; do
  case "$arg" in
    --with-tests) with_tests=1 ;;
    *) usage ;;
  esac
done
case "$arch" in
  amd64) triplet=x86_64-linux-gnu ;;
  arm64) triplet=aarch64-linux-gnu ;;
  armhf) triplet=arm-linux-gnueabihf ;;
  mipsel) triplet=mipsel-linux-gnu ;;
  mips) triplet=mips-linux-gnu ;;
  *) usage ;;
esac
native="$(dpkg --print-architecture)"
if [ "$native" != amd64 ]; then
  echo "build-static.sh: this builds on a 64-bit x86 Debian machine (dpkg architecture amd64), not $native" >&2
  exit 1
fi

build="$root/build-static-$arch"
src_cache="$root/build-static-src"
curl_prefix="$build/curl"
mhd_prefix="$build/mhd"
say() { echo "build-static.sh: $*" >&2; }

# --- Packages ------------------------------------------------------------------

purposes=(static)
[ "$with_tests" = 0 ] || purposes+=(test)
[ "$arch" = amd64 ] || purposes+=(cross)
"$root/scripts/install-deps.sh" "${purposes[@]}"

deps_root=""
# The library packages zarix is linked against, as "SOURCE-PACKAGE
# VERSION" lines (libraries.txt, below): for a -dev package Debian's
# source package and version, the same on every architecture.
versions=""
dev_packages=(libssl-dev libre2-dev libc-ares-dev)
# Those of ARCH, and for the unit tests GoogleTest's (amd64's come with
# scripts/install-deps.sh test).
packages=("${dev_packages[@]/%/:$arch}")
[ "$with_tests" = 0 ] || [ "$arch" = amd64 ] || packages+=("libgtest-dev:$arch" "libgmock-dev:$arch")
if [ "$arch" = mips ]; then
  # Debian 12 has no mips architecture: every library is built from its
  # Debian source package by scripts/build-deps.sh, into the layout of the
  # -dev packages, with the versions it built in deps/versions.txt.
  deps_root="$build/deps"
  "$root/scripts/build-deps.sh" mips
  versions="$(grep -E '^(openssl|re2|c-ares) ' "$deps_root/versions.txt")"
elif [ "$arch" = mipsel ]; then
  # Debian's security archive carries no mipsel packages, so the mipsel
  # C library and OpenSSL cannot be of the versions this machine runs
  # (Multi-Arch: same wants them equal) and apt cannot install them
  # beside it. The static build needs only the -dev packages' headers and
  # archives: they are downloaded with apt and unpacked into
  # build-static-mipsel/deps/ instead (the cross compiler brings its own C
  # library), once for each set of packages and versions apt offers.
  deps_root="$build/deps"
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    "${sudo[@]}" dpkg --add-architecture "$arch"
  fi
  "$root/scripts/apt-get.sh" update -qq
  wanted="$(apt-cache policy "${packages[@]}" 2>/dev/null | grep -E '^[^ ]|Candidate' | paste -sd' ' -)"
  if [ "$(cat "$deps_root/packages" 2>/dev/null)" != "$wanted" ]; then
    say "unpacking ${packages[*]} into $deps_root"
    rm -rf "$deps_root" "$build/deps-debs"
    mkdir -p "$build/deps-debs" "$deps_root"
    (cd "$build/deps-debs" && apt-get download -qq "${packages[@]}" 2>/dev/null)
    for deb in "$build/deps-debs"/*.deb; do
      dpkg-deb -x "$deb" "$deps_root"
      # "Source: NAME (VERSION)" when the source's version differs.
      dpkg-deb -f "$deb" Package Source Version |
        awk -F': ' '$1 == "Package" {p = $2} $1 == "Source" {s = $2}
                    $1 == "Version" {v = $2}
                    END {if (s == "") s = p
                         if (s ~ / \(/) {v = s; sub(/^[^(]*\(/, "", v); sub(/\).*/, "", v); sub(/ .*/, "", s)}
                         print p, s, v}' >>"$deps_root/versions-by-package.txt"
    done
    rm -rf "$build/deps-debs"
    echo "$wanted" >"$deps_root/packages"
  fi
  for package in "${dev_packages[@]}"; do
    versions+="$(awk -v p="$package" '$1 == p {print $2, $3}' "$deps_root/versions-by-package.txt")"$'\n'
  done
else
  # The -dev packages at the newest version apt offers, on this machine's
  # architecture and, through multiarch, the target's: a static build links
  # whatever archive is installed, so an older one would build in an
  # OpenSSL without its latest fixes, and two architectures built at
  # different times would differ.
  "$root/scripts/apt-get.sh" update -qq
  if [ "$arch" = amd64 ]; then
    "$root/scripts/apt-get.sh" install -y -qq "${packages[@]}" >/dev/null
  else
    "$root/scripts/install-multiarch.sh" "$arch" "${packages[@]}"
  fi
  for package in "${dev_packages[@]}"; do
    versions+="$(dpkg-query -W -f '${source:Package} ${source:Version}' "$package:$arch")"$'\n'
  done
fi

# --- The libraries' sources ---------------------------------------------------------

# Debian's source packages, unpacked in build-static-src/ and shared by
# every architecture and by scripts/build-deps.sh: debian_source PACKAGE
# prints the folder, fetching it first when it is not there.
# shellcheck source=scripts/lib/debian-source.sh
. "$root/scripts/lib/debian-source.sh"
# A command substitution does not stop the script when it fails: each
# result is checked.
curl_src="$(debian_source curl)" && [ -n "$curl_src" ] || exit 1
mhd_src="$(debian_source libmicrohttpd)" && [ -n "$mhd_src" ] || exit 1

# --- The versions built in -----------------------------------------------------------

# build-static-ARCH/libraries.txt: every library the executable holds, as
# "NAME VERSION", sorted: the -dev packages' source packages (above), the
# Debian source packages built here, nlohmann-json's headers, and the C and
# C++ runtime libraries of the compiler (for a cross compiler, the versions
# its own packages carry). CMake builds the file into the executable, which
# prints it with -version; scripts/build-image.sh refuses to put
# executables with different versions into one image, and
# scripts/build-ipk.sh names them in the package's control file.
cc="gcc"
[ "$arch" = amd64 ] || cc="$triplet-gcc"
mkdir -p "$build"
owner_version() {  # FILE: the version of the package that holds FILE
  local package
  # "libc6-dev:amd64: /usr/lib/...": the package with its architecture.
  package="$(dpkg -S "$(readlink -f "$1")" 2>/dev/null | head -n 1 | sed 's/: .*//')"
  [ -n "$package" ] && dpkg-query -W -f '${Version}' "$package" 2>/dev/null | head -n 1
}
{
  printf '%s\n' "$versions"
  echo "curl $(debian_source_version "$curl_src")"
  echo "libmicrohttpd $(debian_source_version "$mhd_src")"
  dpkg-query -W -f '${source:Package} ${source:Version}\n' nlohmann-json3-dev
  echo "glibc $(owner_version "$("$cc" -print-file-name=libc.a)")"
  echo "gcc-$("$cc" -dumpversion | cut -d. -f1) $(owner_version "$("${cc%gcc}g++" -print-file-name=libstdc++.a)")"
} | awk 'NF == 2' | sort >"$build/libraries.txt.new"
if [ "$(wc -l <"$build/libraries.txt.new")" -lt 8 ]; then
  cat "$build/libraries.txt.new" >&2
  say "could not learn the version of every library (above)"
  exit 1
fi
# Rewritten only when it changes, as CMake reconfigures on a change.
if cmp -s "$build/libraries.txt.new" "$build/libraries.txt"; then
  rm "$build/libraries.txt.new"
else
  mv "$build/libraries.txt.new" "$build/libraries.txt"
fi

# The libraries built here are compiled with a stack protector and
# _FORTIFY_SOURCE, as zarix is (cmake/hardening.cmake). Each function and
# object gets a section of its own (-ffunction-sections -fdata-sections),
# so that linking zarix with --gc-sections (cmake/static.cmake) can leave
# out what it never calls. The source files' names their messages carry
# (__FILE__) are written relative to build-static-src/, so that the
# executable does not depend on where the tree was checked out.
#
# Routers (mipsel) get them built for size: -Os, and code that is not
# position-independent (-fno-pie, no -fPIC), as their executable is plain
# static (their cross toolchain cannot link static PIE, cmake/static.cmake)
# and MIPS reaches data and functions of PIC code through the global
# offset table, in more and longer instructions. Should a PIE link ever be
# tried with them, the linker refuses such code rather than making a
# wrong program. The others keep -O2 and PIC, for their static PIE.
# doc/BENCHMARKS.md has what this saves.
#
# These flags are read only when a library's folder is built: after
# changing them, remove build-static-ARCH/curl and build-static-ARCH/mhd.
case "$arch" in
  mips*) router=1 ;;
  *) router=0 ;;
esac
if [ "$router" = 1 ]; then
  lib_opt="-Os -fno-pie"
  lib_pic=OFF
else
  lib_opt="-O2"
  lib_pic=ON
fi
lib_cflags="$lib_opt -fstack-protector-strong -D_FORTIFY_SOURCE=2 -ffunction-sections -fdata-sections -ffile-prefix-map=$src_cache/="

# --- libcurl, built once per architecture ----------------------------------------

if [ ! -f "$curl_prefix/lib/libcurl.a" ]; then
  say "building libcurl for $arch from $curl_src"
  rm -rf "$build/curl-build" "$curl_prefix"
  mkdir -p "$build"
  # Configured with curl's own CMakeLists.txt (faster than its configure
  # script, and the same toolchain file as zarix) and only the library
  # built: no curl tool, no manual, no tests.
  cross=()
  [ "$arch" = amd64 ] || cross=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/$arch-toolchain.cmake")
  cflags="$lib_cflags"
  deps=()
  if [ -n "$deps_root" ]; then
    # The unpacked -dev packages, found before anything else; their
    # configuration headers sit in the multiarch include folder.
    cflags="$cflags -I$deps_root/usr/include/$triplet -I$deps_root/usr/include"
    deps=(-DCMAKE_PREFIX_PATH="$deps_root/usr" -DOPENSSL_ROOT_DIR="$deps_root/usr"
          -DCARES_INCLUDE_DIR="$deps_root/usr/include"
          -DCARES_LIBRARY="$deps_root/usr/lib/$triplet/libcares.a")
  fi
  # libcrypto's archive needs libatomic on 32-bit MIPS (Libs.private), and
  # so do the configuration's checks that link against it. Code that is not
  # position-independent links only into an executable that is not either:
  # the checks' test programs are then linked -no-pie, as zarix is.
  ldflags=""
  case "$arch" in mips*) ldflags="-latomic" ;; esac
  [ "$lib_pic" = ON ] || ldflags="$ldflags -no-pie"
  [ -z "$ldflags" ] || deps+=("-DCMAKE_EXE_LINKER_FLAGS=${ldflags# }")
  if ! cmake -S "$curl_src" -B "$build/curl-build" -G Ninja "${cross[@]}" "${deps[@]}" \
      -DCMAKE_BUILD_TYPE= -DCMAKE_C_FLAGS="$cflags" \
      -DCMAKE_INSTALL_PREFIX="$curl_prefix" -DCMAKE_INSTALL_LIBDIR=lib \
      -DCMAKE_POSITION_INDEPENDENT_CODE="$lib_pic" \
      -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
      -DENABLE_MANUAL=OFF -DPICKY_COMPILER=OFF \
      -DCURL_USE_OPENSSL=ON -DENABLE_ARES=ON \
      -DCURL_CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt \
      -DCURL_CA_PATH=/etc/ssl/certs -DCURL_CA_FALLBACK=OFF \
      -DENABLE_IPV6=ON -DENABLE_UNIX_SOCKETS=ON -DENABLE_WEBSOCKETS=OFF \
      -DCURL_DISABLE_FTP=ON -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON \
      -DCURL_DISABLE_RTSP=ON -DCURL_DISABLE_DICT=ON -DCURL_DISABLE_TELNET=ON \
      -DCURL_DISABLE_TFTP=ON -DCURL_DISABLE_POP3=ON -DCURL_DISABLE_IMAP=ON \
      -DCURL_DISABLE_SMB=ON -DCURL_DISABLE_SMTP=ON -DCURL_DISABLE_GOPHER=ON \
      -DCURL_DISABLE_MQTT=ON -DCURL_DISABLE_NTLM=ON -DCURL_DISABLE_DOH=ON \
      -DCURL_DISABLE_COOKIES=ON -DCURL_DISABLE_MIME=ON -DCURL_DISABLE_NETRC=ON \
      -DCURL_DISABLE_ALTSVC=ON -DCURL_DISABLE_HSTS=ON \
      -DCURL_DISABLE_LIBCURL_OPTION=ON \
      -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DCURL_USE_LIBPSL=OFF \
      -DUSE_LIBIDN2=OFF -DUSE_NGHTTP2=OFF -DUSE_NGTCP2=OFF -DUSE_QUICHE=OFF \
      -DUSE_MSH3=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF \
      -DCURL_USE_GSSAPI=OFF >"$build/curl-configure.log" 2>&1; then
    tail -n 30 "$build/curl-configure.log" >&2
    say "libcurl's configuration failed (log: $build/curl-configure.log)"
    exit 1
  fi
  if ! cmake --build "$build/curl-build" --target libcurl >"$build/curl-build.log" 2>&1 ||
    ! cmake --install "$build/curl-build" >>"$build/curl-build.log" 2>&1; then
    tail -n 30 "$build/curl-build.log" >&2
    say "building libcurl failed (log: $build/curl-build.log)"
    exit 1
  fi
  rm -rf "$build/curl-build"
fi

# --- libmicrohttpd, built once per architecture ---------------------------------

if [ ! -f "$mhd_prefix/lib/libmicrohttpd.a" ]; then
  say "building libmicrohttpd for $arch from $mhd_src"
  rm -rf "$build/mhd-build" "$mhd_prefix"
  mkdir -p "$build/mhd-build"
  # Its own configure script, run outside the shared source folder. A cross
  # build names both machines: with --host alone, configure runs a test
  # program to decide whether it cross-compiles, and qemu-user's binfmt
  # entries would run it.
  host=()
  [ "$arch" = amd64 ] ||
    host=(--build=x86_64-linux-gnu --host="$triplet" CC="$triplet-gcc")
  # Position-independent or not, as libcurl above.
  pic=(--with-pic CFLAGS="$lib_cflags -fPIC")
  [ "$lib_pic" = ON ] || pic=(CFLAGS="$lib_cflags" LDFLAGS=-no-pie)
  # The library alone (no documentation, examples or tests) with what the
  # status server uses: HTTP/1.1 over poll() and epoll, IPv6, its error
  # messages. No HTTPS, and so no GnuTLS, which Debian ships no static
  # archive of; no authentication, POST parsing, Upgrade or sendfile().
  if ! (cd "$build/mhd-build" && "$mhd_src/configure" "${host[@]}"       --prefix="$mhd_prefix" --enable-static --disable-shared "${pic[@]}"       --disable-dependency-tracking --disable-nls --disable-rpath       --disable-doc --disable-examples --disable-curl       --disable-https --without-gnutls       --disable-bauth --disable-dauth --disable-postprocessor       --disable-httpupgrade --disable-sendfile       --enable-poll --enable-epoll --enable-messages      ) >"$build/mhd-configure.log" 2>&1; then
    tail -n 30 "$build/mhd-configure.log" >&2
    say "libmicrohttpd's configuration failed (log: $build/mhd-configure.log)"
    exit 1
  fi
  if ! make -C "$build/mhd-build/src/microhttpd" -j2 install >"$build/mhd-build.log" 2>&1 ||
    ! make -C "$build/mhd-build/src/include" install >>"$build/mhd-build.log" 2>&1; then
    tail -n 30 "$build/mhd-build.log" >&2
    say "building libmicrohttpd failed (log: $build/mhd-build.log)"
    exit 1
  fi
  rm -f "$mhd_prefix/lib/libmicrohttpd.la"
  rm -rf "$build/mhd-build"
fi

# --- zarix --------------------------------------------------------------------------

toolchain=()
[ "$arch" = amd64 ] || toolchain=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/$arch-toolchain.cmake")
tests=OFF
[ "$with_tests" = 0 ] || tests=ON
# Routers get zarix's code optimised for size too (MinSizeRel: -Os), where
# flash holds a few megabytes and the program mostly waits on the network;
# the others keep Release (-O3), and their unit tests then also see what
# GCC warns of at -O3 only (doc/BENCHMARKS.md has both sizes).
build_type=Release
[ "$router" = 0 ] || build_type=MinSizeRel
cmake -S "$root" -B "$build" -G Ninja "${toolchain[@]}" \
  -DCMAKE_BUILD_TYPE="$build_type" -DZARIX_STATIC=ON \
  -DZARIX_STATIC_CURL="$curl_prefix" -DZARIX_STATIC_MHD="$mhd_prefix" \
  -DZARIX_DEPS_ROOT="$deps_root" \
  -DZARIX_LIBRARIES_FILE="$build/libraries.txt" \
  -DZARIX_BUILD_TESTS="$tests" >/dev/null
targets=(zarix)
[ "$with_tests" = 0 ] || targets+=(zarix_test pellisk_test)
cmake --build "$build" --target "${targets[@]}"
say "built $build/zarix"
