#!/usr/bin/env python3
"""The recalibration's Gaussian mixture beside sklearn's GaussianMixture
(full covariances, the same K), on two matrices:

 (a) the standardised QD, MQ, FS, SOR, MQRankSum and ReadPosRankSum of the
     Haplotyper calls at the germline benchmark's planted sites (complete
     rows only; bench/germline/dataset.py makes the sample), each value
     spread over its printing step (see germline_rows);
 (b) a synthetic 1M x 6 mixture of 4 Gaussians (fixed seed).

Each is split into a training and a held-out part (fixed seed). Prints the
mean held-out log-likelihood per row (natural log) of both fits (on (a) the
mean over several seeds, their spread, and the score of the start that fits
the training rows best, as sklearn's n_init picks), and on (b) the fit wall time of ours at 1 and N
threads as a ratio to sklearn's at the same OMP_NUM_THREADS (sklearn's numpy here runs Debian's reference BLAS, which
has no threads: only its k-means start uses OpenMP).
"""
import argparse
import os
import shlex
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "germline"))
import germline  # noqa: E402

ANNOTATIONS = ["QD", "MQ", "FS", "SOR", "MQRankSum", "ReadPosRankSum"]
SKLEARN = r"""
import sys, time
import numpy as np
from sklearn.mixture import GaussianMixture
d, k = int(sys.argv[1]), int(sys.argv[2])
x = np.fromfile(sys.argv[3]).reshape(-1, d)
y = np.fromfile(sys.argv[4]).reshape(-1, d)
t0 = time.monotonic()
g = GaussianMixture(n_components=k, covariance_type="full", random_state=int(sys.argv[5])).fit(x)
print("fit_seconds %.6f" % (time.monotonic() - t0))
print("heldout_loglik %.6f" % g.score(y))
print("train_loglik %.6f" % g.score(x))
print("iterations %d" % g.n_iter_)
"""


def load():
    return " ".join(open("/proc/loadavg").read().split()[:3])


def sh(cmd):
    return subprocess.run(["bash", "-o", "pipefail", "-c", cmd], check=True, stdout=subprocess.PIPE,
                          text=True).stdout


def germline_rows(args, work):
    data = germline.dataset(args.build, args.start, args.length)
    vcf = os.path.join(work, "calls.vcf.gz")
    sh("%s -t %d -r %s -i %s --algo Haplotyper %s 2>%s" % (
        shlex.quote(args.driver), args.threads, shlex.quote(data + "/ref.fa"), shlex.quote(data + "/reads.bam"),
        shlex.quote(vcf), shlex.quote(os.path.join(work, "haplotyper.log"))))
    truth = set(sh("bcftools query -f '%%CHROM\\t%%POS\\n' %s" % shlex.quote(data + "/truth.vcf.gz")).split("\n"))
    fields = "\\t".join("%%INFO/%s" % a for a in ANNOTATIONS)
    rows, calls = [], 0
    decimals = [0] * len(ANNOTATIONS)
    for line in sh("bcftools query -f '%%CHROM\\t%%POS\\t%s\\n' %s" % (fields, shlex.quote(vcf))).splitlines():
        calls += 1
        f = line.split("\t")
        if "\t".join(f[:2]) not in truth or "." in f[2:]:
            continue
        rows.append([float(v) for v in f[2:]])
        for j, v in enumerate(f[2:]):
            decimals[j] = max(decimals[j], len(v.partition(".")[2]))
    x = np.array(rows)
    # Dequantised: the VCF prints few decimals and simulated reads give
    # many exact ties (MQ 60, MQRankSum 0), where a density has no finite
    # maximum and the scores would compare regularisations, not fits. Each
    # value is spread uniformly over its printing step.
    step = np.array([10.0 ** -d for d in decimals])
    x = x + (np.random.RandomState(11).uniform(-0.5, 0.5, x.shape) * step)
    x = (x - x.mean(axis=0)) / x.std(axis=0)
    print("germline sites: %d calls, %d at planted sites with all of %s" % (calls, len(x), ",".join(ANNOTATIONS)),
          file=sys.stderr)
    return x


def synthetic_rows(n):
    rng = np.random.RandomState(2024)
    k, d = 4, 6
    means = rng.uniform(-3, 3, (k, d))
    covs = []
    for _ in range(k):
        a = rng.normal(0, 0.6, (d, d))
        covs.append(a @ a.T + 0.2 * np.eye(d))
    z = rng.choice(k, n, p=[0.4, 0.3, 0.2, 0.1])
    x = np.empty((n, d))
    for c in range(k):
        at = np.where(z == c)[0]
        x[at] = rng.multivariate_normal(means[c], covs[c], len(at))
    return x


def split(x, work, name, heldout_share):
    order = np.random.RandomState(7).permutation(len(x))
    cut = int(len(x) * (1 - heldout_share))
    train, test = os.path.join(work, name + ".train.f64"), os.path.join(work, name + ".test.f64")
    x[order[:cut]].astype("<f8").tofile(train)
    x[order[cut:]].astype("<f8").tofile(test)
    return train, test, cut, len(x) - cut


def parse(text):
    out = {}
    for line in text.splitlines():
        key, value = line.split()
        out[key] = value if key == "digest" else float(value)
    return out


