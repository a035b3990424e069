#!/usr/bin/env bash
# Installs dependencies, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build}
mkdir -p "$BUILD_DIR/testtmp"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)"
