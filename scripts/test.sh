#!/usr/bin/env bash
# Sets everything up and runs every test: a plain build, one with
# AddressSanitizer+UBSan and one with ThreadSanitizer. Any failure or sanitizer report fails it.
# A fourth build (clang) runs each fuzz target for 20 seconds; any crash fails it.
# A second run builds in the folders of the first, so only what changed is built again.
# Every build runs; the command fails at the end if any of them failed.
#   BQ_CLEAN=1  start from empty build folders
#   BQ_SUITES="plain tsan"  run only some of the builds
#   BQ_TEST_JOBS=N  how many tests run at once (default: three per core, as most of them wait
#                   on processes, sockets and timers)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh --test

JOBS=$(nproc)
TEST_JOBS=${BQ_TEST_JOBS:-$((JOBS * 3))}
SUITES=${BQ_SUITES:-"plain asan tsan fuzz"}
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

# A compiler cache makes a second run, or a run after a developer's own builds, compile only
# what changed; a first run on a fresh machine costs the same as without it.
LAUNCHER=()
if command -v ccache >/dev/null; then
  LAUNCHER=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

# Configures build/test-NAME with Ninja, line tables only (enough for every stack trace) and
# OPT as the optimisation level; the remaining arguments go to cmake.
configure() {
  local dir=$1 opt=$2
  shift 2
  # A folder configured with another generator is started afresh.
  if [ -f "$dir/CMakeCache.txt" ] && ! grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$dir/CMakeCache.txt"; then
    rm -rf "$dir"
  fi
  cmake -G Ninja -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBQ_WERROR=ON \
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$opt -g1 -DNDEBUG" \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$opt -g1 -DNDEBUG" "${LAUNCHER[@]}" "$@" >/dev/null
}

# run_suite NAME OPT CMAKE-ARGS...
run_suite() {
  local name=$1 opt=$2
  shift 2
  local dir="build/test-$name"
  if [ "${BQ_CLEAN:-0}" = 1 ]; then rm -rf "$dir"; fi
  echo "=== $name build ==="
  # Called in a condition, where set -e does not act: each step says itself when it failed.
  configure "$dir" "$opt" "$@" || return 1
  local start=$SECONDS
  cmake --build "$dir" -j"$JOBS" || return 1
  echo "=== $name tests (built in $((SECONDS - start)) s) ==="
  start=$SECONDS
  (cd "$dir" && ctest --output-on-failure -j"$TEST_JOBS" --timeout 600) || return 1
  echo "=== $name tests passed in $((SECONDS - start)) s ==="
}

# Only the fuzz targets and the libraries they link are built.
run_fuzz() {
  local dir="build/test-fuzz"
  if [ "${BQ_CLEAN:-0}" = 1 ]; then rm -rf "$dir"; fi
  echo "=== fuzz build ==="
  CC=clang-14 CXX=clang++-14 configure "$dir" -O1 -DBQ_BUILD_FUZZERS=ON -DBQ_BUILD_BENCHMARKS=OFF \
    || return 1
  local start=$SECONDS
  cmake --build "$dir" -j"$JOBS" --target bq_fuzzers || return 1
  echo "=== fuzz runs (built in $((SECONDS - start)) s) ==="
  BQ_FUZZ_BUILD="$dir" BQ_FUZZ_RUNS="$dir/runs" BQ_FUZZ_JOBS="$JOBS" scripts/fuzz.sh 20 || return 1
}

# Every build runs even when an earlier one failed, so one run shows all that is wrong.
failed=""
for suite in $SUITES; do
  case "$suite" in
    # The plain build tests the optimised code as released; the sanitizers' builds use the
    # level their makers advise, which also builds faster.
    plain) run_suite plain -O2 || failed="$failed $suite" ;;
    asan) run_suite asan -O1 -DBQ_ENABLE_ASAN=ON -DBQ_BUILD_BENCHMARKS=OFF || failed="$failed $suite" ;;
    tsan) run_suite tsan -O1 -DBQ_ENABLE_TSAN=ON -DBQ_BUILD_BENCHMARKS=OFF || failed="$failed $suite" ;;
    fuzz) run_fuzz || failed="$failed $suite" ;;
    *) echo "unknown suite: $suite" >&2; exit 2 ;;
  esac
done
if [ -n "$failed" ]; then
  echo "Test builds failed:$failed (of: $SUITES)" >&2
  exit 1
fi
echo "All test builds passed: $SUITES"
