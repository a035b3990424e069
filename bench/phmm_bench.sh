#!/usr/bin/env bash
# Pair-HMM cell updates per second of every engine this processor runs, one
# thread each, on generated 150-base reads against haplotypes of 300 to 500
# bases and against one 400-base haplotype. One line per measurement: what,
# cell updates per CPU second.
#   bench/phmm_bench.sh [REPEATS [ENGINE ...]]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja >/dev/null
cmake --build "$BUILD_DIR" --target phmm_bench >/dev/null
exec "$BUILD_DIR/bench/phmm_bench" "$@"
