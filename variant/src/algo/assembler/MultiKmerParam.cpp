#include "algo/assembler/MultiKmerParam.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>

#include "base/log10_tables.h"

double log10BinomialBelow(int n, double q, int p)
{
    const double log10q = std::log10(q);
    double sum = log10_binomial_prob(n, 0, log10q);
    // More than n successes have probability 0; their terms would be NaN.
    const int terms = p < n + 1 ? p : n + 1;
    for (int i = 1; i < terms; ++i)
        sum = log10_add(sum, log10_binomial_prob(n, i, log10q));
    return sum;
}

bool MultiKmerParam::init(int minKmerSize, int pruneFactor, MultiKmerParam& out, double alleleFraction,
                          double missingRate, double readLength)
{
    out.alleleFraction = alleleFraction;
    out.missingRate = missingRate;
    out.log10MissingRate = std::log10(missingRate);
    if (!(minKmerSize < readLength) || !(missingRate > 0 && missingRate < 1))
        return false;

    const double q = alleleFraction * (readLength - minKmerSize) / readLength;
    // The first d of 10, 15, 20, ... with P(X < pruneFactor) below the rate.
    // That probability only falls as d grows, and it is 1 while d is below
    // the prune factor; so the search starts there and doubles its step
    // until it passes, then halves the gap: a linear scan summing up to
    // prune-factor terms per step took hours for factors in the millions.
    // A NaN probability never passes.
    auto passes = [&](int64_t d) {
        return log10BinomialBelow(static_cast<int>(d), q, pruneFactor) < out.log10MissingRate;
    };
    constexpr int64_t kLast = INT_MAX / 5 * 5; // no depth past it
    int64_t fail = 5, d = 10;
    if (pruneFactor > d)
        d += (int64_t{pruneFactor} - d + 4) / 5 * 5;
    if (d > kLast)
        return false;
    for (int64_t step = 5; !passes(d); step *= 2) {
        if (d == kLast)
            return false;
        fail = d;
        d = std::min(kLast, d + step);
    }
    while (d - fail > 5) {
        const int64_t mid = fail + (d - fail) / 10 * 5;
        (passes(mid) ? d : fail) = mid;
    }
    out.minDepth = static_cast<int>(d);

    // Phi(z) = erfc(-z / sqrt 2) / 2. Once Phi rounds to 1 a larger z
    // cannot get closer to a rate below the double's resolution.
    auto phi = [](double z) { return std::erfc(-z / std::sqrt(2.0)) / 2; };
    double z = 3.0;
    if (!(phi(z) > 1 - missingRate)) {
        do
            z += 0.2;
        while (!(phi(z) > 1 - missingRate) && phi(z) < 1);
    }
    out.zThreshold = z;
    return true;
}
