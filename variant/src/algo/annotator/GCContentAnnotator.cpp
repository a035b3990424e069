/*
 * Gives the G and C bases as a percentage of the A, C, G and T in the reference window; other
 * characters count for neither side, so ACGTN gives 50.
 */
#include "algo/annotator/GCContentAnnotator.h"

#include "algo/annotator/AnnotationContext.h"
#include "readdata/VCFRecord.h"

const AnnotatorField GCContentAnnotator::fieldTable[] = {
    {ANNOTATION_INFO, "GC", "1", "Float", "\"GC content around the variant\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

void GCContentAnnotator::annotate(VCFRecord& record, const AnnotationContext& ctx) const
{
    int64_t gc = 0, at = 0;
    if (ctx.refWindow) {
        for (char c : *ctx.refWindow) {
            gc += c == 'C' || c == 'G';
            at += c == 'A' || c == 'T';
        }
    }
    // Testing gc also covers a missing or empty window, where the division would be 0 / 0.
    setInfoFloat(record, "GC",
                 gc == 0 ? 0.0 : 100.0 * static_cast<double>(gc) / static_cast<double>(gc + at));
}
