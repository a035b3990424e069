#include "algo/assembler/MultiKmerParam.h"

#include <cmath>

#include "base/log10_tables.h"

double log10BinomialBelow(int n, double q, int p)
{
    const double log10q = std::log10(q);
    double sum = log10_binomial_prob(n, 0, log10q);
    for (int i = 1; i < p; ++i)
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
    // A NaN probability never passes, so the search goes on past it.
    int d = 10;
    while (!(log10BinomialBelow(d, q, pruneFactor) < out.log10MissingRate))
        d += 5;
    out.minDepth = d;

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
