#!/usr/bin/env bash
# Read-based phasing of het SNVs planted on two known haplotypes of human
# chr20 (scripts/gen-variant-data.sh with mixed phases: het SNVs at about
# human density plus clusters of close ones, 30x paired reads from
# art_illumina aligned by bwa mem), generated once under the build
# directory. The driver's VariantPhaser gets the truth without its phase.
# No read-based phaser is packaged, so the planted truth is the anchor:
# switch-error rate, phased fraction and block N50 against it, beside the
# achievable N50 (blocks cut where neighbouring hets lie farther apart than
# the longest fragment); wall times are ratios to one bcftools mpileup pass
# over the same sites. One line per measurement: what, ours, peer, ratio.
#   bench/phaser_bench.sh [THREADS] [SLICE_LENGTH] [COVERAGE]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/bench_lib.sh
THREADS=${1:-8}
LENGTH=${2:-2000000}
COVERAGE=${3:-30}
bench_build driver
BIN="$BUILD_DIR/variant/src/driver"

DATA="$BUILD_DIR/bench-data/phasing-10100001-$LENGTH-$COVERAGE"
if [ ! -s "$DATA/reads.bam.bai" ]; then
    bash scripts/gen-variant-data.sh "$DATA" 10100001 "$LENGTH" "$COVERAGE" 1000 1 >&2
fi
bench_workdir phasebench
sed 's#|#/#' "$DATA/truth.vcf" | bgzip > "$WORK/calls.vcf.gz"
tabix -p vcf "$WORK/calls.vcf.gz"
echo "input: $(samtools view -c "$DATA/reads.bam") reads, $(grep -vc '^#' "$DATA/truth.vcf") planted variants;" \
    "load average: $(cut -d' ' -f1-3 /proc/loadavg)" >&2

line() { printf '%-44s %12s %12s %8s\n' "$1" "$2" "$3" "$4"; }
ours() { # threads, output
    "$BIN" -t "$1" -r "$DATA/ref.fa" -i "$DATA/reads.bam" --algo VariantPhaser -v "$WORK/calls.vcf.gz" \
        "$WORK/$2" 2>"$WORK/ours.log" || { cat "$WORK/ours.log" >&2; exit 1; }
}
pileup() {
    bcftools mpileup -f "$DATA/ref.fa" -T "$WORK/calls.vcf.gz" -Ou "$DATA/reads.bam" 2>/dev/null > /dev/null
}

t_peer=$(best pileup)
t_many=$(best ours "$THREADS" many.vcf.gz)
t_one=$(best ours 1 one.vcf.gz)
cmp <(bgzip -dc "$WORK/one.vcf.gz" | grep -v CommandLine) <(bgzip -dc "$WORK/many.vcf.gz" | grep -v CommandLine) ||
    echo "warning: output differs between 1 and $THREADS threads" >&2

# The longest fragment of a properly paired read.
frag=$(samtools view -f 2 "$DATA/reads.bam" | awk '{ t = $9 < 0 ? -$9 : $9; if (t > m) m = t } END { print m }')
bcftools query -f '%POS\t%REF\t%ALT\t[%GT]\t[%PS]\n' "$WORK/many.vcf.gz" > "$WORK/phased.txt"
read -r switch_rate phased_frac n50 achievable < <(python3 - "$DATA/truth.vcf" "$WORK/phased.txt" "$frag" <<'PY'
import sys
truth = {}
for l in open(sys.argv[1]):
    if l.startswith("#"):
        continue
    c = l.split("\t")
    gt = c[9].strip()
    if len(c[3]) == 1 and len(c[4]) == 1 and gt in ("0|1", "1|0"):
        truth[int(c[1])] = gt
frag = int(sys.argv[3])
blocks = {}
for l in open(sys.argv[2]):
    pos, ref, alt, gt, ps = l.split()
    pos = int(pos)
    if pos in truth and ps != "." and "|" in gt:
        blocks.setdefault(ps, []).append((pos, gt == truth[pos]))
switches = pairs = 0
spans = []
for recs in blocks.values():
    recs.sort()
    for a, b in zip(recs, recs[1:]):
        pairs += 1
        switches += a[1] != b[1]
    spans.append(recs[-1][0] - recs[0][0] + 1)
def n50(lengths):
    lengths = sorted(lengths, reverse=True)
    half, run = sum(lengths) / 2.0, 0
    for x in lengths:
        run += x
        if run >= half:
            return x
    return 0
pos = sorted(truth)
cut, start = [], pos[0]
for a, b in zip(pos, pos[1:]):
    if b - a > frag:
        cut.append(a - start + 1)
        start = b
cut.append(pos[-1] - start + 1)
phased = sum(len(r) for r in blocks.values())
print("%.5f %.4f %d %d" % (switches / pairs if pairs else 0.0, phased / len(truth), n50(spans), n50(cut)))
PY
)

line what ours peer ratio
line "switch-error rate (target <= 0.005)" "$switch_rate" - -
line "phased fraction of het SNVs" "$phased_frac" - -
line "block N50 vs achievable (frag $frag, >= 0.8)" "$n50" "$achievable" "$(calc "$n50 / $achievable")"
line "wall $THREADS threads vs mpileup (s, <= 1)" "$t_many" "$t_peer" "$(calc "$t_many / $t_peer")"
line "wall 1 thread vs mpileup (s)" "$t_one" "$t_peer" "$(calc "$t_one / $t_peer")"
line "speed-up 1 -> $THREADS threads (>= 5)" "$(calc "$t_one / $t_many")" - -
