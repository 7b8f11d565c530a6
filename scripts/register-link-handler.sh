#!/usr/bin/env bash
# Makes an executable this user's handler of plumtrax: links: installs the application's icons in
# the user's hicolor icon theme (so that the desktop entry's Icon= and the notifications find
# them), the desktop entry in $XDG_DATA_HOME/applications, and makes it the default for
# x-scheme-handler/plumtrax with xdg-mime or, where only GLib's tools are there, gio. Then asks
# the desktop which handler it now uses and says what it found; exits 1 when links will not reach
# the executable.
#   scripts/register-link-handler.sh /path/to/plumtrax-desktop
set -euo pipefail
cd "$(dirname "$0")/.."
app="$1"
entry=plumtrax-desktop.desktop
scheme=x-scheme-handler/plumtrax
data="${XDG_DATA_HOME:-$HOME/.local/share}"
apps="$data/applications"
# Where the executable is reached from when its own path cannot stand bare in the Exec key.
launcher="$data/plumtrax-desktop/bin/plumtrax-desktop"

# A path that stands bare in the Exec key and that every xdg-open takes: none of the characters
# the Desktop Entry rules reserve, no "%" (a field code there) and nothing a shell would expand.
# Debian's xdg-open without a desktop environment takes the key's first word as it is, quotes
# and all; letters of any script are fine.
plain_path() {
  case "$1" in
    *[[:space:]\"\'\\\>\<~\|\&\;\$\*\?\#\(\)\`%\[]*) return 1 ;;
  esac
  return 0
}

# Quoted as desktop entries are: inside the quotes \ " ` $ take a backslash, the file format
# doubles each backslash, and "%" is written "%%".
quoted_exec_program() {
  local p="${1//%/%%}"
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

# The icons, every size the hicolor theme has a folder for; the folder's time tells icon caches
# to look again.
mkdir -p "$data/icons/hicolor"
cp -R packaging/linux/hicolor/. "$data/icons/hicolor/"
touch "$data/icons/hicolor"
if [ -f "$data/icons/hicolor/icon-theme.cache" ] && command -v gtk-update-icon-cache >/dev/null 2>&1; then
  gtk-update-icon-cache -q -f -t "$data/icons/hicolor" || true
fi

mkdir -p "$apps"
warning=""
if plain_path "$app"; then
  program="$app"
  rm -f "$launcher"
else
  # A link at a plain path under the user's data folder; the program found through it is the
  # same file, wherever it lies.
  mkdir -p "$(dirname "$launcher")"
  ln -sfn "$app" "$launcher"
  if plain_path "$launcher"; then
    program="$launcher"
  else
    program="$(quoted_exec_program "$app")"
    warning="The executable's path and the user's data folder both hold characters that Debian's xdg-open cannot take without a desktop environment (as under i3 or openbox): there, links will not reach it. Desktops' own openers (gio, kde-open, exo-open) read the quoted path."
  fi
fi
while IFS= read -r line; do
  case "$line" in
    "Exec=plumtrax-desktop "*) line="Exec=$program ${line#Exec=plumtrax-desktop }" ;;
  esac
  printf '%s\n' "$line"
done <packaging/linux/plumtrax-desktop.desktop >"$apps/$entry.new"
mv "$apps/$entry.new" "$apps/$entry"
! command -v update-desktop-database >/dev/null 2>&1 || update-desktop-database -q "$apps" || true

via=""
if command -v xdg-mime >/dev/null 2>&1 && xdg-mime default "$entry" "$scheme"; then
  via="xdg-mime"
elif command -v gio >/dev/null 2>&1 && gio mime "$scheme" "$entry" >/dev/null; then
  via="gio mime"
else
  echo "Could not register the plumtrax: link handler: neither xdg-mime (package xdg-utils) nor gio" \
    "(package libglib2.0-bin) is there or works, so sign-in links from the browser will not reach" \
    "the application. scripts/install-deps.sh installs both." >&2
  exit 1
fi

# What the desktop now answers: another handler can still win (a desktop's own list, a system
# default), and the program must be there to start.
if command -v xdg-mime >/dev/null 2>&1; then
  found="$(xdg-mime query default "$scheme" 2>/dev/null || true)"
else
  found="$(gio mime "$scheme" 2>/dev/null | sed -n '1s/.*: //p' || true)"
fi
if [ "$found" != "$entry" ]; then
  echo "Installed $apps/$entry, but the desktop opens plumtrax: links with '${found:-nothing}'" \
    "instead, so sign-in links from the browser will not reach the application." >&2
  exit 1
fi
if [ ! -x "$app" ]; then
  echo "Registered $apps/$entry, but $app is not an executable file: links cannot start it." >&2
  exit 1
fi
echo "Registered the plumtrax: link handler for this user ($via): $apps/$entry"
if [ "$program" = "$launcher" ]; then
  echo "Its path needs quoting, so links start it through $launcher"
fi
if [ -n "$warning" ]; then
  echo "$warning" >&2
fi
