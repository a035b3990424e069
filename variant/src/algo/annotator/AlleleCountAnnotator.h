#ifndef VARIANT_ALGO_ANNOTATOR_ALLELECOUNTANNOTATOR_H
#define VARIANT_ALGO_ANNOTATOR_ALLELECOUNTANNOTATOR_H

#include "algo/annotator/Annotator.h"

// AN, AC and AF of the called genotypes, and the maximum-likelihood counts
// and frequencies of the allele-frequency estimate.
class AlleleCountAnnotator : public Annotator {
public:
    static const AnnotatorField fieldTable[];
    using Annotator::Annotator;
    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override;
};

#endif
