#ifndef VARIANT_ALGO_ANNOTATOR_GQSTATANNOTATOR_H
#define VARIANT_ALGO_ANNOTATOR_GQSTATANNOTATOR_H

#include "algo/annotator/Annotator.h"

// The number of no-called samples and the mean and spread of the site's GQ
// values.
class GQStatAnnotator : public Annotator {
public:
    static const AnnotatorField fieldTable[];
    using Annotator::Annotator;
    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override;
};

#endif
