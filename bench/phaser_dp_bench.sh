#!/usr/bin/env bash
# Time per locus of the phaser's haplotype path search on generated regions
# of 100, 1,000 and 10,000 windows at one density, and the ratio of the
# 1,000-window figure to the 100-window one (flat is the aim: at most 2).
#   bench/phaser_dp_bench.sh [READS_PER_LOCUS]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/bench_lib.sh
bench_build phaser_dp_bench
echo "load: $(uptime)"
exec "$BUILD_DIR/bench/phaser_dp_bench" "$@"
