#!/usr/bin/env bash
# Configures and builds the release tree in build/ (CMake preset "default").
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset default "$@" >/dev/null
cmake --build build
