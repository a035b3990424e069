#!/usr/bin/env bash
# The boosted-tree trainer of model training against XGBoost (hist trees
# grown loss-guided: 21 leaves, eta 0.05, the trainer's bagging, feature
# fraction and regularisation, the same early-stopping rounds) on the same
# matrices: the training wall time at THREADS threads (data loading shown
# apart) and the validation multi_error and multi_logloss of the kept
# models. One line per measurement: what, ours, peer, ratio (ours / peer).
# End to end, a model trained by DNAModelTrain on half of a 10x sample and
# applied by DNAModelApply to the other half: the F1 of the calls it keeps
# ("ours") beside the F1 of every call ("peer").
#   bench/gbt_train_bench.sh [THREADS] [NUM_TREES] [EARLY_STOPPING_ROUND]
# ROWS (default 1000000) sets the synthetic training rows; the validation
# set has a fifth as many. SECTIONS (default "synthetic germline e2e")
# picks the parts to run. PEER_TIMEOUT (seconds, default none) bounds each
# XGBoost run; one cut short is reported at the last iteration it reached,
# beside ours at the same iteration. Each trainer's per-iteration progress
# (iteration, seconds, multi_logloss, multi_error) is kept beside its result
# under build/bench-data/.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/bench_lib.sh
THREADS=${1:-8}
NUM_TREES=${2:-1000}
STOP=${3:-50}
ROWS=${ROWS:-1000000}
SECTIONS=${SECTIONS:-synthetic germline e2e}
PEER_TIMEOUT=${PEER_TIMEOUT:-0}
bash scripts/install-deps.sh python3-xgboost python3-pandas >&2
bench_build gbt_train_bench
BIN="$BUILD_DIR/bench/gbt_train_bench"
PY=/usr/bin/python3 # Debian's, which has the packages above

line() { printf '%-52s %10.4f %10.4f %8.3f\n' "$1" "$2" "$3" "$(calc "$2 / $3")"; }
value() { awk -v k="$1" '$1 == k { print $2 }' "$2"; }

section() { [[ " $SECTIONS " == *" $1 "* ]]; }

# compare NAME TRAIN VALID CATEGORICAL: both trainers on one matrix pair.
compare() {
    local out="$BUILD_DIR/bench-data/gbt-$(echo "$1" | tr -c 'A-Za-z0-9\n' '-')" rc=0
    echo "$1: $(wc -l <"$2") training rows, $(wc -l <"$3") validation rows;" \
        "load average: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
    "$BIN" train "$2" "$3" "$THREADS" "num_trees=$NUM_TREES" "early_stopping_round=$STOP" \
        "categorical_feature=$4" >"$out.ours" 2>"$out.ours.log"
    echo "$1: ours done; load average: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
    local peer=("$PY" bench/gbt_train_xgb.py "$2" "$3" "$THREADS" "$4" "$NUM_TREES" "$STOP")
    [ "$PEER_TIMEOUT" -gt 0 ] && peer=(timeout "$PEER_TIMEOUT" "${peer[@]}")
    "${peer[@]}" >"$out.peer" 2>"$out.peer.log" || rc=$?
    echo "$1: peer done; load average: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
    if [ "$rc" = 124 ]; then
        # Cut short: both at the last iteration the peer reached.
        local last at
        last=$(grep -E '^[0-9]+ ' "$out.peer.log" | tail -1)
        at=$(echo "$last" | cut -d' ' -f1)
        echo "$1: XGBoost stopped by the $PEER_TIMEOUT s timeout after iteration $at (unfinished)"
        local ours
        ours=$(awk -v i="$at" '$1 == i' "$out.ours.log")
        if [ -n "$ours" ]; then
            line "$1: seconds to iteration $at" "$(echo "$ours" | cut -d' ' -f2)" "$(echo "$last" | cut -d' ' -f2)"
            line "$1: validation multi_error at iteration $at" "$(echo "$ours" | cut -d' ' -f4)" "$(echo "$last" | cut -d' ' -f4)"
            line "$1: validation multi_logloss at iteration $at" "$(echo "$ours" | cut -d' ' -f3)" "$(echo "$last" | cut -d' ' -f3)"
        fi
        printf '%-52s %10.4f %10s\n' "$1: ours, training to the stop (s)" "$(value train "$out.ours")" "-"
        printf '%-52s %10d %10s\n' "$1: ours, iterations kept" "$(value iterations "$out.ours")" "-"
        printf '%-52s %10.4f %10s\n' "$1: ours, validation multi_error" "$(value multi_error "$out.ours")" "-"
        return 0
    fi
    [ "$rc" = 0 ] || { echo "$1: XGBoost failed (see $out.peer.log)" >&2; exit 1; }
    line "$1: training, $THREADS threads (s)" "$(value train "$out.ours")" "$(value train "$out.peer")"
    line "$1: training CPU time, all threads (s)" "$(value train_cpu "$out.ours")" "$(value train_cpu "$out.peer")"
    line "$1: loading the matrices (s)" "$(value load "$out.ours")" "$(value load "$out.peer")"
    line "$1: iterations kept" "$(value iterations "$out.ours")" "$(value iterations "$out.peer")"
    line "$1: validation multi_error" "$(value multi_error "$out.ours")" "$(value multi_error "$out.peer")"
    line "$1: validation multi_logloss" "$(value multi_logloss "$out.ours")" "$(value multi_logloss "$out.peer")"
    echo "$1: multi_error, ours - peer: $(calc "$(value multi_error "$out.ours") - $(value multi_error "$out.peer")")"
}

