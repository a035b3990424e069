#!/usr/bin/env bash
# Rewriting reads on an assembly of many small contigs (scaffold-level
# genomes have tens of thousands): ReadWriter to BAM and to CRAM against
# samtools view -b and -C on the same file. Every contig is a shard of its
# own, so any per-shard cost that grows with the number of contigs shows
# here. The data are random contigs of 300 to 3,000 bases with error-free
# 150-base pairs at about 4x, made once per count with a fixed seed.
# One line per measurement: what, ours, peer, ratio (ours / peer).
#   bench/many_contigs_bench.sh [THREADS] [CONTIGS]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/bench_lib.sh
THREADS=${1:-8}
CONTIGS=${2:-20000}
bench_build driver
BIN="$BUILD_DIR/variant/src/driver"
DATA="$BUILD_DIR/bench-data/contigs-$CONTIGS"
if [ ! -s "$DATA/reads.bam.bai" ]; then
    mkdir -p "$DATA"
    python3 - "$CONTIGS" "$DATA" <<'EOF'
import random, sys
n, out = int(sys.argv[1]), sys.argv[2]
rng = random.Random(n)
comp = str.maketrans('ACGT', 'TGCA')
contigs = [('c%d' % (i + 1), ''.join(rng.choice('ACGT') for _ in range(rng.randint(300, 3000))))
           for i in range(n)]
with open(out + '/ref.fa', 'w') as f:
    for name, s in contigs:
        f.write('>%s\n' % name)
        for k in range(0, len(s), 60):
            f.write(s[k:k + 60] + '\n')
with open(out + '/reads.sam', 'w') as f:
    f.write('@HD\tVN:1.6\tSO:unsorted\n')
    for name, s in contigs:
        f.write('@SQ\tSN:%s\tLN:%d\n' % (name, len(s)))
    f.write('@RG\tID:rg1\tSM:S1\tPL:ILLUMINA\tLB:lib1\n')
    q = 'I' * 150
    k = 0
    for name, s in contigs:
        for _ in range(len(s) * 4 // 300):
            size = rng.randint(200, min(400, len(s)))
            a = rng.randint(0, len(s) - size)
            b = a + size - 150
            k += 1
            r1, r2 = s[a:a + 150], s[b:b + 150]
            f.write('p%d\t99\t%s\t%d\t60\t150M\t=\t%d\t%d\t%s\t%s\tRG:Z:rg1\n' % (k, name, a + 1, b + 1, size, r1, q))
            f.write('p%d\t147\t%s\t%d\t60\t150M\t=\t%d\t%d\t%s\t%s\tRG:Z:rg1\n' % (k, name, b + 1, a + 1, -size, r2, q))
EOF
    samtools faidx "$DATA/ref.fa"
    samtools sort -@"$THREADS" -o "$DATA/reads.bam" "$DATA/reads.sam"
    samtools index "$DATA/reads.bam"
    rm "$DATA/reads.sam"
fi
bench_workdir contigsbench
echo "input: $CONTIGS contigs, $(samtools view -c "$DATA/reads.bam") reads;" \
    "load average: $(cut -d' ' -f1-3 /proc/loadavg)" >&2

line() { printf '%-44s %10.3f %10.3f %8.3f\n' "$1" "$2" "$3" "$(calc "$2 / $3")"; }
ours() { echo "$BIN" -t "$THREADS" -r "$DATA/ref.fa" -i "$DATA/reads.bam" --algo ReadWriter "$WORK/ours.$1"; }

printf '%-44s %10s %10s %8s\n' what ours peer ratio
read -r ob om <<<"$(best_with_peak $(ours bam))"
read -r pb pm <<<"$(best_with_peak samtools view -b -@"$THREADS" -o "$WORK/peer.bam" "$DATA/reads.bam")"
read -r oc ocm <<<"$(best_with_peak $(ours cram))"
read -r pc pcm <<<"$(best_with_peak samtools view -C -@"$THREADS" -T "$DATA/ref.fa" -o "$WORK/peer.cram" "$DATA/reads.bam")"
line "wall s BAM (-t $THREADS / view -b -@$THREADS)" "$ob" "$pb"
line "wall s CRAM (-t $THREADS / view -C -@$THREADS)" "$oc" "$pc"
line "peak MB BAM (-t $THREADS / view -b)" "$om" "$pm"
line "peak MB CRAM (-t $THREADS / view -C)" "$ocm" "$pcm"

# The CRAM holds the records of the input.
cmp <(samtools view --no-PG -T "$DATA/ref.fa" "$WORK/ours.cram" | cut -f1-11) \
    <(samtools view "$DATA/reads.bam" | cut -f1-11) >/dev/null ||
    { echo "CRAM records differ from the input" >&2; exit 1; }
