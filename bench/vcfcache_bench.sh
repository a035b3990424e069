#!/usr/bin/env bash
# Region reader throughput: ours (the VCF cache walking a bgzipped, tabix
# indexed GVCF) against bcftools on the same file in the same run. One line
# per measurement: what, ours, peer, ratio (ours / peer; above 1 is faster).
#   bench/vcfcache_bench.sh [LINES] [REGIONS]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/bench_lib.sh
LINES=${1:-4000000}
REGIONS=${2:-20000}
bench_build vcfcache_bench
BIN="$BUILD_DIR/bench/vcfcache_bench"
bench_workdir vcfcachebench

"$BIN" gen "$LINES" "$WORK/in.vcf"
bgzip -@"$(nproc)" -c "$WORK/in.vcf" > "$WORK/in.vcf.gz"
tabix -p vcf "$WORK/in.vcf.gz"
rm "$WORK/in.vcf"
# Sorted random regions of 1 to 5 kb over the four contigs.
awk -v n="$REGIONS" 'BEGIN { srand(7); for (i = 0; i < n; i++) { c = 1 + int(rand() * 4);
    s = int(rand() * 120000000); print "chr" c "\t" s "\t" s + 1000 + int(rand() * 4000) } }' |
    sort -k1,1 -k2,2n > "$WORK/regions.bed"

quiet() { "$@" >/dev/null; }
rate() { echo "scale=2; $1 / $3 / $2" | bc -l; }
# what, ours seconds, peer seconds, count, unit
line() { printf '%-30s %10s %10s %8.3f\n' "$1" "$(rate "$4" "$2" "$5")" "$(rate "$4" "$3" "$5")" "$(echo "$3 / $2" | bc -l)"; }

ours_count=$("$BIN" walk "$WORK/in.vcf.gz" 100000 | cut -d' ' -f1)
peer_count=$(bcftools view -H "$WORK/in.vcf.gz" | wc -l)
[ "$ours_count" = "$peer_count" ] || { echo "walk saw $ours_count lines, bcftools $peer_count" >&2; exit 1; }

printf '%-30s %10s %10s %8s\n' what ours peer ratio
sh_peer_all() { bcftools view -H "$WORK/in.vcf.gz"; }
OURS=$(best quiet "$BIN" walk "$WORK/in.vcf.gz" 100000)
PEER=$(best quiet sh_peer_all)
line "whole file, Mlines/s" "$OURS" "$PEER" "$peer_count" 1000000
sh_peer_regions() { bcftools view -H -R "$WORK/regions.bed" "$WORK/in.vcf.gz"; }
OURS=$(best quiet "$BIN" regions "$WORK/in.vcf.gz" "$WORK/regions.bed")
PEER=$(best quiet sh_peer_regions)
line "$REGIONS regions, kregions/s" "$OURS" "$PEER" "$REGIONS" 1000
