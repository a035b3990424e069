#!/usr/bin/env bash
# Installs dependencies, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build}
# Tests keep their scratch directories there for a look after a failure;
# each run starts from an empty one.
rm -rf "$BUILD_DIR/testtmp"
mkdir -p "$BUILD_DIR/testtmp"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)"
