#!/usr/bin/env bash
# Installs Debian packages of another architecture (multiarch), such as
# libssl-dev:arm64, on this machine: adds the architecture to dpkg when it
# is not there yet, asks apt what the installation would do, and refuses,
# installing nothing, when apt would remove a package. Packages already
# installed are only checked.
#
#   scripts/install-multiarch.sh ARCH PACKAGE...
#
# A PACKAGE without ":ARCH" is installed as it is (for instance an
# architecture-independent header package). Installs through
# scripts/apt-get.sh, which waits for another package manager to finish.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
[ $# -ge 2 ] || { echo "usage: scripts/install-multiarch.sh ARCH PACKAGE..." >&2; exit 2; }
arch="$1"
shift

missing=()
for p in "$@"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null |
    grep -q "install ok installed" || missing+=("$p")
done
[ "${#missing[@]}" -eq 0 ] && exit 0

echo "install-multiarch.sh: installing ${missing[*]}" >&2
if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" dpkg --add-architecture "$arch" || exit 1
fi
"$root/scripts/apt-get.sh" update -qq || exit 1
# The ARCH libraries must be of the same version as their amd64
# counterparts (Multi-Arch: same), so apt may upgrade amd64 packages; it
# must not remove any.
if ! plan="$(apt-get -s install --no-install-recommends "${missing[@]}" 2>&1)"; then
  echo "$plan" | tail -n 20 >&2
  echo "install-multiarch.sh: apt cannot install the $arch packages" >&2
  exit 1
fi
if grep '^Remv ' <<<"$plan" >&2; then
  echo "install-multiarch.sh: installing the $arch packages would remove the packages above; nothing was installed" >&2
  exit 1
fi
echo "install-multiarch.sh: apt: $(grep -c '^Inst ' <<<"$plan") packages to install or upgrade, none to remove" >&2
"$root/scripts/apt-get.sh" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
