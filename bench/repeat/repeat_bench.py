#!/usr/bin/env python3
"""RepeatModel and RepeatStat on reads with planted repeat-length errors.

A random reference carries a homopolymer of 8 to 15 copies or a
dinucleotide of 5 to 12 copies every 150 bases. Two haplotypes (the
reference with heterozygous SNPs away from the repeats) are copied many
times; each copy gains one unit at a repeat with a share that rises with the
copy count and loses one with another, independently per copy and repeat.
art_illumina (its own indel errors off) makes 1x of reads from every copy,
bwa mem aligns them. RepeatModel's file should then hold, at n - 1 and n + 1
of every homopolymer group of 8 to 15 copies, the planted shares, and its
qualities should fall as the planted rates rise.
"""
import argparse
import math
import os
import random
import subprocess
import sys
import time

SEED = 84


def sh(cmd, cwd):
    subprocess.run(cmd, shell=True, check=True, cwd=cwd, executable="/bin/bash")


def planted_rates(unit, n):
    """Per-copy shares of one unit gained and lost."""
    if len(unit) == 1:
        return 0.010 + 0.005 * (n - 8), 0.015 + 0.0075 * (n - 8)
    return 0.005 + 0.002 * (n - 5), 0.008 + 0.003 * (n - 5)


def make_genome(length, rng):
    seq, repeats = [], []
    dinucs = ["AC", "AG", "AT", "CA", "CT", "GA", "TG", "TA", "GT", "TC"]
    while len(seq) < length:
        if len(seq) >= 200 and len(seq) % 150 == 0 and len(seq) + 300 < length:
            if len(repeats) % 3 < 2:
                unit, n = rng.choice("ACGT"), rng.randint(8, 15)
            else:
                unit, n = rng.choice(dinucs), rng.randint(5, 12)
            while seq[-1] in (unit[0], unit[-1]):
                seq[-1] = rng.choice("ACGT")
            repeats.append((len(seq), unit, n))
            seq.extend(unit * n)
            after = rng.choice("ACGT")
            while after in (unit[0], unit[-1]):
                after = rng.choice("ACGT")
            seq.append(after)
        else:
            seq.append(rng.choice("ACGT"))
    return seq[:length], repeats


def haplotype(seq, repeats, snps, h):
    s = list(seq)
    for p, alt, gt in snps:
        if gt[h]:
            s[p] = alt
    return s


def mutated_copy(hap, repeats, rng):
    out, at = [], 0
    for pos, unit, n in repeats:
        out.append("".join(hap[at:pos]))
        ins, dele = planted_rates(unit, n)
        x = rng.random()
        if x < ins:
            out.append(unit * (n + 1))
        elif x < ins + dele:
            out.append(unit * (n - 1))
        else:
            out.append("".join(hap[pos:pos + len(unit) * n]))
        at = pos + len(unit) * n
    out.append("".join(hap[at:]))
    return "".join(out)


def fasta(name, s):
    return ">%s\n%s\n" % (name, "\n".join(s[i:i + 80] for i in range(0, len(s), 80)))


def sequence_and_align(work, threads):
    """1x of read pairs from every copy in copies.fa, aligned to ref.fa."""
    sh("art_illumina -q -na -ss HS25 -p -l 150 -m 400 -s 60 -ir 0 -ir2 0 -dr 0 -dr2 0 -rs %d"
       " -i copies.fa -o r_ -f 1 >/dev/null" % SEED, work)
    sh("bwa index ref.fa 2>/dev/null", work)
    sh("bwa mem -t %d -K 10000000 -R '@RG\\tID:g1\\tSM:S1\\tPL:ILLUMINA' ref.fa r_1.fq r_2.fq 2>/dev/null"
       " | samtools sort -@ 4 -m 512M -o reads.bam - 2>/dev/null && samtools index reads.bam"
       " && samtools faidx ref.fa && rm -f r_1.fq r_2.fq copies.fa" % threads, work)


