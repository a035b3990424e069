#!/usr/bin/env bash
# Indel realignment throughput: the driver's Realigner at 1 and THREADS
# threads on simulated reads over planted SNPs and indels (art_illumina from
# two haplotypes of a chr20 slice, bwa mem; scripts/gen-variant-data.sh),
# made once under the build directory. No other realigner is installed, so
# the peer is our own ReadWriter on the same input: the ratio is what
# finding targets and cleaning them costs on top of rewriting the reads.
# One line per measurement: what, ours, peer, ratio (ours / peer); CPU
# time (user + sys) is the figure to trust on a loaded machine.
#   bench/realigner_bench.sh [THREADS] [SLICE_LENGTH] [COVERAGE]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/bench_lib.sh
THREADS=${1:-8}
LENGTH=${2:-1000000}
COVERAGE=${3:-30}
SHARD=${SHARD:-25000/1000}
bench_build driver
BIN="$BUILD_DIR/variant/src/driver"

DATA="$BUILD_DIR/bench-data/planted-10100001-$LENGTH-$COVERAGE"
if [ ! -s "$DATA/reads.bam.bai" ]; then
    bash scripts/gen-variant-data.sh "$DATA" 10100001 "$LENGTH" "$COVERAGE" 400 >&2
fi
bench_workdir rabench
READS=$(samtools view -c "$DATA/reads.bam")
echo "input: $READS reads, $(grep -vc '^#' "$DATA/truth.vcf") planted variants;" \
    "load average: $(cut -d' ' -f1-3 /proc/loadavg)" >&2

TIMED=()
run() { # algo threads output
    "${TIMED[@]}" "$BIN" -t "$2" --traverse_param "$SHARD" -r "$DATA/ref.fa" -i "$DATA/reads.bam" --algo "$1" "$WORK/$3" \
        2>"$WORK/$3.log" || { cat "$WORK/$3.log" >&2; exit 1; }
}
line() { printf '%-44s %10.3f %10.3f %8.3f\n' "$1" "$2" "$3" "$(calc "$2 / $3")"; }
# The least CPU seconds (user + sys) of three runs: less sensitive to a
# loaded machine than wall time.
cpu() { # algo threads output
    local TIMED=(/usr/bin/time -a -f '%U %S' -o "$WORK/cpu.txt")
    rm -f "$WORK/cpu.txt"
    for _ in 1 2 3; do run "$@"; done
    awk 'NR == 1 || $1 + $2 < m { m = $1 + $2 } END { printf "%.3f", m }' "$WORK/cpu.txt"
}

printf '%-44s %10s %10s %8s\n' what ours peer ratio
for t in 1 "$THREADS"; do
    OURS=$(best run Realigner "$t" ours$t.bam)
    PEER=$(best run ReadWriter "$t" peer$t.bam)
    line "wall s, -t $t (Realigner / ReadWriter)" "$OURS" "$PEER"
    line "kreads/s, -t $t (Realigner / ReadWriter)" "$(calc "$READS / $OURS / 1000")" "$(calc "$READS / $PEER / 1000")"
    line "cpu s, -t $t (Realigner / ReadWriter)" "$(cpu Realigner "$t" ours$t.bam)" "$(cpu ReadWriter "$t" peer$t.bam)"
done
printf '%-44s %10d %10s %8s\n' "reads realigned" "$(samtools view "$WORK/ours1.bam" | grep -c 'OC:Z:')" - -
# The same records whatever the thread count, and nothing lost.
[ "$(samtools view "$WORK/ours1.bam" | md5sum)" = "$(samtools view "$WORK/ours$THREADS.bam" | md5sum)" ] ||
    { echo "outputs of 1 and $THREADS threads differ" >&2; exit 1; }
[ "$(samtools view -c "$WORK/ours1.bam")" = "$READS" ] || { echo "record count differs" >&2; exit 1; }
