#!/usr/bin/env bash
# Builds and runs every benchmark in bench/. They print figures and never fail on one; this
# fails only when a benchmark cannot run to its end. Short smoke arguments by default, to show
# that each still works; with --full each runs with its own defaults (the figures to compare).
#   scripts/bench.sh [--full]
set -euo pipefail
cd "$(dirname "$0")/.."
full=""
case "${1:-}" in
  "") ;;
  --full) full=1 ;;
  *) echo "usage: $0 [--full]" >&2; exit 2 ;;
esac
build_dir="${BUILD_DIR:-build}"
scripts/install-deps.sh test bench
scripts/build.sh

# The smoke arguments; a benchmark not named here runs with its defaults either way.
declare -A smoke=(
  [agents_bench]="20 4"
  [runtime_bench]="100 30"
  [upload_bench]="1 10"
  [shell_bench]="50 1"
  [call_bench]="50 1 5,20 200"
  [files_bench]="200 1"
  [board_bench]="200 1"
  [upload_burst_bench]="300"
  [watcher_bench]="3 500 5 2000 2000"
  [wake_bench]="200 500"
  [launch_bench]="100 1"
  [network_bench]="0"
)
failed=()
for src in bench/*.cpp bench/*.mjs; do
  file="$(basename "$src")"
  name="${file%.*}"
  args=()
  [ -n "$full" ] || read -r -a args <<<"${smoke[$name]:-}"
  if [ "$file" != "${file%.mjs}" ]; then
    # The page benchmarks start the real application under Xvfb, as the end-to-end tests do.
    if [ ! -x "$build_dir/src/main/plumtrax-desktop" ]; then
      echo "bench: skipping $name, the desktop application was not built (PT_BUILD_DESKTOP=OFF)"
      continue
    fi
    cmd=(env PT_BUILD_DIR="$build_dir" node "$src")
  else
    cmd=("$build_dir/bench/$name")
  fi
  echo "bench: $name ${args[*]}"
  "${cmd[@]}" "${args[@]}" || failed+=("$name")
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "bench: these did not run to their end: ${failed[*]}" >&2
  exit 1
fi