def make_data(work, length, copies, threads):
    rng = random.Random(SEED)
    seq, repeats = make_genome(length, rng)
    near = set()
    for pos, unit, n in repeats:
        near.update(range(pos - 20, pos + len(unit) * n + 20))
    snps = []
    for p in range(500, length - 500, 997):
        if p not in near:
            alt = rng.choice([b for b in "ACGT" if b != seq[p]])
            snps.append((p, alt, rng.choice([(1, 0), (0, 1), (1, 1)])))
    with open(os.path.join(work, "ref.fa"), "w") as f:
        f.write(fasta("chr1", "".join(seq)))
    with open(os.path.join(work, "copies.fa"), "w") as f:
        for h in range(2):
            hap = haplotype(seq, repeats, snps, h)
            for c in range(copies // 2):
                f.write(fasta("h%d_c%d" % (h, c), mutated_copy(hap, repeats, rng)))
    sequence_and_align(work, threads)
    return repeats


def copy_with_counts(seq, repeats, counts, rng, errors):
    """The reference with repeat i at counts[i] copies, each copy count
    moved by one with the planted error shares when errors is set."""
    out, at = [], 0
    for (pos, unit, n), c in zip(repeats, counts):
        out.append("".join(seq[at:pos]))
        if errors:
            ins, dele = planted_rates(unit, n)
            x = rng.random()
            c += 1 if x < ins else -1 if x < ins + dele else 0
        out.append(unit * max(c, 0))
        at = pos + len(unit) * n
    out.append("".join(seq[at:]))
    return "".join(out)


def make_call_data(work, length, copies, threads):
    """Germline repeat-length changes at every fourth repeat: (hap0, hap1)
    copies gained or lost, written to truth.tsv."""
    rng = random.Random(SEED + 1)
    seq, repeats = make_genome(length, rng)
    changes = []
    for i, (pos, unit, n) in enumerate(repeats):
        d = (0, 0)
        if i % 4 == 1:
            k = rng.choice([1, 2, 3]) * rng.choice([-1, 1])
            if k + n < 3:
                k = -k
            kind = rng.random()
            if kind < 0.5:
                d = (k, 0)
            elif kind < 0.8:
                d = (k, k)
            else:
                k2 = rng.choice([x for x in (-2, -1, 1, 2) if x != k and n + x >= 3])
                d = (k, k2)
        changes.append(d)
    with open(os.path.join(work, "truth.tsv"), "w") as f:
        for (pos, unit, n), d in zip(repeats, changes):
            f.write("%d\t%s\t%d\t%d\t%d\n" % (pos, unit, n, d[0], d[1]))
    with open(os.path.join(work, "ref.fa"), "w") as f:
        f.write(fasta("chr1", "".join(seq)))
    with open(os.path.join(work, "copies.fa"), "w") as f:
        for h in range(2):
            counts = [n + d[h] for (pos, unit, n), d in zip(repeats, changes)]
            for c in range(copies // 2):
                f.write(fasta("h%d_c%d" % (h, c), copy_with_counts(seq, repeats, counts, rng, True)))
    sequence_and_align(work, threads)


def read_truth(path):
    truth = []
    for line in open(path):
        pos, unit, n, d0, d1 = line.split("\t")
        truth.append((int(pos), unit, int(n), int(d0), int(d1)))
    return truth


def called_loci(vcf, truth, min_qual=None):
    """Repeat index -> sorted base-length changes of the called genotype,
    from PASS records whose reference span touches the repeat or its anchor
    base; the record of highest QUAL wins at a locus. With min_qual, records
    below it are left out too."""
    starts = [t[0] for t in truth]
    import bisect
    best = {}
    out = subprocess.run("bcftools view -H %s" % vcf, shell=True, capture_output=True, text=True,
                         check=True).stdout
    for line in out.splitlines():
        f = line.split("\t")
        pos, ref, alts, qual, filt = int(f[1]), f[3], f[4].split(","), f[5], f[6]
        if filt not in (".", "PASS"):
            continue
        q = float(qual) if qual != "." else 0.0
        if min_qual is not None and q < min_qual:
            continue
        gt = f[9].split(":")[0].replace("|", "/").split("/")
        if "." in gt:
            continue
        alleles = [ref] + alts
        deltas = tuple(sorted(len(alleles[int(g)]) - len(ref) for g in gt))
        if all(d == 0 for d in deltas):
            continue
        # 0-based: the record covers [pos - 1, pos - 1 + len(ref)); a repeat
        # [p, p + span) is touched from its anchor p - 1 on.
        b, e = pos - 1, pos - 1 + len(ref)
        i = bisect.bisect_right(starts, e) - 1
        while i >= 0:
            p, unit, n = truth[i][:3]
            if p + len(unit) * n + 1 < b:
                break
            if b <= p + len(unit) * n and e >= p - 1:
                if i not in best or q > best[i][0]:
                    best[i] = (q, deltas)
                break
            i -= 1
    return {i: d for i, (q, d) in best.items()}


def score(vcf, truth, min_qual=None):
    """TP, FP, FN, F1 and allele-TP of the genotypes called at the repeats,
    and the loci behind the errors by class. A call of the wrong genotype
    at a planted locus is one FP and one FN."""
    calls = called_loci(vcf, truth, min_qual)
    tp = fp = fn = atp = 0
    classes = {}
    for i, (pos, unit, n, d0, d1) in enumerate(truth):
        want = tuple(sorted(d * len(unit) for d in (d0, d1)))
        planted = any(want)
        got = calls.get(i)
        if got is not None and planted and got == want:
            tp += 1
        else:
            fp += got is not None
            fn += planted
        if got is not None and planted and set(got) - {0} == set(want) - {0}:
            atp += 1
        if got == want or (got is None and not planted):
            continue
        if got is None:
            kind = "missing"
        elif not planted:
            kind = "unplanted"
        elif set(got) - {0} == set(want) - {0}:
            kind = "hom as het" if 0 in got else "het as hom"
        else:
            kind = "wrong length, two alts" if 0 not in want and want[0] != want[1] else "wrong length"
        classes.setdefault(kind, []).append(i)
    f1 = 2.0 * tp / max(2 * tp + fp + fn, 1)
    return tp, fp, fn, f1, atp, classes


ERROR_CLASSES = ["hom as het", "het as hom", "wrong length", "wrong length, two alts", "missing", "unplanted"]
CLASS_LABELS = {"hom as het": "hom>het", "het as hom": "het>hom", "wrong length": "length",
                "wrong length, two alts": "length-2alt", "missing": "missing", "unplanted": "unplanted"}


def calls_section(a, driver):
    work = os.path.abspath(os.path.join(a.build, "bench-data/repeat-calls-%d-%d" % (a.calls_length, a.calls_copies)))
    os.makedirs(work, exist_ok=True)
    if not os.path.exists(os.path.join(work, "reads.bam.bai")):
        make_call_data(work, a.calls_length, a.calls_copies, a.threads)
    truth = read_truth(os.path.join(work, "truth.tsv"))
    planted = sum(1 for t in truth if t[3] or t[4])
    print("calls: %d repeats, %d with planted changes, %d copies; load average: %s"
          % (len(truth), planted, a.calls_copies, open("/proc/loadavg").read().split()[:3]))

    def timed(cmd):
        t0 = time.time()
        sh(cmd, work)
        return time.time() - t0

    t = a.threads
    timed("%s -t %d -r ref.fa -i reads.bam --algo RepeatModel model.txt 2>/dev/null" % (driver, t))
    runs = [
        ("DravolinHP model", timed("%s -t %d -r ref.fa -i reads.bam --algo DravolinHP --repeat_model model.txt"
                                   " --repeat_stat hp_model.stat hp_model.vcf.gz 2>/dev/null" % (driver, t)), "hp_model.vcf.gz"),
        ("DravolinHP Poisson", timed("%s -t %d -r ref.fa -i reads.bam --algo DravolinHP"
                                     " --repeat_stat hp_poisson.stat hp_poisson.vcf.gz"
                                     " 2>/dev/null" % (driver, t)), "hp_poisson.vcf.gz"),
        ("bcftools call", timed("bcftools mpileup -Ou -f ref.fa reads.bam 2>/dev/null | bcftools call -mv -Oz"
                                " -o bcftools.vcf.gz 2>/dev/null"), "bcftools.vcf.gz"),
        ("freebayes", timed("freebayes -f ref.fa reads.bam > freebayes.vcf 2>/dev/null"), "freebayes.vcf"),
    ]
    hap = timed("%s -t %d -r ref.fa -i reads.bam --algo Haplotyper hap.vcf.gz 2>/dev/null" % (driver, t))
    print("caller               TP    FP    FN    F1     allele-TP  wall s | QUAL>=30: TP    FP    FN    F1")
    scored = []
    for name, wall, vcf in runs:
        tp, fp, fn, f1, atp, classes = score(os.path.join(work, vcf), truth)
        tq, fq, nq, f1q = score(os.path.join(work, vcf), truth, 30.0)[:4]
        scored.append((name, classes))
        print("%-18s %5d %5d %5d  %.4f  %5d   %7.2f |        %5d %5d %5d  %.4f"
              % (name, tp, fp, fn, f1, atp, wall, tq, fq, nq, f1q))
    hp = runs[0][1]
    print("wall at %d threads: DravolinHP %.2f s, Haplotyper %.2f s, ratio %.3f" % (t, hp, hap, hp / hap))

    # Loci of the errors by class; a wrong genotype is one FP and one FN.
    # Planted loci DravolinHP missed split into those without a line in its
    # repeat-statistics file (too few reads, or too many rejected ones) and
    # those genotyped without a call.
    print("errors by class (loci)     " + "".join("%-12s" % CLASS_LABELS[c] for c in ERROR_CLASSES)
          + "missing: no-line no-call")
    for name, classes in scored:
        row = "".join("%-12d" % len(classes.get(c, [])) for c in ERROR_CLASSES)
        extra = ""
        stat = os.path.join(work, STATS.get(name, ""))
        if name in STATS and os.path.exists(stat):
            lines = set(int(x.split("\t")[1]) for x in open(stat))
            missing = classes.get("missing", [])
            noline = sum(1 for i in missing if truth[i][0] not in lines)
            extra = "%-7d %d" % (noline, len(missing) - noline)
        print("%-26s %s         %s" % (name, row, extra))


# The repeat-statistics file of each DravolinHP run: its second column, the
# anchor base 1-based, is the repeat's first base 0-based as in truth.tsv.
STATS = {"DravolinHP model": "hp_model.stat", "DravolinHP Poisson": "hp_poisson.stat"}


def read_model(path):
    model = {}
    for line in open(path):
        f = line.rstrip("\n").split("\t")
        items = {}
        for it in f[4].split(","):
            k, v = it.split(":")
            items[int(k)] = 10 ** (-float(v) / 10)
        model[(f[0], int(f[1]))] = (int(f[2]), int(f[3]), items)
    return model


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--length", type=int, default=3000000)
    ap.add_argument("--copies", type=int, default=60)
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--work", default=None)
    ap.add_argument("--calls-length", type=int, default=1000000)
    ap.add_argument("--calls-copies", type=int, default=30)
    ap.add_argument("--section", choices=["model", "calls", "all"], default="all")
    a = ap.parse_args()
    driver = os.path.abspath(os.path.join(a.build, "variant/src/driver"))
    if a.section in ("calls", "all"):
        calls_section(a, driver)
    if a.section == "calls":
        return
    work = a.work or os.path.abspath(os.path.join(a.build, "bench-data/repeat-%d-%d" % (a.length, a.copies)))
    os.makedirs(work, exist_ok=True)
    if not os.path.exists(os.path.join(work, "reads.bam.bai")):
        make_data(work, a.length, a.copies, a.threads)
    reads = subprocess.run(["samtools", "view", "-c", os.path.join(work, "reads.bam")],
                           capture_output=True, text=True, check=True).stdout.strip()
    print("input: %s reads over %d bases, %d copies; load average: %s"
          % (reads, a.length, a.copies, open("/proc/loadavg").read().split()[:3]), file=sys.stderr)

    t0 = time.time()
    sh("%s -t %d -r ref.fa -i reads.bam --algo RepeatModel --detail detail.txt model.txt 2>/dev/null"
       % (driver, a.threads), work)
    wall = time.time() - t0
    print("RepeatModel wall %.2f s at %d threads (no peer builds this model)" % (wall, a.threads))

    model = read_model(os.path.join(work, "model.txt"))
    ok, total = 0, 0
    quals = []
    print("unit n  planted-del observed  ratio | planted-ins observed  ratio | insQ delQ")
    for unit in ["A", "C"]:
        for n in range(8, 16):
            line = model.get((unit, n))
            ins, dele = planted_rates(unit, n)
            if not line:
                print("%-4s %2d  missing" % (unit, n))
                total += 2
                continue
            iq, dq, items = line
            quals.append((ins, dele, iq, dq))
            od, oi = items.get(n - 1, 0.0), items.get(n + 1, 0.0)
            for planted, seen in ((dele, od), (ins, oi)):
                total += 1
                ok += abs(seen / planted - 1) <= 0.2
            print("%-4s %2d  %.4f      %.4f  %.2f | %.4f      %.4f  %.2f | %3d  %3d"
                  % (unit, n, dele, od, od / dele, ins, oi, oi / ins, iq, dq))
    for unit in ["AC", "AG", "AT"]:
        for n in range(5, 13):
            line = model.get((unit, n))
            if line:
                ins, dele = planted_rates(unit, n)
                iq, dq, items = line
                print("%-4s %2d  %.4f      %.4f  %.2f | %.4f      %.4f  %.2f | %3d  %3d"
                      % (unit, n, dele, items.get(n - 1, 0.0), items.get(n - 1, 0.0) / dele, ins,
                         items.get(n + 1, 0.0), items.get(n + 1, 0.0) / ins, iq, dq))

    # Rank agreement of planted rates and fitted qualities (should be negative).
    def spearman(xs, ys):
        def ranks(v):
            order = sorted(range(len(v)), key=lambda i: v[i])
            r = [0.0] * len(v)
            for k, i in enumerate(order):
                r[i] = k
            return r
        rx, ry = ranks(xs), ranks(ys)
        mx, my = sum(rx) / len(rx), sum(ry) / len(ry)
        cov = sum((x - mx) * (y - my) for x, y in zip(rx, ry))
        return cov / math.sqrt(sum((x - mx) ** 2 for x in rx) * sum((y - my) ** 2 for y in ry))
    if len(quals) > 2:
        si = spearman([q[0] for q in quals], [q[2] for q in quals])
        sd = spearman([q[1] for q in quals], [q[3] for q in quals])
        print("homopolymer items within 20%% of planted: %d of %d" % (ok, total))
        print("rank correlation planted rate vs quality: insertion %.2f, deletion %.2f" % (si, sd))

    # RepeatStat's qualities of the same reads, beside RepeatModel's.
    t0 = time.time()
    sh("%s -t %d -r ref.fa -i reads.bam --algo RepeatStat --detail stat_detail.txt stats.txt 2>/dev/null"
       % (driver, a.threads), work)
    print("RepeatStat wall %.2f s at %d threads" % (time.time() - t0, a.threads))
    stats = {}
    for line in open(os.path.join(work, "stats.txt")):
        f = line.rstrip("\n").split("\t")
        stats[(f[0], int(f[1]))] = (int(f[2]), int(f[3]))
    print("unit n  planted-ins planted-del | RepeatModel insQ delQ | RepeatStat insQ delQ")
    for unit in ["A", "C"]:
        for n in range(8, 16):
            ins, dele = planted_rates(unit, n)
            m = model.get((unit, n))
            st = stats.get((unit, n))
            print("%-4s %2d  %.4f      %.4f      | %s | %s"
                  % (unit, n, ins, dele, "%3d  %3d" % m[:2] if m else "missing ",
                     "%3d  %3d" % st if st else "-"))
    # A count with fewer than 10000 reads takes in all higher counts.
    for unit in ["A", "C"]:
        print("RepeatStat %s: %s" % (unit, ", ".join("n=%d ins %d del %d" % (n, q[0], q[1])
                                                     for (u, n), q in sorted(stats.items()) if u == unit)))


if __name__ == "__main__":
    main()
