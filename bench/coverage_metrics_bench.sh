#!/usr/bin/env bash
# CoverageMetrics on a realistic BAM: per-locus depth with its summary
# tables, timed beside samtools depth -a (per-locus text) and mosdepth
# (per-base runs, bgzip-compressed) on the same file; then the summaries
# alone beside mosdepth without per-base output. Ours and samtools depth
# count overlapping mates twice, mosdepth once. The per-locus depths are
# compared with samtools depth at every locus we write (reference N loci
# are left out by ours).
# The input is simulated human chr20 reads aligned with bwa mem
# (scripts/gen-example-data.sh), generated once under the build directory.
# One line per measurement: what, ours, peer, ratio (ours / peer; for times
# below 1 is faster).
#   bench/coverage_metrics_bench.sh [THREADS] [SLICE_LENGTH] [COVERAGE]
# SHARD (default 100000/1000) sets our shard and step sizes.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/bench_lib.sh
THREADS=${1:-8}
# Shards small enough for every thread on the slice.
SHARD=${SHARD:-100000/1000}
bench_setup covbench "${2:-2000000}" "${3:-40}"

line() { printf '%-56s %10.3f %10.3f %8.3f\n' "$1" "$2" "$3" "$(calc "$2 / $3")"; }

ours() { # THREADS [OPTIONS...]
    local t=$1
    shift
    "$BIN" -t "$t" --traverse_param "$SHARD" -r "$DATA/ref.fa" -i "$DATA/reads.bam" \
        --algo CoverageMetrics "$@" \
        "$WORK/cov" 2>"$WORK/ours.log" || { cat "$WORK/ours.log" >&2; exit 1; }
}
depth() { samtools depth -a -@ "$1" -o "$WORK/depth.txt" "$DATA/reads.bam"; }

# mosdepth loads libhts.so by that name, which only the -dev package links:
# a private link to the runtime library stands in for it.
MOSDEPTH=""
if command -v mosdepth >/dev/null; then
    mkdir -p "$WORK/lib"
    for l in /usr/lib/*/libhts.so.3; do [ -e "$l" ] && ln -sf "$l" "$WORK/lib/libhts.so"; done
    if LD_LIBRARY_PATH="$WORK/lib" mosdepth --version >/dev/null 2>&1; then MOSDEPTH=mosdepth; fi
fi
mos() { # THREADS [OPTIONS...]
    local t=$1
    shift
    LD_LIBRARY_PATH="$WORK/lib" mosdepth -t "$t" "$@" "$WORK/mos" "$DATA/reads.bam"
}

printf '%-56s %10s %10s %8s\n' what ours peer ratio
line "wall s per-locus (-t $THREADS / samtools depth -a -@$THREADS)" \
    "$(best ours "$THREADS")" "$(best depth "$THREADS")"
line "wall s per-locus (-t 1 / samtools depth -a)" "$(best ours 1)" "$(best depth 0)"
if [ -n "$MOSDEPTH" ]; then
    line "wall s per-locus (-t $THREADS / mosdepth -t $THREADS)" "$(best ours "$THREADS")" \
        "$(best mos "$THREADS")"
    line "wall s per-locus (-t 1 / mosdepth)" "$(best ours 1)" "$(best mos 0)"
    line "wall s summaries only (-t $THREADS --omit_base_output / mosdepth -n)" \
        "$(best ours "$THREADS" --omit_base_output)" "$(best mos "$THREADS" -n)"
    read -r _ mo <<<"$(best_with_peak bash -c "LD_LIBRARY_PATH='$WORK/lib' mosdepth -t $THREADS '$WORK/mos' '$DATA/reads.bam'")"
else
    echo "mosdepth not installed: no mosdepth comparison"
fi
read -r _ oo <<<"$(best_with_peak "$BIN" -t "$THREADS" --traverse_param "$SHARD" \
    -r "$DATA/ref.fa" -i "$DATA/reads.bam" \
    --algo CoverageMetrics "$WORK/cov")"
read -r _ so <<<"$(best_with_peak samtools depth -a -@ "$THREADS" -o "$WORK/depth.txt" "$DATA/reads.bam")"
line "peak MB (-t $THREADS / samtools depth)" "$oo" "$so"
if [ -n "$MOSDEPTH" ]; then line "peak MB (-t $THREADS / mosdepth)" "$oo" "$mo"; fi

ours "$THREADS"
depth "$THREADS"
echo
awk -F'\t' '
    FNR == 1 { file++ }
    file == 1 { want[$1 ":" $2] = $3; next }
    FNR > 1 { n++; if (!($1 in want) || want[$1] != $2) d++ }
    END { printf "per-locus lines: %d, differing from samtools depth: %d\n", n, d }' \
    "$WORK/depth.txt" "$WORK/cov"
echo "samtools depth lines: $(wc -l <"$WORK/depth.txt") (reference N loci included)"
