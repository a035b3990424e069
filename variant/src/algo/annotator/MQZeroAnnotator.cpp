/*
 * Counts the mapping quality 0 reads that cover the site, from the pileup when there is one and
 * variantType is at most 1, otherwise from the clipped reads.
 */
#include "algo/annotator/MQZeroAnnotator.h"

#include "algo/annotator/RawData.h"
#include "algo/annotator/site_evidence.h"
#include "readdata/ReadClip.h"
#include "readdata/VCFRecord.h"
#include "readdata/Read.h"

const AnnotatorField MQZeroAnnotator::fieldTable[] = {
    {ANNOTATION_INFO, "MQ0", "1", "Integer", "\"Number of MAPQ == 0 reads\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

std::unique_ptr<Annotator::RawData> MQZeroAnnotator::rawData(const std::string& name)
{
    return std::make_unique<SumRawData>(name);
}

void MQZeroAnnotator::annotate(VCFRecord& record, const AnnotationContext& ctx) const
{
    int counted = 0, zero = 0;
    if (ctx.variantType <= 1 && ctx.pileup) {
        // Stopping at the first read that starts past the site relies on the pileup being sorted
        // by start. The end is exclusive: a read with end 150 covers 149 but not 150.
        for (const Read* r : *ctx.pileup) {
            if (r->pos > ctx.pos)
                break;
            if (r->end <= ctx.pos || !adapterClippedSpan(*r).contains(ctx.pos))
                continue;
            counted++;
            zero += r->mapq == 0;
        }
    } else if (ctx.reads) {
        const std::vector<ReadClip>& clips = *ctx.reads;
        for (size_t j = 0; j < clips.size(); j++) {
            if (!clips[j].read || clipAbsent(referenceCell(ctx, j)))
                continue;
            counted++;
            zero += clips[j].read->mapq == 0;
        }
    }
    // Without a counted read the field is left out, so a written 0 means reads were seen.
    if (counted > 0)
        setInfoInt(record, "MQ0", zero);
}
