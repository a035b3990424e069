# What every benchmark script shares; sourced from the repository's root.
#   bench_build TARGET   configures $BUILD_DIR (default build) and builds TARGET
#   bench_workdir NAME   makes the scratch directory $WORK, removed at exit
#   secs CMD...          runs a command, prints its wall time in seconds
#   best CMD...          the best of three runs, to keep page-cache warm-up out
#   calc EXPR            an awk expression, printed with three decimals
#   timed LOG CMD...     the wall time of a command that logs to LOG, or
#                        nothing (and a failure) when it fails
#   picard_path          the PATH to run PicardCommandLine with
#   chr20_data LENGTH COVERAGE
#                        the directory of the simulated chr20 read set of
#                        LENGTH bases at COVERAGE (scripts/gen-example-data.sh),
#                        made once under the build directory

BUILD_DIR=${BUILD_DIR:-build}

bench_build() {
    cmake -S . -B "$BUILD_DIR" -G Ninja >/dev/null
    cmake --build "$BUILD_DIR" --target "$1" >/dev/null
}

bench_workdir() {
    WORK=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
    trap 'rm -rf "$WORK"' EXIT
}

secs() {
    local t0 t1
    t0=$(date +%s.%N)
    "$@" || exit 1 # a failed run ends the command substitution that timed it
    t1=$(date +%s.%N)
    awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }'
}

best() {
    local b="" t
    for _ in 1 2 3; do
        t=$(secs "$@")
        if [ -z "$b" ] || awk -v t="$t" -v b="$b" 'BEGIN { exit !(t < b) }'; then b=$t; fi
    done
    echo "$b"
}

calc() { awk "BEGIN { printf \"%.3f\", $1 }"; }

chr20_data() {
    local data="$BUILD_DIR/bench-data/chr20-10000001-$1-$2"
    if [ ! -s "$data/reads.bam.bai" ]; then
        GEN_THREADS=$(nproc) bash scripts/gen-example-data.sh "$data" 10000001 "$1" "$2" >&2
    fi
    echo "$data"
}

# Best of BENCH_RUNS (default 3) wall times and the largest peak resident
# size of a command: "seconds megabytes". For a pipeline run through bash -c
# the size is that of its largest process.
best_with_peak() {
    local tf b="" m=0 t k
    tf=$(mktemp)
    for _ in $(seq "${BENCH_RUNS:-3}"); do
        /usr/bin/time -f '%e %M' -o "$tf" "$@" >/dev/null 2>"$tf.err" || { cat "$tf.err" >&2; rm -f "$tf" "$tf.err"; exit 1; }
        read -r t k <"$tf"
        if [ -z "$b" ] || awk -v t="$t" -v b="$b" 'BEGIN { exit !(t < b) }'; then b=$t; fi
        [ "$k" -gt "$m" ] && m=$k
    done
    rm -f "$tf" "$tf.err"
    awk -v t="$b" -v k="$m" 'BEGIN { printf "%s %.1f\n", t, k / 1024 }'
}

# Builds the driver (BIN), makes the chr20 read set of LENGTH bases at
# COVERAGE (DATA) and a work directory removed on exit (WORK), and reports
# the input and the machine's load on stderr.
#   bench_setup NAME LENGTH COVERAGE
bench_setup() {
    bench_build driver
    BIN="$BUILD_DIR/variant/src/driver"
    DATA=$(chr20_data "$2" "$3")
    bench_workdir "$1"
    echo "input: $(samtools view -c "$DATA/reads.bam") reads, $(stat -c %s "$DATA/reads.bam") bytes;" \
        "load average: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
}

# Picard draws a chart with R after writing its table; without R installed a
# stand-in Rscript (under $WORK) that does nothing lets it finish. Prints the
# PATH to run PicardCommandLine with.
picard_path() {
    mkdir -p "$WORK/bin"
    if ! command -v Rscript >/dev/null; then
        printf '#!/bin/sh\nexit 0\n' >"$WORK/bin/Rscript"
        chmod +x "$WORK/bin/Rscript"
    fi
    echo "$WORK/bin:$PATH"
}

# Wall time of a command in seconds, or nothing when it fails (its output
# and standard error go to the file given first).
timed() {
    local log=$1 t0 t1
    shift
    t0=$(date +%s.%N)
    "$@" >"$log" 2>&1 || return 1
    t1=$(date +%s.%N)
    awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }'
}

# Options, peer and data of the copy-number benchmarks:
#   cnv_bench_setup NAME TAG GEN_ENV [--threads N] [--targets N] [--depth X] [--start POS]
# sets threads, ntargets, depth, start, cnvkit, BIN and data (made by
# scripts/gen-cnv-data.sh under bench-data/TAG-..., with GEN_ENV such as
# GEN_HETS=1 in its environment).
cnv_bench_setup() {
    local name=$1 tag=$2 gen_env=$3
    shift 3
    threads=8 ntargets=600 depth=100 start=10000001
    while (($#)); do
        case $1 in
        --threads) threads=$2 ;;
        --targets) ntargets=$2 ;;
        --depth) depth=$2 ;;
        --start) start=$2 ;;
        *) echo "$name: unknown argument $1" >&2; exit 2 ;;
        esac
        shift 2
    done
    # Benchmark-only packages, kept out of the CI install.
    bash scripts/install-deps.sh cnvkit >&2
    cnvkit=$(command -v cnvkit.py || command -v cnvkit || true)
    [ -n "$cnvkit" ] || { echo "$name: cnvkit is missing" >&2; exit 1; }
    bench_build driver
    BIN=$(pwd)/$BUILD_DIR/variant/src/driver
    data=$BUILD_DIR/bench-data/$tag-$start-$ntargets-$depth
    if [ ! -s "$data/tumour.bam.bai" ]; then
        # shellcheck disable=SC2086 # gen_env is empty or NAME=value words
        env $gen_env GEN_THREADS="$(nproc)" bash scripts/gen-cnv-data.sh "$data" "$start" "$ntargets" "$depth" >&2
    fi
    data=$(cd "$data" && pwd)
}
