#!/usr/bin/env python3
"""Prints the Chebyshev coefficient tables of special_functions.cpp.

Digamma: psi(1 + y) on 0 <= y <= 1 in the variable 2y - 1, and
psi(x) - ln(x) + 1/(2x) for x >= 10 in the variable 200/x^2 - 1 (first
coefficient halved, as DCSEVL sums).
Inverse error function (Strecok 1968), first coefficient counted in full:
  A: erfinv(a)/a,  a <= 0.8, in 2(a/0.8)^2 - 1
  B, C: erfinv(a)/w with w = sqrt(-ln(1 - a^2)), linear in w over
        1 - a in [0.0025, 0.2] and [5e-16, 0.0025]
  D: the same for 1 - a in [1e-300, 5e-16], linear in 1/sqrt(w).
Digamma near its positive root: psi(1.5 + t) / (1.5 + t - root) on
|t| <= 0.5 as 1 + P(t) / Q(t) from a (7, 7) Pade approximant, Q(0) = 1.
Needs python3-mpmath. Coefficients are exact to well beyond double precision.
"""
from mpmath import (mp, mpf, cos, pi, digamma, log, sqrt, exp, erfc, erfinv, findroot, nstr,
                    polygamma, factorial, pade)

mp.dps = 50
NODES = 256


def cheb(f, n):
    nodes = [cos(pi * (j + mpf(1) / 2) / NODES) for j in range(NODES)]
    vals = [f(t) for t in nodes]
    return [2 * sum(vals[j] * cos(pi * k * (j + mpf(1) / 2) / NODES) for j in range(NODES)) / NODES
            for k in range(n)]


def erfcinv(c):
    return findroot(lambda y: log(erfc(y)) - log(c), sqrt(-log(c)))


def w_of(c):
    return sqrt(-log(c * (2 - c)))


def over_w(w_of_t):
    def f(t):
        w = w_of_t(t)
        e = exp(-w * w)
        return erfcinv(e / (1 + sqrt(1 - e))) / w
    return f


def linear(lo, hi):  # t = -1 at hi, t = 1 at lo
    return lambda t: ((hi + lo) + t * (lo - hi)) / 2


def emit(name, cs):
    print("const double %s[%d] = {" % (name, len(cs)))
    for c in cs:
        print("    %s," % nstr(c, 22, min_fixed=1, max_fixed=0))
    print("};")


psics = cheb(lambda t: digamma(1 + (t + 1) / 2), 42)
apsics = cheb(lambda t: (lambda x: digamma(x) - log(x) + 1 / (2 * x))(10 / sqrt((t + 1) / 2)), 16)
emit("kPsiCs", psics)
emit("kAsymptoticPsiCs", apsics)

w02, w0025, w5e16, w1e300 = (w_of(mpf(s)) for s in ("0.2", "0.0025", "5e-16", "1e-300"))
s_lo, s_hi = 1 / sqrt(w5e16), 1 / sqrt(w1e300)
series = {
    "kErfinvA": cheb(lambda t: (lambda a: erfinv(a) / a)(mpf("0.8") * sqrt((t + 1) / 2)), 40),
    "kErfinvB": cheb(over_w(linear(w02, w0025)), 40),
    "kErfinvC": cheb(over_w(linear(w0025, w5e16)), 40),
    "kErfinvD": cheb(over_w(lambda t: 1 / (((s_lo + s_hi) + t * (s_hi - s_lo)) / 2) ** 2), 40),
}
for name, cs in series.items():
    cs[0] /= 2  # counted in full
    # Keep the terms down to 1e-21: the evaluation uses those above 2^-54.
    keep = next(i for i, c in enumerate(cs) if abs(c) < mpf("1e-21")) + 1
    emit(name, cs[:keep])

# Taylor coefficients at 1.5 of (psi(x) - psi(root)) / (x - root), then the
# Pade approximant; the root and its low part are printed for the sum of two
# doubles.
root = findroot(digamma, mpf("1.46"), tol=mpf(10) ** -45)
taylor = [polygamma(n, mpf("1.5")) / factorial(n) for n in range(60)]
t0 = root - mpf("1.5")
ratio = [sum(taylor[m] * t0 ** (m - 1 - i) for m in range(i + 1, len(taylor))) for i in range(15)]
p, q = pade(ratio, 7, 7)
# The ratio is near 1: summing 1 and a small P / Q last keeps its rounding small.
emit("kPsiRootP", [a - b for a, b in zip(p, q)])
emit("kPsiRootQ", q)
hi = float(root)
print("root %r + %r" % (hi, float(root - mpf(hi))))
