#!/usr/bin/env bash
# ContaminationModel on planted contamination. A slice of human chr20 gets
# population SNP sites every 30-50 bases, each with an ALT base and an
# allele frequency AF of 0.01-0.2; the individual and a second one
# (the contaminant) carry the ALT on each haplotype with probability AF.
# The tumor also carries somatic SNVs away from those sites, every 5-9 kb:
# half clonal (allele fraction 0.5), half subclonal (0.15).
# art_illumina simulates the normal and the tumor of the individual and the
# contaminant, bwa mem aligns them, and the contaminant's reads are mixed
# into the tumor at 2% and 5%.
#
# Prints one line per mix and mode (tumor-only, matched): the planted share
# of contaminant reads, the estimate and its error, in percent, and whether
# the estimate lies within max(0.5 points, 20% of the share). Then, per mix
# and mode, VIdevurizida2 calls the tumor (with the population VCF as its
# germline resource) and TNfilter filters the calls without and with the
# contamination and segmentation tables: the share of the calls of
# contaminant alleles (and, tumor-only, of germline variants) that the
# tables filter (target 0.9), and the PASS recall of the somatic SNVs with
# the tables over that without (target 0.99). Then the wall time at THREADS
# threads beside samtools mpileup over the same sites.
#
# usage: bench/somatic/contamination_model.sh     (from the repository root)
#   LENGTH   slice length (default 2000000: about 50k sites)
#   COVERAGE depth of tumor and normal (default 40)
#   THREADS  driver and bwa threads (default 8)
#   FILTERS  0 skips the calls and filters (default 1)
set -euo pipefail
. bench/bench_lib.sh

LENGTH=${LENGTH:-2000000}
COVERAGE=${COVERAGE:-40}
THREADS=${THREADS:-8}
FILTERS=${FILTERS:-1}
bench_build driver
BIN=$PWD/$BUILD_DIR/variant/src/driver
DATA=$PWD/$BUILD_DIR/bench-data/contamination-model-$LENGTH-$COVERAGE-somatic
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
# Somatic SNVs of the tumor, on own1's copy: clonal ones in every tumor read
# of it, subclonal ones in a part of them. Five bases clear of any site.
bed.close()
near = set()
for line in open(out + "/sites.bed"):
    q = int(line.split("\t")[1])
    near.update(range(q - 5, q + 6))
clonal, sub = list(haps["own1"]), list(haps["own1"])
truth = open(out + "/somatic.tsv", "w")
p, k = 1000, 0
while p < len(ref) - 1000:
    q = p
    while q in near or ref[q] not in "ACGT":
        q += 1
    a = rng.choice([b for b in "ACGT" if b != ref[q]])
    af = 0.5 if k % 2 == 0 else 0.15
    sub[q] = a
    if af == 0.5:
        clonal[q] = a
    truth.write("%s\t%d\t%s\t%s\t%g\n" % (name, q + 1, ref[q], a, af))
    k += 1
    p = q + rng.randint(5000, 9000)
truth.close()
# The individual's own ALT alleles, and the contaminant's that it lacks.
with open(out + "/germline.tsv", "w") as g, open(out + "/contaminant.tsv", "w") as c:
    for line in open(out + "/sites.bed"):
        q = int(line.split("\t")[1])
        own = {haps["own1"][q], haps["own2"][q]} - {ref[q]}
        for a in sorted(own):
            g.write("%s\t%d\t%s\t%s\n" % (name, q + 1, ref[q], a))
        for a in sorted({haps["con1"][q], haps["con2"][q]} - {ref[q]} - own):
            c.write("%s\t%d\t%s\t%s\n" % (name, q + 1, ref[q], a))
haps["own1s"], haps["own1c"] = sub, clonal
for key, h in haps.items():
    fasta(key + ".fa", key, "".join(h))
print("contamination model bench: %d sites, %d somatic SNVs on %d bases" % (n, k, len(ref)), file=sys.stderr)
EOF
    bgzip -f pop.vcf && tabix -p vcf pop.vcf.gz && mv pop.vcf.gz pop.vcf.gz.tbi "$out/"
    samtools faidx "$out/ref.fa"
    simulate() { # source, seed, fold coverage, prefix
        art_illumina -q -na -ss HS20 -p -l 100 -m 350 -s 50 -rs "$2" -i "$1.fa" -o "$4$1_" -f "$3" \
            > art.log 2>&1 || { cat art.log >&2; exit 1; }
    }
    half=$(calc "$COVERAGE / 2")
    # The tumor's own1 copy; a 0.15 share of the depth carries the subclonal SNVs.
    simulate own1s 3101 "$(calc "$COVERAGE * 0.15")" t_
    simulate own1c 3107 "$(calc "$COVERAGE * 0.35")" t_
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

