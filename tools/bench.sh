#!/usr/bin/env bash
# Builds the benchmarks of the test build (release-type, RelWithDebInfo) and runs
# them: acl_bench, dispatch_bench and decode_bench (Google Benchmark), then
# roundtrip_bench in a real webview, inside tests/e2e/sandbox.sh, which gives it
# a display.
# PELTO_BENCH_BUILD_DIR=DIR builds in DIR instead of the preset's build/test.
# Extra arguments go to roundtrip_bench (--calls N, --rounds R).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup-deps.sh test

build_dir=${PELTO_BENCH_BUILD_DIR:-build/test}
cmake --preset test -B "$build_dir" >/dev/null
cmake --build "$build_dir" --target acl_bench dispatch_bench decode_bench roundtrip_bench -j "$(nproc)"

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

echo "== acl_bench"
"$build_dir/bench/acl_bench"
echo "== dispatch_bench"
"$build_dir/bench/dispatch_bench"
echo "== decode_bench"
"$build_dir/bench/decode_bench"
echo "== roundtrip_bench"
$SUDO bash tests/e2e/sandbox.sh "$build_dir/bench/roundtrip_bench" "$@"
