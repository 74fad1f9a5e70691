#!/usr/bin/env bash
# Installs, from Debian's archive, everything the build, the tests and the
# benchmarks need. Safe to run again: when every package is present it only
# checks and returns.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config git ca-certificates
  libcurl4-openssl-dev libre2-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  openssl libssl-dev util-linux iproute2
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
