#ifndef VARIANT_ALGO_ONCO_SOMATICLIKELIHOODMODEL_H
#define VARIANT_ALGO_ONCO_SOMATICLIKELIHOODMODEL_H

#include <cstddef>
#include <cstdint>
#include <vector>

// How strongly one sample's reads at a site support each candidate allele
// when the sample's allele fractions are unknown: the fractions get a
// Dirichlet prior, each read comes from one allele, and the Dirichlet
// parameters are fitted by a mean-field variational iteration.
//
// Matrices are flat and read-major: the entry of read r and allele a stands
// at r * nAllele + a, allele 0 the reference. `log10Likelihoods` holds log10
// P(read | allele), `likelihoods` the same on the linear scale. Rows are not
// normalised. Output vectors are resized by the call, so they may come in
// empty. Pure functions: no state, safe on any number of threads at once;
// sums run in index order, so results are the same bit for bit everywhere.
namespace SomaticLikelihoodModel {

// psi(x) for x > 0: recursion upward to 49, then the asymptotic series.
// Fails the assertion "x > 0." for 0, negatives and NaN.
double digamma(double x);

// w_a = exp(psi(alpha_a) - psi(sum alpha)): the geometric-mean fractions of
// the Dirichlet (they do not sum to one).
void digammaWeights(const std::vector<double>& alpha, std::vector<double>& weights);
// The same as (psi(alpha_a) - psi(sum alpha)) * log10(e).
void log10DigammaWeights(const std::vector<double>& alpha, std::vector<double>& out);

// The expected number of reads from each allele under Dirichlet alpha; each
// read adds a total of one (a read whose weighted likelihoods are all zero
// adds nothing).
void expectedAlleleCounts(uint64_t nRead, uint64_t nAllele, const std::vector<double>& likelihoods,
                          const std::vector<double>& alpha, std::vector<double>& counts);

// (lgamma(sum alpha) - sum lgamma(alpha_a)) * log10(e).
double log10DirichletConstant(const std::vector<double>& alpha);

// Each read's log10 row turned into probabilities summing to one, added up
// per allele.
void sumReadPosteriors(uint64_t nRead, uint64_t nAllele, const std::vector<double>& log10Likelihoods,
                       std::vector<double>& sums);

// The iteration stops once a pass changes the pseudocounts by less than this
// share of their total (L1); it is also ended, with a warning, after
// maxPasses passes (kMaxPasses unless a test asks for fewer), which a
// converging fit never needs.
constexpr double kConvergence = 0.001;
constexpr size_t kMaxPasses = 10000;

// The fitted posterior pseudocounts, starting from all ones whatever the
// prior. A read whose weighted linear likelihoods are all zero is rescaled by
// its largest log10 value when log10Likelihoods is given (its
// responsibilities do not change) and otherwise adds nothing. Returns the
// number of passes run. nAllele 0 gives an empty posterior and no pass.
size_t fitAlleleFractions(uint64_t nRead, uint64_t nAllele, const std::vector<double>& likelihoods,
                          const std::vector<double>* log10Likelihoods,
                          const std::vector<double>& priorPseudocounts, std::vector<double>& posterior,
                          size_t maxPasses = kMaxPasses);

// fitAlleleFractions from the linear matrix alone.
void getAlleleFractionsPosterior(uint64_t nRead, uint64_t nAllele, const std::vector<double>& likelihoods,
                                 const std::vector<double>& priorPseudocounts,
                                 std::vector<double>& posterior);

// The variational lower bound of the log10 marginal likelihood of the reads.
// 0 for nAllele 0.
double log10Evidence(uint64_t nRead, uint64_t nAllele, const std::vector<double>& log10Likelihoods,
                     const std::vector<double>& likelihoods, const std::vector<double>& priorPseudocounts);

// Entry i - 1: the evidence with all alleles (prior of ones) minus the
// evidence with alt allele i removed. nAllele - 1 entries; none for nAllele
// 0 or 1.
void log10OddsPerAllele(uint64_t nRead, uint64_t nAllele, const std::vector<double>& log10Likelihoods,
                        std::vector<double>& odds);

} // namespace SomaticLikelihoodModel

#endif
