#ifndef VARIANT_ALGO_ANNOTATOR_MQZEROANNOTATOR_H
#define VARIANT_ALGO_ANNOTATOR_MQZEROANNOTATOR_H

#include <memory>
#include <string>

#include "algo/annotator/Annotator.h"

// The number of reads of mapping quality 0 at the site.
class MQZeroAnnotator : public Annotator {
public:
    static const AnnotatorField fieldTable[];
    static std::unique_ptr<Annotator::RawData> rawData(const std::string& name);

    using Annotator::Annotator;
    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override;
};

#endif
