#!/usr/bin/env bash
# Allelic copy number of a tumour beside bcftools + cnvkit: the copy-number
# data set of scripts/gen-cnv-data.sh with planted het SNPs shared by all
# samples (GEN_HETS=1) and allelic events (CN 1 losses, copy-neutral loss of
# heterozygosity, CN 3 and CN 4 gains). Ours: CNV builds a panel of normals
# and calls the tumour, then TNcnv models the tumour against normal01. The
# peer: bcftools mpileup | bcftools call over the tumour and normal01 for
# the het sites, cnvkit.py batch, then cnvkit.py call --vcf. Prints per
# event, for both, segment edges, log2 copy ratio and minor-allele fraction
# against the truth (bench/tncnv_compare.py), and the wall-time ratio.
#   bench/tncnv_bench.sh [--threads N] [--targets N] [--depth X] [--start POS]
# Run from the repository root. BENCH_KEEP=1 keeps the work directory.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/bench_lib.sh

cnv_bench_setup tncnv_bench cnvhet "GEN_HETS=1" "$@"
bench_workdir tncnv_bench
[ -n "${BENCH_KEEP:-}" ] && { trap - EXIT; echo "work directory: $WORK" >&2; }
normals=("$data"/normal*.bam)
echo "input: ${#normals[@]} normals and a tumour, $ntargets targets, depth $depth," \
    "$(wc -l <"$data/hets.tsv") het sites; load average: $(cut -d' ' -f1-3 /proc/loadavg)" >&2

fail() {
    echo "tncnv_bench: $1 failed: $(tail -n 5 "$2" | tr '\n' ' ')" >&2
    exit 1
}

cd "$WORK"
inputs=()
for n in "${normals[@]}"; do inputs+=(-i "$n"); done
t_pon=$(timed pon.log "$BIN" -t "$threads" -r "$data/ref.fa" "${inputs[@]}" \
    --algo CNV --target "$data/targets.bed" --create_pon pon.h5) || fail "panel creation" pon.log
t_call=$(timed call.log "$BIN" -t "$threads" -r "$data/ref.fa" -i "$data/tumour.bam" \
    --algo CNV --pon pon.h5 calls.tsv) || fail "CNV calling" call.log
t_tn=$(timed tncnv.log "$BIN" -t "$threads" -r "$data/ref.fa" -i "$data/tumour.bam" -i "$data/normal01.bam" \
    --interval "$data/targets.bed" --algo TNcnv --tumor_sample tumour --normal_sample normal01 \
    --tan_normal calls.tsv.tn.tsv --cnv calls.tsv ours) || fail TNcnv tncnv.log
ours_time=$(calc "$t_pon + $t_call + $t_tn")
echo "ours: panel ${t_pon} s, calling ${t_call} s, TNcnv ${t_tn} s" >&2

mkdir cnvkit
t_vcf=$(timed vcf.log bash -c 'bcftools mpileup --threads "$1" -a AD,DP -f "$2" -T "$3" "$4" "$5" 2>/dev/null |
    bcftools call --threads "$1" -mv -Oz -o het.vcf.gz' _ "$threads" "$data/ref.fa" "$data/targets.bed" \
    "$data/tumour.bam" "$data/normal01.bam") || fail "bcftools" vcf.log
t_kit=$(timed cnvkit.log "$cnvkit" batch "$data/tumour.bam" --normal "${normals[@]}" \
    --targets "$data/targets.bed" --fasta "$data/ref.fa" \
    --output-reference cnvkit/reference.cnn --output-dir cnvkit -p "$threads") || fail "cnvkit batch" cnvkit.log
t_kcall=$(timed kcall.log "$cnvkit" call cnvkit/tumour.cns --vcf het.vcf.gz -i tumour -n normal01 \
    -o cnvkit/tumour.baf.cns) || fail "cnvkit call" kcall.log
peer_time=$(calc "$t_vcf + $t_kit + $t_kcall")
echo "peer: bcftools ${t_vcf} s, cnvkit batch ${t_kit} s, cnvkit call ${t_kcall} s" >&2

python3 "$OLDPWD/bench/tncnv_compare.py" "$data/targets.bed" "$data/events.tsv" "$data/hets.tsv" \
    "ours=seg:ours.seg" "cnvkit=cns:cnvkit/tumour.baf.cns"
echo "wall time at $threads threads: ours $ours_time s, peer $peer_time s, ratio $(calc "$ours_time / $peer_time")" \
    "(load average $(cut -d' ' -f1-3 /proc/loadavg))"
