#!/usr/bin/env bash
# Germline benchmark: Haplotyper (and Genotyper) against bcftools and
# freebayes on simulated human chr20 reads. One command; see README.md.
#   bench/germline/run.sh [--length BASES] [--big-length BASES] [--gap-length BASES] [--threads N] [--quick]
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${BUILD_DIR:-build}
# Benchmark-only tools, kept out of the CI install.
bash scripts/install-deps.sh freebayes python3-matplotlib python3-numpy >&2
cmake -S . -B "$BUILD_DIR" -G Ninja >/dev/null
cmake --build "$BUILD_DIR" --target driver model_apply_bench >/dev/null
# Debian's python3, which has the matplotlib just installed.
exec /usr/bin/python3 bench/germline/germline.py --build "$BUILD_DIR" "$@"
