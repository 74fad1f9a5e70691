#!/usr/bin/env bash
# Builds zarix, installs it into a staging directory, makes the Debian
# package, and checks what both hold: the hardened binary, its dependencies,
# the copyright file, the compressed manual page, the systemd unit and the
# OpenBSD rc.d script made for each installation's prefix, and the example
# configuration.
#
#   scripts/check-package.sh [--arch ARCH] [BUILD-DIR]
#
# A new BUILD-DIR (default: build-package, build-package-ARCH with --arch)
# is configured (RelWithDebInfo, without the tests); an existing one is
# built and packaged with the settings it has.
#
# --arch arm64 or --arch armhf cross-builds the package for that
# architecture (cmake/ARCH-toolchain.cmake, dynamically linked like the
# native one) against Debian's multiarch -dev packages, which it installs
# (scripts/install-multiarch.sh); the program's own checks then run under
# qemu-user.
#
# Installs the Debian packages it needs when they are missing, through
# scripts/install-deps.sh. Prints one line per check and, last,
# "N passed, M failed" (", K skipped" when a check cannot run on this
# machine); exits non-zero when any check failed.
set -uo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
native="$(dpkg --print-architecture)"
arch="$native"
if [ "${1:-}" = --arch ]; then
  arch="${2:-}"
  shift 2 || true
fi
toolchain=()
run=()
case "$arch" in
  "$native") ;;
  arm64) triplet=aarch64-linux-gnu qemu=qemu-aarch64 ;;
  armhf) triplet=arm-linux-gnueabihf qemu=qemu-arm ;;
  *)
    echo "check-package.sh: --arch takes arm64 or armhf, not \"$arch\"" >&2
    exit 2 ;;
esac
default_build=build-package
if [ "$arch" != "$native" ]; then
  default_build="build-package-$arch"
  toolchain=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/$arch-toolchain.cmake")
  run=("/usr/bin/$qemu" -L "/usr/$triplet")
fi
build="${1:-$default_build}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac

. "$root/scripts/lib/checks.sh"

# --- Packages ----------------------------------------------------------------

# Besides the build's own: dpkg-dev (dpkg-shlibdeps), groff and man-db (the
# manual page), file and binutils (readelf: the binary's type and
# hardening), systemd (systemd-analyze checks the unit offline, without a
# running systemd), util-linux (unshare).
if ! "$root/scripts/install-deps.sh" package; then
  fail "install the build and check dependencies (scripts/install-deps.sh package)"
  finish
fi
if [ "$arch" != "$native" ]; then
  # The cross compiler and qemu-user, and the libraries of the architecture
  # the program links, for the build and for dpkg-shlibdeps.
  if ! "$root/scripts/install-deps.sh" cross ||
    ! "$root/scripts/install-multiarch.sh" "$arch" libcurl4-openssl-dev:"$arch" \
      libre2-dev:"$arch" libssl-dev:"$arch" libmicrohttpd-dev:"$arch"; then
    fail "install the $arch build dependencies"
    finish
  fi
fi

# --- Expected values -----------------------------------------------------------

version="$(sed -n 's/^project(zarix VERSION \([0-9][0-9.]*\).*/\1/p' CMakeLists.txt)"
curl_min="$(sed -n 's/^set(ZARIX_CURL_MIN_VERSION \([0-9][0-9.]*\))$/\1/p' CMakeLists.txt)"
if [ -z "$version" ] || [ -z "$curl_min" ]; then
  fail "read the project version and ZARIX_CURL_MIN_VERSION from CMakeLists.txt"
  finish
fi
echo "zarix $version, architecture $arch, libcurl >= $curl_min, build directory $build"

# Where the files go, relative to the prefix (/usr in the package).
expected_files=(
  bin/zarix
  share/man/man8/zarix.8.gz
  share/doc/zarix/copyright
  share/doc/zarix/changelog.gz
  share/doc/zarix/zarix.ini.example
  share/doc/zarix/zarix.service
  share/doc/zarix/openbsd/zarix
)
expected_list="$(printf '%s\n' "${expected_files[@]}" | sort)"

