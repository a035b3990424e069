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

# The SNP matrix of Haplotyper calls on the germline benchmark's sample, as
# DNAModelTrain --out_mat 1 writes it (its ".SNP.train" and ".SNP.valid"
# files), goes here once DNAModelTrain collects training rows.
