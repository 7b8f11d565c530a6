#!/usr/bin/env bash
# Runs the tree's checkers, every one named (all by default) to its end, and fails when any of
# them found something:
#   format      clang-format-16 --dry-run -Werror over the C++ files (.clang-format)
#   tidy        clang-tidy-16 (.clang-tidy) over src/, tests/, bench/ and manifest/, from the
#               compile database of the build in BUILD_DIR (build/ by default), in parallel
#   coroutines  the runtime header's rule 3, no braced temporary inside a co_await, by a
#               clang-query-16 matcher (tests/lint/) over the same database
#   eslint      eslint's recommended rules over the page, its tests, the end-to-end tests and the
#               benchmarks (eslint.config.js)
#   shell       shellcheck over the tree's shell scripts and .ci/run
#   scripts/lint.sh [format] [tidy] [coroutines] [eslint] [shell]
# tidy and coroutines read the build's generated sources too: without a compile database there
# the build is made first (scripts/build.sh). JOBS sets how many clang-tidy and clang-query
# processes run at once (all cores by default).
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
scripts/install-deps.sh lint
all=(format tidy coroutines eslint shell)
[ $# -gt 0 ] || set -- "${all[@]}"
for part in "$@"; do
  case " ${all[*]} " in
    *" $part "*) ;;
    *) echo "usage: $0 [${all[*]}]... (all by default)" >&2; exit 2 ;;
  esac
done
build_dir="${BUILD_DIR:-build}"
jobs="${JOBS:-$(nproc)}"
ours="^$root/(src|tests|bench|manifest)/"

# The translation units of the compile database below our own folders (not Qt's generated ones).
units() {
  python3 -c '
import json, re, sys
for e in json.load(open(sys.argv[1])):
    f = e["file"] if e["file"].startswith("/") else e["directory"] + "/" + e["file"]
    if re.match(sys.argv[2], f): print(f)' "$db/compile_commands.json" "$ours" | sort -u
}

# The compile database, copied once into a folder of its own (db), so that a build going on
# beside the checkers (CI's next steps) cannot rewrite it under them.
db=""
need_database() {
  [ -z "$db" ] || return 0
  [ -f "$build_dir/compile_commands.json" ] || BUILD_DIR="$build_dir" scripts/build.sh
  db="$(mktemp -d)"
  cp "$build_dir/compile_commands.json" "$db/"
}
trap '[ -z "$db" ] || rm -rf "$db"' EXIT

# The tree's files with these endings (what git knows or would add; without git, what is not
# built or installed).
sources() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files --cached --others --exclude-standard -- "${@/#/*}"
  else
    local names=() e
    for e in "$@"; do names+=(-o -name "*$e"); done
    find . \( -path './build*' -o -path './node_modules' -o -path './.git' \) -prune -o -type f \( "${names[@]:1}" \) -print |
      sed 's|^\./||'
  fi
}

run_format() {
  mapfile -t files < <(sources .cpp .hpp .h)
  clang-format-16 --dry-run -Werror "${files[@]}"
}

run_tidy() {
  need_database
  local log
  log="$(mktemp)"
  # Each unit's own output, whole; the tool's own chatter (the commands, how many warnings it
  # left out as not ours) goes.
  if run-clang-tidy-16 -quiet -j "$jobs" -p "$db" -header-filter="$ours" "$ours" >"$log" 2>&1; then
    rm -f "$log"
    return 0
  fi
  grep -v -e '^clang-tidy-16 ' -e '^Suppressed [0-9]* warnings' -e '^Use -header-filter' \
    -e '^[0-9]* warnings\( and [0-9]* errors\)\? generated' "$log" || true
  rm -f "$log"
  return 1
}

# Where the co_await matcher finds a braced temporary, as file:line, once each; the arguments
# are clang-query's (files, then a database or compiler arguments).
braced_in_co_await() {
  clang-query-16 -f tests/lint/braced_temporary_in_co_await.query "$@" 2>&1 |
    sed -n 's/^\(\/[^:]*:[0-9]*\):[0-9]*: note: "braced" binds here$/\1/p' | sort -u
}

run_coroutines() {
  # First on its fixture, so that a matcher that no longer finds anything cannot pass the tree.
  local fixture="$root/tests/lint/braced_temporary_in_co_await.cpp" want got
  want="$(grep -n '// flagged$' "$fixture" | cut -d: -f1 | sed "s|^|$fixture:|" | sort -u)"
  got="$(braced_in_co_await "$fixture" -- -std=c++20)"
  if [ "$got" != "$want" ]; then
    printf 'lint: the co_await matcher found in its fixture:\n%s\nwhere it should find:\n%s\n' "${got:-nothing}" "$want"
    return 1
  fi
  need_database
  # The units that hold a co_await or include a header of ours that does (a word search only
  # picks the units; the parser judges them), a few to each clang-query.
  local -a headers picked
  mapfile -t headers < <(sources .hpp | xargs -r grep -lw co_await | xargs -rn1 basename)
  mapfile -t picked < <(units | xargs -r grep -lw -e co_await "${headers[@]/#/-e}")
  [ ${#picked[@]} -gt 0 ] || return 0
  export -f braced_in_co_await
  # shellcheck disable=SC2016 # the inner shell expands its own arguments
  got="$(printf '%s\n' "${picked[@]}" |
    xargs -P "$jobs" -n 3 bash -c 'braced_in_co_await "$@" -p "$0" --extra-arg=-DASIO_HAS_CO_AWAIT=1' "$db" |
    sort -u)"
  if [ -n "$got" ]; then
    printf 'lint: a braced temporary inside a co_await (name it, then co_await std::move(it)):\n%s\n' "$got"
    return 1
  fi
}

run_eslint() {
  # The packages, as the page's build installs them.
  if [ package-lock.json -nt node_modules/.package-lock.json ]; then npm ci --no-audit --no-fund; fi
  npx --no-install eslint --max-warnings 0 .
}

run_shell() {
  local -a files
  mapfile -t files < <(sources .sh)
  shellcheck -x "${files[@]}" .ci/run
}

failed=()
for part in "$@"; do
  t=$SECONDS
  if "run_$part"; then
    echo "lint: $part passed ($((SECONDS - t)) s)"
  else
    echo "lint: $part FAILED ($((SECONDS - t)) s)"
    failed+=("$part")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "lint: failed: ${failed[*]}"
  exit 1
fi
