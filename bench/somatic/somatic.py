#!/usr/bin/env python3
"""Somatic callers on a simulated tumor/normal pair: per caller, precision,
recall and F1 of its PASS SNVs per allele-fraction band, and its wall time
at N threads over Haplotyper's on the tumor BAM. Run through
bench/somatic/run.sh.

Callers are rows of CALLERS: a name (the algo, with an optional "+variant"),
the command that writes its VCF, and the FORMAT key that holds the tumor's
allele fraction; a row is skipped when the driver has no such algo.
"""
import argparse
import hashlib
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "germline"))
import germline  # noqa: E402
import score  # noqa: E402

sys.path.insert(0, HERE)
import dataset  # noqa: E402  (this directory's; it loads germline's under another name)

BANDS = dataset.BANDS

# name, command (format fields: driver, threads, data dir, output prefix), tumor allele-fraction key.
CALLERS = [
    ("TNsnv",
     "{driver} -t {threads} -r {d}/ref.fa -i {d}/tumor.bam -i {d}/normal.bam --algo TNsnv"
     " --tumor_sample TUMOR --normal_sample NORMAL --call_stats_out {out}.calls.txt {out}.vcf.gz",
     "FA"),
    ("VIdevurizida2",
     "{driver} -t {threads} -r {d}/ref.fa -i {d}/tumor.bam -i {d}/normal.bam --algo VIdevurizida2"
     " --tumor_sample TUMOR --normal_sample NORMAL {out}.vcf.gz",
     "AF"),
    ("VIdevurizida",
     "{driver} -t {threads} -r {d}/ref.fa -i {d}/tumor.bam -i {d}/normal.bam --algo VIdevurizida"
     " --tumor_sample TUMOR --normal_sample NORMAL {out}.vcf.gz",
     "AF"),
    # The combined caller with its SV detector off, and with it on.
    ("Pelorix",
     "{driver} -t {threads} -r {d}/ref.fa -i {d}/tumor.bam -i {d}/normal.bam --algo Pelorix"
     " --tumor_sample TUMOR --normal_sample NORMAL --disable_detector sv {out}.vcf.gz",
     "AF"),
    ("Pelorix+sv",
     "{driver} -t {threads} -r {d}/ref.fa -i {d}/tumor.bam -i {d}/normal.bam --algo Pelorix"
     " --tumor_sample TUMOR --normal_sample NORMAL {out}.vcf.gz",
     "AF"),
    # Its syn mode (SV off): the per-class filter chain over the low-mapping-quality statistics.
    ("Pelorix+syn",
     "{driver} -t {threads} -r {d}/ref.fa -i {d}/tumor.bam -i {d}/normal.bam --algo Pelorix"
     " --tumor_sample TUMOR --normal_sample NORMAL --disable_detector sv --syn_mode {out}.vcf.gz",
     "AF"),
]
# Callers of indels as well as SNVs: their indels are scored too.
INDEL_CALLERS = {"VIdevurizida2", "VIdevurizida", "Pelorix", "Pelorix+sv", "Pelorix+syn"}
# Callers also timed at one thread beside Haplotyper at one thread.
ONE_THREAD_CALLERS = {"VIdevurizida"}
PEER = ("Haplotyper", "{driver} -t {threads} -r {d}/ref.fa -i {d}/tumor.bam --algo Haplotyper {out}.vcf.gz")
# TNfilter over a caller's raw calls, run when the caller wrote its statistics
# file beside its VCF (format fields: driver, threads, data dir, raw VCF, output).
FILTER = ("{driver} -t {threads} -r {d}/ref.fa --algo TNfilter -v {raw} --tumor_sample TUMOR --normal_sample NORMAL"
          " {out}")


def make_dataset(build, start, length, tc, nc):
    tag = hashlib.sha1(open(os.path.join(HERE, "dataset.py"), "rb").read()).hexdigest()[:8]
    d = os.path.join(build, "bench-data", "somatic-%d-%d-%gx-%gx-%s" % (start, length, tc, nc, tag))
    if not os.path.exists(os.path.join(d, "normal.bam.bai")):
        print("making the %d-base tumor/normal pair at %gx/%gx in %s ..." % (length, tc, nc, d), file=sys.stderr)
        subprocess.run([sys.executable, os.path.join(HERE, "dataset.py"), d, str(start), str(length),
                        "--tumor-coverage", "%g" % tc, "--normal-coverage", "%g" % nc], check=True)
    return d


