#ifndef VARIANT_ALGO_ANNOTATOR_ENTROPYANNOTATOR_H
#define VARIANT_ALGO_ANNOTATOR_ENTROPYANNOTATOR_H

#include <memory>
#include <string>

#include "algo/annotator/Annotator.h"

// The entropy of the assignment of the site's reads to the candidate
// haplotypes they were realigned to.
class EntropyAnnotator : public Annotator {
public:
    static const AnnotatorField fieldTable[];
    static std::unique_ptr<Annotator::RawData> rawData(const std::string& name);

    using Annotator::Annotator;
    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override;
};

#endif
