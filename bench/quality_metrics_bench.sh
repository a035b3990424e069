#!/usr/bin/env bash
# The quality metrics on a realistic BAM: MeanQualityByCycle and
# QualDistribution in one driver run against samtools stats on the same file
# (its FFQ/LFQ rows: per-cycle quality counts of first and last fragments);
# then, when PicardCommandLine is installed, AlignmentStat, QualityYield and
# BaseDistributionByCycle each against Picard's CollectAlignmentSummaryMetrics,
# CollectQualityYieldMetrics and CollectBaseDistributionByCycle, timed and
# their tables compared.
# The input is simulated human chr20 reads aligned with bwa mem
# (scripts/gen-example-data.sh), generated once under the build directory.
# One line per measurement: what, ours, peer, ratio (ours / peer; for times
# below 1 is faster), then the shared figures side by side.
#   bench/quality_metrics_bench.sh [THREADS] [SLICE_LENGTH] [COVERAGE]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/bench_lib.sh
THREADS=${1:-8}
SHARD=${SHARD:-25000/1000}
bench_setup qmbench "${2:-2000000}" "${3:-40}"

line() { printf '%-52s %10.3f %10.3f %8.3f\n' "$1" "$2" "$3" "$(calc "$2 / $3")"; }

ours() {
    "$BIN" -t "$1" --traverse_param "$SHARD" -r "$DATA/ref.fa" -i "$DATA/reads.bam" \
        --algo MeanQualityByCycle "$WORK/mq.txt" --algo QualDistribution "$WORK/qd.txt" \
        2>"$WORK/ours.log" || { cat "$WORK/ours.log" >&2; exit 1; }
}
peer() { samtools stats -@"$1" "$DATA/reads.bam" >"$WORK/peer.stats"; }

printf '%-52s %10s %10s %8s\n' what ours peer ratio
line "wall s (both algos -t $THREADS / stats -@$THREADS)" "$(best ours "$THREADS")" \
    "$(best peer "$THREADS")"
line "wall s (both algos -t 1 / stats)" "$(best ours 1)" "$(best peer 0)"

# The figures, on the records both take: no secondary, supplementary or
# QC-failed record.
samtools view -u -F 0xB00 "$DATA/reads.bam" | samtools stats - >"$WORK/same.stats"
awk '/^FFQ/ { n = $2 > n ? $2 : n } END { print n }' "$WORK/same.stats" >"$WORK/n"
N=$(cat "$WORK/n")
echo
echo "mean quality by cycle (stats: FFQ, then LFQ after the first-fragment cycles)"
awk -v n="$N" -F'\t' '
    FNR == 1 { file++ }
    file == 1 && /^[FL]FQ/ {
        s = 0; c = 0; for (i = 3; i <= NF; i++) { s += (i - 3) * $i; c += $i }
        cyc = $2 + ($1 == "LFQ" ? n : 0); if (c) peer[cyc] = sprintf("%.6f", s / c) + 0
    }
    file == 2 && $1 ~ /^[0-9]+$/ && NF == 2 && !done { ours[$1] = $2 }
    file == 2 && $0 == "" { done = 1 }
    END {
        printf "%-8s %12s %12s %12s\n", "cycle", "ours", "peer", "diff"
        for (c = 1; c <= 2 * n; c++) {
            d = ours[c] - peer[c]; if (d < 0) d = -d; if (d > max) max = d
            if (c <= 3 || c > 2 * n - 3 || c == n || c == n + 1)
                printf "%-8d %12.6f %12.6f %12.6f\n", c, ours[c], peer[c], ours[c] - peer[c]
        }
        printf "cycles compared: %d, largest difference: %.6f\n", 2 * n, max
    }' "$WORK/same.stats" "$WORK/mq.txt"

echo
echo "bases per quality (stats: FFQ + LFQ summed over cycles)"
awk -F'\t' '
    FNR == 1 { file++ }
    file == 1 && /^[FL]FQ/ { for (i = 3; i <= NF; i++) peer[i - 3] += $i }
    file == 2 && $1 ~ /^[0-9]+$/ && NF == 2 && !done { ours[$1] = $2 }
    file == 2 && $0 == "" && seen { done = 1 }
    file == 2 && /^QUALITY/ { seen = 1 }
    END {
        printf "%-8s %12s %12s %12s\n", "quality", "ours", "peer", "diff"
        for (q = 0; q < 128; q++) if (ours[q] || peer[q]) {
            printf "%-8d %12d %12d %12d\n", q, ours[q], peer[q], ours[q] - peer[q]
            to += ours[q]; tp += peer[q]
        }
        printf "%-8s %12d %12d %12d\n", "total", to, tp, to - tp
    }' "$WORK/same.stats" "$WORK/qd.txt"
