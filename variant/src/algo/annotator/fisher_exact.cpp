/*
 * Computes the test by summing the probabilities of every 2x2 table that shares the observed
 * margins and is no likelier than the observed one. Starting from the observed table, one walk
 * moves counts out of cell a and the other into it, each stopping when a cell would go negative.
 * An all-zero table has no neighbours and gives 1.
 */
#include "algo/annotator/fisher_exact.h"

#include <algorithm>
#include <cmath>

#include "base/log10_tables.h"

namespace {

// Adds and subtracts log10 factorials and converts back only at the end, because the factorials
// themselves would overflow a double for counts above 170.
double tableProbability(int a, int b, int c, int d)
{
    double l = log10_factorial(a + b) + log10_factorial(c + d) + log10_factorial(a + c) +
               log10_factorial(b + d) - log10_factorial(a) - log10_factorial(b) - log10_factorial(c) -
               log10_factorial(d) - log10_factorial(a + b + c + d);
    return std::exp(M_LN10 * l);
}

} // namespace

std::pair<double, double> fisherExactTest(int32_t target, int32_t table[4], bool oneSided)
{
    const int64_t n = int64_t(table[0]) + table[1] + table[2] + table[3];
    // With target 200, {300, 100, 50, 50} has n = 500 > 400 and becomes {120, 40, 20, 20}.
    if (n > 2 * int64_t(target))
        for (int i = 0; i < 4; i++)
            table[i] = static_cast<int32_t>(int64_t(table[i]) * target / n);
    int a = table[0];
    int b = table[1];
    int c = table[2];
    int d = table[3];

    const double pObs = tableProbability(a, b, c, d);
    // The small margin lets a table of equal probability count in spite of rounding in the
    // logarithms.
    const double limit = pObs * (1 + 1e-10);

    // Tables more extreme on each side of the observed one, with the same
    // margins; only those no more likely than the observed one count.
    double sum1 = 0;
    bool all1 = true;
    for (int i = a - 1, j = b + 1, k = c + 1, l = d - 1; i >= 0 && l >= 0; i--, j++, k++, l--) {
        double p = tableProbability(i, j, k, l);
        if (p <= limit)
            sum1 += p;
        else
            all1 = false;
    }
    double sum2 = 0;
    bool all2 = true;
    for (int i = a + 1, j = b - 1, k = c - 1, l = d + 1; j >= 0 && k >= 0; i++, j--, k--, l++) {
        double p = tableProbability(i, j, k, l);
        if (p <= limit)
            sum2 += p;
        else
            all2 = false;
    }

    double p;
    // A side holding a likelier table leads over the peak, so the one-sided test takes the other
    // side. For {3, 1, 1, 3} the first walk meets 36/70, 16/70 and 1/70 against pObs = 16/70, so
    // all1 is false and p = 16/70 + 1/70; the two-sided sum is 34/70.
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
