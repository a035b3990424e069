#!/usr/bin/env python3
"""Makes the somatic benchmark's tumor/normal pair, the same bytes on every run.

    dataset.py OUTDIR START LENGTH [THREADS] [--tumor-coverage X] [--normal-coverage Y]

OUTDIR/ref.fa(.fai)        LENGTH bases of human chr20 (GRCh37, Debian's
                           vt-examples) in 50-kb slices, as the germline
                           benchmark cuts them (bench/germline/dataset.py)
OUTDIR/germline.vcf.gz     the planted germline SNPs and indels, het and hom
OUTDIR/somatic.vcf.gz      the planted somatic SNVs and indels, each with its
                           allele fraction band (INFO AF)
OUTDIR/artifacts.vcf.gz    the planted artifacts, not somatic (INFO KIND):
                           "normal" alt reads in the normal too, "noise" on
                           one or two tumor reads, "cluster" three SNVs within
                           40 bases, "slippage" one repeat unit more or less
                           in a short tandem repeat
OUTDIR/normal.bam(.bai)    Y-fold (default 30x) paired reads of the two
                           germline haplotypes, read group NORMAL
OUTDIR/tumor.bam(.bai)     X-fold (default 60x) reads of the same two
                           haplotypes, one of them split into clones that
                           carry the somatic variants, read group TUMOR

The tumor's first haplotype is five nested clones at 5%, 5%, 10%, 15% and
15% of the tumor's reads: the variants of the 0.05 band lie on the first
clone only, those of the 0.1 band on the first two, and so on up to the 0.5
band on all five, so every somatic variant has its band's allele fraction.
Reads are simulated by art_illumina with fixed seeds and aligned by bwa mem.

The artifacts are drawn from a generator of their own, after the truth, so
the somatic and germline sets stay those of a dataset without them. The
"normal" ones lie on the 0.2 band's clones and on a tenth of the normal's
reads (a source of its own in place of some of the first haplotype); the
"noise" ones on a 1.2-fold source of the second haplotype (most of them on
one or two reads); the clusters on the 0.2 band's clones; the slippage ones
on the 0.05 or 0.1 band's clones.
"""
import argparse
import importlib.util
import os
import random
import tempfile


def load(name, path):
    """A module from its file, under a name of its own (both benchmarks have a dataset.py)."""
    found = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


germline = load("germline_dataset",
                os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "germline", "dataset.py"))

SEED = 20261214
BANDS = [0.05, 0.1, 0.2, 0.35, 0.5]
# Share of the tumor's reads from each clone of the first haplotype; clone c
# carries the bands c and above.
CLONES = [0.05, 0.05, 0.10, 0.15, 0.15]
SNV_SPACING = 4000    # one somatic SNV per this many bases
INDEL_SPACING = 20000  # one somatic indel per this many bases
CLEARANCE = 60        # bases kept free around every planted variant
# Artifacts: one of each kind per this many bases.
ARTIFACT_SPACING = {"normal": 40000, "noise": 10000, "cluster": 50000, "slippage": 25000}
NORMAL_ARTIFACT_SHARE = 0.1  # of the normal's reads
NOISE_FOLD = 1.2


