#ifndef VARIANT_ALGO_ONCO_VIDEVURIZIDA2ANNOTATORS_H
#define VARIANT_ALGO_ONCO_VIDEVURIZIDA2ANNOTATORS_H

// The somatic caller's own annotators. They count reads by the allele the
// caller assigned them at the site, which the generic annotators of the same
// names cannot see; their builders win only for a VIdevurizida2 algo.

#include <cstddef>
#include <vector>

#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/Annotator.h"

// What the somatic caller hands its annotators for one site. The base's
// alts is the whole site allele list (length 0: not reported), whose
// columns the likelihood rows keep.
struct SomaticAnnotationContext : AnnotationContext {
    int normalSampleIndex = -1;
    int tumorSampleIndex = -1;
    // Per clip: the allele (0 reference, k the k-th site allele) the read
    // supports, -1 none.
    const std::vector<int>* readAlleles = nullptr;
    // Per allele, reference first: the reads assigned to it.
    const std::vector<int>* alleleReadCounts = nullptr;
    // Per clip: the read offset of the base at the site, negated inside a
    // soft clip; kNoOffset when not known.
    const std::vector<int>* readOffsets = nullptr;
    // Per clip one row of alts->size() + 1 log10 likelihoods; a NaN first
    // cell excludes the clip.
    const double* alleleRows = nullptr;

    static constexpr int kNoOffset = -9999;
    size_t rowWidth() const { return alts ? alts->size() + 1 : 1; }
};

// Median of values that are not negative, the upper one rounded half up
// between two middles; 0 for none. Reorders v.
int medianInt(std::vector<int>& v);

namespace videvurizida2 {

class CoverageAnnotator : public Annotator {
public:
    static const AnnotatorField fieldTable[];
    using Annotator::Annotator;
    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override;
};

class AlleleDepthAnnotator : public Annotator {
public:
    static const AnnotatorField fieldTable[];
    using Annotator::Annotator;
    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override;
};

// Declares two fields the default list disables; never enabled, writes
// nothing.
class StrandArtifactAnnotator : public Annotator {
public:
    static const AnnotatorField fieldTable[];
    using Annotator::Annotator;
    void annotate(VCFRecord&, const AnnotationContext&) const override {}
};

class OxoGReadCountsAnnotator : public Annotator {
public:
    static const AnnotatorField fieldTable[];
    using Annotator::Annotator;
    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override;
};

class MedianMetricsAnnotator : public Annotator {
public:
    static const AnnotatorField fieldTable[];
    using Annotator::Annotator;
    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override;

    int emptyMapQual = 60;
    int emptyPosition = 50;
};

class StrandBiasAnnotator : public Annotator {
public:
    static const AnnotatorField fieldTable[];
    using Annotator::Annotator;
    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override;
};

} // namespace videvurizida2

#endif
