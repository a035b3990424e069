#!/usr/bin/env bash
# Local assembly speed on simulated 300-base active regions at 30x and 100x.
# Per depth: read threading in regions per second (no peer), then the
# feature graph against read threading on the same aligned reads: what,
# ours, peer, ratio (microseconds per region).
#   bench/fg_bench.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja >/dev/null
cmake --build "$BUILD_DIR" --target fg_bench >/dev/null
"$BUILD_DIR/bench/fg_bench" "${1:-3}"
