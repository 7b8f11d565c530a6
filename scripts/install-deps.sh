#!/usr/bin/env bash
# Installs what building, running and testing need on Debian 12 (skips what is already there).
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config curl ca-certificates git
  libcurl4-openssl-dev nlohmann-json3-dev libasio-dev libspdlog-dev libfmt-dev
  libcpp-httplib-dev libssl-dev libgtest-dev libgmock-dev libicu-dev shared-mime-info media-types
  qt6-base-dev qt6-base-dev-tools qt6-webengine-dev qt6-webengine-dev-tools qt6-webchannel-dev
  libqt6webenginecore6-bin libqt6opengl6-dev qtkeychain-qt6-dev libxcb1-dev libxcb-xkb-dev libx11-dev
  xvfb xauth dbus dbus-x11 libglib2.0-bin gnome-keyring libsecret-tools xdotool imagemagick trayer x11-utils openbox
  xdg-utils
  fonts-dejavu-core fonts-noto-color-emoji clang lld
  clang-16 libclang-rt-16-dev llvm-16
)

# Node.js 18 or newer and npm: Debian's own (18 and 9), unless the machine already has both.
node_major="$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || true)"
[ "${node_major:-0}" -ge 18 ] 2>/dev/null || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
