/*
 * Keeps the order in which breakpoint records are offered apart from the tests that judge them.
 * The scan functions wrap an event call in a lambda, and the offer functions walk each contig's
 * list with it. A true result ends only the inner search, so the outer walk goes on to the next
 * record and checks again that it is live. The fusion pairing works in two steps, seeding and then
 * pairing, joined by pointers into the record lists.
 */
#include "algo/onco/sv/SvPairingScans.h"

#include "algo/onco/sv/InsertionCalls.h"
#include "algo/onco/sv/SvTables.h"

namespace {

// Fusion ends on one contig have no largest distance.
constexpr uint32_t kNoMaxDistance = 2147483647;
constexpr int kMinFlank = 10;

// Two neighbouring records (b after a) that clip on opposite sides at most
// maxGap bases apart, both live.
bool junctionPair(const BreakpointRecord& a, const BreakpointRecord& b, const std::vector<MergeGroup>& groups,
                  uint32_t maxGap)
{
    // The difference is a gap only when the list is sorted by position. With a limit of 10,
    // positions 100 and 108 qualify and 100 and 111 do not.
    return isActive(a, groups) && isActive(b, groups) && b.pos - a.pos <= maxGap && a.side != b.side;
}

} // namespace

void offerInversions(RecordLists& records, const std::vector<MergeGroup>& groups, uint32_t gapToLinit,
                     const InversionTest& test)
{
    for (auto& [contig, r] : records) {
        const size_t n = r.size();
        // Junction pairs on both sides.
        if (n > 3)
            for (size_t i = 0; i + 3 < n; ++i) {
                if (!junctionPair(r[i], r[i + 1], groups, gapToLinit))
                    continue;
                // Starting at i + 2 keeps the two pairs from sharing a record. With four records
                // the only combination is 0,1 with 2,3.
                for (size_t j = i + 2; j + 1 < n; ++j)
                    if (junctionPair(r[j], r[j + 1], groups, gapToLinit) &&
                        test(r, contig, i, j, false, false, gapToLinit))
                        break;
            }
        // Three records are enough for the two mixed tests below, though too few for two junction
        // pairs.
        if (n <= 2)
            continue;
        // A single record, then a junction pair.
        for (size_t i = 0; i + 2 < n; ++i) {
            if (!isActive(r[i], groups))
                continue;
            // Here k is the second record of the pair, so the test receives k - 1. With three
            // records, i is 0 and k is 2, which pairs records 1 and 2.
            for (size_t k = i + 2; k < n; ++k)
                if (junctionPair(r[k - 1], r[k], groups, kCloseJunctionGap) &&
                    test(r, contig, i, k - 1, true, false, kCloseJunctionGap))
                    break;
        }
        // A junction pair, then a single record.
        for (size_t i = 0; i + 2 < n; ++i) {
            if (!junctionPair(r[i], r[i + 1], groups, kCloseJunctionGap))
                continue;
            // Only the leading pair was checked for being live; record j goes to the test as it
            // is.
            for (size_t j = i + 2; j < n; ++j)
                if (test(r, contig, i, j, false, true, kCloseJunctionGap))
                    break;
        }
    }
}

// In both walks the outer record is the test's first argument, so a right clip keeps its role
// whether its partner lies ahead or behind. The forward walk covers all contigs before the
// backward one starts, which gives deletions the first claim on a record.
void offerDeletionsAndDuplications(RecordLists& records, const std::vector<MergeGroup>& groups,
                                   const DelDupTest& test)
{
    for (auto& [contig, r] : records)
        for (size_t i = 0; i + 1 < r.size(); ++i)
            if (isActive(r[i], groups))
                for (size_t j = i + 1; j < r.size(); ++j)
                    if (test(r[i], r[j], contig))
                        break;
    // The inner loop tests m and then lowers it, so it visits k - 1 down to 0, nearest record
    // first, without the unsigned index wrapping inside the body.
    for (auto& [contig, r] : records)
        for (size_t k = 1; k < r.size(); ++k)
            if (isActive(r[k], groups))
                for (size_t m = k; m-- > 0;)
                    if (test(r[k], r[m], contig))
                        break;
}

