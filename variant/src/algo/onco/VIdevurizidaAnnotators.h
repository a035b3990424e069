#ifndef VARIANT_ALGO_ONCO_VIDEVURIZIDAANNOTATORS_H
#define VARIANT_ALGO_ONCO_VIDEVURIZIDAANNOTATORS_H

// The tumor-normal caller's own site annotators. They read the called allele,
// the read status words and the tumor and normal samples from an
// AnnotationContextTNnovo; their builders win only for a VIdevurizida algo.

#include "algo/annotator/Annotator.h"

namespace videvurizida {

// INFO medians and MADs of the read offsets of the site in the tumor's
// alternate reads.
class PositionInReadAnnotator : public Annotator {
public:
    static const AnnotatorField fieldTable[];
    using Annotator::Annotator;
    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override;
};

// Per sample: reference and called-allele reads by pair orientation, and the
// share of alternate reads pointing at an oxidation artifact.
class OxoGReadCountsAnnotator : public Annotator {
public:
    static const AnnotatorField fieldTable[];
    using Annotator::Annotator;
    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override;
};

// Per sample rank-sum z values of called-allele against reference reads.
class RankSumPerSampleAnnotator : public Annotator {
public:
    static const AnnotatorField fieldTable[];
    using Annotator::Annotator;
    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override;
};

// Per sample base-quality sums of the reference and called-allele reads.
class BaseQualSumPerAlleleAnnotator : public Annotator {
public:
    static const AnnotatorField fieldTable[];
    using Annotator::Annotator;
    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override;
};

// Per sample reads leaning to the reference or to the called allele, of any
// mapping quality.
class DepthPerAlleleAnnotator : public Annotator {
public:
    static const AnnotatorField fieldTable[];
    using Annotator::Annotator;
    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override;
};

// The repeat unit and counts of the called allele against the locus REF.
class TandemRepeatAnnotator : public Annotator {
public:
    static const AnnotatorField fieldTable[];
    using Annotator::Annotator;
    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override;
};

} // namespace videvurizida

#endif
