#!/usr/bin/env bash
# The recalibration's Gaussian mixture beside sklearn's GaussianMixture on
# the germline benchmark's call annotations and a synthetic 1M x 6 mixture:
# held-out log-likelihood per row and fit wall time (gmm_bench.py says how).
#   bench/gmm_bench.sh [--threads N] [--length BASES] [--rows N] [--runs N] [--seeds N] [--quality-only]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/bench_lib.sh
# Benchmark-only packages, kept out of the CI install.
bash scripts/install-deps.sh python3-sklearn >&2
bench_build driver
bench_build gmm_bench
# Debian's python3, which has sklearn.
exec /usr/bin/python3 bench/gmm_bench.py --build "$BUILD_DIR" "$@"
