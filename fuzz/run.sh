#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each for a bounded time.
#
#   fuzz/run.sh [SECONDS] [TARGET...]
#
# SECONDS per target (default 60), all targets side by side; TARGETs are names like json_fuzz
# (default: all).
# Each target starts from a copy of its seed corpus (fuzz/corpus/<target>/), so the
# repository's corpus never grows here. Exits non-zero when any target reports a crash,
# a leak, a timeout, running out of memory or a sanitizer error; the input that did it
# is kept under build/fuzz/findings/<target>/ and its path printed.
#
# Environment: FUZZ_BUILD (build dir, default build/fuzz), FUZZ_JOBS (parallel build
# jobs, default 6), FUZZ_WORKERS (parallel fuzzing processes per target, default 1),
# FUZZ_ARGS (extra libFuzzer flags).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
shift || true
build="${FUZZ_BUILD:-$root/build/fuzz}"
jobs="${FUZZ_JOBS:-6}"
workers="${FUZZ_WORKERS:-1}"

if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -lt 1 ]; then
  echo "usage: $0 [SECONDS] [TARGET...]" >&2
  exit 2
fi

cc="${CC_FUZZ:-clang-14}"
cxx="${CXX_FUZZ:-clang++-14}"
cmake -S "$root" -B "$build" -G Ninja -DCARVO_FUZZ=ON -DCARVO_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build "$build" --target fuzz_all -j "$jobs"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in "$root"/fuzz/*_fuzz.cc; do
    targets+=("$(basename "$src" .cc)")
  done
fi

# Leaks are findings; UBSan halts at its first report but for the suppressed ones.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:halt_on_error=1:abort_on_error=1:allocator_may_return_null=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1:suppressions=$root/fuzz/ubsan.supp}"

work="$(mktemp -d "${TMPDIR:-/tmp}/carvo-fuzz-run.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# One target's run: the verdict goes to $work/<target>.verdict, its log under findings/.
run_target() {
  local t="$1" bin="$build/fuzz/$1" corpus="$work/$1" findings="$build/findings/$1"
  if [ ! -x "$bin" ]; then
    echo "fuzz: no target $t" >&2
    echo fail >"$work/$t.verdict"
    return
  fi
  mkdir -p "$corpus" "$findings"
  if [ -d "$root/fuzz/corpus/$t" ]; then
    cp -r "$root/fuzz/corpus/$t/." "$corpus/"
  fi
  local dict=()
  if [ -f "$root/fuzz/$t.dict" ]; then
    dict=(-dict="$root/fuzz/$t.dict")
  fi
  local parallel=()
  if [ "$workers" -gt 1 ]; then
    parallel=(-fork="$workers" -ignore_crashes=0 -ignore_timeouts=0 -ignore_ooms=0)
  fi
  local log="$findings/run.log" rc
  # shellcheck disable=SC2086
  set +e
  "$bin" "$corpus" "${dict[@]}" "${parallel[@]}" -max_total_time="$seconds" -timeout=30 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$findings/" \
    ${FUZZ_ARGS:-} >"$log" 2>&1
  rc=$?
  set -e
  # A sanitizer line is a finding even if the process managed to exit cleanly.
  if [ $rc -ne 0 ] || grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:' "$log"; then
    echo "fail $rc" >"$work/$t.verdict"
  else
    echo ok >"$work/$t.verdict"
  fi
}

# The targets run side by side (one core each), so the whole pass takes about SECONDS.
for t in "${targets[@]}"; do
  echo "fuzz: $t for ${seconds}s"
  run_target "$t" &
done
wait

failed=()
for t in "${targets[@]}"; do
  log="$build/findings/$t/run.log"
  [ -f "$log" ] && { echo "--- $t"; grep -E '^(stat::number_of_executed_units|stat::average_exec_per_sec|#[0-9]+ +DONE)' "$log" || true; }
  if ! grep -q '^ok' "$work/$t.verdict" 2>/dev/null; then
    echo "fuzz: $t FAILED ($(cat "$work/$t.verdict" 2>/dev/null)); log $log" >&2
    [ -f "$log" ] && { grep -E 'ERROR:|runtime error:|SUMMARY:|Test unit written to' "$log" | head -20 >&2 || true; }
    failed+=("$t")
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz: findings in: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: all targets clean"