# --- Build, install, package ---------------------------------------------------

log="$build/check-package.log"
mkdir -p "$build"
# A new build directory is configured without the tests: the package needs
# only the program. A directory configured earlier (for instance CI's build/
# with its tests) is used as it is; the content checks below then also show
# that no test program gets into the package.
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja "${toolchain[@]}" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZARIX_BUILD_TESTS=OFF >"$log" 2>&1
fi
if cmake -S "$root" -B "$build" >>"$log" 2>&1 && cmake --build "$build" >>"$log" 2>&1; then
  pass "configure and build"
else
  tail -n 40 "$log"
  fail "configure and build (log: $log)"
  finish
fi

staging="$build/staging"
rm -rf "$staging"
if cmake --install "$build" --prefix "$staging" >>"$log" 2>&1; then
  pass "cmake --install into $staging"
else
  tail -n 20 "$log"
  fail "cmake --install"
  finish
fi

staged_list="$(cd "$staging" && find . -type f -o -type l | sed 's|^\./||' | sort)"
same "staging holds exactly: $(echo $expected_list)" \
  "$expected_list" "$staged_list" \
  "staging files differ from the expected ones"
check "staged bin/zarix is an executable ELF file" \
  bash -c '[ -x "$1" ] && file -b "$1" | grep -q "^ELF .* executable"' _ "$staging/bin/zarix"

# The staged program itself, only where no network is involved: the usage
# text (status 2) and a missing configuration (status 0, banner only).
"${run[@]}" "$staging/bin/zarix" -h >/dev/null 2>"$build/usage.txt"
status=$?
check "zarix -h exits with status 2 and prints the usage text" \
  bash -c '[ "$1" -eq 2 ] && grep -q "^  -c string$" "$2"' _ "$status" "$build/usage.txt"
"${run[@]}" "$staging/bin/zarix" -c "$build/no-such-file.ini" >"$build/banner.txt" 2>"$build/banner.err"
status=$?
check "zarix with a missing configuration prints the banner and exits with status 0" \
  bash -c '[ "$1" -eq 0 ] && [ "$(wc -l <"$2")" -eq 5 ] && [ ! -s "$3" ]' \
  _ "$status" "$build/banner.txt" "$build/banner.err"

# An unedited copy of the example configuration lacks the token, so the
# program prints its banner and exits with status 0 at once. It runs in a
# network namespace of its own, without a network, so that even a
# configuration taken for complete reaches no one; the time limit only ends
# such a run.
netns=(unshare --net)
[ "$(id -u)" -eq 0 ] || netns=(unshare --user --map-root-user --net)
if "${netns[@]}" true 2>/dev/null; then
  timeout 30 "${netns[@]}" "${run[@]}" "$staging/bin/zarix" \
    -c "$staging/share/doc/zarix/zarix.ini.example" >"$build/example.out" 2>"$build/example.err"
  status=$?
  check "zarix with the unedited example configuration prints the banner and exits with status 0" \
    bash -c '[ "$1" -eq 0 ] && [ "$(wc -l <"$2")" -eq 5 ] && [ ! -s "$3" ]' \
    _ "$status" "$build/example.out" "$build/example.err"
else
  skip "the unedited example configuration: cannot make a network namespace here (unshare)"
fi

# The unit and the rc.d script are written at install time for the prefix
# of that installation: here the staging directory, and /usr/local for a
# plain source install (made with DESTDIR, so nothing lands outside $build).
check "staged unit and rc.d script run $staging/bin/zarix" \
  bash -c 'grep -qxF "ExecStart=$1/bin/zarix -c \${CREDENTIALS_DIRECTORY}/zarix.ini" "$2" &&
           grep -qxF "daemon=\"$1/bin/zarix\"" "$3"' \
  _ "$staging" "$staging/share/doc/zarix/zarix.service" "$staging/share/doc/zarix/openbsd/zarix"
