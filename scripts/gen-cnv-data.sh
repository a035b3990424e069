#!/usr/bin/env bash
# Makes an exome-like copy-number data set from real human sequence, the same
# bytes on every run (fixed seeds, fixed bwa batch size):
#   OUTDIR/ref.fa(.fai)          a slice of chr20 (Debian's vt-examples), contig "chr20c"
#   OUTDIR/targets.bed           the capture targets, 100 to 300 bases, named T0001...
#   OUTDIR/events.tsv            the tumour's planted copy-number changes
#                                (0-based first and last target, copy number)
#   OUTDIR/normalNN.bam(.bai)    10 normal samples (sample names normal01...)
#   OUTDIR/tumour.bam(.bai)      the tumour (sample name tumour): pure, with
#                                deletions (CN 0, 1) and duplications (CN 3, 4)
#                                of 5 to 50 targets
# Paired 100 bp reads are simulated by art_illumina from the captured regions
# (each target with 150 bases on either side), aligned by bwa mem, sorted and
# indexed by samtools. A region's read pairs follow a Poisson law whose mean
# carries a per-target capture efficiency shared by all samples, a per-sample
# GC bias, library size and per-target noise, and the tumour's copy number.
#
# usage: gen-cnv-data.sh OUTDIR [SLICE_START TARGETS DEPTH]
# The defaults take 600 targets from chr20:10,000,001 onwards (about 1.6 Mb)
# at a mean depth of 100 over the captured regions. GEN_THREADS (default
# nproc) bounds the threads used.
#
# With GEN_HETS=1 every sample carries the same planted heterozygous SNPs
# inside the targets (one every 40 to 120 bases; OUTDIR/hets.tsv: contig,
# 0-based position, reference and alternate base), each read pair coming
# from one of two haplotypes, and the tumour's events are allelic: CN 1
# losses, copy-neutral loss of heterozygosity, CN 3 and CN 4 gains, with
# events.tsv giving each event's minor-allele copies in an extra column.
set -euo pipefail

out=${1:?usage: gen-cnv-data.sh OUTDIR [SLICE_START TARGETS DEPTH]}
start=${2:-10000001}
ntargets=${3:-600}
depth=${4:-100}
threads=${GEN_THREADS:-$(nproc)}
hets=${GEN_HETS:-0}

me=gen-cnv-data
tools="samtools bwa art_illumina python3"
. "$(dirname "$0")/chr20-workdir.sh"
# Room for the widest layout: a target and its gap take at most 4.3 kb.
bases "$start" "$((start + ntargets * 4300 + 20000))" > slice.txt

# Lays out the targets and the events, writes the reference, the targets,
# the captured regions and each sample's read-pair count per region.
python3 - "$ntargets" "$depth" "$hets" <<'EOF'
import math, random, sys
ntargets, depth = int(sys.argv[1]), float(sys.argv[2])
hets = sys.argv[3] == "1"
flank, read_len = 150, 100
seq = open("slice.txt").read().strip().upper()
rng = random.Random(20251)


def poisson(mean):
    # Exponential gaps up to the mean: exact, and quick for the means used here.
    n, t = 0, rng.expovariate(1.0)
    while t < mean:
        n += 1
        t += rng.expovariate(1.0)
    return n



# Targets 100-300 bases with 1-4 kb between them, so that padded targets stay
# apart; a target whose captured region touches an N moves on.
targets, pos = [], 5000
while len(targets) < ntargets:
    length = rng.randint(100, 300)
    pos += rng.randint(1000, 4000)
    if pos + length + flank > len(seq):
        sys.exit("gen-cnv-data: the slice is too short for %d targets" % ntargets)
    if "N" in seq[pos - flank:pos + length + flank]:
        continue
    targets.append((pos, pos + length))
    pos += length
ref_len = targets[-1][1] + 5000
contig = "chr20c"

# Copy numbers and sizes in targets, laid out with equal neutral runs between.
events = [(1, 10), (3, 20), (0, 5), (4, 50), (1, 25), (3, 8), (0, 12), (4, 15), (1, 50), (3, 5)]
# Allelic events: copy number, size and the minor allele's copies (a CN 2
# event with none is a copy-neutral loss of heterozygosity).
minor_copies = [None] * len(events)
if hets:
    allelic = [(1, 25, 0), (2, 30, 0), (3, 25, 1), (4, 30, 1), (1, 12, 0), (2, 15, 0), (3, 40, 1), (4, 12, 1)]
    events = [(c, n) for c, n, _ in allelic]
    minor_copies = [m for _, _, m in allelic]
