#!/usr/bin/env bash
# VariantEvaluator's counts against the field's tools, on two call sets,
# each split to bi-allelic records (bcftools norm -f ref.fa -m -any):
#   1. Haplotyper's calls on the germline benchmark's sample (bench/germline,
#      made once under the build directory) against its planted truth;
#   2. GVCFtyper's joint calls of a generated cohort
#      (scripts/gen-gvcf-cohort.py) against the joint calls of its first
#      half.
# Counts of the comp/eval/all rows: nSNPs, nMNPs, nInsertions + nDeletions,
# nHets and nHomVar against bcftools stats (SN; PSC for SNP genotypes plus
# PSI for indel genotypes); nTi and nTv against bcftools stats (TSTV) and
# vcftools --TsTv-summary; nConcordant against the records bcftools isec -c
# none finds in both (comp records filtered out as VariantEvaluator leaves
# them out). Then the wall time (best of BENCH_RUNS, default 3) beside
# bcftools stats of the same two files, and whether the report is the same
# at 1 and THREADS threads. One line per measurement: what, ours, peer,
# ratio (ours / peer).
#   bench/vareval_bench.sh [THREADS] [LENGTH] [SAMPLES]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/bench_lib.sh
THREADS=${1:-8}
LENGTH=${2:-2000000}
SAMPLES=${3:-40}
CONTIGS=c1:100000,c2:50000
bench_build driver
BIN="$BUILD_DIR/variant/src/driver"
bench_workdir vareval
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)" >&2

line() { printf '%-52s %12s %12s %8s\n' "$1" "$2" "$3" "$(calc "$2 / ($3 == 0 ? 1 : $3)")"; }
count() { printf '%-52s %12s %12s %8s\n' "$1" "$2" "$3" "$([ "$2" = "$3" ] && echo same || echo DIFF)"; }

# Bi-allelic records, left-aligned against the reference, indexed.
split_vcf() { # REF IN OUT
    bcftools norm -f "$1" -m -any "$2" -Oz -o "$3" 2>/dev/null
    tabix -f -p vcf "$3"
}

# A value of a report table's comp/eval/all row.
ours() { # REPORT TABLE COLUMN
    awk -F'\t' -v t="$2" -v c="$3" '
        $1 == t && !h { for (i = 1; i <= NF; i++) if ($i == c) col = i; h = 1; next }
        $1 == t && $2 == "comp" && $3 == "eval" && $5 == "all" { print $col }' "$1"
}

