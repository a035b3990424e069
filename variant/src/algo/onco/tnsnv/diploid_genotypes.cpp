/*
 * Picks genotype log10 likelihoods out of the ten-entry order of genotypeTable, finds the best one
 * and adds two log10 values.
 */
#include "algo/onco/tnsnv/diploid_genotypes.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "algo/onco/tnsnv/SnvQualTables.h"
#include "base/log10_tables.h"

GenotypeSplit splitGenotypeLikelihoods(const double gl[10], int r, int a)
{
    GenotypeSplit s;
    for (int g = 0; g < kDiploidGenotypes; ++g) {
        const int a1 = baseIndexTable[static_cast<uint8_t>(genotypeTable[2 * g])];
        const int a2 = baseIndexTable[static_cast<uint8_t>(genotypeTable[2 * g + 1])];
        if (a1 == r && a2 == r)
            s.homRef = gl[g];
        else if (a1 == a && a2 == a)
            s.homAlt = gl[g];
        else if ((a1 == r && a2 == a) || (a1 == a && a2 == r))
            s.het = gl[g];
    }
    return s;
}

int bestGenotype(const double gl[10])
{
    int best = 0;
    double top = -std::numeric_limits<double>::infinity();
    for (int g = 0; g < kDiploidGenotypes; ++g) {
        // top follows the true maximum and not gl[best], so a chain of near-ties cannot drift
        // downwards step by step.
        if (gl[g] >= top - 1e-8)
            best = g;
        top = std::max(top, gl[g]);
    }
    return best;
}

double log10SumPair(double a, double b)
{
    const double hi = std::max(a, b), lo = std::min(a, b);
    // lo - hi is at most 0, so the power stays within 0 and 1; -1 and -1 give about -0.699.
    return hi + std::log10(1 + pow10_d(lo - hi));
}
