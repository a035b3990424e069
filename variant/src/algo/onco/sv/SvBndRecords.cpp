/*
 * Scores the surviving candidates and writes them as insertion or breakend-pair records. Both
 * writers go through the candidates in container order and take one only while the merge groups of
 * both its ends are active. They then switch those groups off, so a later candidate that shares
 * either end is passed over. Groups, called positions and the record counter belong to the caller,
 * so when both writers get the same groups, the one run first has first claim on them.
 */
#include "algo/onco/sv/SvBndRecords.h"

#include "algo/onco/sv/InsertionCalls.h"
#include "algo/onco/sv/SvRecords.h"
#include "algo/onco/sv/SvTables.h"
#include "algo/onco/sv/ThirdStagePairing.h"

namespace {

constexpr uint64_t kNone = 2147483647;

bool bothActive(const BndCandidate& c, const std::vector<MergeGroup>& groups)
{
    return isActive(*c.first, groups) && isActive(*c.second, groups);
}

// Both values go through svQual, so the comparison is made on its scale and not on the raw scores.
bool registers(double score, double threshold)
{
    return svQual(score) >= svQual(threshold);
}

// A deletion-like gap between a right clip and a left clip on one contig,
// within what read pairs alone explain.
bool isInsertGapPair(const BndCandidate& c, const std::string& name1, const std::string& name2, int64_t minGap,
                     int64_t maxGap, int64_t margin)
{
    const BreakpointRecord& A = *c.first;
    const BreakpointRecord& B = *c.second;
    if (name1 != name2 || A.side == B.side)
        return false;
    // The sides differ at this point, so if A is not the L record, B is taken as it, whichever
    // came first in the candidate.
    const BreakpointRecord& L = A.side == 'L' ? A : B;
    const BreakpointRecord& R = A.side == 'L' ? B : A;
    // The gap is signed, and each sign has its own bound. With maxGap 500 and margin 100, L at
    // 1550 and R at 1000 give 550, within 600. With minGap -50, L at 900 gives -100, which is not
    // below -150.
    const int64_t gap = int64_t(L.pos) - int64_t(R.pos);
    return L.pos < R.pos ? gap >= minGap - margin : gap <= maxGap + margin;
}

} // namespace

void writeInsertionRecords(const BndResults& candidates, FILE* out, std::vector<MergeGroup>& groups,
                           BreakendPositionIndex& called, const SVScoreParams& params, const SvCallSettings& settings,
                           uint32_t& counter, uint32_t minReadPairSupport, FAHandle* reference, bool strict,
                           const std::vector<std::string>& contigNames)
{
    for (const auto& [contig, byKey] : candidates)
        for (const auto& [key, list] : byKey)
            for (const BndCandidate& c : list) {
                // Tested anew for each candidate, because earlier turns of this loop switch groups
                // off.
                if (!bothActive(c, groups))
                    continue;
                // These fields hold the counts of reads with unmapped mates from countPairSupport:
                // R is the forward strand and L the reverse.
                const uint32_t tumorR = uint32_t(c.backLen), tumorL = uint32_t(c.fwdLen);
                const uint32_t normalR = uint32_t(c.hits1), normalL = uint32_t(c.hits2);
                // Strict mode wants tumor support on both strands and at most one normal read in
                // all. With a minimum of 3, tumor 3 and 3 with one normal read passes, while 5 and
                // 2 fails. A refused candidate leaves its groups active for later ones.
                if (strict && !(uint64_t(normalR) + normalL < 2 && tumorR >= minReadPairSupport &&
                                tumorL >= minReadPairSupport))
                    continue;
                // Done before scoring, so even a candidate with a low score uses up its groups.
                deactivate(*c.first, groups);
                deactivate(*c.second, groups);
                // Index 0 is L and index 1 is R in both arrays; they must keep the same order.
                const uint64_t normal[2] = {normalL, normalR};
                const uint64_t tumor[2] = {tumorL, tumorR};
                const uint64_t none[2] = {kNone, kNone};
                const double score = insertionCandidateScore(c, params, settings.scoreMode, normal, tumor, none);
                if (registers(score, settings.registerThreshold)) {
                    const std::string& name = contigNameAt(contigNames, c.contig1);
                    // An insertion has one position, so both sides are registered at bp1 of the
                    // first contig.
                    called.add(c.first->side, name, uint32_t(c.bp1));
                    called.add(c.second->side, name, uint32_t(c.bp1));
                }
                printInsertionRecord(c, out, score, settings.filterThreshold, counter, reference, contigNames);
            }
}

void writeBndPairRecords(const BndResults& candidates, std::vector<MergeGroup>& groups, int64_t minGap,
                         int64_t maxGap, int64_t isizeMargin, const SVScoreParams& params,
                         const SvCallSettings& settings, BreakendPositionIndex& called, FILE* out,
                         FAHandle* reference, bool strict, const std::vector<std::string>& contigNames,
                         uint32_t& counter)
{
    for (const auto& [contig, byKey] : candidates)
        for (const auto& [key, list] : byKey)
            for (const BndCandidate& c : list) {
                if (!bothActive(c, groups))
                    continue;
                const std::string& name1 = contigNameAt(contigNames, c.contig1);
                const std::string& name2 = contigNameAt(contigNames, c.contig2);
                bool registerCall = false;
                // In strict mode a pair outside the insert gap needs at least one tumor read pair
                // and may be registered. A pair within the gap is written without that support but
                // not registered, and outside strict mode nothing is registered.
                if (strict && !isInsertGapPair(c, name1, name2, minGap, maxGap, isizeMargin)) {
                    // Leaves before the groups are switched off, so an unsupported pair does not
                    // block a later one.
                    if (c.hits1 == 0)
                        continue;
                    registerCall = true;
                }
                deactivate(*c.first, groups);
                deactivate(*c.second, groups);
                // For pairs with both mates mapped, hits1 is the tumor count and hits2 the normal
                // count.
                const double score = bndCandidateScore(c, params, settings.scoreMode, uint32_t(c.hits1),
                                                       uint32_t(c.hits2), double(kNone));
                if (registerCall && registers(score, settings.registerThreshold)) {
                    // Each end goes in under its own contig and position, unlike the two ends of
                    // an insertion.
                    called.add(c.first->side, name1, uint32_t(c.bp1));
                    called.add(c.second->side, name2, uint32_t(c.bp2));
                }
                writeScoredBndPair(c, out, score, settings.filterThreshold, reference, contigNames, counter);
            }
}
