#!/usr/bin/env python3
"""Makes the germline benchmark's sample, the same bytes on every run.

    dataset.py OUTDIR START LENGTH [THREADS] [--coverage X] [--paralogs]

OUTDIR/ref.fa(.fai)     LENGTH bases of human chr20 (GRCh37, Debian's
                        vt-examples) in slices of 50 kb, one every 250 kb
                        from START (slices holding an N are passed over),
                        each a contig named after its 1-based start
                        ("chr20_10000001")
OUTDIR/truth.vcf.gz     the planted SNPs and indels, het and hom, phased
OUTDIR/reads.bam(.bai)  X-fold (default 30x) paired 150-base reads simulated
                        by art_illumina
                        from the two haplotypes (fixed seeds), aligned by
                        bwa mem with a read group, sorted and indexed

The planted set, per slice: about one SNP per kb, one 1-20 bp indel per 4 kb
(two in five of them grow or shrink a tandem repeat, as real indels mostly
do) and one 21-80 bp indel per 8 kb (insertions are half new sequence, half
tandem duplications). Slicing spreads the sample over many stretches of the
chromosome and gives the driver many more shards than threads, as a genome
does (its shards are 1 Mbp: a whole genome has about 3000), so that thread
scaling is not bounded by a handful of shards.

--paralogs adds the systematic false calls of real data. In every slice a
1.5 kb stretch has two diverged copies: one in the reference and in
the sample (1.5% substitutions; all of them in one extra contig,
"chr20_dups"), which lowers the mapping quality of the reads of both, and
one that only the sample has, a third copy that shares a quarter of the
second's changes and has 1% substitutions and 0.15% short indels of its
own. Reads of the third copy (13 to 33% of the stretch's depth) map onto the
first with mismatches and a lower mapping quality than its own reads, and
make false het calls with a low allele balance; in half of the stretches they come from one strand only
(single reads), so those calls also carry strand bias. The copies draw from
their own seeded generator: the slices and the planted set are the same
as without it.
"""
import argparse
import os
import random
import subprocess
import sys
import tempfile

SRC = "/usr/share/doc/vt/examples/ref/20.fa.gz"
DEFAULT_COVERAGE = 30
SEED = 20240601
SLICE = 50000
STRIDE = 250000
PARALOG_SEED = SEED + 7919
PARALOG_LENGTH = 1500
PARALOG_SHARES = (0.3, 0.6, 1.0)  # of one haplotype's depth


