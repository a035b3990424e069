#ifndef VARIANT_ALGO_ANNOTATOR_GCCONTENTANNOTATOR_H
#define VARIANT_ALGO_ANNOTATOR_GCCONTENTANNOTATOR_H

#include "algo/annotator/Annotator.h"

// The GC percentage of the reference window around the site.
class GCContentAnnotator : public Annotator {
public:
    static const AnnotatorField fieldTable[];
    using Annotator::Annotator;
    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override;
};

#endif
