#!/usr/bin/python3
"""Reference values for the somatic statistics tests, computed independently
with scipy (Debian python3-scipy: digamma, gammaln, binom).

Run with the system python (the one that sees python3-scipy):
    /usr/bin/python3 variant/test/algo/onco/reference_values.py
It prints the two C++ tables pasted into SomaticLikelihoodModel_test.cpp
(kModelCases) and tnsnv/PowerCalc_test.cpp (kPowerCases)."""
import math

from scipy.special import digamma, gammaln
from scipy.stats import binom

LOG10E = math.log10(math.e)
MASK = (1 << 64) - 1


def uniforms(seed):
    """The tests' generator: a 64-bit LCG, the top 53 bits as [0, 1)."""
    x = seed
    while True:
        x = (x * 6364136223846793005 + 1442695040888963407) & MASK
        yield (x >> 11) * 2.0 ** -53


def log10_matrix(seed, n_read, n_allele, scale):
    g = uniforms(seed)
    return [-scale * next(g) for _ in range(n_read * n_allele)]


def fit(n_read, n_allele, lin, prior):
    post = [1.0] * n_allele
    while True:
        s = digamma(sum(post))
        w = [math.exp(digamma(p) - s) for p in post]
        counts = [0.0] * n_allele
        for r in range(n_read):
            u = [w[a] * lin[r * n_allele + a] for a in range(n_allele)]
            total = sum(u)
            for a in range(n_allele):
                counts[a] += u[a] / total
        nxt = [counts[a] + prior[a] for a in range(n_allele)]
        change = sum(abs(nxt[a] - post[a]) for a in range(n_allele))
        post = nxt
        if change < 0.001 * sum(nxt):
            return post


def dirichlet_log_constant(alpha):
    return gammaln(sum(alpha)) - sum(gammaln(v) for v in alpha)


def evidence(n_read, n_allele, log10, prior):
    lin = [10.0 ** x for x in log10]
    alpha = fit(n_read, n_allele, lin, prior)
    s = digamma(sum(alpha))
    w = [math.exp(digamma(v) - s) for v in alpha]
    e = 0.0
    for r in range(n_read):
        u = [w[a] * lin[r * n_allele + a] for a in range(n_allele)]
        rho = [v / sum(u) for v in u]
        lik = sum(rho[a] * log10[r * n_allele + a] for a in range(n_allele))
        ent = sum(p * math.log10(p) for p in rho if p >= 1e-8)
        e += lik - ent
    return (dirichlet_log_constant(prior) - dirichlet_log_constant(alpha)) * LOG10E + e, alpha


def odds(n_read, n_allele, log10):
    full, _ = evidence(n_read, n_allele, log10, [1.0] * n_allele)
    out = []
    for i in range(1, n_allele):
        reduced = [v for k, v in enumerate(log10) if k % n_allele != i]
        ev, _ = evidence(n_read, n_allele - 1, reduced, [1.0] * (n_allele - 1))
        out.append(full - ev)
    return out


def vec(values):
    return "{" + ", ".join(repr(float(v)) for v in values) + "}"


MODEL_CASES = [  # seed, reads, alleles, scale of the log10 values, prior
    (1, 10, 2, 3.0, [1.0, 1.0]),
    (2, 25, 3, 6.0, [2.0, 0.5, 0.5]),
    (3, 40, 4, 10.0, [1.0, 1.0, 1.0, 1.0]),
    (4, 7, 3, 1.0, [0.25, 1.0, 3.5]),
    (5, 60, 2, 20.0, [1.0, 0.1]),
    (6, 3, 5, 2.0, [1.0, 2.0, 1.0, 2.0, 1.0]),
]


def model_table():
    print("const ModelCase kModelCases[] = {")
    for seed, n, a, scale, prior in MODEL_CASES:
        log10 = log10_matrix(seed, n, a, scale)
        ev, post = evidence(n, a, log10, prior)
        print(f"    {{{seed}, {n}, {a}, {scale!r}, {vec(prior)},\n"
              f"     {vec(post)},\n     {ev!r},\n     {vec(odds(n, a, log10))}}},")
    print("};")


def count_log_odds(n, k, e, cap):
    f = k / n
    g = cap if cap < f else f
    ref = lambda x: (1 - e) * (1 - x) + e * x
    alt = lambda x: x * (1 - e) + (1 - x) * e
    return (k * math.log10(alt(f)) + (n - k) * math.log10(ref(f))) - \
           (k * math.log10(alt(g)) + (n - k) * math.log10(ref(g)))


def threshold(n, e, cap, lod):
    prev = 0.0
    for k in range(n + 1):
        l = count_log_odds(n, k, e, cap)
        if l >= lod:
            return k, 1 - (lod - prev) / (l - prev)
        prev = l
    return -1, 0.0


def tail_power(n, k, r, p):
    if k < 0:
        return 0.0
    return binom.sf(k - 1, n, p) + (r * binom.pmf(k - 1, n, p) if k > 0 else 0.0)


def normal_power(n, e, lod):
    h = math.log10(0.5 * (1 - e) + 0.5 * e)
    prev = 0.0
    for i in range(n + 1):
        v = (n - i) * math.log10(e) + i * math.log10(1 - e) - ((n - i) * h + i * h)
        if v >= lod:
            p = binom.cdf(n - i, n, e)
            if i > 0:
                p += (1 - (lod - prev) / (v - prev)) * binom.pmf(n - i + 1, n, e)
            return p
        prev = v
    return 0.0


E32 = 0.0010000000474974513  # the single-precision 0.001
AF32 = 0.30000001192092896   # the single-precision 0.3
DEPTHS = [1, 8, 20, 60, 150, 300, 1000]
TUMOR = [(E32, 0.0, 6.3, AF32, True), (E32, 0.02, 6.3, AF32, True), (0.001, 0.05, 4.0, 0.1, False)]
STRAND = [(E32, 0.0, 2.0, 1.0, 0.05), (E32, 0.0, 2.0, 1.0, 0.3), (0.001, 0.0, 2.0, 0.0, 0.3)]
NORMAL = [(E32, 2.2), (E32, 3.5), (0.01, 0.5)]


def power_table():
    print("const PowerCase kPowerCases[] = {")
    for e, cap, lod, af, in_alt in TUMOR:
        p = af * (1 - e) + (1 - af) * e if in_alt else af * (1 - e)
        vals = [tail_power(n, *threshold(n, e, cap, lod), p) for n in DEPTHS]
        print(f"    {{Calc::Tumor, {e!r}, {cap!r}, {lod!r}, {af!r}, {str(in_alt).lower()}, 0, {vec(vals)}}},")
    for e, cap, lod, share, af in STRAND:
        p = af * (1 - e) + (1 - af) * e * share
        vals = [tail_power(n, *threshold(n, e, cap, lod), p) for n in DEPTHS]
        print(f"    {{Calc::Strand, {e!r}, {cap!r}, {lod!r}, {af!r}, false, {share!r}, {vec(vals)}}},")
    for e, lod in NORMAL:
        vals = [normal_power(n, e, lod) for n in DEPTHS]
        print(f"    {{Calc::Normal, {e!r}, 0, {lod!r}, 0, false, 0, {vec(vals)}}},")
    print("};")


if __name__ == "__main__":
    model_table()
    print()
    power_table()
