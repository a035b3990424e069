#!/usr/bin/env bash
# Long-read structural-variant calling: our LongReadSV against sniffles,
# cuteSV and SVIM on the same simulated CLR reads (scripts/gen-sv-data.sh,
# kept under the build directory), three sets:
#   indel  4.5 Mbp of chr20 with 310 heterozygous DEL and INS of 50-10000
#          bases planted by SURVIVOR simSV; CLR reads of 85 % mean accuracy
#   tra    two 1.5-Mbp chr20 slices with 20 balanced translocations between
#          them (40 junctions); ours runs with --ignore_bnd 0
#   indel-accurate  the indel set with reads of 99 % mean accuracy, the
#          accuracy of HiFi reads: region calling groups read clips that match
#          a consensus at 95 % or more, which reads of 85 % never do, so on
#          the CLR set every clip stays a group of its own
# Prints, per set, one row per caller and type (bench/longread_sv_eval.py):
# DEL and INS precision, recall and F1 by SURVIVOR eval (500 bases) with the
# genotype concordance of the matched calls, or BND precision and recall
# against the planted junctions; ours beside the best peer; then one line per
# measurement: what, ours, peer, ratio (ours / peer; below 1 is better). Wall
# seconds, CPU seconds (user and system) and peak RSS (MiB, largest single
# process) come from GNU time, one run each. Each caller runs at THREADS threads (SVIM has no thread option and
# runs on one); SVIM's calls count from QUAL 10, as its own guide suggests;
# cuteSV runs with its settings for CLR reads (for HiFi reads on the
# accurate set). SVIM runs with SVIM_ARGS,
# by default --skip_consensus: its insertion sequences take it over 15 minutes
# on one core here, so it writes symbolic insertions (set SVIM_ARGS= for
# the full run).
#   bench/longread_sv_bench.sh [THREADS] [COVERAGE]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/bench_lib.sh
THREADS=${1:-8}
COVERAGE=${2:-30}
bash scripts/install-deps.sh sniffles cutesv svim minimap2 pbsim survivor faketime time >/dev/null
bench_build driver
BIN="$BUILD_DIR/variant/src/driver"
bench_workdir longreadsv
SVIM_MIN_QUAL=10
read -r -a SVIM_ARGS <<< "${SVIM_ARGS---skip_consensus}"

# The data directory of one set, made once; named after the generator's
# contents, so that a changed generator makes new data.
sv_data() { # SET ACCURACY
    local tag d
    tag=$(sha1sum scripts/gen-sv-data.sh | cut -c1-8)
    d="$BUILD_DIR/bench-data/longread-sv-$1-${COVERAGE}x-$2-$tag"
    if [ ! -s "$d/lr.bam.bai" ]; then
        GEN_THREADS=$(nproc) bash scripts/gen-sv-data.sh "$d" "$1" "$COVERAGE" "$2" >&2
    fi
    echo "$d"
}

# measured NAME COMMAND...: runs it under GNU time into $WORK/NAME.time.
measured() {
    local name=$1
    shift
    /usr/bin/time -v -o "$WORK/$name.time" "$@" >"$WORK/$name.log" 2>&1 ||
        { echo "longread_sv_bench: $name failed: $*" >&2; tail -20 "$WORK/$name.log" >&2; exit 1; }
}
wall() {
    awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, p, ":"); s = 0
        for (i = 1; i <= n; ++i) s = s * 60 + p[i]; printf "%.2f", s }' "$WORK/$1.time"
}
rss() { awk -F': ' '/Maximum resident set size/ { printf "%.1f", $2 / 1024 }' "$WORK/$1.time"; }
# User plus system seconds: less dependent than wall time on what else the
# machine runs.
cpu() { awk -F': ' '/(User|System) time/ { s += $2 } END { printf "%.2f", s }' "$WORK/$1.time"; }

run_set() { # NAME SET ACCURACY
    local set=$1 data dir extra=() cutesv=(--max_cluster_bias_INS 100 --diff_ratio_merging_INS 0.3
        --max_cluster_bias_DEL 200 --diff_ratio_merging_DEL 0.5)
    data=$(sv_data "$2" "$3")
    dir="$WORK/$set"
    mkdir -p "$dir/cutesv.work"
    [ "$2" = tra ] && extra=(--ignore_bnd 0)
    [ "$3" = 0.85 ] || cutesv=(--max_cluster_bias_INS 1000 --diff_ratio_merging_INS 0.9
        --max_cluster_bias_DEL 1000 --diff_ratio_merging_DEL 0.5)
    echo
    echo "== $set: $(cut -f1 "$data/ref.fa.fai" | wc -l) contigs, $(awk '{ s += $2 } END { print s }' "$data/ref.fa.fai") bases;" \
        "planted: $(awk '{ print $5 }' "$data/truth.bed" | sort | uniq -c | awk '{ printf "%s %s ", $1, $2 }')"
    echo "reads: $(samtools view -c -F 0x900 "$data/lr.bam") ($COVERAGE x, mean accuracy $3), $(stat -c %s "$data/lr.bam") bytes;" \
        "threads $THREADS; load average: $(cut -d' ' -f1-3 /proc/loadavg)"

    measured "$set.ours" "$BIN" -t "$THREADS" -r "$data/ref.fa" -i "$data/lr.bam" \
        --algo LongReadSV "${extra[@]}" "$dir/ours.vcf.gz"
    measured "$set.sniffles" sniffles -i "$data/lr.bam" -v "$dir/sniffles.vcf" --reference "$data/ref.fa" \
        -t "$THREADS"
    measured "$set.cuteSV" cuteSV -t "$THREADS" --genotype "${cutesv[@]}" "$data/lr.bam" "$data/ref.fa" "$dir/cutesv.vcf" "$dir/cutesv.work"
    measured "$set.SVIM" svim alignment "${SVIM_ARGS[@]}" "$dir/svim" "$data/lr.bam" "$data/ref.fa"

    echo
    python3 bench/longread_sv_eval.py "$2" "$data/truth.bed" "ours=$dir/ours.vcf.gz" \
        "sniffles=$dir/sniffles.vcf" "cuteSV=$dir/cutesv.vcf" "SVIM=$dir/svim/variants.vcf@$SVIM_MIN_QUAL"

    echo
    printf '%-40s %10s %10s %8s\n' what ours peer ratio
    local peer
    for peer in sniffles cuteSV SVIM; do
        printf '%-40s %10s %10s %8s\n' "$set wall s / $peer" "$(wall "$set.ours")" "$(wall "$set.$peer")" \
            "$(calc "$(wall "$set.ours") / $(wall "$set.$peer")")"
        printf '%-40s %10s %10s %8s\n' "$set cpu s / $peer" "$(cpu "$set.ours")" "$(cpu "$set.$peer")" \
            "$(calc "$(cpu "$set.ours") / $(cpu "$set.$peer")")"
        printf '%-40s %10s %10s %8s\n' "$set peak RSS MiB / $peer" "$(rss "$set.ours")" "$(rss "$set.$peer")" \
            "$(calc "$(rss "$set.ours") / $(rss "$set.$peer")")"
    done
}

echo "Long-read SVs: pbsim CLR reads, minimap2 -ax map-pb -Y; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
run_set indel indel 0.85
run_set tra tra 0.85
run_set indel-accurate indel 0.99
echo
echo "(targets: DEL and INS F1 within 0.03 of the best peer, wall time at most sniffles';" \
    "BND precision and recall each within 0.05 of the best peer)"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
