#!/usr/bin/env bash
# The first pass of duplicate marking: the driver's LocusCollector (read,
# walk, write the score file, merge, index) against samtools fixmate -m, the
# first pass of samtools' duplicate marking, on the same simulated chr20
# reads (scripts/gen-example-data.sh, kept under the build directory).
# fixmate takes name-grouped input: it runs on a copy collated beforehand,
# and, in a second line, with the collate step counted. One line per
# measurement: what, ours, peer, ratio (ours / peer; below 1 is faster).
#   bench/locuscollector_bench.sh [THREADS] [SLICE_LENGTH] [COVERAGE]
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
WORK=$(mktemp -d "${TMPDIR:-/tmp}/lcbench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
echo "input: $(samtools view -c "$DATA/reads.bam") reads, $(stat -c %s "$DATA/reads.bam") bytes;" \
    "load average: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
samtools collate -@"$THREADS" -o "$WORK/collated.bam" "$DATA/reads.bam" "$WORK/collate.tmp"

calc() { awk "BEGIN { printf \"%.3f\", $1 }"; }
line() { printf '%-44s %10.3f %10.3f %8.3f\n' "$1" "$2" "$3" "$(calc "$2 / $3")"; }

ours() {
    rm -f "$WORK/score.txt.gz" "$WORK/score.txt.gz.tbi"
    "$BIN" -t "$1" --traverse_param "$SHARD" -r "$DATA/ref.fa" -i "$DATA/reads.bam" \
        --algo LocusCollector "$WORK/score.txt.gz" 2>"$WORK/ours.log" || { cat "$WORK/ours.log" >&2; exit 1; }
}
peer() { samtools fixmate -m -@"$1" "$WORK/collated.bam" "$WORK/fixmate.bam"; }
peer_collate() {
    samtools collate -@"$1" -O -u "$DATA/reads.bam" "$WORK/c2.tmp" |
        samtools fixmate -m -@"$1" - "$WORK/fixmate2.bam"
}

printf '%-44s %10s %10s %8s\n' what ours peer ratio
OURS_N=$(best ours "$THREADS")
line "first pass s (-t $THREADS / fixmate -m -@$THREADS)" "$OURS_N" "$(best peer "$THREADS")"
line "first pass s, peer collates too" "$OURS_N" "$(best peer_collate "$THREADS")"
line "first pass s (-t 1 / fixmate -m)" "$(best ours 1)" "$(best peer 0)"
echo "score lines: $(zcat "$WORK/score.txt.gz" | grep -vc '^#')" >&2
