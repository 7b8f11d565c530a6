#!/usr/bin/env bash
# Builds and runs the tests: every suite by default, or those named.
#   unit         the backend's unit tests (ctest, label "unit")
#   integration  commands through the dispatcher against the fake service (ctest, label "integration")
#   page         the page's build and its tests (Vitest)
#   e2e          the real application under Xvfb (node --test tests/e2e/)
#   scripts/test.sh              # all four
#   scripts/test.sh page e2e     # only what runs on Node.js (the C++ build is still needed for e2e)
# The benchmarks are scripts/bench.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
all=(unit integration page e2e)
[ $# -gt 0 ] || set -- "${all[@]}"
declare -A want=()
for s in "$@"; do
  case " ${all[*]} " in
    *" $s "*) want[$s]=1 ;;
    *) echo "usage: $0 [${all[*]}]... (all by default)" >&2; exit 2 ;;
  esac
done
build_dir="${BUILD_DIR:-build}"

if [ -n "${want[e2e]:-}" ]; then scripts/install-deps.sh test; else scripts/install-deps.sh; fi
if [ -n "${want[unit]:-}${want[integration]:-}${want[e2e]:-}" ]; then
  scripts/build.sh
else
  # The page alone: its packages and its build, no C++.
  scripts/build-page.sh
fi

if [ -n "${want[unit]:-}" ] && [ -n "${want[integration]:-}" ]; then
  # Every test ctest knows, labelled or not.
  ctest --test-dir "$build_dir" --output-on-failure -j "${JOBS:-$(nproc)}"
elif [ -n "${want[unit]:-}${want[integration]:-}" ]; then
  label=unit
  [ -n "${want[unit]:-}" ] || label=integration
  ctest --test-dir "$build_dir" --output-on-failure -j "${JOBS:-$(nproc)}" -L "^${label}\$"
fi
if [ -n "${want[page]:-}" ]; then
  npm test --silent
fi
if [ -n "${want[e2e]:-}" ]; then
  if [ -x "$build_dir/src/main/plumtrax-desktop" ]; then
    # The real application under Xvfb; the harness starts the display, bus and keyring itself.
    # node runs the files side by side, each in its own process with its own display and bus.
    PT_BUILD_DIR="$build_dir" node --test tests/e2e/
  else
    echo "Skipping the end-to-end tests: the desktop application was not built (PT_BUILD_DESKTOP=OFF)."
  fi
fi
