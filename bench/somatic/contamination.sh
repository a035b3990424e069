#!/usr/bin/env bash
# ContaminationAssessment on planted contamination. A slice of human chr20
# gets sites every 30-50 bases, each with an ALT base and a population
# frequency for it (maf, 0.05-0.5, written as CEU={R=1-maf,A=maf}); the
# examined individual is homozygous ALT at every site, a contaminant carries
# ALT on each haplotype with probability maf. art_illumina simulates both,
# bwa mem aligns them once, and the reads are mixed at 0, 1%, 3% and 10%
# contaminant share (eight read groups, one sample).
#
# Prints one line per mix: the share of contaminant reads kept, their share
# of the reads counted at the sites (what the estimate should find), and
# the estimate in percent, the 95% interval,
# and whether the estimate is within max(0.5 points, 15% of the share) with
# the share inside the interval. Then the peak memory of --type READGROUP,
# and the wall time beside samtools mpileup over the same sites.
#
# usage: bench/somatic/contamination.sh        (from the repository root)
#   LENGTH   slice length (default 4000000: about 100k sites)
#   COVERAGE depth of the mixes (default 30)
#   THREADS  driver, bwa and samtools threads (default 4)
set -euo pipefail
. bench/bench_lib.sh

LENGTH=${LENGTH:-4000000}
COVERAGE=${COVERAGE:-30}
THREADS=${THREADS:-4}
bench_build driver
BIN=$PWD/$BUILD_DIR/variant/src/driver
DATA=$PWD/$BUILD_DIR/bench-data/contamination-$LENGTH-$COVERAGE
bench_workdir contamination

