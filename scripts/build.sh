#!/usr/bin/env bash
# Builds the page (scripts/build-page.sh), then configures with the CMake preset "default" and
# builds into build/. BUILD_DIR sets another build folder, BUILD_TYPE another build type,
# CMAKE_ARGS more CMake arguments, BUILD_TARGETS the targets to build (all by default) and JOBS
# the number of parallel jobs (all cores by default).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${BUILD_DIR:-build}"
[ ! -f package.json ] || scripts/build-page.sh
type_arg=()
[ -z "${BUILD_TYPE:-}" ] || type_arg=(-DCMAKE_BUILD_TYPE="$BUILD_TYPE")
# shellcheck disable=SC2086
cmake --preset default -B "$build_dir" "${type_arg[@]}" ${CMAKE_ARGS:-}
target_args=()
for t in ${BUILD_TARGETS:-}; do target_args+=(--target "$t"); done
cmake --build "$build_dir" "${target_args[@]}" -j "${JOBS:-$(nproc)}"
