#!/usr/bin/env bash
# Local assembly of simulated 300-base active regions (random and tandem
# repeat) at 30x and 100x: the multi-k-mer assembler against read threading
# as peer on the same regions. One line per measurement: what, ours, peer,
# ratio (ours / peer): regions per second, haplotypes per region, and the
# share of regions whose planted haplotype was assembled.
#   bench/asm_bench.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/bench_lib.sh
bench_build asm_bench
"$BUILD_DIR/bench/asm_bench" "${1:-3}"
