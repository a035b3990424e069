#!/usr/bin/python3
"""Reference numbers for GaussianMixtureModel_test's MatchesTextbookUpdates: the
random start and variational Bayes EM of the recalibration mixture on 20
rows, written from the textbook updates (Bishop, PRML 10.2) in numpy, with
no code in common with the C++ model. Prints the C++ table rows.

    /usr/bin/python3 variant/test/algo/vqsr/gmm_reference.py
"""
import math

import numpy as np

ROWS = [
    [-1.20, 0.35], [-0.95, 0.10], [-1.40, 0.60], [-1.05, 0.45], [-1.30, 0.05],
    [-0.80, 0.30], [-1.15, 0.80], [0.90, -1.10], [1.25, -0.70], [1.05, -1.35],
    [0.70, -0.95], [1.40, -1.20], [1.10, -0.60], [0.85, -1.45], [0.10, 1.60],
    [0.35, 1.95], [-0.15, 1.40], [0.25, 1.25], [0.05, 2.10], [3.00, 3.00],
]
SEED = 5
K = 3
KMEANS_PASSES = 3
SHRINKAGE, DIRICHLET, PRIOR_COUNTS = 1.0, 0.001, 20.0


def digamma(x):
    """By the recurrence up to 10, then the asymptotic series (error below 1e-13)."""
    shift = 0.0
    while x < 10:
        shift -= 1.0 / x
        x += 1
    inv = 1.0 / (x * x)
    return shift + math.log(x) - 0.5 / x - inv * (1 / 12 - inv * (1 / 120 - inv * (1 / 252 - inv * (1 / 240 - inv / 132))))


class JavaRandom:
    MULT, ADD, MASK = 0x5DEECE66D, 0xB, (1 << 48) - 1

    def __init__(self, seed):
        self.seed = (seed ^ self.MULT) & self.MASK

    def next(self, bits):
        self.seed = (self.seed * self.MULT + self.ADD) & self.MASK
        return self.seed >> (48 - bits)

    def next_double(self):
        return ((self.next(26) << 27) + self.next(27)) * 2.0 ** -53

    def next_boolean(self):
        return self.next(1) != 0


def random_mean(rng, d):
    return np.array([8 * rng.next_double() - 4 for _ in range(d)])


def random_scale(rng, d):
    low = np.zeros((d, d))
    for i in range(d):
        for j in range(i, d):
            v = 1.25 * rng.next_double() + 0.55
            if rng.next_boolean():
                v = -v
            low[j, i] = v
    return low @ low.T


def start(x, rng):
    n, d = x.shape
    means = [random_mean(rng, d) for _ in range(K)]
    for _ in range(KMEANS_PASSES):
        dist = np.array([[np.sum((m - r) ** 2) for m in means] for r in x])
        label = dist.argmin(axis=1)  # first minimum: the lower index on ties
        for k in range(K):
            members = x[label == k]
            means[k] = members.mean(axis=0) if len(members) else random_mean(rng, d)
    scales = [random_scale(rng, d) for _ in range(K)]
    return label, means, scales


def e_step(x, alpha, beta, m, w_inv, nu):
    n, d = x.shape
    log_rho = np.empty((n, K))
    for k in range(K):
        w = np.linalg.inv(w_inv[k])
        e_log_det = sum(digamma((nu[k] + 1 - i) / 2) for i in range(1, d + 1)) + d * np.log(2) + np.log(
            np.linalg.det(w))
        e_log_pi = digamma(alpha[k]) - digamma(sum(alpha))
        diff = x - m[k]
        quad = d / beta[k] + nu[k] * np.einsum("ni,ij,nj->n", diff, w, diff)
        log_rho[:, k] = e_log_pi + 0.5 * e_log_det - 0.5 * quad
    log_rho -= log_rho.max(axis=1, keepdims=True)
    r = np.exp(log_rho)
    return r / r.sum(axis=1, keepdims=True)


def m_step(x, r):
    d = x.shape[1]
    m0, w0_inv = np.zeros(d), np.eye(d) / 200
    alpha, beta, m, w_inv, nu, n_k = [], [], [], [], [], []
    for k in range(K):
        nk = r[:, k].sum() + 1e-10
        xbar = r[:, k] @ x / nk
        scatter = (r[:, k, None] * (x - xbar)).T @ (x - xbar)
        n_k.append(nk)
        alpha.append(DIRICHLET + nk)
        beta.append(SHRINKAGE + nk)
        m.append((SHRINKAGE * m0 + nk * xbar) / (SHRINKAGE + nk))
        w_inv.append(w0_inv + scatter + SHRINKAGE * nk / (SHRINKAGE + nk) * np.outer(xbar - m0, xbar - m0))
        nu.append(PRIOR_COUNTS + nk)
    return alpha, beta, m, w_inv, nu, np.array(n_k)


def final_step(x, r):
    d = x.shape[1]
    n_k = np.maximum(r.sum(axis=0), 1e-10)
    means, covs = [], []
    for k in range(K):
        xbar = r[:, k] @ x / n_k[k]
        cov = (r[:, k, None] * (x - xbar)).T @ (x - xbar) / n_k[k]
        for _ in range(d):
            if np.all(np.linalg.eigvalsh(cov) > 0):
                break
            cov = cov + 1e-4 * np.eye(d)
        means.append(xbar)
        covs.append(cov)
    return means, covs, np.log10(n_k / n_k.sum())


def fit(iterations):
    x = np.array(ROWS)
    rng = JavaRandom(SEED)
    label, m, w_inv = start(x, rng)
    d = x.shape[1]
    alpha, beta, nu = [DIRICHLET] * K, [SHRINKAGE] * K, [PRIOR_COUNTS] * K
    for _ in range(iterations):
        r = e_step(x, alpha, beta, m, w_inv, nu)
        alpha, beta, m, w_inv, nu, n_k = m_step(x, r)
    means, covs, weights = final_step(x, r)
    return label, means, covs, weights, nu, beta, alpha


def cpp(v):
    return "%.17g" % v


def main():
    for iterations in (1, 2):
        label, means, covs, weights, nu, beta, alpha = fit(iterations)
        print("// %d EM iteration(s)" % iterations)
        print("{%d, {%s}," % (iterations, ", ".join(str(v) for v in label)))
        print(" {%s}," % ", ".join(cpp(v) for v in weights))
        print(" {%s}," % ", ".join(cpp(v) for mu in means for v in mu))
        print(" {%s}," % ", ".join(cpp(v) for c in covs for v in c.flatten()))
        print(" {%s}}," % ", ".join(cpp(v) for t in zip(nu, beta, alpha) for v in t))


if __name__ == "__main__":
    main()
