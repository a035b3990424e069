/*
 * Builds the triangular tables that let a permutation test stop early. For each row a search over
 * eta calls boundaryRow, which places the boundaries one by one by bisection on the hypergeometric
 * distribution and returns the error probability they give together. The search adjusts the eta
 * used per boundary until that probability is close to the requested one. Finished tables stay in
 * a function-local map, whose references remain valid when other tables are added.
 */
#include "algo/cnv/StoppingBoundaries.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <tuple>

#include "base/Exception.h"
#include "base/log10_tables.h"
#include "base/special_functions.h"

namespace {

constexpr double kLn10 = 2.302585092994046;

// ln C(x, y); the most negative double when y > x, so a product with it
// vanishes.
double lnChoose(int32_t x, int32_t y)
{
    if (y > x || y < 0)
        return -DBL_MAX;
    return log10_binomial_coeff(x, y) * kLn10;
}

double lnInt(int32_t x)
{
    return std::log(double(x));
}

} // namespace

double hypergeometricCdf(int32_t t, int32_t k, int32_t drawn, int32_t n)
{
    // With few unmarked items some marked ones must be drawn: for n = 10, k = 3, drawn = 9, x0 is
    // 2. P(X <= 1) is then 0, and the first term is C(3,2) * C(7,7) / C(10,9) = 0.3.
    const int32_t x0 = std::max(0, k + drawn - n);
    if (t < x0)
        return 0;
    if (t >= std::min(k, drawn))
        return 1;
    const auto lnC = [](int32_t a, int32_t b) {
        return logGamma(a + 1.0) - logGamma(b + 1.0) - logGamma(a - b + 1.0);
    };
    const double lnFirst = lnC(k, x0) + lnC(n - k, drawn - x0) - lnC(n, drawn);
    double term = 1;
    double sum = 1;
    for (int32_t x = x0; x < t; ++x) {
        term *= double(k - x) * double(drawn - x) / (double(x + 1) * double(n - k - drawn + x + 1));
        sum += term;
    }
    return std::min(1.0, std::exp(lnFirst) * sum);
}

int32_t boundarySearch(int32_t lo, int32_t hi, int32_t k, int32_t nperm, int32_t t, double eta)
{
    if (k > nperm)
        throw InvalidArgument("Parameter r out of range: must be <= N but got " + std::to_string(k));
    // Bisection works because the probability of seeing t or fewer marked items falls as more are
    // drawn. When the range is narrower than 2 the loop is skipped and hi comes back untested.
    while (hi - lo >= 2) {
        const int32_t mid = (lo + hi) / 2;
        if (hypergeometricCdf(t, k, mid, nperm) <= eta)
            hi = mid;
        else
            lo = mid;
    }
    return hi;
}

double boundaryRow(int32_t nperm, int32_t k, double eta, int32_t* row)
{
    const int32_t n = nperm;
    int32_t lo = 1;
    for (int32_t i = 0; i < k; ++i) {
        row[i] = boundarySearch(lo, n, k, n, i, eta);
        // Starting past this boundary keeps the row ascending until it reaches n.
        lo = row[i] + 1;
    }
    // b(i) is the 1-based boundary b_i.
    const auto b = [row](int32_t i) { return row[i - 1]; };
    const double lnAll = lnChoose(n, k);
    // The product of the given log factors with C(N - b_{m+1}, k - m) / C(N, k).
    const auto term = [&](int32_t m, double lnFactors) {
        return std::exp(lnFactors + lnChoose(n - b(m + 1), k - m) - lnAll);
    };
    double p = term(0, 0.0);
    if (k >= 2)
        p += term(1, lnInt(b(1)));
    if (k >= 3)
        p += term(2, lnChoose(b(1), 2)) + term(2, lnInt(b(1)) + lnInt(b(2) - b(1)));
    for (int32_t m = 3; m <= k - 1; ++m) {
        const int32_t b0 = b(m - 2);
        const int32_t b1 = b(m - 1);
        const int32_t b2 = b(m);
        p += term(m, lnChoose(b0, m));
        p += term(m, lnChoose(b0, m - 1) + lnInt(b2 - b0));
        p += term(m, lnChoose(b0, m - 2) + lnInt(b1 - b0) + lnInt(b2 - b1));
        p += term(m, lnChoose(b0, m - 2) + lnChoose(b1 - b0, 2));
    }
    return p;
}

const std::vector<int32_t>& stoppingBoundaries(int32_t nperm, double alpha, double eta)
{
    static std::map<std::tuple<int32_t, double, double>, std::vector<int32_t>> tables;
    std::vector<int32_t>& table = tables[{nperm, alpha, eta}];
    if (!table.empty())
        return table;
    const double rows = std::floor(double(nperm) * alpha) + 1;
    // A row longer than nperm has no boundaries: refused before the table
    // is sized.
    if (!(rows <= double(nperm))) {
        char got[64];
        snprintf(got, sizeof got, "%.0f", rows);
        throw InvalidArgument(std::string("Parameter r out of range: must be <= N but got ") + got);
    }
    const auto a = int32_t(rows);
    std::vector<int32_t> out(size_t(a) * size_t(a + 1) / 2, 0);
    // Row 1 has a closed form: with one marked item, P(none in d draws) is 1 - d / nperm. For
    // nperm = 10000 and eta = 0.05 the entry is 9500.
    out[0] = nperm - int32_t(double(nperm) * eta);
    double eta0 = eta;
    for (int32_t r = 2; r <= a; ++r) {
        int32_t* row = out.data() + size_t(r) * size_t(r - 1) / 2;
        double etaHi = 1.1 * eta0;
        double pHi = boundaryRow(nperm, r, etaHi, row);
        double etaLo = 0.25 * eta0;
        double pLo = boundaryRow(nperm, r, etaLo, row);
        // Interpolates between the two ends until they differ by at most 1%. Each boundaryRow call
        // overwrites row, so the boundaries of the last trial are the ones kept, and eta0 carries
        // over to centre the next row's bracket.
        while ((etaHi - etaLo) / etaLo > 0.01) {
            eta0 = etaLo + (eta - pLo) * (etaHi - etaLo) / (pHi - pLo);
            const double p = boundaryRow(nperm, r, eta0, row);
            if (p > eta) {
                etaHi = eta0;
                pHi = p;
            } else {
                etaLo = eta0;
                pLo = p;
            }
        }
    }
    // Stored only when complete: an exception above leaves the entry empty, and the next call
    // computes it again.
    table = std::move(out);
    return table;
}
