#!/usr/bin/env bash
# Somatic benchmark: the driver's somatic callers on a simulated chr20
# tumor/normal pair, accuracy per allele-fraction band and wall time beside
# Haplotyper on the tumor. One command; see README.md.
#   bench/somatic/run.sh [--length BASES] [--tumor-coverage X] [--normal-coverage Y] [--threads N] [--runs R]
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja >/dev/null
cmake --build "$BUILD_DIR" --target driver >/dev/null
exec /usr/bin/python3 bench/somatic/somatic.py --build "$BUILD_DIR" "$@"
