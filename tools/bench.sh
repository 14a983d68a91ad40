#!/usr/bin/env bash
# Builds the benchmarks of the test build (release-type, RelWithDebInfo), runs
# them and prints one table of every figure and ratio:
#   acl_bench, dispatch_bench, decode_bench (Google Benchmark);
#   roundtrip_bench, events_bench, startup_bench and image_reply_bench in real
#   windows, inside tests/e2e/sandbox.sh (a display, the test hosts, the test CA).
#
#   tools/bench.sh [--short]
#
# --short runs each benchmark briefly (a few hundred calls, two starts): CI runs
# it so that a benchmark that breaks is caught; its figures are not for the
# README. PELTO_BENCH_BUILD_DIR=DIR builds in DIR instead of build/test.
set -euo pipefail
cd "$(dirname "$0")/.."

short=0
if [ "${1:-}" = "--short" ]; then short=1; fi
if [ "$short" -eq 0 ]; then bash tools/setup-deps.sh test; fi

build_dir=${PELTO_BENCH_BUILD_DIR:-build/test}
cmake --preset test -B "$build_dir" >/dev/null
cmake --build "$build_dir" -j "$(nproc)" --target acl_bench dispatch_bench decode_bench roundtrip_bench \
  events_bench startup_bench image_reply_bench bare_webview pelto-amber-tide-relay

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
if [ "$short" -eq 1 ]; then
  gbench=(--benchmark_min_time=0.01)
  roundtrip=(--calls 200 --rounds 1 --warmup 20)
  events=(--rounds 10)
  startup=(--starts 1 --idle-ms 500)
  image_reply=(--burst 2)
else
  gbench=(--benchmark_repetitions=5 --benchmark_report_aggregates_only=true)
  roundtrip=(--calls 2000 --rounds 5 --warmup 300)
  events=(--rounds 200)
  startup=(--starts 10 --idle-ms 3000)
  image_reply=(--burst 20)
fi

for b in acl_bench dispatch_bench decode_bench; do
  echo "== $b"
  "$build_dir/bench/$b" "${gbench[@]}" --benchmark_format=csv >"$out/$b.csv"
done
echo "== roundtrip_bench"
$SUDO bash tests/e2e/sandbox.sh "$build_dir/bench/roundtrip_bench" "${roundtrip[@]}" >"$out/roundtrip.txt" 2>/dev/null
echo "== events_bench"
$SUDO bash tests/e2e/sandbox.sh "$build_dir/bench/events_bench" "${events[@]}" >"$out/events.txt" 2>/dev/null
echo "== startup_bench"
$SUDO bash tests/e2e/sandbox.sh "$build_dir/bench/startup_bench" --shell "$build_dir/src/main/pelto-amber-tide-relay" \
  --bare "$build_dir/bench/bare_webview" "${startup[@]}" >"$out/startup.txt" 2>/dev/null

echo "== image_reply_bench"
$SUDO bash tests/e2e/sandbox.sh "$build_dir/bench/image_reply_bench" "${image_reply[@]}" >"$out/image_reply.txt" 2>/dev/null

# Google Benchmark's CSV: name,iterations,real_time,cpu_time,time_unit,bytes_per_second,...
# (medians when repeated). Its figures join the programs' own RESULT lines.
for f in "$out"/*.csv; do
  awk -F, 'NR > 1 && $1 !~ /_(mean|stddev|cv)"?$/ {
    name = $1; gsub(/"/, "", name); sub(/_median$/, "", name)
    printf "RESULT\t%s\t%.1f\t%s\n", name, $3, $5
    if ($6 != "") printf "RESULT\t%s, text read\t%.0f\tMB/s\n", name, $6 / 1e6
  }' "$f" >>"$out/results.txt"
done
cat "$out"/*.txt | grep '^RESULT' | sort -u -t$'\t' -k2,2 >"$out/table.txt" || true
for figure in roundtrip events startup image_reply; do
  if ! grep -q '^RESULT' "$out/$figure.txt"; then
    echo "bench: ${figure}_bench gave no figures" >&2
    exit 1
  fi
done

echo
echo "Benchmarks of $(date -u +%Y-%m-%d), $(nproc) cores$([ "$short" -eq 1 ] && echo ', short run')"
awk -F'\t' '{ printf "  %-96s %12s %s\n", $2, $3, $4 }' "$out/table.txt"
