#!/usr/bin/env bash
# Installs what building and running need on Debian 12 (skips what is already there), and with
# group names also the tools of the commands that use them:
#   test  the end-to-end tests (scripts/test.sh): Xvfb, a bus, a keyring, a window manager, X tools,
#         the real TLS server and proxy that they and the integration tests put on loopback, and the
#         desktop programs they run the application among
#   bench the benchmarks (scripts/bench.sh): the curl command-line tool they compare with
#   fuzz  the ASan build, which also holds the libFuzzer targets (scripts/test-sanitized.sh asan,
#         scripts/fuzz.sh): clang 16 and its runtimes
#   lint  the checkers (scripts/lint.sh): clang-format, clang-tidy and clang-query 16, shellcheck
#   scripts/install-deps.sh [test] [bench] [fuzz] [lint]
# The g++ ASan and the ThreadSanitizer builds (scripts/test-sanitized.sh asan-gcc, tsan) need
# nothing more: GCC brings their runtimes.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ca-certificates git
  libcurl4-openssl-dev nlohmann-json3-dev libasio-dev libspdlog-dev libfmt-dev
  libcpp-httplib-dev libssl-dev libgtest-dev libgmock-dev libicu-dev shared-mime-info media-types
  qt6-base-dev qt6-base-dev-tools qt6-webengine-dev qt6-webengine-dev-tools qt6-webchannel-dev
  libqt6webenginecore6-bin libqt6opengl6-dev qtkeychain-qt6-dev libxcb1-dev libxcb-xkb-dev libx11-dev
  # Qt's Wayland platform, for a Wayland session
  qt6-wayland
  # Qt's platform native interface (the X11 startup id, the Wayland display and surface) and the
  # xdg-activation protocol, which wayland-scanner (libwayland-bin) turns into code.
  qt6-base-private-dev libwayland-dev wayland-protocols
  # The link handler's registration (xdg-mime, gio), opening files and links (xdg-open); gio and
  # gdbus serve the tests too.
  xdg-utils libglib2.0-bin
  fonts-dejavu-core fonts-noto-color-emoji
)
for group in "$@"; do
  case "$group" in
    # Xvfb, dbus-daemon, gnome-keyring-daemon, openbox, xdotool, xprop and xev (x11-utils) and
    # import (imagemagick) are what tests/e2e starts or calls; sway is the Wayland compositor,
    # which Qt reaches through qt6-wayland; useradd and userdel (passwd) make the second local
    # user that some tests need; nginx and tinyproxy (its program alone, no service) are the TLS
    # server and the proxy that the tests start on loopback themselves. trayer (an XEmbed tray),
    # dunst (dunstctl), xdg-desktop-portal, weston with XWayland and Mesa's software GL (the page
    # under Wayland), exo-open (exo-utils) and desktop-file-validate are the real desktop programs
    # the tests run the application among.
    test)
      packages+=(xvfb dbus gnome-keyring openbox xdotool x11-utils imagemagick sway qt6-wayland passwd nginx tinyproxy-bin
        trayer dunst xdg-desktop-portal weston xwayland libgl1-mesa-dri exo-utils desktop-file-utils)
      ;;
    bench) packages+=(curl) ;;
    fuzz) packages+=(clang-16 libclang-rt-16-dev llvm-16) ;;
    lint) packages+=(clang-format-16 clang-tidy-16 clang-tools-16 shellcheck) ;;
    *) echo "usage: $0 [test] [bench] [fuzz] [lint]" >&2; exit 2 ;;
  esac
done

# Node.js 18 or newer and npm: Debian's own (18 and 9), unless the machine already has both.
node_major="$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || true)"
[ "${node_major:-0}" -ge 18 ] 2>/dev/null || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

# shellcheck source=scripts/packages.sh
. "$(dirname "$0")/packages.sh"
mapfile -t missing < <(not_installed "${packages[@]}")
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
