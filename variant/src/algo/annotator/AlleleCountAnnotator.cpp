/*
 * Sums over the samples with data to get the site's total allele number, then counts the called
 * copies of each kept alternate allele and divides by that total. The maximum-likelihood counts
 * are added when the context has an estimate. Nothing is written when the site has no alternate
 * alleles, no sample columns or no sample with data.
 */
#include "algo/annotator/AlleleCountAnnotator.h"

#include <algorithm>

#include "algo/annotator/site_evidence.h"
#include "readdata/VCFRecord.h"

const AnnotatorField AlleleCountAnnotator::fieldTable[] = {
    {ANNOTATION_INFO, "AN", "1", "Integer", "\"Total number of alleles in called genotypes\""},
    {ANNOTATION_INFO, "AC", "A", "Integer",
     "\"Allele count in genotypes, for each ALT allele, in the same order as listed\""},
    {ANNOTATION_INFO, "AF", "A", "Float",
     "\"Allele frequency, for each ALT allele, in the same order as listed\""},
    {ANNOTATION_INFO, "MLEAC", "A", "Integer",
     "\"Maximum likelihood expectation (MLE) for the allele counts, for each ALT allele, in the "
     "same order as listed\""},
    {ANNOTATION_INFO, "MLEAF", "A", "Float",
     "\"Maximum likelihood expectation (MLE) for the allele frequency, for each ALT allele, in the "
     "same order as listed\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

void AlleleCountAnnotator::annotate(VCFRecord& record, const AnnotationContext& ctx) const
{
    const size_t nSamples = sampleColumns(ctx);
    if (!ctx.alts || ctx.alts->empty() || nSamples == 0)
        return;
    int an = 0;
    for (size_t s = 0; s < nSamples; s++)
        if (sampleHasData(ctx, s))
            an += samplePloidy(ctx, s);
    // Also protects the divisions below from a zero total.
    if (an == 0)
        return;
    const std::vector<int>* mle = ctx.afResult ? &ctx.afResult->mleCounts : nullptr;
    for (size_t j = 0; j < ctx.alts->size(); j++) {
        if ((*ctx.alts)[j].length == 0)
            continue;
        int ac = 0;
        // Allele 0 is the reference, so alternate j is allele j + 1. With three diploid samples,
        // an is 6, and a single copy gives AF 0.167.
        for (size_t s = 0; s < nSamples; s++)
            if (sampleHasData(ctx, s))
                ac += calledCopies(ctx, s, j + 1);
        setInfoInt(record, "AC", ac);
        setInfo(record, "AF", "%.3g", static_cast<double>(ac) / an);
        if (mle && j < mle->size()) {
            const int mleac = (*mle)[j];
            setInfoInt(record, "MLEAC", mleac);
            // The estimate may exceed the called total: 5 against an of 4 would be 1.25 and is
            // written as 1.
            setInfo(record, "MLEAF", "%.3g", std::min(1.0, static_cast<double>(mleac) / an));
        }
    }
    setInfoInt(record, "AN", an);
}
