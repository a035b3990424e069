#!/usr/bin/env bash
# BAM write throughput, ours against samtools view -b on the same input at the
# same thread count. The input is an uncompressed BAM, so both sides spend
# their time compressing (and indexing). One line per measurement: what,
# ours (MB/s of input), peer (MB/s), ratio (ours / peer; above 1 is faster).
#   bench/bam_write_bench.sh [THREADS] [MB]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/bench_lib.sh
THREADS=${1:-$(nproc)}
MB=${2:-200}
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja >/dev/null
cmake --build "$BUILD_DIR" --target bam_write_bench >/dev/null
BIN="$BUILD_DIR/bench/bam_write_bench"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/bamwritebench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

"$BIN" gen "$MB" "$WORK/in.sam"
samtools view --no-PG -u -o "$WORK/in.ubam" "$WORK/in.sam"
rm "$WORK/in.sam"
SIZE=$(stat -c %s "$WORK/in.ubam")

calc() { awk "BEGIN { printf \"%.3f\", $1 }"; }
rate() { calc "$SIZE / 1000000 / $1"; }
line() { printf '%-36s %10.1f %10.1f %8.3f\n' "$1" "$(rate "$2")" "$(rate "$3")" "$(calc "$3 / $2")"; }
# samtools -@N adds N threads to its main one; our pool gets N workers.
peer() { samtools view --no-PG -b -@"$THREADS" -o "$WORK/peer.bam" "$WORK/in.ubam"; }
peer1() { samtools view --no-PG -b -o "$WORK/peer1.bam" "$WORK/in.ubam"; }
peer_idx() {
    samtools view --no-PG -b -@"$THREADS" --write-index \
        -o "$WORK/peeri.bam##idx##$WORK/peeri.bam.bai" "$WORK/in.ubam"
}

printf '%-36s %10s %10s %8s\n' what ours peer ratio
OURS=$(best "$BIN" copy "$WORK/in.ubam" "$WORK/ours.bam" "$THREADS")
PEER=$(best peer)
line "write MB/s (-@$THREADS)" "$OURS" "$PEER"
OURS_I=$(best "$BIN" copy "$WORK/in.ubam" "$WORK/oursi.bam" "$THREADS" index)
PEER_I=$(best peer_idx)
line "write + index MB/s (-@$THREADS)" "$OURS_I" "$PEER_I"
OURS_1=$(best "$BIN" copy "$WORK/in.ubam" "$WORK/ours1.bam" 0)
PEER_1=$(best peer1)
line "write MB/s (1 thread)" "$OURS_1" "$PEER_1"
OURS_SZ=$(stat -c %s "$WORK/ours.bam")
PEER_SZ=$(stat -c %s "$WORK/peer.bam")
printf '%-36s %10.1f %10.1f %8.3f\n' "output size MB" "$(calc "$OURS_SZ / 1000000")" \
    "$(calc "$PEER_SZ / 1000000")" "$(calc "$OURS_SZ / $PEER_SZ")"

# The outputs must be right, not just fast.
samtools quickcheck "$WORK/ours.bam" "$WORK/oursi.bam"
cmp -s "$WORK/ours.bam" "$WORK/ours1.bam" || { echo "pool and serial output differ" >&2; exit 1; }
[ "$(samtools view "$WORK/ours.bam" | md5sum)" = "$(samtools view "$WORK/peer.bam" | md5sum)" ] ||
    { echo "records differ from samtools'" >&2; exit 1; }
[ "$(samtools idxstats "$WORK/oursi.bam")" = "$(samtools idxstats "$WORK/peeri.bam")" ] ||
    { echo "index statistics differ from samtools'" >&2; exit 1; }
