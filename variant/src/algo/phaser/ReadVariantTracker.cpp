/*
 * Keeps a sliding buffer of read coverage, loci and read extents along a contig, and decides which
 * positions are phasing sites and where a queue of loci is cut into regions. In the buffer
 * coverage[0] stands for position start, so trimming has to move both together. The two free
 * functions share no state with the buffer: nextRegion is only told how far collection has got.
 */
#include "algo/phaser/ReadVariantTracker.h"

#include <limits>

#include "algo/vcall/BaseLikelihoodTable.h"

void ReadVariantTracker::trimTo(uint32_t p)
{
    if (p <= start)
        return;
    // Erasing p - start entries would run past the end of coverage when p lies beyond the
    // collected end, so that case empties everything.
    if (collectedEnd() < p) {
        coverage.clear();
        loci.clear();
        readSpans.clear();
    } else {
        coverage.erase(coverage.begin(), coverage.begin() + (p - start));
    }
    while (!loci.empty() && loci.front().pos < p)
        loci.pop_front();
    // Spans are in start order: stop at the first one still needed.
    while (!readSpans.empty() && readSpans.front().end <= static_cast<int64_t>(p))
        readSpans.pop_front();
    start = p;
}

void ReadVariantTracker::spansCovering(int32_t a, int32_t b, std::vector<ReadSpan>& out) const
{
    out.clear();
    for (const ReadSpan& span : readSpans) {
        if (span.start >= b)
            break;
        if (a < span.end)
            out.push_back(span);
    }
}

void ReadVariantTracker::reset()
{
    coverage.clear();
    loci.clear();
    readSpans.clear();
}

// Works on shares of the depth: at depth 20 a site needs at least 3 mismatches, at most 3
// deletions and no letter seen 17 times or more. The caller fills in pos and contig.
bool pileupCandidate(const PileupCounts& counts, char refLetter, PhaseLocus& out)
{
    const int32_t n = counts.depth;
    if (n < 10)
        return false;
    const double share = 0.15 * n;
    if (counts.deletions > share || counts.mismatches < share)
        return false;
    for (int k = 0; k < 4; ++k)
        if (counts.bases[k] >= 0.85 * n)
            return false;
    // An unread reference letter would turn every base into a mismatch.
    if (refLetter == 0)
        return false;
    const int refIndex = kBaseIndex[static_cast<uint8_t>(refLetter)];
    out.pos = 0;
    out.ref = kBaseChars[refIndex];
    out.tag = 0;
    out.alts.clear();
    for (int k = 0; k < 4; ++k)
        if (k != refIndex && counts.bases[k] >= share)
            out.alts.push_back(kBaseChars[k]);
    return !out.alts.empty();
}

bool nextRegion(std::deque<PendingLocus>& pending, uint32_t collectedEnd, int32_t maxSize, int32_t maxVars,
                int32_t minLink, bool final, std::vector<PhaseLocus>& loci, int32_t& regionStart,
                int32_t& regionEnd)
{
    const size_t n = pending.size();
    if (n == 0)
        return false;
    const uint32_t p0 = pending[0].pos;
    const uint32_t limit = p0 + static_cast<uint32_t>(maxSize);
    const size_t maxCount = static_cast<size_t>(maxVars);
    auto withinSize = [&](size_t i) { return pending[i - 1].pos + 1 < limit; };
    size_t best = 0;
    int32_t bestLink = std::numeric_limits<int32_t>::max();
    size_t cut = 0;
    bool weak = false;
    size_t i = 1;
    // Each i is a possible cut before locus i. A link below minLink cuts there at once; otherwise
    // the first of the weakest links is remembered, so link counts 5, 3, 3 at indexes 1 to 3 give
    // best = 2.
    for (; i < n && i < maxCount && withinSize(i); ++i) {
        if (pending[i].linkCount < minLink) {
            cut = i;
            weak = true;
            break;
        }
        if (pending[i].linkCount < bestLink) {
            best = i;
            bestLink = pending[i].linkCount;
        }
    }
    if (!weak) {
        if (i < maxCount && withinSize(i)) {
            cut = n;
        } else {
            cut = best;
            if (cut == 0)
                return false;
        }
    }
    // A cut forced by a limit does not wait for more reads. When the whole queue is taken, waiting
    // for spanEnd ensures that no read of the last locus can reach a locus still to come.
    const bool forced = !weak && cut != n;
    if (!forced && !final && static_cast<uint32_t>(pending[cut - 1].spanEnd) > collectedEnd)
        return false;
    regionStart = pending[0].spanStart;
    regionEnd = pending[cut - 1].spanEnd;
    loci.clear();
    for (size_t k = 0; k < cut; ++k) {
        loci.push_back(static_cast<const PhaseLocus&>(pending[k]));
        loci.back().tag = 0;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(cut));
    return true;
}
