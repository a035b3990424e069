#!/usr/bin/env bash
# Rewriting a realistic BAM: the driver's ReadWriter algo (read, walk, write
# parts, merge, index) against samtools view -b on the same file, and
# ReadWriter's parallel speed-up. The input is simulated human chr20 reads
# aligned with bwa mem (scripts/gen-example-data.sh), generated once and kept
# under the build directory. One line per measurement: what, ours, peer,
# ratio (ours / peer; for times below 1 is faster).
#   bench/readwriter_bench.sh [THREADS] [SLICE_LENGTH] [COVERAGE]
# The genome here is small: SHARD (default 25000/1000, --traverse_param)
# cuts its 2 Mb into 80 shards, ten per thread at 8 threads; the default
# 1 Mb shards would leave two, and a whole genome gives each thread hundreds.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/bench_lib.sh
THREADS=${1:-8}
LENGTH=${2:-2000000}
COVERAGE=${3:-40}
SHARD=${SHARD:-25000/1000}
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja >/dev/null
cmake --build "$BUILD_DIR" --target driver >/dev/null
BIN="$BUILD_DIR/variant/src/driver"

DATA=$(chr20_data "$LENGTH" "$COVERAGE")
WORK=$(mktemp -d "${TMPDIR:-/tmp}/rwbench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
echo "input: $(samtools view -c "$DATA/reads.bam") reads, $(stat -c %s "$DATA/reads.bam") bytes;" \
    "load average: $(cut -d' ' -f1-3 /proc/loadavg)" >&2

calc() { awk "BEGIN { printf \"%.3f\", $1 }"; }
line() { printf '%-40s %10.3f %10.3f %8.3f\n' "$1" "$2" "$3" "$(calc "$2 / $3")"; }

ours() {
    "$BIN" -t "$1" --traverse_param "$SHARD" -r "$DATA/ref.fa" -i "$DATA/reads.bam" --algo ReadWriter "$WORK/ours.bam" \
        2>"$WORK/ours.log" || { cat "$WORK/ours.log" >&2; exit 1; }
}
peer() { samtools view -b -@"$1" -o "$WORK/peer.bam" "$DATA/reads.bam"; }
peer_idx() {
    samtools view -b -@"$1" --write-index -o "$WORK/peeri.bam##idx##$WORK/peeri.bam.bai" \
        "$DATA/reads.bam"
}

printf '%-40s %10s %10s %8s\n' what ours peer ratio
OURS_N=$(best ours "$THREADS")
line "rewrite s (-t $THREADS / view -b -@$THREADS)" "$OURS_N" "$(best peer "$THREADS")"
line "rewrite s, peer indexes too" "$OURS_N" "$(best peer_idx "$THREADS")"
OURS_1=$(best ours 1)
line "rewrite s (-t 1 / view -b)" "$OURS_1" "$(best peer 0)"
SPEEDUP=$(calc "$OURS_1 / $OURS_N")
printf '%-40s %10.3f %10s %8s\n' "speed-up 1 -> $THREADS threads" "$SPEEDUP" - -
printf '%-40s %10.3f %10s %8s\n' "efficiency at $THREADS threads" "$(calc "$SPEEDUP / $THREADS")" - -

# Both wrote every record.
[ "$(samtools view -c "$WORK/ours.bam")" = "$(samtools view -c "$WORK/peer.bam")" ] ||
    { echo "record counts differ" >&2; exit 1; }
