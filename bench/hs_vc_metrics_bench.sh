#!/usr/bin/env bash
# Hybrid-selection and call-set metrics on a realistic data set against
# Picard: HsMetricAlgo against CollectHsMetrics on the same BAM, targets and
# baits; CollectVCMetrics against CollectVariantCallingMetrics on the same
# call set and dbSNP file. Each pair is timed and its tables compared column
# by column (the peer's columns taken by our names).
# The input is simulated human chr20 reads aligned with bwa mem
# (scripts/gen-example-data.sh), generated once under the build directory;
# targets are 400 spans of 120-320 bases at fixed places, baits the targets
# widened by 60 bases; the call set is made by bcftools mpileup/call, and the
# dbSNP file holds every other call site plus a deletion before every tenth.
# One line per measurement: what, ours, peer, ratio (ours / peer; for times
# below 1 is faster), then the compared tables.
#   bench/hs_vc_metrics_bench.sh [THREADS] [SLICE_LENGTH] [COVERAGE]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/bench_lib.sh
THREADS=${1:-8}
bench_setup hsvcbench "${2:-1000000}" "${3:-30}"
command -v PicardCommandLine >/dev/null || { echo "PicardCommandLine not installed: nothing to compare"; exit 0; }

line() { printf '%-52s %10.3f %10.3f %8.3f\n' "$1" "$2" "$3" "$(calc "$2 / $3")"; }

# The design, from the reference's own contig list.
samtools dict "$DATA/ref.fa" >"$WORK/ref.dict" 2>/dev/null
awk -F'\t' 'BEGIN { srand(7) }
    { len[NR] = $2; name[NR] = $1 }
    END {
        for (i = 0; i < 400; i++) {
            c = 1 + (i % NR); step = int(len[c] / 200)
            s = int(i / NR) * step + int(rand() * (step - 400)) + 100
            print name[c] "\t" s "\t" s + 120 + int(rand() * 200)
        }
    }' "$DATA/ref.fa.fai" | sort -k1,1 -k2,2n >"$WORK/targets.bed"
to_list() { # BED PAD -> Picard interval list
    cat "$WORK/ref.dict"
    awk -F'\t' -v p="$2" '{ s = $2 - p; if (s < 0) s = 0; print $1 "\t" s + 1 "\t" $3 + p "\t+\tt" NR }' "$1"
}
to_list "$WORK/targets.bed" 0 >"$WORK/targets.interval_list"
to_list "$WORK/targets.bed" 60 >"$WORK/baits.interval_list"

hs_ours() {
    "$BIN" -t "$1" -r "$DATA/ref.fa" -i "$DATA/reads.bam" --algo HsMetricAlgo \
        --targets_list "$WORK/targets.interval_list" --baits_list "$WORK/baits.interval_list" \
        "$WORK/hs.txt" 2>"$WORK/ours.log" || { cat "$WORK/ours.log" >&2; exit 1; }
}
hs_peer() {
    PicardCommandLine CollectHsMetrics I="$DATA/reads.bam" O="$WORK/picard_hs.txt" R="$DATA/ref.fa" \
        TARGET_INTERVALS="$WORK/targets.interval_list" BAIT_INTERVALS="$WORK/baits.interval_list" \
        VALIDATION_STRINGENCY=SILENT QUIET=true >"$WORK/picard.log" 2>&1 ||
        { cat "$WORK/picard.log" >&2; exit 1; }
}

# The call set and the dbSNP file.
bcftools mpileup --threads "$THREADS" -f "$DATA/ref.fa" -Ou "$DATA/reads.bam" 2>/dev/null |
    bcftools call -mv -Oz -o "$WORK/calls.vcf.gz" 2>/dev/null
