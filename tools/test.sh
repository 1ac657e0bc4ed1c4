#!/usr/bin/env bash
# Builds and runs every test: a normal build, then an AddressSanitizer +
# UndefinedBehaviorSanitizer build, then ThreadSanitizer over the threading tests, then
# every fuzz target for FUZZ_SECONDS (default 60) each.
# Usage: tools/test.sh [normal|asan|tsan|fuzz ...]   (default: all)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
configs=("$@")
[ ${#configs[@]} -gt 0 ] || configs=(normal asan tsan fuzz)

for c in "${configs[@]}"; do
  if [ "$c" = fuzz ]; then
    echo "=== fuzz targets ==="
    FUZZ_JOBS=$jobs bash fuzz/run.sh "${FUZZ_SECONDS:-60}"
    continue
  fi
  case $c in
    normal) flags=(); filter=() ;;
    asan) flags=(-DCARVO_SANITIZE=ON); filter=() ;;
    tsan) flags=(-DCARVO_TSAN=ON); filter=(-L tsan) ;;
    *) echo "unknown configuration $c"; exit 2 ;;
  esac
  dir=build/$c
  echo "=== $c build ==="
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCARVO_WERROR=ON "${flags[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "=== $c tests ==="
  if [ "$c" = tsan ]; then
    # Only the threading tests (label "tsan", the *_mt_test.cc files): the rest gain
    # nothing from the slow thread checks.
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
      ctest --test-dir "$dir" --output-on-failure -j "$jobs" -L tsan || exit 1
  else
    ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
      ctest --test-dir "$dir" --output-on-failure -j "$jobs"
  fi
done
