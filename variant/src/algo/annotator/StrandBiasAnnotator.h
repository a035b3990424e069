#ifndef VARIANT_ALGO_ANNOTATOR_STRANDBIASANNOTATOR_H
#define VARIANT_ALGO_ANNOTATOR_STRANDBIASANNOTATOR_H

#include <cstdint>
#include <memory>
#include <string>

#include "algo/annotator/Annotator.h"

// Strand bias of the reads supporting the reference and the alternate
// alleles: Fisher's exact test (FS) and the symmetric odds ratio (SOR) of the
// strand table, overall and per allele, and in GVCFs the raw tables (SB,
// AS_SB_TABLE) they are recomputed from. A strand table is {reference
// forward, reference reverse, alternate forward, alternate reverse}.
class StrandBiasAnnotator : public Annotator {
public:
    static const AnnotatorField fieldTable[];
    static std::unique_ptr<Annotator::RawData> rawData(const std::string& name);

    StrandBiasAnnotator(const AnnotatorField* fields, bool gvcf) : Annotator(fields, gvcf) {}
    // GVCFs carry the raw tables in place of the tests, final outputs the
    // tests in place of the tables.
    void addHeaders(VCFHeader& header) override;
    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override;

    // Tables given to the exact test are scaled down to about this size.
    int32_t fisherTableTarget = 200;

private:
    void pileupWay(VCFRecord& record, const AnnotationContext& ctx) const;
    void likelihoodWay(VCFRecord& record, const AnnotationContext& ctx) const;
    void recordWay(VCFRecord& record, const AnnotationContext& ctx) const;
    // FS and SOR from the site's test and odds tables.
    void writeSiteTests(VCFRecord& record, double p, const int32_t odds[4]) const;
    // Phred-scaled two-sided p-value of a strand table.
    double phred(const int32_t table[4]) const;
};

// ln((r + 1/r) x min/max ratio of the reference / of the alternate strand
// counts), r the odds ratio, every count plus one.
double symmetricOddsRatio(const int32_t table[4]);

#endif
