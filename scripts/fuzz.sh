#!/usr/bin/env bash
# Builds the libFuzzer targets (they live in the ASan build, preset "asan", clang 16) and runs
# each for a bounded time from its seed corpus; any finding fails. FUZZ_SECONDS sets the time per
# target (default 10). The targets run side by side, JOBS at a time (all cores by default): each
# is one process on one core, so each still gets its whole time.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${FUZZ_SECONDS:-10}"
jobs="${JOBS:-$(nproc)}"
build_dir=build-asan
scripts/install-deps.sh fuzz
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"

work="$build_dir/fuzz-work"
rm -rf "$work"
mkdir -p "$work"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# Runs one target; its outcome is the file "passed" or "failed" in its folder.
fuzz_one() {
  local name="$1" corpus="$2" bin="$build_dir/tests/fuzz/fuzz_$1" dict=()
  mkdir -p "$work/$name/new" "$work/$name/artifacts"
  if [ ! -x "$bin" ]; then
    echo "fuzz: no target for corpus $name" >"$work/$name/log"
    touch "$work/$name/failed"
    return
  fi
  # A <name>.dict beside the target gives libFuzzer tokens to try.
  [ -f "tests/fuzz/$name.dict" ] && dict=(-dict="tests/fuzz/$name.dict")
  # New inputs go to the scratch folder first named; the committed seeds stay as they are.
  if "$bin" "$work/$name/new" "$corpus" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len=8192 -print_final_stats=1 -artifact_prefix="$work/$name/artifacts/" "${dict[@]}" \
      >"$work/$name/log" 2>&1; then
    touch "$work/$name/passed"
  else
    touch "$work/$name/failed"
  fi
}

names=()
running=0
for corpus in tests/fuzz/corpus/*/; do
  name="$(basename "$corpus")"
  names+=("$name")
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  echo "fuzz: $name for ${seconds}s"
  fuzz_one "$name" "$corpus" &
  running=$((running + 1))
done
wait

failed=()
for name in "${names[@]}"; do
  if [ -f "$work/$name/passed" ]; then
    echo "fuzz: $name: $(grep -E '^stat::number_of_executed_units|^Done' "$work/$name/log" | tr '\n' ' ')"
  else
    tail -n 60 "$work/$name/log" >&2
    failed+=("$name")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings or failures in: ${failed[*]} (inputs under $work)" >&2
  exit 1
fi
echo "fuzz: all targets ran clean"
