#!/usr/bin/env bash
# WgsMetricsAlgo's finish-time sensitivity sampling on THREADS workers
# against one (het_sensitivity_bench.cpp says what it samples).
#   bench/het_sensitivity_bench.sh [THREADS] [REPEATS]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/bench_lib.sh
bench_build het_sensitivity_bench
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
"$BUILD_DIR/bench/het_sensitivity_bench" "${1:-8}" "${2:-3}"
