#!/usr/bin/env bash
# Runs a command with Debian 12's own Node.js 18 and npm 9 in place of the machine's Node.js, as a
# fresh Debian 12 has them (CI's machines carry a newer one). The Debian packages, and those they
# need that the machine lacks, are unpacked into build/debian-node/ and laid over /usr in a mount
# namespace of the command's own, so nothing outside the command sees them. Debian's Node.js reads
# some of its built-in modules from fixed paths under /usr/share/nodejs, hence the overlay rather
# than a PATH entry. Needs root (a mount namespace and an overlay mount).
#   scripts/debian-node.sh scripts/test.sh
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/packages.sh
. scripts/packages.sh
[ $# -gt 0 ] || { echo "usage: scripts/debian-node.sh COMMAND [ARGS...]" >&2; exit 2; }
build_dir="${BUILD_DIR:-build}"
mkdir -p "$build_dir"
prefix="$(cd "$build_dir" && pwd)/debian-node"
root="$prefix/root"
case "$root" in
  *[:,]*) echo "debian-node: the overlay cannot use a path with ':' or ',': $root" >&2; exit 1 ;;
esac
[ "$(id -u)" -eq 0 ] || { echo "debian-node: needs root (a mount namespace and an overlay mount)" >&2; exit 1; }

# The newest nodejs 18 that apt can fetch.
debian_node_version() {
  local v best=""
  for v in $(apt-cache madison nodejs | awk -F'|' '{ gsub(/ /, "", $2) } $2 ~ /^18\./ { print $2 }'); do
    if [ -z "$best" ] || dpkg --compare-versions "$v" gt "$best"; then best="$v"; fi
  done
  echo "$best"
}

version="$(debian_node_version)"
if [ -z "$version" ]; then
  apt-get update -qq
  version="$(debian_node_version)"
fi
[ -n "$version" ] || { echo "debian-node: apt knows no Debian nodejs 18" >&2; exit 1; }

# Unpacked once per version of Debian's nodejs.
if [ "$(head -n 1 "$prefix/unpacked" 2>/dev/null)" != "nodejs=$version" ]; then
  # What installing nodejs and npm would bring onto this machine: the packages they depend on,
  # recursively (each alternative of an either-or too), that are not installed here; the
  # machine's own nodejs package is another one.
  wanted=("nodejs=$version")
  needed=()
  while read -r p; do
    case "$p" in "<"* | *:* | nodejs) continue ;; esac
    needed+=("$p")
  done < <(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
    --no-replaces --no-enhances "nodejs=$version" npm | grep -v '^ ' | sort -u)
  mapfile -t -O 1 wanted < <(not_installed "${needed[@]}")

  rm -rf "$prefix"
  mkdir -p "$prefix/debs" "$root"
  # As root apt would hand the download to its own user, who cannot write here.
  (cd "$prefix/debs" && apt-get download -qq -o APT::Sandbox::User=root "${wanted[@]}")
  # Hundreds of small packages: unpacked side by side, a batch to each core.
  # shellcheck disable=SC2016 # the inner shell expands its own arguments
  printf '%s\0' "$prefix"/debs/*.deb |
    xargs -0 -n 16 -P "$(nproc)" sh -c 'root="$1"; shift; for deb; do dpkg-deb -x "$deb" "$root"; done' unpack "$root"
  printf '%s\n' "${wanted[@]}" >"$prefix/unpacked"
  echo "debian-node: unpacked ${#wanted[@]} Debian packages (nodejs $version, npm and what they need) into $root"
fi

# /usr with the unpacked packages on top, for this command only.
# shellcheck disable=SC2016 # the inner shell expands its own arguments
exec unshare --mount --propagation private -- bash -c '
  set -e
  mount -t overlay debian-node -o "lowerdir=$1/usr:/usr" /usr
  shift
  echo "debian-node: Node.js $(node --version) and npm $(npm --version) from Debian for: $*"
  exec "$@"' debian-node "$root" "$@"
