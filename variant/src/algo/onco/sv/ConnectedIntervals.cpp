/*
 * Takes joined record pairs and either writes them at once or files them for read-pair counting,
 * depending on mode. In mode 0 each live candidate is scored without pair evidence, its records
 * are deactivated and the call is written. In other modes nothing is written: the expected read
 * range of one end becomes the key under which the other end's range and the candidate are stored.
 * The breakend overload runs first, since it creates the index and resets the span, while the
 * insertion overload adds to both. Index entries point into the candidate lists, so those must
 * outlive the index and must not be resized.
 */
#include "algo/onco/sv/ConnectedIntervals.h"

#include <algorithm>

#include "algo/onco/sv/InsertionCalls.h"
#include "algo/onco/sv/SvEventCalls.h"
#include "algo/onco/sv/SvRecords.h"
#include "algo/onco/sv/SvTables.h"
#include "algo/onco/sv/ThirdStagePairing.h"
#include "base/Assert.h"

namespace {

// Given to the scoring calls wherever a distance or pair value does not exist.
constexpr uint32_t kNone = 2147483647;
// How far reads of a left clip may start before it, and of a right clip
// end after it.
constexpr uint32_t kLeftLead = 21;
constexpr uint32_t kRightTail = 20;
// Reach of a pair's reads away from the clip.
constexpr uint32_t kReadReach = 500;

// A record can occur in several candidates. Once one of them is written in mode 0, the others fail
// this test, so the first in map order wins.
bool bothLive(const BndCandidate& c, const std::vector<MergeGroup>& groups)
{
    return isActive(*c.first, groups) && isActive(*c.second, groups);
}

// The threshold is rounded to the nearest integer before the comparison: 19.4 asks for a quality
// of 19, 19.6 for 20. It is separate from the filter threshold, so a call can be written without
// being registered.
bool registers(bool registerCalls, double score, double threshold)
{
    return registerCalls && svQual(score) >= static_cast<int>(threshold + 0.5);
}

// The subtraction is unsigned and would wrap for a reversed interval, so callers assert hi >= lo
// first.
void raiseSpan(uint32_t& span, const EndInterval& e)
{
    span = std::max(span, e.hi - e.lo);
}

void writeBndDirect(BndCandidate& c, std::vector<MergeGroup>& groups, bool registerCalls,
                    double registrationThreshold, double filterThreshold, int scoreMode,
                    const SVScoreParams& params, BreakendPositionIndex& called, FILE* out, FAHandle* reference,
                    const std::vector<std::string>& contigNames, uint32_t& bndCounter)
{
    BreakpointRecord& A = *c.first;
    BreakpointRecord& B = *c.second;
    deactivate(A, groups);
    deactivate(B, groups);
    const uint32_t pA = static_cast<uint32_t>(c.bp1), pB = static_cast<uint32_t>(c.bp2);
    // The smaller position is subtracted from the larger because both are unsigned: 500 and 1700
    // give 1200 in either order.
    const double distance = c.contig1 == c.contig2 ? (pA > pB ? pA - pB : pB - pA) : kNone;
    // No read pairs are counted yet: the pair-count terms take "none".
    const double score = svScore(params, scoreMode, std::min(meanMapq(&A), meanMapq(&B)),
                                 std::min(A.anchoredLen, B.anchoredLen), std::min(c.backLen, c.fwdLen), 0, kNone,
                                 kNone, distance, std::min(A.supportReads, B.supportReads), c.shift);
    if (registers(registerCalls, score, registrationThreshold)) {
        called.add(A.side, contigNameAt(contigNames, c.contig1), pA);
        called.add(B.side, contigNameAt(contigNames, c.contig2), pB);
    }
    writeScoredBndPair(c, out, score, filterThreshold, reference, contigNames, bndCounter);
}

void writeInsertionDirect(BndCandidate& c, const std::string& contigKey, std::vector<MergeGroup>& groups,
                          bool registerCalls, double registrationThreshold, double filterThreshold, int scoreMode,
                          const SVScoreParams& params, BreakendPositionIndex& called, FILE* out,
                          FAHandle* reference, const std::vector<std::string>& contigNames, uint32_t& insCounter)
{
    BreakpointRecord& A = *c.first;
    BreakpointRecord& B = *c.second;
    deactivate(A, groups);
    deactivate(B, groups);
    // The same "no pairs" values that writeBndDirect passes, here as two-element arrays.
    const uint64_t none[2] = {kNone, kNone};
    const uint64_t zero[2] = {0, 0};
    const double score = pairQualityScore(
        params, zero, none, none, scoreMode, std::min(meanMapq(&A), meanMapq(&B)),
        std::min(A.anchoredLen, B.anchoredLen), std::min(A.clippedLen, B.clippedLen),
        std::min(A.supportReads, B.supportReads), A.pos > B.pos ? A.pos - B.pos : B.pos - A.pos);
    const uint32_t p = static_cast<uint32_t>(c.bp1);
    if (registers(registerCalls, score, registrationThreshold)) {
        // Both sides are registered at the one insertion point, even if the two records' own
        // positions differ slightly.
        called.add(A.side, contigKey, p);
        called.add(B.side, contigKey, p);
    }
    const std::string& contig = contigNameAt(contigNames, c.contig1);
    char ref = 'N';
    // When the reference gives no base, the record's consensus supplies one. Slot clippedLen holds
    // the anchored base next to the breakpoint, because the stored sequence begins with the clip;
    // the last argument marks a right clip, which is stored reverse complemented.
    if (!referenceBase(reference, contig, p, ref))
        ref = storedBaseLetter(A, A.clippedLen, A.side == 'R');
    printInsertionRecord(out, contig, p, ref, score, filterThreshold, A, B, insCounter);
}

} // namespace

