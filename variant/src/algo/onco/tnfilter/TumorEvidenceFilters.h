#ifndef VARIANT_ALGO_TNFILTER_TUMOREVIDENCEFILTERS_H
#define VARIANT_ALGO_TNFILTER_TUMOREVIDENCEFILTERS_H

#include <map>
#include <string>

#include "algo/onco/tnfilter/TNFilter.h"

// Weak tumor evidence: the somatic model's probability that each ALT allele
// is a sequencing error.
class TumorEvidenceTNFilter : public NamedTNFilter<TumorEvidenceTNFilter> {
public:
    static constexpr const char* kDescription = "Mutation does not meet likelihood threshold";
    TumorEvidenceTNFilter(const TNFilterOptions& options, const TNFilterContext& context,
                          const std::string& name);
    // Takes over the prior entries the clone's model remembered.
    void merge(const TNFilter& clone) override;
    TNPrediction predict(const VCFRecord& record, std::string_view, int64_t) const override;
    int errorType(double) const override { return WeakEvidence; }

private:
    std::string tumor_;
    TNFilterModel model_;
};

// Variants near a variant that other filters rated in the previous learning
// pass, on the same phased haplotype of the tumor, take its probability.
class FilteredHaplotypeTNFilter : public NamedTNFilter<FilteredHaplotypeTNFilter, SiteTNFilter> {
public:
    static constexpr const char* kDescription = "Variant near filtered variant on same haplotype.";
    FilteredHaplotypeTNFilter(const TNFilterOptions& options, const TNFilterContext& context,
                              const std::string& name);
    void merge(const TNFilter& clone) override;
    void learn(const VCFRecord& record, const std::vector<double>& combined,
               const std::array<std::vector<double>, 3>& maxima,
               const TNPredictions& predictions) override;
    void endPass() override;
    TNPrediction predict(const VCFRecord& record, std::string_view, int64_t) const override;

    // By phase key (PGT then PID of the tumor), the largest probability other
    // filters gave each record, by 0-based position.
    typedef std::map<std::string, std::multimap<int64_t, double>> Calls;

private:
    std::string haplotypeKey(const VCFRecord& record) const;

    std::string tumor_;
    int max_haplotype_distance;
    Calls previousPassCalls;
    Calls currentPassCalls;
};

#endif
