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

struct AlleleCount;

// A sample takes part in the informative-only computations when the sum of
// its log10 likelihoods is below -0.1 (or NaN); flatter ones carry no
// evidence.
bool isInformative(const std::vector<double>& gl);

// The coalescent model: an exact programme over the total alternate-allele
// count k with log10 priors indexed by k (at least one per chromosome plus
// one). Multi-allelic sites take one alternate allele at a time against the
// rest, then rank the alleles to share out the prior.

// Every taking-part sample diploid. One alternate allele goes straight to
// biallelic_diploid_compute; more are collapsed per allele.
namespace af_diploid {
void compute(int alts, const std::vector<GenotypeLikelihoods>& samples,
             const std::vector<double>& log10Priors, AlleleFrequencyResult& result);
}
// Any ploidies.
namespace af_omniploid {
void compute(int alts, const std::vector<GenotypeLikelihoods>& samples,
             const std::vector<double>& log10Priors, AlleleFrequencyResult& result);
}

// One alternate allele, likelihoods (hom-ref, het, hom-alt). Without
// informativeOnly every sample with likelihoods takes part.
void biallelic_diploid_compute(const std::vector<GenotypeLikelihoods>& samples,
                               const std::vector<double>& log10Priors,
                               AlleleFrequencyResult& result, bool informativeOnly);
// One alternate allele, ploidy + 1 likelihoods per sample (by alternate
// copies); informative samples only.
void biallelic_omniploid_compute(const std::vector<GenotypeLikelihoods>& samples,
                                 const std::vector<double>& log10Priors,
                                 AlleleFrequencyResult& result);

// The multinomial model: allele frequencies by expectation maximisation
// under a Dirichlet prior of per-allele pseudo-counts (reference first).
void multinomial_compute(int nAlts, const std::vector<GenotypeLikelihoods>& samples,
                         const std::vector<double>& pseudoCounts, AlleleFrequencyResult& result);

// The log10 posterior of every genotype of one sample, normalised, at each
// genotype's VCF index, given log10 allele frequencies. ac sets the number
// of alleles (its counts' size) and is used to walk the genotypes.
void genotype_log10_posteriors(double* out, const double* log10Freqs,
                               const std::vector<double>& gl, int ploidy, AlleleCount& ac);

#endif
