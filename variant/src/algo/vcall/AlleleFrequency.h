#ifndef VARIANT_ALGO_VCALL_ALLELEFREQUENCY_H
#define VARIANT_ALGO_VCALL_ALLELEFREQUENCY_H

#include <cstdint>
#include <vector>

// One sample's genotype log10 likelihoods in VCF genotype order for its
// ploidy and the site's alleles. An empty vector: no data for the sample.
struct GenotypeLikelihoods {
    GenotypeLikelihoods() = default;
    explicit GenotypeLikelihoods(int ploidy) : ploidy(ploidy) {}

    int ploidy = 2;
    std::vector<double> gl;
};

// The site's allele-frequency estimate. Every computation empties the two
// vectors first; the pairs (likelihood AC0/ACgt0) and (posterior AC0/ACgt0)
// are normalised so that their powers of ten add up to 1.
struct AlleleFrequencyResult {
    double log10LikelihoodAC0 = 0;
    double log10LikelihoodACgt0 = 0;
    double log10PriorAC0 = 0;
    double log10PriorACgt0 = 0;
    double log10PosteriorAC0 = 0;
    double log10PosteriorACgt0 = 0;
    // Per alternate allele: the maximum-likelihood allele count.
    std::vector<int> mleCounts;
    // Per alternate allele: log10 probability that no sample carries it.
    std::vector<double> log10PAbsent;
};

#endif