compare() { # WHAT REF EVAL COMP
    local what=$1 ref=$2 eval=$3 comp=$4 report="$WORK/$1.txt"
    "$BIN" -t "$THREADS" -r "$ref" --algo VariantEvaluator --eval "$eval" --comp "$comp" "$report" 2>/dev/null
    "$BIN" -t 1 -r "$ref" --algo VariantEvaluator --eval "$eval" --comp "$comp" "$WORK/$what.t1.txt" 2>/dev/null
    bcftools stats -s - "$eval" >"$WORK/$what.stats"
    local psc tstv vt
    sn() { awk -F'\t' -v k="$1" '$1 == "SN" && $3 == k { print $4 }' "$WORK/$what.stats"; }
    psc=$(awk -F'\t' '$1 == "PSC" { het += $6; hom += $5 } $1 == "PSI" { het += $8 + $9; hom += $10 + $11 }
                      END { print het + 0, hom + 0 }' "$WORK/$what.stats")
    tstv=$(awk -F'\t' '$1 == "TSTV" { print $3, $4 }' "$WORK/$what.stats")
    vcftools --gzvcf "$eval" --TsTv-summary --out "$WORK/$what" 2>/dev/null
    vt=$(awk '$1 == "Ts" { ts = $2 } $1 == "Tv" { tv = $2 } END { print ts + 0, tv + 0 }' "$WORK/$what.TsTv.summary")
    local shared
    shared=$(bcftools isec -c none -n=2 -w1 -i - -i 'FILTER="PASS" || FILTER="."' "$eval" "$comp" | grep -vc '^#' || true)
    local r="$report"
    echo "$what: $(bcftools view -H "$eval" | wc -l) eval records, $(bcftools view -H "$comp" | wc -l) comp records," \
        "$(bcftools query -l "$eval" | wc -l) samples" >&2
    count "$what nSNPs / bcftools stats" "$(ours "$r" CountVariants nSNPs)" "$(sn 'number of SNPs:')"
    count "$what nMNPs / bcftools stats" "$(ours "$r" CountVariants nMNPs)" "$(sn 'number of MNPs:')"
    count "$what nInsertions + nDeletions / bcftools stats" \
        "$(($(ours "$r" CountVariants nInsertions) + $(ours "$r" CountVariants nDeletions)))" "$(sn 'number of indels:')"
    count "$what nComplex + nMixed + nSymbolic (bcftools: none)" \
        "$(($(ours "$r" CountVariants nComplex) + $(ours "$r" CountVariants nMixed) + $(ours "$r" CountVariants nSymbolic)))" 0
    count "$what nHets / bcftools stats PSC+PSI" "$(ours "$r" CountVariants nHets)" "${psc% *}"
    count "$what nHomVar / bcftools stats PSC+PSI" "$(ours "$r" CountVariants nHomVar)" "${psc#* }"
    # bcftools stats counts the genotypes of SNP and indel records only;
    # the rest (MNPs, "*" records) through bcftools query.
    local other
    other=$(bcftools view -e 'TYPE="snp" || TYPE="indel"' "$eval" | bcftools query -f '[%GT\n]' |
        awk -F'[/|]' '$1 != "." && $2 != "." { h += $1 != $2; v += $1 == $2 && $1 != 0 } END { print h + 0, v + 0 }')
    count "$what nHets - PSC+PSI / other records' genotypes" "$(($(ours "$r" CountVariants nHets) - ${psc% *}))" \
        "${other% *}"
    count "$what nHomVar - PSC+PSI / other records' genotypes" \
        "$(($(ours "$r" CountVariants nHomVar) - ${psc#* }))" "${other#* }"
    count "$what nTi / bcftools stats" "$(ours "$r" TiTvVariantEvaluator nTi)" "${tstv% *}"
    count "$what nTv / bcftools stats" "$(ours "$r" TiTvVariantEvaluator nTv)" "${tstv#* }"
    count "$what nTi / vcftools" "$(ours "$r" TiTvVariantEvaluator nTi)" "${vt% *}"
    count "$what nTv / vcftools" "$(ours "$r" TiTvVariantEvaluator nTv)" "${vt#* }"
    count "$what nConcordant / bcftools isec -c none" "$(ours "$r" CompOverlap nConcordant)" "$shared"
    count "$what report at 1 and $THREADS threads" "$(md5sum <"$WORK/$what.t1.txt" | cut -c1-8)" \
        "$(md5sum <"$report" | cut -c1-8)"
    local t_ours t_peer
    t_ours=$(best "$BIN" -t "$THREADS" -r "$ref" --algo VariantEvaluator --eval "$eval" --comp "$comp" \
        "$WORK/$what.timed.txt" 2>/dev/null)
    t_peer=$(best bash -c "bcftools stats -s - '$eval' '$comp' >/dev/null 2>&1")
    line "$what wall s, $THREADS threads / bcftools stats" "$t_ours" "$t_peer"
}

printf '%-52s %12s %12s %8s\n' what ours peer ratio

# 1. The germline sample: Haplotyper's calls against the planted truth.
GERM=$(python3 -c 'import sys; sys.path.insert(0, "bench/germline"); import germline
print(germline.dataset(sys.argv[1], 10000001, int(sys.argv[2])))' "$BUILD_DIR" "$LENGTH")
"$BIN" -t "$THREADS" -r "$GERM/ref.fa" -i "$GERM/reads.bam" --algo Haplotyper "$WORK/hc.vcf.gz" 2>/dev/null
split_vcf "$GERM/ref.fa" "$WORK/hc.vcf.gz" "$WORK/hc.split.vcf.gz"
split_vcf "$GERM/ref.fa" "$GERM/truth.vcf.gz" "$WORK/truth.split.vcf.gz"
compare germline "$GERM/ref.fa" "$WORK/hc.split.vcf.gz" "$WORK/truth.split.vcf.gz"

# 2. A cohort: its joint calls against those of its first half.
COHORT="$BUILD_DIR/bench-data/gvcf-cohort-$SAMPLES-${CONTIGS//[:,]/-}"
if [ ! -s "$COHORT/list.txt" ]; then
    python3 scripts/gen-gvcf-cohort.py "$COHORT" "$SAMPLES" --contigs "$CONTIGS" --jobs "$(nproc)" >&2
fi
"$BIN" -t "$THREADS" -r "$COHORT/ref.fa" --algo GVCFtyper "$WORK/all.vcf.gz" - <"$COHORT/list.txt" 2>/dev/null
head -n "$((SAMPLES / 2))" "$COHORT/list.txt" |
    "$BIN" -t "$THREADS" -r "$COHORT/ref.fa" --algo GVCFtyper "$WORK/half.vcf.gz" - 2>/dev/null
split_vcf "$COHORT/ref.fa" "$WORK/all.vcf.gz" "$WORK/all.split.vcf.gz"
split_vcf "$COHORT/ref.fa" "$WORK/half.vcf.gz" "$WORK/half.split.vcf.gz"
compare cohort "$COHORT/ref.fa" "$WORK/all.split.vcf.gz" "$WORK/half.split.vcf.gz"
