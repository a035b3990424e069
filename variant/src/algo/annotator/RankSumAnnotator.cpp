/*
 * Compares alternate with reference reads by rank-sum tests on base quality, mapping quality, read
 * position and clipping, and averages end distance and neighbouring quality. The annotate method
 * fills its lists from clipped reads, or else from the pileup; with neither, it merges the allele
 * histograms already in the record. The pooled lists go through rankSum to the site-wide fields.
 * The per-allele histograms are written raw for a GVCF, or expanded and tested against the
 * reference for final output. Scratch storage is thread-local and reset on each call.
 */
#include "algo/annotator/RankSumAnnotator.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <vector>

#include "algo/annotator/RawData.h"
#include "algo/annotator/site_evidence.h"
#include "base/rank_sum.h"
#include "readdata/ReadClip.h"
#include "readdata/VCFRecord.h"
#include "readdata/Read.h"

const AnnotatorField RankSumAnnotator::fieldTable[] = {
    {ANNOTATION_INFO, "BaseQRankSum", "1", "Float",
     "\"Z-score from Wilcoxon rank sum test of Alt Vs. Ref base qualities\""},
    {ANNOTATION_INFO, "ClippingRankSum", "1", "Float",
     "\"Z-score From Wilcoxon rank sum test of Alt vs. Ref number of hard clipped bases\""},
    {ANNOTATION_INFO, "MQRankSum", "1", "Float",
     "\"Z-score From Wilcoxon rank sum test of Alt vs. Ref read mapping qualities\""},
    {ANNOTATION_INFO, "ReadPosRankSum", "1", "Float",
     "\"Z-score from Wilcoxon rank sum test of Alt vs. Ref read position bias\""},
    {ANNOTATION_INFO, "ReadPosEndDist", "1", "Float", "\"Mean distance from either end of read\""},
    {ANNOTATION_INFO, "NBQ", "1", "Float",
     "\"Mean Neighboring Base Quality, includes 5bp on both sides\""},
    {ANNOTATION_INFO, "AS_BaseQRankSum", "A", "Float",
     "\"Allele-specific Z-score from Wilcoxon rank sum test of Alt Vs. Ref base qualities\""},
    {ANNOTATION_INFO, "AS_MQRankSum", "A", "Float",
     "\"Allele-specific Z-score From Wilcoxon rank sum test of Alt vs. Ref read mapping "
     "qualities\""},
    {ANNOTATION_INFO, "AS_ReadPosRankSum", "A", "Float",
     "\"Allele-specific Z-score from Wilcoxon rank sum test of Alt vs. Ref read position bias\""},
    {ANNOTATION_INFO, "AS_RAW_BaseQRankSum", "1", "String",
     "\"Allele-specific raw data for Wilcoxon rank sum test of Alt Vs. Ref base qualities\""},
    {ANNOTATION_INFO, "AS_RAW_MQRankSum", "1", "String",
     "\"Allele-specific raw data for Wilcoxon rank sum test of Alt vs. Ref read mapping "
     "qualities\""},
    {ANNOTATION_INFO, "AS_RAW_ReadPosRankSum", "1", "String",
     "\"Allele-specific raw data for Wilcoxon rank sum test of Alt vs. Ref read position bias\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

namespace {

// Below this base quality a pileup base does not count.
constexpr int kMinBaseQual = 6;
// Bases on each side of the site that count in NBQ.
constexpr int32_t kNeighbourBases = 5;

// The three allele-specific tests, in the order their values are consumed
// and written.
enum { AS_MQ, AS_POS, AS_BQ, AS_TESTS };
// This array, kValueName and the raw array in Scratch are all indexed by the enum above, so their
// orders must change together.
const char* const kRawName[AS_TESTS] = {"AS_RAW_MQRankSum", "AS_RAW_ReadPosRankSum",
                                        "AS_RAW_BaseQRankSum"};
const char* const kValueName[AS_TESTS] = {"AS_MQRankSum", "AS_ReadPosRankSum", "AS_BaseQRankSum"};

struct Lists {
    std::vector<int32_t> bq, mq, pos, clip;
    void clear()
    {
        bq.clear();
        mq.clear();
        pos.clear();
        clip.clear();
    }
};

// Working storage of one annotate call. keptNumber maps a site allele to its number among the kept
// ones, or -1, and amap maps back: with alleles 0 and 2 kept, keptNumber is 0, -1, 1 and amap is
// 0, 2.
struct Scratch {
    Lists group[2]; // reference, alternate
    std::vector<int> keptNumber;
    std::vector<int32_t> amap;
    std::vector<TieGroup> ties;
    std::vector<int32_t> altList, refList;
    ASKVRawData<int, int> raw[AS_TESTS] = {ASKVRawData<int, int>(kRawName[AS_MQ]),
                                           ASKVRawData<int, int>(kRawName[AS_POS]),
                                           ASKVRawData<int, int>(kRawName[AS_BQ])};
};

// Turns a histogram back into single values for rankSum: 30 counted twice and 35 once become 30,
// 30, 35.
void expand(const ASKVRawData<int, int>::Histogram& h, std::vector<int32_t>& out)
{
    out.clear();
    for (const auto& [value, count] : h)
        for (int64_t k = 0; k < count; k++)
            out.push_back(static_cast<int32_t>(value));
}

// A NaN prints as "nan" whatever its sign.
double positiveNaN(double v)
{
    return std::isnan(v) ? std::numeric_limits<double>::quiet_NaN() : v;
}

// Leaves out 0 and 255, the value SAM reserves for an unavailable mapping quality.
bool usableMapq(const Read* r)
{
    return r->mapq >= 1 && r->mapq <= 254;
}

} // namespace

double rankSum(int32_t mode, std::vector<int32_t>& alt, std::vector<int32_t>& ref,
               std::vector<TieGroup>& ties)
{
    std::sort(alt.begin(), alt.end());
    std::sort(ref.begin(), ref.end());
    ties.clear();
    size_t i = 0, j = 0;
    // Merges the sorted lists into one group per distinct value, in ascending order, with the
    // count from each side. Alternate 10, 20 against reference 20, 30 gives (1, 0), (1, 1), (0,
    // 1).
    while (i < alt.size() || j < ref.size()) {
        int32_t v;
        if (j == ref.size() || (i < alt.size() && alt[i] <= ref[j]))
            v = alt[i];
        else
            v = ref[j];
        TieGroup g{0, 0};
        for (; i < alt.size() && alt[i] == v; i++)
            g.count1++;
        for (; j < ref.size() && ref[j] == v; j++)
            g.count2++;
        ties.push_back(g);
    }
    const int hint = mode;
    // + 0.0: tied lists print 0.000, not -0.000.
    return rank_sum_z(&hint, static_cast<int>(alt.size()), static_cast<int>(ref.size()), ties) +
           0.0;
}

// Names with the seven-character AS_RAW_ prefix need per-allele histograms; the others get the
// median holder.
std::unique_ptr<Annotator::RawData> RankSumAnnotator::rawData(const std::string& name)
{
    if (name.compare(0, 7, "AS_RAW_") == 0)
        return std::make_unique<ASKVRawData<int, int>>(name);
    return std::make_unique<MedianRawData>(name);
}

// Swaps each enabled allele-specific name for its counterpart, to raw in a GVCF and to the value
// otherwise. The swap comes before the base call so that the header is built from the updated
// names.
void RankSumAnnotator::addHeaders(VCFHeader& header)
{
    for (int t = 0; t < AS_TESTS; t++) {
        const char* from = gvcf ? kValueName[t] : kRawName[t];
        const char* to = gvcf ? kRawName[t] : kValueName[t];
        if (infoEnabled(from)) {
            eraseInfoName(from);
            infoNames.insert(to);
        }
    }
    Annotator::addHeaders(header);
}

void RankSumAnnotator::annotate(VCFRecord& record, const AnnotationContext& ctx) const
{
    if (ctx.variantType == 0) {
        // With no read evidence at all, values already in the record are removed rather than
        // passed on for a site of this type.
        if (!ctx.reads && !ctx.pileup)
            for (const char* key : {"BaseQRankSum", "ClippingRankSum", "MQRankSum",
                                    "ReadPosRankSum", "AS_RAW_BaseQRankSum", "AS_RAW_MQRankSum",
                                    "AS_RAW_ReadPosRankSum", "ReadPosEndDist", "NBQ"})
                record.info.erase(key);
        return;
    }
    thread_local Scratch scratch;
    Scratch& w = scratch;
    const uint32_t pos = ctx.pos;
    const size_t nAlleles = alleleCount(ctx);
    w.keptNumber.assign(nAlleles, -1);
    w.amap.clear();
    for (size_t i = 0; i < nAlleles; i++) {
        if (alleleKept(ctx, i)) {
            w.keptNumber[i] = static_cast<int>(w.amap.size());
            w.amap.push_back(static_cast<int32_t>(i));
        }
    }
    const size_t nKept = w.amap.size();
    bool rawOn[AS_TESTS];
    for (int t = 0; t < AS_TESTS; t++) {
        // Either name turns the histogram on, because addHeaders may have replaced the one that
        // was requested.
        rawOn[t] = infoEnabled(kRawName[t]) || infoEnabled(kValueName[t]);
        w.raw[t].reset();
    }
    w.group[0].clear();
    w.group[1].clear();
    int64_t posSum = 0, posCount = 0, nbqSum = 0, nbqCount = 0;

    if (ctx.reads) {
        const std::vector<ReadClip>& clips = *ctx.reads;
        for (size_t j = 0; j < clips.size(); j++) {
            const ReadClip& clip = clips[j];
            Read* r = clip.read;
            if (!r || !usableMapq(r) || std::isnan(referenceCell(ctx, j)))
                continue;
            const int best = supportedAllele(ctx, j);
            if (best < 0)
                continue;
            const int alt = best != 0;
            // Histograms are indexed by kept number, so best has to be a kept allele here.
            const size_t kb = static_cast<size_t>(w.keptNumber[best]);
            Lists& g = w.group[alt];

            // The walk is limited to the span left after adapter clipping, so a site outside it
            // leaves offset at -1. A site in a deletion takes the base after it.
            const ReadSpan span = adapterClippedSpan(*r);
            BlockIter it;
            Read::initBlockIter(r, &it, span.from, span.to, BLOCK_ALIGNED | BLOCK_DELETION);
            int32_t offset = -1;
            while (Read::nextBlock(r, &it)) {
                if (it.rbeg > pos)
                    break;
                if (pos < it.rend) {
                    offset = static_cast<int32_t>(
                        it.kind == BLOCK_ALIGNED ? it.qbeg + (pos - it.rbeg) : it.qbeg);
                    break;
                }
            }
            // A read without a usable base at the site skips the base-level values but still
            // counts for mapping quality below.
            if (offset >= 0 && offset < r->len && r->quals()) {
                const int32_t q = ReadClip::getQual(clip, offset);
                // Distance to the nearer end: in a read of 100 bases, offset 90 gives min(90, 9) =
                // 9.
                const int32_t rp = std::min(offset, r->len - offset - 1);
                g.bq.push_back(q);
                g.pos.push_back(rp);
                if (rawOn[AS_BQ])
                    w.raw[AS_BQ].addValue(kb, nKept, q);
                if (rawOn[AS_POS])
                    w.raw[AS_POS].addValue(kb, nKept, rp);
                if (alt) {
                    // The window includes the site's own base and is cut at the read ends: offset
                    // 2 in a long read averages bases 0 to 7. Only alternate reads add to it,
                    // while posSum takes both groups.
                    const int32_t hi = std::min(r->len - 1, offset + kNeighbourBases);
                    for (int32_t x = std::max(0, offset - kNeighbourBases); x <= hi; x++) {
                        nbqSum += ReadClip::getQual(clip, x);
                        nbqCount++;
                    }
                }
                posSum += rp;
                posCount++;
            }
            // When a pileup is present too, this list stays empty, so the clipping test gives NaN
            // and its field is not written.
            if (!ctx.pileup)
                g.clip.push_back(r->len - (clip.qstop - clip.qstart));
            g.mq.push_back(r->mapq);
            if (rawOn[AS_MQ])
                w.raw[AS_MQ].addValue(kb, nKept, r->mapq);
        }
    } else if (ctx.pileup) {
        for (Read* r : *ctx.pileup) {
            // Ending the loop here relies on the pileup being sorted by start position.
            if (r->pos > pos)
                break;
            if (r->end <= pos || !usableMapq(r))
                continue;
            int32_t offset;
            int q;
            // The call also sets offset and q, which may be used only once a negative result has
            // been ruled out. This branch fills just the pooled lists, not the histograms.
            const int alt = pileupAllele(ctx, *r, kMinBaseQual, offset, q);
            if (alt < 0)
                continue;
            const uint8_t* quals = r->quals();
            const int32_t rp = std::min(offset, r->len - offset - 1);
            Lists& g = w.group[alt];
            g.bq.push_back(q);
            g.mq.push_back(r->mapq);
            g.pos.push_back(rp);
            if (alt) {
                const int32_t hi = std::min(r->len - 1, offset + kNeighbourBases);
                for (int32_t x = std::max(0, offset - kNeighbourBases); x <= hi; x++) {
                    nbqSum += quals[x];
                    nbqCount++;
                }
            }
            posSum += rp;
            posCount++;
        }
    } else {
        // Joint genotyping: the merged histograms of the inputs.
        for (int t = 0; t < AS_TESTS; t++) {
            if (!rawOn[t])
                continue;
            auto it = record.info.find(kRawName[t]);
            if (it == record.info.end())
                continue;
            const std::string text = joinedValues(it->second);
            // The text lists the alleles of the record, and amap tells which of them are kept.
            if (!text.empty())
                w.raw[t].accumulate(w.amap, text.data(), static_cast<unsigned>(text.size()));
            // The raw text is removed once merged, so final output does not carry it beside the
            // values; a GVCF writes it anew below.
            record.info.erase(it);
        }
    }

    const struct {
        const char* name;
        std::vector<int32_t> Lists::*list;
    } tests[] = {{"BaseQRankSum", &Lists::bq},
                 {"ClippingRankSum", &Lists::clip},
                 {"MQRankSum", &Lists::mq},
                 {"ReadPosRankSum", &Lists::pos}};
    // Each entry pairs a field name with the list it tests, taken from both groups with the
    // alternate first. An empty group gives NaN and the field is skipped, so joint genotyping,
    // which fills no lists, leaves these fields as they are.
    for (const auto& t : tests) {
        if (!infoEnabled(t.name))
            continue;
        const double z = rankSum(rankSumMode, w.group[1].*t.list, w.group[0].*t.list, w.ties);
        if (!std::isnan(z))
            setInfo(record, t.name, "%.3f", z);
    }
    if (posCount > 0)
        setInfo(record, "ReadPosEndDist", "%.3f", static_cast<double>(posSum) / posCount);
    if (nbqCount > 0)
        setInfo(record, "NBQ", "%.3f", static_cast<double>(nbqSum) / nbqCount);

    // A GVCF stores only the histograms, as z values from separate inputs could not be merged
    // later.
    if (gvcf) {
        std::string key, value;
        for (int t = 0; t < AS_TESTS; t++)
            if (rawOn[t] && w.raw[t].output(key, value))
                setInfo(record, kRawName[t], "%s", value.c_str());
        return;
    }
    for (int t = 0; t < AS_TESTS; t++) {
        const auto& hist = w.raw[t].histograms();
        if (!rawOn[t] || hist.empty())
            continue;
        for (size_t k = 1; k < nKept; k++) {
            expand(hist[0], w.refList);
            // There may be fewer histograms than kept alleles; a missing one counts as an allele
            // without reads.
            if (k < hist.size())
                expand(hist[k], w.altList);
            else
                w.altList.clear();
            // Unlike the site-wide tests, NaN is written here, so each kept alternate has a value
            // and the list stays aligned with the alleles.
            setInfo(record, kValueName[t], "%.3f",
                    positiveNaN(rankSum(rankSumMode, w.altList, w.refList, w.ties)));
        }
    }
}
