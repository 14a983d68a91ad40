#!/usr/bin/env bash
# Builds the benchmarks of the test build (release-type, RelWithDebInfo), runs
# them and prints one table of every figure and ratio:
#   acl_bench, dispatch_bench, decode_bench (Google Benchmark);
#   roundtrip_bench, events_bench, startup_bench and image_reply_bench in real
#   windows, inside tests/e2e/sandbox.sh (a display, the test hosts, the test CA,
#   a session bus).
#
#   tools/bench.sh [--short]
#
# --short runs each benchmark briefly (a few hundred calls, two starts of each
# kind): CI runs it so that a benchmark that breaks is caught; its figures are not
# for the README. PELTO_BENCH_BUILD_DIR=DIR builds in DIR instead of build/test.
#
# It fails when a benchmark fails (its errors are shown), when an expected figure
# is missing, when two figures have the same name or when a figure is no number.
# Every full run that passes is added to the history file
# (PELTO_BENCH_HISTORY, else bench-history.tsv in the build folder: date, commit,
# machine, figure, value, unit), and the table shows beside each figure of this
# run the median and the range of the day's full runs on this machine: that median
# is the figure to cite.
set -euo pipefail
cd "$(dirname "$0")/.."

short=0
if [ "${1:-}" = "--short" ]; then short=1; fi
if [ "$short" -eq 0 ]; then bash tools/setup-deps.sh test; fi

build_dir=${PELTO_BENCH_BUILD_DIR:-build/test}
history=${PELTO_BENCH_HISTORY:-$build_dir/bench-history.tsv}
cmake --preset test -B "$build_dir" >/dev/null
cmake --build "$build_dir" -j "$(nproc)" --target acl_bench dispatch_bench decode_bench roundtrip_bench \
  events_bench startup_bench image_reply_bench bare_webview pelto-amber-tide-relay

# Every figure the benchmarks must print; a missing one fails the run.
expected=(
  "BM_JudgePermittedFirstCallOfAPage"
  "BM_JudgeRefusedFirstCallOfAPage"
  "BM_JudgePermittedCallRememberedAnswers"
  "BM_JudgeRefusedCallRememberedAnswers"
  "BM_LookupKnownNames"
  "BM_LookupKnownNames, allocs_per_lookup"
  "BM_LookupUnknownNames"
  "BM_LookupUnknownNames, allocs_per_lookup"
  "BM_DecodeOneLine"
  "BM_DecodeOneLine, text read"
  "BM_DecodeOneLine, data_rate"
  "BM_DecodeOneLine, text_MB"
  "BM_DecodeLinesOf76"
  "BM_DecodeLinesOf76, text read"
  "BM_DecodeLinesOf76, data_rate"
  "BM_DecodeLinesOf76, text_MB"
  "round trip: shell tts_available (app dispatcher)"
  "round trip: shell tts_available (app dispatcher) / bare script message, constant reply"
  "round trip: shell tts_available (app dispatcher) / bare message of the shell's shape, read, answered, reply parsed"
  "round trip: shell plugin:app|version (shell group)"
  "round trip: shell plugin:app|version (shell group) / bare script message, constant reply"
  "round trip: shell plugin:app|version (shell group) / bare message of the shell's shape, read, answered, reply parsed"
  "round trip: bare script message, constant reply"
  "round trip: bare message of the shell's shape, read, answered, reply parsed"
  "round trip: shell pelto_update_chunk, 2 MiB"
  "round trip: shell pelto_update_chunk, 2 MiB / bare message, same text as bytes, decoded, appended"
  "round trip: shell channel only, same text"
  "round trip: shell channel only, same text / bare message, same text as bytes, constant reply"
  "round trip: bare message, same text as bytes, decoded, appended"
  "round trip: bare message, same text as bytes, constant reply"
  "round trip: bare message, same text never read, constant reply"
  "chunk: the page's JSON.stringify of the chunk's arguments"
  "chunk: the page's TextEncoder of the same text"
  "chunk: the engine's conversion of the text to bytes (bare read less bare unread)"
  "chunk: decode and append (bare decoded and appended less bare read)"
  "chunk: the shell's decode, append and progress event (shell chunk less shell channel only)"
  "chunk: the shell over the bare baseline (shell chunk less bare decoded and appended)"
  "event to 1 window(s): shell"
  "event to 1 window(s): bare script evaluation"
  "event to 1 window(s): shell / bare"
  "event to 4 window(s): shell"
  "event to 4 window(s): bare script evaluation"
  "event to 4 window(s): shell / bare"
  "event to 16 window(s): shell"
  "event to 16 window(s): bare script evaluation"
  "event to 16 window(s): shell / bare"
  "cold start to first paint: shell"
  "cold start to first paint: bare webview"
  "cold start to first paint: shell / bare"
  "cold start step, shell: program loaded (spawn to main)"
  "cold start step, shell: configuration"
  "cold start step, shell: toolkit and shell core"
  "cold start step, shell: sign-in hand-off"
  "cold start step, shell: installer-language probe"
  "cold start step, shell: main window and webview, load requested"
  "cold start step, shell: load requested to first paint"
  "cold start step, bare webview: program loaded (spawn to main)"
  "cold start step, bare webview: toolkit"
  "cold start step, bare webview: window and webview, load requested"
  "cold start step, bare webview: load requested to first paint"
  "cold start: the shell's steps before the load (configuration, hand-off, probe)"
  "cold start: load requested to first paint, shell less bare (extension, page scripts)"
  "idle memory, process tree PSS: shell"
  "idle memory, process tree PSS: bare webview"
  "idle memory, PSS: shell / bare"
  "idle memory, process tree private: shell"
  "idle memory, process tree private: bare webview"
  "idle memory, private: shell / bare"
  "idle memory over the bare engine: program process"
  "idle memory over the bare engine: program process, program file"
  "idle memory over the bare engine: program process, libsecret and libgcrypt"
  "idle memory over the bare engine: program process, heap and anonymous memory"
  "idle memory over the bare engine: program process, libcurl"
  "idle memory over the bare engine: program process, ICU data"
  "idle memory over the bare engine: web process"
  "idle memory over the bare engine: web process, JavaScriptCore"
  "idle memory over the bare engine: web process, WebKit"
  "idle memory over the bare engine: web process, heap and anonymous memory"
  "idle memory over the bare engine: network process"
  "signed-in start to first paint: shell"
  "signed-in start to first paint: bare webview at the hand-off address"
  "signed-in start to first paint: shell / bare"
  "signed-in start: the shell's hand-off (record read, two requests, record stored)"
  "signed-in start: the two requests at the fake (refresh's arrival to ticket's answer)"
  "signed-in start: the shell less the two requests"
  "signed-in start: the shell less the two requests / bare"
  "signed-in start: the shell less its hand-off / bare"
  "pixel answer, 1 at once: shell RSS rise"
  "pixel answer, 1 at once: longest main-loop stall"
  "pixel answer, 1 at once: a small call sent behind"
  "pixel answer, BURST at once: shell RSS rise"
  "pixel answer, BURST at once: longest main-loop stall"
  "pixel answer, BURST at once: a small call sent behind"
)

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
# The burst's figures carry its size in their names.
expected=("${expected[@]/BURST/${image_reply[1]}}")

