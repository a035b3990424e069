/*
 * Models the tumor's allele counts as a weighted mixture of beta-binomial clusters, with a prior
 * for each indel length, and derives from it how likely an allele is a sequencing error or a
 * somatic variant. Data enters through accumulate, one datum for each retained ALT, and merge
 * joins separately gathered sets. The scoring methods combine cluster weights, count likelihoods
 * and TLOD; a slower path works from scratch and a column path stores terms for reuse. Weights and
 * priors are held as natural logs, and the normalising helpers take log10. The lock guards
 * log_priors alone, because even the const prior lookup may add an entry.
 */
#include "algo/onco/tnfilter/SomaticClustering.h"

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cmath>
#include <mutex>

#include "algo/onco/tnfilter/tn_record_values.h"
#include "base/Assert.h"
#include "base/Exception.h"
#include "base/errmsg.h"
#include "base/log10_tables.h"
#include "base/special_functions.h"
#include "readdata/VCFRecord.h"

namespace {

constexpr double kLog10E = 0.4342944819032518;
// Spreads the prior of a substitution over the three bases it could change to: 1e-6 becomes about
// 3.3e-7 for each.
constexpr double kLn3 = 1.0986122886681098;

double lnChoose(int n, int k)
{
    return log10_binomial_coeff(n, k) / kLog10E;
}

// The beta-binomial ln probability and the ln ratio of it to the flat one,
// from their lnGamma terms; both the lookups and the fit sum them here.
double lnBetaBinomial(double lnChooseNK, double lnKAlpha, double lnRestBeta,
                      double lnNAlphaBeta, double logNorm)
{
    return lnChooseNK + lnKAlpha + lnRestBeta - lnNAlphaBeta + logNorm;
}

// The natural log of (n + 1) x C(n, k): for k = 1 and n = 4 it is ln 20. It depends on the counts
// alone, so a fit can keep it while the clusters change.
double lnFlatCounts(int k, int n)
{
    return logGamma(n + 2) - logGamma(k + 1) - logGamma(n - k + 1);
}

double lnRatio(double flatCounts, double logNorm, double lnAlphaBetaN, double lnAlphaK,
               double lnRestBeta, double tumorLogOdds)
{
    // A cluster with alpha = beta = 1 is itself the flat one, so the other terms cancel and the
    // tumor log odds come back unchanged, apart from rounding.
    return flatCounts + logNorm - (lnAlphaBetaN - lnAlphaK - lnRestBeta) + tumorLogOdds;
}

// The second of the two hypotheses [log10 a, log10 b] as a probability.
double secondShare(double a, double b)
{
    // Inputs 0 and -1 stand for weights 1 and 0.1, so the result is 0.1 / 1.1, about 0.091. Only
    // their difference matters, so neither needs to be normalised beforehand.
    std::array<double, 2> v{a, b};
    normalize_log10(v, false);
    return v[1];
}

} // namespace

SomaticCluster SomaticCluster::betaBinomial(double alpha, double beta, double log_weight)
{
    SomaticCluster c;
    c.alpha = alpha;
    c.beta = beta;
    c.log_weight = log_weight;
    c.mean = 0;
    c.kind = 0;
    // Must follow the assignment of alpha and beta, from which it is computed.
    c.refresh_log_norm();
    return c;
}

// Describes a binomial with a little spread as a narrow beta-binomial, so all clusters share the
// same formulas. The precondition is f > 0, because the mean is a divisor.
SomaticCluster SomaticCluster::binomial(double f, double log_weight)
{
    SomaticCluster c;
    // The cap keeps 1 - mean above zero; a mean of 1 would make v equal to -1 and the parameters
    // negative.
    c.mean = std::min(f, 0.99);
    // Solves the variance of a beta distribution for alpha + beta, with the standard deviation set
    // to mean x relative_sd. For a mean of 0.2 and a relative_sd of 0.1, v is 0.8 / 0.002 - 1 =
    // 399, hence alpha 79.8 and beta 319.2.
    const double v = (1 - c.mean) / (c.mean * c.relative_sd * c.relative_sd) - 1;
    c.alpha = c.mean * v;
    c.beta = v - c.alpha;
    c.log_weight = log_weight;
    c.kind = 1;
    c.refresh_log_norm();
    return c;
}

