#!/usr/bin/env bash
# Read-threading assembly speed on simulated 300-base active regions at 30x
# and 100x. One line per depth: what, regions per second (no peer).
#   bench/asm_bench.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja >/dev/null
cmake --build "$BUILD_DIR" --target asm_bench >/dev/null
"$BUILD_DIR/bench/asm_bench" "${1:-3}"