failed=0
benches=()
# run NAME CMD...: its output to $out/NAME.out, its errors to $out/NAME.err; a
# failure is counted and its errors shown.
run() {
  local name=$1 rc=0
  shift
  echo "== $name"
  benches+=("$name")
  "$@" >"$out/$name.out" 2>"$out/$name.err" || rc=$?
  if [ "$rc" -ne 0 ]; then
    echo "bench: $name failed (exit $rc); its errors:" >&2
    sed 's/^/  /' "$out/$name.err" >&2
    failed=$((failed + 1))
  fi
}

for b in acl_bench dispatch_bench decode_bench; do
  run "$b" "$build_dir/bench/$b" "${gbench[@]}" --benchmark_format=csv
done
run roundtrip_bench $SUDO bash tests/e2e/sandbox.sh "$build_dir/bench/roundtrip_bench" "${roundtrip[@]}"
run events_bench $SUDO bash tests/e2e/sandbox.sh "$build_dir/bench/events_bench" "${events[@]}"
run startup_bench $SUDO bash tests/e2e/sandbox.sh "$build_dir/bench/startup_bench" \
  --shell "$build_dir/src/main/pelto-amber-tide-relay" --bare "$build_dir/bench/bare_webview" "${startup[@]}"
run image_reply_bench $SUDO bash tests/e2e/sandbox.sh "$build_dir/bench/image_reply_bench" "${image_reply[@]}"

