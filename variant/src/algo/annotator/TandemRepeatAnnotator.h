#ifndef VARIANT_ALGO_ANNOTATOR_TANDEMREPEATANNOTATOR_H
#define VARIANT_ALGO_ANNOTATOR_TANDEMREPEATANNOTATOR_H

#include <cstdint>
#include <string>

#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/Annotator.h"

// Indels that change the length of a short tandem repeat: the repeat unit
// (RU), the repeat count of every allele (RPA) and the STR flag.
class TandemRepeatAnnotator : public Annotator {
public:
    static const AnnotatorField fieldTable[];
    using Annotator::Annotator;
    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override;
};

// The repeat one ALT makes of the bases after the anchor: the shortest unit
// of the longer allele, and how often it repeats in REF and in ALT, counting
// on into the reference window after ctx.pos when an allele is all unit.
// False when ALT is empty, REF and ALT have one length, or either count is 0.
bool tandemRepeat(const AlleleSpan& ref, const AlleleSpan& alt, const AnnotationContext& ctx, std::string& unit,
                  int64_t& refCount, int64_t& altCount);

#endif
