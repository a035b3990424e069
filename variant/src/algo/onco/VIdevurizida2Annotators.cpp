// The somatic caller's annotators: depths, allele depths, orientation
// counts, medians and strand counts of the reads the caller assigned to
// each allele of a site.
#include "algo/onco/VIdevurizida2Annotators.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "algo/annotator/AnnotatorRegistry.h"
#include "algo/annotator/MedianMetricsAnnotator.h"
#include "algo/annotator/site_evidence.h"
#include "algo/onco/VIdevurizida2.h"
#include "readdata/Read.h"
#include "readdata/ReadClip.h"

namespace videvurizida2 {

const AnnotatorField CoverageAnnotator::fieldTable[] = {
    {ANNOTATION_INFO, "DP", "1", "Integer", "\"Approximate read depth; some reads may have been filtered\""},
    {ANNOTATION_FORMAT, "DP", "1", "Integer",
     "\"Approximate read depth (reads with MQ=255 or with bad mates are filtered)\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

const AnnotatorField AlleleDepthAnnotator::fieldTable[] = {
    {ANNOTATION_FORMAT, "AD", "R", "Integer", "\"Allelic depths for the ref and alt alleles in the order listed\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

const AnnotatorField StrandArtifactAnnotator::fieldTable[] = {
    {ANNOTATION_FORMAT, "SA_POST_PROB", "3", "Float", "\"posterior probabilities of the presence of strand artifact\""},
    {ANNOTATION_FORMAT, "SA_MAP_AF", "3", "Float", "\"MAP estimates of allele fraction given z\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

const AnnotatorField OxoGReadCountsAnnotator::fieldTable[] = {
    {ANNOTATION_FORMAT, "F1R2", "R", "Integer", "\"Count of reads in F1R2 pair orientation supporting each allele\""},
    {ANNOTATION_FORMAT, "F2R1", "R", "Integer", "\"Count of reads in F2R1 pair orientation supporting each allele\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// MPOS is declared with one value per alternate, the others with one per allele, so annotate must
// leave the reference out for MPOS alone.
const AnnotatorField MedianMetricsAnnotator::fieldTable[] = {
    {ANNOTATION_INFO, "MBQ", "R", "Integer", "\"median base quality\""},
    {ANNOTATION_INFO, "MPOS", "A", "Integer", "\"median distance from end of read\""},
    {ANNOTATION_INFO, "MFRL", "R", "Integer", "\"median fragment length\""},
    {ANNOTATION_INFO, "MMQ", "R", "Integer", "\"median mapping quality\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

const AnnotatorField StrandBiasAnnotator::fieldTable[] = {
    {ANNOTATION_INFO, "AS_SB_TABLE", "1", "String",
     "\"Allele-specific forward/reverse read counts for strand bias tests. Includes the reference and alleles "
     "separated by |.\""},
    {ANNOTATION_FORMAT, "SB", "4", "Integer",
     "\"Per-sample component statistics which comprise the Fisher's Exact Test to detect strand bias.\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

namespace {

// The context as the caller built it, or null when there are no clips.
const SomaticAnnotationContext* somatic(const AnnotationContext& ctx)
{
    // The cast gives null for a context of another type, and the annotators then write nothing.
    // The other pointers, such as alleleRows and readOffsets, stay optional and are tested where
    // they are used.
    const auto* s = dynamic_cast<const SomaticAnnotationContext*>(&ctx);
    return s && s->reads && s->alts && s->readAlleles ? s : nullptr;
}

bool inColumn(const SomaticAnnotationContext& ctx, size_t clip, size_t column)
{
    return readSampleNumber((*ctx.reads)[clip].read) == sampleNumber(ctx, column);
}

bool excluded(const SomaticAnnotationContext& ctx, size_t clip)
{
    // Without likelihood rows every clip counts as excluded; StrandBiasAnnotator relies on this
    // before it touches alleleRows. The first cell of clip c sits at c * rowWidth(), so the rows
    // must keep a column for dropped alleles too.
    return !ctx.alleleRows || std::isnan(ctx.alleleRows[clip * ctx.rowWidth()]);
}

size_t columnCount(const SomaticAnnotationContext& ctx)
{
    return ctx.samples ? ctx.samples->size() : 0;
}

} // namespace

void CoverageAnnotator::annotate(VCFRecord& record, const AnnotationContext& base) const
{
    const SomaticAnnotationContext* ctx = somatic(base);
    if (!ctx)
        return;
    const size_t n = ctx->reads->size();
    int depth = 0;
    // The site depth takes a clip with a usable row even when it supports no allele, while the
    // sample depth below asks for an assigned allele. With 10 usable clips of one sample, 2 of
    // them without a clear allele, the site gets 10 and the sample 8.
    for (size_t c = 0; c < n; c++)
        depth += !excluded(*ctx, c);
    setInfoInt(record, "DP", depth);
    for (size_t s = 0; s < columnCount(*ctx); s++) {
        int assigned = 0;
        for (size_t c = 0; c < n; c++)
            assigned += inColumn(*ctx, c, s) && (*ctx->readAlleles)[c] >= 0;
        setFormat(record, sampleName(*ctx, s), "DP", assigned);
    }
}

void AlleleDepthAnnotator::annotate(VCFRecord& record, const AnnotationContext& base) const
{
    const SomaticAnnotationContext* ctx = somatic(base);
    if (!ctx)
        return;
    const size_t width = ctx->rowWidth();
    std::vector<int> counts(width);
    for (size_t s = 0; s < columnCount(*ctx); s++) {
        std::fill(counts.begin(), counts.end(), 0);
        for (size_t c = 0; c < ctx->reads->size(); c++) {
            const int a = (*ctx->readAlleles)[c];
            if (a >= 0 && static_cast<size_t>(a) < width && inColumn(*ctx, c, s))
                counts[static_cast<size_t>(a)]++;
        }
        // a is a column of the likelihood row, where dropped alleles still have their place. They
        // are skipped here so that the values line up with the alleles in the record.
        for (size_t a = 0; a < width; a++)
            if (alleleKept(*ctx, a))
                setFormat(record, sampleName(*ctx, s), "AD", counts[a]);
    }
}

void OxoGReadCountsAnnotator::annotate(VCFRecord& record, const AnnotationContext& base) const
{
    const SomaticAnnotationContext* ctx = somatic(base);
    if (!ctx)
        return;
    const size_t width = ctx->rowWidth();
    std::vector<int> f1r2(width), f2r1(width);
    for (size_t s = 0; s < columnCount(*ctx); s++) {
        std::fill(f1r2.begin(), f1r2.end(), 0);
        std::fill(f2r1.begin(), f2r1.end(), 0);
        for (size_t c = 0; c < ctx->reads->size(); c++) {
            const int a = (*ctx->readAlleles)[c];
            // kNoOffset is negative as well, so the o < 0 test below turns away both unknown
            // offsets and bases marked as lying in a soft clip.
            const int o = ctx->readOffsets ? (*ctx->readOffsets)[c] : SomaticAnnotationContext::kNoOffset;
            if (a < 0 || static_cast<size_t>(a) >= width || o < 0 || !inColumn(*ctx, c, s))
                continue;
            const ReadClip& clip = (*ctx->reads)[c];
            if (ReadClip::getQual(clip, o) < 20)
                continue;
            // Flag 0x40 marks the first mate and 0x10 the reverse strand. First and forward, or
            // second and reverse, differ and count as F1R2; first and reverse, or second and
            // forward, are equal and count as F2R1.
            const bool first = clip.read->flag & 0x40, reverse = clip.read->flag & 0x10;
            (first != reverse ? f1r2 : f2r1)[static_cast<size_t>(a)]++;
        }
        const char* name = sampleName(*ctx, s);
        for (size_t a = 0; a < width; a++)
            if (alleleKept(*ctx, a)) {
                setFormat(record, name, "F1R2", f1r2[a]);
                setFormat(record, name, "F2R1", f2r1[a]);
            }
    }
}

void MedianMetricsAnnotator::annotate(VCFRecord& record, const AnnotationContext& base) const
{
    const SomaticAnnotationContext* ctx = somatic(base);
    if (!ctx)
        return;
    const size_t width = ctx->rowWidth();
    std::vector<std::vector<int>> fragmentLengths(width), mapQuals(width), baseQuals(width), positions(width - 1);
    if (ctx->alleleReadCounts)
        for (size_t a = 0; a < width && a < ctx->alleleReadCounts->size(); a++) {
            const size_t n = static_cast<size_t>(std::max((*ctx->alleleReadCounts)[a], 0));
            fragmentLengths[a].reserve(n);
            mapQuals[a].reserve(n);
            baseQuals[a].reserve(n);
            if (a > 0)
                positions[a - 1].reserve(n);
        }
    for (size_t c = 0; c < ctx->reads->size(); c++) {
        const int a = (*ctx->readAlleles)[c];
        if (a < 0 || static_cast<size_t>(a) >= width)
            continue;
        const size_t k = static_cast<size_t>(a);
        const int o = ctx->readOffsets ? (*ctx->readOffsets)[c] : SomaticAnnotationContext::kNoOffset;
        const ReadClip& clip = (*ctx->reads)[c];
        const Read& read = *clip.read;
        fragmentLengths[k].push_back(std::abs(read.isize));
        mapQuals[k].push_back(read.mapq);
        if (o >= 0)
            baseQuals[k].push_back(ReadClip::getQual(clip, o));
        if (a != 0 && o != SomaticAnnotationContext::kNoOffset) {
            int32_t lead, trail;
            read.hardClipLengths(lead, trail);
            // The sign is taken off again, so soft-clipped bases do count for the distance.
            // Hard-clipped bases are added back at both ends: with len 100, at 95, lead 0 and
            // trail 3 the distances are 95 and 7, and 7 is kept.
            const int at = std::abs(o);
            positions[k - 1].push_back(std::min(at + lead, read.len - 1 - at + trail));
        }
    }
    for (size_t i = 0; i < width; i++) {
        if (!alleleKept(*ctx, i))
            continue;
        // The lists pool the reads of all samples, as these are site values. Without entries,
        // fragment length and base quality give 0 from medianInt, while mapping quality and
        // position take the configured defaults.
        setInfoInt(record, "MFRL", medianInt(fragmentLengths[i]));
        setInfoInt(record, "MBQ", medianInt(baseQuals[i]));
        setInfoInt(record, "MMQ", mapQuals[i].empty() ? emptyMapQual : medianInt(mapQuals[i]));
        if (i > 0)
            setInfoInt(record, "MPOS", positions[i - 1].empty() ? emptyPosition : medianInt(positions[i - 1]));
    }
}

void StrandBiasAnnotator::annotate(VCFRecord& record, const AnnotationContext& base) const
{
    const SomaticAnnotationContext* ctx = somatic(base);
    if (!ctx)
        return;
    const size_t width = ctx->rowWidth();
    // Per allele: forward, reverse.
    std::vector<int> column(2 * width), site(2 * width, 0);
    for (size_t s = 0; s < columnCount(*ctx); s++) {
        std::fill(column.begin(), column.end(), 0);
        for (size_t c = 0; c < ctx->reads->size(); c++) {
            const Read& read = *(*ctx->reads)[c].read;
            if (excluded(*ctx, c) || read.mapq == 0 || read.mapq == 255 || !inColumn(*ctx, c, s))
                continue;
            double lead;
            // The best allele is worked out again from the row instead of taken from readAlleles.
            // Here the lead is the sole test, without the separate alternate-over-reference check
            // of annotateSite, so these counts need not equal AD.
            const int best = bestAllele(ctx->alleleRows + c * width, width, *ctx->alts, true, lead);
            if (best >= 0 && lead > kAlleleLeadMin)
                column[2 * static_cast<size_t>(best) + ((read.flag & 0x10) ? 1 : 0)]++;
        }
        int forward = 0, reverse = 0;
        // SB has room for four numbers, so the kept alternates are pooled into one forward and one
        // reverse count next to the reference pair.
        for (size_t a = 1; a < width; a++)
            if (alleleKept(*ctx, a)) {
                forward += column[2 * a];
                reverse += column[2 * a + 1];
            }
        const char* name = sampleName(*ctx, s);
        for (int v : {column[0], column[1], forward, reverse})
            setFormat(record, name, "SB", v);
        // A sample with two counted reads or fewer still gets its SB but adds nothing to the site
        // table; counts 1, 0, 1, 0 sum to 2 and are left out.
        if (column[0] + column[1] + forward + reverse > 2)
            for (size_t a = 0; a < width; a++)
                if (alleleKept(*ctx, a)) {
                    site[2 * a] += column[2 * a];
                    site[2 * a + 1] += column[2 * a + 1];
                }
    }
    std::string table;
    // With counts 12 and 9 for the reference and 3 and 4 for the one kept alternate, the text
    // becomes 12,9|3,4. The bar is put in front of a pair once the text is not empty, so dropped
    // alleles leave no gap.
    for (size_t a = 0; a < width; a++)
        if (alleleKept(*ctx, a))
            table += (table.empty() ? "" : "|") + std::to_string(site[2 * a]) + "," + std::to_string(site[2 * a + 1]);
    setInfo(record, "AS_SB_TABLE", "%s", table.c_str());
}

namespace {

// The builders have static storage and stand before registered, since objects of one source file
// are initialised in order and the registration takes their addresses.
AlgoSpecificAnnotatorBuilder<CoverageAnnotator, VIdevurizida2> coverageBuilder(CoverageAnnotator::fieldTable);
AlgoSpecificAnnotatorBuilder<AlleleDepthAnnotator, VIdevurizida2>
    alleleDepthBuilder(AlleleDepthAnnotator::fieldTable);
AlgoSpecificAnnotatorBuilder<StrandArtifactAnnotator, VIdevurizida2>
    strandArtifactBuilder(StrandArtifactAnnotator::fieldTable);
AlgoSpecificAnnotatorBuilder<OxoGReadCountsAnnotator, VIdevurizida2>
    oxoGBuilder(OxoGReadCountsAnnotator::fieldTable);
AlgoSpecificAnnotatorBuilder<MedianMetricsAnnotator, VIdevurizida2>
    medianMetricsBuilder(MedianMetricsAnnotator::fieldTable);
AlgoSpecificAnnotatorBuilder<StrandBiasAnnotator, VIdevurizida2> strandBiasBuilder(StrandBiasAnnotator::fieldTable);

// The initialiser runs for its side effect of registering. The first list names the INFO keys, the
// second the FORMAT keys, and both must agree with the class's fieldTable.
const bool registered = [] {
    registerAnnotatorBuilder(&coverageBuilder, {"DP"}, {"DP"});
    registerAnnotatorBuilder(&alleleDepthBuilder, {}, {"AD"});
    registerAnnotatorBuilder(&strandArtifactBuilder, {}, {"SA_POST_PROB", "SA_MAP_AF"});
    registerAnnotatorBuilder(&oxoGBuilder, {}, {"F1R2", "F2R1"});
    registerAnnotatorBuilder(&medianMetricsBuilder, {"MBQ", "MPOS", "MFRL", "MMQ"}, {});
    registerAnnotatorBuilder(&strandBiasBuilder, {"AS_SB_TABLE"}, {"SB"});
    return true;
}();

} // namespace

} // namespace videvurizida2

int medianInt(std::vector<int>& v)
{
    const size_t n = v.size();
    if (n == 0)
        return 0;
    // Long lists of small values are counted instead of sorted.
    const int top = *std::max_element(v.begin(), v.end());
    // Counting needs at most 500000 counters and leaves v in its order. The bound on top keeps one
    // huge value from asking for a huge table.
    if (n > 1000 && top <= 499999) {
        std::vector<uint32_t> counts(static_cast<size_t>(top) + 1, 0);
        for (int x : v)
            counts[static_cast<size_t>(std::max(x, 0))]++;
        // The values at sorted places n/2 - 1 and n/2.
        auto valueAt = [&](size_t place) {
            // The running total passes place at the value that a sorted list would hold there. As
            // the counts sum to n and place is below n, the loop finds it before the end.
            size_t seen = 0;
            for (size_t x = 0; x < counts.size(); x++) {
                seen += counts[x];
                if (seen > place)
                    return static_cast<int>(x);
            }
            return top;
        };
        const int upper = valueAt(n / 2);
        // The added 1 rounds a half up for an even n: middles 10 and 13 give (10 + 13 + 1) / 2 =
        // 12.
        return n % 2 ? upper : (valueAt(n / 2 - 1) + upper + 1) / 2;
    }
    std::sort(v.begin(), v.end());
    return sortedMedian(v);
}
