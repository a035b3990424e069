#ifndef VARIANT_ALGO_ANNOTATOR_COVERAGEANNOTATOR_H
#define VARIANT_ALGO_ANNOTATOR_COVERAGEANNOTATOR_H

#include <memory>
#include <string>

#include "algo/annotator/Annotator.h"

// Site depth (DP, UDP), root-mean-square mapping quality (MQ, with its raw
// sum RAW_MQ for GVCFs) and quality by depth (QD), overall and per allele.
class CoverageAnnotator : public Annotator {
public:
    static const AnnotatorField fieldTable[];
    static std::unique_ptr<Annotator::RawData> rawData(const std::string& name);

    using Annotator::Annotator;
    // GVCFs carry the raw mapping-quality sums and MIN_DP, final outputs MQ
    // and QD.
    void addHeaders(VCFHeader& header) override;
    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override;
};

#endif