gap = (ntargets - sum(n for _, n in events)) // (len(events) + 1)
if gap < 10:
    sys.exit("gen-cnv-data: %d targets leave too little room between the events" % ntargets)
cn = [2] * ntargets
minor = [1] * ntargets
layout, first = [], gap
for (copies, n), m in zip(events, minor_copies):
    layout.append((first, first + n - 1, copies))
    for t in range(first, first + n):
        cn[t] = copies
        if m is not None:
            minor[t] = m
    first += n + gap

with open("ref.fa", "w") as f:
    f.write(">%s\n" % contig)
    s = seq[:ref_len]
    f.write("\n".join(s[i:i + 60] for i in range(0, len(s), 60)) + "\n")
with open("targets.bed", "w") as f:
    for i, (a, b) in enumerate(targets):
        f.write("%s\t%d\t%d\tT%04d\n" % (contig, a, b, i + 1))
with open("events.tsv", "w") as f:
    f.write("event\tcontig\tstart\tend\tfirst_target\tlast_target\ttargets\tcopy_number%s\n"
            % ("\tminor_copies" if hets else ""))
    for i, (a, b, copies) in enumerate(layout):
        f.write("E%02d\t%s\t%d\t%d\t%d\t%d\t%d\t%d" % (i + 1, contig, targets[a][0], targets[b][1], a, b, b - a + 1, copies))
        f.write("\t%d\n" % minor_copies[i] if hets else "\n")
regions = [seq[a - flank:b + flank] for a, b in targets]
# The second haplotype of each region carries the alternate bases; the
# planted sites draw from their own generator.
alt_regions = []
if hets:
    snp_rng = random.Random(40517)
    with open("hets.tsv", "w") as f:
        for (a, b), r in zip(targets, regions):
            alt = list(r)
            p = a + snp_rng.randint(10, 60)
            while p < b:
                ref_base = seq[p]
                if ref_base in "ACGT":
                    alt_base = snp_rng.choice([x for x in "ACGT" if x != ref_base])
                    alt[p - (a - flank)] = alt_base
                    f.write("%s\t%d\t%s\t%s\n" % (contig, p, ref_base, alt_base))
                p += snp_rng.randint(40, 120)
            alt_regions.append("".join(alt))
with open("regions.fa", "w") as f:
    for i, r in enumerate(regions):
        if hets:
            f.write(">R%04da\n%s\n>R%04db\n%s\n" % (i + 1, r, i + 1, alt_regions[i]))
        else:
            f.write(">R%04d\n%s\n" % (i + 1, r))

gc = [(r.count("G") + r.count("C")) / len(r) for r in regions]
gc_mean = sum(gc) / ntargets
capture = [min(3.0, max(0.3, math.exp(rng.gauss(0.0, 0.35)))) for _ in regions]
pairs = [depth * len(r) / (2 * read_len) for r in regions]
samples = ["normal%02d" % (i + 1) for i in range(10)] + ["tumour"]
for s in samples:
    library = rng.uniform(0.7, 1.3)
    bias = rng.uniform(-1.5, 1.5)
    counts = []
    for t in range(ntargets):
        mean = pairs[t] * capture[t] * library * math.exp(rng.gauss(0.0, 0.08) + bias * (gc[t] - gc_mean))
        if s == "tumour":
            mean *= cn[t] / 2.0
        counts.append(poisson(mean))
    with open("counts_%s.txt" % s, "w") as f:
        if hets:
            # Each pair comes from the alternate haplotype with the share of
            # the minor allele's copies (a normal: one of two).
            for i, c in enumerate(counts):
                share = (minor[i] / cn[i] if cn[i] else 0.0) if s == "tumour" else 0.5
                b = sum(1 for _ in range(c) if snp_rng.random() < share)
                f.write("R%04da\t%d\nR%04db\t%d\n" % (i + 1, c - b, i + 1, b))
        else:
            f.write("".join("R%04d\t%d\n" % (i + 1, c) for i, c in enumerate(counts)))
open("samples.txt", "w").write("\n".join(samples) + "\n")
EOF

