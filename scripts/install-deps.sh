#!/usr/bin/env bash
# Installs, from Debian's archive, everything the build, the tests, the
# benchmarks and the package check (scripts/check-package.sh) need. Safe to
# run again: when every package is present it only checks and returns.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config git ca-certificates
  libcurl4-openssl-dev libre2-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  openssl libssl-dev util-linux iproute2
  # The package check: dpkg-shlibdeps (dpkg-dev), the manual page (groff,
  # man-db), the binary's type and hardening (file, binutils' readelf), the
  # unit checked offline (systemd's systemd-analyze; no running systemd).
  dpkg-dev groff man-db file binutils systemd
  # The formatting check (scripts/check-format.sh).
  clang-format
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ "${#missing[@]}" -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
