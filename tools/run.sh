#!/usr/bin/env bash
# Installs what building and running the shell needs (not the test tools),
# builds the product build and starts the shell.
# Arguments are passed to the shell (argument 1 may be a start address on the platform's host).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup-deps.sh run
cmake --preset release >/dev/null
cmake --build --preset release --target pelto-amber-tide-relay
exec ./build/release/src/main/pelto-amber-tide-relay "$@"
