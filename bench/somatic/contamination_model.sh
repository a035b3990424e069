#!/usr/bin/env bash
# ContaminationModel on planted contamination. A slice of human chr20 gets
# population SNP sites every 30-50 bases, each with an ALT base and an
# allele frequency AF of 0.01-0.2; the individual and a second one
# (the contaminant) carry the ALT on each haplotype with probability AF.
# art_illumina simulates the individual twice (tumor and normal) and the
# contaminant once, bwa mem aligns them, and the contaminant's reads are
# mixed into the tumor at 2% and 5%.
#
# Prints one line per mix and mode (tumor-only, matched): the planted share
# of contaminant reads, the estimate and its error, in percent, and whether
# the estimate lies within max(0.5 points, 20% of the share). Then the wall
# time at THREADS threads beside samtools mpileup over the same sites.
#
# usage: bench/somatic/contamination_model.sh     (from the repository root)
#   LENGTH   slice length (default 2000000: about 50k sites)
#   COVERAGE depth of tumor and normal (default 40)
#   THREADS  driver and bwa threads (default 8)
set -euo pipefail
. bench/bench_lib.sh

LENGTH=${LENGTH:-2000000}
COVERAGE=${COVERAGE:-40}
THREADS=${THREADS:-8}
bench_build driver
BIN=$PWD/$BUILD_DIR/variant/src/driver
DATA=$PWD/$BUILD_DIR/bench-data/contamination-model-$LENGTH-$COVERAGE
bench_workdir contamination_model

