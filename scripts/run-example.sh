#!/usr/bin/env bash
# Installs dependencies, builds, and runs the driver on the bundled example data.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build}
"$BUILD_DIR/variant/src/driver" --help
