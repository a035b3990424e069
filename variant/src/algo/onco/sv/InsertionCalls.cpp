/*
 * Pairs neighbouring clip records into insertion candidates, scores them and prints them as VCF
 * lines. Pairing comes first; callInsertions expects backLen and fwdLen to be filled in by then,
 * adds the distances to called breakends and hands candidates supported on both sides to the
 * writer. The writer retires both records through the shared merge groups, so when two candidates
 * share a record, the one reached first can shut out the other. Candidates point at their records
 * without copying them, so the records must stay in place until the calls are done.
 */
#include "algo/onco/sv/InsertionCalls.h"

#include <algorithm>

#include "algo/onco/sv/SvEventCalls.h"
#include "algo/onco/sv/SvRecords.h"
#include "algo/onco/sv/SvTables.h"

namespace {

// Clip records must show this many clipped bases to join an insertion.
constexpr uint16_t kMinInsertionClip = 20;
// Largest signed 32-bit value. With a maxDistance no larger than this, a missing breakend fails
// the distance test and that side needs read support instead.
constexpr uint64_t kNoBreakend = 2147483647;

} // namespace

bool pairAdjacentClips(BreakpointRecord& a, BreakpointRecord& b, int32_t contigIndex, int64_t minSupport,
                       std::vector<BndCandidate>& out)
{
    // Only a.side is tested, so the caller must pass records of different sides; their order does
    // not matter.
    BreakpointRecord& L = a.side != 'R' ? a : b;
    BreakpointRecord& R = a.side != 'R' ? b : a;
    // Strictly more than minSupport: with a limit of 5, both records need at least 6 reads.
    // Comparing as signed 64-bit keeps a negative limit from turning into a huge unsigned one.
    if (!(int64_t(L.supportReads) > minSupport && int64_t(R.supportReads) > minSupport))
        return false;
    if (L.clippedLen < kMinInsertionClip || R.clippedLen < kMinInsertionClip)
        return false;
    BndCandidate c;
    c.first = &L;
    c.second = &R;
    c.contig1 = contigIndex;
    // The leftmost of the two junction positions is used, whether the clips overlap or leave a
    // gap: L.pos 1005 with R.pos 1000 gives 1000, L.pos 1000 with R.pos 1003 gives 999.
    c.bp1 = static_cast<int32_t>(std::min(L.pos - 1, R.pos));
    out.push_back(std::move(c));
    return true;
}

std::array<uint64_t, 2> insertionBreakendDistances(const BndCandidate& candidate,
                                                   const BreakendPositionIndex& positions,
                                                   const std::vector<std::string>& contigNames)
{
    std::array<uint64_t, 2> d = {kNoBreakend, kNoBreakend};
    const uint32_t p = static_cast<uint32_t>(candidate.bp1);
    const std::string& contig = contigNameAt(contigNames, candidate.contig1);
    const auto& rights = positions.entries[1];
    // The first key not below p is the nearest one forward: for p 1000 and keys 990 and 1012 the
    // distance is 12.
    if (auto found = rights.find(contig); found != rights.end()) {
        auto k = found->second.lower_bound(p);
        if (k != found->second.end())
            d[1] = k->first - p;
    }
    const auto& lefts = positions.entries[0];
    if (auto found = lefts.find(contig); found != lefts.end()) {
        // Stepping back from the first key above p keeps a breakend at p itself, with distance 0.
        // When the first key is already above p, there is nothing to step back to.
        auto k = found->second.upper_bound(p);
        if (k != found->second.begin())
            d[0] = p - std::prev(k)->first;
    }
    return d;
}

double insertionCandidateScore(const BndCandidate& candidate, const SVScoreParams& params, int reserved,
                               const uint64_t normalReads[2], const uint64_t tumorReads[2],
                               const uint64_t distances[2])
{
    const BreakpointRecord& F = *candidate.first;
    const BreakpointRecord& S = *candidate.second;
    // The weaker record sets each quality input, so one strong side cannot hide a poor one. The
    // position gap is taken larger minus smaller, whichever record comes first.
    return pairQualityScore(params, normalReads, tumorReads, distances, reserved,
                            std::min(meanMapq(&F), meanMapq(&S)), std::min(F.anchoredLen, S.anchoredLen),
                            std::min(F.clippedLen, S.clippedLen), std::min(F.supportReads, S.supportReads),
                            F.pos > S.pos ? F.pos - S.pos : S.pos - F.pos);
}

