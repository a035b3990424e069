#!/usr/bin/env bash
# Orientation artifacts: OrientationBias priors and TNfilter's orientation
# filter on a planted oxidation artifact, and OrientationBias's wall time
# beside samtools mpileup on the same BAM.
#
# The somatic benchmark's tumor/normal pair (dataset.py) gets, in the tumor
# only, reference G read as T on F1R2 reads and reference C read as A on
# F2R1 reads (the same damage seen from either strand): at a low rate at
# every such base, and at one in four reads at "hot" sites, one per 3 kb,
# away from planted variants, so that the caller calls many of them.
# The low rate, ARTIFACT_RATE (default 0.001, an oxidation quality of about
# 30: a badly damaged library), sets the fitted artifact priors. At 0.003
# they reach about 3% of all sites of the damaged contexts, some 70 times
# the somatic prior, and the filter then rates a G>T SNV of a few reads an
# artifact even when its reads are split between the orientations.
# VIdevurizida2 calls the pair once; TNfilter filters the calls without and
# with the priors OrientationBias fits on the tumor.
#
# Prints: the artifact calls at hot sites and how many the orientation
# filter removes; PASS recall of the planted somatic SNVs without and with
# priors, and each SNV the priors filter with its reads by orientation; the
# orientation balance of the planted SNVs' alternate reads; then
# OrientationBias at THREADS threads over samtools mpileup (single-threaded,
# no BAQ, the same quality bounds) wall time.
#
# usage: bench/somatic/orientation.sh   (from the repository root)
#   LENGTH   bases of chr20 (default 1000000)   THREADS (default 8)
#   DRIVER   a driver binary to measure instead of building one
#   ARTIFACT_RATE   damage rate at every G of F1R2 reads (default 0.001)
set -euo pipefail
. bench/bench_lib.sh

LENGTH=${LENGTH:-1000000}
THREADS=${THREADS:-8}
ARTIFACT_RATE=${ARTIFACT_RATE:-0.001}
if [ -n "${DRIVER:-}" ]; then
    BIN=$(readlink -f "$DRIVER")
else
    bench_build driver
    BIN=$PWD/$BUILD_DIR/variant/src/driver
