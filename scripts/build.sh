#!/usr/bin/env bash
# Configures and builds the release tree in build/ (or $ZARIX_BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${ZARIX_BUILD_DIR:-build}"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$dir"