def nearest_band(af):
    return min(BANDS, key=lambda b: abs(b - af))


def is_snv(ref, alt):
    return len(ref) == 1 and len(alt) == 1


def truth_snvs(path, snv=True):
    """(chrom, pos, ref, alt) -> band of the planted somatic SNVs (or indels:
    give the normalised file)."""
    out = {}
    r = subprocess.run(["bcftools", "query", "-f", "%CHROM\t%POS\t%REF\t%ALT\t%INFO/AF\n", path],
                       stdout=subprocess.PIPE, text=True, check=True)
    for line in r.stdout.splitlines():
        c, p, ref, alt, af = line.split("\t")
        if is_snv(ref, alt) == snv:
            out[(c, int(p), ref, alt)] = float(af)
    return out


def pass_snvs(path, af_key, sample="TUMOR", snv=True):
    """(chrom, pos, ref, alt) -> the tumor's allele fraction, for PASS (or
    unfiltered) SNV calls, or indel calls."""
    out = {}
    column = None
    with open(path) as f:
        for line in f:
            if line.startswith("##"):
                continue
            c = line.rstrip("\n").split("\t")
            if line.startswith("#"):
                column = c.index(sample)
                continue
            if c[6] not in ("PASS", ".") or is_snv(c[3], c[4]) != snv or c[4] in (".", "*"):
                continue
            keys = c[8].split(":")
            values = c[column].split(":")
            af = values[keys.index(af_key)] if af_key in keys else "."
            out[(c[0], int(c[1]), c[3], c[4])] = float(af) if af not in (".", "") else 0.0
    return out


def germline_keys(path):
    """(chrom, pos, ref, alt) of the planted germline variants, normalised alike."""
    out = set()
    with open(path) as f:
        for line in f:
            if not line.startswith("#"):
                c = line.split("\t")
                out.add((c[0], int(c[1]), c[3], c[4]))
    return out


def variant_keys(path, pass_only):
    """(chrom, pos, ref, alt) of the SNV and indel calls of a normalised VCF,
    all of them or only those with FILTER PASS."""
    out = set()
    with open(path) as f:
        for line in f:
            if line.startswith("#"):
                continue
            c = line.split("\t", 7)
            if c[4].startswith("<") or c[4] == "*" or (pass_only and c[6] != "PASS"):
                continue
            out.add((c[0], int(c[1]), c[3], c[4]))
    return out


def artifact_kinds(path):
    """(chrom, pos, ref, alt) -> kind of the planted artifacts of a normalised VCF."""
    r = subprocess.run(["bcftools", "query", "-f", "%CHROM\t%POS\t%REF\t%ALT\t%INFO/KIND\n", path],
                       stdout=subprocess.PIPE, text=True, check=True)
    out = {}
    for line in r.stdout.splitlines():
        c, pos, ref, alt, kind = line.split("\t")
        out[(c, int(pos), ref, alt)] = kind
    return out


def score_set(truth, calls):
    """calls, TP, FP, precision, recall of a call set against the truth keys."""
    tp = len(calls & truth)
    fp = len(calls) - tp
    return (len(calls), tp, fp, tp / len(calls) if calls else float("nan"), tp / len(truth) if truth else float("nan"))


def score_bands(truth, calls):
    """Per band and overall: truth, TP, FP, precision, recall, F1. A false
    call belongs to the band nearest its allele fraction."""
    rows = []
    for band in BANDS + ["all"]:
        t = [k for k, b in truth.items() if band == "all" or b == band]
        tp = sum(1 for k in t if k in calls)
        fp = sum(1 for k, af in calls.items() if k not in truth and (band == "all" or nearest_band(af) == band))
        precision = tp / (tp + fp) if tp + fp else float("nan")
        recall = tp / len(t) if t else float("nan")
        f1 = 2 * precision * recall / (precision + recall) if tp else 0.0
        rows.append((band, len(t), tp, fp, precision, recall, f1))
    return rows


