#!/usr/bin/env bash
# Makes a realistic aligned-read set from real human sequence, the same bytes
# on every run (fixed seeds, fixed thread counts):
#   OUTDIR/ref.fa(.fai)      a slice of chr20 (Debian's vt-examples), cut in
#                            two contigs, chr20a and chr20b
#   OUTDIR/reads.bam(.bai)   paired 100 bp reads simulated by art_illumina,
#                            aligned by bwa mem, sorted and indexed by samtools
# Besides the slice's own pairs the reads hold pairs that straddle the cut
# (mates on the two contigs), pairs from elsewhere on chr20 (unmapped) and
# pairs across a junction of foreign and slice sequence (one mate unmapped).
#
# usage: gen-example-data.sh OUTDIR [SLICE_START SLICE_LENGTH COVERAGE]
# The defaults make the bundled example: 200 kb from chr20:10,000,001 at 5x.
# GEN_THREADS (default 4) sets bwa's threads; it shows in the @PG line only.
set -euo pipefail

out=${1:?usage: gen-example-data.sh OUTDIR [SLICE_START SLICE_LENGTH COVERAGE]}
start=${2:-10000001}
length=${3:-200000}
coverage=${4:-5}

me=gen-example-data
tools="samtools bwa art_illumina"
. "$(dirname "$0")/chr20-workdir.sh"
# 1-based inclusive range of the slice.
sub() { cut -c "$1-$2" slice.txt | tr -d '\n'; }
# A FASTA record from a line of bases, wrapped at 60.
fasta() { printf '>%s\n' "$1"; fold -w 60; echo; }

end=$((start + length - 1))
half=$((length / 2))
bases "$start" "$end" > slice.txt
[ "$(wc -c < slice.txt)" -eq "$length" ] || { echo "gen-example-data: short slice" >&2; exit 1; }

{
  sub 1 "$half" | fasta chr20a
  sub $((half + 1)) "$length" | fasta chr20b
} | grep -v '^$' > "$out/ref.fa"
samtools faidx "$out/ref.fa"

# Simulation sources, one sequence each (their names prefix the read names).
fasta main < slice.txt > main.fa
sub $((half - 999)) $((half + 1000)) | fasta cut > cut.fa
bases 40000001 40030000 | fasta far > far.fa
{ bases 50000001 50001000; sub 50001 51000; } | fasta chim > chim.fa

simulate() { # name, seed, then -f COVERAGE or -c PAIRS
  art_illumina -q -na -ss HS20 -p -l 100 -m 350 -s 50 -rs "$2" -i "$1.fa" -o "$1_" "${@:3}" \
    > art.log 2>&1 || { cat art.log >&2; exit 1; }
}
simulate main 1101 -f "$coverage"
simulate cut 1102 -c 100
simulate far 1103 -c 150
simulate chim 1104 -c 100
cat main_1.fq cut_1.fq far_1.fq chim_1.fq > r1.fq
cat main_2.fq cut_2.fq far_2.fq chim_2.fq > r2.fq

cp "$out/ref.fa" ref.fa
bwa index ref.fa > bwa.log 2>&1 || { cat bwa.log >&2; exit 1; }
# -K fixes the batch size, so the alignments do not depend on -t.
bwa mem -t "${GEN_THREADS:-4}" -K 10000000 -R '@RG\tID:rg1\tSM:NA12878\tPL:ILLUMINA\tLB:lib1' ref.fa r1.fq r2.fq \
  2> bwa.log | samtools sort -@ 2 -o reads.bam - 2>/dev/null || { cat bwa.log >&2; exit 1; }
mv reads.bam "$out/reads.bam"
samtools index "$out/reads.bam"
echo "gen-example-data: $(samtools view -c "$out/reads.bam") reads in $out/reads.bam"
