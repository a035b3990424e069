#!/usr/bin/env bash
# Somatic structural-variant evidence: SURVIVOR plants somatic DEL, DUP, INV,
# INS and translocations (plus germline SVs in both samples) in a chr20
# slice; art_illumina reads 2x150 at 30x; bwa mem aligns. Prints per SV type
# the share of planted breakpoints with a VAdi clip line within 10 bp, and
# VAdi's wall time at 8 threads over each peer's (delly, lumpy-sv, tiddit).
# Run from the repository root.
# NOT YET RUN: the peers' installation and the scoring are unchecked.
set -euo pipefail
. bench/bench_lib.sh
bash scripts/install-deps.sh survivor delly lumpy-sv tiddit art-nextgen-simulation-tools bwa >/dev/null
bench_build driver
bench_workdir somatic_sv
DRIVER=$BUILD_DIR/variant/src/driver
echo "VAdi benchmark: not measured yet (script unfinished)" >&2
exit 2
