#!/usr/bin/env bash
# Sets everything up and runs every test: a plain build, one with
# AddressSanitizer+UBSan and one with ThreadSanitizer. Any failure or sanitizer report fails it.
# A fourth build (clang) runs each fuzz target for 20 seconds; any crash fails it.
# A second run builds in the folders of the first, so only what changed is built again.
# Every build runs; the command fails at the end if any of them failed.
#   BQ_CLEAN=1  start from empty build folders
#   BQ_SUITES="plain tsan"  run only some of the builds
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh --test

JOBS=$(nproc)
SUITES=${BQ_SUITES:-"plain asan tsan fuzz"}
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

run_suite() {
  local name=$1
  shift
  local dir="build/test-$name"
  if [ "${BQ_CLEAN:-0}" = 1 ]; then rm -rf "$dir"; fi
  echo "=== $name build ==="
  # Called in a condition, where set -e does not act: each step says itself when it failed.
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBQ_WERROR=ON "$@" >/dev/null || return 1
  local start=$SECONDS
  cmake --build "$dir" -j"$JOBS" || return 1
  echo "=== $name tests (built in $((SECONDS - start)) s) ==="
  start=$SECONDS
  (cd "$dir" && ctest --output-on-failure -j"$JOBS" --timeout 600) || return 1
  echo "=== $name tests passed in $((SECONDS - start)) s ==="
}

# Only the fuzz targets and the libraries they link are built.
run_fuzz() {
  local dir="build/test-fuzz"
  if [ "${BQ_CLEAN:-0}" = 1 ]; then rm -rf "$dir"; fi
  echo "=== fuzz build ==="
  CC=clang-14 CXX=clang++-14 cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBQ_WERROR=ON \
    -DBQ_BUILD_FUZZERS=ON -DBQ_BUILD_BENCHMARKS=OFF >/dev/null || return 1
  cmake --build "$dir" -j"$JOBS" --target bq_fuzzers || return 1
  echo "=== fuzz runs ==="
  BQ_FUZZ_BUILD="$dir" BQ_FUZZ_RUNS="$dir/runs" scripts/fuzz.sh 20 || return 1
}

# Every build runs even when an earlier one failed, so one run shows all that is wrong.
failed=""
for suite in $SUITES; do
  case "$suite" in
    plain) run_suite plain || failed="$failed $suite" ;;
    asan) run_suite asan -DBQ_ENABLE_ASAN=ON -DBQ_BUILD_BENCHMARKS=OFF || failed="$failed $suite" ;;
    tsan) run_suite tsan -DBQ_ENABLE_TSAN=ON -DBQ_BUILD_BENCHMARKS=OFF || failed="$failed $suite" ;;
    fuzz) run_fuzz || failed="$failed $suite" ;;
    *) echo "unknown suite: $suite" >&2; exit 2 ;;
  esac
done
if [ -n "$failed" ]; then
  echo "Test builds failed:$failed (of: $SUITES)" >&2
  exit 1
fi
echo "All test builds passed: $SUITES"
