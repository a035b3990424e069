#ifndef VARIANT_ALGO_ANNOTATOR_MEDIANMETRICSANNOTATOR_H
#define VARIANT_ALGO_ANNOTATOR_MEDIANMETRICSANNOTATOR_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/annotator/Annotator.h"

// Per sample, the medians of the fragment length of the reads supporting
// each allele, and of base quality, distance from the read end and mapping
// quality of the reads supporting each alternate allele.
class MedianMetricsAnnotator : public Annotator {
public:
    static const AnnotatorField fieldTable[];
    static std::unique_ptr<Annotator::RawData> rawData(const std::string& name);

    using Annotator::Annotator;
    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override;
};

// The median of sorted values: the middle one, the rounded-up mean of the
// two middle ones, 0 for none.
int32_t sortedMedian(const std::vector<int32_t>& v);

#endif
