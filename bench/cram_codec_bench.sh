#!/usr/bin/env bash
# CRAM block codecs: rANS order 0 and 1 against gzip and xz on the same
# generated block data (qualities, read names). One line per measurement:
# what, ours, peer, ratio (ours / peer).
#   bench/cram_codec_bench.sh [MB]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja >/dev/null
cmake --build "$BUILD_DIR" --target cram_codec_bench >/dev/null
"$BUILD_DIR/bench/cram_codec_bench" "${1:-8}"
