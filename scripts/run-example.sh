#!/usr/bin/env bash
# Installs dependencies, builds, and runs the driver on the bundled example
# data: Haplotyper calls the reads of example/reads.bam into a VCF and a GVCF.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build}
OUT_DIR=${OUT_DIR:-$BUILD_DIR/example-out}
mkdir -p "$OUT_DIR"
"$BUILD_DIR/variant/src/driver" -t "$(nproc)" -r example/ref.fa -i example/reads.bam \
  --algo Haplotyper "$OUT_DIR/out.vcf.gz" \
  --algo Haplotyper --emit_mode gvcf "$OUT_DIR/out.g.vcf.gz"
for f in out.vcf.gz out.g.vcf.gz; do
  bcftools view -H "$OUT_DIR/$f" > /dev/null
  echo "wrote $OUT_DIR/$f ($(bcftools view -H "$OUT_DIR/$f" | wc -l) records) and its index"
done