destdir="$build/destdir"
rm -rf "$destdir"
if DESTDIR="$destdir" cmake --install "$build" --prefix /usr/local >>"$log" 2>&1; then
  check "a /usr/local install's unit and rc.d script run /usr/local/bin/zarix" \
    bash -c 'grep -qxF "ExecStart=/usr/local/bin/zarix -c \${CREDENTIALS_DIRECTORY}/zarix.ini" "$1" &&
             grep -qxF "daemon=\"/usr/local/bin/zarix\"" "$2" && [ -x "$3" ]' \
    _ "$destdir/usr/local/share/doc/zarix/zarix.service" \
    "$destdir/usr/local/share/doc/zarix/openbsd/zarix" "$destdir/usr/local/bin/zarix"
else
  fail "DESTDIR=$destdir cmake --install --prefix /usr/local"
fi
check "installed unit and rc.d script have every @VARIABLE@ replaced" \
  bash -c '! grep -n "@[A-Z_]*@" "$@"' _ "$staging/share/doc/zarix/zarix.service" \
  "$staging/share/doc/zarix/openbsd/zarix"

package_dir="$build/package"
rm -rf "$package_dir"
if (cd "$build" && cpack -G DEB -B "$package_dir") >>"$log" 2>&1; then
  pass "cpack -G DEB"
else
  tail -n 40 "$log"
  fail "cpack -G DEB"
  finish
fi
deb="$package_dir/zarix_${version}_${arch}.deb"
debs=("$package_dir"/*.deb)
if [ -f "$deb" ] && [ "${#debs[@]}" -eq 1 ]; then
  pass "one package: $(basename "$deb")"
else
  fail "expected $deb alone; found: ${debs[*]}"
  finish
fi

# --- The package ---------------------------------------------------------------

deb_list="$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {print $6}' |
  sed 's|^\./usr/||' | sort)"
same "package holds exactly the staged files under /usr" \
  "$expected_list" "$deb_list" \
  "package contents differ from the expected ones"

field() { dpkg-deb --field "$deb" "$1"; }
echo "  Package: $(field Package)"
echo "  Version: $(field Version)"
echo "  Architecture: $(field Architecture)"
echo "  Maintainer: $(field Maintainer)"
echo "  Depends: $(field Depends)"
check "Package is zarix" test "$(field Package)" = zarix
check "Version is the project version $version" test "$(field Version)" = "$version"
check "Architecture is $arch" test "$(field Architecture)" = "$arch"
check "Section is net" test "$(field Section)" = net
check "Maintainer is set" test -n "$(field Maintainer)"
depends="$(field Depends)"
for dep in ca-certificates libcurl4 libre2 libc6 libstdc++6; do
  check "Depends names $dep" \
    bash -c 'tr "," "\n" <<<"$1" | sed "s/^ *//" | grep -q "^$2"' _ "$depends" "$dep"
done
# dpkg-shlibdeps alone would ask for the libcurl that brought
# curl_easy_setopt (7.16.2); the options the program sets need more.
curl_deps="$(tr ',' '\n' <<<"$depends" | sed 's/^ *//' | grep '^libcurl')"
check "Depends names libcurl once, at least $curl_min: $(echo $curl_deps)" \
  bash -c '[ "$(grep -c . <<<"$1")" -eq 1 ] &&
           v="$(sed -n "s/^libcurl[^ ]* (>= \([^)]*\))\$/\1/p" <<<"$1")" &&
           [ -n "$v" ] && dpkg --compare-versions "$v" ge "$2"' _ "$curl_deps" "$curl_min"
check "Description has a summary and a long text" \
  bash -c '[ "$(dpkg-deb --field "$1" Description | wc -l)" -gt 2 ]' _ "$deb"

extract="$build/deb-root"
rm -rf "$extract"
mkdir -p "$extract"
dpkg-deb -x "$deb" "$extract"
case "$arch" in
  amd64) machine="Advanced Micro Devices X86-64" ;;
  arm64) machine=AArch64 ;;
  armhf) machine=ARM ;;
  *) machine="" ;;