# Groups the regions by the pairs they need, in steps of a quarter, so that
# art_illumina (which makes the same number for every sequence of a file)
# makes at most a quarter more than needed: writes PREFIX_K.fa and prints
# "K PAIRS" per group.
cat > group.py <<'PY'
import math, sys
groups = {}
want = dict(l.split() for l in open(sys.argv[1]))
name = None
for line in open(sys.argv[2]):
    if line.startswith(">"):
        name = line[1:].strip()
        continue
    n = int(want[name])
    if n:
        k = math.ceil(math.log(n) / math.log(1.25))
        groups.setdefault(k, []).append(">%s\n%s" % (name, line))
for k in sorted(groups):
    open("%s_%d.fa" % (sys.argv[3], k), "w").write("".join(groups[k]))
    print(k, max(int(want[l[1:].split("\n")[0]]) for l in groups[k]))
PY

# Keeps the first N pairs of each region that art_illumina made (read names
# are REGION-NUMBER/1 and /2, in the same order in both files).
cat > keep.py <<'PY'
import sys
want = dict((r, int(n)) for r, n in (l.split() for l in open(sys.argv[1])))
seen = {}
with open(sys.argv[2]) as i1, open(sys.argv[3]) as i2, open(sys.argv[4], "w") as o1, open(sys.argv[5], "w") as o2:
    while True:
        a = [i1.readline() for _ in range(4)]
        b = [i2.readline() for _ in range(4)]
        if not a[0]:
            break
        region = a[0][1:].rsplit("-", 1)[0]
        k = seen.get(region, 0)
        if k < want[region]:
            o1.write("".join(a))
            o2.write("".join(b))
        seen[region] = k + 1
short = [r for r, n in want.items() if seen.get(r, 0) < n]
if short:
    sys.exit("gen-cnv-data: art_illumina made too few pairs for %s" % short[0])
PY

bwa index ref.fa > bwa.log 2>&1 || { cat bwa.log >&2; exit 1; }

# One sample: reads, alignments, sorted and indexed BAM in the work directory.
sample() {
  local s=$1 seed=$2 k n
  python3 group.py "counts_$s.txt" regions.fa "group_$s" > "groups_$s.txt" || return 1
  : > "art_${s}_1.fq"
  : > "art_${s}_2.fq"
  while read -r k n; do
    art_illumina -q -na -ss HS20 -p -l 100 -m 250 -s 30 -rs "$((seed * 100 + k))" -c "$n" \
      -i "group_${s}_$k.fa" -o "art_${s}_${k}_" > "art_$s.log" 2>&1 || { cat "art_$s.log" >&2; return 1; }
    cat "art_${s}_${k}_1.fq" >> "art_${s}_1.fq"
    cat "art_${s}_${k}_2.fq" >> "art_${s}_2.fq"
    rm -f "art_${s}_${k}_1.fq" "art_${s}_${k}_2.fq"
  done < "groups_$s.txt"
  python3 keep.py "counts_$s.txt" "art_${s}_1.fq" "art_${s}_2.fq" "${s}_1.fq" "${s}_2.fq" || return 1
  rm -f "art_${s}_1.fq" "art_${s}_2.fq"
  # -K fixes the batch size, so the alignments do not depend on -t.
  bwa mem -t 2 -K 10000000 -R "@RG\tID:$s\tSM:$s\tPL:ILLUMINA\tLB:$s" ref.fa "${s}_1.fq" "${s}_2.fq" \
    2> "bwa_$s.log" | samtools sort -o "$s.bam" - 2>/dev/null || { cat "bwa_$s.log" >&2; return 1; }
  samtools index "$s.bam" || return 1
  rm -f "${s}_1.fq" "${s}_2.fq"
}

# Two bwa threads per sample, samples side by side.
parallel=$((threads / 2))
((parallel < 1)) && parallel=1
seed=4101
while read -r s; do
  { sample "$s" "$seed" || touch "failed_$s"; } &
  seed=$((seed + 1))
  while (($(jobs -rp | wc -l) >= parallel)); do wait -n || true; done
done < samples.txt
wait
for f in failed_*; do
  [ -e "$f" ] && { echo "$me: sample ${f#failed_} failed" >&2; exit 1; }
done

cp ref.fa targets.bed events.tsv "$out/"
if [ "$hets" = 1 ]; then cp hets.tsv "$out/"; fi
samtools faidx "$out/ref.fa"
# The tumour's index last: its presence marks a complete data set.
for s in $(grep -v tumour samples.txt) tumour; do
  mv "$s.bam" "$out/$s.bam"
  mv "$s.bam.bai" "$out/$s.bam.bai"
done
