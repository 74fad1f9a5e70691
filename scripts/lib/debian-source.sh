# shellcheck shell=bash
# shellcheck disable=SC2154  # root and src_cache: set by the sourcing script
# Fetching Debian's source packages into the folder the self-contained
# builds share (build-static-src/). Sourced by scripts/build-static.sh and
# scripts/build-deps.sh, which set:
#
#   root       the zarix tree
#   src_cache  the shared folder of unpacked source packages
#
# and define say() for its messages.

# Prints the folder of Debian's source package PACKAGE unpacked in
# src_cache, fetching and unpacking it first (apt-get source, which applies
# Debian's patches) when it is not there. Every architecture shares it.
debian_source() {  # PACKAGE
  local package="$1" dir known entries tmp
  local -a sudo=()
  dir="$(find "$src_cache" -mindepth 1 -maxdepth 1 -type d -name "$package-[0-9]*" 2>/dev/null | sort | tail -n 1 || true)"
  if [ -z "$dir" ]; then
    # apt-get source needs deb-src entries; Debian 12's image has none. They
    # are made from the machine's own deb entries (scripts/deb-src-entries.sh),
    # so that the source comes from the mirror the machine is set up with.
    known="$(apt-cache showsrc "$package" 2>/dev/null || true)"
    if ! grep -qx "Package: $package" <<<"$known"; then
      say "adding deb-src entries made from this machine's apt sources (/etc/apt/sources.list.d/zarix-deb-src.sources)"
      entries="$("$root/scripts/deb-src-entries.sh")" ||
        { say "no Debian entry among this machine's apt sources to make a deb-src entry from"; return 1; }
      [ "$(id -u)" -eq 0 ] || sudo=(sudo)
      echo "$entries" | "${sudo[@]}" tee /etc/apt/sources.list.d/zarix-deb-src.sources >/dev/null
      "$root/scripts/apt-get.sh" update -qq >&2 || return 1
    fi
    # Unpacked aside and moved in whole, so that an interrupted fetch
    # leaves no half-unpacked folder behind.
    tmp="$src_cache.tmp-$package"
    rm -rf "$tmp"
    mkdir -p "$tmp" "$src_cache"
    say "fetching $package's Debian source package into $(basename "$src_cache")/"
    if ! (cd "$tmp" && apt-get source -qq "$package" >/dev/null); then
      # apt picks the newest version its lists name, and a mirror can lag
      # behind them (a security update listed before its files arrive):
      # then the other versions apt knows of, newest first.
      local version fetched=""
      while read -r version; do
        rm -rf "${tmp:?}"/*
        say "apt-get source $package failed; trying $package=$version"
        if (cd "$tmp" && apt-get source -qq "$package=$version" >/dev/null); then
          fetched="$version"
          break
        fi
      done < <(apt-cache showsrc "$package" 2>/dev/null |
                 awk -v p="$package" '/^Package: / { ours = ($2 == p) }
                                      ours && /^Version: / { print $2 }' |
                 sort -u | sort -r -V)
      if [ -z "$fetched" ]; then
        say "apt-get source $package failed"
        return 1
      fi
    fi
    mv "$tmp"/* "$src_cache"/
    rmdir "$tmp"
    dir="$(find "$src_cache" -mindepth 1 -maxdepth 1 -type d -name "$package-[0-9]*" | sort | tail -n 1)"
  fi
  echo "$dir"
}

# Prints the Debian version of the source package unpacked in DIR (the top
# entry of its debian/changelog), e.g. 3.0.17-1~deb12u2.
debian_source_version() {  # DIR
  dpkg-parsechangelog -l "$1/debian/changelog" -S Version
}