esac
if [ -n "$machine" ]; then
  check "packaged binary is a program for $arch ($machine)" \
    bash -c 'readelf -hW "$1" | grep -q "^ *Machine: *$2\$"' _ "$extract/usr/bin/zarix" "$machine"
fi
check "packaged binary is stripped" \
  bash -c 'file -b "$1" | grep -q ", stripped"' _ "$extract/usr/bin/zarix"
"${run[@]}" "$extract/usr/bin/zarix" -c "$build/no-such-file.ini" >/dev/null 2>&1
check "packaged binary runs (missing configuration: status 0)" test $? -eq 0

# The packaged binary carries the hardening a Debian package is built with.
bin="$extract/usr/bin/zarix"
check "binary binds every symbol at start (FLAGS BIND_NOW or FLAGS_1 NOW)" \
  bash -c 'readelf -dW "$1" | grep -Eq "\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*\<NOW\>"' _ "$bin"
check "binary has a GNU_RELRO segment (with BIND_NOW: full RELRO)" \
  bash -c 'readelf -lW "$1" | grep -Eq "^ *GNU_RELRO "' _ "$bin"
check "binary is a position-independent executable (type DYN)" \
  bash -c 'readelf -hW "$1" | grep -Eq "^ *Type: +DYN "' _ "$bin"
imports="$(readelf --dyn-syms -W "$bin" | awk '$7 == "UND" { sub(/@.*/, "", $8); print $8 }' | sort -u)"
check "binary imports __stack_chk_fail (stack protector)" \
  grep -qx __stack_chk_fail <<<"$imports"
checked="$(grep -E '^__[a-z0-9_]+_chk$' <<<"$imports" | grep -vx __stack_chk_fail | tr '\n' ' ')"
check "binary imports glibc's checked functions (_FORTIFY_SOURCE): ${checked:-none}" \
  test -n "$checked"

# The licence, as Debian's machine-readable copyright file: the copyright
# line and the text of LICENSE, folded as that format folds a licence.
copyright="$extract/usr/share/doc/zarix/copyright"
check "copyright file is in Debian's machine-readable format, Files: * under Expat" \
  bash -c 'head -n 1 "$1" |
             grep -qx "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" &&
           grep -qx "Upstream-Name: zarix" "$1" && grep -qx "Files: \*" "$1" &&
           grep -qx "License: Expat" "$1"' _ "$copyright"
check "copyright file holds LICENSE's copyright line and text" \
  bash -c 'grep -qxF "Copyright: $(sed -n "s/^Copyright (c) //p" LICENSE)" "$1" &&
           diff <(sed -n "/^Permission is hereby granted/,\$p" LICENSE) \
                <(sed -n "/^License: Expat\$/,/^\$/{/^License:/d;/^\$/d;s/^ //;s/^\.\$//;p;}" "$1")' \
  _ "$copyright"

# The manual page, compressed as Debian wants it: gzip -9n leaves the name
# and time stamp out of the header (flags 00, time 00000000) and marks the
# best compression (extra flags 02).
man_gz="$extract/usr/share/man/man8/zarix.8.gz"
check "packaged manual page decompresses to doc/zarix.8" \
  bash -c 'gzip -dc "$1" | cmp -s - doc/zarix.8' _ "$man_gz"
gz_header="$(od -An -tx1 -N9 "$man_gz" 2>/dev/null | tr -d ' \n')"
check "packaged manual page is compressed with gzip -9n (header $gz_header)" \
  test "$gz_header" = 1f8b08000000000002

# --- Manual page -----------------------------------------------------------------

for device in "" -Tutf8 -Tascii; do
  out="$(groff -k $device -man -ww -z doc/zarix.8 2>&1)"
  if [ -z "$out" ]; then
    pass "groff -k ${device:+$device }-man -ww -z doc/zarix.8: no warnings"
  else
    fail "groff -k ${device:+$device }-man -ww -z doc/zarix.8 warns:"
    echo "$out" | head -n 20 | sed 's/^/    /'
  fi
