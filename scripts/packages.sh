# shellcheck shell=bash
# Sourced by the scripts that install Debian packages.

# Prints those of the named packages that are not installed, one a line, in the order given.
# One query for all of them: one each takes seconds on a busy machine, and there can be hundreds.
not_installed() {
  local p status
  local -A installed=()
  while read -r p status; do
    [ "$status" != "install ok installed" ] || installed[$p]=1
  done < <(dpkg-query -W -f='${Package} ${Status}\n' "$@" 2>/dev/null || true)
  for p in "$@"; do
    [ -n "${installed[$p]:-}" ] || printf '%s\n' "$p"
  done
}