# Google Benchmark's CSV: name,iterations,real_time,cpu_time,time_unit,bytes_per_second,
# items_per_second,label,error_occurred,error_message, then the user counters
# (medians when repeated). A benchmark that skipped with an error still exits 0.
for b in acl_bench dispatch_bench decode_bench; do
  if ! awk -F, -v bench="$b" '
    NR == 1 { for (i = 11; i <= NF; i++) { c = $i; gsub(/"/, "", c); counter[i] = c }; next }
    {
      name = $1; gsub(/"/, "", name)
      if ($9 == "true") {
        message = $0; sub(/^[^,]*,[^,]*,[^,]*,[^,]*,[^,]*,[^,]*,[^,]*,[^,]*,[^,]*,/, "", message)
        printf "bench: %s: %s: %s\n", bench, name, message > "/dev/stderr"
        error = 1
        next
      }
      if (name ~ /_(mean|stddev|cv)$/) next
      sub(/_median$/, "", name)
      printf "RESULT\t%s\t%.1f\t%s\n", name, $3, $5
      if ($6 != "") printf "RESULT\t%s, text read\t%.0f\tMB/s\n", name, $6 / 1e6
      for (i = 11; i <= NF; i++) {
        if ($i == "") continue
        if (counter[i] ~ /_rate$/) printf "RESULT\t%s, %s\t%.0f\tMB/s\n", name, counter[i], $i / 1e6
        else printf "RESULT\t%s, %s\t%.3g\t\n", name, counter[i], $i
      }
    }
    END { exit error }' "$out/$b.out" >"$out/$b.results"; then
    failed=$((failed + 1))
  fi
done
for b in roundtrip_bench events_bench startup_bench image_reply_bench; do
  grep '^RESULT' "$out/$b.out" >"$out/$b.results" || true
done

# The table in the benchmarks' own order, every line kept.
for b in "${benches[@]}"; do cat "$out/$b.results"; done | cut -f2- >"$out/table.tsv"
cut -f1 "$out/table.tsv" >"$out/names.txt"
printf '%s\n' "${expected[@]}" >"$out/expected.txt"
if dup=$(sort "$out/names.txt" | uniq -d) && [ -n "$dup" ]; then
  echo "bench: figures named more than once:" >&2
  sed 's/^/  /' <<<"$dup" >&2
  failed=$((failed + 1))
fi
if bad=$(awk -F'\t' '$2 !~ /^-?[0-9]+(\.[0-9]+)?([eE][-+]?[0-9]+)?$/' "$out/table.tsv") && [ -n "$bad" ]; then
  echo "bench: figures that are no number:" >&2
  sed 's/^/  /' <<<"$bad" >&2
  failed=$((failed + 1))
fi
while IFS= read -r figure; do
  if ! grep -qxF -- "$figure" "$out/names.txt"; then
    echo "bench: missing figure: $figure" >&2
    failed=$((failed + 1))
  fi
done <"$out/expected.txt"
while IFS= read -r figure; do
  if ! grep -qxF -- "$figure" "$out/expected.txt"; then
    echo "bench: a figure that is not in this script's expected list: $figure" >&2
  fi
done <"$out/names.txt"

day=$(date -u +%Y-%m-%d)
machine="$(hostname), $(nproc) cores"
commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
if [ -n "$(git status --porcelain 2>/dev/null)" ]; then commit="$commit+changes"; fi

echo
if [ "$short" -eq 1 ] || [ "$failed" -ne 0 ]; then
  echo "Benchmarks of $day, $machine, commit $commit$([ "$short" -eq 1 ] && echo ', short run')"
  awk -F'\t' '{ printf "  %-112s %12s %s\n", $1, $2, $3 }' "$out/table.tsv"
else
  mkdir -p "$(dirname "$history")"
  awk -F'\t' -v day="$day" -v commit="$commit" -v machine="$machine" \
    '{ printf "%s\t%s\t%s\t%s\t%s\t%s\n", day, commit, machine, $1, $2, $3 }' "$out/table.tsv" >>"$history"
  # The median and the range of each figure over the day's full runs on this machine.
  awk -F'\t' -v day="$day" -v machine="$machine" '$1 == day && $3 == machine { print $4 "\t" $5 }' "$history" |
    sort -t$'\t' -k1,1 -k2,2g |
    awk -F'\t' '
      function flush() {
        if (n) printf "%s\t%s\t%s\t%s\t%d\n", name, (n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2), v[1], v[n], n
      }
      $1 != name { flush(); name = $1; n = 0 }
      { v[++n] = $2 }
      END { flush() }' >"$out/medians.tsv"
  runs=$(awk -F'\t' '{ if ($5 > n) n = $5 } END { print n + 0 }' "$out/medians.tsv")
  echo "Benchmarks of $day, $machine, commit $commit: this run, and the median and range of the day's" \
    "$runs full run(s) on this machine"
  printf "  %-112s %12s %12s %23s %5s %s\n" "figure" "this run" "day median" "day range" "runs" "unit"
  # The day's figures with as many decimals as this run's.
  awk -F'\t' 'NR == FNR { median[$1] = $2; low[$1] = $3; high[$1] = $4; count[$1] = $5; next }
    { d = index($2, ".") ? length($2) - index($2, ".") : 0
      range = sprintf("%.*f to %.*f", d, low[$1], d, high[$1])
      printf "  %-112s %12s %12.*f %23s %5d %s\n", $1, $2, d, median[$1], range, count[$1], $3 }' \
    "$out/medians.tsv" "$out/table.tsv"
  echo "(history: $history)"
fi

if [ "$failed" -ne 0 ]; then
  echo "bench: $failed failure(s)" >&2
  exit 1
fi
