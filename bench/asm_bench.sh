#!/usr/bin/env bash
# Read-threading assembly speed on simulated 300-base active regions at 30x
# and 100x. One line per depth: what, regions per second (no peer).
#   bench/asm_bench.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/bench_lib.sh
bench_build asm_bench
"$BUILD_DIR/bench/asm_bench" "${1:-3}"
