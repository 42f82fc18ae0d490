#!/usr/bin/env bash
# Runs the libFuzzer targets one after another, each for SECONDS (default 600), on a copy of
# its seed corpus, and prints each run's last lines (executions, cov, ft). The corpus a run
# grows is kept in BQ_FUZZ_RUNS/<target>/corpus; a crash's input lands beside it and fails the
# script (after the other targets ran).
#   scripts/fuzz.sh [SECONDS] [TARGET...]    (the targets must be built in BQ_FUZZ_BUILD)
#   BQ_FUZZ_BUILD=build/fuzz  the build folder of a BQ_BUILD_FUZZERS=ON configuration
#   BQ_FUZZ_RUNS=build/fuzz-runs  where the runs keep their corpora, logs and crash inputs
#   BQ_FUZZ_JOBS=1  how many targets run at once (each is one process)
set -uo pipefail
cd "$(dirname "$0")/.." || exit 2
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

JOBS=${BQ_FUZZ_JOBS:-1}

# Runs one target; its result lands in $run/result (ok or FAILED) and its summary in
# $run/summary.txt, printed once all targets have run.
fuzz_one() {
  local target=$1 run=$2
  # One process per target (no -jobs: the machine is shared); -close_fd_mask=1 drops the
  # targets' debug log lines on standard output.
  if nice -n 10 "$BUILD/fuzz/$target" -max_total_time="$SECONDS_PER_TARGET" -close_fd_mask=1 \
       -print_final_stats=1 -artifact_prefix="$run/" "$run/corpus" >"$run/log.txt" 2>&1; then
    echo ok >"$run/result"
  else
    echo "FAILED (see $run/log.txt)" >"$run/result"
  fi
  # -a: a log may quote a crash's input, which need not be text.
  {
    grep -aE '^#[0-9]+' "$run/log.txt" | tail -1
    grep -aE '^(stat::number_of_executed_units|stat::peak_rss_mb|Done )' "$run/log.txt"
  } >"$run/summary.txt"
}

failed=()
runs=()
for target in "${TARGETS[@]}"; do
  if [ ! -x "$BUILD/fuzz/$target" ]; then
    echo "=== $target: not built in $BUILD" >&2
    failed+=("$target")
    continue
  fi
  mkdir -p "$RUNS/$target/corpus"
  # Absolute: a target may change its current directory.
  run=$(cd "$RUNS/$target" && pwd)
  rm -f "$run/result"
  cp -r "fuzz/corpus/$target/." "$run/corpus/"
  runs+=("$target:$run")
  while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do wait -n || true; done
  fuzz_one "$target" "$run" &
done
wait
for entry in "${runs[@]}"; do
  target=${entry%%:*}
  run=${entry#*:}
  echo "=== $target: $SECONDS_PER_TARGET s"
  result=$(cat "$run/result" 2>/dev/null || echo "FAILED (no result)")
  echo "$result"
  [ "$result" = ok ] || failed+=("$target")
  cat "$run/summary.txt" 2>/dev/null
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "Failed: ${failed[*]}" >&2
  exit 1
fi
echo "All fuzz runs passed: ${TARGETS[*]}"
