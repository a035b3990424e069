#!/usr/bin/env bash
# Whole-genome coverage, GC bias and insert size metrics on a realistic BAM:
# WgsMetricsAlgo, GCBias and InsertSizeMetricAlgo each against Picard's
# CollectWgsMetrics, CollectGcBiasMetrics and CollectInsertSizeMetrics on
# the same file, timed (best of three), then the figures side by side.
# The input is simulated human chr20 reads aligned with bwa mem
# (scripts/gen-example-data.sh), generated once under the build directory.
# One line per measurement: what, ours, peer, ratio (ours / peer; for times
# below 1 is faster).
#   bench/wgs_gc_insert_metrics_bench.sh [THREADS] [SLICE_LENGTH] [COVERAGE]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/bench_lib.sh
THREADS=${1:-8}
SHARD=${SHARD:-1000000/1000}
bench_setup wgsgcbench "${2:-2000000}" "${3:-40}"
command -v PicardCommandLine >/dev/null || { echo "PicardCommandLine not installed: nothing to compare"; exit 0; }

line() { printf '%-52s %10.3f %10.3f %8.3f\n' "$1" "$2" "$3" "$(calc "$2 / $3")"; }

PICARD_PATH=$(picard_path)

ours() { # THREADS ALGO [ARGS] OUT
    local t=$1
    shift
    "$BIN" -t "$t" --traverse_param "$SHARD" -r "$DATA/ref.fa" -i "$DATA/reads.bam" \
        --algo "$@" 2>"$WORK/ours.log" || { cat "$WORK/ours.log" >&2; exit 1; }
}
picard() { # TOOL [ARGS]
    local tool=$1
    shift
    PATH="$PICARD_PATH" PicardCommandLine "$tool" I="$DATA/reads.bam" \
        VALIDATION_STRINGENCY=SILENT QUIET=true "$@" >"$WORK/picard.log" 2>&1 ||
        { cat "$WORK/picard.log" >&2; exit 1; }
}

printf '%-52s %10s %10s %8s\n' what ours peer ratio
P_WGS="picard CollectWgsMetrics R=$DATA/ref.fa O=$WORK/p_wgs.txt"
P_GC="picard CollectGcBiasMetrics R=$DATA/ref.fa O=$WORK/p_gc.txt S=$WORK/p_gcs.txt CHART=$WORK/p_gc.pdf"
P_IS="picard CollectInsertSizeMetrics O=$WORK/p_is.txt H=$WORK/p_is.pdf"
for t in "$THREADS" 1; do
    line "wall s (WgsMetricsAlgo -t $t / CollectWgsMetrics)" \
        "$(best ours "$t" WgsMetricsAlgo "$WORK/wgs.txt")" "$(best $P_WGS)"
    line "wall s (GCBias -t $t / CollectGcBiasMetrics)" \
        "$(best ours "$t" GCBias --summary "$WORK/gcs.txt" "$WORK/gc.txt")" "$(best $P_GC)"
    line "wall s (InsertSizeMetricAlgo -t $t / CollectInsertSize)" \
        "$(best ours "$t" InsertSizeMetricAlgo "$WORK/is.txt")" "$(best $P_IS)"
done

# The columns both tables have, by name: column, ours, peer.
side_by_side() { # TITLE OURS PEER [FIRST_FIELD_FILTER]
    awk -F'\t' -v t="$1" -v want="${4:-}" '
        FNR == 1 { file++; on = 0 }
        index($0, t) == 1 { for (i = 1; i <= NF; i++) col[file, i] = $i; n[file] = NF; on = 1; next }
        on && $0 == "" { on = 0 }
        on && !got[file] && (want == "" || index($0, want) > 0) {
            for (i = 1; i <= NF; i++) val[file, col[file, i]] = $i; got[file] = 1
        }
        END {
            printf "%-28s %16s %16s\n", "column", "ours", "peer"
            for (i = 1; i <= n[1]; i++) {
                c = col[1, i]
                if (c != "" && (2, c) in val) printf "%-28s %16s %16s\n", c, val[1, c], val[2, c]
            }
        }' "$2" "$3"
}

echo
echo "whole-genome coverage (value line)"
side_by_side GENOME_TERRITORY "$WORK/wgs.txt" "$WORK/p_wgs.txt"
echo
echo "depth histogram: rows that differ (coverage, ours, peer)"
awk -F'\t' '
    FNR == 1 { file++; on = 0 }
    /^coverage\thigh_quality_coverage_count/ { on = 1; next }
    on && $1 ~ /^[0-9]+$/ { h[file, $1] = $2; if ($1 > m) m = $1 }
    END { for (i = 0; i <= m; i++) if (h[1, i] != h[2, i]) { printf "%d\t%s\t%s\n", i, h[1, i], h[2, i]; d++ }
          printf "%d rows compared, %d differ\n", m + 1, d }' "$WORK/wgs.txt" "$WORK/p_wgs.txt"

echo
echo "GC bias summary (All Reads)"
side_by_side ACCUMULATION_LEVEL "$WORK/gcs.txt" "$WORK/p_gcs.txt"
echo
echo "GC bias detail: GC bins with windows, WINDOWS and READ_STARTS and NORMALIZED_COVERAGE that differ"
awk -F'\t' '
    FNR == 1 { file++ }
    $1 == "All Reads" && $4 > 0 { w[file, $3] = $4; r[file, $3] = $5; nc[file, $3] = sprintf("%.5f", $7); g[$3] = 1 }
    END { for (x in g) { n++; if (w[1, x] != w[2, x] || r[1, x] != r[2, x] || nc[1, x] != nc[2, x]) {
              d++; if (d <= 5) printf "gc %s: ours %s %s %s, peer %s %s %s\n", x, w[1, x], r[1, x], nc[1, x], w[2, x], r[2, x], nc[2, x] } }
          printf "%d bins compared, %d differ\n", n, d }' "$WORK/gc.txt" "$WORK/p_gc.txt"

echo
echo "insert size (FR line)"
side_by_side MEDIAN_INSERT_SIZE "$WORK/is.txt" "$WORK/p_is.txt" FR
echo
echo "insert-size histogram: sizes whose fr count differs"
awk -F'\t' '
    FNR == 1 { file++; on = 0 }
    /^insert_size/ { for (i = 1; i <= NF; i++) if ($i ~ /fr_count/) c[file] = i; on = 1; next }
    on && $1 ~ /^[0-9]+$/ { h[file, $1] = $(c[file]); s[$1] = 1 }
    END { for (x in s) { n++; if (h[1, x] + 0 != h[2, x] + 0) d++ }
          printf "%d sizes compared, %d differ\n", n, d }' "$WORK/is.txt" "$WORK/p_is.txt"
cat <<'NOTE'

Notes: the peer's tables have columns ours do not (PCT_EXC_ADAPTER,
FOLD_*_BASE_PENALTY, MODE_INSERT_SIZE, WIDTH_OF_95_PERCENT, ...); only the
shared ones are shown. Our GC_DROPOUT adds the GC 50 bin, as AT_DROPOUT
does; the peer leaves it out of GC_DROPOUT. Our GC detail table prints only
the bins with windows. Our WGS doubles print with 5 significant digits.
NOTE