def plant_somatic(ref, germ, rng):
    """(pos, ref, alt, band) of the somatic variants, clear of the germline ones."""
    n = len(ref)
    busy = [(p - CLEARANCE, p + len(r) + CLEARANCE) for p, r, _, _ in germ]
    kinds = ["snv"] * (n // SNV_SPACING) + ["indel"] * (n // INDEL_SPACING)
    rng.shuffle(kinds)
    spots = sorted(rng.sample(range(300, n - 300), len(kinds) * 3))
    out, k, end = [], 0, 0
    for p in spots:
        if k == len(kinds):
            break
        if p < end or any(a <= p < b for a, b in busy):
            continue
        band = BANDS[k % len(BANDS)]
        if kinds[k] == "snv":
            r = ref[p]
            a = rng.choice([b for b in "ACGT" if b != r])
        else:
            m = rng.randint(1, 10)
            if rng.random() < 0.5:
                r, a = ref[p:p + 1 + m], ref[p]
            else:
                r, a = ref[p], ref[p] + "".join(rng.choice("ACGT") for _ in range(m))
        out.append((p, r, a, band))
        end = p + len(r) + CLEARANCE
        k += 1
    return out


def str_indel(ref, p):
    """A one-unit indel in the first short tandem repeat of at least 10 bases
    (unit 1-4) within 200 bases after p: (pos, ref, alt), or None."""
    for q in range(p, p + 200):
        unit, copies = germline.repeat_unit(ref, q)
        if unit and len(unit) * copies >= 10:
            if "N" in ref[q:q + 1 + len(unit) * copies]:
                return None
            return (q, ref[q:q + 1 + len(unit)], ref[q]) if (q // 7) % 2 else (q, ref[q], ref[q] + unit)
    return None


def plant_artifacts(ref, germ, som, rng):
    """(pos, ref, alt, kind) of the artifacts, clear of the planted variants
    and of each other; a cluster is three SNVs 10-20 bases apart."""
    n = len(ref)
    busy = sorted([(p - CLEARANCE, p + len(r) + CLEARANCE) for p, r, _, _ in germ] +
                  [(p - CLEARANCE, p + len(r) + CLEARANCE) for p, r, _, _ in som])
    kinds = [k for k, spacing in ARTIFACT_SPACING.items() for _ in range(n // spacing)]
    rng.shuffle(kinds)
    spots = rng.sample(range(300, n - 600), len(kinds) * 20)  # in random order, spread over the slice

    def snv(p):
        return (p, ref[p], rng.choice([b for b in "ACGT" if b != ref[p]]))

    out, k = [], 0
    for p in spots:
        if k == len(kinds):
            break
        kind = kinds[k]
        if kind == "slippage":
            v = str_indel(ref, p)
            if v is None:
                continue
            found = [v]
        elif kind == "cluster":
            q1 = p + rng.randint(10, 20)
            found = [snv(p), snv(q1), snv(q1 + rng.randint(10, 20))]
        else:
            found = [snv(p)]
        lo, hi = found[0][0] - CLEARANCE, found[-1][0] + len(found[-1][1]) + CLEARANCE
        if any(a < hi and lo < b for a, b in busy) or "N" in ref[lo:hi]:
            continue
        busy.append((lo, hi))
        out.extend((q, r, a, kind) for q, r, a in found)
        k += 1
    return sorted(out)


def apply(ref, variants):
    """The sequence with every (pos, ref, alt) applied; positions ascending."""
    seq, at = [], 0
    for p, r, a in variants:
        seq.append(ref[at:p])
        seq.append(a)
        at = p + len(r)
    seq.append(ref[at:])
    return "".join(seq)


def write_vcf(path, contigs, definition, columns, records):
    """A VCF of the contigs with one definition line, extra header columns and the record lines."""
    with open(path, "w") as t:
        t.write("##fileformat=VCFv4.2\n")
        for name, bases, _, _ in contigs:
            t.write("##contig=<ID=%s,length=%d>\n" % (name, len(bases)))
        t.write(definition + "\n")
        t.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO%s\n" % columns)
        for line in records:
            t.write(line + "\n")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("out")
    p.add_argument("start", type=int)
    p.add_argument("length", type=int)
    p.add_argument("threads", type=int, nargs="?", default=os.cpu_count())
    p.add_argument("--tumor-coverage", type=float, default=60)
    p.add_argument("--normal-coverage", type=float, default=30)
    args = p.parse_args()
    out = os.path.abspath(args.out)
    os.makedirs(out, exist_ok=True)
    sh = germline.sh
    with tempfile.TemporaryDirectory() as work:
        src = germline.SRC
        os.symlink(src, os.path.join(work, "chr20.fa.gz"))
        sh("cp %s.fai chr20.fa.gz.fai && gzip -dc %s.gzi.gz > chr20.fa.gz.gzi" % (src, src), work)
        rng = random.Random(SEED)
        contigs = []
        for name, bases in germline.slices(work, args.start, args.length):
            germ = germline.plant(bases, rng)
            contigs.append((name, bases, germ, plant_somatic(bases, germ, rng)))
        art_rng = random.Random(SEED + 1)
        artifacts = {name: plant_artifacts(bases, germ, som, art_rng) for name, bases, germ, som in contigs}
        with open(os.path.join(work, "ref.fa"), "w") as f:
            for name, bases, _, _ in contigs:
                f.write(germline.fasta(name, bases))

        # Sequences: the two germline haplotypes and the clones of the first.
        def hap_variants(germ, h, som=()):
            vs = [(q, r, a) for q, r, a, gt in germ if gt[2 * h] == "1"] + list(som)
            return sorted(vs)

        def on_clone(kind, q, c):
            """Whether clone c carries the artifact at q."""
            if kind in ("normal", "cluster"):
                return BANDS[c] <= 0.2
            if kind == "slippage":
                return BANDS[c] <= (0.05 if (q // 11) % 2 else 0.1)
            return False

        sources = {"h0": [], "h1": [], "n_art": [], "noise": []}
        for c in range(len(CLONES)):
            sources["c%d" % c] = []
        for name, bases, germ, som in contigs:
            arts = artifacts[name]
            for h in range(2):
                sources["h%d" % h].append((name, apply(bases, hap_variants(germ, h))))
            normal_arts = [(q, r, a) for q, r, a, kind in arts if kind == "normal"]
            sources["n_art"].append((name, apply(bases, hap_variants(germ, 0, normal_arts))))
            noise = [(q, r, a) for q, r, a, kind in arts if kind == "noise"]
            sources["noise"].append((name, apply(bases, hap_variants(germ, 1, noise))))
            for c in range(len(CLONES)):
                carried = [(q, r, a) for q, r, a, band in som if band >= BANDS[c]]
                carried += [(q, r, a) for q, r, a, kind in arts if on_clone(kind, q, c)]
                sources["c%d" % c].append((name, apply(bases, hap_variants(germ, 0, carried))))
        for key, seqs in sources.items():
            with open(os.path.join(work, key + ".fa"), "w") as f:
                for name, s in seqs:
                    f.write(germline.fasta("%s_%s" % (name, key), s))

        write_vcf(os.path.join(work, "germline.vcf"), contigs,
                  '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">', "\tFORMAT\tNORMAL",
                  ["%s\t%d\t.\t%s\t%s\t.\tPASS\t.\tGT\t%s" % (name, q + 1, r, a, gt)
                   for name, _, germ, _ in contigs for q, r, a, gt in germ])
        write_vcf(os.path.join(work, "somatic.vcf"), contigs,
                  '##INFO=<ID=AF,Number=A,Type=Float,Description="Allele fraction in the tumor">', "",
                  ["%s\t%d\t.\t%s\t%s\t.\tPASS\tAF=%g" % (name, q + 1, r, a, band)
                   for name, _, _, som in contigs for q, r, a, band in som])
        write_vcf(os.path.join(work, "artifacts.vcf"), contigs,
                  '##INFO=<ID=KIND,Number=1,Type=String,Description="Artifact kind">', "",
                  ["%s\t%d\t.\t%s\t%s\t.\tPASS\tKIND=%s" % (name, q + 1, r, a, kind)
                   for name, _, _, _ in contigs for q, r, a, kind in artifacts[name]])

        # Reads: fold coverage per source, each with its own seed.
        tc, nc = args.tumor_coverage, args.normal_coverage
        plan = {"tumor": [("h1", tc / 2 - NOISE_FOLD), ("noise", NOISE_FOLD)] +
                         [("c%d" % c, tc * f) for c, f in enumerate(CLONES)],
                "normal": [("h0", nc * (0.5 - NORMAL_ARTIFACT_SHARE)), ("n_art", nc * NORMAL_ARTIFACT_SHARE),
                           ("h1", nc / 2)]}
        sh("bwa index ref.fa 2>/dev/null", work)
        seed = SEED
        for sample, parts in plan.items():
            for key, fold in parts:
                seed += 1
                sh("art_illumina -q -na -ss HS25 -p -l 150 -m 400 -s 60 -rs %d -i %s.fa -o %s_%s_ -f %g"
                   % (seed, key, sample, key, fold), work)
            names = " ".join("%s_%s_" % (sample, key) for key, _ in parts)
            sh("for p in %s; do cat ${p}1.fq >> %s_1.fq; cat ${p}2.fq >> %s_2.fq; rm ${p}1.fq ${p}2.fq; done"
               % (names, sample, sample), work)
            rg = sample.upper()
            # -K fixes the batch size, so the alignments do not depend on the thread count.
            sh("bwa mem -t %d -K 10000000 -R '@RG\\tID:%s\\tSM:%s\\tPL:ILLUMINA\\tLB:%s' ref.fa %s_1.fq %s_2.fq"
               " 2>/dev/null | samtools sort -@ 4 -m 512M -o %s.bam - && samtools index %s.bam"
               % (args.threads, rg, rg, rg.lower(), sample, sample, sample, sample), work)
        sh("samtools faidx ref.fa && for v in germline somatic artifacts; do bgzip -f $v.vcf && tabix -p vcf $v.vcf.gz; done",
           work)
        for f in ["ref.fa", "ref.fa.fai", "tumor.bam", "tumor.bam.bai", "normal.bam", "normal.bam.bai",
                  "germline.vcf.gz", "germline.vcf.gz.tbi", "somatic.vcf.gz", "somatic.vcf.gz.tbi",
                  "artifacts.vcf.gz", "artifacts.vcf.gz.tbi"]:
            os.replace(os.path.join(work, f), os.path.join(out, f))


if __name__ == "__main__":
    main()
