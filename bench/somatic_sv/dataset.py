#!/usr/bin/env python3
"""Makes the somatic SV benchmark's tumor/normal pair (bench/somatic_sv/sv.py).

The pair, made once under the build directory (the same bytes on every run):
  ref.fa       SLICES slices of human chr20 (GRCh37, Debian's vt-examples) of
               SLICE bases each, one every STRIDE from START, passing over
               slices that hold an N; each a contig named after its start
  germ.bed/vcf a few germline SVs planted in a copy of the reference
               (SURVIVOR simSV)
  som.bed/vcf  the somatic DEL, INS, DUP, INV and translocations planted in
               another copy (SURVIVOR simSV, another seed)
  normal.bam   half of the reads from the reference, half from the germline
               copy
  tumor.bam    half from the somatic copy, half from the germline copy: the
               germline SVs lie in both samples at 0.5, the somatic ones in
               the tumor only
Reads are 2x150 from art_illumina (fixed seeds), 30x per sample, aligned by
bwa mem with the read groups TUMOR and NORMAL. SURVIVOR draws from the clock,
so it runs under faketime with a fixed date per set.
"""
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile

SRC = "/usr/share/doc/vt/examples/ref/20.fa.gz"
SEED = 20261215

# SURVIVOR parameters per Mbp (somatic) and in all (germline): (min, max, count).
# Over the default 10 Mbp this plants about 30 of each type (INDEL splits into
# DEL and INS at random) and 12 translocations, enough that one miss moves a
# type's F1 by a few hundredths rather than a tenth.
SOMATIC = {"DUPLICATION": (300, 5000, 3), "INDEL": (300, 5000, 6), "TRANSLOCATION": (1000, 3000, 1.2),
           "INVERSION": (600, 5000, 3), "INV_del": (600, 800, 0), "INV_dup": (600, 800, 0)}
GERMLINE = {"DUPLICATION": (300, 3000, 1), "INDEL": (300, 3000, 3), "TRANSLOCATION": (1000, 3000, 0),
            "INVERSION": (600, 3000, 1), "INV_del": (600, 800, 0), "INV_dup": (600, 800, 0)}


def sh(cmd, cwd=None):
    r = subprocess.run(["bash", "-o", "pipefail", "-c", cmd], cwd=cwd, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, text=True)
    if r.returncode:
        sys.exit("somatic_sv: failed: %s\n%s" % (cmd, r.stderr[-4000:]))
    return r.stdout


def fasta(name, s):
    return ">%s\n%s\n" % (name, "\n".join(s[i:i + 60] for i in range(0, len(s), 60)))


def read_fasta(path):
    seqs, name = {}, None
    with open(path) as f:
        for line in f:
            if line.startswith(">"):
                name = line[1:].split()[0]
                seqs[name] = []
            else:
                seqs[name].append(line.strip())
    return {k: "".join(v) for k, v in seqs.items()}


def survivor(work, ref, params, scale, date, prefix):
    """Runs SURVIVOR simSV with the parameters (counts times scale) under a fixed clock."""
    lines = ["PARAMETER FILE: DO JUST MODIFY THE VALUES AND KEEP THE SPACES!"]
    for key, (lo, hi, n) in params.items():
        lines += ["%s_minimum_length: %d" % (key, lo), "%s_maximum_length: %d" % (key, hi),
                  "%s_number: %d" % (key, round(n * scale))]
    with open(os.path.join(work, prefix + ".param"), "w") as f:
        f.write("\n".join(lines) + "\n")
    sh("faketime -f '@%s x0.000001' SURVIVOR simSV %s %s.param 0 0 %s >/dev/null" % (date, ref, prefix, prefix),
       work)


def make_dataset(build, start, slices, slice_len, stride, coverage, threads):
    tag = hashlib.sha1(open(os.path.abspath(__file__), "rb").read()).hexdigest()[:8]
    d = os.path.join(build, "bench-data", "somatic-sv-%d-%dx%d-%gx-%s" % (start, slices, slice_len, coverage, tag))
    if os.path.exists(os.path.join(d, "normal.bam.bai")):
        return d
    print("making the tumor/normal pair (%d slices of %d bases, %gx) in %s ..." % (slices, slice_len, coverage, d),
          file=sys.stderr)
    os.makedirs(d, exist_ok=True)
    with tempfile.TemporaryDirectory() as work:
        os.symlink(SRC, os.path.join(work, "chr20.fa.gz"))
        sh("cp %s.fai chr20.fa.gz.fai && gzip -dc %s.gzi.gz > chr20.fa.gz.gzi" % (SRC, SRC), work)
        contigs, at = [], start
        while len(contigs) < slices:
            out = sh("samtools faidx chr20.fa.gz 20:%d-%d" % (at, at + slice_len - 1), work)
            bases = "".join(out.split("\n")[1:]).upper()
            if len(bases) < slice_len:
                sys.exit("somatic_sv: chr20 ends before %d slices" % slices)
            if "N" not in bases:
                contigs.append(("chr20_%d" % at, bases))
            at += stride
        with open(os.path.join(work, "ref.fa"), "w") as f:
            for name, bases in contigs:
                f.write(fasta(name, bases))
        scale = slices * slice_len / 1e6
        survivor(work, "ref.fa", SOMATIC, scale, "2021-03-01 00:00:00", "som")
        survivor(work, "ref.fa", GERMLINE, 1, "2021-04-01 00:00:00", "germ")
        # Each source's contigs get a name of their own, so read names never repeat.
        for key, src in (("r", "ref.fa"), ("g", "germ.fasta"), ("s", "som.fasta")):
            sh("sed 's/^>\\(\\S*\\).*/>\\1_%s/' %s > src_%s.fa" % (key, src, key), work)
        plan = {"normal": ["r", "g"], "tumor": ["s", "g"]}
        seed = SEED
        sh("bwa index ref.fa 2>/dev/null && samtools faidx ref.fa", work)
        for sample, keys in plan.items():
            for key in keys:
                seed += 1
                sh("art_illumina -q -na -ss HS25 -p -l 150 -m 400 -s 60 -rs %d -i src_%s.fa -o %s_%s_ -f %g"
                   " >/dev/null" % (seed, key, sample, key, coverage / 2), work)
            sh("cat %s > %s_1.fq && cat %s > %s_2.fq" % (" ".join("%s_%s_1.fq" % (sample, k) for k in keys), sample,
                                                         " ".join("%s_%s_2.fq" % (sample, k) for k in keys), sample),
               work)
            rg = sample.upper()
            # -K fixes the batch size, so the alignments do not depend on the thread count.
            sh("bwa mem -t %d -K 10000000 -R '@RG\\tID:%s\\tSM:%s\\tPL:ILLUMINA\\tLB:%s' ref.fa %s_1.fq %s_2.fq"
               " 2>/dev/null | samtools sort -@ 4 -m 512M -o %s.bam - && samtools index %s.bam"
               % (threads, rg, rg, rg.lower(), sample, sample, sample, sample), work)
        for f in ["ref.fa", "ref.fa.fai", "som.bed", "som.vcf", "germ.bed", "germ.vcf", "tumor.bam",
                  "tumor.bam.bai", "normal.bam", "normal.bam.bai"]:
            shutil.move(os.path.join(work, f), os.path.join(d, f))
    return d