// Caches minus the log of the beta function of the two parameters. Any change to alpha or beta
// needs a new call, or the likelihoods use the old constant; for alpha = beta = 1 it is 0.
void SomaticCluster::refresh_log_norm()
{
    log_norm = logGamma(alpha + beta) - logGamma(alpha) - logGamma(beta);
}

// Expects 0 <= k <= n, and log_norm to match the current alpha and beta.
double SomaticCluster::log_probability(int k, int n) const
{
    return lnBetaBinomial(lnChoose(n, k), logGamma(k + alpha), logGamma(n - k + beta),
                          logGamma(n + alpha + beta), log_norm);
}

SomaticClustering::SomaticClustering(double callable_sites)
    : log_real_variant_prior(std::log(0.1)), callable(callable_sites)
{
    // Gives each length in the range its own entry, so that later lookups for these lengths need
    // only the shared lock.
    for (int L = -max_indel_length; L <= max_indel_length; ++L)
        log_priors[L] = L == 0 ? std::log(1e-6) : std::log(1e-7);
    // One plus the weight, as the fitted numbers of the statistics file have it.
    clusters.push_back(SomaticCluster::betaBinomial(1, 1, std::log(1 + high_af_weight)));
    // The order matters: write_parameters takes index 0 for the background cluster, index 1 for
    // the high-AF one, and all later ones for binomial clusters.
    clusters.push_back(
        SomaticCluster::betaBinomial(high_af_alpha, high_af_beta, std::log(high_af_weight)));
}

// Written by hand because the lock member cannot be copied; the new object keeps a lock of its
// own.
SomaticClustering::SomaticClustering(const SomaticClustering& other)
{
    *this = other;
}

SomaticClustering& SomaticClustering::operator=(const SomaticClustering& other)
{
    if (this == &other)
        return *this;
    std::map<int, double> priors;
    {
        // The priors pass through a local copy so that the two locks are never held together; two
        // threads assigning in opposite directions therefore cannot block each other.
        std::shared_lock lock(other.priors_lock_);
        priors = other.log_priors;
    }
    {
        std::unique_lock lock(priors_lock_);
        log_priors = std::move(priors);
    }
    // Members are copied by name, so a new setting in the class has to be added to this list or
    // copies will keep their default.
    max_indel_length = other.max_indel_length;
    log_real_variant_prior = other.log_real_variant_prior;
    clusters = other.clusters;
    max_new_clusters = other.max_new_clusters;
    em_iterations = other.em_iterations;
    min_peak_quantile = other.min_peak_quantile;
    num_quantiles = other.num_quantiles;
    max_new_cluster_fraction = other.max_new_cluster_fraction;
    callable = other.callable;
    high_af_alpha = other.high_af_alpha;
    high_af_beta = other.high_af_beta;
    high_af_weight = other.high_af_weight;
    artifact_count = other.artifact_count;
    probability_cutoff = other.probability_cutoff;
    data = other.data;
    clusters_fitted = other.clusters_fitted;
    contig_order = other.contig_order;
    return *this;
}

