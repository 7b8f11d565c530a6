#!/bin/sh
# Runs a test program as a user without privileges, for the tests that permissions must bind:
# as root, under an identity that no account or group has (setpriv), from a copy of the program
# in a folder of its own, so that no folder of the build needs to let that identity in; as
# anyone else, as it is.   tests/unprivileged.sh PROGRAM [ARGUMENT...]
set -eu
program="$1"
shift
if [ "$(id -u)" -ne 0 ]; then exec "$program" "$@"; fi
id=60000
while getent passwd "$id" >/dev/null || getent group "$id" >/dev/null; do id=$((id + 1)); done
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
cp "$program" "$dir/program"
mkdir "$dir/tmp"
chown "$id:$id" "$dir/tmp"
chmod 755 "$dir"
status=0
HOME="$dir/tmp" TMPDIR="$dir/tmp" setpriv --reuid="$id" --regid="$id" --clear-groups -- "$dir/program" "$@" || status=$?
exit "$status"
