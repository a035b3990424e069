#ifndef VARIANT_ALGO_TNFILTER_ORIENTATIONTNFILTERS_H
#define VARIANT_ALGO_TNFILTER_ORIENTATIONTNFILTERS_H

#include <memory>
#include <string>

#include "algo/onco/tnfilter/TNFilter.h"

class OrientationBiasModel;

// Sites the calling step found in its panel of normals (INFO flag PON).
class PanelofNormalTNFilter : public NamedTNFilter<PanelofNormalTNFilter, SiteTNFilter> {
public:
    static constexpr const char* kDescription = "Blacklisted site in panel of normals";
    PanelofNormalTNFilter(const TNFilterOptions& options, const TNFilterContext& context,
                          const std::string& name);
    TNPrediction predict(const VCFRecord& record, std::string_view, int64_t) const override;
};

// Substitutions explained by an orientation artifact of their reference
// context, under the priors OrientationBias fitted on the tumor. Writes INFO
// ROQ. Without a prior table it has no opinion.
class ReadOrientationTNFilter : public NamedTNFilter<ReadOrientationTNFilter, SiteTNFilter> {
public:
    static constexpr const char* kDescription =
        "Orientation bias detected by the orientation bias mixture model";
    ReadOrientationTNFilter(const TNFilterOptions& options, const TNFilterContext& context,
                            const std::string& name);
    TNPrediction predict(const VCFRecord& record, std::string_view refBases,
                         int64_t windowStart) const override;
    bool readsReference() const override { return orientationModel != nullptr; }
    void annotate(VCFRecord& record, const TNPrediction& prediction, const TNFilterThreshold*,
                  double) const override;
    void addHeader(VCFHeader& header) const override;

private:
    std::string tumorSample;
    // Read once, then only read: clones share it.
    std::shared_ptr<const OrientationBiasModel> orientationModel;
};

#endif