// Turns each usable ALT allele of a record into a datum for the fit. Missing or unreadable values
// drop the record quietly, while counts of fields that contradict each other throw.
void SomaticClustering::accumulate(const VCFRecord& record, const std::string& sample,
                                   const std::vector<double>& artifact_probs,
                                   const std::vector<double>& non_somatic_probs)
{
    // Values that are not numbers, or negative counts, count as absent.
    const auto adValues = getFormatInts(record, sample, "AD");
    const auto tlodValues = getInfoDoubles(record, "TLOD");
    if (!adValues || !tlodValues || adValues->empty() || tlodValues->empty())
        return;
    const std::vector<int>& ad = *adValues;
    const std::vector<double>& tlod = *tlodValues;
    for (int c : ad)
        if (c < 0)
            return;

    const size_t t = tlod.size();
    // AD holds the REF and then each ALT, so it must be one longer than TLOD; the indexing below
    // relies on that.
    if (ad.size() != t + 1 || record.alts.size() != t)
        throw InvalidArgument(
            ERRMSG_FORMAT("Invalid VCF format with inconsistent number of fields at %s:%d",
                          record.contig.c_str(), record.position));
    VASSERT(artifact_probs.size() >= t && non_somatic_probs.size() >= t);

    // Summed in 64 bits because several int counts may exceed an int. Symbolic alleles add no
    // depth: AD 30,5,2 with the last ALT symbolic gives 35.
    int64_t depth = ad[0];
    for (size_t i = 0; i < t; ++i)
        if (!isSymbolicAllele(record, i))
            depth += ad[i + 1];
    if (depth > INT_MAX)
        return;

    // Looked up only when the first allele is kept, so a site whose alleles are all dropped leaves
    // no empty entry in data.
    std::vector<SomaticDatum>* site = nullptr;
    for (size_t j = 0; j < t; ++j) {
        if (isSymbolicAllele(record, j))
            continue;
        // The artifact test comes first, so an allele above the cutoff on both probabilities is
        // counted as an artifact. One that is merely non-somatic is dropped without being counted,
        // and a value equal to the cutoff stays.
        if (artifact_probs[j] > probability_cutoff) {
            ++artifact_count;
            continue;
        }
        if (non_somatic_probs[j] > probability_cutoff)
            continue;
        if (!site)
            site = &data[record.contig][static_cast<uint32_t>(record.position)];
        SomaticDatum d;
        d.tumor_log_odds = tlod[j] / kLog10E;
        d.alt_count = ad[j + 1];
        d.depth = static_cast<int>(depth);
        d.artifact_prob = artifact_probs[j];
        d.indel_length = alleleLengthChange(record, j);
        // Combines the two as independent causes: 0.2 and 0.5 give 1 - 0.8 x 0.5 = 0.6.
        d.non_somatic_prob = 1 - (1 - artifact_probs[j]) * (1 - non_somatic_probs[j]);
        site->push_back(d);
    }
}

// Appends the other's datums behind those already held at the same position, so the order of
// merges sets the order of datums within a site. Clusters and settings stay as they are here.
void SomaticClustering::merge(const SomaticClustering& other)
{
    for (const auto& [contig, sites] : other.data) {
        auto& mine = data[contig];
        for (const auto& [pos, datums] : sites) {
            auto& list = mine[pos];
            list.insert(list.end(), datums.begin(), datums.end());
        }
    }
    merge_priors(other);
    artifact_count += other.artifact_count;
}

// For a length known to both, the other's value replaces this one; lengths known only here are
// kept. The copy is taken first so that one lock is held at a time.
void SomaticClustering::merge_priors(const SomaticClustering& other)
{
    std::map<int, double> priors;
    {
        std::shared_lock lock(other.priors_lock_);
        priors = other.log_priors;
    }
    std::unique_lock lock(priors_lock_);
    for (const auto& [L, p] : priors)
        log_priors[L] = p;
}

std::vector<double> SomaticClustering::cluster_log_likelihoods(int k, int n, bool normalize,
                                                               bool log10_scale) const
{
    std::vector<double> x(clusters.size());
    for (size_t i = 0; i < clusters.size(); ++i) {
        x[i] = clusters[i].log_weight + clusters[i].log_probability(k, n);
        // The conversion also happens for normalize alone, as normalize_log10 works on log10
        // values.
        if (normalize || log10_scale)
            x[i] *= kLog10E;
    }
    if (normalize)
        normalize_log10(x, false);
    return x;
}