# ---------------------------------------------------------------- data, once
make_data() {
    local out=$1 me=contamination tools="samtools bwa art_illumina bgzip tabix"
    . scripts/chr20-workdir.sh
    bases 10000001 $((10000000 + LENGTH)) > slice.txt
    python3 - "$out" <<'EOF'
import random, sys
out = sys.argv[1]
rng = random.Random(2024)
ref = open("slice.txt").read().strip().upper()
name = "chr20x"
def fasta(path, title, seq):
    with open(path, "w") as f:
        f.write(">%s\n" % title)
        for i in range(0, len(seq), 60):
            f.write(seq[i:i + 60] + "\n")
fasta(out + "/ref.fa", name, ref)
indiv, hap1, hap2 = list(ref), list(ref), list(ref)
head = "##fileformat=VCFv4.2\n##contig=<ID=%s,length=%d>\n" % (name, len(ref))
pop = open("pop.vcf", "w")
gt = open("gt.vcf", "w")
bed = open(out + "/sites.bed", "w")
pop.write(head + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
gt.write(head + '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n'
         "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tindiv\n")
p = 200
n = 0
while p < len(ref) - 200:
    r = ref[p]
    if r in "ACGT":
        a = rng.choice([b for b in "ACGT" if b != r])
        maf = rng.uniform(0.05, 0.5)
        pop.write("%s\t%d\t.\t%s\t%s\t.\t.\tCEU={%s=%.4f,%s=%.4f}\n" % (name, p + 1, r, a, r, 1 - maf, a, maf))
        gt.write("%s\t%d\t.\t%s\t%s\t.\t.\t.\tGT\t1/1\n" % (name, p + 1, r, a))
        bed.write("%s\t%d\t%d\n" % (name, p, p + 1))
        indiv[p] = a
        if rng.random() < maf:
            hap1[p] = a
        if rng.random() < maf:
            hap2[p] = a
        n += 1
    p += rng.randint(30, 50)
fasta("indiv.fa", "indiv", "".join(indiv))
fasta("conA.fa", "conA", "".join(hap1))
fasta("conB.fa", "conB", "".join(hap2))
print("contamination bench: %d sites on %d bases" % (n, len(ref)), file=sys.stderr)
EOF
    for v in pop gt; do
        bgzip -f $v.vcf && tabix -p vcf $v.vcf.gz && mv $v.vcf.gz $v.vcf.gz.tbi "$out/"
    done
    samtools faidx "$out/ref.fa"
    # The individual at full depth, each contaminant haplotype at a twentieth:
    # enough for a 10% mix.
    simulate() { # source, seed, fold coverage
        art_illumina -q -na -ss HS20 -p -l 100 -m 350 -s 50 -rs "$2" -i "$1.fa" -o "$1_" -f "$3" \
            > art.log 2>&1 || { cat art.log >&2; exit 1; }
    }
    simulate indiv 2101 "$COVERAGE"
    simulate conA 2102 "$(calc "$COVERAGE / 20")"
    simulate conB 2103 "$(calc "$COVERAGE / 20")"
    cat indiv_1.fq conA_1.fq conB_1.fq > r1.fq
    cat indiv_2.fq conA_2.fq conB_2.fq > r2.fq
    cp "$out/ref.fa" ref.fa
    bwa index ref.fa > bwa.log 2>&1 || { cat bwa.log >&2; exit 1; }
    bwa mem -t "$THREADS" -K 10000000 ref.fa r1.fq r2.fq 2> bwa.log |
        samtools sort -@ 2 -o "$out/all.bam" - 2>/dev/null || { cat bwa.log >&2; exit 1; }
    samtools index "$out/all.bam"
}
if [ ! -s "$DATA/all.bam.bai" ]; then
    mkdir -p "$DATA"
    (make_data "$DATA")
fi

# ---------------------------------------------------------------- mixes
# A pair is kept by a hash of the number art gave it: the individual's
# with probability 1 - share, a contaminant's with share / 0.1. Read group
# by the same number. Prints the share of contaminant reads kept.
mix() { # share, output
    samtools view -h "$DATA/all.bam" | awk -v s="$1" -v counts="$2.counts" '
        BEGIN { OFS = "\t" }
        /^@/ { if ($1 == "@PG") next; print; next }
        !done { for (g = 0; g < 8; g++) print "@RG\tID:rg" g "\tSM:mix\tPL:ILLUMINA\tLB:lib" g; done = 1 }
        {
            n = $1; sub(/^[^-]*-/, "", n); i = int(n / 2)
            u = ((i * 2654435761 + 97) % 4294967296) / 4294967296
            own = $1 ~ /^indiv/
            keep = own ? u < 1 - s : u < s / 0.1
            if (keep) { print $0, "RG:Z:rg" (i % 8); if (own) a++; else c++ }
        }
        END { printf "%.3f\n", 100 * c / (a + c) > counts }' | samtools view -b -o "$2" - && samtools index "$2"
    cat "$2.counts"
}

# The contaminant's share of the reads the estimate counts: those over the
# sites with mapping and base quality at least 20, mates both counted.
site_share() { # bam
    samtools mpileup -B -x -q 20 -Q 20 --output-QNAME -f "$DATA/ref.fa" -l "$DATA/sites.bed" "$1" 2>/dev/null |
        awk -F'\t' '$4 > 0 { n = split($7, q, ","); for (k = 1; k <= n; k++) if (q[k] ~ /^con/) c++; all += n }
            END { printf "%.3f\n", all ? 100 * c / all : 0 }'
}

echo "contamination bench: $(wc -l < "$DATA/sites.bed") sites, ${LENGTH} bases at ${COVERAGE}x;" \
    "load average: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
printf "%-8s %-10s %-10s %-10s %-20s %s\n" share "reads %" "sites %" estimate "interval 95%" verdict
fail=0
for share in 0 0.01 0.03 0.1; do
    kept=$(mix "$share" "$WORK/mix_$share.bam")
    planted=$(site_share "$WORK/mix_$share.bam")
    "$BIN" -t "$THREADS" -r "$DATA/ref.fa" -i "$WORK/mix_$share.bam" --algo ContaminationAssessment \
        --pop_vcf "$DATA/pop.vcf.gz" --genotype_vcf "$DATA/gt.vcf.gz" "$WORK/est_$share.txt" 2> "$WORK/log"
    read -r est low high <<< "$(awk -F'\t' 'NR == 2 { print $4, $6, $7 }' "$WORK/est_$share.txt")"
    verdict=$(awk -v p="$planted" -v e="$est" -v l="$low" -v h="$high" 'BEGIN {
        tol = p * 0.15; if (tol < 0.5) tol = 0.5
        d = e - p; if (d < 0) d = -d
        ok = d <= tol && (p == 0 || (l <= p && p <= h))
        print ok ? "ok" : "MISSED" }')
    [ "$verdict" = ok ] || fail=1
    printf "%-8s %-10s %-10s %-10s %-20s %s\n" "$share" "$kept" "$planted" "$est" "[$low, $high]" "$verdict"
done

# ---------------------------------------------------------------- cost
# Eight read groups at 3%; the peer reads the same sites.
bam=$WORK/mix_0.03.bam
read -r ours_t ours_m <<< "$(best_with_peak "$BIN" -t "$THREADS" -r "$DATA/ref.fa" -i "$bam" \
    --algo ContaminationAssessment --type READGROUP --pop_vcf "$DATA/pop.vcf.gz" \
    --genotype_vcf "$DATA/gt.vcf.gz" "$WORK/rg.txt")"
read -r peer_t peer_m <<< "$(best_with_peak samtools mpileup -f "$DATA/ref.fa" -l "$DATA/sites.bed" -q 20 -Q 20 \
    -o "$WORK/pileup.txt" "$bam")"
echo "read groups: $(($(wc -l < "$WORK/rg.txt") - 1)) rows"
echo "peak RSS, --type READGROUP: ${ours_m} MB (target under 1024)"
echo "wall (s): ContaminationAssessment $ours_t, samtools mpileup $peer_t, ratio $(calc "$ours_t / $peer_t")"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
exit $fail
