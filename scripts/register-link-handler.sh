#!/usr/bin/env bash
# Makes an executable this user's handler of plumtrax: links: installs the desktop entry in
# $XDG_DATA_HOME/applications and makes it the default for x-scheme-handler/plumtrax with
# xdg-mime or, where only GLib's tools are there, gio. Says so when neither works.
#   scripts/register-link-handler.sh /path/to/plumtrax-desktop
set -euo pipefail
cd "$(dirname "$0")/.."
app="$1"
entry=plumtrax-desktop.desktop
scheme=x-scheme-handler/plumtrax
apps="${XDG_DATA_HOME:-$HOME/.local/share}/applications"

# The program in the Exec key: bare where it can be, because xdg-open without a desktop
# environment takes the key's first word as it is; otherwise quoted as desktop entries are
# (inside the quotes \ " ` $ take a backslash, and the file format doubles each backslash).
exec_program() {
  local p="${1//%/%%}"
  if [[ "$p" =~ ^[A-Za-z0-9/._+,:@%=-]+$ ]]; then
    printf '%s' "$p"
    return
  fi
  p="${p//\\/\\\\\\\\}"
  p="${p//\"/\\\\\"}"
  p="${p//\`/\\\\\`}"
  p="${p//\$/\\\\\$}"
  printf '"%s"' "$p"
}

case "$app" in
  /*) ;;
  *) echo "register-link-handler: give the executable's absolute path, not '$app'" >&2; exit 2 ;;
esac
if [[ "$app" == *$'\n'* ]]; then
  echo "register-link-handler: the executable's path has a line break; a desktop entry cannot name it" >&2
  exit 2
fi

mkdir -p "$apps"
program="$(exec_program "$app")"
while IFS= read -r line; do
  case "$line" in
    "Exec=plumtrax-desktop "*) line="Exec=$program ${line#Exec=plumtrax-desktop }" ;;
  esac
  printf '%s\n' "$line"
done <packaging/linux/plumtrax-desktop.desktop >"$apps/$entry.new"
mv "$apps/$entry.new" "$apps/$entry"

if command -v xdg-mime >/dev/null 2>&1 && xdg-mime default "$entry" "$scheme"; then
  echo "Registered the plumtrax: link handler for this user (xdg-mime): $apps/$entry"
elif command -v gio >/dev/null 2>&1 && gio mime "$scheme" "$entry" >/dev/null; then
  echo "Registered the plumtrax: link handler for this user (gio mime): $apps/$entry"
else
  echo "Could not register the plumtrax: link handler: neither xdg-mime (package xdg-utils) nor gio" \
    "(package libglib2.0-bin) is there or works, so sign-in links from the browser will not reach" \
    "the application. scripts/install-deps.sh installs both." >&2
fi
