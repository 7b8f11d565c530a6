#!/usr/bin/env bash
# Builds the backend and its unit and integration tests under AddressSanitizer and
# UndefinedBehaviorSanitizer (preset "asan", without the desktop) and runs them.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset asan >/dev/null
cmake --build --preset asan -j "${JOBS:-$(nproc)}"
ctest --preset asan -j "${JOBS:-$(nproc)}"