# ---------------------------------------------------------------- data, once
make_data() {
    local out=$1 me=contamination_model tools="samtools bwa art_illumina bgzip tabix"
    . scripts/chr20-workdir.sh
    bases 10000001 $((10000000 + LENGTH)) > slice.txt
    python3 - "$out" <<'EOF'
import random, sys
out = sys.argv[1]
rng = random.Random(2027)
ref = open("slice.txt").read().strip().upper()
name = "chr20x"
def fasta(path, title, seq):
    with open(path, "w") as f:
        f.write(">%s\n" % title)
        for i in range(0, len(seq), 60):
            f.write(seq[i:i + 60] + "\n")
fasta(out + "/ref.fa", name, ref)
haps = {k: list(ref) for k in ("own1", "own2", "con1", "con2")}
pop = open("pop.vcf", "w")
bed = open(out + "/sites.bed", "w")
pop.write("##fileformat=VCFv4.2\n##contig=<ID=%s,length=%d>\n" % (name, len(ref)) +
          '##INFO=<ID=AF,Number=A,Type=Float,Description="Population allele frequency">\n'
          "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
p, n = 200, 0
while p < len(ref) - 200:
    r = ref[p]
    if r in "ACGT":
        a = rng.choice([b for b in "ACGT" if b != r])
        af = rng.uniform(0.01, 0.2)
        pop.write("%s\t%d\t.\t%s\t%s\t.\t.\tAF=%.4f\n" % (name, p + 1, r, a, af))
        bed.write("%s\t%d\t%d\n" % (name, p, p + 1))
        for h in haps.values():
            if rng.random() < af:
                h[p] = a
        n += 1
    p += rng.randint(30, 50)
for k, h in haps.items():
    fasta(k + ".fa", k, "".join(h))
print("contamination model bench: %d sites on %d bases" % (n, len(ref)), file=sys.stderr)
EOF
    bgzip -f pop.vcf && tabix -p vcf pop.vcf.gz && mv pop.vcf.gz pop.vcf.gz.tbi "$out/"
    samtools faidx "$out/ref.fa"
    simulate() { # source, seed, fold coverage, prefix
        art_illumina -q -na -ss HS20 -p -l 100 -m 350 -s 50 -rs "$2" -i "$1.fa" -o "$4$1_" -f "$3" \
            > art.log 2>&1 || { cat art.log >&2; exit 1; }
    }
    half=$(calc "$COVERAGE / 2")
    simulate own1 3101 "$half" t_
    simulate own2 3102 "$half" t_
    simulate own1 3103 "$half" n_
    simulate own2 3104 "$half" n_
    # Enough contaminant reads for a 10% mix.
    simulate con1 3105 "$(calc "$COVERAGE / 20")" t_
    simulate con2 3106 "$(calc "$COVERAGE / 20")" t_
    cp "$out/ref.fa" ref.fa
    bwa index ref.fa > bwa.log 2>&1 || { cat bwa.log >&2; exit 1; }
    for s in t n; do
        cat ${s}_*_1.fq > r1.fq
        cat ${s}_*_2.fq > r2.fq
        bwa mem -t "$THREADS" -K 10000000 ref.fa r1.fq r2.fq 2> bwa.log |
            samtools sort -@ 2 -o "$out/$s.bam" - 2>/dev/null || { cat bwa.log >&2; exit 1; }
        samtools index "$out/$s.bam"
    done
}
if [ ! -s "$DATA/n.bam.bai" ]; then
    mkdir -p "$DATA"
    (make_data "$DATA")
fi

# ---------------------------------------------------------------- mixes
# A pair is kept by a hash of the number art gave it: the individual's with
# probability 1 - share, the contaminant's with share / 0.1. Prints the
# share of contaminant reads kept, in percent.
mix() { # share, output
    samtools view -h "$DATA/t.bam" | awk -v s="$1" -v counts="$2.counts" '
        BEGIN { OFS = "\t" }
        /^@/ { if ($1 == "@PG") next; print; next }
        !done { print "@RG\tID:tumor\tSM:tumor\tPL:ILLUMINA\tLB:t"; done = 1 }
        {
            n = $1; sub(/^[^-]*-/, "", n); i = int(n / 2)
            u = ((i * 2654435761 + 97) % 4294967296) / 4294967296
            own = $1 ~ /^own/
            keep = own ? u < 1 - s : u < s / 0.1
            if (keep) { print $0, "RG:Z:tumor"; if (own) a++; else c++ }
        }
        END { printf "%.3f\n", 100 * c / (a + c) > counts }' | samtools view -b -o "$2" - && samtools index "$2"
    cat "$2.counts"
}
normal=$WORK/normal.bam
samtools view -h "$DATA/n.bam" | awk 'BEGIN { OFS = "\t" }
    /^@/ { if ($1 == "@PG") next; print; next }
    !done { print "@RG\tID:normal\tSM:normal\tPL:ILLUMINA\tLB:n"; done = 1 }
    { print $0, "RG:Z:normal" }' | samtools view -b -o "$normal" - && samtools index "$normal"

echo "contamination model bench: $(wc -l < "$DATA/sites.bed") sites, ${LENGTH} bases at ${COVERAGE}x;" \
    "load average: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
printf "%-8s %-10s %-10s %-10s %-10s %s\n" share mode "reads %" estimate error verdict
fail=0
for share in 0.02 0.05; do
    tumor=$WORK/mix_$share.bam
    planted=$(mix "$share" "$tumor")
    for mode in tumor-only matched; do
        args=(-t "$THREADS" -r "$DATA/ref.fa" -i "$tumor")
        extra=()
        if [ "$mode" = matched ]; then
            args+=(-i "$normal")
            extra=(--normal_sample normal)
        fi
        "$BIN" "${args[@]}" --algo ContaminationModel -v "$DATA/pop.vcf.gz" --tumor_sample tumor "${extra[@]}" \
            --tumor_segments "$WORK/seg_${share}_$mode.tsv" "$WORK/est_${share}_$mode.tsv" 2> "$WORK/log" ||
            { cat "$WORK/log" >&2; exit 1; }
        read -r est err <<< "$(awk -F'\t' 'NR == 2 { printf "%.3f %.3f", 100 * $2, 100 * $3 }' \
            "$WORK/est_${share}_$mode.tsv")"
        verdict=$(awk -v p="$planted" -v e="$est" 'BEGIN {
            tol = p * 0.2; if (tol < 0.5) tol = 0.5
            d = e - p; if (d < 0) d = -d
            print d <= tol ? "ok" : "MISSED" }')
        [ "$verdict" = ok ] || fail=1
        printf "%-8s %-10s %-10s %-10s %-10s %s\n" "$share" "$mode" "$planted" "$est" "$err" "$verdict"
    done
done

# ---------------------------------------------------------------- cost
bam=$WORK/mix_0.05.bam
ours=$(best "$BIN" -t "$THREADS" -r "$DATA/ref.fa" -i "$bam" --algo ContaminationModel -v "$DATA/pop.vcf.gz" \
    --tumor_sample tumor "$WORK/cost.tsv")
peer=$(best samtools mpileup -B -x -Q0 -q50 -f "$DATA/ref.fa" -l "$DATA/sites.bed" -o "$WORK/pileup.txt" "$bam")
echo "wall (s): ContaminationModel -t $THREADS $ours, samtools mpileup -l sites.bed $peer," \
    "ratio $(calc "$ours / $peer") (target at most 0.5)"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
exit $fail
