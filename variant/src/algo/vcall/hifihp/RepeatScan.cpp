/*
 * Finds tandem repeats in a reference window, measures how many copies each read shows there, and
 * adds the counts of loci that agree with the reference to histograms. RepeatScan::run drives
 * this: findRepeats fills the sites, blocked anchors are struck out, and countReadErrors tallies
 * differences per position before measureRepeatSpan judges single reads by that tally. The file
 * method then accepts or drops the whole locus. The site, error and observation buffers are
 * members refilled as the scan goes, and reads must arrive in position order. Other helpers load
 * the reference and collect known event positions.
 */
#include "algo/vcall/hifihp/RepeatScan.h"

#include <algorithm>
#include <cstring>

#include "algo/AlgoContext.h"
#include "readdata/Contig.h"
#include "readdata/FAHandle.h"

#include "readdata/Read.h"
#include "readdata/VCFCache.h"
#include "readdata/bam_record.h"

// Tries unit lengths from short to long and returns the first that repeats often enough, so
// ACACACAC is reported as 4 copies of AC and not 2 of ACAC. h must lie within the reference
// window.
RepeatSite findRepeatAt(const char* ref, uint32_t refStart, uint32_t refEnd, uint64_t h, int32_t maxUnit,
                        uint32_t minCount)
{
    const char* first = ref + (h - refStart);
    for (uint64_t u = 1; u <= static_cast<uint64_t>(maxUnit); ++u) {
        // Longer units need even more room, so none of them can fit either.
        if (h + u * minCount > refEnd)
            break;
        // The comparison below needs space for a second copy, even when minCount is lower than 2.
        if (h + 2 * u > refEnd)
            continue;
        uint64_t c = 1;
        while (h + (c + 1) * u <= refEnd && std::memcmp(first + c * u, first, u) == 0)
            ++c;
        if (c < 2 || c < minCount)
            continue;
        return {static_cast<uint32_t>(h), static_cast<uint32_t>(c), static_cast<int32_t>(u)};
    }
    return {};
}

void findRepeats(const char* ref, uint32_t refStart, uint32_t refEnd, uint32_t start, uint32_t end,
                 int32_t maxUnit, uint32_t minCount, std::vector<RepeatSite>& sites)
{
    // One slot for each anchor, the base before a repeat: a repeat starting at h goes to slot h -
    // 1 - start.
    sites.assign(end - start, RepeatSite{});
    // The walk starts at refStart and not at start, so that a repeat already running when the
    // window opens is met at its beginning and stepped over, instead of being reported from its
    // middle. It includes h == end, whose anchor is the last slot.
    uint64_t h = refStart;
    while (h <= end && h < refEnd) {
        const RepeatSite site =
            ref[h - refStart] == 'N' ? RepeatSite{} : findRepeatAt(ref, refStart, refEnd, h, maxUnit, minCount);
        if (site.unit == 0) {
            ++h;
            continue;
        }
        // A repeat at or before start has its anchor outside the window; it is not stored but
        // still moves the walk on.
        if (h > start)
            sites[h - start - 1] = site;
        // The last copy may begin another repeat.
        h += (uint64_t{site.count} - 1) * static_cast<uint64_t>(site.unit);
    }
}

bool readRepeatReference(AlgoContext& ctx, uint32_t start, uint32_t end, uint32_t before, uint64_t after,
                         std::vector<char>& ref, uint32_t& refStart, uint32_t& valid)
{
    const uint64_t contigLength = static_cast<uint64_t>(std::max<int64_t>(ctx.current_contig->length, 0));
    // Compared before subtracting, as the unsigned difference would wrap: start 100 with before
    // 300 gives 0.
    refStart = start < before ? 0 : start - before;
    // The window stops at the contig's end but still reaches end if the contig length is given as
    // smaller. With end 1000, after 500 and length 1200 it stops at 1200.
    const uint64_t refEnd = std::min<uint64_t>(uint64_t{end} + after, std::max<uint64_t>(contigLength, end));
    if (refEnd <= refStart)
        return false;
    ref.assign(refEnd - refStart, 0);
    const int64_t got =
        ctx.reference->getSequence(ctx.shard.contig, refStart, static_cast<uint32_t>(refEnd), ref.data());
    if (got <= 0)
        return false;
    // One past the last base obtained, which can be less than the end asked for.
    valid = refStart + static_cast<uint32_t>(got);
    return true;
}

