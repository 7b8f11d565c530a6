#!/usr/bin/env bash
# Configures and builds into build/ (BUILD_DIR and CMAKE_ARGS may change that).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${BUILD_DIR:-build}"
if [ -f package.json ]; then
  [ -d node_modules ] || npm ci --no-audit --no-fund
  npm run --silent build
fi
# shellcheck disable=SC2086
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" ${CMAKE_ARGS:-}
cmake --build "$build_dir" -j "$(nproc)"
