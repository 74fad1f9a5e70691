#!/usr/bin/env bash
# Builds a self-contained zarix: one statically linked, stripped executable
# that needs no shared library, no program interpreter and no NSS module at
# run time, for one of four architectures.
#
#   scripts/build-static.sh ARCH [--with-tests]
#
#   ARCH   amd64, arm64, armhf or mipsel (Debian's names)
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
#     configured apt sources are added first), built with
#     only what zarix uses: HTTP/1.1 and HTTPS over OpenSSL, proxies, and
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
#     to build it again).
#
# Before installing multiarch packages it asks apt what would happen, and
# stops without installing anything when apt would remove a package.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

usage() {
  echo "usage: scripts/build-static.sh amd64|arm64|armhf|mipsel [--with-tests]" >&2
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
say() { echo "build-static.sh: $*" >&2; }

# --- Packages ------------------------------------------------------------------

purposes=(static)
[ "$with_tests" = 0 ] || purposes+=(test)
[ "$arch" = amd64 ] || purposes+=(cross)
"$root/scripts/install-deps.sh" "${purposes[@]}"

deps_root=""
if [ "$arch" != amd64 ]; then
  packages=(libssl-dev:$arch libre2-dev:$arch libc-ares-dev:$arch)
  [ "$with_tests" = 0 ] || packages+=(libgtest-dev:$arch libgmock-dev:$arch)
  if [ "$arch" = mipsel ]; then
    # Debian's security archive carries no mipsel packages, so the mipsel
    # C library and OpenSSL cannot be of the versions this machine runs
    # (Multi-Arch: same wants them equal) and apt cannot install them
    # beside it. The static build needs only the -dev packages' headers and
    # archives: they are downloaded with apt and unpacked into
    # build-static-mipsel/deps/ instead (the cross compiler brings its own C
    # library), once for each set of packages.
    deps_root="$build/deps"
    if [ "$(cat "$deps_root/packages" 2>/dev/null)" != "${packages[*]}" ]; then
      if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
        sudo=()
        [ "$(id -u)" -eq 0 ] || sudo=(sudo)
        "${sudo[@]}" dpkg --add-architecture "$arch"
        "$root/scripts/apt-get.sh" update -qq
      fi
      say "unpacking ${packages[*]} into $deps_root"
      rm -rf "$deps_root" "$build/deps-debs"
      mkdir -p "$build/deps-debs"
      (cd "$build/deps-debs" && apt-get download -qq "${packages[@]}" 2>/dev/null)
      for deb in "$build/deps-debs"/*.deb; do dpkg-deb -x "$deb" "$deps_root"; done
      rm -rf "$build/deps-debs"
      echo "${packages[*]}" >"$deps_root/packages"
    fi
  else
    "$root/scripts/install-multiarch.sh" "$arch" "${packages[@]}"
  fi
fi

# --- libcurl's source ------------------------------------------------------------

curl_src="$(find "$src_cache" -mindepth 1 -maxdepth 1 -type d -name 'curl-*' 2>/dev/null | sort | tail -n 1 || true)"
if [ -z "$curl_src" ]; then
  # apt-get source needs deb-src entries; Debian 12's image has none. They
  # are made from the machine's own deb entries (scripts/deb-src-entries.sh),
  # so that the source comes from the mirror the machine is set up with.
  known="$(apt-cache showsrc curl 2>/dev/null || true)"
  if ! grep -q '^Package: curl$' <<<"$known"; then
    say "adding deb-src entries made from this machine's apt sources (/etc/apt/sources.list.d/zarix-deb-src.sources)"
    entries="$("$root/scripts/deb-src-entries.sh")" ||
      { say "no Debian entry among this machine's apt sources to make a deb-src entry from"; exit 1; }
    sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    echo "$entries" | "${sudo[@]}" tee /etc/apt/sources.list.d/zarix-deb-src.sources >/dev/null
    "$root/scripts/apt-get.sh" update -qq
  fi
  rm -rf "$src_cache.tmp"
  mkdir -p "$src_cache.tmp"
  say "fetching libcurl's Debian source package into build-static-src/"
  (cd "$src_cache.tmp" && apt-get source -qq curl >/dev/null)
  rm -rf "$src_cache"
  mv "$src_cache.tmp" "$src_cache"
  curl_src="$(find "$src_cache" -mindepth 1 -maxdepth 1 -type d -name 'curl-*' | sort | tail -n 1)"
fi

# --- libcurl, built once per architecture ----------------------------------------

if [ ! -f "$curl_prefix/lib/libcurl.a" ]; then
  say "building libcurl for $arch from $curl_src"
  rm -rf "$build/curl-build" "$curl_prefix"
  mkdir -p "$build/curl-build"
  cc=gcc
  host=()
  if [ "$arch" != amd64 ]; then
    cc="$triplet-gcc"
    host=(--host="$triplet")
  fi
  (
    cd "$build/curl-build"
    export PKG_CONFIG_LIBDIR="/usr/lib/$triplet/pkgconfig:/usr/share/pkgconfig"
    export PKG_CONFIG_PATH=""
    cppflags=""
    if [ -n "$deps_root" ]; then
      export PKG_CONFIG_LIBDIR="$deps_root/usr/lib/$triplet/pkgconfig"
      export PKG_CONFIG_SYSROOT_DIR="$deps_root"
      cppflags="-I$deps_root/usr/include/$triplet -I$deps_root/usr/include"
      export LDFLAGS="-L$deps_root/usr/lib/$triplet"
    fi
    # libcrypto's archive needs libatomic on 32-bit MIPS (Libs.private).
    CC="$cc" CPPFLAGS="$cppflags" LIBS="-latomic" \
    CFLAGS="-O2 -fPIC -fstack-protector-strong -D_FORTIFY_SOURCE=2" \
    "$curl_src/configure" "${host[@]}" --prefix="$curl_prefix" \
      --disable-shared --enable-static --with-pic \
      --disable-dependency-tracking --disable-silent-rules \
      --with-openssl --enable-ares \
      --with-ca-bundle=/etc/ssl/certs/ca-certificates.crt \
      --with-ca-path=/etc/ssl/certs --without-ca-fallback \
      --enable-http --enable-proxy --enable-ipv6 \
      --disable-ftp --disable-ldap --disable-ldaps \
      --disable-rtsp --disable-dict --disable-telnet --disable-tftp \
      --disable-pop3 --disable-imap --disable-smb --disable-smtp \
      --disable-gopher --disable-mqtt --disable-manual --disable-docs \
      --disable-ntlm --disable-ntlm-wb --disable-kerberos-auth \
      --disable-negotiate-auth --disable-aws --disable-doh \
      --disable-cookies --disable-mime --disable-netrc \
      --disable-alt-svc --disable-hsts --disable-unix-sockets \
      --disable-websockets --disable-libcurl-option \
      --without-zlib --without-brotli --without-zstd --without-libpsl \
      --without-libidn2 --without-nghttp2 --without-nghttp3 \
      --without-ngtcp2 --without-quiche --without-msh3 --without-hyper \
      --without-libssh --without-libssh2 --without-wolfssh \
      --without-librtmp --without-gssapi --without-libgsasl \
      --without-winidn >configure.log 2>&1 ||
      { tail -n 30 configure.log >&2; echo "libcurl's configure failed (log: $PWD/configure.log)" >&2; exit 1; }
    make -j"$(nproc)" -C lib >make.log 2>&1 ||
      { tail -n 30 make.log >&2; echo "building libcurl failed (log: $PWD/make.log)" >&2; exit 1; }
    make -C lib install >>make.log 2>&1
    make -C include install >>make.log 2>&1
  )
  rm -rf "$build/curl-build"
fi

# --- zarix --------------------------------------------------------------------------

toolchain=()
[ "$arch" = amd64 ] || toolchain=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/$arch-toolchain.cmake")
tests=OFF
[ "$with_tests" = 0 ] || tests=ON
cmake -S "$root" -B "$build" -G Ninja "${toolchain[@]}" \
  -DCMAKE_BUILD_TYPE=Release -DZARIX_STATIC=ON \
  -DZARIX_STATIC_CURL="$curl_prefix" -DZARIX_DEPS_ROOT="$deps_root" \
  -DZARIX_BUILD_TESTS="$tests" >/dev/null
targets=(zarix)
[ "$with_tests" = 0 ] || targets+=(zarix_test pellisk_test)
cmake --build "$build" --target "${targets[@]}"
say "built $build/zarix"
