#!/usr/bin/env bash
# CRAM block codecs: rANS order 0 and 1 against gzip and xz on the same
# generated block data (qualities, read names). One line per measurement:
# what, ours, peer, ratio (ours / peer).
#   bench/cram_codec_bench.sh [MB]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/bench_lib.sh
bench_build cram_codec_bench
"$BUILD_DIR/bench/cram_codec_bench" "${1:-8}"