def sh(cmd, cwd):
    r = subprocess.run(["bash", "-o", "pipefail", "-c", cmd], cwd=cwd,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if r.returncode:
        sys.exit("dataset: failed: %s\n%s" % (cmd, r.stderr[-4000:]))
    return r.stdout


def slice_bases(work, start, length):
    out = sh("samtools faidx chr20.fa.gz 20:%d-%d" % (start, start + length - 1), work)
    return "".join(out.split("\n")[1:]).upper()


def repeat_unit(ref, p):
    """The shortest unit (1-4 bases) repeated at least 3 times right after p, with its copy count."""
    for u in range(1, 5):
        unit = ref[p + 1:p + 1 + u]
        n = 1
        while ref[p + 1 + n * u:p + 1 + (n + 1) * u] == unit:
            n += 1
        if n >= 3 and (u == 1 or len(set(unit)) > 1):
            return unit, n
    return None, 0


def short_len(rng):
    r = rng.random()
    if r < 0.45:
        return 1
    if r < 0.60:
        return 2
    if r < 0.80:
        return rng.randint(3, 5)
    if r < 0.92:
        return rng.randint(6, 10)
    return rng.randint(11, 20)


def plant(ref, rng):
    n = len(ref)
    kinds = ["snp"] * (n // 1000) + ["short"] * (n // 4000) + ["long"] * (n // 8000)
    rng.shuffle(kinds)
    # Positions drawn at random over the whole slice, kept when clear of N and
    # of the previous variant; the kinds are dealt in turn.
    spots = sorted(rng.sample(range(200, n - 300), len(kinds)))
    variants, end, k = [], 0, 0
    for p in spots:
        kind = kinds[k % len(kinds)]
        gap = 150 if kind == "long" else 25
        if p < end + gap or "N" in ref[p - 100:p + 200]:
            continue
        if kind == "snp":
            r = ref[p]
            a = rng.choice([b for b in "ACGT" if b != r])
        elif kind == "short":
            unit, copies = None, 0
            if rng.random() < 0.4:  # move on to the next tandem repeat
                for q in range(p, p + 60):
                    unit, copies = repeat_unit(ref, q)
                    if unit:
                        p = q
                        break
            if unit:
                m = rng.randint(1, max(1, min(copies - 1, 20 // len(unit))))
                if rng.random() < 0.5:
                    r, a = ref[p:p + 1 + m * len(unit)], ref[p]
                else:
                    r, a = ref[p], ref[p] + unit * m
            else:
                m = short_len(rng)
                if rng.random() < 0.5:
                    r, a = ref[p:p + 1 + m], ref[p]
                else:
                    r, a = ref[p], ref[p] + "".join(rng.choice("ACGT") for _ in range(m))
        else:
            m = rng.randint(21, 80)
            if rng.random() < 0.5:
                r, a = ref[p:p + 1 + m], ref[p]
            elif rng.random() < 0.5:
                r, a = ref[p], ref[p] + "".join(rng.choice("ACGT") for _ in range(m))
            else:
                r, a = ref[p], ref[p] + ref[p + 1:p + 1 + m]
        if gap < 150 and p < end + 150 and variants and len(variants[-1][1]) + len(variants[-1][2]) > 42:
            continue  # keep room after a long indel
        g = rng.random()
        gt = "1|1" if g < 0.4 else ("0|1" if g < 0.7 else "1|0")
        variants.append((p, r, a, gt))
        end = p + len(r)
        k += 1
    return variants


def haplotype(ref, variants, h):
    seq, at = [], 0
    for p, r, a, gt in variants:
        if gt[2 * h] == "1":
            seq.append(ref[at:p])
            seq.append(a)
            at = p + len(r)
    seq.append(ref[at:])
    return "".join(seq)


def substitute(bases, rate, rng):
    """(copy, substitutions) with about rate of the bases changed."""
    out, subs = list(bases), []
    for i, b in enumerate(bases):
        if rng.random() < rate:
            out[i] = rng.choice([c for c in "ACGT" if c != b])
            subs.append((i, out[i]))
    return "".join(out), subs


def diverge(bases, rng):
    """A copy of bases with about 1% substitutions and 0.15% 1-3 bp indels."""
    out, i = [], 0
    while i < len(bases):
        r = rng.random()
        if r < 0.01:
            out.append(rng.choice([b for b in "ACGT" if b != bases[i]]))
        elif r < 0.01075:
            i += rng.randint(1, 3) - 1  # deletion
        elif r < 0.0115:
            out.append(bases[i] + "".join(rng.choice("ACGT") for _ in range(rng.randint(1, 3))))
        else:
            out.append(bases[i])
        i += 1
    return "".join(out)


def paralogs(contigs):
    """The diverged copies of a stretch in every slice: the reference's
    own second copy (1.5% substitutions; all of them, with their spacers,
    one extra contig) and the sample's third copy that the reference lacks
    (a quarter of the second copy's changes plus its own), as (name, bases,
    depth share, one strand only). The third copy is a little closer to the
    first than to the second, so its reads map to the first with mismatches
    and a lower mapping quality than the first's own reads."""
    rng = random.Random(PARALOG_SEED)
    copies, dups = [], []
    for name, bases, _ in contigs:
        at = rng.randrange(1000, len(bases) - PARALOG_LENGTH - 1000)
        stretch = bases[at:at + PARALOG_LENGTH]
        second, subs = substitute(stretch, 0.015, rng)
        ancestor = list(stretch)
        for j, b in subs:
            if rng.random() < 0.25:
                ancestor[j] = b
        copies.append(("para_%s_%d" % (name, at + 1), diverge("".join(ancestor), rng),
                       rng.choice(PARALOG_SHARES), rng.random() < 0.5))
        dups.append("".join(rng.choice("ACGT") for _ in range(1000)))
        dups.append(second)
    dups.append("".join(rng.choice("ACGT") for _ in range(1000)))
    return copies, "".join(dups)


def paralog_reads(work, copies, coverage, threads, rg):
    """Simulates and aligns the copies' reads; returns the BAMs to merge into the sample's."""
    bams = []
    for k, share in enumerate(PARALOG_SHARES):
        for single in (False, True):
            group = [(n, b) for n, b, s, one in copies if s == share and one == single]
            if not group:
                continue
            tag = "p%d%s" % (k, "s" if single else "p")
            with open(os.path.join(work, tag + ".fa"), "w") as f:
                for n, b in group:
                    f.write(fasta(n, b))
            depth = coverage / 2 * share
            seed = PARALOG_SEED + 2 * k + single
            if single:
                # Single reads of the forward strand only: art's SAM says which.
                sh("art_illumina -q -na -sam -ss HS25 -l 150 -rs %d -i %s.fa -o %s_ -f %g"
                   % (seed, tag, tag, 2 * depth), work)
                keep = {c[0] for c in (l.split("\t") for l in open(os.path.join(work, tag + "_.sam"))
                                      if not l.startswith("@")) if c[1] == "0"}
                with open(os.path.join(work, tag + "_.fq")) as f, open(os.path.join(work, tag + ".fq"), "w") as o:
                    rows = f.read().split("\n")
                    for i in range(0, len(rows) - 3, 4):
                        if rows[i][1:] in keep:
                            o.write("\n".join(rows[i:i + 4]) + "\n")
                reads = tag + ".fq"
            else:
                sh("art_illumina -q -na -ss HS25 -p -l 150 -m 400 -s 60 -rs %d -i %s.fa -o %s_ -f %g"
                   % (seed, tag, tag, depth), work)
                reads = "%s_1.fq %s_2.fq" % (tag, tag)
            sh("bwa mem -t %d -K 10000000 -R '%s' ref.fa %s 2>/dev/null | samtools sort -@ 4 -o %s.bam -"
               % (threads, rg, reads, tag), work)
            bams.append(tag + ".bam")
    return bams


def fasta(name, s):
    return ">%s\n%s\n" % (name, "\n".join(s[i:i + 60] for i in range(0, len(s), 60)))


def slices(work, start, length):
    """(name, bases) of the slices, in order."""
    out, at, left = [], start, length
    while left > 0:
        n = min(SLICE, left)
        bases = slice_bases(work, at, n)
        if len(bases) < n:
            sys.exit("dataset: chr20 ends before %d more bases" % left)
        if "N" not in bases:
            out.append(("chr20_%d" % at, bases))
            left -= n
        at += STRIDE
    return out


def main():
    p = argparse.ArgumentParser()
    p.add_argument("out")
    p.add_argument("start", type=int)
    p.add_argument("length", type=int)
    p.add_argument("threads", type=int, nargs="?", default=os.cpu_count())
    p.add_argument("--coverage", type=float, default=DEFAULT_COVERAGE)
    p.add_argument("--paralogs", action="store_true", help="add reads of diverged copies missing from the reference")
    args = p.parse_args()
    out, start, length, threads, coverage = args.out, args.start, args.length, args.threads, args.coverage
    os.makedirs(out, exist_ok=True)
    out = os.path.abspath(out)
    with tempfile.TemporaryDirectory() as work:
        os.symlink(SRC, os.path.join(work, "chr20.fa.gz"))
        sh("cp %s.fai chr20.fa.gz.fai && gzip -dc %s.gzi.gz > chr20.fa.gz.gzi" % (SRC, SRC), work)
        rng = random.Random(SEED)
        contigs = [(name, bases, plant(bases, rng)) for name, bases in slices(work, start, length)]
        if args.paralogs:
            copies, dups = paralogs(contigs)
            contigs.append(("chr20_dups", dups, []))
        long_indels = sum(1 for _, _, vs in contigs for _, r, a, _ in vs if abs(len(r) - len(a)) > 20)
        if long_indels < 200:
            sys.exit("dataset: %d bases hold only %d indels of 21-80 bp; 200 are needed" % (length, long_indels))
        with open(os.path.join(work, "ref.fa"), "w") as f:
            for name, bases, _ in contigs:
                f.write(fasta(name, bases))
        for h in range(2):
            with open(os.path.join(work, "hap%d.fa" % h), "w") as f:
                for name, bases, variants in contigs:
                    f.write(fasta("%s_h%d" % (name, h), haplotype(bases, variants, h)))
        with open(os.path.join(work, "truth.vcf"), "w") as t:
            t.write("##fileformat=VCFv4.2\n")
            for name, bases, _ in contigs:
                t.write("##contig=<ID=%s,length=%d>\n" % (name, len(bases)))
            t.write('##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n')
            t.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tSAMPLE1\n")
            for name, _, variants in contigs:
                for p, r, a, gt in variants:
                    t.write("%s\t%d\t.\t%s\t%s\t.\tPASS\t.\tGT\t%s\n" % (name, p + 1, r, a, gt))
        for h in range(2):
            sh("art_illumina -q -na -ss HS25 -p -l 150 -m 400 -s 60 -rs %d -i hap%d.fa -o h%d_ -f %g"
               % (SEED + h, h, h, coverage / 2), work)
        sh("cat h0_1.fq h1_1.fq > r1.fq && cat h0_2.fq h1_2.fq > r2.fq && rm h0_* h1_*", work)
        sh("bwa index ref.fa", work)
        rg = "@RG\\tID:rg1\\tSM:SAMPLE1\\tPL:ILLUMINA\\tLB:lib1"
        # -K fixes the batch size, so the alignments do not depend on the thread count.
        sh("bwa mem -t %d -K 10000000 -R '%s' ref.fa r1.fq r2.fq"
           " 2>/dev/null | samtools sort -@ 4 -m 512M -o reads.bam -" % (threads, rg), work)
        if args.paralogs:
            bams = paralog_reads(work, copies, coverage, threads, rg)
            sh("mv reads.bam sample.bam && samtools merge -c -p -@ 4 -o reads.bam sample.bam %s" % " ".join(bams),
               work)
        sh("samtools index reads.bam && samtools faidx ref.fa"
           " && bgzip -f truth.vcf && tabix -p vcf truth.vcf.gz", work)
        for f in ["ref.fa", "ref.fa.fai", "reads.bam", "reads.bam.bai", "truth.vcf.gz", "truth.vcf.gz.tbi"]:
            os.replace(os.path.join(work, f), os.path.join(out, f))


if __name__ == "__main__":
    main()
