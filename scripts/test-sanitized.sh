#!/usr/bin/env bash
# Builds the backend and its unit and integration tests under a sanitizer (without the
# desktop) and runs them:
#   asan      AddressSanitizer and UndefinedBehaviorSanitizer (the default), build-asan/, clang 16;
#             the build also holds the fuzz targets
#   asan-gcc  the same with the compiler that ships, g++ 12 at -O2, build-asan-gcc/: its coroutine
#             code is its own (the runtime header's rules are about it)
#   tsan      ThreadSanitizer, build-tsan/, g++ 12. It leaves out the tests of sub-second
#             time-outs, and the two that send 70 MiB replies to check the size bound, which the
#             sanitizer's slowness alone would fail: under it they near the client's time-out;
#             the one that counts how often the loop sleeps between tasks: under it the loop
#             often waits on the lock it shares with the thread that hands tasks in, which that
#             count cannot tell from sleeping; and the two that bound the loop's processor time
#             between tasks (nothing following them, or seen late), which the sanitizer's own
#             cost of each task nears.
#             The ASan runs run them all but the one of tasks seen late: under the other two runs'
#             load, the sanitizer's cost of each round outside the loop's holds nears its bound.
# All three are unity builds (CMakePresets.json): half the compiler's time of one unit a source.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-asan}"
case "$preset" in
  asan|asan-gcc|tsan) ;;
  *) echo "usage: $0 [asan|asan-gcc|tsan]" >&2; exit 2 ;;
esac
if [ "$preset" = asan ]; then scripts/install-deps.sh fuzz; else scripts/install-deps.sh; fi
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "${JOBS:-$(nproc)}"
ctest --preset "$preset" -j "${JOBS:-$(nproc)}"
