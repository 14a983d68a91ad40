#!/usr/bin/env bash
# Installs what the build and the tests need, then builds and runs every test:
# the test build (unit, page-script, end-to-end, fault and stress tests), the
# sanitizer build (ASan + UBSan: unit and end-to-end tests, any report fails), the
# clang build (unit tests), the fuzz targets (their seeds, then 20 s each), a short
# run of every benchmark, and the lint checks. No test passes without running: a
# skipped, disabled or missing case fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup-deps.sh test

jobs=$(nproc)
status=0
failed=()
run() {
  echo "== $*"
  if ! "$@"; then
    status=1
    failed+=("$*")
  fi
}

run bash tools/lint.sh

cmake --preset test >/dev/null
cmake --build --preset test -j "$jobs"
run bash tools/tidy.sh build/test
run ctest --preset test

cmake --preset sanitize >/dev/null
cmake --build --preset sanitize -j "$jobs"
run ctest --preset sanitize

cmake --preset clang >/dev/null
cmake --build --preset clang -j "$jobs"
run ctest --preset clang

run bash tools/fuzz.sh 20

# Each benchmark once, briefly: a benchmark that breaks is caught here.
run bash tools/bench.sh --short

if [ "$status" -ne 0 ]; then
  echo "test: failed steps:" >&2
  printf '  %s\n' "${failed[@]}" >&2
fi
exit $status
