#!/usr/bin/env bash
# CRAM decoding throughput: records per second of our reader (one thread,
# every record decoded into a packed record against the reference) beside
# samtools view -c of the same CRAM at 1 and 8 threads. The CRAM is made by
# samtools from the simulated chr20 read set (scripts/gen-example-data.sh),
# kept under the build directory. One line per measurement: what, ours,
# peer, ratio (ours / peer; above 1 is faster).
#   bench/cram_decode_bench.sh [LENGTH] [COVERAGE]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/bench_lib.sh
LENGTH=${1:-2000000}
COVERAGE=${2:-40}
bench_build cram_decode_bench
DATA=$(chr20_data "$LENGTH" "$COVERAGE")
bench_workdir cramdec
samtools view -C -T "$DATA/ref.fa" -o "$WORK/reads.cram" "$DATA/reads.bam"
N=$(samtools view -c "$DATA/reads.bam")
echo "input: $N reads, $(stat -c %s "$WORK/reads.cram") CRAM bytes;" \
    "load average: $(cut -d' ' -f1-3 /proc/loadavg)" >&2

ours() {
    local out
    out=$("$BUILD_DIR/bench/cram_decode_bench" "$WORK/reads.cram" "$DATA/ref.fa")
    [ "${out%% *}" = "$N" ] || { echo "ours decoded ${out%% *} of $N records" >&2; exit 1; }
}
peer() {
    [ "$(samtools view -c -@"$1" -T "$DATA/ref.fa" "$WORK/reads.cram")" = "$N" ] || exit 1
}
line() { printf '%-44s %12.0f %12.0f %8.3f\n' "$1" "$2" "$3" "$(calc "$2 / $3")"; }

printf '%-44s %12s %12s %8s\n' what ours peer ratio
OURS=$(calc "$N / $(best ours)")
line "records/s (ours 1 thread / view -c -@1)" "$OURS" "$(calc "$N / $(best peer 1)")"
line "records/s (ours 1 thread / view -c -@8)" "$OURS" "$(calc "$N / $(best peer 8)")"
