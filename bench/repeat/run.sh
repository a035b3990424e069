#!/usr/bin/env bash
# RepeatModel and RepeatStat on reads with planted repeat-length errors (see repeat_bench.py).
#   bench/repeat/run.sh [--length BASES] [--copies N] [--threads N]
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja >/dev/null
cmake --build "$BUILD_DIR" --target driver >/dev/null
exec python3 bench/repeat/repeat_bench.py --build "$BUILD_DIR" "$@"
