#!/usr/bin/env bash
# Copy number of an exome-like tumour beside cnvkit: 10 normals and a tumour
# with planted deletions (CN 0, 1) and duplications (CN 3, 4) of 5 to 50
# targets (scripts/gen-cnv-data.sh). Ours builds a panel of normals from the
# normals and calls the tumour against it; cnvkit's batch does both from the
# same BAMs and targets. Prints per event, for both: found, edge offsets in
# targets and log2 ratio against log2(CN/2) (bench/cnv_compare.py says how
# they are scored; "cnvkit" is its call step's output, "cnvkit-seg" its
# segments before that step); false calls over 5 targets; wall times of one
# run each and their ratio, with the load average after the runs.
#   bench/cnv_bench.sh [--threads N] [--targets N] [--depth X] [--start POS]
# Run from the repository root. BENCH_KEEP=1 keeps the work directory.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/bench_lib.sh

cnv_bench_setup cnv_bench cnv "" "$@"
bench_workdir cnv_bench
[ -n "${BENCH_KEEP:-}" ] && { trap - EXIT; echo "work directory: $WORK" >&2; }
normals=("$data"/normal*.bam)
echo "input: ${#normals[@]} normals and a tumour, $ntargets targets, depth $depth," \
    "$(samtools view -c "$data/tumour.bam") tumour reads; load average: $(cut -d' ' -f1-3 /proc/loadavg)" >&2

cd "$WORK"
inputs=()
for n in "${normals[@]}"; do inputs+=(-i "$n"); done
ours="-" ours_time=""
if t_pon=$(timed pon.log "$BIN" -t "$threads" -r "$data/ref.fa" "${inputs[@]}" \
    --algo CNV --target "$data/targets.bed" --create_pon pon.h5); then
    if t_call=$(timed call.log "$BIN" -t "$threads" -r "$data/ref.fa" -i "$data/tumour.bam" \
        --algo CNV --pon pon.h5 calls.tsv); then
        ours=calls.tsv
        ours_time=$(calc "$t_pon + $t_call")
        echo "ours: panel ${t_pon} s, calling ${t_call} s" >&2
    else
        echo "ours: calling failed: $(tail -n 3 call.log | tr '\n' ' ')" >&2
    fi
else
    echo "ours: panel creation failed: $(tail -n 3 pon.log | tr '\n' ' ')" >&2
fi

mkdir cnvkit
if ! t_kit=$(timed cnvkit.log "$cnvkit" batch "$data/tumour.bam" --normal "${normals[@]}" \
    --targets "$data/targets.bed" --fasta "$data/ref.fa" \
    --output-reference cnvkit/reference.cnn --output-dir cnvkit -p "$threads"); then
    tail -n 20 cnvkit.log >&2
    echo "cnv_bench: cnvkit batch failed" >&2
    exit 1
fi
echo "cnvkit: ${t_kit} s" >&2

python3 "$OLDPWD/bench/cnv_compare.py" "$data/targets.bed" "$data/events.tsv" \
    "ours=table:$ours" "cnvkit=cns:cnvkit/tumour.call.cns" "cnvkit-seg=seg:cnvkit/tumour.cns"
if [ -n "$ours_time" ]; then
    echo "wall time at $threads threads: ours $ours_time s, cnvkit $t_kit s, ratio $(calc "$ours_time / $t_kit")" \
        "(load average $(cut -d' ' -f1-3 /proc/loadavg))"
else
    echo "wall time at $threads threads: ours failed, cnvkit $t_kit s (load average $(cut -d' ' -f1-3 /proc/loadavg))"
fi