// Appends to out without clearing it, cache by cache, so the positions may repeat and need not be
// sorted overall. The sign of an event's start is tested before the cast, which would turn a
// negative value into a huge one.
void knownSiteAnchors(const std::vector<std::unique_ptr<VCFCache>>& sites, uint32_t start, uint32_t end,
                      std::vector<const VCFCache::Event*>& scratch, std::vector<uint32_t>& out)
{
    for (const auto& k : sites) {
        k->advance(start, end);
        scratch.clear();
        k->getEvents(start, end, scratch);
        for (const VCFCache::Event* ev : scratch)
            if (ev->start >= 0 && static_cast<uint32_t>(ev->start) >= start && static_cast<uint32_t>(ev->start) < end)
                out.push_back(static_cast<uint32_t>(ev->start));
    }
}

bool repeatReadUsable(const Read* r, const RepeatScanOptions& opt)
{
    // In phased mode only reads whose HP tag is the integer 1 count, so the reads come from one
    // haplotype; a missing tag or one of another type excludes the read. The zero type is tested
    // separately because strchr would match it.
    if (opt.phased) {
        const BAMRead* b = dynamic_cast<const BAMRead*>(r);
        if (!b)
            return false;
        const uint8_t* s = bam1_aux_find(&b->bam, "HP");
        if (!s || *s == 0 || !std::strchr("cCsSiI", *s) || bam1_aux2i(s) != 1)
            return false;
    }
    return r->mapq >= opt.minMapQual;
}

// Tallies, for each reference position, the differences shown by usable reads. An insertion counts
// once at its position whatever its length, a deletion once for each base it removes.
void countReadErrors(const std::vector<Read*>& reads, const RepeatScanOptions& opt, const char* ref,
                     uint32_t refStart, uint32_t refEnd, std::vector<uint32_t>& errors)
{
    errors.assign(refEnd - refStart, 0);
    for (Read* r : reads) {
        if (!repeatReadUsable(r, opt))
            continue;
        const char* bases = r->bases();
        BlockIter it;
        Read::initBlockIter(r, &it, refStart, refEnd, BLOCK_ALIGNED | BLOCK_INSERTION | BLOCK_DELETION);
        while (Read::nextBlock(r, &it)) {
            if (it.kind == BLOCK_INSERTION) {
                // An insertion may sit right at the window's end, where there is no slot for it.
                if (it.rbeg < refEnd)
                    ++errors[it.rbeg - refStart];
            } else if (it.kind == BLOCK_DELETION) {
                for (uint32_t p = it.rbeg; p < it.rend; ++p)
                    ++errors[p - refStart];
            } else {
                for (uint32_t p = it.rbeg; p < it.rend; ++p)
                    if (bases[it.qbeg + (p - it.rbeg)] != ref[p - refStart])
                        ++errors[p - refStart];
            }
        }
    }
}

