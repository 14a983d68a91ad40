#!/usr/bin/env bash
# Builds the fuzz targets (preset "fuzz": clang, libFuzzer, ASan + UBSan) and runs
# them: first each target over its seed corpus fuzz/corpus/<name> once (the
# regression inputs of earlier findings are among the seeds), then fuzzing for the
# given time. At most PELTO_FUZZ_JOBS targets (default 4) run at a time.
#
#   tools/fuzz.sh [SECONDS] [TARGET...]     default: 20 seconds, every target
#
# The targets are those that the build defines (build/fuzz/fuzz/targets); one
# without a seed corpus starts from an empty work folder. New inputs go to
# build/fuzz/work/<name>, reports and crashing inputs to build/fuzz/findings/<name>;
# the seed corpus is never written. The URL targets' seeds and new inputs then go
# through the differential check against Node's URL
# (platform/tests/url_differential.mjs; Node is needed). Exits non-zero when a
# target fails on a seed or finds anything, or the differential disagrees.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=20
if [ $# -gt 0 ] && [[ "$1" =~ ^[0-9]+$ ]]; then
  seconds=$1
  shift
fi
jobs=${PELTO_FUZZ_JOBS:-4}

cmake --preset fuzz >/dev/null
# Quiet unless the build fails; then its errors are what the reader needs.
if ! build_log=$(cmake --build --preset fuzz -j "$jobs" 2>&1); then
  echo "fuzz: the fuzz targets do not build:" >&2
  grep -E "error|FAILED" <<<"$build_log" | head -40 >&2 || true
  exit 1
fi

bin=build/fuzz/fuzz
mapfile -t all < <(grep -v '^$' "$bin/targets")
if [ ${#all[@]} -eq 0 ]; then
  echo "fuzz: the build defines no target ($bin/targets)" >&2
  exit 2
fi
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then targets=("${all[@]}"); fi
for t in "${targets[@]}"; do
  if ! printf '%s\n' "${all[@]}" | grep -qxF -- "$t" || [ ! -x "$bin/${t}_fuzz" ]; then
    echo "fuzz: no target \"$t\" (targets: ${all[*]})" >&2
    exit 2
  fi
done

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# One target: the seeds once, then fuzzing. Writes build/fuzz/findings/<t>/result.
run_target() {
  local t=$1 work=build/fuzz/work/$1 out=build/fuzz/findings/$1
  rm -rf "$work" "$out"
  mkdir -p "$work" "$out"
  local dict=()
  case $t in
    url | start_address | url_pattern | next_path) dict=(-dict=fuzz/dict/url.dict) ;;
    shared_record | api_reply | inputs | arguments) dict=(-dict=fuzz/dict/json.dict) ;;
  esac
  local seeds=0 corpus=()
  if [ -d "fuzz/corpus/$t" ]; then
    corpus=("fuzz/corpus/$t")
    seeds=$(find "fuzz/corpus/$t" -type f | wc -l)
    if ! "$bin/${t}_fuzz" -runs=0 "${dict[@]}" -artifact_prefix="$out/" "${corpus[@]}" >"$out/seeds.log" 2>&1; then
      echo "$t seeds-failed 0 0 $seeds 0 1" >"$out/result"
      return
    fi
  fi
  local status=0
  "$bin/${t}_fuzz" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 "${dict[@]}" \
    -artifact_prefix="$out/" "$work" "${corpus[@]}" >"$out/fuzz.log" 2>&1 || status=$?
  local execs rate findings
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/fuzz.log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$out/fuzz.log" | tail -1)
  findings=$(find "$out" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
    -o -name 'oom-*' -o -name 'slow-unit-*' \) | wc -l)
  if [ "$status" -ne 0 ] && [ "$findings" -eq 0 ]; then findings=1; fi
  echo "$t fuzzed ${execs:-0} ${rate:-0} $seeds $(find "$work" -type f | wc -l) $findings" >"$out/result"
}

echo "fuzz: ${#targets[@]} targets, ${seconds} s each, ${jobs} at a time"
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_target "$t" &
done
wait

status=0
printf '%-16s %12s %10s %8s %8s %9s\n' target execs exec/s seeds new findings
for t in "${targets[@]}"; do
  read -r name state execs rate seeds new findings <"build/fuzz/findings/$t/result"
  printf '%-16s %12s %10s %8s %8s %9s\n' "$name" "$execs" "$rate" "$seeds" "$new" "$findings"
  if [ "$state" = seeds-failed ]; then
    echo "  $t fails on a seed: build/fuzz/findings/$t/seeds.log" >&2
    grep -m3 -E 'PROPERTY FAILED|ERROR:|runtime error' -A1 "build/fuzz/findings/$t/seeds.log" >&2 || true
    status=1
  elif [ "$findings" -ne 0 ]; then
    echo "  $t found something: build/fuzz/findings/$t/fuzz.log" >&2
    grep -m3 -E 'PROPERTY FAILED|ERROR:|runtime error' -A1 "build/fuzz/findings/$t/fuzz.log" >&2 || true
    status=1
  fi
done

# The URL targets' second reading: Node's URL against our type, over the seeds and
# every input that the run kept.
differential=()
for t in "${targets[@]}"; do
  case $t in
    url | start_address)
      differential+=("fuzz/corpus/$t")
      if [ -n "$(ls -A "build/fuzz/work/$t")" ]; then differential+=("build/fuzz/work/$t"); fi
      ;;
  esac
done
if [ ${#differential[@]} -gt 0 ]; then
  log=build/fuzz/findings/url-differential.log
  if ! command -v node >/dev/null; then
    echo "fuzz: the URL differential needs Node, which was not found" >&2
    status=1
  elif node platform/tests/url_differential.mjs --helper "$bin/url_differential" \
    --out build/fuzz/findings/url-differential.records "${differential[@]}" >"$log" 2>&1; then
    tail -1 "$log"
  else
    echo "  the URL differential disagrees with Node: $log" >&2
    grep -m5 -A3 -E '^  "|^url differential:' "$log" >&2 || true
    status=1
  fi
fi
exit $status
