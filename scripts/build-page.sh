#!/usr/bin/env bash
# Installs the page's packages when needed and builds the page into frontend/dist/, which the
# desktop build embeds. Again only when something it is made from changed: its sources, the
# build configuration, the installed packages, the Node.js that builds it or a VITE_ setting.
set -euo pipefail
cd "$(dirname "$0")/.."
# Afresh when there is none or the lock file changed since (npm keeps its own copy in node_modules).
if [ package-lock.json -nt node_modules/.package-lock.json ]; then npm ci --no-audit --no-fund; fi
# The stamp lives beside the packages, not in frontend/dist, which is embedded whole.
stamp=node_modules/.page-built-with
inputs="$(node --version; env | grep '^VITE_' | LC_ALL=C sort || true)"
if [ ! -f "$stamp" ] || [ ! -f frontend/dist/index.html ] || [ "$(cat "$stamp")" != "$inputs" ] ||
    [ -n "$(find frontend vite.config.js package.json node_modules/.package-lock.json -newer "$stamp" \
      -not -path 'frontend/dist/*' -print -quit)" ]; then
  rm -f "$stamp"
  npm run --silent build
  printf '%s\n' "$inputs" >"$stamp"
fi
