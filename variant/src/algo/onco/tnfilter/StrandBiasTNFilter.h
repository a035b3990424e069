#ifndef VARIANT_ALGO_TNFILTER_STRANDBIASTNFILTER_H
#define VARIANT_ALGO_TNFILTER_STRANDBIASTNFILTER_H

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "algo/onco/orientation/OrientationBiasModel.h"
#include "algo/onco/tnfilter/TNFilter.h"

// The strand evidence of one ALT allele: reads per strand over REF and the
// ALT alleles, the allele's own reads per strand, and the posteriors of an
// artifact on each strand.
struct StrandRecord {
    int forwardTotal = 0;
    int reverseTotal = 0;
    int altForward = 0;
    int altReverse = 0;
    double forwardArtifactProb = 0;
    double reverseArtifactProb = 0;
};

// Alleles whose reads on one strand follow an artifact allele fraction while
// the other strand shows them only at error level (INFO AS_SB_TABLE). The
// artifact prior and allele-fraction shape are learnt after each pass.
class StrandBiasTNFilter : public NamedTNFilter<StrandBiasTNFilter> {
public:
    static constexpr const char* kDescription =
        "Evidence for alt allele comes from one read direction only";
    StrandBiasTNFilter(const TNFilterOptions& options, const TNFilterContext& context,
                       const std::string& name);

    void merge(const TNFilter& clone) override;
    void learn(const VCFRecord& record, const std::vector<double>&,
               const std::array<std::vector<double>, 3>&, const TNPredictions&) override;
    void endPass() override;
    TNPrediction predict(const VCFRecord& record, std::string_view, int64_t) const override;
    // Keeps the strand records for the learn that follows.
    TNPrediction predictToLearn(const VCFRecord& record, std::string_view, int64_t) override;

    // One entry per ALT allele, or none when the record has no usable table.
    std::vector<StrandRecord> strandRecords(const VCFRecord& record) const;
    // (forward, reverse) artifact posteriors of an allele's counts.
    std::pair<double, double> strandArtifactProbabilities(const StrandRecord& counts,
                                                          int indelLength) const;

    double artifactPrior = 0.001;
    double artifactAlpha;
    double artifactBeta;

private:
    std::string tumorSample;
    // The records learnt since the last endPass by contig and position, so
    // that the fit sums them in one order whatever the threads did.
    std::map<std::string, std::map<int32_t, std::vector<StrandRecord>>> records;
    // What predictToLearn found for the record that learn takes next.
    std::vector<StrandRecord> pending;
    bool hasPending = false;
    std::vector<BetaBinomial> components;
    int maxIndelLength = 4;
    int longIndelLength = 3;
    double learnThreshold = 0.1;
    double artifactPseudoCount = 1.0;
    double nonArtifactPseudoCount = 1000.0;
    double alphaPseudoCount = 1.0;
    double betaPseudoCount = 20.0;
};

#endif
