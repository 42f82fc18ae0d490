#!/usr/bin/env bash
# Runs the libFuzzer targets one after another, each for SECONDS (default 600), on a copy of
# its seed corpus, and prints each run's last lines (executions, cov, ft). The corpus a run
# grows is kept in BQ_FUZZ_RUNS/<target>/corpus; a crash's input lands beside it and fails the
# script (after the other targets ran).
#   scripts/fuzz.sh [SECONDS] [TARGET...]    (the targets must be built in BQ_FUZZ_BUILD)
#   BQ_FUZZ_BUILD=build/fuzz  the build folder of a BQ_BUILD_FUZZERS=ON configuration
#   BQ_FUZZ_RUNS=build/fuzz-runs  where the runs keep their corpora, logs and crash inputs
set -uo pipefail
cd "$(dirname "$0")/.."
SECONDS_PER_TARGET=${1:-600}
shift $(($# > 0 ? 1 : 0))
BUILD=${BQ_FUZZ_BUILD:-build/fuzz}
RUNS=${BQ_FUZZ_RUNS:-build/fuzz-runs}
TARGETS=("$@")
if [ ${#TARGETS[@]} -eq 0 ]; then
  TARGETS=(frame_reader_fuzz dispatcher_fuzz proxy_response_fuzz update_feed_fuzz
           lscpu_parser_fuzz install_log_fuzz machine_certificate_fuzz file_names_fuzz)
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-"detect_leaks=1:abort_on_error=1"}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-"halt_on_error=1:print_stacktrace=1"}

failed=()
for target in "${TARGETS[@]}"; do
  program="$BUILD/fuzz/$target"
  if [ ! -x "$program" ]; then
    echo "=== $target: not built in $BUILD" >&2
    failed+=("$target")
    continue
  fi
  mkdir -p "$RUNS/$target/corpus"
  # Absolute: a target may change its current directory.
  run=$(cd "$RUNS/$target" && pwd)
  cp -r "fuzz/corpus/$target/." "$run/corpus/"
  echo "=== $target: $SECONDS_PER_TARGET s"
  # One process (no -jobs: the machine is shared); -close_fd_mask=1 drops the targets' debug log
  # lines on standard output.
  if nice -n 10 "$program" -max_total_time="$SECONDS_PER_TARGET" -close_fd_mask=1 \
       -print_final_stats=1 -artifact_prefix="$run/" "$run/corpus" >"$run/log.txt" 2>&1; then
    echo "ok"
  else
    echo "FAILED (see $run/log.txt)"
    failed+=("$target")
  fi
  # -a: a log may quote a crash's input, which need not be text.
  grep -aE '^#[0-9]+' "$run/log.txt" | tail -1
  grep -aE '^(stat::number_of_executed_units|stat::peak_rss_mb|Done )' "$run/log.txt"
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "Failed: ${failed[*]}" >&2
  exit 1
fi
echo "All fuzz runs passed: ${TARGETS[*]}"
