#!/usr/bin/env bash
# Tree-model prediction: ours (the LightGBM-format model layer) against
# XGBoost's predict on the same trees, one thread each. The models are
# random trees of one shape from a fixed seed, written in both formats
# (bench/gbt_predict_models.py); the two predictions must agree. Prints
# rows per second of each and the ratio (ours / peer; above 1 is faster).
#   bench/gbt_predict_bench.sh [ROWS] [ITERATIONS CLASSES LEAVES FEATURES]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/bench_lib.sh
ROWS=${1:-1000000}
ITERATIONS=${2:-1000}
CLASSES=${3:-4}
LEAVES=${4:-21}
FEATURES=${5:-71}
bash scripts/install-deps.sh python3-xgboost python3-numpy >/dev/null
# Debian's python, where python3-xgboost is installed.
PY=/usr/bin/python3
bench_build gbt_predict_bench
BIN="$BUILD_DIR/bench/gbt_predict_bench"
bench_workdir gbtpredict

"$PY" bench/gbt_predict_models.py make "$WORK" "$ROWS" "$ITERATIONS" "$CLASSES" "$LEAVES" "$FEATURES"
OURS=$(OMP_NUM_THREADS=1 "$BIN" "$WORK/model.txt" "$WORK/rows.bin" "$FEATURES" "$WORK/ours.bin")
read -r PEER DIFF < <(OMP_NUM_THREADS=1 "$PY" bench/gbt_predict_models.py xgboost "$WORK" "$ROWS" "$FEATURES" "$WORK/ours.bin")

echo "# $ROWS rows x $FEATURES columns, $ITERATIONS iterations x $CLASSES classes of $LEAVES leaves;" \
    "largest difference in probability $DIFF; load:$(uptime | sed 's/.*load average://')"
printf '%-30s %10s %10s %8s\n' what ours peer ratio
printf '%-30s %10s %10s %8s\n' "predict, rows/s, 1 thread" "$OURS" "$PEER" "$(calc "$OURS / $PEER")"