// Works out the repeat's length in one read as the reference length plus inserted and minus
// deleted bases. Unbounded reads are ignored by the caller, whereas Rejected ones count against
// the locus. out is filled only for Measured.
RepeatRead measureRepeatSpan(Read* r, const char* ref, uint32_t refStart, const std::vector<uint32_t>& errors,
                             uint32_t v, int32_t unitLength, uint32_t count, RepeatSpan& out)
{
    const uint32_t L = static_cast<uint32_t>(unitLength);
    const uint32_t e = v + L * count;
    // The read has to cover the base before the repeat and the base after it, or its length there
    // would be only a lower bound.
    if (r->pos >= v || r->end <= e)
        return RepeatRead::Unbounded;
    const char* unit = ref + (v - refStart);
    const char* bases = r->bases();
    int64_t delta = 0;
    // Starting values that any block's offsets can replace through min and max.
    uint32_t first = static_cast<uint32_t>(std::max(r->len, 0)), last = 0;
    BlockIter it;
    Read::initBlockIter(r, &it, v, e, BLOCK_ALIGNED | BLOCK_INSERTION | BLOCK_DELETION);
    while (Read::nextBlock(r, &it)) {
        if (it.kind == BLOCK_INSERTION) {
            const uint32_t p = it.rbeg, k = it.qend - it.qbeg;
            // An insertion at e comes after the last copy and does not change the repeat.
            if (p == e)
                continue;
            if (p == v) {
                // Whole copies gained at the start.
                if (k % L != 0)
                    return RepeatRead::Rejected;
                for (uint32_t j = 0; j < k; ++j)
                    if (bases[it.qbeg + j] != unit[j % L])
                        return RepeatRead::Rejected;
            } else if (k >= L || errors[p - refStart] > 1) {
                // Past the start, an insertion is tolerated only when shorter than a unit and
                // without another difference at its position. The tally includes this read's own
                // insertion, hence the limit of 1.
                return RepeatRead::Rejected;
            }
            delta += k;
        } else if (it.kind == BLOCK_DELETION) {
            const uint32_t p0 = it.rbeg, p1 = it.rend, k = p1 - p0;
            // A deletion reaching past either end is not a change of the repeat.
            if ((p0 == v && it.prevKind == BLOCK_DELETION) || (p1 == e && it.nextKind == BLOCK_DELETION))
                return RepeatRead::Rejected;
            // A deletion from the first base may have any length; one starting later has to be
            // shorter than a unit and share none of its positions with another difference.
            if (p0 != v) {
                if (k >= L)
                    return RepeatRead::Rejected;
                for (uint32_t p = p0; p < p1; ++p)
                    if (errors[p - refStart] >= 2)
                        return RepeatRead::Rejected;
            }
            delta -= k;
        } else {
            // A mismatch is accepted as long as it is the only difference counted at that
            // position.
            for (uint32_t p = it.rbeg; p < it.rend; ++p)
                if (bases[it.qbeg + (p - it.rbeg)] != ref[p - refStart] && errors[p - refStart] > 1)
                    return RepeatRead::Rejected;
        }
        first = std::min(first, it.qbeg);
        last = std::max(last, it.qend);
    }
    // An indel next to the repeat (the anchor base or the base after it
    // deleted) leaves the repeat's own length readable.
    out.length = static_cast<int32_t>(static_cast<int64_t>(L) * count + delta);
    // The offsets bound the part of the read that the repeat's blocks cover.
    out.firstOffset = static_cast<int32_t>(first);
    out.endOffset = static_cast<int32_t>(last);
    return RepeatRead::Measured;
}