// Sums the weighted clusters in log10, where the helper avoids underflow, and returns a natural
// log.
double SomaticClustering::log_somatic_likelihood(int k, int n) const
{
    return log10_sum_log10(cluster_log_likelihoods(k, n, false, true)) / kLog10E;
}

// Returns the log prior for a length change, and stores the smallest known prior for a length it
// has not met. The stored value for length 0 is the whole substitution prior; the share of one
// base is taken off on return, never in the map.
double SomaticClustering::log_somatic_prior(int L) const
{
    double prior;
    {
        // Confined to a block so that it is released before the exclusive lock is taken; holding
        // both on one mutex would block forever.
        std::shared_lock lock(priors_lock_);
        auto it = log_priors.find(L);
        if (it != log_priors.end())
            return L == 0 ? it->second - kLn3 : it->second;
    }
    {
        // The smallest prior does not change by storing it again, so racing
        // writers store the same value.
        std::unique_lock lock(priors_lock_);
        prior = 1.0;
        for (const auto& entry : log_priors)
            prior = std::min(prior, entry.second);
        // emplace leaves an entry alone if another thread added it between the two locks.
        log_priors.emplace(L, prior);
    }
    return L == 0 ? prior - kLn3 : prior;
}

double SomaticClustering::log_likelihood_ratio(const SomaticCluster& c, const SomaticDatum& d)
{
    const int k = d.alt_count, n = d.depth;
    return lnRatio(lnFlatCounts(k, n), c.log_norm, logGamma(c.alpha + c.beta + n),
                   logGamma(c.alpha + k), logGamma(n - k + c.beta), d.tumor_log_odds);
}

double SomaticClustering::sequencing_error_probability(const SomaticDatum& d) const
{
    std::vector<double> y(clusters.size());
    for (size_t i = 0; i < clusters.size(); ++i)
        y[i] = (log_likelihood_ratio(clusters[i], d) + clusters[i].log_weight) * kLog10E;
    return error_from_ratios(y, d.indel_length);
}

// Pairs the natural log prior with the log10 of its complement, so that datums of equal indel
// length can share them. The prior must be below 1, or the complement has no logarithm.
SomaticClustering::PriorTerms SomaticClustering::prior_terms(int indel_length) const
{
    const double lp = log_somatic_prior(indel_length);
    return PriorTerms{lp, std::log10(1 - std::exp(lp))};
}

double SomaticClustering::error_from_ratios(std::span<const double> log10_ratios,
                                            int indel_length) const
{
    return error_from_ratios(log10_ratios, prior_terms(indel_length));
}

// Weighs the summed cluster ratios times the prior against the complement of the prior. A log10
// sum of 7 with a prior of 3.3e-7 gives about 3.3 against 1, an error probability near 0.23.
double SomaticClustering::error_from_ratios(std::span<const double> log10_ratios,
                                            const PriorTerms& prior)
{
    const double s = log10_sum_log10(log10_ratios);
    return secondShare((s / kLog10E + prior.log_prior) * kLog10E, prior.log10_other);
}

// Keeps a pointer to the datum, which must outlive the result and not move. The two terms depend
// on its counts alone and stay valid when cluster parameters change.
SomaticClustering::FitDatum SomaticClustering::fit_datum(const SomaticDatum& d)
{
    return FitDatum{&d, lnChoose(d.depth, d.alt_count), lnFlatCounts(d.alt_count, d.depth)};
}