def ours(args, k, threads, train, test, seed=0):
    return parse(sh("%s 6 %d %d %s %s %d" % (shlex.quote(args.bench), k, threads, train, test, seed + 1)))


def sklearn(k, threads, train, test, seed=0):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS=str(threads))
    r = subprocess.run(["/usr/bin/python3", "-c", SKLEARN, "6", str(k), train, test, str(seed)], env=env,
                       check=True, stdout=subprocess.PIPE, text=True)
    return parse(r.stdout)


def best(runs, f):
    results = [f() for _ in range(runs)]
    return min(results, key=lambda r: r["fit_seconds"])


def line(what, a, b, last):
    print("%-58s %10.4f %10.4f %8.3f" % (what, a, b, last))


def fit_quality(args, name, x, k, seeds):
    """Held-out log-likelihood over seeds: EM finds local optima, and on
    small, lumpy data which one a start reaches moves the score more than
    the method does. Prints the mean over the starts, their spread (best
    minus worst held-out score) and, as sklearn's n_init does, the held-out
    score of the start that fits the training rows best."""
    with tempfile.TemporaryDirectory() as work:
        train, test, n_train, n_test = split(x, work, name, 0.2)
        o = [ours(args, k, 1, train, test, s) for s in range(seeds)]
        p = [sklearn(k, 1, train, test, s) for s in range(seeds)]
    held = lambda runs: [r["heldout_loglik"] for r in runs]  # noqa: E731
    print("  %s K=%d, %d training rows, %d held-out; per seed: ours %s; sklearn %s"
          % (name, k, n_train, n_test, " ".join("%.3f" % v for v in held(o)), " ".join("%.3f" % v for v in held(p))),
          file=sys.stderr)
    line("%s K=%d held-out loglik/row, mean of %d seeds (diff)" % (name, k, seeds), np.mean(held(o)),
         np.mean(held(p)), np.mean(held(o)) - np.mean(held(p)))
    line("%s K=%d held-out spread over the %d seeds (diff)" % (name, k, seeds), np.ptp(held(o)), np.ptp(held(p)),
         np.ptp(held(o)) - np.ptp(held(p)))
    bo, bp = (max(runs, key=lambda r: r["train_loglik"]) for runs in (o, p))
    line("%s K=%d held-out of the best-fitting start (diff)" % (name, k), bo["heldout_loglik"], bp["heldout_loglik"],
         bo["heldout_loglik"] - bp["heldout_loglik"])


def fit_speed(args, name, x, k):
    """Fit wall time at 1 and N threads (best of runs) and the held-out score
    of the first seed; the digests show the N-thread model is the 1-thread
    one bit for bit."""
    with tempfile.TemporaryDirectory() as work:
        train, test, n_train, n_test = split(x, work, name, 0.2)
        print("  %s: %d training rows, %d held-out, K = %d" % (name, n_train, n_test, k), file=sys.stderr)
        digests = set()
        for t in (1, args.threads):
            o = best(args.runs, lambda: ours(args, k, t, train, test))
            p = best(args.runs, lambda: sklearn(k, t, train, test))
            digests.add(o["digest"])
            if t == 1:
                line("%s K=%d held-out loglik/row (diff)" % (name, k), o["heldout_loglik"], p["heldout_loglik"],
                     o["heldout_loglik"] - p["heldout_loglik"])
            line("%s K=%d fit wall s, %d thread(s) (ratio)" % (name, k, t), o["fit_seconds"], p["fit_seconds"],
                 o["fit_seconds"] / p["fit_seconds"])
            print("  %d thread(s): ours %d components above 1e-3, fit CPU %.1f s; sklearn %d iterations; load %s"
                  % (t, o["weights_nonzero"], o["fit_cpu_seconds"], p["iterations"], load()), file=sys.stderr)
        print("%s: our model identical at 1 and %d threads: %s" % (name, args.threads,
                                                                 "yes" if len(digests) == 1 else "NO"))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default="build")
    p.add_argument("--threads", type=int, default=8)
    p.add_argument("--start", type=int, default=10000001)
    p.add_argument("--length", type=int, default=8000000, help="bases of the germline sample")
    p.add_argument("--rows", type=int, default=1000000, help="training rows of the synthetic mixture")
    p.add_argument("--runs", type=int, default=3, help="timed runs, the best kept")
    p.add_argument("--seeds", type=int, default=10, help="starts per tool on the germline matrix")
    p.add_argument("--quality-only", action="store_true", help="only the germline fits, not the timed synthetic one")
    a = p.parse_args()
    a.driver = os.path.join(a.build, "variant", "src", "driver")
    a.bench = os.path.join(a.build, "bench", "gmm_bench")
    print("load average at the start: %s" % load())
    print("%-58s %10s %10s %8s" % ("what", "ours", "sklearn", "ratio"))
    with tempfile.TemporaryDirectory() as work:
        x = germline_rows(a, work)
    for k in (4, 8):
        fit_quality(a, "germline", x, k, a.seeds)
    # The held-out fifth on top of the training rows.
    if not a.quality_only:
        fit_speed(a, "synthetic", synthetic_rows(a.rows * 5 // 4), 4)
    print("load average at the end: %s" % load())


if __name__ == "__main__":
    main()
