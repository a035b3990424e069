#!/usr/bin/env bash
# Joint genotyping of 10, 100 and 1000 small generated GVCFs
# (scripts/gen-gvcf-cohort.py, made once under the build directory): the
# driver's GVCFtyper by shards and by streaming against bcftools merge
# --gvcf piped into bcftools call -m over the sites with an alternate allele
# (<NON_REF> trimmed first: bcftools call crashes now and then on it), wall
# time (best of BENCH_RUNS, default 3) and peak resident memory. The
# default genome is two contigs, so sharded runs have two shards. One line per
# measurement: what, ours, peer, ratio (ours / peer; below 1 is faster or
# smaller).
#   bench/gvcftyper_bench.sh [THREADS] [CONTIGS] [COUNTS]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/bench_lib.sh
THREADS=${1:-8}
CONTIGS=${2:-c1:100000,c2:50000}
COUNTS=${3:-10 100 1000}
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja >/dev/null
cmake --build "$BUILD_DIR" --target driver >/dev/null
BIN="$BUILD_DIR/variant/src/driver"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/gvcfbench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)" >&2

line() { printf '%-52s %10.3f %10.3f %8.3f\n' "$1" "$2" "$3" "$(calc "$2 / $3")"; }
# The records without the run's command line, for comparing outputs.
records() { bgzip -dc "$1" | grep -v '^##QuorvaneCommandLine'; }

printf '%-52s %10s %10s %8s\n' what ours peer ratio
for n in $COUNTS; do
    DATA="$BUILD_DIR/bench-data/gvcf-cohort-$n-${CONTIGS//[:,]/-}"
    if [ ! -s "$DATA/list.txt" ]; then
        python3 scripts/gen-gvcf-cohort.py "$DATA" "$n" --contigs "$CONTIGS" --jobs "$(nproc)" >&2
    fi
    read -r t_peer m_peer < <(best_with_peak bash -c "bcftools merge --threads $THREADS --gvcf '$DATA/ref.fa' \
        -l '$DATA/list.txt' -Ou | bcftools view -a -Ou | bcftools view -m2 -Ou | bcftools call -m -G - -Oz -o '$WORK/peer.vcf.gz'")
    read -r t_shard m_shard < <(best_with_peak bash -c "'$BIN' -t $THREADS -r '$DATA/ref.fa' --algo GVCFtyper \
        '$WORK/shard.vcf.gz' - < '$DATA/list.txt'")
    read -r t_stream m_stream < <(best_with_peak bash -c "'$BIN' -t $THREADS -r '$DATA/ref.fa' --algo GVCFtyper \
        --io_threads 4 '$WORK/stream.vcf.gz' - < '$DATA/list.txt'")
    if ! cmp -s <(records "$WORK/shard.vcf.gz") <(records "$WORK/stream.vcf.gz"); then
        echo "sharded and streaming outputs differ for $n GVCFs" >&2
        exit 1
    fi
    echo "$n GVCFs: $(bgzip -dc "$WORK/shard.vcf.gz" | grep -vc '^#') sites ours," \
        "$(bgzip -dc "$WORK/peer.vcf.gz" | grep -vc '^#') peer" >&2
    line "$n GVCFs, sharded, $THREADS threads (s)" "$t_shard" "$t_peer"
    line "$n GVCFs, streaming, io_threads 4 (s)" "$t_stream" "$t_peer"
    line "$n GVCFs, sharded, peak memory (MB)" "$m_shard" "$m_peer"
    line "$n GVCFs, streaming, peak memory (MB)" "$m_stream" "$m_peer"
done