namespace {

// The lnGamma values of one cluster's terms for a datum with k alt reads of n.
struct ClusterLnGammas {
    double alphaK;        // lnG(alpha + k)
    double restBeta;      // lnG(n - k + beta)
    double ratioSum;      // lnG(alpha + beta + n)
    double likelihoodSum; // lnG(n + alpha + beta)
};

// lookup(slot, count, compute) gives compute(), or the value it kept for
// that slot (0-3, the fields in order) and the whole number added.
template <class Lookup>
ClusterLnGammas clusterLnGammas(const SomaticCluster& c, int k, int n, Lookup&& lookup)
{
    ClusterLnGammas g;
    g.alphaK = lookup(0, k, [&] { return logGamma(c.alpha + k); });
    g.restBeta = lookup(1, n - k, [&] { return logGamma(n - k + c.beta); });
    // The two sums differ in order and may differ in the last bit.
    const double ratioSum = c.alpha + c.beta + n, likelihoodSum = n + c.alpha + c.beta;
    g.ratioSum = lookup(2, n, [&] { return logGamma(ratioSum); });
    // Reuses the previous value when the two sums are the same double, so ratioSum has to be
    // filled first.
    g.likelihoodSum =
        lookup(3, n, [&] { return likelihoodSum == ratioSum ? g.ratioSum : logGamma(likelihoodSum); });
    return g;
}

ClusterLnGammas clusterLnGammas(const SomaticCluster& c, int k, int n)
{
    return clusterLnGammas(c, k, n, [](int, int, auto compute) { return compute(); });
}

// One cluster's log10 responsibility (before normalising) and log10
// weighted ratio for a datum.
void clusterTerms(const SomaticClustering::FitDatum& fd, const SomaticCluster& c,
                  const ClusterLnGammas& g, double& responsibility, double& ratio)
{
    ratio = (lnRatio(fd.ln_flat_counts, c.log_norm, g.ratioSum, g.alphaK, g.restBeta,
                     fd.datum->tumor_log_odds) +
             c.log_weight) *
            kLog10E;
    responsibility =
        (c.log_weight +
         lnBetaBinomial(fd.ln_choose, g.alphaK, g.restBeta, g.likelihoodSum, c.log_norm)) *
        kLog10E;
}

// lnGamma values of one cluster by the whole number they add to its
// parameters, taken when first asked for: the datums share few counts.
class LnGammaByCount {
public:
    template <class Compute>
    double get(int count, Compute compute)
    {
        // Counts from 65536 up are computed on every call, which bounds the memory one table can
        // take.
        if (count < 0 || count >= kLargest)
            return compute();
        const size_t i = static_cast<size_t>(count);
        if (i >= known_.size()) {
            known_.resize(i + 1, 0);
            value_.resize(i + 1);
        }
        // A separate flag is needed because 0 is a genuine value: lnGamma is 0 at both 1 and 2. A
        // table serves one slot of one cluster, since a known count is returned without looking at
        // the parameters.
        if (!known_[i]) {
            value_[i] = compute();
            known_[i] = 1;
        }
        return value_[i];
    }

private:
    static constexpr int kLargest = 1 << 16;
    std::vector<char> known_;
    std::vector<double> value_;
};

} // namespace

// Computes the terms of all clusters without stored values, resizes the caller's vectors to fit,
// and returns the somatic weight of the datum.
double SomaticClustering::datum_terms(const FitDatum& fd, std::vector<double>& responsibilities,
                                      std::vector<double>& ratios) const
{
    const size_t nc = clusters.size();
    responsibilities.resize(nc);
    ratios.resize(nc);
    const int k = fd.datum->alt_count, n = fd.datum->depth;
    for (size_t i = 0; i < nc; ++i)
        clusterTerms(fd, clusters[i], clusterLnGammas(clusters[i], k, n), responsibilities[i],
                     ratios[i]);
    return combine_terms(*fd.datum, prior_terms(fd.datum->indel_length), responsibilities, ratios);
}

double SomaticClustering::combine_terms(const SomaticDatum& d, const PriorTerms& prior,
                                        std::vector<double>& responsibilities,
                                        std::vector<double>& ratios) const
{
    // Replaces the log10 values in place by shares of 1; the ratios stay in log10 because
    // error_from_ratios sums them itself.
    normalize_log10(responsibilities, false);
    const double e = error_from_ratios(ratios, prior);
    return (1 - e) * (1 - d.non_somatic_prob) * (1 - d.artifact_prob);
}

