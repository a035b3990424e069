# Sourced by the data generators: checks the tools named in $tools and
# Debian's copy of human chr20 (vt-examples), makes OUTDIR ($out) absolute,
# and enters a scratch directory, removed on exit, that holds chr20.fa.gz
# with its indexes. bases START END prints one line of bases of a 1-based
# inclusive range of chr20. $me names the generator in messages.
src=/usr/share/doc/vt/examples/ref/20.fa.gz
for tool in $tools; do
  command -v "$tool" >/dev/null || { echo "$me: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done
[ -r "$src" ] || { echo "$me: $src is missing (scripts/install-deps.sh)" >&2; exit 1; }

mkdir -p "$out"
out=$(cd "$out" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# The packaged FASTA is BGZF with its .fai; its block index ships gzipped.
ln -s "$src" chr20.fa.gz
cp "$src.fai" chr20.fa.gz.fai
gzip -dc "$src.gzi.gz" > chr20.fa.gz.gzi

bases() { samtools faidx chr20.fa.gz "20:$1-$2" | tail -n +2 | tr -d '\n'; }