tabix -p vcf "$WORK/calls.vcf.gz"
{
    bcftools view -h "$WORK/calls.vcf.gz" | grep -E '^##(fileformat|contig)'
    printf '#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n'
    bcftools query -f '%CHROM\t%POS\t%REF\t%ALT\n' "$WORK/calls.vcf.gz" |
        awk -F'\t' 'NR % 2 { print $1 "\t" $2 "\trs" NR "\t" $3 "\t" $4 "\t.\t.\t." }
            NR % 10 == 0 && $2 > 1 { print $1 "\t" $2 - 1 "\trs" NR "d\tNAC\tN\t.\t.\t." }' |
        sort -k1,1 -k2,2n
} | bgzip >"$WORK/dbsnp.vcf.gz"
tabix -p vcf "$WORK/dbsnp.vcf.gz"

vc_ours() {
    "$BIN" -t "$1" -r "$DATA/ref.fa" --algo CollectVCMetrics -v "$WORK/calls.vcf.gz" \
        -d "$WORK/dbsnp.vcf.gz" "$WORK/vc" 2>"$WORK/ours.log" || { cat "$WORK/ours.log" >&2; exit 1; }
}
vc_peer() {
    PicardCommandLine CollectVariantCallingMetrics I="$WORK/calls.vcf.gz" O="$WORK/picard_vc" \
        DBSNP="$WORK/dbsnp.vcf.gz" SEQUENCE_DICTIONARY="$WORK/ref.dict" \
        VALIDATION_STRINGENCY=SILENT QUIET=true >"$WORK/picard.log" 2>&1 ||
        { cat "$WORK/picard.log" >&2; exit 1; }
}

printf '%-52s %10s %10s %8s\n' what ours peer ratio
line "wall s (HsMetricAlgo -t $THREADS / Picard)" "$(best hs_ours "$THREADS")" "$(best hs_peer)"
line "wall s (HsMetricAlgo -t 1 / Picard)" "$(best hs_ours 1)" "$(best hs_peer)"
line "wall s (CollectVCMetrics -t $THREADS / Picard)" "$(best vc_ours "$THREADS")" "$(best vc_peer)"
line "wall s (CollectVCMetrics -t 1 / Picard)" "$(best vc_ours 1)" "$(best vc_peer)"

# Our title line and the values under it, against the peer's values of the
# same columns: one line per column that differs, then a count.
compare() { # WHAT OURS PEER TITLE
    awk -F'\t' -v t="$4" -v what="$1" '
        FNR == 1 { file++ }
        index($0, t) == 1 { for (i = 1; i <= NF; i++) col[file, i] = $i; n[file] = NF; row[file] = FNR + 1; next }
        FNR == row[file] { for (i = 1; i <= NF; i++) val[file, col[file, i]] = $i }
        END {
            same = 0; diff = 0
            for (i = 1; i <= n[1]; i++) {
                c = col[1, i]; if (c == "") continue
                a = val[1, c]; b = (2 SUBSEP c) in val ? val[2, c] : "-"
                if (a == b || (b != "-" && b != "" && a + 0 == b + 0 && a ~ /^-?[0-9.e+]+$/)) { same++; continue }
                if (b ~ /^-?[0-9.]+(E-?[0-9]+)?$/ && a ~ /^-?[0-9.e+]+$/ && (a - b) ^ 2 <= 1e-10 + 1e-8 * b ^ 2) { same++; continue }
                diff++; printf "  %-32s ours %-14s peer %s\n", c, a, b
            }
            printf "%s: %d columns equal, %d differ\n", what, same, diff
        }' "$2" "$3"
}
echo
compare "hybrid-selection summary" "$WORK/hs.txt" "$WORK/picard_hs.txt" "BAIT_SET"
compare "call-set summary" "$WORK/vc.variant_calling_summary_metrics" \
    "$WORK/picard_vc.variant_calling_summary_metrics" "TOTAL_SNPS"
compare "call-set detail (first sample)" "$WORK/vc.variant_calling_detail_metrics" \
    "$WORK/picard_vc.variant_calling_detail_metrics" "SAMPLE_ALIAS"
cat <<'NOTE'

Notes: the peer prints more digits and has columns ours do not (left out);
numbers are equal when they agree to 1e-4 relative. The peer's
PCT_EXC_ADAPTER and its other extra columns are not compared.
NOTE
