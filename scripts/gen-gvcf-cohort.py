#!/usr/bin/env python3
"""Makes a cohort of single-sample GVCFs shaped like the Haplotyper's, the
same bytes on every run (fixed seeds):

  OUTDIR/ref.fa(.fai)             a random reference (unless --ref is given)
  OUTDIR/gvcf/S0001.g.vcf.gz(.tbi) ... one bgzip-compressed, tabix-indexed
                                  GVCF per sample
  OUTDIR/list.txt                 the GVCF paths, one a line

Samples carry variants of a shared population list (SNPs, multi-allelic
SNPs, short insertions and deletions, two-base substitutions) at random
frequencies, so that their alleles merge, deletions of some samples span
the variants of others, and every other base lies in a reference block.

usage: gen-gvcf-cohort.py OUTDIR COUNT [--seed N] [--contigs c1:20000,c2:8000]
                          [--ref REF.fa] [--jobs N]
"""

import argparse
import os
import random
import struct
import subprocess
import sys
import zlib
from concurrent.futures import ProcessPoolExecutor

BASES = "ACGT"


def write_bgzf(path, data):
    """BGZF blocks of at most 64 KiB of input each, then the end-of-file block."""
    def block(chunk):
        c = zlib.compressobj(6, zlib.DEFLATED, -15)
        body = c.compress(chunk) + c.flush()
        head = struct.pack("<4BI2BH2BHH", 31, 139, 8, 4, 0, 0, 255, 6, 66, 67, 2, len(body) + 25)
        return head + body + struct.pack("<II", zlib.crc32(chunk) & 0xffffffff, len(chunk))
    with open(path, "wb") as f:
        for i in range(0, len(data), 65280):
            f.write(block(data[i:i + 65280]))
        f.write(block(b""))


def read_fasta(path):
    seqs, name, parts = [], None, []
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith(">"):
                if name:
                    seqs.append((name, "".join(parts).upper()))
                name, parts = line[1:].split()[0], []
            elif line:
                parts.append(line)
    if name:
        seqs.append((name, "".join(parts).upper()))
    return seqs


def make_reference(path, contigs, seed):
    rng = random.Random(seed)
    seqs = []
    with open(path, "w") as f:
        for name, length in contigs:
            s = "".join(rng.choice(BASES) for _ in range(length))
            seqs.append((name, s))
            f.write(">%s\n" % name)
            for i in range(0, length, 60):
                f.write(s[i:i + 60] + "\n")
    subprocess.run(["samtools", "faidx", path], check=True)
    return seqs


def other_base(rng, b):
    return rng.choice([c for c in BASES if c != b])


def population(seqs, seed):
    """Per contig: sorted variants (pos, REF, [ALT...], allele frequency)."""
    rng = random.Random(seed * 7 + 1)
    out = {}
    for name, s in seqs:
        vs = []
        pos = rng.randint(20, 60)
        while pos < len(s) - 30:
            r = rng.random()
            ref = s[pos]
            if r < 0.45:
                alts = [other_base(rng, ref)]
            elif r < 0.55:
                a = other_base(rng, ref)
                alts = [a, rng.choice([c for c in BASES if c not in (ref, a)])]
            elif r < 0.72:
                ins = "".join(rng.choice(BASES) for _ in range(rng.randint(1, 4)))
                alts = [ref + ins]
            elif r < 0.95:
                n = rng.randint(1, 8)
                ref = s[pos:pos + n + 1]
                alts = [ref[0]]
            else:
                ref = s[pos:pos + 2]
                alts = [other_base(rng, ref[0]) + other_base(rng, ref[1])]
            vs.append((pos, ref, alts, rng.uniform(0.02, 0.5)))
            pos += rng.randint(3, 70)
        out[name] = vs
    return out


