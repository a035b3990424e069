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
set -euo pipefail

out=${1:?usage: gen-cnv-data.sh OUTDIR [SLICE_START TARGETS DEPTH]}
start=${2:-10000001}
ntargets=${3:-600}
depth=${4:-100}
threads=${GEN_THREADS:-$(nproc)}

me=gen-cnv-data
tools="samtools bwa art_illumina python3"
. "$(dirname "$0")/chr20-workdir.sh"
# Room for the widest layout: a target and its gap take at most 4.3 kb.
bases "$start" "$((start + ntargets * 4300 + 20000))" > slice.txt

# Lays out the targets and the events, writes the reference, the targets,
# the captured regions and each sample's read-pair count per region.
python3 - "$ntargets" "$depth" <<'EOF'
import math, random, sys
ntargets, depth = int(sys.argv[1]), float(sys.argv[2])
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
gap = (ntargets - sum(n for _, n in events)) // (len(events) + 1)
if gap < 10:
    sys.exit("gen-cnv-data: %d targets leave too little room between the events" % ntargets)
cn = [2] * ntargets
layout, first = [], gap
for copies, n in events:
    layout.append((first, first + n - 1, copies))
    for t in range(first, first + n):
        cn[t] = copies
    first += n + gap

with open("ref.fa", "w") as f:
    f.write(">%s\n" % contig)
    s = seq[:ref_len]
    f.write("\n".join(s[i:i + 60] for i in range(0, len(s), 60)) + "\n")
with open("targets.bed", "w") as f:
    for i, (a, b) in enumerate(targets):
        f.write("%s\t%d\t%d\tT%04d\n" % (contig, a, b, i + 1))
with open("events.tsv", "w") as f:
    f.write("event\tcontig\tstart\tend\tfirst_target\tlast_target\ttargets\tcopy_number\n")
    for i, (a, b, copies) in enumerate(layout):
        f.write("E%02d\t%s\t%d\t%d\t%d\t%d\t%d\t%d\n" % (i + 1, contig, targets[a][0], targets[b][1], a, b, b - a + 1, copies))
regions = [seq[a - flank:b + flank] for a, b in targets]
with open("regions.fa", "w") as f:
    for i, r in enumerate(regions):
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
samtools faidx "$out/ref.fa"
# The tumour's index last: its presence marks a complete data set.
for s in $(grep -v tumour samples.txt) tumour; do
  mv "$s.bam" "$out/$s.bam"
  mv "$s.bam.bai" "$out/$s.bam.bai"
done
