# Shared pieces of the benchmark scripts, sourced from the repository root.

secs() { # run a command, print its wall time in seconds
    local t0 t1
    t0=$(date +%s.%N)
    "$@" || exit 1 # a failed run ends the command substitution that timed it
    t1=$(date +%s.%N)
    awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }'
}

best() { # best of three, to keep page-cache warm-up out of the figures
    local b="" t
    for _ in 1 2 3; do
        t=$(secs "$@")
        if [ -z "$b" ] || awk -v t="$t" -v b="$b" 'BEGIN { exit !(t < b) }'; then b=$t; fi
    done
    echo "$b"
}

# The directory of the simulated chr20 read set of LENGTH bases at COVERAGE
# (scripts/gen-example-data.sh), made once under the build directory.
chr20_data() {
    local data="$BUILD_DIR/bench-data/chr20-10000001-$1-$2"
    if [ ! -s "$data/reads.bam.bai" ]; then
        GEN_THREADS=$(nproc) bash scripts/gen-example-data.sh "$data" 10000001 "$1" "$2" >&2
    fi
    echo "$data"
}
