#!/usr/bin/env bash
# Installs what is missing, builds the page and the application (nothing else: no tests or
# benchmarks), installs its icons and the plumtrax: link handler for this user and starts it.
# The build's output goes to a log file, whose path is said when the build fails. Arguments are
# passed on to the application.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build_dir="${BUILD_DIR:-build}"
mkdir -p "$build_dir"
log="$(cd "$build_dir" && pwd)/run-build.log"
echo "Building Plumtrax Desktop (the first build takes some minutes; its output goes to $log)"
if ! BUILD_TARGETS=plumtrax-desktop scripts/build.sh >"$log" 2>&1; then
  echo "The build failed. Its output is in $log; it ends:" >&2
  tail -n 25 "$log" >&2
  exit 1
fi
app="$(cd "$build_dir" && pwd)/src/main/plumtrax-desktop"
# A link handler that could not be registered is said, and the application starts all the same.
scripts/register-link-handler.sh "$app" || true

if [ "$(id -u)" -eq 0 ]; then
  # Chromium's sandbox cannot start as root.
  echo "Running as root: starting with the web engine's sandbox switched off (QTWEBENGINE_DISABLE_SANDBOX=1)."
  export QTWEBENGINE_DISABLE_SANDBOX=1
fi
# The web engine's report of its GL set-up at every start is for debugging, not for the terminal.
export QT_LOGGING_RULES="${QT_LOGGING_RULES:-qt.webenginecontext.info=false}"
exec "$app" "$@"
