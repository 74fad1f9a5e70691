#!/usr/bin/env bash
# Runs apt-get with the given arguments as root (through sudo otherwise),
# without questions, and waits for another apt or dpkg to finish instead of
# failing at once: a fresh cloud machine often runs unattended-upgrades at
# first boot.
#
#   scripts/apt-get.sh update -qq
#   scripts/apt-get.sh install -y -qq --no-install-recommends PACKAGE...
#
# apt-get waits up to DPkg::Lock::Timeout seconds for dpkg's locks, but not
# for the lock on the package lists (apt-get update) or on the download
# cache (apt-get install): there it fails at once, having changed nothing.
# Those failures are tried again every 5 seconds. Waiting for any lock ends
# 600 seconds after the start (ZARIX_APT_LOCK_TIMEOUT sets another limit).
set -uo pipefail

timeout_s="${ZARIX_APT_LOCK_TIMEOUT:-600}"
if ! [[ "$timeout_s" =~ ^[0-9]+$ ]]; then
  echo "apt-get.sh: ZARIX_APT_LOCK_TIMEOUT must be a number of seconds" >&2
  exit 2
fi
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
err="$(mktemp)"
trap 'rm -f "$err"' EXIT

deadline=$((SECONDS + timeout_s))
said=0
while :; do
  # The messages are matched below, so apt speaks English here; env passes
  # the settings through sudo, which would drop them from the environment.
  left=$((deadline - SECONDS))
  [ "$left" -gt 0 ] || left=0
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8 \
    apt-get -o DPkg::Lock::Timeout="$left" "$@" 2>"$err"
  status=$?
  if [ "$status" -eq 0 ] ||
    ! grep -Eq '^E: (Could not get lock|Unable to lock)' "$err" ||
    [ "$SECONDS" -ge "$deadline" ]; then
    cat "$err" >&2
    exit "$status"
  fi
  if [ "$said" -eq 0 ]; then
    echo "apt-get.sh: another package manager is running" \
         "($(grep -m1 -E '^E: (Could not get lock|Unable to lock)' "$err" |
           sed 's/^E: //'));" \
         "waiting up to $timeout_s s" >&2
    said=1
  fi
  sleep 5
done