echo "N bases (stats, no-call): $(samtools view -F 0xB00 "$DATA/reads.bam" | cut -f 10 | tr -cd N | wc -c)"
cat <<'NOTE'

Notes: QualDistribution leaves out no-call bases (N) at every quality, which
samtools stats counts, so the totals differ by the N bases; the per-cycle
means take every base, N included, as stats does. Both metrics count
unmapped and duplicate reads and skip secondary, supplementary and
QC-failed records. Quality 255 (a read stored without qualities) is never
counted.
NOTE

command -v PicardCommandLine >/dev/null || { echo; echo "PicardCommandLine not installed: no Picard comparison"; exit 0; }

PICARD_PATH=$(picard_path)

one() { # ALGO OUT THREADS
    "$BIN" -t "$3" --traverse_param "$SHARD" -r "$DATA/ref.fa" -i "$DATA/reads.bam" \
        --algo "$1" "$2" 2>"$WORK/ours.log" || { cat "$WORK/ours.log" >&2; exit 1; }
}
picard() { # TOOL OUT [ARGS]
    local tool=$1 out=$2
    shift 2
    PATH="$PICARD_PATH" PicardCommandLine "$tool" I="$DATA/reads.bam" O="$out" \
        VALIDATION_STRINGENCY=SILENT QUIET=true "$@" >"$WORK/picard.log" 2>&1 ||
        { cat "$WORK/picard.log" >&2; exit 1; }
}
# The table under the title line starting with $2, in the columns named by
# the title line of $3 (our table), numbers to six decimals.
rows() {
    awk -F'\t' -v t="$2" '
        FNR == 1 { file++ }
        file == 1 && index($0, t) == 1 { for (i = 1; i <= NF; i++) want[i] = $i; nw = NF }
        file == 2 && index($0, t) == 1 { for (i = 1; i <= NF; i++) at[$i] = i; on = 1; next }
        file == 2 && on && $0 == "" { exit }
        file == 2 && on {
            out = ""
            for (k = 1; k <= nw; k++) {
                v = (want[k] in at) ? $(at[want[k]]) : "-"
                if (v ~ /^-?[0-9.]+(E-?[0-9]+)?$/) v = sprintf("%.6f", v)
                out = out (k > 1 ? "\t" : "") v
            }
            print out
        }' "$3" "$1"
}
compare() { # WHAT OURS PEER TITLE
    local n d
    rows "$2" "$4" "$2" >"$WORK/a"
    rows "$3" "$4" "$2" >"$WORK/b"
    n=$(wc -l <"$WORK/a")
    d=$(diff "$WORK/a" "$WORK/b" | grep -c '^<' || true)
    echo "$1: $n lines, $d differ"
    diff "$WORK/a" "$WORK/b" | head -6 || true
}

echo
printf '%-52s %10s %10s %8s\n' what ours peer ratio
for spec in "AlignmentStat CollectAlignmentSummaryMetrics R=$DATA/ref.fa" \
    "QualityYield CollectQualityYieldMetrics" \
    "BaseDistributionByCycle CollectBaseDistributionByCycle CHART=$WORK/bd.pdf"; do
    set -- $spec
    algo=$1 tool=$2
    shift 2
    line "wall s ($algo -t $THREADS / Picard)" "$(best one "$algo" "$WORK/$algo.txt" "$THREADS")" \
        "$(best picard "$tool" "$WORK/$tool.txt" "$@")"
    line "wall s ($algo -t 1 / Picard)" "$(best one "$algo" "$WORK/$algo.txt" 1)" \
        "$(best picard "$tool" "$WORK/$tool.txt" "$@")"
done
echo
compare "alignment summary (CATEGORY lines)" "$WORK/AlignmentStat.txt" \
    "$WORK/CollectAlignmentSummaryMetrics.txt" "CATEGORY"
compare "quality yield" "$WORK/QualityYield.txt" "$WORK/CollectQualityYieldMetrics.txt" "TOTAL_READS"
compare "base distribution by cycle" "$WORK/BaseDistributionByCycle.txt" \
    "$WORK/CollectBaseDistributionByCycle.txt" "READ_END"
cat <<'NOTE'

Notes: the peer's tables have columns ours do not; rows are compared in
our columns, taken from the peer's by name. Ratios with nothing to divide
print 0 in ours.
NOTE
