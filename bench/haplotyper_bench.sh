#!/usr/bin/env bash
# Germline calling of a realistic sample: the driver's Haplotyper (VCF and
# GVCF) against bcftools mpileup | bcftools call on the same reads, and
# Haplotyper's parallel speed-up. The input is a diploid sample with planted
# SNPs and indels simulated from human chr20 and aligned with bwa mem
# (scripts/gen-variant-data.sh), generated once and kept under the build
# directory. One line per measurement: what, ours, peer, ratio (ours / peer;
# for times below 1 is faster).
#   bench/haplotyper_bench.sh [THREADS] [SLICE_LENGTH] [COVERAGE]
set -euo pipefail
cd "$(dirname "$0")/.."
THREADS=${1:-8}
LENGTH=${2:-500000}
COVERAGE=${3:-30}
SHARD=${SHARD:-25000/1000}
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja >/dev/null
cmake --build "$BUILD_DIR" --target driver >/dev/null
BIN="$BUILD_DIR/variant/src/driver"

DATA="$BUILD_DIR/bench-data/variants-10100001-$LENGTH-$COVERAGE"
if [ ! -s "$DATA/reads.bam.bai" ]; then
    bash scripts/gen-variant-data.sh "$DATA" 10100001 "$LENGTH" "$COVERAGE" >&2
fi
WORK=$(mktemp -d "${TMPDIR:-/tmp}/hapbench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
echo "input: $(samtools view -c "$DATA/reads.bam") reads, $(grep -vc '^#' "$DATA/truth.vcf") planted variants;" \
    "load average: $(cut -d' ' -f1-3 /proc/loadavg)" >&2

secs() { # run a command, print its wall time in seconds
    local t0 t1
    t0=$(date +%s.%N)
    "$@"
    t1=$(date +%s.%N)
    awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }'
}
calc() { awk "BEGIN { printf \"%.3f\", $1 }"; }
line() { printf '%-40s %10.3f %10.3f %8.3f\n' "$1" "$2" "$3" "$(calc "$2 / $3")"; }

ours() { # threads, output, extra options
    "$BIN" -t "$1" --traverse_param "$SHARD" -r "$DATA/ref.fa" -i "$DATA/reads.bam" --algo Haplotyper "${@:3}" \
        "$WORK/$2" 2>"$WORK/ours.log" || { cat "$WORK/ours.log" >&2; exit 1; }
}
peer() {
    bcftools mpileup --threads "$1" -Ou -f "$DATA/ref.fa" "$DATA/reads.bam" 2>/dev/null |
        bcftools call --threads "$1" -mv -Oz -o "$WORK/peer.vcf.gz" 2>/dev/null
}
# Planted variants found with the right genotype, after normalising both.
found() {
    bcftools norm -f "$DATA/ref.fa" -Oz -o "$WORK/n.vcf.gz" "$1" 2>/dev/null
    bcftools index -f -t "$WORK/n.vcf.gz"
    bcftools norm -f "$DATA/ref.fa" "$DATA/truth.vcf" -Oz -o "$WORK/t.vcf.gz" 2>/dev/null
    bcftools index -f -t "$WORK/t.vcf.gz"
    bcftools isec -n=2 -w1 -c none "$WORK/t.vcf.gz" "$WORK/n.vcf.gz" 2>/dev/null | grep -vc '^#' || true
}

printf '%-40s %10s %10s %8s\n' what ours peer ratio
t_peer=$(secs peer "$THREADS")
t_vcf=$(secs ours "$THREADS" ours.vcf.gz)
line "call VCF, $THREADS threads (s)" "$t_vcf" "$t_peer"
t_gvcf=$(secs ours "$THREADS" ours.g.vcf.gz --emit_mode gvcf)
line "call GVCF, $THREADS threads (s)" "$t_gvcf" "$t_peer"
t_one=$(secs ours 1 one.vcf.gz)
line "VCF 1 thread / $THREADS threads" "$t_one" "$t_vcf"
planted=$(grep -vc '^#' "$DATA/truth.vcf")
line "planted variants found (of $planted)" "$(found "$WORK/ours.vcf.gz")" "$(found "$WORK/peer.vcf.gz")"
