#!/usr/bin/env bash
# CRAM encoding of a realistic BAM: our encoder (of THREADS threads one
# reads the input and the others encode containers, written in order; a
# single thread encodes while the calling thread reads) against samtools
# view -C -@THREADS on the same file and reference; wall time, CPU time
# (user + system) and output size; our output must be the same bytes at
# THREADS and at 1. The input is simulated human chr20 reads aligned with
# bwa mem (scripts/gen-example-data.sh), made once under the build
# directory. Runs alternate, ours then the peer's, RUNS times (default 5),
# and the medians are compared, so that load from elsewhere on the machine
# hits both alike. One line per measurement: what, ours, peer, ratio (ours /
# peer; below 1 is faster or smaller).
#   bench/cram_encode_bench.sh [THREADS] [LENGTH] [COVERAGE]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/bench_lib.sh
THREADS=${1:-8}
LENGTH=${2:-2000000}
COVERAGE=${3:-30}
RUNS=${RUNS:-5}
bench_build cram_encode_bench
BIN="$BUILD_DIR/bench/cram_encode_bench"
DATA=$(chr20_data "$LENGTH" "$COVERAGE")
bench_workdir cramenc
echo "input: $(samtools view -c "$DATA/reads.bam") reads, $(stat -c %s "$DATA/reads.bam") bytes;" \
    "load average: $(cut -d' ' -f1-3 /proc/loadavg)" >&2

line() { printf '%-36s %12.3f %12.3f %8.3f\n' "$1" "$2" "$3" "$(calc "$2 / $3")"; }
# "wall cpu" seconds of one run.
timed() {
    local TIMEFORMAT='%R %U %S'
    { time "$@" >/dev/null 2>"$WORK/err"; } 2>"$WORK/time" || { cat "$WORK/err" >&2; exit 1; }
    awk '{ printf "%s %.2f\n", $1, $2 + $3 }' "$WORK/time"
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# Alternating runs of ours and peer with the given threads: sets OW OC PW PC
# (median wall and CPU seconds of each).
compare() {
    local o="" p="" i
    for i in $(seq "$RUNS"); do
        o+="$(timed ours "$1")"$'\n'
        p+="$(timed peer "$1")"$'\n'
    done
    OW=$(cut -d' ' -f1 <<<"${o%$'\n'}" | median)
    OC=$(cut -d' ' -f2 <<<"${o%$'\n'}" | median)
    PW=$(cut -d' ' -f1 <<<"${p%$'\n'}" | median)
    PC=$(cut -d' ' -f2 <<<"${p%$'\n'}" | median)
}
printf '%-36s %12s %12s %8s\n' what ours peer ratio
for v in 3.0 2.1; do
    ours() { "$BIN" "$DATA/reads.bam" "$DATA/ref.fa" "$WORK/ours$1.cram" "$1" "$v"; }
    peer() {
        samtools view -C -@"$1" -T "$DATA/ref.fa" --output-fmt-option version="$v" \
            -o "$WORK/peer.cram" "$DATA/reads.bam"
    }
    for t in "$THREADS" 1; do
        compare "$t"
        what="encode $v, $t thread$([ "$t" = 1 ] || echo s)"
        line "$what, wall s" "$OW" "$PW"
        line "$what, CPU s" "$OC" "$PC"
    done
    line "output $v MB" "$(calc "$(stat -c %s "$WORK/ours1.cram") / 1048576")" \
        "$(calc "$(stat -c %s "$WORK/peer.cram") / 1048576")"
    # The same bytes on any pool, and the input's records.
    cmp -s "$WORK/ours1.cram" "$WORK/ours$THREADS.cram" ||
        { echo "output differs between 1 and $THREADS threads" >&2; exit 1; }
    [ "$(samtools view -c -T "$DATA/ref.fa" "$WORK/ours1.cram")" = "$(samtools view -c "$DATA/reads.bam")" ] ||
        { echo "record count differs" >&2; exit 1; }
done
