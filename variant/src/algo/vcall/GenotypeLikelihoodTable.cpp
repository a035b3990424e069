/*
 * Precomputes log10 match probabilities for genotypes that mix reference and non-reference copies.
 * The constructor appends its rows in index order: qualities, the indel row, then the activity
 * rows.
 */
#include "algo/vcall/GenotypeLikelihoodTable.h"

#include <cmath>

#include "base/log10_tables.h"

GenotypeLikelihoodTable::GenotypeLikelihoodTable(int ploidy) : ploidy_(ploidy)
{
    starts_.reserve(kRows);
    for (int q = 0; q < 256; q++) {
        double e = pow10_d(-q / 10.0);
        addRow(ploidy, 1 - e, e / 3);
    }
    const double indelError = pow10_d(-4.5);
    addRow(ploidy, 1 - indelError, indelError);
    // Activity scoring works on at least two copies.
    const int activityPloidy = ploidy < 2 ? 2 : ploidy;
    for (int q = 0; q < 256; q++) {
        double e = pow10_d(-q / 10.0);
        addRow(activityPloidy, 1 - e, e / 3);
    }
}

void GenotypeLikelihoodTable::addRow(int p, double match, double mismatch)
{
    starts_.push_back(data_.size());
    const double logMatch = std::log10(match);
    const double logMismatch = std::log10(mismatch);
    const double logP = log10_int(p);
    data_.push_back(logMatch);
    // A read comes from any copy with equal chance, so entry j is log10(((p - j) * match + j *
    // mismatch) / p); p = 2, j = 1 gives the plain mean.
    for (int j = 1; j < p; j++)
        data_.push_back(log10_add(log10_int(p - j) + logMatch, log10_int(j) + logMismatch) - logP);
    data_.push_back(logMismatch);
}
