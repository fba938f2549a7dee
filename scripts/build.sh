#!/usr/bin/env bash
# Configures and builds into build/: everything, or only the targets named.
#   scripts/build.sh [TARGET...]
# Both set-up commands build the same configuration (BUILD_TYPE, Release by
# default), so one never recompiles what the other built.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" >/dev/null
targets=()
(($#)) && targets=(--target "$@")
cmake --build build -j "$(nproc)" "${targets[@]}"