done
rendered="$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l doc/zarix.8 2>"$build/man.err")"
if [ -n "$rendered" ] && [ ! -s "$build/man.err" ] &&
  grep -q "^NAME" <<<"$rendered" && grep -q "公网IP：ADDR，没有变化" <<<"$rendered"; then
  pass "man -l doc/zarix.8 renders without warnings"
  head -n 8 <<<"$rendered" | sed 's/^/    /'
else
  fail "man -l doc/zarix.8"
  head -n 20 "$build/man.err" | sed 's/^/    /'
fi
missing_sections=()
for section in NAME SYNOPSIS DESCRIPTION OPTIONS CONFIGURATION LOG "EXIT STATUS" \
  ENVIRONMENT FILES NETWORK SECURITY "SEE ALSO"; do
  grep -q "^$section\$" <<<"$rendered" || missing_sections+=("$section")
done
check "manual page has every section${missing_sections[*]:+ (missing: ${missing_sections[*]})}" \
  test "${#missing_sections[@]}" -eq 0
check "man -l renders the packaged, compressed page as doc/zarix.8" \
  bash -c '[ "$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$1" 2>/dev/null)" = "$2" ]' _ "$man_gz" "$rendered"

# --- systemd unit -------------------------------------------------------------------

# The unit as the package installs it, made from dist/zarix.service.in.
unit="$extract/usr/share/doc/zarix/zarix.service"
exec_path="$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit")"
check "unit runs /usr/bin/zarix, the packaged path" \
  bash -c '[ "$1" = /usr/bin/zarix ] && [ -x "$2$1" ]' _ "$exec_path" "$extract"
check "unit restarts always (an incomplete configuration exits with 0)" \
  grep -qx "Restart=always" "$unit"
check "unit reads the configuration as a credential" \
  bash -c 'grep -qx "LoadCredential=zarix.ini:/etc/zarix/zarix.ini" "$1" &&
           grep -q "^ExecStart=.* -c \${CREDENTIALS_DIRECTORY}/zarix.ini$" "$1"' _ "$unit"
# Ceilings well above the program's needs (4 cycles at once, a reply of at
# most 16 MiB each, about 18 MB resident and 20 threads measured), and no
# core dump that would hold the token.
check "unit caps memory (256M) and tasks (64) and forbids core dumps" \
  bash -c 'grep -qx "MemoryMax=256M" "$1" && grep -qx "TasksMax=64" "$1" &&
           grep -qx "LimitCORE=0" "$1"' _ "$unit"
check "unit fails its start when the program cannot be executed (Type=exec)" \
  grep -qx "Type=exec" "$unit"

# systemd-analyze verify needs the unit's binary and manual page where the
# unit names them, and the system's units beside it: the check runs in a
# directory tree made of the extracted package, a copy of this machine's
# units and the unit under /etc/systemd/system.
if ! command -v systemd-analyze >/dev/null 2>&1; then
  skip "systemd-analyze verify: systemd-analyze is not installed and could not be installed"
elif [ ! -d /usr/lib/systemd/system ] && [ ! -d /lib/systemd/system ]; then
  skip "systemd-analyze verify: no system units to verify against"
