#!/usr/bin/env bash
# Configures and builds into build/ (or $BUILD_DIR), warnings as errors.
# Extra args go to cmake (after ours, so they win).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DVARIANT_WERROR=ON "$@" >/dev/null
cmake --build "$BUILD_DIR"