printf '%-52s %10s %10s %8s\n' what ours peer ratio

# The synthetic matrix: 71 features, 6 of them categorical, 4 classes.
if section synthetic; then
    SYN="$BUILD_DIR/bench-data/gbt-synthetic-$ROWS"
    mkdir -p "$SYN"
    if [ ! -s "$SYN/valid.csv" ]; then
        "$BIN" gen "$ROWS" 20190 "$SYN/train.csv"
        "$BIN" gen "$((ROWS / 5))" 91020 "$SYN/valid.csv"
    fi
    compare "synthetic $ROWS x 71" "$SYN/train.csv" "$SYN/valid.csv" 3,4,20,40,60,70
fi

DRIVER="$BUILD_DIR/variant/src/driver"
if section germline || section e2e; then
    bench_build driver
    # The repository's key pair seals and opens the model files.
    export QUORVANE_MODEL_CERT=${QUORVANE_MODEL_CERT:-$PWD/variant/data/model_keys/model_cert.der}
    export QUORVANE_MODEL_KEY=${QUORVANE_MODEL_KEY:-$PWD/variant/data/model_keys/model_key.der}
fi

# labelled_calls DATA DIR: Haplotyper calls of DATA's sample in DIR, their
# GT/BD truth made from the planted variants, a model stencil without a
# model ID (any call set passes) and an empty hyper-parameter file (the
# training defaults).
labelled_calls() {
    if [ ! -s "$2/truth.vcf.gz.tbi" ]; then
        "$DRIVER" -r "$1/ref.fa" -i "$1/reads.bam" -t "$THREADS" --algo Haplotyper "$2/calls.vcf.gz" 2>"$2/calls.log"
        "$PY" bench/model_train_truth.py "$1/ref.fa" "$1/truth.vcf.gz" "$2/calls.vcf.gz" "$2/truth.vcf"
        bgzip -f "$2/truth.vcf" && tabix -f -p vcf "$2/truth.vcf.gz"
    fi
    echo '{"model_ID":"","algo_name":"Haplotyper","algo_param":"","model_version":20220301}' >"$2/param.json"
    "$DRIVER" --algo DNAModelTrain -p "$2/param.json" "$2/stencil.model" 2>/dev/null
    echo '{}' >"$2/hp.json"
}

