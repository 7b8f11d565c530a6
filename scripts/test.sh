#!/usr/bin/env bash
# Builds everything and runs every test: unit, integration, page logic and end to end.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
build_dir="${BUILD_DIR:-build}"
ctest --test-dir "$build_dir" --output-on-failure -j "${JOBS:-$(nproc)}"
if [ -x "$build_dir/src/main/plumtrax-desktop" ]; then
  # The real application under Xvfb; the harness starts the display, bus and keyring itself.
  PT_BUILD_DIR="$build_dir" node --test tests/e2e/
  PT_BUILD_DIR="$build_dir" node bench/shell_bench.mjs 50 1
  PT_BUILD_DIR="$build_dir" node bench/files_bench.mjs 200 1
else
  echo "Skipping the end-to-end tests: the desktop application was not built (PT_BUILD_DESKTOP=OFF)."
fi
# Benchmarks only print figures; a short run shows they still work.
"$build_dir/bench/agents_bench" 20 4
"$build_dir/bench/runtime_bench" 1000 300
"$build_dir/bench/upload_bench"
"$build_dir/bench/watcher_bench"
if [ -f package.json ]; then
  npm test --silent
fi
