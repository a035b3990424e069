#ifndef VARIANT_ALGO_VQSR_VQSR_TYPES_H
#define VARIANT_ALGO_VQSR_VQSR_TYPES_H

#include <cstddef>
#include <cstdint>
#include <vector>

// The records variant recalibration shares between its site collection, the
// Gaussian mixture and the tranche code.

// Training settings, copied whole into each mixture.
struct ModelParams {
    double shrinkage = 1.0;
    double dirichlet = 0.001;
    double prior_counts = 20.0;
    double max_mq = 0.0;
    int32_t max_gaussians = -1; // resolved after the options: 8, or 4 for INDEL
    int32_t max_neg_gaussians = 2;
    int32_t kmeans_iter = 100;
    int32_t max_iter = 150;
    int32_t min_iter = 2;
    int32_t min_training_variants = 1000;
    int32_t iter_for_marginal = 20;
    int32_t iter_for_marginal_mode = 0;
    double std_thresh = 10.0;
    double prob_tol = 0.002;
    double min_accept_lod = -2000.0;
    double bad_lod_thresh = -5.0;
    int32_t consistent = 0;
    int32_t partsize = 131072;
    int32_t debug = 0;
};

// One training or evaluation point.
struct Datum {
    double prior = 2.0; // Phred while collecting; log10 odds once collected
    double lod = 0.0;
    int32_t cluster = -1; // the component k-means assigned; the mixture's own
    int32_t culprit = -1; // index of the worst annotation, -1 for none
    std::vector<double> values; // one per annotation, NaN when missing
    std::vector<bool> missing;

    // values to n entries (new ones 0.0), missing to n bits (new ones set).
    void resize(size_t n)
    {
        values.resize(n, 0.0);
        missing.resize(n, true);
    }
};

// One site of a VCF.
struct VariantDatum : Datum {
    bool known = false;
    bool truth = false;
    bool training = false;
    bool bad = false;
    bool ti = false;
    bool snp = false;
    bool outlier = false;
    bool aggre = false;
    int32_t cc = 0; // matching consensus-resource records
    int16_t type = 0; // allele type bits of the record
    int16_t alleleCount = 0; // ALT entries
    double qual = 0.0;
    int32_t start = 0; // 0-based
    int32_t length = 0; // REF length
    int32_t contig = -1; // reference contig index, -1 when absent
};

#endif