void scanInversions(EventCallContext& ctx, std::vector<EventCandidate>& singles,
                    std::vector<EventCandidate>& pairs, uint32_t gapToLinit, uint32_t minSVSize,
                    uint32_t maxSVSize)
{
    auto test = [&](std::vector<BreakpointRecord>& r, const std::string& contig, size_t i, size_t j, bool singleX,
                    bool singleY, uint32_t tolerance) {
        return callInversion(r, i, j, contig, ctx, svTypeNames[SV_INV], singleX, singleY, singles, pairs, minSVSize,
                             maxSVSize, false, static_cast<int>(tolerance));
    };
    offerInversions(ctx.records, ctx.groups, gapToLinit, test);
}

void scanDeletionsAndDuplications(EventCallContext& ctx, std::vector<EventCandidate>& singles,
                                  std::vector<EventCandidate>& pairs, uint32_t minSVSize, uint32_t maxSVSize)
{
    auto test = [&](BreakpointRecord& a, BreakpointRecord& b, const std::string& contig) {
        return callDeletionOrDuplication(a, b, contig, "=", ctx, singles, pairs, true, minSVSize, maxSVSize);
    };
    offerDeletionsAndDuplications(ctx.records, ctx.groups, test);
}

int seedBreakpoints(RecordLists& records, int minMatchLen, int64_t threshold, SeedLists& seeds)
{
    // One length serves all seeds and is returned, because the pairing has to be run with the same
    // k.
    const int k = pairingKmerSize(minMatchLen);
    // The lists are walked by reference since the address of each accepted record is kept. A
    // contig without an accepted record gets no entry in seeds.
    for (auto& [contig, list] : records)
        for (BreakpointRecord& r : list)
            if (prepareSeed(r, k, minMatchLen, threshold))
                seeds[contig].push_back(&r);
    return k;
}

void pairFusionBreakpoints(const SeedLists& seeds, int k, const std::vector<MergeGroup>& groups,
                           int64_t threshold, int minMatchLen, uint32_t minSVSize,
                           const std::map<std::string, int>& contigOrdinals, thread_coop* pool, BndResults& pairs)
{
    // The run holds addresses of the arguments, not copies, so it is valid only while the caller's
    // objects live.
    PairingRun run;
    run.groups = &groups;
    run.threshold = threshold;
    run.minMatchLen = minMatchLen;
    run.k = k;
    run.seeds = &seeds;
    run.minDist = minSVSize;
    run.maxDist = kNoMaxDistance;
    run.minFlank = kMinFlank;
    run.results = &pairs;
    run.contigIndex = &contigOrdinals;
    runBreakpointPairing(run, pool);
}

void pairInsertionBreakpoints(RecordLists& records, const std::vector<MergeGroup>& groups,
                              const std::map<std::string, int>& contigOrdinals, int64_t threshold,
                              BndResults& insertions)
{
    for (auto& [contig, r] : records) {
        auto ordinal = contigOrdinals.find(contig);
        // A contig without an ordinal is skipped, since the pairing needs the number.
        if (ordinal == contigOrdinals.end())
            continue;
        // Written as i + 1 < size because size - 1 would wrap to a huge value on an empty list.
        for (size_t i = 0; i + 1 < r.size(); ++i) {
            if (!junctionPair(r[i], r[i + 1], groups, kCloseJunctionGap))
                continue;
            // A fresh vector for each pair, moved into the results only on success, so a failed
            // pair leaves no entry. The key i refers to the list's present order.
            std::vector<BndCandidate> found;
            if (pairAdjacentClips(r[i], r[i + 1], ordinal->second, threshold, found))
                insertions[contig][static_cast<int>(i)] = std::move(found);
        }
    }
}
