#!/usr/bin/env bash
# Duplicate marking end to end: our two passes (LocusCollector, then Dedup)
# against Picard MarkDuplicates and against samtools (collate | fixmate -m |
# sort | markdup), all on the same simulated chr20 reads
# (scripts/gen-example-data.sh) with duplicate templates planted
# (scripts/plant-duplicates.sh), kept under the build directory.
# Prints the duplicate read sets compared (primary reads, name/1 or name/2;
# differences listed), the metrics side by side, then one line per
# measurement: what, ours, peer, ratio (ours / peer; below 1 is better).
# Wall and CPU seconds and peak RSS (MiB, largest single process) come from
# GNU time, one run each. The genome here is small: SHARD (default
# 25000/1000, --traverse_param) gives the threads shards to share, as a
# whole genome's 1 Mb shards would.
#   bench/dedup_bench.sh [THREADS] [SLICE_LENGTH] [COVERAGE] [PERCENT]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/bench_lib.sh
THREADS=${1:-8}
LENGTH=${2:-2000000}
COVERAGE=${3:-30}
PERCENT=${4:-10}
SHARD=${SHARD:-25000/1000}
bench_build driver
BIN="$BUILD_DIR/variant/src/driver"
for tool in samtools PicardCommandLine /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "dedup_bench: $tool not installed" >&2; exit 1; }
done

DATA=$(chr20_data "$LENGTH" "$COVERAGE")
BAM="$DATA/planted$PERCENT.bam"
[ -s "$BAM.bai" ] || bash scripts/plant-duplicates.sh "$DATA/reads.bam" "$BAM" "$PERCENT"
bench_workdir dedupbench
echo "input: $(samtools view -c "$BAM") records, $(stat -c %s "$BAM") bytes; threads $THREADS;" \
    "load average: $(cut -d' ' -f1-3 /proc/loadavg)" >&2

# measured NAME COMMAND...: runs it under GNU time into $WORK/NAME.time
# (wall, user + system, peak KiB).
measured() {
    local name=$1
    shift
    /usr/bin/time -f '%e %U %S %M' -o "$WORK/$name.time" "$@" 2>"$WORK/$name.log" ||
        { cat "$WORK/$name.log" >&2; exit 1; }
}
wall() { awk '{ print $1 }' "$WORK/$1.time"; }
cpu() { awk '{ printf "%.2f", $2 + $3 }' "$WORK/$1.time"; }
rss() { awk '{ printf "%.1f", $4 / 1024 }' "$WORK/$1.time"; }

ours() {
    "$BIN" -t "$THREADS" --traverse_param "$SHARD" -r "$DATA/ref.fa" -i "$BAM" \
        --algo LocusCollector "$WORK/score.txt.gz" &&
        "$BIN" -t "$THREADS" --traverse_param "$SHARD" -r "$DATA/ref.fa" -i "$BAM" --algo Dedup --score_info "$WORK/score.txt.gz" \
            --metrics "$WORK/ours.metrics.txt" "$WORK/ours.bam"
}
export -f ours
export BIN THREADS SHARD DATA BAM WORK
measured ours bash -c ours
measured picard PicardCommandLine MarkDuplicates "I=$BAM" "O=$WORK/picard.bam" \
    "M=$WORK/picard.metrics.txt" VALIDATION_STRINGENCY=SILENT
measured samtools sh -c "samtools collate -@$THREADS -O -u '$BAM' '$WORK/collate' |
    samtools fixmate -@$THREADS -m -u - - | samtools sort -@$THREADS -u -T '$WORK/sort' - |
    samtools markdup -@$THREADS -d 100 - '$WORK/samtools.bam'"

dups() {
    samtools view -F 0x900 -f 1024 "$1" | awk '{ print $1 "/" (int($2 / 128) % 2 + 1) }' | sort
}
dups "$WORK/ours.bam" > "$WORK/ours.dups"
for peer in picard samtools; do
    dups "$WORK/$peer.bam" > "$WORK/$peer.dups"
    only_ours=$(comm -23 "$WORK/ours.dups" "$WORK/$peer.dups" | wc -l)
    only_peer=$(comm -13 "$WORK/ours.dups" "$WORK/$peer.dups" | wc -l)
    echo "duplicate reads: ours $(wc -l < "$WORK/ours.dups"), $peer $(wc -l < "$WORK/$peer.dups");" \
        "only ours $only_ours, only $peer $only_peer"
    comm -3 "$WORK/ours.dups" "$WORK/$peer.dups" | head -20 | sed "s/^\t/  only $peer: /; s/^\([^ ]\)/  only ours: \1/"
done

# Metrics: the first row of each file's table by column name, ours beside
# Picard's.
for t in ours picard; do grep -v -e '^#' -e '^$' "$WORK/$t.metrics.txt" | head -2 > "$WORK/$t.row"; done
awk -F'\t' 'FNR == 1 { ++file; for (i = 1; i <= NF; ++i) col[i] = $i; next }
            FNR == 2 { for (i = 1; i <= NF; ++i) { v[file, col[i]] = $i; if (file == 1) name[++n] = col[i] } }
            END {
                printf "%-32s %14s %14s\n", "metric", "ours", "picard"
                for (i = 1; i <= n; ++i) {
                    a = v[1, name[i]]; b = ((2, name[i]) in v) ? v[2, name[i]] : "-"
                    printf "%-32s %14s %14s%s\n", name[i], a, b, a == b ? "" : "  differs"
                }
            }' "$WORK/ours.row" "$WORK/picard.row"

line() { printf '%-44s %10s %10s %8s\n' "$1" "$2" "$3" "$(calc "$2 / $3")"; }
printf '%-44s %10s %10s %8s\n' what ours peer ratio
for peer in picard samtools; do
    line "wall s, two passes -t $THREADS vs $peer" "$(wall ours)" "$(wall $peer)"
    line "cpu s vs $peer" "$(cpu ours)" "$(cpu $peer)"
    line "peak RSS MiB vs $peer" "$(rss ours)" "$(rss $peer)"
done
