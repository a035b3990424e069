#!/usr/bin/env bash
# Somatic structural-variant evidence: SURVIVOR plants somatic DEL, DUP, INV,
# INS and translocations (plus germline SVs in both samples) in chr20
# slices; art_illumina reads 2x150 at 30x; bwa mem aligns. Prints per SV type
# the share of planted breakpoints with a VAdi clip line within 10 bp, the
# planted SVs delly, lumpy-sv and tiddit find (both ends within 100 bp), and
# VAdi's wall time at 8 threads over each peer's. See sv.py and dataset.py.
#   bench/somatic_sv/run.sh [--slices N] [--slice-length BASES] [--coverage X] [--threads N] [--runs R]
# Run from the repository root.
set -euo pipefail
. bench/bench_lib.sh
bash scripts/install-deps.sh survivor faketime delly lumpy-sv samblaster gawk tiddit minimap2 >/dev/null
bench_build driver
exec /usr/bin/python3 bench/somatic_sv/sv.py --build "$BUILD_DIR" "$@"
