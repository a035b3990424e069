#!/usr/bin/env bash
# Makes a long-read sample with known structural variants from real human
# sequence, the same bytes on every run (fixed seeds, a frozen clock):
#   OUTDIR/ref.fa(.fai)      slices of chr20 (Debian's vt-examples), one contig
#                            per slice, named after its 1-based start
#   OUTDIR/truth.bed         the planted SVs as SURVIVOR simSV lists them:
#                            CHROM START CHROM2 END TYPE (an INS's END is START
#                            plus its length; a TRA line is one junction)
#   OUTDIR/truth.vcf         the same, as SURVIVOR's VCF
#   OUTDIR/lr.bam(.bai)      pbsim CLR reads (model_qc_clr), half of the depth
#                            from the planted copy and half from the reference,
#                            so every SV is heterozygous; aligned by minimap2
#                            -ax map-pb -Y (supplementary alignments soft
#                            clipped), sorted and indexed by samtools. Read
#                            names are hashes, so that their order says
#                            nothing about the copy a read comes from
#
# usage: gen-sv-data.sh OUTDIR [indel|tra] [COVERAGE] [ACCURACY]
#   indel  three slices of 1.5 Mbp from chr20:10,000,001, 3 Mbp apart, with
#          DEL and INS of 50-300, 300-2000 and 2000-10000 bases (one range per
#          slice; 150, 100 and 60 of them)
#   tra    two slices of 1.5 Mbp from chr20:30,000,001, with 20 balanced
#          translocations of 1-5 kb segments between them (two junctions each)
# COVERAGE defaults to 30, ACCURACY (pbsim's mean read accuracy) to 0.85.
# GEN_THREADS (default: all cores) sets the aligner's
# and sorter's threads; the output does not depend on it.
set -euo pipefail

out=${1:?usage: gen-sv-data.sh OUTDIR [indel|tra] [COVERAGE]}
set_name=${2:-indel}
coverage=${3:-30}
accuracy=${4:-0.85}
threads=${GEN_THREADS:-$(nproc)}

me=gen-sv-data
tools="samtools SURVIVOR faketime pbsim minimap2 python3"
. "$(dirname "$0")/chr20-workdir.sh"

# Each slice: START LENGTH and the SURVIVOR settings planted in it:
# INDEL_MIN INDEL_MAX INDEL_COUNT TRA_COUNT.
case "$set_name" in
  indel) slices=("10000001 1500000 50 300 150 0" "13000001 1500000 300 2000 100 0"
                 "16000001 1500000 2000 10000 60 0") ;;
  tra) slices=("30000001 1500000 50 300 0 20" "33000001 1500000 50 300 0 0") ;;
  *) echo "$me: unknown set '$set_name' (indel or tra)" >&2; exit 1 ;;
esac

# SURVIVOR simSV with only indels and translocations; it seeds its generator
# from the clock, so it runs under faketime with a fixed date.
survivor() { # REF PREFIX INDEL_MIN INDEL_MAX INDEL_COUNT TRA_COUNT
  {
    echo "PARAMETER FILE: DO JUST MODIFY THE VALUES AND KEEP THE SPACES!"
    printf '%s_minimum_length: %s\n%s_maximum_length: %s\n%s_number: %s\n' \
      DUPLICATION 100 DUPLICATION 1000 DUPLICATION 0 \
      INDEL "$3" INDEL "$4" INDEL "$5" \
      TRANSLOCATION 1000 TRANSLOCATION 5000 TRANSLOCATION "$6" \
      INVERSION 600 INVERSION 800 INVERSION 0 \
      INV_del 600 INV_del 800 INV_del 0 \
      INV_dup 600 INV_dup 800 INV_dup 0
  } > "$2.param"
  faketime -f '@2021-06-01 00:00:00 x0.000001' SURVIVOR simSV "$1" "$2.param" 0 0 "$2" > "$2.log" 2>&1 ||
    { cat "$2.log" >&2; exit 1; }
}

fasta() { # NAME BASES
  printf '>%s\n' "$1"
  printf '%s' "$2" | fold -w 60
  echo
}

: > ref.fa
: > alt.fa
: > truth.bed
n=0
for s in "${slices[@]}"; do
  read -r start length lo hi count tra <<< "$s"
  seq=$(bases "$start" "$((start + length - 1))" | tr 'acgtn' 'ACGTN')
  case "$seq" in *N*) echo "$me: chr20:$start+$length holds an N" >&2; exit 1 ;; esac
  # No underscore: LongReadSV takes such names for alternate or unplaced
  # sequences and makes no calls between them.
  name="chr20s$start"
  fasta "$name" "$seq" >> ref.fa
  [ "$set_name" = tra ] && continue # translocations need every contig: below
  n=$((n + 1))
  fasta "$name" "$seq" > "slice$n.fa"
  survivor "slice$n.fa" "sim$n" "$lo" "$hi" "$count" 0
  cat "sim$n.fasta" >> alt.fa
  cat "sim$n.bed" >> truth.bed
  grep -v '^#' "sim$n.vcf" >> truth.body || true
  grep '^#' "sim$n.vcf" > truth.head
done
if [ "$set_name" = tra ]; then
  read -r _ _ lo hi count tra <<< "${slices[0]}"
  survivor ref.fa sim "$lo" "$hi" "$count" "$tra"
  cat sim.fasta > alt.fa
  cat sim.bed > truth.bed
  grep -v '^#' sim.vcf > truth.body || true
  grep '^#' sim.vcf > truth.head
fi
cat truth.head truth.body > truth.vcf

# Reads: half the depth from each copy. Callers meet reads in name order, so
# a name that told the copy would sort one copy's reads first: each read is
# named after a hash of its source and pbsim's name.
half=$(awk -v c="$coverage" 'BEGIN { print c / 2 }')
seed=20261215
: > reads.fq
for src in ref alt; do
  seed=$((seed + 1))
  pbsim --prefix "$src" --data-type CLR --depth "$half" --model_qc /usr/share/pbsim/models/model_qc_clr \
    --length-mean 8000 --length-sd 4000 --length-max 30000 --accuracy-mean "$accuracy" --seed "$seed" \
    "$src.fa" > pbsim.log 2>&1 || { cat pbsim.log >&2; exit 1; }
  cat "$src"_*.fastq | python3 -c '
import hashlib, sys
src = sys.argv[1]
for i, line in enumerate(sys.stdin):
    if i % 4 == 0:
        line = "@r" + hashlib.sha1((src + line[1:].split()[0]).encode()).hexdigest()[:16] + "\n"
    sys.stdout.write(line)
' "$src" >> reads.fq
done

samtools faidx ref.fa
minimap2 -t "$threads" -ax map-pb -Y -R '@RG\tID:lr\tSM:SIM1\tPL:PACBIO' ref.fa reads.fq 2> minimap2.log |
  samtools sort -@ "$threads" -m 512M -o lr.bam - 2> sort.log ||
  { cat minimap2.log sort.log >&2; exit 1; }
samtools index lr.bam
for f in ref.fa ref.fa.fai truth.bed truth.vcf lr.bam lr.bam.bai; do mv "$f" "$out/"; done
