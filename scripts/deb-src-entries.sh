#!/usr/bin/env bash
# Prints deb-src entries (deb822 stanzas, "Types: deb-src") for the Debian
# archive entries this machine's apt is configured with: the same URIs,
# suites and components as its "deb" entries, so that apt-get source uses
# whatever mirror the machine uses. scripts/build-static.sh writes them to
# /etc/apt/sources.list.d/ when apt knows no source package of libcurl.
#
#   scripts/deb-src-entries.sh [APT-ETC-DIR]      (default: /etc/apt)
#
# Reads both formats: one-line entries in sources.list and
# sources.list.d/*.list ("deb [OPTIONS] URI SUITE COMPONENT..."), and
# deb822 stanzas in sources.list.d/*.sources (Types, URIs, Suites,
# Components, Signed-By, Enabled). Only entries of this release's own
# suites are taken (CODENAME, CODENAME-updates, CODENAME-security, ...,
# CODENAME from /etc/os-release): another vendor's repository usually
# carries no source packages, and apt-get update would fail on it. A
# Signed-By naming a key file is kept. Prints nothing, and exits 1, when no
# entry qualifies.
set -euo pipefail

etc="${1:-/etc/apt}"
codename="$(. /etc/os-release 2>/dev/null && echo "${VERSION_CODENAME:-}")"
if [ -z "$codename" ]; then
  echo "deb-src-entries.sh: /etc/os-release names no VERSION_CODENAME" >&2
  exit 1
fi

ours() {  # suite: one of this release's suites?
  [ "$1" = "$codename" ] || [[ "$1" == "$codename"-* ]] || [[ "$1" == "$codename"/* ]]
}

# One entry per URI and suite (apt refuses two entries of one source that
# differ in their options): the components of the first entry found, and
# the first key file any entry of that source names. apt also refuses a
# deb-src entry without the Signed-By that a deb entry of the same source
# has, which a machine with both a sources.list line and a deb822 stanza for
# the same suite (a debootstrapped one, say) would otherwise give.
declare -a order=()
declare -A uri_of=() suite_of=() components_of=() signed_of=()
emit() {  # uri suite signed-by components...
  local uri="${1%/}" suite="$2" signed="$3"
  shift 3
  ours "$suite" || return 0
  # Only a key file's path: an inline key would take several lines.
  [[ "$signed" != *" "* ]] || signed=""
  local key="$uri $suite"
  if [ -z "${uri_of[$key]:-}" ]; then
    order+=("$key")
    uri_of[$key]="$uri"
    suite_of[$key]="$suite"
    components_of[$key]="$*"
  fi
  [ -n "${signed_of[$key]:-}" ] || signed_of[$key]="$signed"
}

# --- One-line format ---------------------------------------------------------------

one_line() {  # file
  local line options signed word
  local -a words
  while IFS= read -r line || [ -n "$line" ]; do
    line="${line%%#*}"
    read -r -a words <<<"$line" || true
    [ "${#words[@]}" -ge 3 ] && [ "${words[0]}" = deb ] || continue
    words=("${words[@]:1}")
    signed=""
    if [[ "${words[0]}" == \[* ]]; then
      # Options in brackets, possibly over several words: [arch=amd64 signed-by=/x]
      options=""
      while [ "${#words[@]}" -gt 0 ]; do
        options="$options ${words[0]}"
        word="${words[0]}"
        words=("${words[@]:1}")
        [[ "$word" == *\] ]] && break
      done
      options="${options//[\[\]]/}"
      for word in $options; do
        case "$word" in signed-by=*) signed="${word#signed-by=}" ;; esac
      done
    fi
    [ "${#words[@]}" -ge 3 ] || continue
    emit "${words[0]}" "${words[1]}" "$signed" "${words[@]:2}"
  done <"$1"
}

# --- deb822 format -------------------------------------------------------------------

deb822() {  # file
  local line field value current=""
  local -a parts
  local types="" uris="" suites="" components="" signed="" enabled=yes
  flush() {
    local uri suite
    if [[ " $types " == *" deb "* ]] && [ "$enabled" != no ] &&
      [ -n "$uris" ] && [ -n "$suites" ] && [ -n "$components" ]; then
      for uri in $uris; do
        for suite in $suites; do
          # shellcheck disable=SC2086  # components are words
          emit "$uri" "$suite" "$signed" $components
        done
      done
    fi
    types="" uris="" suites="" components="" signed="" enabled=yes current=""
  }
  while IFS= read -r line || [ -n "$line" ]; do
    case "$line" in
      \#*) continue ;;
      "" | *[![:space:]]*) ;;
      *) line="" ;;  # white space only: ends the stanza too
    esac
    if [ -z "$line" ]; then
      flush
      continue
    fi
    if [[ "$line" == [[:space:]]* ]]; then
      # A continuation line (an inline key): belongs to the field before.
      [ "$current" = signed-by ] && signed="$signed multi-line"
      continue
    fi
    field="${line%%:*}"
    value="${line#*:}"
    read -r -a parts <<<"$value" || true
    value="${parts[*]}"  # trimmed, words joined by one space
    current="${field,,}"
    case "$current" in
      types) types="$value" ;;
      uris) uris="$value" ;;
      suites) suites="$value" ;;
      components) components="$value" ;;
      signed-by) signed="$value" ;;
      enabled) enabled="${value,,}" ;;
    esac
  done <"$1"
  flush
}

for f in "$etc/sources.list" "$etc"/sources.list.d/*.list; do
  [ -f "$f" ] && one_line "$f"
done
for f in "$etc"/sources.list.d/*.sources; do
  [ -f "$f" ] && deb822 "$f"
done

[ "${#order[@]}" -gt 0 ] || exit 1
first=1
for key in "${order[@]}"; do
  [ "$first" = 1 ] || echo
  first=0
  echo "Types: deb-src"
  echo "URIs: ${uri_of[$key]}"
  echo "Suites: ${suite_of[$key]}"
  echo "Components: ${components_of[$key]}"
  [ -z "${signed_of[$key]}" ] || echo "Signed-By: ${signed_of[$key]}"
done
