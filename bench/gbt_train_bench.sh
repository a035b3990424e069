#!/usr/bin/env bash
# The boosted-tree trainer of model training against XGBoost (hist trees
# grown loss-guided: 21 leaves, eta 0.05, the trainer's bagging, feature
# fraction and regularisation, the same early-stopping rounds) on the same
# matrices: the training wall time at THREADS threads (data loading shown
# apart) and the validation multi_error and multi_logloss of the kept
# models. One line per measurement: what, ours, peer, ratio (ours / peer).
#   bench/gbt_train_bench.sh [THREADS] [NUM_TREES] [EARLY_STOPPING_ROUND]
# ROWS (default 1000000) sets the synthetic training rows; the validation
# set has a fifth as many.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/bench_lib.sh
THREADS=${1:-8}
NUM_TREES=${2:-1000}
STOP=${3:-50}
ROWS=${ROWS:-1000000}
bash scripts/install-deps.sh python3-xgboost python3-pandas >&2
bench_build gbt_train_bench
BIN="$BUILD_DIR/bench/gbt_train_bench"
PY=/usr/bin/python3 # Debian's, which has the packages above

line() { printf '%-52s %10.4f %10.4f %8.3f\n' "$1" "$2" "$3" "$(calc "$2 / $3")"; }
value() { awk -v k="$1" '$1 == k { print $2 }' "$2"; }

# compare NAME TRAIN VALID CATEGORICAL: both trainers on one matrix pair.
compare() {
    local out="$BUILD_DIR/bench-data/gbt-$(echo "$1" | tr -c 'A-Za-z0-9\n' '-')"
    echo "$1: $(wc -l <"$2") training rows, $(wc -l <"$3") validation rows;" \
        "load average: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
    "$BIN" train "$2" "$3" "$THREADS" "num_trees=$NUM_TREES" "early_stopping_round=$STOP" \
        "categorical_feature=$4" >"$out.ours"
    "$PY" bench/gbt_train_xgb.py "$2" "$3" "$THREADS" "$4" "$NUM_TREES" "$STOP" >"$out.peer"
    line "$1: training, $THREADS threads (s)" "$(value train "$out.ours")" "$(value train "$out.peer")"
    line "$1: loading the matrices (s)" "$(value load "$out.ours")" "$(value load "$out.peer")"
    line "$1: iterations kept" "$(value iterations "$out.ours")" "$(value iterations "$out.peer")"
    line "$1: validation multi_error" "$(value multi_error "$out.ours")" "$(value multi_error "$out.peer")"
    line "$1: validation multi_logloss" "$(value multi_logloss "$out.ours")" "$(value multi_logloss "$out.peer")"
    echo "$1: multi_error, ours - peer: $(calc "$(value multi_error "$out.ours") - $(value multi_error "$out.peer")")"
}

printf '%-52s %10s %10s %8s\n' what ours peer ratio

# The synthetic matrix: 71 features, 6 of them categorical, 4 classes.
SYN="$BUILD_DIR/bench-data/gbt-synthetic-$ROWS"
mkdir -p "$SYN"
if [ ! -s "$SYN/valid.csv" ]; then
    "$BIN" gen "$ROWS" 20190 "$SYN/train.csv"
    "$BIN" gen "$((ROWS / 5))" 91020 "$SYN/valid.csv"
fi
compare "synthetic $ROWS x 71" "$SYN/train.csv" "$SYN/valid.csv" 3,4,20,40,60,70

# The SNP matrix of Haplotyper calls on the germline benchmark's sample
# (LENGTH bases, default 2 Mbp, at 30x), labelled by a GT/BD truth made from
# the planted variants, as DNAModelTrain --out_mat 1 writes it.
LENGTH=${LENGTH:-2000000}
GERM="$BUILD_DIR/bench-data/germline-model-$LENGTH"
if [ ! -s "$GERM/reads.bam.bai" ]; then
    /usr/bin/python3 bench/germline/dataset.py "$GERM" 10000001 "$LENGTH" "$THREADS" >&2
fi
bench_build driver
# The repository's key pair seals and opens the stencil model file.
export QUORVANE_MODEL_CERT=${QUORVANE_MODEL_CERT:-$PWD/variant/data/model_keys/model_cert.der}
export QUORVANE_MODEL_KEY=${QUORVANE_MODEL_KEY:-$PWD/variant/data/model_keys/model_key.der}
DRIVER="$BUILD_DIR/variant/src/driver"
MAT="$GERM/model"
mkdir -p "$MAT"
if [ ! -s "$MAT/m.model.SNP.valid" ]; then
    "$DRIVER" -r "$GERM/ref.fa" -i "$GERM/reads.bam" -t "$THREADS" --algo Haplotyper "$MAT/calls.vcf.gz" 2>/dev/null
    "$PY" bench/model_train_truth.py "$GERM/truth.vcf.gz" "$MAT/calls.vcf.gz" "$MAT/truth.vcf"
    bgzip -f "$MAT/truth.vcf" && tabix -f -p vcf "$MAT/truth.vcf.gz"
    echo '{"model_ID":"","algo_name":"Haplotyper","algo_param":"","model_version":20220301}' >"$MAT/param.json"
    "$DRIVER" --algo DNAModelTrain -p "$MAT/param.json" "$MAT/stencil.model" 2>/dev/null
    echo '{}' >"$MAT/hp.json"
    "$DRIVER" -r "$GERM/ref.fa" -t "$THREADS" --algo DNAModelTrain -v "$MAT/calls.vcf.gz" -t "$MAT/truth.vcf.gz" \
        -m "$MAT/stencil.model" -h "$MAT/hp.json" --out_mat 1 "$MAT/m.model" 2>/dev/null
fi
# The categorical columns of the default SNP feature list: AC, DB, REF,
# ALT, REF_ALT_inter and AC_MLEAF_inter.
compare "germline SNP matrix" "$MAT/m.model.SNP.train" "$MAT/m.model.SNP.valid" 11,12,13,14,69,70
