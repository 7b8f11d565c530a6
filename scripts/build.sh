#!/usr/bin/env bash
# Configures and builds into build/ (BUILD_DIR and CMAKE_ARGS may change that; JOBS sets the
# number of parallel jobs, all cores by default).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${BUILD_DIR:-build}"
if [ -f package.json ]; then
  # Afresh when there is none or the lock file changed since (npm keeps its own copy in node_modules).
  if [ package-lock.json -nt node_modules/.package-lock.json ]; then npm ci --no-audit --no-fund; fi
  npm run --silent build
fi
# shellcheck disable=SC2086
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" ${CMAKE_ARGS:-}
cmake --build "$build_dir" -j "${JOBS:-$(nproc)}"
