#!/usr/bin/env bash
# Base-quality recalibration throughput on a realistic BAM (simulated human
# chr20 reads aligned with bwa mem, scripts/gen-example-data.sh, generated
# once and kept under the build directory), in reads per second:
#   - building the table (QualCal, which computes BAQ for every read with an
#     event) against samtools calmd -r, which computes BAQ for every read;
#   - applying it on input (-q with ReadWriter) against samtools view -b,
#     which rewrites the same file without recalibrating.
# One line per measurement: what, ours, peer, ratio (ours / peer; for reads
# per second above 1 is faster).
#   bench/qualcal_bench.sh [THREADS] [SLICE_LENGTH] [COVERAGE]
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
. bench/bench_lib.sh
THREADS=${1:-8}
LENGTH=${2:-2000000}
COVERAGE=${3:-40}
SHARD=${SHARD:-25000/1000}
bench_build driver
BIN="$BUILD_DIR/variant/src/driver"

DATA=$(chr20_data "$LENGTH" "$COVERAGE")
bench_workdir qcalbench

# Known sites: one SNP every 1000 bases of each contig.
awk 'BEGIN { OFS = "\t"; print "##fileformat=VCFv4.2" }
     { print "##contig=<ID=" $1 ",length=" $2 ">"; len[NR] = $2; name[NR] = $1 }
     END { print "#CHROM", "POS", "ID", "REF", "ALT", "QUAL", "FILTER", "INFO";
           for (i = 1; i <= NR; i++) for (p = 500; p < len[i]; p += 1000)
               print name[i], p, ".", "N", "A", 50, "PASS", "." }' "$DATA/ref.fa.fai" \
    | bgzip > "$WORK/known.vcf.gz"
tabix -p vcf "$WORK/known.vcf.gz"

READS=$(samtools view -c -F 0x904 "$DATA/reads.bam")
echo "input: $READS mapped primary reads, $(stat -c %s "$DATA/reads.bam") bytes;" \
    "load average: $(cut -d' ' -f1-3 /proc/loadavg)" >&2

rate() { awk -v n="$READS" -v t="$1" 'BEGIN { printf "%.0f", n / t }'; }
line() { printf '%-44s %12s %12s %8.3f\n' "$1" "$2" "$3" "$(awk -v a="$2" -v b="$3" 'BEGIN { print a / b }')"; }

build() {
    "$BIN" -t "$1" --traverse_param "$SHARD" -r "$DATA/ref.fa" -i "$DATA/reads.bam" \
        --algo QualCal -k "$WORK/known.vcf.gz" "$WORK/recal.table" 2>"$WORK/build.log" ||
        { cat "$WORK/build.log" >&2; exit 1; }
}
calmd() {
    samtools calmd -@"$1" -b -r "$DATA/reads.bam" "$DATA/ref.fa" >"$WORK/calmd.bam" 2>/dev/null
}
apply() {
    "$BIN" -t "$1" --traverse_param "$SHARD" -r "$DATA/ref.fa" -i "$DATA/reads.bam" \
        -q "$WORK/recal.table" --algo ReadWriter "$WORK/recal.bam" 2>"$WORK/apply.log" ||
        { cat "$WORK/apply.log" >&2; exit 1; }
}
plain() {
    "$BIN" -t "$1" --traverse_param "$SHARD" -r "$DATA/ref.fa" -i "$DATA/reads.bam" \
        --algo ReadWriter "$WORK/plain.bam" 2>"$WORK/plain.log" ||
        { cat "$WORK/plain.log" >&2; exit 1; }
}
view() { samtools view -b -@"$1" -o "$WORK/view.bam" "$DATA/reads.bam"; }

# Each figure into a variable first, so that a failed run stops the script.
BUILD_N=$(rate "$(best build "$THREADS")")
CALMD_N=$(rate "$(best calmd "$THREADS")")
BUILD_1=$(rate "$(best build 1)")
CALMD_1=$(rate "$(best calmd 0)")
APPLY_N=$(rate "$(best apply "$THREADS")")
VIEW_N=$(rate "$(best view "$THREADS")")
PLAIN_N=$(rate "$(best plain "$THREADS")")
APPLY_1=$(rate "$(best apply 1)")
VIEW_1=$(rate "$(best view 0)")
printf '%-44s %12s %12s %8s\n' "what (reads/s)" ours peer ratio
line "build table -t $THREADS / calmd -r -@$THREADS" "$BUILD_N" "$CALMD_N"
line "build table -t 1 / calmd -r" "$BUILD_1" "$CALMD_1"
line "apply -q -t $THREADS / view -b -@$THREADS" "$APPLY_N" "$VIEW_N"
line "apply -q -t $THREADS / ReadWriter without -q" "$APPLY_N" "$PLAIN_N"
line "apply -q -t 1 / view -b" "$APPLY_1" "$VIEW_1"

# Every record went through.
[ "$(samtools view -c "$WORK/recal.bam")" = "$(samtools view -c "$DATA/reads.bam")" ] ||
    { echo "record counts differ" >&2; exit 1; }

# Many read groups: the same reads spread over RG_COUNT read groups of one
# sample (pairs kept together, by the number that ends the read name).
# Each read group has its own table, mostly empty cycle and context cells.
RG_COUNT=${RG_COUNT:-200}
samtools view -h "$DATA/reads.bam" |
    awk -v g="$RG_COUNT" 'BEGIN { OFS = "\t" }
        /^@RG/ { for (i = 0; i < g; i++) print "@RG\tID:rg" i "\tSM:SAMPLE1\tPL:ILLUMINA\tLB:lib1\tPU:u" i; next }
        /^@/ { print; next }
        { n = $1; sub(/.*[^0-9]/, "", n); for (i = 12; i <= NF; i++) if ($i ~ /^RG:Z:/) $i = "RG:Z:rg" (n % g); print }' |
    samtools view -b -o "$WORK/groups.bam" - && samtools index "$WORK/groups.bam"
table() { # INPUT OUTPUT
    echo "$BIN" -t "$THREADS" --traverse_param "$SHARD" -r "$DATA/ref.fa" -i "$1" \
        --algo QualCal -k "$WORK/known.vcf.gz" "$2"
}
read -r one_t one_m <<<"$(best_with_peak $(table "$DATA/reads.bam" "$WORK/one.table"))"
read -r many_t many_m <<<"$(best_with_peak $(table "$WORK/groups.bam" "$WORK/groups.table"))"
read -r calmd_t _ <<<"$(best_with_peak samtools calmd -@"$THREADS" -b -r "$WORK/groups.bam" "$DATA/ref.fa")"
printf '%-44s %12s %12s %8s\n' "what" ours peer ratio
line "wall s $RG_COUNT read groups -t $THREADS / calmd -r" "$many_t" "$calmd_t"
line "wall s $RG_COUNT read groups / 1 read group" "$many_t" "$one_t"
line "peak MB $RG_COUNT read groups / 1 read group" "$many_m" "$one_m"
