#ifndef VARIANT_ALGO_TNFILTER_SOMATICCLUSTERING_H
#define VARIANT_ALGO_TNFILTER_SOMATICCLUSTERING_H

#include <cstdint>
#include <cstdio>
#include <map>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

struct Contig;
struct VCFRecord;
class thread_coop;

// One ALT allele the filters did not rule out, as the clustering learns it.
struct SomaticDatum {
    double tumor_log_odds = 0; // TLOD in natural log
    int alt_count = 0;
    int depth = 0;
    double artifact_prob = 0;
    int indel_length = 0; // ALT length minus REF length
    double non_somatic_prob = 0;
};

// One component of the allele-fraction mixture: a beta-binomial (`kind` 0)
// or a binomial drawn as a narrow beta around `mean` (`kind` 1).
struct SomaticCluster {
    double alpha = 1;
    double beta = 1;
    double log_weight = 0;
    double mean = 0;
    double learning_rate = 0.01;
    int64_t num_iterations = 10;
    double log_norm = 0; // lnG(alpha + beta) - lnG(alpha) - lnG(beta)
    double relative_sd = 0.01;
    int kind = 0;

    static SomaticCluster betaBinomial(double alpha, double beta, double log_weight);
    // f is capped at 0.99 before the shape is derived from it.
    static SomaticCluster binomial(double f, double log_weight);

    void refresh_log_norm();
    // ln of the beta-binomial probability of k alt reads of n, without the
    // weight.
    double log_probability(int k, int n) const;
};

// The mixture of somatic allele fractions and the per-type somatic priors
// that the tumor-normal filters consult and learn from the call set.
//
// Threads: learning (accumulate, merge, fit) runs on private copies or on
// one thread with no lookups in flight. The lookups may run on any number of
// threads at once on one model: they only read, except that
// log_somatic_prior remembers the prior of an unseen length, which it does
// under `priors_lock_`. While lookups run, read `log_priors` only through
// log_somatic_prior.
class SomaticClustering {
public:
    explicit SomaticClustering(double callable);
    SomaticClustering(const SomaticClustering& other);
    SomaticClustering& operator=(const SomaticClustering& other);

    // Records the ALT alleles of one record whose artifact and non-somatic
    // probabilities (one per ALT) are not above the cut-off. Throws
    // InvalidArgument when TLOD, AD and ALT counts disagree.
    void accumulate(const VCFRecord& record, const std::string& sample,
                    const std::vector<double>& artifact_probs,
                    const std::vector<double>& non_somatic_probs);
    // Folds a learning copy back: its data, its priors and its artifact count.
    void merge(const SomaticClustering& other);
    void merge_priors(const SomaticClustering& other);
    // Learns from the data recorded since the last fit, then forgets it. Only
    // the contig names are read, as the walking order. The pool, when given,
    // shares out the per-datum work; the result does not depend on it.
    void fit(const std::vector<Contig>& contigs, thread_coop* pool = nullptr);

    double log_somatic_likelihood(int k, int n) const;
    double log_somatic_prior(int indel_length) const;
    double sequencing_error_probability(const SomaticDatum& datum) const;
    // Posterior of the error side, from the ln odds of the real side and its
    // ln prior.
    static double error_posterior(double log_odds, double log_prior);

    void write_parameters(FILE* out) const;

    // Parts of fit, open for tests.
    void add_clusters();
    void em_step(bool update_priors);
    std::vector<double> compute_af_quantiles(int num_quantiles) const;
    static std::vector<std::pair<double, double>>
    identify_peaks(const std::vector<double>& af_quantiles,
                   const std::vector<double>& background_quantiles);
    std::vector<double> cluster_log_likelihoods(int k, int n, bool normalize,
                                                bool log10_scale) const;
    static double log_likelihood_ratio(const SomaticCluster& cluster, const SomaticDatum& datum);

    int max_indel_length = 10;
    // Mutable only for the remembered priors of unseen lengths.
    mutable std::map<int, double> log_priors;
    double log_real_variant_prior;
    std::vector<SomaticCluster> clusters;
    int max_new_clusters = 5;
    int em_iterations = 5;
    double min_peak_quantile = 0.1;
    int num_quantiles = 50;
    double max_new_cluster_fraction = 0.9;
    double callable;
    double high_af_alpha = 10.0;
    double high_af_beta = 1.0;
    double high_af_weight = 0.01;
    int artifact_count = 0;
    double probability_cutoff = 0.9;
    std::map<std::string, std::map<uint32_t, std::vector<SomaticDatum>>> data;
    bool clusters_fitted = false;
    std::vector<std::string> contig_order;

    // A recorded datum with the parts of its likelihoods that no cluster
    // changes, as the fit walks it.
    struct FitDatum {
        const SomaticDatum* datum;
        double ln_choose;      // ln C(n, k)
        double ln_flat_counts; // lnG(n + 2) - lnG(k + 1) - lnG(n - k + 1)
    };
    // The somatic weight of a datum and the clusters' responsibilities for it
    // (one per cluster), as somatic_weight and cluster_log_likelihoods(k, n,
    // true, false) give them, with the lnGamma values they share taken once.
    // `scratch` is reused between calls.
    double datum_terms(const FitDatum& datum, std::vector<double>& responsibilities,
                       std::vector<double>& scratch) const;
    // The ln prior of an indel length and log10 of one minus the prior.
    struct PriorTerms {
        double log_prior;
        double log10_other;
    };
    PriorTerms prior_terms(int indel_length) const;
    // The somatic weight from each cluster's two terms (log10 responsibility
    // before normalising, log10 weighted ratio); the responsibilities are
    // normalised in place.
    double combine_terms(const SomaticDatum& datum, const PriorTerms& prior,
                         std::vector<double>& responsibilities,
                         std::vector<double>& ratios) const;
    static FitDatum fit_datum(const SomaticDatum& datum);

private:
    // The recorded datums in walking order: contigs of `contig_order`,
    // positions ascending, recording order within a position.
    std::vector<FitDatum> walk() const;
    double somatic_weight(const SomaticDatum& datum) const;
    // The error probability from the clusters' log10 weighted ratios.
    double error_from_ratios(std::span<const double> log10_ratios, int indel_length) const;
    static double error_from_ratios(std::span<const double> log10_ratios, const PriorTerms& prior);
    // The somatic weight of every datum, in walking order.
    std::vector<double> somatic_weights(const std::vector<FitDatum>& datums) const;
    static void update_beta_binomial(SomaticCluster& cluster, const std::vector<FitDatum>& datums,
                                     const std::vector<double>& weights);
    static void update_binomial(SomaticCluster& cluster, const std::vector<FitDatum>& datums,
                                const std::vector<double>& weights);

    // One cluster's terms for every walked datum, with the parameters they
    // come from. Within a fit, the thread that updates a cluster's shape
    // computes them for the next E-step, which takes them while the
    // cluster is unchanged.
    struct TermColumn {
        double alpha = 0, beta = 0, log_weight = 0, log_norm = 0;
        std::vector<double> responsibility, ratio;
        bool matches(const SomaticCluster& c, size_t datums) const;
    };
    void fill_column(size_t cluster, const std::vector<FitDatum>& datums);

    mutable std::shared_mutex priors_lock_;
    // Set for the length of a fit only.
    thread_coop* pool_ = nullptr;
    const std::vector<FitDatum>* walked_ = nullptr;
    std::vector<TermColumn> columns_;
};

#endif
