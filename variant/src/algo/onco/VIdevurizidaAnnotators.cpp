// The tumor-normal caller's site annotators. Reads count for a sample by the
// allele their likelihood row leans to; the out values go back to the region
// caller through the context.
#include "algo/onco/VIdevurizidaAnnotators.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "algo/annotator/AnnotatorRegistry.h"
#include "algo/annotator/RankSumAnnotator.h"
#include "algo/annotator/TandemRepeatAnnotator.h"
#include "algo/annotator/site_evidence.h"
#include "algo/onco/AnnotationContextTNnovo.h"
#include "algo/onco/VIdevurizida.h"
#include "algo/onco/contamination_downsample.h"
#include "algo/onco/tnsnv/median_and_mad.h"
#include "readdata/Read.h"
#include "readdata/ReadClip.h"
#include "readdata/VCFRecord.h"

namespace videvurizida {

// Each row gives the kind of field, its name, number, type and a description that carries its own
// quotes. The null row closes the table. The names must match the keys that annotate writes and
// those registered at the end of the file.
const AnnotatorField PositionInReadAnnotator::fieldTable[] = {
    {ANNOTATION_INFO, "MEDIAN_LEFT_OFFSET", "1", "Float",
     "\"Median of the number of bases between the left end of the tumor read and the variant\""},
    {ANNOTATION_INFO, "MEDIAN_RIGHT_OFFSET", "1", "Float",
     "\"Median of the number of bases between the variant and the right end of the tumor read\""},
    {ANNOTATION_INFO, "MAD_LEFT_OFFSET", "1", "Float",
     "\"Median absolute deviation of medians of the number of bases between the left end of the tumor read and "
     "the variant\""},
    {ANNOTATION_INFO, "MAD_RIGHT_OFFSET", "1", "Float",
     "\"Median absolute deviation of medians of the number of bases between the variant and the right end of the "
     "tumor read\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// These are FORMAT fields, so annotate writes them once per sample column, unlike the INFO fields
// above.
const AnnotatorField OxoGReadCountsAnnotator::fieldTable[] = {
    {ANNOTATION_FORMAT, "ALT_F1R2", "1", "Integer",
     "\"Count of reads in F1R2 pair orientation supporting the alternate allele\""},
    {ANNOTATION_FORMAT, "ALT_F2R1", "1", "Integer",
     "\"Count of reads in F2R1 pair orientation supporting the alternate allele\""},
    {ANNOTATION_FORMAT, "FOXOG", "1", "Float", "\"Fraction of alt reads indicating OxoG error\""},
    {ANNOTATION_FORMAT, "REF_F1R2", "1", "Integer",
     "\"Count of reads in F1R2 pair orientation supporting the reference allele\""},
    {ANNOTATION_FORMAT, "REF_F2R1", "1", "Integer",
     "\"Count of reads in F2R1 pair orientation supporting the reference allele\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

const AnnotatorField RankSumPerSampleAnnotator::fieldTable[] = {
    {ANNOTATION_FORMAT, "BaseQRankSumPS", "1", "Float",
     "\"Z-score from Wilcoxon rank sum test of Alt Vs. Ref base qualities per sample\""},
    {ANNOTATION_FORMAT, "ClippingRankSumPS", "1", "Float",
     "\"Z-score From Wilcoxon rank sum test of Alt vs. Ref number of hard clipped bases per sample\""},
    {ANNOTATION_FORMAT, "MQRankSumPS", "1", "Float",
     "\"Z-score From Wilcoxon rank sum test of Alt vs. Ref read mapping qualities per sample\""},
    {ANNOTATION_FORMAT, "ReadPosRankSumPS", "1", "Float",
     "\"Z-score from Wilcoxon rank sum test of Alt vs. Ref read position bias per sample\""},
    {ANNOTATION_FORMAT, "ReadPosEndDistPS", "1", "Float", "\"Mean distance from either end of read per sample\""},
    {ANNOTATION_FORMAT, "NBQPS", "1", "Float",
     "\"Mean Neighboring Base Quality, includes 5bp on both sides per sample\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// Number R asks for one value per allele, reference included. The annotator writes two, for the
// reference and the called allele.
const AnnotatorField BaseQualSumPerAlleleAnnotator::fieldTable[] = {
    {ANNOTATION_FORMAT, "QSS", "R", "Integer", "\"Sum of base quality scores for each allele\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

const AnnotatorField DepthPerAlleleAnnotator::fieldTable[] = {
    {ANNOTATION_FORMAT, "AD", "R", "Integer", "\"Allelic depths for the ref and alt alleles in the order listed\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

const AnnotatorField TandemRepeatAnnotator::fieldTable[] = {
    {ANNOTATION_INFO, "RPA", "R", "Integer",
     "\"Number of times tandem repeat unit is repeated, for each allele (including reference)\""},
    {ANNOTATION_INFO, "RU", "1", "String", "\"Tandem repeat unit (bases)\""},
    {ANNOTATION_INFO, "STR", "0", "Flag", "\"Variant is a short tandem repeat\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

namespace {

// Passed to informativeAllele as the margin within which two likelihoods are taken as tied.
constexpr double kTieTolerance = 1e-6;
// Bases taken on each side of the site for NBQPS, so up to 11 qualities per read with the site
// itself.
constexpr int32_t kNeighbourBases = 5;

// The context's reads as the annotators select them.
struct Site {
    // Borrowed, not owned: a Site must not outlive the context it was built from.
    const AnnotationContextTNnovo& ctx;
    size_t width; // likelihood cells per read

    // The context, or null when it has no reads to annotate from. Another
    // kind of context is a caller's fault.
    static const AnnotationContextTNnovo* of(const AnnotationContext& base)
    {
        // A cast to a reference throws std::bad_cast on the wrong type instead of giving null.
        const auto& ctx = dynamic_cast<const AnnotationContextTNnovo&>(base);
        return ctx.reads && ctx.alts && ctx.alleleLikelihoods && ctx.readStatus ? &ctx : nullptr;
    }
    // One cell for each alternate and one for the reference, which sits in column 0.
    explicit Site(const AnnotationContextTNnovo& c) : ctx(c), width(c.alts->size() + 1) {}

    size_t reads() const
    {
        // The three arrays are indexed together, so the shortest sets the limit. Ten reads with 12
        // likelihood cells of width 2 give 6.
        return std::min({ctx.reads->size(), ctx.readStatus->size(), ctx.alleleLikelihoods->size() / width});
    }
    const double* row(size_t i) const { return ctx.alleleLikelihoods->data() + i * width; }
    const Read& read(size_t i) const { return *(*ctx.reads)[i].read; }
    // Without a sample list there are no columns, so the per-sample loops write nothing.
    size_t columns() const { return ctx.samples ? ctx.samples->size() : 0; }
    // A calledAllele of -1 maps to column 0, the reference.
    int calledColumn() const { return ctx.calledAllele + 1; }

    // Scored and marked for annotation.
    bool scored(size_t i) const
    {
        // Every bit of the mask must be set. The NaN test leaves out reads whose likelihood row
        // was never filled.
        return !std::isnan(row(i)[0]) && ((*ctx.readStatus)[i] & ctx.statusMask) == ctx.statusMask;
    }
    // In SAM, 255 means that no mapping quality is available.
    static bool mapqUsable(const Read& r) { return r.mapq != 0 && r.mapq != 255; }
    // A negative index means there is no normal, and then no sample gets the normal's looser
    // mapping quality rule.
    bool isNormal(int number) const { return ctx.normalSampleIndex >= 0 && number == ctx.normalSampleIndex; }
    // Used for the sample of input number `number`: the normal's reads of
    // any mapping quality, others' only when it is neither 0 nor 255.
    bool used(size_t i, int number) const
    {
        return scored(i) && readSampleNumber(&read(i)) == number && (isNormal(number) || mapqUsable(read(i)));
    }
    // 0 a reference read, 1 a called-allele read, -1 neither.
    int side(size_t i) const
    {
        // The reference is tested first, so with no called allele, where calledColumn() is 0 as
        // well, reads still count as reference. A read that leans to another alternate gives -1.
        const int best = informativeAllele(row(i), width, kTieTolerance);
        return best == 0 ? 0 : best == calledColumn() ? 1 : -1;
    }
    const char* name(size_t s) const { return sampleName(ctx, s); }
    int number(size_t s) const { return sampleNumber(ctx, s); }
};

bool pirDebug()
{
    return VIdevurizida::debugFlags() & 256;
}

} // namespace

// Collects, over tumor reads that lean to an alternate, how far the variant lies from either read
// end, and reports the median and spread of both distances. The numbers go to the record and to
// the context's results.
void PositionInReadAnnotator::annotate(VCFRecord& record, const AnnotationContext& base) const
{
    const AnnotationContextTNnovo* ctx = Site::of(base);
    if (!ctx)
        return;
    const Site site(*ctx);
    const uint32_t pos = ctx->pos;
    // The record's own span, not the locus REF: an SNV called beside a
    // longer deletion takes no reads that start after it.
    const uint32_t end = record.end > record.position ? static_cast<uint32_t>(record.end) : pos + 1;
    const bool debug = pirDebug();
    std::vector<uint64_t> left, right;
    for (size_t i = 0; i < site.reads(); i++) {
        const Read& r = site.read(i);
        if (!site.scored(i) || readSampleNumber(&r) != ctx->tumorSampleIndex || !Site::mapqUsable(r))
            continue;
        // Any alternate allele counts here.
        if (informativeAllele(site.row(i), site.width, kTieTolerance) <= 0)
            continue;
        int32_t qbeg, qend;
        // Reads for which no alignment over the record's span is found add to neither list.
        if (!r.getAlignment(pos, end, qbeg, qend))
            continue;
        left.push_back(static_cast<uint64_t>(qbeg));
        if (debug)
            fprintf(stderr, "LEFT_PIR add read %s value %d\n", r.name, qbeg);
        // With 100 bases and qbeg 30, the left distance is 30 and the right one is 69. If qbeg
        // equals the read length this is -1, and the read then counts on the left alone, so the
        // lists may differ in size.
        const int32_t fromRight = r.len - qbeg - 1;
        if (fromRight >= 0) {
            right.push_back(static_cast<uint64_t>(fromRight));
            if (debug)
                fprintf(stderr, "RIGHT_PIR add read %s value %d\n", r.name, fromRight);
        }
    }
    TNAnnotationResults& out = ctx->results;
    // A -1 tells the region caller that no read gave a value. The record simply lacks the matching
    // fields in that case.
    out.positionMedian[0] = out.positionMedian[1] = out.positionMad[0] = out.positionMad[1] = -1;
    if (!left.empty()) {
        medianAndMad(left, out.positionMedian[0], out.positionMad[0]);
        record.setInfoFloat("MEDIAN_LEFT_OFFSET", out.positionMedian[0]);
        record.setInfoFloat("MAD_LEFT_OFFSET", out.positionMad[0]);
    }
    if (!right.empty()) {
        medianAndMad(right, out.positionMedian[1], out.positionMad[1]);
        record.setInfoFloat("MEDIAN_RIGHT_OFFSET", out.positionMedian[1]);
        record.setInfoFloat("MAD_RIGHT_OFFSET", out.positionMad[1]);
    }
}

// Counts read pairs' orientations per sample for the reference and the called allele, and derives
// FOXOG from the alternate counts.
void OxoGReadCountsAnnotator::annotate(VCFRecord& record, const AnnotationContext& base) const
{
    const AnnotationContextTNnovo* ctx = Site::of(base);
    if (!ctx)
        return;
    const Site site(*ctx);
    // Stays null when calledAllele does not index alts. The counts are still written then, but
    // FOXOG is a dot.
    const AlleleSpan* alt =
        ctx->calledAllele >= 0 && static_cast<size_t>(ctx->calledAllele) < ctx->alts->size()
            ? &(*ctx->alts)[static_cast<size_t>(ctx->calledAllele)]
            : nullptr;
    const bool snv = ctx->ref && ctx->ref->length == 1 && alt && alt->length == 1;
    for (size_t s = 0; s < site.columns(); s++) {
        // [side][orientation bit]: F2R1 at 0, F1R2 at 1.
        int counts[2][2] = {{0, 0}, {0, 0}};
        for (size_t i = 0; i < site.reads(); i++) {
            const Read& r = site.read(i);
            // Orientation has a meaning only for paired reads, so those without the paired flag
            // 0x1 are skipped.
            if (!site.used(i, site.number(s)) || !(r.flag & 0x1))
                continue;
            const int side = site.side(i);
            if (side < 0)
                continue;
            // 0x10 is the reverse strand and 0x40 the first read of the pair. A forward first read
            // and a reverse second read both give F1R2, so the two mates of a normally oriented
            // pair agree.
            const bool f1r2 = ((r.flag & 0x10) != 0) != ((r.flag & 0x40) != 0);
            counts[side][f1r2]++;
        }
        const char* name = site.name(s);
        record.setFormatInt(name, "ALT_F1R2", counts[1][1]);
        record.setFormatInt(name, "ALT_F2R1", counts[1][0]);
        record.setFormatInt(name, "REF_F1R2", counts[0][1]);
        record.setFormatInt(name, "REF_F2R1", counts[0][0]);
        const int n = counts[1][0] + counts[1][1];
        // The fraction is defined for single-base changes, and the test for n == 0 also prevents a
        // division by zero.
        if (n == 0 || !snv) {
            record.setFormat(name, "FOXOG", "%s", ".");
            continue;
        }
        const char refBase = ctx->ref->bases[0];
        // For a reference A or C the F2R1 reads are the suspect ones, for other bases the F1R2
        // reads. With reference C, 2 F1R2 and 6 F2R1 reads give 6 / 8 = 0.750.
        const int artifact = refBase == 'A' || refBase == 'C' ? counts[1][0] : counts[1][1];
        record.setFormat(name, "FOXOG", "%.3f", static_cast<double>(artifact) / n);
    }
}

// For each sample, sorts read values into a reference and a called-allele group, compares the
// groups with rank sum tests and adds two means. The lists are rebuilt for every sample, while
// ties is only reused as working space.
void RankSumPerSampleAnnotator::annotate(VCFRecord& record, const AnnotationContext& base) const
{
    const AnnotationContextTNnovo* ctx = Site::of(base);
    if (!ctx)
        return;
    const Site site(*ctx);
    const uint32_t pos = ctx->pos;
    struct Lists {
        std::vector<int32_t> bq, clip, mq, pos;
    };
    std::vector<TieGroup> ties;
    for (size_t s = 0; s < site.columns(); s++) {
        Lists lists[2]; // reference, called allele
        int64_t endSum = 0, endCount = 0, nbqSum = 0, nbqCount = 0;
        for (size_t i = 0; i < site.reads(); i++) {
            if (!site.used(i, site.number(s)))
                continue;
            const int side = site.side(i);
            if (side < 0)
                continue;
            const ReadClip& clip = (*ctx->reads)[i];
            Read* r = clip.read;
            Lists& g = lists[side];
            // Counts the read bases outside the aligned part. It is stored before the site is
            // located, so a read that fails the checks below still enters the clipping test, and
            // this list may be longer than the others.
            g.clip.push_back(r->len - (clip.qstop - clip.qstart));

            const ReadSpan span = adapterClippedSpan(*r);
            BlockIter it;
            // Deletion blocks are asked for as well, so that a read whose deletion spans the site
            // can still be placed.
            Read::initBlockIter(r, &it, span.from, span.to, BLOCK_ALIGNED | BLOCK_DELETION);
            int64_t offset = -1;
            bool found = false;
            while (Read::nextBlock(r, &it)) {
                // Blocks come in reference order, so none after this one can hold the site. It
                // also keeps pos - it.rbeg below from wrapping, as both are unsigned.
                if (it.rbeg > pos)
                    break;
                if (pos < it.rend) {
                    found = true;
                    // In an aligned block with qbeg 10 and rbeg 1000, site 1005 is read base 15.
                    // Inside a deletion the last base before it stands in. If there is none, the
                    // offset is -1 and the read is dropped below.
                    offset = it.kind == BLOCK_ALIGNED ? int64_t{it.qbeg} + (pos - it.rbeg) : int64_t{it.qbeg} - 1;
                    break;
                }
            }
            if (!found || offset < 0 || offset >= r->len || !r->quals())
                continue;
            const int32_t o = static_cast<int32_t>(offset);
            g.bq.push_back(ReadClip::getQual(clip, o));
            g.mq.push_back(r->mapq);
            // Distance to the nearer read end: in a read of 100 bases, offset 70 gives 29, and
            // offsets 49 and 50 both give 49.
            const int32_t p = o < r->len / 2 ? o : r->len - 1 - o;
            g.pos.push_back(p);
            endSum += p;
            endCount++;
            // NBQPS describes the called allele alone, whereas the end distance above takes in
            // reference reads too.
            if (side == 1) {
                const int32_t hi = std::min(r->len - 1, o + kNeighbourBases);
                // The window is cut at the read's ends: offset 2 in a read of 100 bases covers 0
                // to 7, which adds 8 qualities. The mean is therefore per base, not per read.
                for (int32_t x = std::max(0, o - kNeighbourBases); x <= hi; x++) {
                    nbqSum += ReadClip::getQual(clip, x);
                    nbqCount++;
                }
            }
        }
        const char* name = site.name(s);
        const struct {
            const char* key;
            std::vector<int32_t> Lists::*list;
        } tests[] = {{"BaseQRankSumPS", &Lists::bq},
                     {"ClippingRankSumPS", &Lists::clip},
                     {"MQRankSumPS", &Lists::mq},
                     {"ReadPosRankSumPS", &Lists::pos}};
        for (const auto& t : tests) {
            // The called allele's values go in first and the reference's second, which fixes the
            // direction of the sign. A test that yields NaN leaves its field out.
            const double z = rankSum(-1, lists[1].*t.list, lists[0].*t.list, ties);
            if (!std::isnan(z))
                record.setFormat(name, t.key, "%.3f", z);
        }
        if (endCount > 0)
            record.setFormat(name, "ReadPosEndDistPS", "%.3f", static_cast<double>(endSum) / endCount);
        if (nbqCount > 0)
            record.setFormat(name, "NBQPS", "%.3f", static_cast<double>(nbqSum) / nbqCount);
    }
}

// Adds up the base quality at the site over the reads of each side, per sample. Reads that lean to
// a third allele are in neither sum.
void BaseQualSumPerAlleleAnnotator::annotate(VCFRecord& record, const AnnotationContext& base) const
{
    const AnnotationContextTNnovo* ctx = Site::of(base);
    if (!ctx)
        return;
    const Site site(*ctx);
    const uint32_t pos = ctx->pos;
    for (size_t s = 0; s < site.columns(); s++) {
        int sums[2] = {0, 0};
        for (size_t i = 0; i < site.reads(); i++) {
            const ReadClip& clip = (*ctx->reads)[i];
            Read& r = *clip.read;
            // A read that ends at or before the site has no base to give, and the range from pos
            // to r.end would be empty or reversed.
            if (!site.used(i, site.number(s)) || r.end <= pos)
                continue;
            const int side = site.side(i);
            if (side < 0)
                continue;
            int32_t qbeg, qend;
            if (!r.getAlignment(pos, r.end, qbeg, qend))
                continue;
            // A read starting at or after the site gives its first base.
            const int32_t o = r.pos >= pos ? 0 : qbeg;
            if (o >= r.len || !r.quals())
                continue;
            sums[side] += ReadClip::getQual(clip, o);
        }
        record.setFormat(site.name(s), "QSS", "%d,%d", sums[0], sums[1]);
        // Hands the normal's alternate sum to the region caller. Without a normal column the
        // result keeps its former value.
        if (site.isNormal(site.number(s)))
            ctx->results.normalAltQualSum = sums[1];
    }
}

// Counts reads per sample for the reference and the called allele. It normally compares just those
// two columns. It uses the best allele instead when the context has novo set and the record
// already carries the triallelic filter, which must therefore be added first.
void DepthPerAlleleAnnotator::annotate(VCFRecord& record, const AnnotationContext& base) const
{
    const AnnotationContextTNnovo* ctx = Site::of(base);
    if (!ctx)
        return;
    const Site site(*ctx);
    const size_t called = static_cast<size_t>(site.calledColumn());
    // Column 0 means that no alternate was called. A calledAllele below -1 turns into a huge
    // unsigned value and is caught by the upper bound.
    if (called == 0 || called >= site.width)
        return;
    // A third allele's reads would count for the called one by their lead
    // over the reference alone.
    const bool byBest = ctx->novo && record.filters.count("triallelic_site");
    for (size_t s = 0; s < site.columns(); s++) {
        int counts[2] = {0, 0};
        for (size_t i = 0; i < site.reads(); i++) {
            // Tests scored() and not used(), so mapping quality plays no part. AD may therefore
            // include tumor reads with quality 0 that QSS and the orientation counts leave out.
            if (!site.scored(i) || readSampleNumber(&site.read(i)) != site.number(s))
                continue;
            if (byBest) {
                const int side = site.side(i);
                if (side >= 0)
                    counts[side]++;
                continue;
            }
            // A read counts only if one side leads by more than kAlleleLeadMin. When both cells
            // are minus infinity the difference is NaN, both tests fail and the read counts for
            // neither.
            const double r = site.row(i)[0], a = site.row(i)[called];
            if (r - a > kAlleleLeadMin)
                counts[0]++;
            else if (a - r > kAlleleLeadMin)
                counts[1]++;
        }
        record.setFormat(site.name(s), "AD", "%d,%d", counts[0], counts[1]);
        if (site.isNormal(site.number(s)))
            ctx->results.normalAltCount = counts[1];
    }
}

// Works from the alleles alone, so it casts the context itself instead of using Site::of, which
// would turn away a context without reads.
void TandemRepeatAnnotator::annotate(VCFRecord& record, const AnnotationContext& base) const
{
    const auto& ctx = dynamic_cast<const AnnotationContextTNnovo&>(base);
    if (!ctx.locusRef || !ctx.alleleOrigins || ctx.calledAllele < 0 ||
        static_cast<size_t>(ctx.calledAllele) >= ctx.alleleOrigins->size())
        return;
    const AlleleSpan& alt = (*ctx.alleleOrigins)[static_cast<size_t>(ctx.calledAllele)].alt;
    std::string unit;
    int64_t refCount, altCount;
    // When no repeat is found, neither the record nor the results are touched.
    if (!tandemRepeat(*ctx.locusRef, alt, ctx, unit, refCount, altCount))
        return;
    setInfo(record, "RU", "%s", unit.c_str());
    setInfoFlag(record, "STR", true);
    // RPA is set twice under one key, the reference count first and the called allele's second, in
    // the order its description gives.
    setInfo(record, "RPA", "%lld", static_cast<long long>(refCount));
    setInfo(record, "RPA", "%lld", static_cast<long long>(altCount));
    TNAnnotationResults& out = ctx.results;
    out.repeatUnitLength = static_cast<int>(unit.size());
    out.repeatUnit = unit;
    out.repeatCounts[0] = static_cast<int>(refCount);
    out.repeatCounts[1] = static_cast<int>(altCount);
}

namespace {

// The builders are static objects because the registry is given their addresses. They are defined
// above the registration so that they are already constructed when it runs, as statics in one
// source file are initialized in order.
AlgoSpecificAnnotatorBuilder<PositionInReadAnnotator, VIdevurizida>
    positionInReadBuilder(PositionInReadAnnotator::fieldTable);
AlgoSpecificAnnotatorBuilder<OxoGReadCountsAnnotator, VIdevurizida> oxoGBuilder(OxoGReadCountsAnnotator::fieldTable);
AlgoSpecificAnnotatorBuilder<RankSumPerSampleAnnotator, VIdevurizida>
    rankSumBuilder(RankSumPerSampleAnnotator::fieldTable);
AlgoSpecificAnnotatorBuilder<BaseQualSumPerAlleleAnnotator, VIdevurizida>
    qualSumBuilder(BaseQualSumPerAlleleAnnotator::fieldTable);
AlgoSpecificAnnotatorBuilder<DepthPerAlleleAnnotator, VIdevurizida> depthBuilder(DepthPerAlleleAnnotator::fieldTable);
AlgoSpecificAnnotatorBuilder<TandemRepeatAnnotator, VIdevurizida>
    tandemRepeatBuilder(TandemRepeatAnnotator::fieldTable);

// The variable exists for the side effect of its initializer, which registers the builders during
// static initialization.
const bool registered = [] {
    // The first list names INFO fields and the second FORMAT fields, so a field added to a table
    // has to be added to the matching list here as well.
    registerAnnotatorBuilder(&positionInReadBuilder,
                             {"MEDIAN_LEFT_OFFSET", "MEDIAN_RIGHT_OFFSET", "MAD_LEFT_OFFSET", "MAD_RIGHT_OFFSET"}, {});
    registerAnnotatorBuilder(&oxoGBuilder, {}, {"ALT_F1R2", "ALT_F2R1", "FOXOG", "REF_F1R2", "REF_F2R1"});
    registerAnnotatorBuilder(&rankSumBuilder, {},
                             {"BaseQRankSumPS", "ClippingRankSumPS", "MQRankSumPS", "ReadPosRankSumPS",
                              "ReadPosEndDistPS", "NBQPS"});
    registerAnnotatorBuilder(&qualSumBuilder, {}, {"QSS"});
    registerAnnotatorBuilder(&depthBuilder, {}, {"AD"});
    registerAnnotatorBuilder(&tandemRepeatBuilder, {"RPA", "RU", "STR"}, {});
    return true;
}();

} // namespace

} // namespace videvurizida
