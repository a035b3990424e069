#!/usr/bin/env bash
# SequenceArtifactMetricsAlgo on a realistic BAM against Picard's
# CollectSequencingArtifactMetrics on the same file: wall time and peak
# resident size at context size 1 (the default) and at the largest, 5; the
# tables of both compared at context size 1, and the row counts of ours at
# context size 5.
# The input is simulated human chr20 reads aligned with bwa mem
# (scripts/gen-example-data.sh), generated once under the build directory.
# One line per measurement: what, ours, peer, ratio (ours / peer; below 1
# is faster or smaller).
#   bench/artifact_metrics_bench.sh [THREADS] [SLICE_LENGTH] [COVERAGE]
# PEER_K5=0 skips Picard at context size 5 (slow).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/bench_lib.sh
THREADS=${1:-8}
# Shards small enough that every thread has its own counts, as on a genome.
SHARD=${SHARD:-100000/1000}
bench_setup artbench "${2:-1000000}" "${3:-30}"
command -v PicardCommandLine >/dev/null || { echo "PicardCommandLine not installed: nothing to compare"; exit 0; }

line() { printf '%-52s %10.3f %10.3f %8.3f\n' "$1" "$2" "$3" "$(calc "$2 / $3")"; }

# Picard wants the reference's sequence dictionary beside it.
ln -s "$(realpath "$DATA/ref.fa")" "$WORK/ref.fa"
ln -s "$(realpath "$DATA/ref.fa.fai")" "$WORK/ref.fa.fai"
samtools dict "$WORK/ref.fa" >"$WORK/ref.dict"

# The commands, as arrays: best_with_peak runs them under /usr/bin/time.
ours() { # THREADS CONTEXT OUT
    CMD=("$BIN" -t "$1" --traverse_param "$SHARD" -r "$DATA/ref.fa" -i "$DATA/reads.bam"
        --algo SequenceArtifactMetricsAlgo --context_size "$2" "$3")
}
peer() { # CONTEXT OUT
    CMD=(PicardCommandLine CollectSequencingArtifactMetrics "I=$DATA/reads.bam" "O=$2"
        "R=$WORK/ref.fa" "CONTEXT_SIZE=$1" VALIDATION_STRINGENCY=SILENT QUIET=true)
}

printf '%-52s %10s %10s %8s\n' what ours peer ratio
ours "$THREADS" 1 "$WORK/ours"
read -r ot om <<<"$(best_with_peak "${CMD[@]}")"
peer 1 "$WORK/peer"
read -r pt pm <<<"$(best_with_peak "${CMD[@]}")"
line "wall s (context 1, -t $THREADS / Picard)" "$ot" "$pt"
line "peak MB (context 1, -t $THREADS / Picard)" "$om" "$pm"
ours 1 1 "$WORK/ours1"
read -r ot1 om1 <<<"$(best_with_peak "${CMD[@]}")"
line "wall s (context 1, -t 1 / Picard)" "$ot1" "$pt"
line "peak MB (context 1, -t 1 / Picard)" "$om1" "$pm"

# The largest context: the count tables are 16^5 times those of no context.
ours "$THREADS" 5 "$WORK/ours5"
read -r o5 m5 <<<"$(BENCH_RUNS=1 best_with_peak "${CMD[@]}")"
peer5=""
if [ "${PEER_K5:-1}" != 0 ]; then
    peer 5 "$WORK/peer5"
    # The peer may run out of heap here: say so rather than stop.
    peer5=$(BENCH_RUNS=1 best_with_peak "${CMD[@]}" 2>"$WORK/peer5.err") ||
        peer5="failed: $(grep -m1 -o '[A-Za-z.]*\(Error\|Exception\)[^	]*' "$WORK/peer5.err" || echo see log)"
fi
case "$peer5" in
[0-9]*)
    read -r p5 pm5 <<<"$peer5"
    line "wall s (context 5, -t $THREADS / Picard)" "$o5" "$p5"
    line "peak MB (context 5, -t $THREADS / Picard)" "$m5" "$pm5"
    ;;
*)
    printf '%-52s %10.3f %10s\n' "wall s (context 5, -t $THREADS)" "$o5" -
    printf '%-52s %10.3f %10s\n' "peak MB (context 5, -t $THREADS)" "$m5" -
    [ -n "$peer5" ] && echo "Picard at context 5: $peer5"
    ;;
esac
echo "machine memory: $(awk '/MemTotal/ { printf "%.0f MB", $2 / 1024 }' /proc/meminfo)"

# Our rows at context size 5: 12 x 16^5 per detail table, 16^5 OxoG rows.
echo
echo "rows at context 5 (one library): want detail 12582912, summaries 12, error 6, oxog 1048576"
for s in pre_adapter_detail pre_adapter_summary bait_bias_detail bait_bias_summary error_summary oxog; do
    echo "  $s: $(($(wc -l <"$WORK/ours5.${s}_metrics") - 2))"
done

# The tables at context size 1, row by row: ours print rates with six
# decimals, Picard as short as it can; both compared as numbers.
compare() { # SUFFIX
    local n d
    norm() {
        grep -v '^#' "$1" | grep -v '^$' | awk -F'\t' -v OFS='\t' '{
            for (i = 1; i <= NF; i++) if ($i ~ /^-?[0-9.]+(E-?[0-9]+)?$/) $i = sprintf("%.6f", $i)
            print }'
    }
    norm "$WORK/ours.$1" >"$WORK/a"
    norm "$WORK/peer.$1" >"$WORK/b"
    n=$(wc -l <"$WORK/a")
    d=$(diff "$WORK/a" "$WORK/b" | grep -c '^<' || true)
    echo "$1: $n lines, $d differ"
    diff "$WORK/a" "$WORK/b" | head -6 || true
}
echo
for s in pre_adapter_detail_metrics pre_adapter_summary_metrics bait_bias_detail_metrics \
    bait_bias_summary_metrics error_summary_metrics; do
    compare "$s"
done
cat <<'NOTE'

Notes: Picard writes no OxoG table from this tool (ours: .oxog_metrics);
the other five are compared. Both use the same defaults: base quality 20,
mapping quality 30, insert sizes 60 to 600, paired, non-duplicate,
PF reads only.
NOTE
