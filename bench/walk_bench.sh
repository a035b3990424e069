#!/usr/bin/env bash
# Cost of the genome walk: the driver with a no-op algo over a whole BAM
# (every record read, merged and handed to the engines window by window)
# against samtools view -c on the same file, both with the same threads.
# One line per measurement: what, ours (s), peer (s), ratio (ours / peer;
# below 1 is faster).
#   bench/walk_bench.sh [THREADS] [MILLION_READS]
# DATA=dir walks dir/reads.bam over dir/ref.fa instead of the simulated set,
# e.g. a realistic one from scripts/gen-example-data.sh (as
# bench/readwriter_bench.sh keeps under build/bench-data).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/bench_lib.sh
THREADS=${1:-$(nproc)}
MREADS=${2:-2}
bench_build walk_bench
BIN="$BUILD_DIR/bench/walk_bench"
bench_workdir walkbench

if [ -n "${DATA:-}" ]; then
    ln -s "$(cd "$DATA" && pwd)"/{reads.bam,reads.bam.bai,ref.fa,ref.fa.fai} "$WORK"/
    MREADS=$(samtools view -c "$WORK/reads.bam" | awk '{ printf "%.1f", $1 / 1e6 }')
else
# Four 25 Mb contigs, 100-base reads spread evenly, 1% unmapped; fixed seed.
awk -v n="$MREADS" 'BEGIN {
    srand(11); split("A C G T", b, " ");
    nc = 4; len = 25000000;
    for (c = 1; c <= nc; c++) {
        print ">chr" c > "/dev/stderr";
    }
    printf "@HD\tVN:1.6\tSO:coordinate\n";
    for (c = 1; c <= nc; c++) printf "@SQ\tSN:chr%d\tLN:%d\n", c, len;
    printf "@RG\tID:rg1\tSM:s1\n";
    total = n * 1000000; per = int(total * 0.99 / nc); stepsz = (len - 200) / per;
    seq = ""; for (i = 0; i < 100; i++) seq = seq b[int(rand() * 4) + 1];
    qual = ""; for (i = 0; i < 100; i++) qual = qual "I";
    k = 0;
    for (c = 1; c <= nc; c++)
        for (i = 0; i < per; i++)
            printf "r%d\t0\tchr%d\t%d\t60\t100M\t*\t0\t0\t%s\t%s\tRG:Z:rg1\n", ++k, c, int(i * stepsz) + 1, seq, qual;
    for (i = 0; i < total - k; i++)
        printf "u%d\t4\t*\t0\t0\t*\t*\t0\t0\t%s\t%s\tRG:Z:rg1\n", i, seq, qual;
}' 2>/dev/null | samtools view -@"$THREADS" -b -o "$WORK/reads.bam" -
samtools index "$WORK/reads.bam"
# The reference is read only for its contig list.
for c in 1 2 3 4; do
    printf ">chr%d\n" "$c"
    head -c 25000000 /dev/zero | tr '\0' 'A' | fold -w 60
    echo
done > "$WORK/ref.fa"
samtools faidx "$WORK/ref.fa"
fi

ours() { "$BIN" -r "$WORK/ref.fa" -i "$WORK/reads.bam" -t "$1" --algo NoOp 2>"$WORK/ours.log"; }
peer() { samtools view -c -@"$1" "$WORK/reads.bam" >"$WORK/peer.out"; }
line() { printf '%-32s %10.3f %10.3f %8.3f\n' "$1" "$2" "$3" "$(calc "$2 / $3")"; }

printf '%-32s %10s %10s %8s\n' what ours peer ratio
for t in $(printf "%s\n" "$THREADS" 1 | uniq); do
    OURS=$(best ours "$t")
    PEER=$(best peer "$t")
    line "walk ${MREADS}M reads s (-t $t)" "$OURS" "$PEER"
done
# Both saw every record.
COUNT=$(cat "$WORK/peer.out")
grep -q "^reads: $COUNT\$" "$WORK/ours.log" || { echo "read counts differ" >&2; cat "$WORK/ours.log" >&2; exit 1; }
