#!/usr/bin/env bash
# Makes a diploid sample with known variants from real human sequence, the
# same bytes on every run (fixed seeds, fixed batch size):
#   OUTDIR/ref.fa(.fai)      a slice of chr20 (Debian's vt-examples), contig "chr20v"
#   OUTDIR/truth.vcf         the planted het and hom SNPs and short indels
#   OUTDIR/reads.bam(.bai)   paired 100 bp reads simulated by art_illumina from
#                            the two haplotypes, aligned by bwa mem, sorted and
#                            indexed by samtools (sample NA12878)
#
# usage: gen-variant-data.sh OUTDIR [SLICE_START SLICE_LENGTH COVERAGE SPACING MIXED]
# The defaults make a 12 kb slice from chr20:10,100,001 at 30x with a variant
# every 400 bases, every het one on haplotype 2. With MIXED 1 each het
# variant lies on haplotype 1 or 2 (fixed seed), every fifth site adds a
# cluster of three het SNPs within 40 bases, and truth.vcf is the phased
# truth: GT as haplotype 1|haplotype 2.
set -euo pipefail

out=${1:?usage: gen-variant-data.sh OUTDIR [SLICE_START SLICE_LENGTH COVERAGE SPACING]}
start=${2:-10100001}
length=${3:-12000}
coverage=${4:-30}
spacing=${5:-400}
mixed=${6:-0}

me=gen-variant-data
tools="samtools bwa art_illumina python3"
. "$(dirname "$0")/chr20-workdir.sh"
bases "$start" "$((start + length - 1))" > slice.txt

# Plants one variant every SPACING bases, cycling through the kinds below,
# on haplotype 1, 2 or both; positions near an N or a repeat are moved on,
# and indels are planted in their left-aligned spelling.
python3 - "$spacing" "$mixed" <<'EOF'
import random
import sys
spacing = int(sys.argv[1])
mixed = sys.argv[2] == "1"
rng = random.Random(2803)
ref = open("slice.txt").read().strip().upper()
kinds = [("snp", "het"), ("snp", "hom"), ("del", "het", 1), ("ins", "het", "T"),
         ("snp", "het"), ("del", "hom", 3), ("ins", "het", "GA"), ("del", "het", 2),
         ("snp", "hom"), ("ins", "hom", "C")]
swap = {"A": "G", "C": "T", "G": "A", "T": "C"}
variants = []
k = 0
pos = spacing
while pos < len(ref) - spacing:
    kind = kinds[k % len(kinds)]
    p = pos
    # Unambiguous indels: the bases around them differ from the change.
    while p < pos + 100:
        ctx = ref[p - 6:p + 8]
        if "N" not in ctx and len(set(ref[p:p + 4])) >= 3 and ref[p] != ref[p + 1] and ref[p + 1] != ref[p + 2]:
            break
        p += 1
    if kind[0] == "snp":
        r, a = ref[p], swap[ref[p]]
    elif kind[0] == "del":
        r, a = ref[p:p + 1 + kind[2]], ref[p]
        if ref[p] == ref[p + kind[2]]:
            pos += spacing // 2
            continue
    else:
        ins = kind[2]
        if ref[p] == ins[-1]:
            ins = "".join(swap[c] for c in ins)
        r, a = ref[p], ref[p] + ins
    gt = "0|1" if kind[1] == "het" else "1|1"
    if mixed and kind[1] == "het" and rng.random() < 0.5:
        gt = "1|0"
    variants.append((p, r, a, gt))
    if mixed and k % 5 == 0:
        for d in (11, 23, 37):
            q = p + len(r) + d
            if ref[q] in swap and all(ref[x] != "N" for x in range(q - 3, q + 4)):
                variants.append((q, ref[q], swap[ref[q]], rng.choice(("0|1", "1|0"))))
    k += 1
    pos += spacing
haps = []
for h in range(2):
    seq, at = [], 0
    for p, r, a, gt in variants:
        if gt.split("|")[h] == "1":
            seq.append(ref[at:p])
            seq.append(a)
            at = p + len(r)
    seq.append(ref[at:])
    haps.append("".join(seq))
def fasta(name, s):
    return ">%s\n%s\n" % (name, "\n".join(s[i:i + 60] for i in range(0, len(s), 60)))
open("ref.fa", "w").write(fasta("chr20v", ref))
open("hap1.fa", "w").write(fasta("hapA", haps[0]))
open("hap2.fa", "w").write(fasta("hapB", haps[1]))
with open("truth.vcf", "w") as t:
    t.write("##fileformat=VCFv4.2\n##contig=<ID=chr20v,length=%d>\n" % len(ref))
    t.write('##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n')
    t.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tNA12878\n")
    for p, r, a, gt in variants:
        t.write("chr20v\t%d\t.\t%s\t%s\t.\tPASS\t.\tGT\t%s\n" % (p + 1, r, a, gt))
EOF

half=$((coverage / 2))
art_illumina -q -na -ss HS20 -p -l 100 -m 350 -s 50 -rs 2801 -i hap1.fa -o h1_ -f "$half" > art.log 2>&1 ||
  { cat art.log >&2; exit 1; }
art_illumina -q -na -ss HS20 -p -l 100 -m 350 -s 50 -rs 2802 -i hap2.fa -o h2_ -f "$half" > art.log 2>&1 ||
  { cat art.log >&2; exit 1; }
cat h1_1.fq h2_1.fq > r1.fq
cat h1_2.fq h2_2.fq > r2.fq

cp ref.fa truth.vcf "$out/"
samtools faidx "$out/ref.fa"
bwa index ref.fa > bwa.log 2>&1 || { cat bwa.log >&2; exit 1; }
# -K fixes the batch size, so the alignments do not depend on -t.
bwa mem -t 2 -K 10000000 -R '@RG\tID:rg1\tSM:NA12878\tPL:ILLUMINA\tLB:lib1' ref.fa r1.fq r2.fq \
  2> bwa.log | samtools sort -o reads.bam - 2>/dev/null || { cat bwa.log >&2; exit 1; }
mv reads.bam "$out/reads.bam"
samtools index "$out/reads.bam"
