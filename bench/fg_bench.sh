#!/usr/bin/env bash
# Local assembly speed on simulated 300-base active regions at 30x and 100x.
# Per depth: read threading in regions per second (no peer), then the
# feature graph against read threading on the same aligned reads: what,
# ours, peer, ratio (microseconds per region).
#   bench/fg_bench.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/bench_lib.sh
bench_build fg_bench
"$BUILD_DIR/bench/fg_bench" "${1:-3}"
