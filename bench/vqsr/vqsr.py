#!/usr/bin/env python3
"""Variant quality recalibration on the germline benchmark's sample: does
filtering by VarCal and ApplyVarCal make Haplotyper's calls more accurate,
does a tranche keep the share of truth calls it promises, and how fast is
ApplyVarCal beside `bcftools view -Oz` of the same calls. Run through
bench/vqsr/run.sh.

Per coverage (default 30x and 10x of 8 Mbp): Haplotyper calls; half of the
normalised planted truth (every other record) is the training and truth
resource; VarCal trains one SNP and one INDEL model on QD, MQ, FS, SOR,
MQRankSum and ReadPosRankSum (INDEL_ANNOTATIONS changes the indel model's);
ApplyVarCal filters the calls at each
sensitivity (default 99.0 and 99.9) with both models. The calls are scored
genotype-aware (germline/score.py) unfiltered, at QUAL >= 20 and, after
filtering, the PASS calls.
"""
import argparse
import hashlib
import json
import os
import shlex
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "germline"))
import germline  # noqa: E402
import score  # noqa: E402

# Per model. Nearly every indel call (94% at 10x) carries the mapper's cap,
# MQ=60, so the indel model's MQ axis collapses onto it; the README shows
# the figures without MQ (INDEL_ANNOTATIONS=QD,FS,SOR,MQRankSum,ReadPosRankSum).
_DEFAULT_ANNOTATIONS = ["QD", "MQ", "FS", "SOR", "MQRankSum", "ReadPosRankSum"]
ANNOTATIONS = {"SNP": _DEFAULT_ANNOTATIONS,
               "INDEL": [x for x in os.environ.get("INDEL_ANNOTATIONS", "").split(",") if x] or _DEFAULT_ANNOTATIONS}
TYPES = ["SNP", "INDEL"]
# The resource is a random half of the truth: it gets the prior of the calls
# it does not list (VarCal's 2), so that VQSLOD treats both halves alike and
# a tranche's sensitivity, measured on the listed half, holds for the other.
# A higher prior lifts the listed half's VQSLOD (by 1.7 at 15) and the
# unlisted true calls fail the cut about three times as often.
RESOURCE_PRIOR = 2


def sh(cmd):
    return subprocess.run(["bash", "-o", "pipefail", "-c", cmd], check=True, stdout=subprocess.PIPE,
                          text=True).stdout


def sample(build, start, length, coverage):
    """The germline sample with the paralogous copies that give real data its
    systematic false calls (dataset.py --paralogs), kept under build/bench-data."""
    script = os.path.join(HERE, "..", "germline", "dataset.py")
    tag = hashlib.sha1(open(script, "rb").read()).hexdigest()[:8]
    d = os.path.join(build, "bench-data", "germline-paralogs-%d-%d-%gx-%s" % (start, length, coverage, tag))
    if not os.path.exists(os.path.join(d, "reads.bam.bai")):
        print("making the %d-base sample with paralogs at %gx in %s ..." % (length, coverage, d), file=sys.stderr)
        subprocess.run([sys.executable, script, d, str(start), str(length), "--coverage", "%g" % coverage,
                        "--paralogs"], check=True)
    return d


def best(cmd, log, runs):
    """The best wall of runs runs of a command, with its CPU and peak memory."""
    ms = [germline.measure(cmd, log) for _ in range(runs)]
    return min(ms, key=lambda m: m["wall"])


def allele_class(ref, alts):
    return "INDEL" if any(len(a) != len(ref) for a in alts.split(",")) else "SNP"


def resource(data, work):
    """Every other record of the normalised truth, as VarCal's training and truth resource."""
    norm = score.normalised(data + "/ref.fa", data + "/truth.vcf.gz", work, "truth")
    out = os.path.join(work, "resource.vcf")
    n = 0
    with open(norm) as f, open(out, "w") as o:
        for line in f:
            if line.startswith("#"):
                o.write(line)
                continue
            if n % 2 == 0:
                o.write(line)
            n += 1
    sh("bgzip -f %s && tabix -f -p vcf %s.gz" % (shlex.quote(out), shlex.quote(out)))
    return out + ".gz"


def resource_sites(path):
    """(chrom, pos) -> the allele classes of the resource's records there."""
    sites = {}
    for line in sh("bcftools view -H %s" % shlex.quote(path)).splitlines():
        c = line.split("\t")
        sites.setdefault((c[0], int(c[1])), set()).add(allele_class(c[3], c[4]))
    return sites