// Reads supporting a left clip lie mostly to its right, and those of a right clip mostly to its
// left, so the long arm changes side. With p = 1000 and lead 100, 'L' gives 979 to 1499 and 'R'
// gives 400 to 1020. Only right clips use lead. The lower bound stops at 0, since an unsigned
// difference would wrap near the contig start.
EndInterval endInterval(uint32_t p, char side, uint32_t lead)
{
    if (side == 'L')
        return {p >= kLeftLead ? p - kLeftLead : 0, p + kReadReach - 1};
    const uint32_t before = kReadReach + lead;
    return {p >= before ? p - before : 0, p + kRightTail};
}

PairIntervalIndex GenerateIntervalsFromConnectedBNDs(BndResults& pairs, std::vector<MergeGroup>& groups, int mode,
                                                     uint32_t lead, bool registerCalls,
                                                     double registrationThreshold, double filterThreshold,
                                                     int scoreMode, const SVScoreParams& params,
                                                     BreakendPositionIndex& called, FILE* out, FAHandle* reference,
                                                     uint32_t& maxIntervalSpan,
                                                     const std::vector<std::string>& contigNames,
                                                     uint32_t& bndCounter)
{
    PairIntervalIndex index;
    // Collects the widest keyed interval. One that covers position x cannot start before x minus
    // this value, which limits how far back a search has to look.
    maxIntervalSpan = 0;
    for (auto& [contig, byKey] : pairs)
        for (auto& [key, list] : byKey)
            for (BndCandidate& c : list) {
                if (!bothLive(c, groups))
                    continue;
                if (mode == 0) {
                    writeBndDirect(c, groups, registerCalls, registrationThreshold, filterThreshold, scoreMode,
                                   params, called, out, reference, contigNames, bndCounter);
                    continue;
                }
                const BreakpointRecord& A = *c.first;
                const BreakpointRecord& B = *c.second;
                // A right clip breaks just before its position, as in recordBreakpoint, so its
                // interval is centred one base earlier.
                const EndInterval a = endInterval(A.side == 'R' ? A.pos - 1 : A.pos, A.side, lead);
                const EndInterval b = endInterval(B.side == 'R' ? B.pos - 1 : B.pos, B.side, lead);
                const int pairClass = A.side != B.side ? INTERVAL_OPPOSITE_SIDES : INTERVAL_SAME_SIDE;
                VASSERT_TEXT(a.hi >= a.lo, "UpBound1>=LoBound1");
                // Filed once, under the first record's end. The second end is only carried along
                // as a range, which is why its width does not count towards the span.
                index.of(pairClass, A.side)[static_cast<uint32_t>(c.contig1)][a.lo].push_back({a.hi, b.lo, b.hi, &c});
                raiseSpan(maxIntervalSpan, a);
            }
    return index;
}

void GenerateIntervalsFromConnectedBNDs(BndResults& insertions, int mode, FILE* out,
                                        std::vector<MergeGroup>& groups, BreakendPositionIndex& called,
                                        bool registerCalls, double filterThreshold, double registrationThreshold,
                                        PairIntervalIndex& index, const SVScoreParams& params, int scoreMode,
                                        uint32_t& insCounter, uint32_t lead, FAHandle* reference,
                                        uint32_t& maxIntervalSpan, const std::vector<std::string>& contigNames)
{
    // Neither the index nor the span is cleared here, so what the breakend overload gathered is
    // kept.
    for (auto& [contig, byKey] : insertions)
        for (auto& [key, list] : byKey)
            for (BndCandidate& c : list) {
                if (!bothLive(c, groups))
                    continue;
                if (mode == 0) {
                    writeInsertionDirect(c, contig, groups, registerCalls, registrationThreshold, filterThreshold,
                                         scoreMode, params, called, out, reference, contigNames, insCounter);
                    continue;
                }
                // Both ends are sought around the insertion point itself.
                const uint32_t p = static_cast<uint32_t>(c.bp1);
                const char sideA = c.first->side, sideB = c.second->side;
                const EndInterval a = endInterval(p, sideA, lead);
                const EndInterval b = endInterval(p, sideB, lead);
                const uint32_t ordinal = static_cast<uint32_t>(c.contig1);
                VASSERT_TEXT(a.hi >= a.lo, "UpBound1>=LoBound1");
                // An insertion is filed twice, once under each end with the other as partner, so
                // it can be found from either side. Both intervals are keys here, so both raise
                // the span.
                index.of(INTERVAL_INSERTION, sideA)[ordinal][a.lo].push_back({a.hi, b.lo, b.hi, &c});
                raiseSpan(maxIntervalSpan, a);
                VASSERT_TEXT(b.hi >= b.lo, "UpBound2>=LoBound2");
                index.of(INTERVAL_INSERTION, sideB)[ordinal][b.lo].push_back({b.hi, a.lo, a.hi, &c});
                raiseSpan(maxIntervalSpan, b);
            }
}
