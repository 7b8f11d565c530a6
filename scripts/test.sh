#!/usr/bin/env bash
# Builds everything and runs every test: unit, integration, page logic and end to end.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
build_dir="${BUILD_DIR:-build}"
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)"
# Benchmarks only print figures; a short run shows they still work.
"$build_dir/bench/agents_bench" 20 4
if [ -f package.json ]; then
  npm test --silent
fi