def truth_pass_share(filtered, sites):
    """Per model type: calls at a resource record of their class (VarCal's truth sites), and how many PASS."""
    out = {t: [0, 0] for t in TYPES}
    for line in sh("bcftools view -H %s" % shlex.quote(filtered)).splitlines():
        c = line.split("\t", 8)
        t = allele_class(c[3], c[4])
        if t in sites.get((c[0], int(c[1])), ()):
            out[t][0] += 1
            out[t][1] += c[6] == "PASS"
    return {t: {"calls": n, "pass": p, "share": 100.0 * p / n if n else float("nan")} for t, (n, p) in out.items()}


def tranche_row(path, target):
    """The tranches file row of a target: (target, truthSensitivity in percent)."""
    with open(path) as f:
        for line in f:
            if line[:1].isdigit():
                c = line.rstrip("\n").split(",")
                if abs(float(c[0]) - target) < 1e-9:
                    return 100.0 * float(c[10])
    return float("nan")


def line(what, ours, peer):
    return "%-52s %10.4f %10.4f %8.3f" % (what, ours, peer, ours / peer if peer else float("nan"))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default="build")
    p.add_argument("--out", default=None)
    p.add_argument("--driver", default=None, help="the driver to measure (default: the build's)")
    p.add_argument("--start", type=int, default=10000001)
    p.add_argument("--length", type=int, default=8000000)
    p.add_argument("--coverage", type=float, action="append", help="default: 30 and 10")
    p.add_argument("--sensitivity", type=float, action="append", help="default: 99.0 and 99.9")
    p.add_argument("--threads", type=int, default=8)
    p.add_argument("--runs", type=int, default=3, help="timed runs of ApplyVarCal and bcftools; the best counts")
    a = p.parse_args()
    a.out = a.out or os.path.join(a.build, "vqsr-bench")
    os.makedirs(a.out, exist_ok=True)
    driver = a.driver or os.path.join(a.build, "variant", "src", "driver")
    coverages = a.coverage or [30.0, 10.0]
    levels = a.sensitivity or [99.0, 99.9]
    nt = a.threads
    q = shlex.quote

    results = {}
    report = []
    checks = []
    for cov in coverages:
        data = sample(a.build, a.start, a.length, cov)
        ref = data + "/ref.fa"
        tag = "%gx" % cov
        work = os.path.join(a.out, tag)
        os.makedirs(work, exist_ok=True)
        print("%s: sample %s; load average %s" % (tag, data, germline.load()), file=sys.stderr)
        calls = os.path.join(work, "calls.vcf.gz")
        hap = germline.measure("%s -t %d -r %s -i %s --algo Haplotyper %s" % (driver, nt, q(ref), q(data + "/reads.bam"),
                                                                           q(calls)), os.path.join(work, "hap.log"))
        res = resource(data, work)
        sites = resource_sites(res)
        varcal = {}
        for t in TYPES:
            recal = os.path.join(work, t.lower() + ".recal.vcf.gz")
            tranches = os.path.join(work, t.lower() + ".tranches")
            ann = " ".join("--annotation " + x for x in ANNOTATIONS[t])
            cmd = ("%s -t %d -r %s --algo VarCal -v %s --resource %s "
                   "--resource_param truth,known=false,training=true,truth=true,prior=%g %s --var_type %s "
                   "--tranches_file %s %s" % (driver, nt, q(ref), q(calls), q(res), RESOURCE_PRIOR, ann, t,
                                                q(tranches), q(recal)))
            varcal[t] = germline.measure(cmd, os.path.join(work, "varcal-%s.log" % t))
            varcal[t].update(recal=recal, tranches=tranches)
        peer = best("bcftools view -Oz --threads %d -o %s %s" % (nt, q(os.path.join(work, "peer.vcf.gz")),
                                                                       q(calls)),
                    os.path.join(work, "peer.log"), a.runs)
        unfiltered = score.score(ref, data + "/truth.vcf.gz", calls, work, 0.0)
        qual20 = score.score(ref, data + "/truth.vcf.gz", calls, work, 20.0)
        r = {"haplotyper": hap, "varcal": varcal, "peer": peer, "unfiltered": unfiltered, "qual20": qual20,
             "levels": {}}
        for s in levels:
            models = " ".join(
                "--vqsr_model var_type=%s,recal=%s,tranches_file=%s,sensitivity=%g"
                % (t, q(varcal[t]["recal"]), q(varcal[t]["tranches"]), s) for t in TYPES)
            filtered = os.path.join(work, "filtered-%g.vcf.gz" % s)
            cmd = "%s -t %%d -r %s --algo ApplyVarCal -v %s %s %%s" % (driver, q(ref), q(calls), models)
            apply8 = best(cmd % (nt, q(filtered)), os.path.join(work, "apply-%g.log" % s), a.runs)
            one = os.path.join(work, "filtered-%g-1t.vcf.gz" % s)
            germline.measure(cmd % (1, q(one)), os.path.join(work, "apply-%g-1t.log" % s))
            same = germline.calls_text(one) == germline.calls_text(filtered)
            passed = score.score(ref, data + "/truth.vcf.gz", filtered, work, 0.0)
            share = truth_pass_share(filtered, sites)
            target = {t: tranche_row(varcal[t]["tranches"], s) for t in TYPES}
            r["levels"][s] = {"apply": apply8, "same": same, "score": passed, "share": share, "tranche": target}

            for c, t in (("snp", "SNP"), ("indel", "INDEL")):
                f_pass, f_raw, f_q20 = passed[c]["f1"], unfiltered[c]["f1"], qual20[c]["f1"]
                report.append(line("%s %s F1 PASS@%g / unfiltered" % (tag, c, s), f_pass, f_raw))
                report.append(line("%s %s F1 PASS@%g / QUAL>=20" % (tag, c, s), f_pass, f_q20))
                report.append(line("%s %s truth calls PASS@%g %% / target" % (tag, c, s), share[t]["share"], s))
                report.append(line("%s %s truth calls PASS@%g %% / tranche's" % (tag, c, s), share[t]["share"],
                                   target[t]))
                ok_f1 = f_pass > f_raw if cov < 30 else f_pass >= f_raw
                checks.append("%s %s F1 after filtering at %g %s the unfiltered F1: %s"
                              % (tag, c, s, "above" if cov < 30 else "at least", "yes" if ok_f1 else "NO"))
                checks.append("%s %s truth calls passing at %g within 0.5 points of %g: %s"
                              % (tag, c, s, s, "yes" if abs(share[t]["share"] - s) <= 0.5 else "NO"))
            report.append(line("%s ApplyVarCal@%g %dt wall s / bcftools view -Oz %dt" % (tag, s, nt, nt),
                               apply8["wall"], peer["wall"]))
            checks.append("%s ApplyVarCal at %g, %d threads, at most 2x bcftools view: %s"
                          % (tag, s, nt, "yes" if apply8["wall"] <= 2 * peer["wall"] else "NO"))
            checks.append("%s ApplyVarCal at %g identical at 1 and %d threads: %s"
                          % (tag, s, nt, "yes" if same else "NO"))
        results[tag] = r

    out = ["Variant recalibration, %.1f Mbp of human chr20 at %s; %d threads; load average %s"
           % (a.length / 1e6, ", ".join("%gx" % c for c in coverages), nt, germline.load()),
           "Training and truth resource: every other record of the normalised planted truth.",
           "F1: genotype-aware (germline/score.py); unfiltered = every call, QUAL>=20 = the germline floor, "
           "PASS@s = ApplyVarCal's PASS calls at sensitivity s.",
           ""]
    out.append("%-8s %-12s %8s %8s" % ("sample", "calls", "SNP F1", "indel F1"))
    for tag, r in results.items():
        rows = [("unfiltered", r["unfiltered"]), ("QUAL>=20", r["qual20"])]
        rows += [("PASS@%g" % s, v["score"]) for s, v in r["levels"].items()]
        for name, sc in rows:
            out.append("%-8s %-12s %8.4f %8.4f" % (tag, name, sc["snp"]["f1"], sc["indel"]["f1"]))
        out.append("%-8s Haplotyper %.1f s, VarCal SNP %.1f s, VarCal INDEL %.1f s wall"
                   % (tag, r["haplotyper"]["wall"], r["varcal"]["SNP"]["wall"], r["varcal"]["INDEL"]["wall"]))
    out.append("")
    out.append("%-52s %10s %10s %8s" % ("what", "ours", "peer", "ratio"))
    out += report
    out.append("")
    out += checks
    text = "\n".join(out)
    print(text)
    with open(os.path.join(a.out, "table.txt"), "w") as f:
        f.write(text + "\n")
    with open(os.path.join(a.out, "results.json"), "w") as f:
        json.dump(results, f, indent=1, default=str)
    print("table and JSON: %s/{table.txt,results.json}" % a.out, file=sys.stderr)


if __name__ == "__main__":
    main()
