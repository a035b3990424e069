#ifndef VARIANT_ALGO_ANNOTATOR_RANKSUMANNOTATOR_H
#define VARIANT_ALGO_ANNOTATOR_RANKSUMANNOTATOR_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/annotator/Annotator.h"
#include "base/rank_sum.h"

// The rank-sum z value of alt against ref, mode forcing the direction of the
// continuity correction (0: the statistic's sign); NaN when either is empty,
// never -0. Sorts both lists; ties is scratch.
double rankSum(int32_t mode, std::vector<int32_t>& alt, std::vector<int32_t>& ref, std::vector<TieGroup>& ties);

// Rank-sum z values of the reads supporting the alternate alleles against
// those supporting the reference: base quality, mapping quality, position in
// the read and bases outside the clip; the mean distance from the read end
// and the mean quality around the site on alternate reads. Per allele, the
// same tests from histograms, which GVCFs carry raw for joint genotyping.
class RankSumAnnotator : public Annotator {
public:
    static const AnnotatorField fieldTable[];
    static std::unique_ptr<Annotator::RawData> rawData(const std::string& name);

    RankSumAnnotator(const AnnotatorField* fields, bool gvcf) : Annotator(fields, gvcf) {}
    // GVCFs carry the AS_RAW_ histograms in place of the AS_ values, final
    // outputs the values.
    void addHeaders(VCFHeader& header) override;
    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override;

    // Direction of the continuity correction of the normal approximation.
    int32_t rankSumMode = -1;
};

#endif
