#!/usr/bin/env bash
# Model application: DNAModelApply in the genome walk and on a stream,
# each beside "bcftools view -Oz" rewriting the same bgzip VCF, all at the
# same thread count. The VCF (RECORDS calls, fixed seed) and its reference
# come from model_apply_bench.cpp; the model holds two boosters of
# ITERATIONS x 4 classes of random trees (gbt_predict_models.py). The two
# modes' outputs must be identical. Also prints the time one thread takes
# to inflate the input, which bounds the stream's reader.
#   bench/model_apply_bench.sh [RECORDS ITERATIONS THREADS]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/bench_lib.sh
RECORDS=${1:-1000000}
ITERATIONS=${2:-1000}
THREADS=${3:-8}
bash scripts/install-deps.sh python3-numpy >/dev/null
bench_build driver
bench_build model_apply_bench
BIN="$BUILD_DIR/variant/src/driver"
GEN="$BUILD_DIR/bench/model_apply_bench"
bench_workdir modelapply
export QUORVANE_MODEL_CERT=$PWD/variant/data/model_keys/model_cert.der
export QUORVANE_MODEL_KEY=$PWD/variant/data/model_keys/model_key.der

"$GEN" data "$WORK" "$RECORDS" 7103
bgzip -@ "$THREADS" "$WORK/calls.vcf"
tabix -p vcf "$WORK/calls.vcf.gz"
# The default lists: 71 SNP and 74 INDEL features.
mkdir -p "$WORK/snp" "$WORK/indel"
/usr/bin/python3 bench/gbt_predict_models.py make "$WORK/snp" 1 "$ITERATIONS" 4 21 71
/usr/bin/python3 bench/gbt_predict_models.py make "$WORK/indel" 1 "$ITERATIONS" 4 21 74
"$GEN" model "$WORK/m.model" "$WORK/snp/model.txt" "$WORK/indel/model.txt"

PEER=$(best bcftools view -Oz --threads "$THREADS" -o "$WORK/peer.vcf.gz" "$WORK/calls.vcf.gz")
WALK=$(best "$BIN" -r "$WORK/ref.fa" -t "$THREADS" --algo DNAModelApply -m "$WORK/m.model" \
    -v "$WORK/calls.vcf.gz" "$WORK/walk.vcf.gz" 2>/dev/null)
STREAM=$(best "$BIN" -t "$THREADS" --algo DNAModelApply -m "$WORK/m.model" \
    -v "$WORK/calls.vcf.gz" "$WORK/stream.vcf.gz" 2>/dev/null)
INFLATE=$(best bash -c "bgzip -dc '$WORK/calls.vcf.gz' >/dev/null")

strip() { zcat "$1" | grep -v '^##QuorvaneCommandLine.DNAModelApply='; }
if ! cmp -s <(strip "$WORK/walk.vcf.gz") <(strip "$WORK/stream.vcf.gz"); then
    echo "the two modes' outputs differ" >&2
    exit 1
fi
written=$(zcat "$WORK/walk.vcf.gz" | grep -vc '^#' || true)

echo "# $RECORDS records ($written written), $ITERATIONS iterations x 4 classes x 21 leaves," \
    "$THREADS threads; outputs identical; load:$(uptime | sed 's/.*load average://')"
printf '%-44s %10s %10s %8s\n' what ours peer ratio
printf '%-44s %10s %10s %8s\n' "genome walk, s (peer: bcftools view -Oz)" "$WALK" "$PEER" "$(calc "$WALK / $PEER")"
printf '%-44s %10s %10s %8s\n' "stream, s (peer: bcftools view -Oz)" "$STREAM" "$PEER" "$(calc "$STREAM / $PEER")"
printf '%-44s %10s %10s %8s\n' "stream, s (peer: genome walk)" "$STREAM" "$WALK" "$(calc "$STREAM / $WALK")"
printf '%-44s %10s %10s %8s\n' "inflating the input on one thread, s" "$INFLATE" "$STREAM" "$(calc "$INFLATE / $STREAM")"
