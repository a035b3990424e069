#ifndef VARIANT_ALGO_ANNOTATOR_TANDEMREPEATANNOTATOR_H
#define VARIANT_ALGO_ANNOTATOR_TANDEMREPEATANNOTATOR_H

#include "algo/annotator/Annotator.h"

// Indels that change the length of a short tandem repeat: the repeat unit
// (RU), the repeat count of every allele (RPA) and the STR flag.
class TandemRepeatAnnotator : public Annotator {
public:
    static const AnnotatorField fieldTable[];
    using Annotator::Annotator;
    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override;
};

#endif
