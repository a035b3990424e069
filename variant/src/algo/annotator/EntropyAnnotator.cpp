/*
 * Measures how evenly the reads over a site spread across haplotypes: 0 when they all fall on one,
 * higher the more they divide. annotate counts reads per haplotype, then takes the log10 of the
 * number of ways to share them out so, divided by the read count. It needs read clips and no
 * pileup, and writes nothing otherwise.
 */
#include "algo/annotator/EntropyAnnotator.h"

#include <limits>
#include <vector>

#include "algo/annotator/RawData.h"
#include "algo/annotator/site_evidence.h"
#include "base/log10_tables.h"
#include "readdata/ReadClip.h"
#include "readdata/VCFRecord.h"
#include "readdata/Read.h"

const AnnotatorField EntropyAnnotator::fieldTable[] = {
    {ANNOTATION_INFO, "Entropy", "1", "Float", "\"Haplotype entropy\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

std::unique_ptr<Annotator::RawData> EntropyAnnotator::rawData(const std::string& name)
{
    return std::make_unique<SumRawData>(name);
}

void EntropyAnnotator::annotate(VCFRecord& record, const AnnotationContext& ctx) const
{
    if (!ctx.reads || ctx.pileup)
        return;
    thread_local std::vector<int> perHaplotype;
    perHaplotype.clear();
    int count = 0;
    const std::vector<ReadClip>& clips = *ctx.reads;
    for (size_t j = 0; j < clips.size(); j++) {
        const ReadClip& clip = clips[j];
        if (!clip.read || clip.rstart > ctx.pos || ctx.pos >= clip.rstop)
            continue;
        if (clipFiltered(referenceCell(ctx, j)))
            continue;
        // Counted before the haplotype check: a read without one then weighs like a haplotype with
        // a single read, as log10(1!) is 0.
        count++;
        const int h = readHaplotypeIndex(clip.read);
        if (h < 0)
            continue;
        if (perHaplotype.size() <= static_cast<size_t>(h))
            perHaplotype.resize(static_cast<size_t>(h) + 1, 0);
        perHaplotype[h]++;
    }
    if (count == 0) {
        setInfoFloat(record, "Entropy", std::numeric_limits<double>::quiet_NaN());
        return;
    }
    // Four reads split 2 and 2 give log10(24 / (2 * 2)) / 4, about 0.19.
    double sum = log10_factorial(count);
    for (int n : perHaplotype)
        sum -= log10_factorial(n);
    setInfoFloat(record, "Entropy", sum / count);
}