# ---------------------------------------------------------------- filters
# VIdevurizida2 calls each mix; TNfilter filters the calls without the
# tables and with both. A call of a contaminant allele (or, tumor-only, of
# a germline variant) counts as filtered when it is not PASS with the tables.
if [ "$FILTERS" != 0 ]; then
    echo
    printf "%-8s %-10s %-26s %-26s %-22s %s\n" share mode "contaminant filtered" "germline filtered" \
        "PASS recall with/without" verdict
    for share in 0.02 0.05; do
        for mode in tumor-only matched; do
            run=$WORK/${share}_$mode
            args=(-t "$THREADS" -r "$DATA/ref.fa" -i "$WORK/mix_$share.bam")
            samples=(--tumor_sample tumor)
            if [ "$mode" = matched ]; then
                args+=(-i "$normal")
                samples+=(--normal_sample normal)
            fi
            "$BIN" "${args[@]}" --algo VIdevurizida2 "${samples[@]}" --germline_vcf "$DATA/pop.vcf.gz" \
                "$run.calls.vcf.gz" 2> "$WORK/log" || { cat "$WORK/log" >&2; exit 1; }
            for tables in plain tables; do
                extra=()
                [ $tables = tables ] && extra=(--contamination "$WORK/est_${share}_$mode.tsv"
                    --tumor_segments "$WORK/seg_${share}_$mode.tsv")
                "$BIN" -t "$THREADS" -r "$DATA/ref.fa" --algo TNfilter -v "$run.calls.vcf.gz" "${samples[@]}" \
                    "${extra[@]}" "$run.$tables.vcf.gz" 2> "$WORK/log" || { cat "$WORK/log" >&2; exit 1; }
            done
            line=$(python3 - "$DATA" "$run" "$mode" <<'PY'
import subprocess, sys
data, run, mode = sys.argv[1:]
def keys(path):
    return {tuple(l.split("\t")[:4]) for l in open(path).read().splitlines()}
def calls(path):
    out = {}
    r = subprocess.run(["bcftools", "query", "-f", "%CHROM\t%POS\t%REF\t%ALT\t%FILTER\n", path],
                       stdout=subprocess.PIPE, text=True, check=True)
    for l in r.stdout.splitlines():
        c, p, ref, alts, flt = l.split("\t")
        for a in alts.split(","):
            out[(c, p, ref, a)] = flt
    return out
raw, plain, tables = (calls("%s.%s.vcf.gz" % (run, k)) for k in ("calls", "plain", "tables"))
def filtered(truth):
    called = [k for k in raw if k in truth]
    gone = sum(1 for k in called if tables.get(k) != "PASS")
    passed = [k for k in called if plain.get(k) == "PASS"]
    share = gone / len(called) if called else 1.0
    return share, "%d/%d %.3f (%d/%d)" % (gone, len(called), share,
                                          sum(1 for k in passed if tables.get(k) != "PASS"), len(passed))
cont, cont_text = filtered(keys(data + "/contaminant.tsv"))
germ, germ_text = filtered(keys(data + "/germline.tsv")) if mode == "tumor-only" else (1.0, "-")
somatic = keys(data + "/somatic.tsv")
def recall(c):
    return sum(1 for k in somatic if c.get(k) == "PASS") / len(somatic)
rp, rt = recall(plain), recall(tables)
ratio = rt / rp if rp else 0.0
ok = cont >= 0.9 and germ >= 0.9 and ratio >= 0.99
print("%-26s %-26s %-22s %s" % (cont_text, germ_text, "%.4f/%.4f %.4f" % (rt, rp, ratio), "ok" if ok else "MISSED"))
PY
            )
            case $line in *MISSED) fail=1 ;; esac
            printf "%-8s %-10s %s\n" "$share" "$mode" "$line"
        done
    done
    echo "(filtered: of the caller's calls, not PASS with the tables; in brackets: of those PASS without them)"
    echo
fi

# ---------------------------------------------------------------- cost
bam=$WORK/mix_0.05.bam
ours=$(best "$BIN" -t "$THREADS" -r "$DATA/ref.fa" -i "$bam" --algo ContaminationModel -v "$DATA/pop.vcf.gz" \
    --tumor_sample tumor "$WORK/cost.tsv")
peer=$(best samtools mpileup -B -x -Q0 -q50 -f "$DATA/ref.fa" -l "$DATA/sites.bed" -o "$WORK/pileup.txt" "$bam")
echo "wall (s): ContaminationModel -t $THREADS $ours, samtools mpileup -l sites.bed $peer," \
    "ratio $(calc "$ours / $peer") (target at most 0.5)"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
exit $fail