def pls(rng, nalleles, g1, g2, depth):
    """Diploid PL values over nalleles (last one <NON_REF>), 0 at (g1, g2)."""
    out = []
    for k in range(nalleles):
        for j in range(k + 1):
            if (j, k) == (min(g1, g2), max(g1, g2)):
                out.append(0)
                continue
            miss = len({j, k} ^ {g1, g2}) + (j != k) + (g1 != g2)
            v = miss * rng.randint(depth // 2 + 3, depth * 2 + 10)
            if k == nalleles - 1:
                v += depth * 12 + rng.randint(0, 30)
            out.append(v)
    return out


def header(sample, seqs):
    h = ["##fileformat=VCFv4.2",
         '##ALT=<ID=NON_REF,Description="Represents any possible alternative allele at this location">',
         '##FORMAT=<ID=AD,Number=R,Type=Integer,Description="Allelic depths for the ref and alt alleles in the order listed">',
         '##FORMAT=<ID=DP,Number=1,Type=Integer,Description="Read depth">',
         '##FORMAT=<ID=GQ,Number=1,Type=Integer,Description="Genotype quality">',
         '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">',
         '##FORMAT=<ID=MIN_DP,Number=1,Type=Integer,Description="Minimum DP observed within the GVCF block">',
         '##FORMAT=<ID=PL,Number=G,Type=Integer,Description="The phred-scaled genotype likelihoods rounded to the closest integer">',
         '##FORMAT=<ID=SB,Number=4,Type=Integer,Description="Per-sample component statistics which comprise the Fisher\'s Exact Test to detect strand bias">',
         '##INFO=<ID=DP,Number=1,Type=Integer,Description="Combined depth across samples">',
         '##INFO=<ID=END,Number=1,Type=Integer,Description="Stop position of the interval">',
         '##INFO=<ID=ExcessHet,Number=1,Type=Float,Description="Phred-scaled p-value for exact test of excess heterozygosity">',
         '##INFO=<ID=MQRankSum,Number=1,Type=Float,Description="Z-score From Wilcoxon rank sum test of Alt vs. Ref read mapping qualities">',
         '##INFO=<ID=RAW_MQ,Number=1,Type=Float,Description="Raw data for RMS mapping quality">',
         '##INFO=<ID=ReadPosRankSum,Number=1,Type=Float,Description="Z-score from Wilcoxon rank sum test of Alt vs. Ref read position bias">']
    for name, s in seqs:
        h.append("##contig=<ID=%s,length=%d>" % (name, len(s)))
    lo = 0
    for b in [1, 10, 20, 30, 40, 50, 60, 70, 80, 90, 99, 2147483647]:
        h.append("##GVCFBlock%d-%d=minGQ=%d(inclusive),maxGQ=%d(exclusive)" % (lo, b, lo, b))
        lo = b
    h.append("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t" + sample)
    return "\n".join(h) + "\n"


def blocks(rng, name, s, a, b, lines, dead):
    while a < b:
        n = min(b - a, rng.randint(1, 80))
        if dead:
            dp, gq, pl = 0, 0, "0,0,0"
        else:
            dp = rng.randint(8, 45)
            gq = min(99, rng.choice([rng.randint(0, 20), rng.randint(20, 99), 99]))
            pl = "0,%d,%d" % (gq, gq * 10 + rng.randint(0, 40))
        lines.append("%s\t%d\t.\t%s\t<NON_REF>\t.\t.\tEND=%d\tGT:DP:GQ:MIN_DP:PL\t0/0:%d:%d:%d:%s\n"
                     % (name, a + 1, s[a], a + n, dp, gq, max(0, dp - rng.randint(0, 3)), pl))
        a += n


def sample_gvcf(args):
    index, outdir, seqs, pop, seed = args
    rng = random.Random(seed * 100003 + index)
    sample = "S%04d" % index
    own_depth = rng.random() > 0.1
    lines = [header(sample, seqs)]
    for name, s in seqs:
        cursor = 0
        dead_from = rng.randint(0, len(s)) if rng.random() < 0.05 else None
        for pos, ref, alts, af in pop[name]:
            if pos < cursor:
                continue
            g = [0, 0]
            for h in range(2):
                if rng.random() < af:
                    g[h] = rng.randint(1, len(alts))
            if g == [0, 0]:
                continue
            carried = sorted(set(x for x in g if x > 0))
            gt = sorted(carried.index(x) + 1 if x > 0 else 0 for x in g)
            blocks(rng, name, s, cursor, pos, lines, dead_from is not None and cursor >= dead_from)
            depth = rng.randint(12, 45)
            n = len(carried) + 2
            pl = pls(rng, n, gt[0], gt[1], depth)
            second = sorted(pl)[1]
            ad = [0] * n
            for x in range(depth):
                ad[gt[x % 2]] += 1
            sb = [ad[0] // 2, ad[0] - ad[0] // 2, (depth - ad[0]) // 2, depth - ad[0] - (depth - ad[0]) // 2]
            info = []
            if own_depth:
                info.append("DP=%d" % depth)
            info.append("ExcessHet=3.0103")
            if gt[0] != gt[1]:
                info.append("MQRankSum=%.3f" % rng.uniform(-2, 2))
            info.append("RAW_MQ=%.2f" % (depth * 3600.0))
            if gt[0] != gt[1]:
                info.append("ReadPosRankSum=%.3f" % rng.uniform(-2, 2))
            alt_text = ",".join([alts[x - 1] for x in carried] + ["<NON_REF>"])
            lines.append("%s\t%d\t.\t%s\t%s\t%.2f\t.\t%s\tGT:AD:DP:GQ:PL:SB\t%d/%d:%s:%d:%d:%s:%s\n"
                         % (name, pos + 1, ref, alt_text, pl[1] / 1.0 if pl[0] else max(pl) / 2.0, ";".join(info),
                            gt[0], gt[1], ",".join(map(str, ad)), depth, min(99, second),
                            ",".join(map(str, pl)), ",".join(map(str, sb))))
            cursor = pos + len(ref)
        blocks(rng, name, s, cursor, len(s), lines, dead_from is not None and cursor >= dead_from)
    path = os.path.join(outdir, "gvcf", sample + ".g.vcf.gz")
    write_bgzf(path, "".join(lines).encode())
    subprocess.run(["tabix", "-f", "-p", "vcf", path], check=True)
    return path


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("outdir")
    p.add_argument("count", type=int)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--contigs", default="c1:20000,c2:8000")
    p.add_argument("--ref")
    p.add_argument("--jobs", type=int, default=1)
    a = p.parse_args()
    os.makedirs(os.path.join(a.outdir, "gvcf"), exist_ok=True)
    if a.ref:
        seqs = read_fasta(a.ref)
    else:
        contigs = [(c.split(":")[0], int(c.split(":")[1])) for c in a.contigs.split(",")]
        seqs = make_reference(os.path.join(a.outdir, "ref.fa"), contigs, a.seed)
    pop = population(seqs, a.seed)
    work = [(i, a.outdir, seqs, pop, a.seed) for i in range(1, a.count + 1)]
    if a.jobs > 1:
        with ProcessPoolExecutor(a.jobs) as ex:
            paths = list(ex.map(sample_gvcf, work, chunksize=8))
    else:
        paths = [sample_gvcf(w) for w in work]
    with open(os.path.join(a.outdir, "list.txt"), "w") as f:
        for path in paths:
            f.write(os.path.abspath(path) + "\n")


if __name__ == "__main__":
    sys.exit(main())