else
  sdroot="$build/systemd-root"
  rm -rf "$sdroot"
  mkdir -p "$sdroot/usr/lib/systemd" "$sdroot/etc/systemd/system"
  cp -a "$extract/usr/." "$sdroot/usr/"
  if [ -d /usr/lib/systemd/system ]; then
    cp -a /usr/lib/systemd/system "$sdroot/usr/lib/systemd/"
  else
    cp -a /lib/systemd/system "$sdroot/usr/lib/systemd/"
  fi
  # A trivial unit first: when even that fails, this machine cannot verify.
  printf '[Service]\nExecStart=/usr/bin/zarix -h\n' >"$sdroot/etc/systemd/system/zarix-probe.service"
  if ! probe="$(systemd-analyze verify --man=no --root="$sdroot" zarix-probe.service 2>&1)"; then
    skip "systemd-analyze verify: it cannot run here ($(echo "$probe" | head -n 1))"
  else
    rm -f "$sdroot/etc/systemd/system/zarix-probe.service"
    cp "$unit" "$sdroot/etc/systemd/system/zarix.service"
    # Any message, even a warning about an unknown setting, fails the check.
    if out="$(MANPATH="$sdroot/usr/share/man" systemd-analyze verify --root="$sdroot" zarix.service 2>&1)" &&
      [ -z "$out" ]; then
      pass "systemd-analyze verify (the packaged zarix.service)"
    else
      fail "systemd-analyze verify (the packaged zarix.service):"
      echo "$out" | sed 's/^/    /'
    fi
    exposure="$(systemd-analyze security --offline=yes --root="$sdroot" zarix.service 2>/dev/null |
      sed -n 's/.*Overall exposure level for zarix.service: \([0-9.]*\).*/\1/p')"
    if [ -n "$exposure" ]; then
      check "systemd-analyze security: exposure $exposure is at most 2.0" \
        awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }'
    else
      skip "systemd-analyze security --offline: not supported here"
    fi
  fi
fi

# --- OpenBSD rc.d script and example configuration ----------------------------------

# The packaged script names /usr/bin/zarix; a source install's names its
# own prefix (checked above).
rc="$extract/usr/share/doc/zarix/openbsd/zarix"
check "rc.d script parses as a shell script" sh -n "$rc"
check "rc.d script runs /usr/bin/zarix as _zarix in the background" \
  bash -c 'grep -qx "daemon=\"/usr/bin/zarix\"" "$1" &&
           grep -qx "daemon_flags=\"-c /etc/zarix/zarix.ini\"" "$1" &&
           grep -qx "daemon_user=\"_zarix\"" "$1" && grep -qx "rc_bg=YES" "$1" &&
           grep -qx ". /etc/rc.d/rc.subr" "$1" && grep -qx "rc_cmd \$1" "$1"' _ "$rc"
# The token and the key pair stay commented out, so that an unedited copy
# starts nothing that would try to sign in; the records are complete examples.
example=dist/zarix.ini.example
check "example configuration has [common] with id/token and secret_id/secret_key commented out and a domain section" \
  bash -c 'grep -qx "\[common\]" "$1" && grep -q "^;id = " "$1" &&
           grep -q "^;token = " "$1" && grep -q "^;secret_id = " "$1" &&
           grep -q "^;secret_key = " "$1" &&
           ! grep -Eq "^[[:space:]]*(id|token|secret_id|secret_key)[[:space:]]*=" "$1" &&
           grep -q "^\[domain<.\+>\]$" "$1" &&
           grep -q "^domain = " "$1" && grep -q "^prefix = " "$1"' _ "$example"

# --- Changelog and lintian -------------------------------------------------------

# A native package's changelog: Debian's format, its newest entry the
# package's version, compressed with gzip -9n.
changelog="$extract/usr/share/doc/zarix/changelog.gz"
check "changelog.gz's newest entry is zarix ($version), in Debian's format" \
  bash -c 'gzip -dc "$1" | dpkg-parsechangelog -l - -S Version | grep -qx "$2" &&
           gzip -dc "$1" | dpkg-parsechangelog -l - -S Source | grep -qx zarix' \
  _ "$changelog" "$version"
gz_header="$(od -An -tx1 -N9 "$changelog" 2>/dev/null | tr -d ' \n')"
check "changelog.gz is compressed with gzip -9n (header $gz_header)" \
  test "$gz_header" = 1f8b08000000000002
# lintian, Debian's package checker: no error. Its warnings and notes are
# printed for reading.
if command -v lintian >/dev/null; then
  lint="$(lintian --tag-display-limit 0 "$deb" 2>&1)"
  [ -z "$lint" ] || sed 's/^/    /' <<<"$lint"
  check "lintian reports no error" bash -c '! grep -q "^E: " <<<"$1"' _ "$lint"
else
  skip "lintian: not installed and could not be installed"
fi

finish
