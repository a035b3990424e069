#!/usr/bin/env python3
"""Scores a call set against the truth, genotype-aware.

    score.py [--min-qual Q] REF.fa TRUTH.vcf.gz CALLS.vcf[.gz] [WORKDIR]

Both sets are normalised alike (bcftools norm -f REF -m -any -a, then
left-aligned again), so one variant has one spelling. A call counts when its
FILTER is PASS or ".", its QUAL is at least Q (default 20; or "."), and its genotype
carries the allele. A true positive matches a truth record in position, REF,
ALT and the number of ALT copies (het or hom); a call with the right allele
and the wrong genotype counts as a false positive and a false negative.
Classes: SNP, indel (all), indel 1-20 bp, indel 21-80 bp, by the length
change; a call's class is its own.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

MIN_QUAL = 20.0
CLASSES = ["snp", "indel", "indel_1_20", "indel_21_80"]


def normalised(ref, vcf, work, name):
    out = os.path.join(work, name + ".norm.vcf")
    cmd = ("bcftools norm -f {r} -m -any -a {v} -Ou 2>/dev/null | bcftools norm -f {r} -d exact"
           " -Ov -o {o} 2>/dev/null").format(r=ref, v=vcf, o=out)
    subprocess.run(["bash", "-o", "pipefail", "-c", cmd], check=True)
    return out


def vcf_rows(path):
    """The data lines of a plain VCF, split into columns."""
    with open(path) as f:
        for line in f:
            if not line.startswith("#"):
                yield line.rstrip("\n").split("\t")


def alt_copies(c):
    """ALT copies in the first sample's GT of split columns C."""
    return sum(1 for g in c[9].split(":")[0].replace("|", "/").split("/") if g == "1")


def records(path, min_qual=MIN_QUAL):
    """(chrom, pos, ref, alt) -> ALT copies in the first sample, for passing calls."""
    out = {}
    for c in vcf_rows(path):
        if c[4] in (".", "*") or c[4].startswith("<"):
            continue
        if c[6] not in ("PASS", ".") or (c[5] != "." and float(c[5]) < min_qual):
            continue
        copies = alt_copies(c)
        if copies == 0:
            continue
        key = (c[0], int(c[1]), c[3], c[4])
        out[key] = max(out.get(key, 0), min(copies, 2))
    return out


def kind(key):
    d = len(key[3]) - len(key[2])
    if d == 0:
        return ["snp"] if len(key[2]) == 1 else []
    return ["indel", "indel_1_20" if abs(d) <= 20 else "indel_21_80"] if abs(d) <= 80 else ["indel"]


def score(ref, truth_vcf, calls_vcf, work, min_qual=MIN_QUAL):
    truth = records(normalised(ref, truth_vcf, work, "truth"))
    calls = records(normalised(ref, calls_vcf, work, "calls"), min_qual)
    res = {c: {"truth": 0, "calls": 0, "tp_truth": 0, "tp_calls": 0, "allele_tp": 0} for c in CLASSES}
    for key, copies in truth.items():
        for c in kind(key):
            res[c]["truth"] += 1
            res[c]["tp_truth"] += calls.get(key) == copies
            res[c]["allele_tp"] += key in calls
    for key, copies in calls.items():
        for c in kind(key):
            res[c]["calls"] += 1
            res[c]["tp_calls"] += truth.get(key) == copies
    for r in res.values():
        r["recall"] = r["tp_truth"] / r["truth"] if r["truth"] else 0.0
        r["precision"] = r["tp_calls"] / r["calls"] if r["calls"] else 0.0
        s = r["recall"] + r["precision"]
        r["f1"] = 2 * r["recall"] * r["precision"] / s if s else 0.0
        r["fn"] = r["truth"] - r["tp_truth"]
        r["fp"] = r["calls"] - r["tp_calls"]
    return res


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("--min-qual", type=float, default=MIN_QUAL, help="QUAL floor of a call (default %g)" % MIN_QUAL)
    p.add_argument("ref")
    p.add_argument("truth")
    p.add_argument("calls")
    p.add_argument("work", nargs="?")
    a = p.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        res = score(a.ref, a.truth, a.calls, a.work or tmp, a.min_qual)
    json.dump(res, sys.stdout, indent=1)
    print()
