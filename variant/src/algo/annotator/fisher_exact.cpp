#include "algo/annotator/fisher_exact.h"

#include <algorithm>
#include <cmath>

#include "base/log10_tables.h"

namespace {

// Hypergeometric probability of a table with its margins.
double tableProbability(int64_t a, int64_t b, int64_t c, int64_t d)
{
    auto L = [](int64_t n) { return log10_factorial(static_cast<int>(n)); };
    const double l =
        L(a + b) + L(c + d) + L(a + c) + L(b + d) - L(a) - L(b) - L(c) - L(d) - L(a + b + c + d);
    return std::exp(M_LN10 * l);
}

// Sums the tables reached from (a, b, c, d) by steps of (s, -s, -s, s) whose
// probability is at most limit; all: whether every one of them was.
double sideSum(int64_t a, int64_t b, int64_t c, int64_t d, int64_t s, double limit, bool& all)
{
    double sum = 0;
    all = true;
    for (;;) {
        a += s;
        b -= s;
        c -= s;
        d += s;
        if (a < 0 || b < 0 || c < 0 || d < 0)
            return sum;
        const double p = tableProbability(a, b, c, d);
        if (p <= limit)
            sum += p;
        else
            all = false;
    }
}

} // namespace

std::pair<double, double> fisherExactTest(int32_t target, int32_t table[4], bool oneSided)
{
    const int64_t n = int64_t{table[0]} + table[1] + table[2] + table[3];
    if (n > 2 * int64_t{target})
        for (int i = 0; i < 4; i++)
            table[i] = static_cast<int32_t>(int64_t{table[i]} * target / n);
    const int64_t a = table[0], b = table[1], c = table[2], d = table[3];
    const double pObs = tableProbability(a, b, c, d);
    const double limit = pObs * (1 + 1e-10);
    bool all1, all2;
    const double sum1 = sideSum(a, b, c, d, -1, limit, all1);
    const double sum2 = sideSum(a, b, c, d, +1, limit, all2);
    double p;
    if (!oneSided)
        p = pObs + sum1 + sum2;
    else if (!all1)
        p = pObs + sum2;
    else if (!all2)
        p = pObs + sum1;
    else
        p = pObs + std::min(sum1, sum2);
    return {std::min(1.0, p), p};
}
