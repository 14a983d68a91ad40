#!/usr/bin/env bash
# clang-tidy over the project's own sources (tests and benchmarks aside), using the
# compile commands of a configured build: tools/tidy.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/test}
mapfile -t files < <(git ls-files --cached --others --exclude-standard '*.cpp' | grep -v -E '(^|/)tests/|^bench/|^tools/')
run-clang-tidy -p "$build" -quiet -j "$(nproc)" "${files[@]/#/$PWD/}" >"$build/clang-tidy.log" 2>&1 || {
  grep -E "(error|warning):" "$build/clang-tidy.log" | sort -u
  echo "tidy: clang-tidy found problems (full log: $build/clang-tidy.log)"
  exit 1
}
echo "tidy: clang-tidy clean (${#files[@]} files)"
