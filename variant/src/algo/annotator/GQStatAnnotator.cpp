/*
 * Writes a site's no-call count and its GQ mean and deviation; the last two arrive ready in the
 * context, so only the samples without data are counted here.
 */
#include "algo/annotator/GQStatAnnotator.h"

#include "algo/annotator/site_evidence.h"
#include "readdata/VCFRecord.h"

const AnnotatorField GQStatAnnotator::fieldTable[] = {
    {ANNOTATION_INFO, "CCC", "1", "Integer", "\"Number of called chromosomes\""},
    {ANNOTATION_INFO, "NCC", "1", "Integer", "\"Number of no-called samples\""},
    {ANNOTATION_INFO, "GQ_MEAN", "1", "Float", "\"Mean of all GQ values\""},
    {ANNOTATION_INFO, "GQ_STDDEV", "1", "Float", "\"Standard deviation of all GQ values\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

void GQStatAnnotator::annotate(VCFRecord& record, const AnnotationContext& ctx) const
{
    // CCC is declared only: enabling it adds its header line.
    int noCalls = 0;
    for (size_t s = 0; s < sampleColumns(ctx); s++)
        if (!sampleHasData(ctx, s))
            noCalls++;
    setInfoInt(record, "NCC", noCalls);
    // NaN means the context has no figure; the field is then left out instead of being written as
    // NaN.
    if (!std::isnan(ctx.gqMean))
        setInfoFloat(record, "GQ_MEAN", ctx.gqMean);
    if (!std::isnan(ctx.gqStdDev))
        setInfoFloat(record, "GQ_STDDEV", ctx.gqStdDev);
}
