#ifndef VARIANT_ALGO_TNFILTER_SLIPPAGENORMALFILTERS_H
#define VARIANT_ALGO_TNFILTER_SLIPPAGENORMALFILTERS_H

#include <string>

#include "algo/onco/tnfilter/TNFilter.h"

// Variants that add or remove one unit of a short tandem repeat: the somatic
// model against polymerase slippage at a fixed rate. Writes INFO STRQ.
class PolymeraseSlippageTNFilter : public NamedTNFilter<PolymeraseSlippageTNFilter, SiteTNFilter> {
public:
    static constexpr const char* kDescription =
        "Alt allele in a short tandem repeat is likely polymerase slippage";
    PolymeraseSlippageTNFilter(const TNFilterOptions& options, const TNFilterContext& context,
                               const std::string& name);
    TNPrediction predict(const VCFRecord& record, std::string_view, int64_t) const override;
    void annotate(VCFRecord& record, const TNPrediction& prediction, const TNFilterThreshold*,
                  double) const override;
    void addHeader(VCFHeader& header) const override;

private:
    std::string tumor_;
    int min_slippage_length;
    double slippage_rate;
    TNFilterModel model_;
};

// Evidence for the strongest ALT allele in the matched normal.
class NormalTNFilter : public NamedTNFilter<NormalTNFilter, SiteTNFilter> {
public:
    static constexpr const char* kDescription = "artifact_in_normal";
    NormalTNFilter(const TNFilterOptions& options, const TNFilterContext& context,
                   const std::string& name);
    TNPrediction predict(const VCFRecord& record, std::string_view, int64_t) const override;

private:
    std::string tumor_;
    std::string normal_;
    double normal_p_value;
    // A normal allele fraction below this share of the tumor's clears the site.
    double normal_tumor_ratio = 0.1;
    double default_median_base_qual = 30.0;
    TNFilterModel model_;
};

#endif
