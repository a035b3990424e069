/*
 * Computes per-sample medians over the reads that support each allele. For each sample, annotate
 * scans the clipped reads, assigns each usable one to its best allele and collects its values in
 * that allele's lists. The position helpers turn the site into a read offset, reject offsets that
 * fall in a deletion and measure the distance to the nearer read end. The lists are then sorted,
 * as sortedMedian requires, and written for the kept alleles.
 */
#include "algo/annotator/MedianMetricsAnnotator.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "algo/annotator/RawData.h"
#include "algo/annotator/site_evidence.h"
#include "readdata/ReadClip.h"
#include "readdata/VCFRecord.h"
#include "readdata/Read.h"

const AnnotatorField MedianMetricsAnnotator::fieldTable[] = {
    {ANNOTATION_FORMAT, "MBQ", "A", "Integer", "\"median base quality\""},
    {ANNOTATION_FORMAT, "MPOS", "A", "Integer", "\"median distance from end of read\""},
    {ANNOTATION_FORMAT, "MFRL", "R", "Integer", "\"median fragment length\""},
    {ANNOTATION_FORMAT, "MMQ", "A", "Integer", "\"median mapping quality\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

namespace {

// Values of the reads assigned to one allele. The lists can differ in length, because a read may
// have a fragment length and mapping quality but no usable base at the site.
struct AlleleLists {
    std::vector<int32_t> fragment, bq, pos, mq;
    void clear()
    {
        fragment.clear();
        bq.clear();
        pos.clear();
        mq.clear();
    }
};

// The read offset of reference position pos (below the read's end): in a
// match block the aligned base, in a deletion the base after it, before the
// alignment the base of the leading soft clip; -1 when none.
int32_t siteOffset(const Read* r, uint32_t pos)
{
    BlockIter it;
    Read::initBlockIter(r, &it, r->pos, r->end, BLOCK_ALIGNED | BLOCK_DELETION | BLOCK_SOFTCLIP);
    while (Read::nextBlock(r, &it)) {
        if (it.kind == BLOCK_SOFTCLIP) {
            // Only the leading clip qualifies, and its last base sits just before the alignment
            // start: with 5 clipped bases and a start of 100, position 98 gives offset 5 - 2 = 3.
            if (pos < r->pos && it.rbeg == r->pos && it.qbeg == 0 && r->pos - pos <= it.qend)
                return static_cast<int32_t>(it.qend - (r->pos - pos));
            continue;
        }
        if (it.rbeg <= pos && pos < it.rend)
            return static_cast<int32_t>(it.kind == BLOCK_ALIGNED ? it.qbeg + (pos - it.rbeg)
                                                                 : it.qbeg);
    }
    return -1;
}

enum BlockKind { MATCH, INSERTION, DELETION, SOFTCLIP, OTHER };

BlockKind kindOf(uint32_t op)
{
    switch (op) {
    case BAM_CMATCH:
    case BAM_CEQUAL:
    case BAM_CDIFF:
        return MATCH;
    case BAM_CINS:
        return INSERTION;
    case BAM_CDEL:
        return DELETION;
    case BAM_CSOFT_CLIP:
        return SOFTCLIP;
    default:
        return OTHER;
    }
}

// Counting block sizes off the offset ends in a deletion: the offset does
// not stand for a base of the read.
bool offsetInDeletion(const Read* r, int32_t offset)
{
    int64_t rem = offset;
    for (int32_t i = 0; i < r->n_cigar; i++) {
        const BlockKind k = kindOf(bam_cigar_op(r->cigar[i]));
        if (k == OTHER)
            continue;
        const int64_t size = bam_cigar_oplen(r->cigar[i]);
        // Equality ends the search too, so in 10M2D20M offset 10 still ends in the first match,
        // while 11 and 12 end in the deletion.
        if (size >= rem)
            return k == DELETION;
        rem -= size;
    }
    return false;
}

// The distance of the read offset from the nearer end of the read along the
// alignment; insertions and soft clips take the position where they start.
int32_t distanceFromEnd(const Read* r, int32_t offset)
{
    int64_t q = 0, p = 0, total = 0;
    bool found = false;
    for (int32_t i = 0; i < r->n_cigar; i++) {
        const BlockKind k = kindOf(bam_cigar_op(r->cigar[i]));
        const int64_t len = bam_cigar_oplen(r->cigar[i]);
        // The total needs the whole CIGAR, so the loop goes on after the offset is found.
        if (k == MATCH || k == SOFTCLIP)
            total += len;
        if (found)
            continue;
        switch (k) {
        case MATCH:
            if (offset < q + len) {
                p += offset - q;
                found = true;
            } else {
                p += len;
                q += len;
            }
            break;
        case DELETION:
            p += len;
            break;
        case INSERTION:
        case SOFTCLIP:
            if (offset < q + len)
                found = true;
            else
                q += len;
            break;
        case OTHER:
            break;
        }
    }
    // For a plain 20M read, offset 3 gives 3, and offset 15 gives 20 - 15 - 1 = 4.
    return static_cast<int32_t>(p < total - p ? p : total - p - 1);
}

} // namespace

int32_t sortedMedian(const std::vector<int32_t>& v)
{
    const size_t n = v.size();
    if (n == 0)
        return 0;
    if (n % 2 == 1)
        return v[n / 2];
    // The sum is taken in 64 bits so that two large values cannot overflow; 3 and 4 give (7 + 1) /
    // 2 = 4.
    return static_cast<int32_t>((int64_t{v[n / 2 - 1]} + v[n / 2] + 1) / 2);
}

std::unique_ptr<Annotator::RawData> MedianMetricsAnnotator::rawData(const std::string& name)
{
    return std::make_unique<MedianRawData>(name);
}

void MedianMetricsAnnotator::annotate(VCFRecord& record, const AnnotationContext& ctx) const
{
    if (!ctx.reads)
        return;
    thread_local std::vector<AlleleLists> lists;
    const size_t nAlleles = alleleCount(ctx);
    // The thread-local lists only grow, so they may hold more entries than this site has alleles;
    // just the first nAlleles are cleared and read.
    if (lists.size() < nAlleles)
        lists.resize(nAlleles);
    const std::vector<ReadClip>& clips = *ctx.reads;
    for (size_t s = 0; s < sampleColumns(ctx); s++) {
        const int number = sampleNumber(ctx, s);
        for (size_t i = 0; i < nAlleles; i++)
            lists[i].clear();
        for (size_t j = 0; j < clips.size(); j++) {
            Read* r = clips[j].read;
            // Mapping quality 255 means unavailable in SAM, so it is skipped like 0.
            if (!r || std::isnan(referenceCell(ctx, j)) || readSampleNumber(r) != number ||
                r->mapq == 0 || r->mapq == 255)
                continue;
            double lead;
            const int best =
                bestAllele(likelihoodRow(ctx, j), likelihoodRowSize(ctx, j), *ctx.alts, true, lead);
            // The negated comparison also drops a read whose lead is NaN.
            if (best < 0 || !(lead > kAlleleLeadMin))
                continue;
            AlleleLists& l = lists[best];
            // The absolute value is taken in 64 bits and capped, so a length too large for int32_t
            // is stored as INT32_MAX.
            l.fragment.push_back(
                static_cast<int32_t>(std::min<int64_t>(std::abs(int64_t{r->isize}), INT32_MAX)));
            // Reference reads contribute only to MFRL, the one field here with a value for the
            // reference allele.
            if (best == 0)
                continue;
            l.mq.push_back(r->mapq);
            // siteOffset needs a position below the read's end; past it, the read keeps the values
            // stored so far.
            if (ctx.pos >= r->end)
                continue;
            const int32_t offset = siteOffset(r, ctx.pos);
            if (offset < 0 || offset >= r->len || offsetInDeletion(r, offset) || !r->quals())
                continue;
            l.bq.push_back(r->quals()[offset]);
            l.pos.push_back(distanceFromEnd(r, offset));
        }
        const char* name = sampleName(ctx, s);
        for (size_t i = 0; i < nAlleles; i++) {
            // A kept allele without reads still writes a median of 0, which holds its place in the
            // per-allele lists.
            if (!alleleKept(ctx, i))
                continue;
            AlleleLists& l = lists[i];
            for (std::vector<int32_t>* v : {&l.fragment, &l.bq, &l.pos, &l.mq})
                std::sort(v->begin(), v->end());
            setFormat(record, name, "MFRL", sortedMedian(l.fragment));
            if (i == 0)
                continue;
            setFormat(record, name, "MBQ", sortedMedian(l.bq));
            setFormat(record, name, "MPOS", sortedMedian(l.pos));
            setFormat(record, name, "MMQ", sortedMedian(l.mq));
        }
    }
}
