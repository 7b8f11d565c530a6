#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz", clang) and runs each for a bounded time from its
# seed corpus; any finding fails. FUZZ_SECONDS sets the time per target (default 10).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${FUZZ_SECONDS:-10}"
build_dir=build-fuzz
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "${JOBS:-$(nproc)}"

work="$build_dir/fuzz-work"
rm -rf "$work"
mkdir -p "$work"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
failed=()
for corpus in tests/fuzz/corpus/*/; do
  name="$(basename "$corpus")"
  bin="$build_dir/tests/fuzz/fuzz_$name"
  if [ ! -x "$bin" ]; then
    echo "fuzz: no target for corpus $name" >&2
    failed+=("$name")
    continue
  fi
  dict=()
  [ -f "tests/fuzz/$name.dict" ] && dict=(-dict="tests/fuzz/$name.dict")
  mkdir -p "$work/$name/new" "$work/$name/artifacts"
  echo "fuzz: $name for ${seconds}s"
  # New inputs go to the scratch folder first named; the committed seeds stay as they are.
  # A <name>.dict beside the target gives libFuzzer tokens to try.
  if ! "$bin" "$work/$name/new" "$corpus" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len=8192 -print_final_stats=1 -artifact_prefix="$work/$name/artifacts/" "${dict[@]}" \
      >"$work/$name/log" 2>&1; then
    tail -n 60 "$work/$name/log" >&2
    failed+=("$name")
  else
    grep -E '^stat::number_of_executed_units|^Done' "$work/$name/log" | tr '\n' ' '
    echo
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings or failures in: ${failed[*]} (inputs under $work)" >&2
  exit 1
fi
echo "fuzz: all targets ran clean"