// Tells whether a stored column still belongs to this cluster. It compares the number of datums
// and not their contents, so reuse assumes the same list in the same order.
bool SomaticClustering::TermColumn::matches(const SomaticCluster& c, size_t datums) const
{
    // Bits, not values: a zero of the other sign could round differently.
    const auto same = [](double a, double b) {
        return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
    };
    return ratio.size() == datums && same(alpha, c.alpha) && same(beta, c.beta) &&
           same(log_weight, c.log_weight) && same(log_norm, c.log_norm);
}

// Records the cluster's parameters beside the terms, as matches compares them later. It writes to
// column j alone, which must already exist in columns_.
void SomaticClustering::fill_column(size_t j, const std::vector<FitDatum>& datums)
{
    TermColumn& col = columns_[j];
    const SomaticCluster& c = clusters[j];
    col.alpha = c.alpha;
    col.beta = c.beta;
    col.log_weight = c.log_weight;
    col.log_norm = c.log_norm;
    col.responsibility.resize(datums.size());
    col.ratio.resize(datums.size());
    // Each lnGamma value taken once: the datums share few counts.
    LnGammaByCount known[4];
    // The slot picks one of four tables, since the same count means a different lnGamma argument
    // in each. They live for this call only, because their values belong to one cluster.
    const auto lookup = [&](int slot, int count, auto compute) { return known[slot].get(count, compute); };
    for (size_t i = 0; i < datums.size(); ++i) {
        const int k = datums[i].datum->alt_count, n = datums[i].datum->depth;
        clusterTerms(datums[i], c, clusterLnGammas(c, k, n, lookup), col.responsibility[i], col.ratio[i]);
    }
}

// Here a is the natural log of the likelihood ratio for a real variant and b the natural log of
// its prior, which must be below 0. With a = 0 and a prior of 0.1 the result is 0.9.
double SomaticClustering::error_posterior(double a, double b)
{
    return secondShare((a + b) * kLog10E, std::log10(1 - std::exp(b)));
}

double SomaticClustering::somatic_weight(const SomaticDatum& d) const
{
    const double e = sequencing_error_probability(d);
    return (1 - e) * (1 - d.non_somatic_prob) * (1 - d.artifact_prob);
}

void SomaticClustering::write_parameters(FILE* out) const
{
    std::shared_lock lock(priors_lock_);
    for (int L = -max_indel_length; L <= max_indel_length; ++L) {
        auto it = log_priors.find(L);
        // A length without an entry prints as 0. The stored values are written as they are, so the
        // SNV line shows the prior before it is split over three bases.
        const double p = it == log_priors.end() ? 0.0 : it->second;
        if (L < 0)
            fprintf(out, "#<METADATA>Ln prior of deletion of length %d=%.10g\n", L, p);
        else if (L == 0)
            fprintf(out, "#<METADATA>Ln prior of SNV=%.10g\n", p);
        else
            fprintf(out, "#<METADATA>Ln prior of insertion of length %d=%.10g\n", L, p);
    }
    for (size_t i = 0; i < clusters.size(); ++i) {
        const SomaticCluster& c = clusters[i];
        // Weights are stored as logs and printed as plain numbers; a newly built background
        // cluster shows 1 + high_af_weight.
        const double w = std::exp(c.log_weight);
        if (i == 0)
            fprintf(out,
                    "#<METADATA>Background beta-binomial cluster=weight = %.4f, alpha = %.2f, "
                    "beta = %.2f\n",
                    w, c.alpha, c.beta);
        else if (i == 1)
            fprintf(out,
                    "#<METADATA>High-AF beta-binomial cluster=weight = %.4f, alpha = %.2f, "
                    "beta = %.2f\n",
                    w, c.alpha, c.beta);
        else
            fprintf(out, "#<METADATA>Binomial cluster=weight = %.4f, mean = %.3f\n", w, c.mean);
    }
}
