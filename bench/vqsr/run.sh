#!/usr/bin/env bash
# Variant recalibration benchmark: Haplotyper calls on the germline sample,
# filtered by VarCal and ApplyVarCal; accuracy before and after, and
# ApplyVarCal's wall time beside bcftools view -Oz of the same calls.
#   bench/vqsr/run.sh [--length BASES] [--coverage X]... [--sensitivity S]... [--threads N] [--runs N]
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja >/dev/null
cmake --build "$BUILD_DIR" --target driver >/dev/null
exec /usr/bin/python3 bench/vqsr/vqsr.py --build "$BUILD_DIR" "$@"