def has_algo(driver, name):
    return germline.has_algo(driver, name)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default="build")
    p.add_argument("--driver")
    p.add_argument("--start", type=int, default=10000001)
    p.add_argument("--length", type=int, default=1000000)
    p.add_argument("--tumor-coverage", type=float, default=60)
    p.add_argument("--normal-coverage", type=float, default=30)
    p.add_argument("--threads", type=int, default=8)
    p.add_argument("--runs", type=int, default=3, help="wall times are the best of this many runs")
    p.add_argument("--out", default=None)
    a = p.parse_args()
    driver = os.path.abspath(a.driver or os.path.join(a.build, "variant", "src", "driver"))
    d = os.path.abspath(make_dataset(a.build, a.start, a.length, a.tumor_coverage, a.normal_coverage))
    out = os.path.abspath(a.out or os.path.join(a.build, "somatic-bench"))
    os.makedirs(out, exist_ok=True)
    print("Somatic calling, %.1f Mbp of human chr20, tumor %gx / normal %gx, 2x150 bases; load average %s"
          % (a.length / 1e6, a.tumor_coverage, a.normal_coverage, germline.load()))
    print("Cores free for %d busy processes at the start: %.1f (of %d)"
          % (a.threads, germline.free_cores(a.threads), os.cpu_count()))

    def best_run(name, cmd):
        runs = [germline.measure(cmd, os.path.join(out, "%s.%d.log" % (name, k))) for k in range(a.runs)]
        return min(runs, key=lambda m: m["wall"])

    def best_wall(name, cmd):
        return best_run(name, cmd)["wall"]

    peer_cmd = PEER[1].format(driver=driver, threads=a.threads, d=d, out=os.path.join(out, PEER[0]))
    truth = truth_snvs(os.path.join(d, "somatic.vcf.gz"))
    truth_indels = truth_snvs(score.normalised(os.path.join(d, "ref.fa"), os.path.join(d, "somatic.vcf.gz"), out,
                                               "somatic"), snv=False)
    germ = germline_keys(score.normalised(os.path.join(d, "ref.fa"), os.path.join(d, "germline.vcf.gz"), out,
                                          "germline"))
    somatic = variant_keys(score.normalised(os.path.join(d, "ref.fa"), os.path.join(d, "somatic.vcf.gz"), out,
                                            "somatic"), False)
    artifacts = artifact_kinds(score.normalised(os.path.join(d, "ref.fa"), os.path.join(d, "artifacts.vcf.gz"),
                                                out, "artifacts"))
    kinds = sorted(set(artifacts.values()))
    results = []
    filtered = []
    single = []
    for name, cmd, af_key in CALLERS:
        if not has_algo(driver, name.split("+")[0]):
            print("%s: not in this driver, skipped" % name)
            continue
        prefix = os.path.join(out, name)
        run = best_run(name, cmd.format(driver=driver, threads=a.threads, d=d, out=prefix))
        wall = run["wall"]
        peer = best_wall(PEER[0], peer_cmd)  # beside each caller, so both see the same load
        print("%s %dt: wall %.2f s, CPU %.2f s, peak RSS %.0f MiB" % (name, a.threads, wall, run["cpu"], run["rss"]))
        if name in ONE_THREAD_CALLERS:
            one = best_wall(name + ".1t", cmd.format(driver=driver, threads=1, d=d, out=prefix + ".1t"))
            peer1 = best_wall(PEER[0] + ".1t", PEER[1].format(driver=driver, threads=1, d=d,
                                                             out=os.path.join(out, PEER[0] + ".1t")))
            single.append((name, one, peer1))
        calls = pass_snvs(score.normalised(os.path.join(d, "ref.fa"), prefix + ".vcf.gz", out, name), af_key)
        results.append((name + " SNV" if name in INDEL_CALLERS else name, score_bands(truth, calls), wall, peer))
        germ_snvs = sum(1 for k in germ if len(k[2]) == 1 and len(k[3]) == 1)
        print("%s: %d of %d germline SNVs called PASS" % (name, sum(1 for k in calls if k in germ), germ_snvs))
        if name in INDEL_CALLERS:
            indels = pass_snvs(os.path.join(out, name + ".norm.vcf"), af_key, snv=False)
            results.append((name + " indel", score_bands(truth_indels, indels), None, None))
            both = {**calls, **indels}
            called = sum(1 for k in germ if k in both)
            print("%s: %d of %d germline variants (SNVs and indels) called, %.2f%%"
                  % (name, called, len(germ), 100.0 * called / len(germ)))
            strong = [k for k, af in both.items() if af >= 0.1]
            tp = sum(1 for k in strong if k in truth or k in truth_indels)
            print("%s: precision among calls with AF >= 0.1: %d of %d, %.4f"
                  % (name, tp, len(strong), tp / len(strong) if strong else float("nan")))
            if name.startswith("Pelorix"):
                print("%s: planted artifacts called PASS: %s" % (name, " ".join(
                    "%s %d/%d" % (kind, sum(1 for k, v in artifacts.items() if v == kind and k in both),
                                  sum(1 for v in artifacts.values() if v == kind)) for kind in kinds)))
        if name == "TNsnv":
            bad = subprocess.run("awk -F'\\t' 'NR > 2 && NF != 51' %s.calls.txt | wc -l" % prefix, shell=True,
                                 stdout=subprocess.PIPE, text=True, check=True).stdout.strip()
            rows = subprocess.run("tail -n +3 %s.calls.txt | wc -l" % prefix, shell=True, stdout=subprocess.PIPE,
                                  text=True, check=True).stdout.strip()
            print("TNsnv call statistics: %s rows, %s of them without 51 fields" % (rows, bad))
        if os.path.exists(prefix + ".vcf.gz.stats"):
            fprefix = prefix + ".TNfilter"
            fwall = best_wall(name + ".TNfilter", FILTER.format(driver=driver, threads=a.threads, d=d,
                                                                raw=prefix + ".vcf.gz", out=fprefix + ".vcf.gz"))
            raw = variant_keys(score.normalised(os.path.join(d, "ref.fa"), prefix + ".vcf.gz", out, name + ".raw"),
                               False)
            kept = variant_keys(score.normalised(os.path.join(d, "ref.fa"), fprefix + ".vcf.gz", out,
                                                 name + ".TNfilter"), True)
            filtered.append((name, raw, kept, fwall, wall))

    print()
    print("%-19s %5s %6s %5s %5s %9s %7s %7s" % ("caller", "band", "truth", "TP", "FP", "precision", "recall", "F1"))
    for name, bands, _, _ in results:
        for band, t, tp, fp, pr, rc, f1 in bands:
            print("%-19s %5s %6d %5d %5d %9.4f %7.4f %7.4f" % (name, band, t, tp, fp, pr, rc, f1))
    print("(PASS or unfiltered calls after bcftools norm; a false call counts in the band nearest its tumor allele"
          " fraction)")
    if filtered:
        print()
        print("%-28s %6s %5s %5s %9s %7s   %s" % ("calls", "calls", "TP", "FP", "precision", "recall",
                                                  "artifacts called: " + " ".join(kinds)))
        for name, raw, kept, _, _ in filtered:
            for what, calls in (("raw", raw), ("TNfilter PASS", kept)):
                n, tp, fp, pr, rc = score_set(somatic, calls)
                per_kind = " ".join("%d/%d" % (sum(1 for k, v in artifacts.items() if v == kind and k in calls),
                                               sum(1 for v in artifacts.values() if v == kind)) for kind in kinds)
                print("%-28s %6d %5d %5d %9.4f %7.4f   %s" % (name + " " + what, n, tp, fp, pr, rc, per_kind))
            rr, kr = score_set(somatic, raw)[4], score_set(somatic, kept)[4]
            print("%s: TNfilter PASS recall over raw recall %.4f (target at least 0.95)" % (name, kr / rr if rr else 0))
        print("(SNVs and indels after bcftools norm, against the planted somatic set; raw: every record)")
    print()
    print("%-44s %10s %10s %8s" % ("what", "ours", "peer", "ratio"))
    for name, _, wall, peer in results:
        if wall is not None:
            print(germline.line("%s %dt wall s / Haplotyper %dt (tumor BAM)" % (name.split()[0], a.threads, a.threads),
                                wall, peer))
    for name, one, peer1 in single:
        print(germline.line("%s 1t wall s / Haplotyper 1t (tumor BAM)" % name, one, peer1))
    for name, _, _, fwall, wall in filtered:
        print(germline.line("TNfilter %dt wall s / %s %dt (target 0.05)" % (a.threads, name, a.threads), fwall, wall))
    print("load average at the end: %s" % germline.load())


if __name__ == "__main__":
    main()