void printInsertionRecord(const BndCandidate& candidate, FILE* out, double score, double threshold,
                          uint32_t& counter, FAHandle* reference, const std::vector<std::string>& contigNames)
{
    const BreakpointRecord& F = *candidate.first;
    const BreakpointRecord& S = *candidate.second;
    const std::string& contig = contigNameAt(contigNames, candidate.contig1);
    const uint32_t p = static_cast<uint32_t>(candidate.bp1);

    char ref = 'N';
    // For an 'L' record, index clippedLen steps over the clipped bases; otherwise the last index
    // is used, so 30 anchored and 25 clipped bases give 54.
    if (!referenceBase(reference, contig, p, ref))
        ref = F.side == 'L' ? storedBaseLetter(F, F.clippedLen, false)
                            : storedBaseLetter(F, size_t(F.anchoredLen) + F.clippedLen - 1, true);
    printInsertionRecord(out, contig, p, ref, score, threshold, F, S, counter);
}

void printInsertionRecord(FILE* out, const std::string& contig, uint32_t pos, char ref, double score,
                          double threshold, const BreakpointRecord& F, const BreakpointRecord& S, uint32_t& counter)
{
    const int qual = svQual(score);
    const std::string filter = svFilter(qual, threshold);
    const int64_t alt = int64_t(F.supportReads) + S.supportReads;
    // Depths 40 and 38 with 12 and 10 supporting reads give 22 alternate and 56 reference reads;
    // the clamp stops a support above the depth from printing a negative count.
    const int64_t refReads = std::max<int64_t>(int64_t(F.depth) + S.depth - alt, 0);
    std::fprintf(out, "%s\t%u\tins_%u\t%c\t<%s>\t%d\t%s\tSVTYPE=%s;SOMATIC\tGT:AD\t./.:%lld,%lld%s\n", contig.c_str(),
                 pos, counter, ref, svTypeNames[SV_INS], qual, filter.c_str(), svTypeNames[SV_INS],
                 static_cast<long long>(refReads), static_cast<long long>(alt), singleSampleOutput ? "" : "\t./.:.");
    ++counter;
}

void writeInsertionRecord(const BndCandidate& candidate, FILE* out, const std::array<uint64_t, 2>& distances,
                          std::vector<MergeGroup>& groups, const SVScoreParams& params, int reserved,
                          double threshold, uint32_t& counter, FAHandle* reference,
                          const std::vector<std::string>& contigNames)
{
    deactivate(*candidate.first, groups);
    deactivate(*candidate.second, groups);
    const uint64_t extra[2] = {0, 0};
    // Slot 0 is the back side and slot 1 the forward side, matching the distances. The normal
    // counts are passed as zero.
    const uint64_t counts[2] = {uint32_t(candidate.backLen), uint32_t(candidate.fwdLen)};
    const uint64_t sideDistance[2] = {distances[0], distances[1]};
    const double score = insertionCandidateScore(candidate, params, reserved, extra, counts, sideDistance);
    printInsertionRecord(candidate, out, score, threshold, counter, reference, contigNames);
}

void callInsertions(const BndResults& candidates, const BreakendPositionIndex& positions, FILE* out,
                    uint64_t maxDistance, std::vector<MergeGroup>& groups, const SVScoreParams& params,
                    double threshold, int reserved, uint32_t& counter, uint32_t minPairSupport,
                    FAHandle* reference, const std::vector<std::string>& contigNames)
{
    for (const auto& [contig, byIndex] : candidates)
        for (const auto& [index, list] : byIndex)
            for (const BndCandidate& c : list) {
                // Checked per candidate inside the loop, because an earlier write may have retired
                // one of these records.
                if (!isActive(*c.first, groups) || !isActive(*c.second, groups))
                    continue;
                const std::array<uint64_t, 2> d = insertionBreakendDistances(c, positions, contigNames);
                // Either kind of evidence will do, but both sides need some. With limits of 3
                // reads and 500 bases, 4 back reads plus a forward breakend 120 away pass; a
                // rejected candidate leaves its records active for later ones.
                const bool back = uint32_t(c.backLen) >= minPairSupport || d[0] < maxDistance;
                const bool forward = uint32_t(c.fwdLen) >= minPairSupport || d[1] < maxDistance;
                if (back && forward)
                    writeInsertionRecord(c, out, d, groups, params, reserved, threshold, counter, reference,
                                         contigNames);
            }
}
