#ifndef VARIANT_ALGO_ANNOTATOR_INBREEDINGANNOTATOR_H
#define VARIANT_ALGO_ANNOTATOR_INBREEDINGANNOTATOR_H

#include <cstdint>

#include "algo/annotator/Annotator.h"

// The inbreeding coefficient of the diploid samples against Hardy-Weinberg
// proportions, overall and per allele, and the exact test of excess
// heterozygosity.
class InbreedingAnnotator : public Annotator {
public:
    static const AnnotatorField fieldTable[];
    using Annotator::Annotator;
    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override;
};

// One-sided mid-p value of the exact test of Hardy-Weinberg proportions
// towards more heterozygotes than expected.
double excessHetPValue(int32_t homRef, int32_t het, int32_t homVar);

#endif