fi
DATA=$(python3 -c "
import sys; sys.path.insert(0, 'bench/somatic')
import somatic
print(somatic.make_dataset('$BUILD_DIR', 10000001, $LENGTH, 60, 30))" | tail -1)
DATA=$(cd "$DATA" && pwd)
bench_workdir orientation
cd "$WORK"

# ---------------------------------------------------------------- artifact
python3 - "$DATA" "$ARTIFACT_RATE" <<'PY'
import gzip, random, re, subprocess, sys
data, background = sys.argv[1], float(sys.argv[2])
rng = random.Random(1357)
ref = {}
name = None
for line in open(data + "/ref.fa"):
    if line.startswith(">"):
        name = line[1:].split()[0]
        ref[name] = []
    else:
        ref[name].append(line.strip().upper())
ref = {k: "".join(v) for k, v in ref.items()}
planted = set()
for v in ("germline", "somatic"):
    for line in gzip.open("%s/%s.vcf.gz" % (data, v), "rt"):
        if not line.startswith("#"):
            c, p = line.split("\t")[:2]
            for d in range(-20, 21):
                planted.add((c, int(p) - 1 + d))
hot = set()
with open("hot.txt", "w") as out:
    for c, s in ref.items():
        for p in range(1000, len(s) - 1000, 3000):
            q = p + rng.randrange(0, 500)
            while q < len(s) - 1 and (s[q] not in "GC" or (c, q) in planted):
                q += 1
            hot.add((c, q))
            out.write("%s\t%d\n" % (c, q + 1))
view = subprocess.Popen(["samtools", "view", "-h", data + "/tumor.bam"], stdout=subprocess.PIPE, text=True)
write = subprocess.Popen(["samtools", "view", "-b", "-o", "tumor.bam", "-"], stdin=subprocess.PIPE, text=True)
cig = re.compile(r"(\d+)([MIDNSHP=X])")
for line in view.stdout:
    if line.startswith("@"):
        write.stdin.write(line)
        continue
    f = line.split("\t")
    flag = int(f[1])
    if flag & 0x904 or f[9] == "*":
        write.stdin.write(line)
        continue
    f1r2 = bool(flag & 1 and flag & 0x40) != bool(flag & 0x10)
    src, dst = ("G", "T") if f1r2 else ("C", "A")
    s = ref[f[2]]
    seq = list(f[9])
    rpos, qpos = int(f[3]) - 1, 0
    for n, op in cig.findall(f[5]):
        n = int(n)
        if op in "M=X":
            for k in range(n):
                r = rpos + k
                if r < len(s) and s[r] == src and seq[qpos + k] == src:
                    rate = 0.25 if (f[2], r) in hot else background
                    if rng.random() < rate:
                        seq[qpos + k] = dst
            rpos += n
            qpos += n
        elif op in "IS":
            qpos += n
        elif op in "DN":
            rpos += n
    f[9] = "".join(seq)
    write.stdin.write("\t".join(f))
write.stdin.close()
write.wait()
PY
samtools index tumor.bam
ln -s "$DATA"/ref.fa "$DATA"/ref.fa.fai "$DATA"/normal.bam "$DATA"/normal.bam.bai .

# ---------------------------------------------------------------- calls and filters
"$BIN" -t "$THREADS" -r ref.fa -i tumor.bam -i normal.bam --algo VIdevurizida2 --tumor_sample TUMOR \
    --normal_sample NORMAL calls.vcf.gz 2>/dev/null
"$BIN" -t "$THREADS" -r ref.fa -i tumor.bam --algo OrientationBias --tumor_sample TUMOR priors.tsv 2>/dev/null
"$BIN" -t "$THREADS" -r ref.fa --algo TNfilter -v calls.vcf.gz --tumor_sample TUMOR --normal_sample NORMAL \
    plain.vcf.gz 2>/dev/null
"$BIN" -t "$THREADS" -r ref.fa --algo TNfilter -v calls.vcf.gz --tumor_sample TUMOR --normal_sample NORMAL \
    --orientation_priors priors.tsv oriented.vcf.gz 2>/dev/null

python3 - "$DATA" <<'PY'
import subprocess, sys
data = sys.argv[1]
def query(path, fmt, *options):
    return subprocess.run(["bcftools", "query", *options, "-f", fmt, path], stdout=subprocess.PIPE, text=True,
                          check=True).stdout.splitlines()
hot = {tuple(l.split("\t")) for l in open("hot.txt").read().splitlines()}
truth = {tuple(l.split("\t")) for l in query(data + "/somatic.vcf.gz", "%CHROM\t%POS\t%REF\t%ALT\n")
         if len(l.split("\t")[2]) == 1 and len(l.split("\t")[3]) == 1}
def calls(path):
    out = {}
    for l in query(path, "%CHROM\t%POS\t%REF\t%ALT\t%FILTER\n"):
        c, p, r, a, flt = l.split("\t")
        out[(c, p, r, a)] = flt
    return out
plain, oriented = calls("plain.vcf.gz"), calls("oriented.vcf.gz")
artifacts = [k for k in oriented if (k[0], k[1]) in hot and (k[2], k[3]) in (("G", "T"), ("C", "A"))]
removed = [k for k in artifacts if "orientation" in oriented[k].split(";")]
passed_plain = [k for k in artifacts if plain[k] == "PASS"]
recall = lambda c: sum(1 for k in truth if c.get(k) == "PASS") / max(1, len(truth))
print("hot artifact sites %d, called %d (PASS without priors %d), filtered by orientation %d: %.3f"
      % (len(hot), len(artifacts), len(passed_plain), len(removed), len(removed) / max(1, len(artifacts))))
rp, ro = recall(plain), recall(oriented)
print("PASS recall of %d somatic SNVs: without priors %.4f, with %.4f, ratio %.4f"
      % (len(truth), rp, ro, ro / rp if rp else float("nan")))
# The SNVs the priors cost, and the orientation balance of all planted SNVs'
# alternate reads (a real variant's reads fall on both orientations alike).
def context(c, p):
    out = subprocess.run(["samtools", "faidx", "ref.fa", "%s:%d-%d" % (c, p - 1, p + 1)], stdout=subprocess.PIPE,
                         text=True, check=True).stdout.splitlines()
    return "".join(out[1:]).upper()
f1r2 = f2r1 = single = 0
expected = 0.0
for l in query("oriented.vcf.gz", "%CHROM\t%POS\t%REF\t%ALT\t%FILTER\t%INFO/ROQ\t[%F1R2]\t[%F2R1]\n", "-s", "TUMOR"):
    c, p, r, a, flt, roq, d, e = l.split("\t")
    if (c, p, r, a) not in truth or "," not in d or "," not in e:
        continue
    d, e = int(d.split(",")[1]), int(e.split(",")[1])
    f1r2, f2r1 = f1r2 + d, f2r1 + e
    single += d + e > 0 and (d == 0 or e == 0)
    expected += 2 * 0.5 ** (d + e) if d + e else 0
    if plain.get((c, p, r, a)) == "PASS" and flt != "PASS":
        print("  lost %s:%s %s>%s context %s alt reads F1R2 %d F2R1 %d ROQ %s FILTER %s"
              % (c, p, r, a, context(c, int(p)), d, e, roq, flt))
print("planted SNVs' alternate reads: F1R2 %d, F2R1 %d; SNVs with all in one orientation %d (%.1f expected)"
      % (f1r2, f2r1, single, expected))
PY

# ---------------------------------------------------------------- speed
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
ours=$(best bash -c "'$BIN' -t $THREADS -r ref.fa -i tumor.bam --algo OrientationBias --tumor_sample TUMOR o.tsv 2>/dev/null")
peer=$(best bash -c "samtools mpileup -B -Q 21 -q 20 -f ref.fa tumor.bam 2>/dev/null >/dev/null")
printf '%-48s %10s %10s %8s\n' what ours peer ratio
printf '%-48s %10.3f %10.3f %8s\n' "OrientationBias ${THREADS}t / samtools mpileup (s)" "$ours" "$peer" \
    "$(calc "$ours / $peer")"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