# The SNP matrix of Haplotyper calls on the germline benchmark's sample
# (LENGTH bases, default 2 Mbp, at 30x), labelled by a GT/BD truth made from
# the planted variants, as DNAModelTrain --out_mat 1 writes it.
if section germline; then
    LENGTH=${LENGTH:-2000000}
    GERM="$BUILD_DIR/bench-data/germline-model-$LENGTH"
    if [ ! -s "$GERM/reads.bam.bai" ]; then
        /usr/bin/python3 bench/germline/dataset.py "$GERM" 10000001 "$LENGTH" "$THREADS" >&2
    fi
    MAT="$GERM/matrix"
    mkdir -p "$MAT"
    if [ ! -s "$MAT/m.model.SNP.valid" ]; then
        labelled_calls "$GERM" "$MAT"
        "$DRIVER" -r "$GERM/ref.fa" -t "$THREADS" --algo DNAModelTrain -v "$MAT/calls.vcf.gz" -t "$MAT/truth.vcf.gz" \
            -m "$MAT/stencil.model" -h "$MAT/hp.json" --out_mat 1 "$MAT/m.model" 2>/dev/null
    fi
    # The categorical columns of the default SNP feature list: AC, DB, REF,
    # ALT, REF_ALT_inter and AC_MLEAF_inter.
    compare "germline SNP matrix" "$MAT/m.model.SNP.train" "$MAT/m.model.SNP.valid" 11,12,13,14,69,70
fi

# End to end on the same sample at 10x (E2E_LENGTH bases, default 8 Mbp):
# DNAModelTrain on every other contig, with the training defaults, then
# DNAModelApply on the rest; the F1 of the calls it keeps beside the F1 of
# every call there. Training again at 1 thread must give a model that
# writes the same calls.
if section e2e; then
    E2E_LENGTH=${E2E_LENGTH:-8000000}
    TEN="$BUILD_DIR/bench-data/germline-model-$E2E_LENGTH-10x"
    if [ ! -s "$TEN/reads.bam.bai" ]; then
        /usr/bin/python3 bench/germline/dataset.py "$TEN" 10000001 "$E2E_LENGTH" "$THREADS" --coverage 10 >&2
    fi
    E="$TEN/e2e"
    mkdir -p "$E"
    labelled_calls "$TEN" "$E"
    awk 'NR % 2 == 1 { print $1 "\t0\t" $2 }' "$TEN/ref.fa.fai" >"$E/train.bed"
    awk 'NR % 2 == 0 { print $1 "\t0\t" $2 }' "$TEN/ref.fa.fai" >"$E/apply.bed"
    echo "10x end to end: $(wc -l <"$E/train.bed") contigs train, $(wc -l <"$E/apply.bed") are scored;" \
        "load average: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
    for t in "$THREADS" 1; do
        "$DRIVER" -r "$TEN/ref.fa" -t "$t" --interval "$E/train.bed" --algo DNAModelTrain -v "$E/calls.vcf.gz" \
            -t "$E/truth.vcf.gz" -m "$E/stencil.model" -h "$E/hp.json" --out_mat 2 "$E/model-$t" 2>"$E/train-$t.log"
        "$DRIVER" -r "$TEN/ref.fa" -t "$THREADS" --interval "$E/apply.bed" --algo DNAModelApply -m "$E/model-$t" \
            -v "$E/calls.vcf.gz" "$E/applied-$t.vcf.gz" 2>"$E/apply-$t.log"
    done
    bcftools view -T "$E/apply.bed" -Oz -o "$E/calls.apply.vcf.gz" "$E/calls.vcf.gz"
    bcftools view -T "$E/apply.bed" -Oz -o "$E/planted.apply.vcf.gz" "$TEN/truth.vcf.gz"
    for f in SNP INDEL; do
        echo "10x end to end: $f training rows by label (0-3):" \
            "$(cut -d, -f1 "$E/model-$THREADS.$f.train" | sort | uniq -c | awk '{ printf " %s:%s", $2, $1 }')" >&2
    done
    "$PY" bench/model_e2e_score.py "$TEN/ref.fa" "$E/planted.apply.vcf.gz" "$E/calls.apply.vcf.gz" \
        "$E/applied-$THREADS.vcf.gz" "10x end to end"
    strip() { zcat "$1" | grep -v '^##QuorvaneCommandLine.DNAModelApply='; }
    same=no
    cmp -s <(strip "$E/applied-$THREADS.vcf.gz") <(strip "$E/applied-1.vcf.gz") && same=yes
    echo "10x end to end: the same calls with the model trained at 1 thread: $same"
fi
