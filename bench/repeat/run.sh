#!/usr/bin/env bash
# RepeatModel, RepeatStat and DravolinHP on reads with planted repeat-length errors (see repeat_bench.py).
#   bench/repeat/run.sh [--length BASES] [--copies N] [--threads N]
#                       [--section model|calls|all] [--calls-length BASES] [--calls-copies N]
# The calling part runs DravolinHP (learned model and Poisson), bcftools and
# freebayes on planted repeat-length changes, and Haplotyper for the wall time.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/install-deps.sh freebayes >&2
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja >/dev/null
cmake --build "$BUILD_DIR" --target driver >/dev/null
exec python3 bench/repeat/repeat_bench.py --build "$BUILD_DIR" "$@"
