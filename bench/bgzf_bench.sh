#!/usr/bin/env bash
# BGZF compression and decompression throughput, ours against bgzip on the
# same generated file at the same thread count. One line per measurement:
# what, ours (MB/s), peer (MB/s), ratio (ours / peer; above 1 is faster).
#   bench/bgzf_bench.sh [THREADS] [MB]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/bench_lib.sh
THREADS=${1:-$(nproc)}
MB=${2:-150}
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja >/dev/null
cmake --build "$BUILD_DIR" --target bgzf_bench >/dev/null
BIN="$BUILD_DIR/bench/bgzf_bench"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/bgzfbench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

"$BIN" gen "$MB" "$WORK/in.sam"
SIZE=$(stat -c %s "$WORK/in.sam")

calc() { awk "BEGIN { printf \"%.3f\", $1 }"; }
rate() { calc "$SIZE / 1000000 / $1"; }
line() { printf '%-32s %10.1f %10.1f %8.3f\n' "$1" "$(rate "$2")" "$(rate "$3")" "$(calc "$3 / $2")"; }

printf '%-32s %10s %10s %8s\n' what ours peer ratio
sh_bgzip_c1() { bgzip -c "$WORK/in.sam" > "$WORK/peer1.gz"; }
sh_bgzip_c() { bgzip -@"$THREADS" -c "$WORK/in.sam" > "$WORK/peer.gz"; }
sh_bgzip_d() { bgzip -@"$THREADS" -dc "$WORK/peer.gz" > "$WORK/peer.out"; }
sh_bgzip_d1() { bgzip -dc "$WORK/peer.gz" > "$WORK/peer.out"; }
sh_bgzip_d_ours() { bgzip -@"$THREADS" -dc "$WORK/ours.gz" > "$WORK/peer.out"; }

OURS_C=$(best "$BIN" compress "$WORK/in.sam" "$WORK/ours.gz" "$THREADS")
PEER_C=$(best sh_bgzip_c)
line "compress MB/s (-@$THREADS)" "$OURS_C" "$PEER_C"
OURS_C1=$(best "$BIN" compress "$WORK/in.sam" "$WORK/ours1.gz" 1)
PEER_C1=$(best sh_bgzip_c1)
line "compress MB/s (1 thread)" "$OURS_C1" "$PEER_C1"
# Our reader is single-threaded; the peer uses its threads.
OURS_D=$(best "$BIN" decompress "$WORK/ours.gz" "$WORK/ours.out")
PEER_D=$(best sh_bgzip_d_ours)
line "decompress MB/s (peer -@$THREADS)" "$OURS_D" "$PEER_D"
OURS_D1=$(best "$BIN" decompress "$WORK/peer.gz" "$WORK/ours.out")
PEER_D1=$(best sh_bgzip_d1)
line "decompress MB/s (1 thread)" "$OURS_D1" "$PEER_D1"
OURS_SZ=$(stat -c %s "$WORK/ours.gz")
PEER_SZ=$(stat -c %s "$WORK/peer.gz")
printf '%-32s %10.1f %10.1f %8.3f\n' "compressed size MB" "$(calc "$OURS_SZ / 1000000")" \
    "$(calc "$PEER_SZ / 1000000")" "$(calc "$OURS_SZ / $PEER_SZ")"
cmp -s "$WORK/ours.gz" "$WORK/ours1.gz" || { echo "parallel and serial output differ" >&2; exit 1; }
cmp -s "$WORK/in.sam" "$WORK/ours.out" || { echo "round trip differs" >&2; exit 1; }
bgzip -t "$WORK/ours.gz"