void RepeatScan::run(const char* ref, uint32_t refStart, uint32_t refEnd, uint32_t contigLength, uint32_t start,
                     uint32_t end, const std::vector<uint32_t>& blocked, const std::vector<Read*>& reads,
                     RepeatHistograms& out)
{
    findRepeats(ref, refStart, refEnd, start, end, opt_.maxUnit, opt_.minCount, sites_);
    // Blocked positions are anchors, so they index the sites directly; unit 0 marks a slot as
    // empty.
    for (uint32_t p : blocked)
        if (p >= start && p < end)
            sites_[p - start].unit = 0;
    bool any = false;
    for (const RepeatSite& s : sites_)
        any = any || s.unit != 0;
    // Leaves before the error tally, which walks all the reads.
    if (!any || reads.empty())
        return;
    countReadErrors(reads, opt_, ref, refStart, refEnd, errors_);

    const uint64_t lookAhead = opt_.lookAhead();
    for (const RepeatSite& site : sites_) {
        // Larger counts do not fit the key's 8 count bits.
        if (site.unit == 0 || site.count > static_cast<uint32_t>(kMaxRepeatKeyCount))
            continue;
        const uint64_t u = static_cast<uint64_t>(site.unit);
        // The count is known only when the copy after the last one was seen
        // to differ or would pass the contig end. Judged against the
        // look-ahead rather than this window's reference, so that the
        // outcome does not depend on where windows fall.
        const uint64_t next = site.pos + (site.count + 1) * u;
        // For 10 copies of a 2-base unit at 100, next is 122. A look-ahead of 20 is less than the
        // 22 bases needed, so the site is skipped unless the contig ends before 122.
        if (next <= contigLength && ((site.count + 1) * u > lookAhead || next > refEnd))
            continue;
        const uint32_t v = site.pos;
        observed_.clear();
        uint32_t accepted = 0, rejected = 0;
        for (Read* r : reads) {
            if (r->pos >= v)
                break; // reads come in position order
            if (!repeatReadUsable(r, opt_))
                continue;
            RepeatSpan span;
            const RepeatRead got = measureRepeatSpan(r, ref, refStart, errors_, v, site.unit, site.count, span);
            if (got == RepeatRead::Rejected) {
                ++rejected;
            } else if (got == RepeatRead::Measured) {
                // The division drops partial copies: 9 bases of a 2-base unit count as 4 copies.
                ++observed_[span.length / site.unit];
                ++accepted;
            }
        }
        file(site, ref + (v - refStart), accepted, rejected, out);
    }
}

// Adds one locus to the histogram of its unit and reference count, provided its reads are clean
// and mostly show that count.
void RepeatScan::file(const RepeatSite& site, const char* unit, uint32_t accepted, uint32_t rejected,
                      RepeatHistograms& out)
{
    const uint64_t acc = accepted, rej = rejected;
    // With 30 reads accepted, 3 rejected pass and 4 do not; phased reads allow up to 15. The sums
    // are 64-bit so the products cannot overflow.
    if (2 * rej > acc || observed_.empty() || (10 * rej > acc && !opt_.phased))
        return;
    const int32_t n = static_cast<int32_t>(site.count);
    // With a single count seen there is no runner-up to compare, so it must be the reference count
    // itself.
    if (observed_.size() == 1) {
        if (observed_.begin()->first != n)
            return;
    } else {
        // The two most seen counts; ties go to the smaller count, which the
        // ascending walk meets first.
        auto mode = observed_.end(), second = observed_.end();
        for (auto it = observed_.begin(); it != observed_.end(); ++it) {
            if (mode == observed_.end() || it->second > mode->second) {
                second = mode;
                mode = it;
            } else if (second == observed_.end() || it->second > second->second) {
                second = it;
            }
        }
        // The commonest count must be the reference's, the runner-up at most one copy away and
        // rarer by the factor minDecay. If that were 4, 40 reads at n would allow at most 10 at
        // the runner-up.
        if (mode->first != n || second->first - n > 1 || n - second->first > 1 ||
            second->second * opt_.minDecay > mode->second)
            return;
    }
    const RepeatKey key = makeRepeatKey(unit, site.unit, n);
    std::vector<uint32_t>& counters = out[key].counters;
    // The first locus of a key sets the size: 5 copies of a 2-base unit give 30 slots.
    if (counters.empty())
        counters.assign(3 * static_cast<size_t>(site.unit) * site.count, 0);
    // Counts beyond the last slot are left out.
    for (const auto& [k, reads] : observed_)
        if (static_cast<size_t>(k) < counters.size())
            counters[static_cast<size_t>(k)] += reads;
}
