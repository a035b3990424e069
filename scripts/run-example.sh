#!/usr/bin/env bash
# Installs dependencies, builds, and runs the driver on the bundled example
# data: every read of example/reads.bam rewritten into one sorted, indexed BAM.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build}
OUT_DIR=${OUT_DIR:-$BUILD_DIR/example-out}
mkdir -p "$OUT_DIR"
"$BUILD_DIR/variant/src/driver" -t "$(nproc)" -r example/ref.fa -i example/reads.bam \
  --algo ReadWriter "$OUT_DIR/out.bam"
samtools quickcheck "$OUT_DIR/out.bam"
echo "wrote $OUT_DIR/out.bam ($(samtools view -c "$OUT_DIR/out.bam") reads) and its index"
