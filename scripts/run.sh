#!/usr/bin/env bash
# Installs what is missing, builds, registers the plumtrax: link handler for this user and
# starts the application. Arguments are passed on to it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
build_dir="${BUILD_DIR:-build}"
app="$(cd "$build_dir" && pwd)/src/main/plumtrax-desktop"
scripts/register-link-handler.sh "$app"

if [ "$(id -u)" -eq 0 ]; then
  # Chromium's sandbox cannot start as root.
  echo "Running as root: starting with the web engine's sandbox switched off (QTWEBENGINE_DISABLE_SANDBOX=1)."
  export QTWEBENGINE_DISABLE_SANDBOX=1
fi
exec "$app" "$@"
