/*
 * Pairs a query record with a partner through an inexact match, and scores and writes finished
 * pairs that lie near a called breakend. The first path starts at tryPartialPartner, which applies
 * cheap gates, then a k-mer probe, then one match attempt per shift until one fills a
 * BndCandidate. The second starts at writeConfirmedBndCandidates, which measures the distance to
 * called positions, deactivates the records, then scores and writes the pair. Both paths consult
 * the merge groups and pass over pairs with an inactive record.
 */
#include "algo/onco/sv/ThirdStagePairing.h"

#include <algorithm>
#include <iterator>

#include "algo/onco/sv/PackedSequence.h"
#include "algo/onco/sv/SvEventCalls.h"
#include "algo/onco/sv/SvRecords.h"
#include "algo/onco/sv/SvTables.h"

namespace {

// Doubles as the pair size across contigs. As a distance it fails the "closer than maxDistance"
// test for any limit up to this value.
constexpr uint64_t kNoBreakend = 2147483647;

bool hasKey(const ReverseKmerIndex& keys, uint64_t key)
{
    return keys.find(key) != keys.end();
}

} // namespace

// The stored keys are looked up as they are; the two windows cut from P are masked first and tried
// only where they fit inside P. For a = -5, k = 14 and a Q of 100 bases, the first window starts
// at base 5 and needs lenP of at least 19. The second has o = 106, covers bases 92 to 105 and
// needs lenP above 106.
bool sharesKmerWithQuery(const ReverseKmerIndex& keys, int a, const BreakpointRecord& Q,
                         const BreakpointRecord& P, int k, int lenP, uint64_t kmerMask)
{
    if (hasKey(keys, P.seedKey) || hasKey(keys, P.flankKey1) || hasKey(keys, P.flankKey2))
        return true;
    if (a < 0 && k - a <= lenP && hasKey(keys, packedBases(P.seq, size_t(-a), k) & kmerMask))
        return true;
    const int o = 1 - a + recordLength(Q);
    return k <= o && o < lenP && hasKey(keys, packedBases(P.seq, size_t(o - k), k) & kmerMask);
}

bool tryPartialMatchAtShift(const PartialMatchQuery& query, int lenP, int expectedOffset, int shift, int minLen,
                            BreakpointRecord& Q, BreakpointRecord& P, int minFlank, std::optional<BndCandidate>& out,
                            int32_t contigQ, int32_t contigP)
{
    // The match must be at least as long as the longer clipped part: minLen 20 with clips of 35
    // and 28 asks for 35.
    const int minLength = std::max<int>({minLen, Q.clippedLen, P.clippedLen});
    int qStart = 0, pStart = 0, matched = 0, forwardLen = 0, backwardLen = 0;
    // A true result from checkPartialMatch2 means no match; out is then left untouched.
    if (checkPartialMatch2(query.words, query.length, query.pad, P.seq, lenP, expectedOffset + shift, qStart, pStart,
                           matched, minLength, Q.anchoredLen, P.clippedLen, minFlank, forwardLen, backwardLen))
        return false;
    // Only a negative shift moves the first breakpoint, by its size and in the direction of the
    // side: from 1000 with shift -3, an 'R' record goes to 997 and an 'L' record to 1003. The
    // second breakpoint stays where its record puts it.
    int64_t bp1 = recordBreakpoint(Q);
    if (shift < 0) {
        // A right clip cannot break before the contig's first base.
        if (Q.side == 'R' && bp1 + shift <= 0)
            return false;
        bp1 = Q.side == 'R' ? bp1 + shift : bp1 - shift;
    }
    BndCandidate c;
    insertedSequenceAtJunction(shift, query.words, qStart, Q.anchoredLen, matched, Q.side == 'L', P.side == 'R',
                               c.junctionSeq1, c.junctionSeq2, query.pad);
    // The candidate points at the caller's records, so they must stay in place for as long as it
    // is used.
    c.first = &Q;
    c.second = &P;
    c.contig1 = contigQ;
    c.contig2 = contigP;
    c.bp1 = static_cast<int32_t>(bp1);
    c.bp2 = static_cast<int32_t>(recordBreakpoint(P));
    c.shift = shift;
    c.backLen = forwardLen;
    c.fwdLen = backwardLen;
    out = std::move(c);
    return true;
}

// The first match wins, not the one with the smallest shift: a match at -7 is taken even if +1
// would match too. A range of 60 means up to 121 attempts, and a range of 0 tries the expected
// offset alone.
bool tryShiftedPartialMatches(BreakpointRecord& Q, BreakpointRecord& P, const PartialMatchQuery& query,
                              int32_t contigQ, int32_t contigP, std::optional<BndCandidate>& out, int minLen,
                              int minFlank, int shiftRange)
{
    const int expected = Q.anchoredLen - P.clippedLen;
    const int lenP = recordLength(P);
    auto attempt = [&](int shift) {
        return tryPartialMatchAtShift(query, lenP, expected, shift, minLen, Q, P, minFlank, out, contigQ, contigP);
    };
    for (int s = 0; s >= -shiftRange; --s)
        if (attempt(s))
            return true;
    for (int s = 1; s <= shiftRange; ++s)
        if (attempt(s))
            return true;
    return false;
}

void tryPartialPartner(BreakpointRecord& Q, BreakpointRecord& P, const PartialMatchQuery& query, int32_t contigQ,
                       int32_t contigP, const std::vector<MergeGroup>& groups, uint32_t minDist, uint32_t maxDist,
                       std::optional<BndCandidate>& out, int minPartnerLen, int minFlank, int shiftRange, int k,
                       uint64_t kmerMask)
{
    // Clears a candidate left from an earlier partner, so an early return reads as no match.
    out.reset();
    if (!isActive(Q, groups) || !isActive(P, groups))
        return;
    // The distance limits apply on one contig only. The lower one is exclusive and the upper
    // inclusive: with limits 50 and 1000, a distance of 50 is refused while 51 and 1000 pass.
    if (contigQ == contigP) {
        const uint32_t d = Q.pos > P.pos ? Q.pos - P.pos : P.pos - Q.pos;
        if (!(minDist < d && d <= maxDist))
            return;
    }
    const int lenP = recordLength(P);
    if (lenP < minPartnerLen)
        return;
    // The probe spares unrelated partners the whole series of shifts. The returned flag can be
    // dropped because out already tells whether a match was found.
    if (sharesKmerWithQuery(*query.keys, Q.anchoredLen - P.clippedLen, Q, P, k, lenP, kmerMask))
        tryShiftedPartialMatches(Q, P, query, contigQ, contigP, out, minPartnerLen, minFlank, shiftRange);
}

uint64_t distanceToCalledBreakend(const BndCandidate& candidate, const BreakendPositionIndex& positions,
                                  const std::vector<std::string>& contigNames, int end)
{
    const BreakpointRecord& r = end == 0 ? *candidate.first : *candidate.second;
    const uint32_t c = static_cast<uint32_t>(end == 0 ? candidate.bp1 : candidate.bp2);
    const std::string& contig = contigNameAt(contigNames, end == 0 ? candidate.contig1 : candidate.contig2);
    // A left clip meets the right clips called after it, and the reverse.
    const auto& entry = positions.entries[r.side == 'L' ? 1 : 0];
    auto found = entry.find(contig);
    if (found == entry.end())
        return kNoBreakend;
    const auto& called = found->second;
    // Both searches accept a call exactly at c, with distance 0. With calls at 100 and 250 and c =
    // 120, an 'L' record gets 250 - 120 = 130 and an 'R' record 120 - 100 = 20. An 'R' record at
    // 90 has no call before it and gets kNoBreakend.
    if (r.side == 'L') {
        auto next = called.lower_bound(c);
        return next == called.end() ? kNoBreakend : next->first - c;
    }
    auto after = called.upper_bound(c);
    return after == called.begin() ? kNoBreakend : c - std::prev(after)->first;
}

double bndCandidateScore(const BndCandidate& candidate, const SVScoreParams& params, int scoreFlag, double tumorPairs,
                         double normalPairs, double calledDistance)
{
    const BreakpointRecord& F = *candidate.first;
    const BreakpointRecord& S = *candidate.second;
    const uint32_t bp1 = static_cast<uint32_t>(candidate.bp1), bp2 = static_cast<uint32_t>(candidate.bp2);
    // Subtracts the smaller from the larger because the values are unsigned: 1000 and 1500 give
    // 500 in either order. Records on different contigs count as kNoBreakend apart.
    const uint64_t size = candidate.contig1 == candidate.contig2 ? (bp1 > bp2 ? bp1 - bp2 : bp2 - bp1) : kNoBreakend;
    // Values that exist for both records enter as the smaller of the two, so a strong record
    // cannot hide a weak partner.
    return svScore(params, scoreFlag, std::min(meanMapq(&F), meanMapq(&S)), std::min(F.anchoredLen, S.anchoredLen),
                   std::min(candidate.backLen, candidate.fwdLen), normalPairs, tumorPairs, calledDistance,
                   static_cast<double>(size), std::min(F.supportReads, S.supportReads), candidate.shift);
}

void writeScoredBndPair(const BndCandidate& candidate, FILE* out, double score, double threshold,
                        FAHandle* reference, const std::vector<std::string>& contigNames, uint32_t& counter)
{
    const BreakpointRecord& F = *candidate.first;
    const BreakpointRecord& S = *candidate.second;
    const uint32_t bp1 = static_cast<uint32_t>(candidate.bp1), bp2 = static_cast<uint32_t>(candidate.bp2);
    const std::string& contig1 = contigNameAt(contigNames, candidate.contig1);
    const std::string& contig2 = contigNameAt(contigNames, candidate.contig2);
    char ref1 = 'N', ref2 = 'N';
    // The stored base at the clip boundary stands in when the reference gives no base, so the
    // initial 'N' is replaced on either route.
    if (!referenceBase(reference, contig1, bp1, ref1))
        ref1 = storedBaseLetter(F, F.clippedLen, F.side == 'R');
    if (!referenceBase(reference, contig2, bp2, ref2))
        ref2 = storedBaseLetter(S, S.clippedLen, S.side == 'R');
    writeBndPair(out, F.side == 'L', S.side == 'R', candidate.junctionSeq1, candidate.junctionSeq2, contig1, score,
                 threshold, contig2, bp1, bp2, ref1, ref2, F.supportReads, F.depth, S.supportReads, S.depth, counter);
}

void writeConfirmedBndPair(const BndCandidate& candidate, FILE* out, uint64_t distance,
                           std::vector<MergeGroup>& groups, const SVScoreParams& params, int scoreFlag,
                           double threshold, FAHandle* reference, const std::vector<std::string>& contigNames,
                           uint32_t& counter)
{
    // Deactivating both records makes the calling loop skip later candidates that use either of
    // them. This happens whatever the score turns out to be, since threshold is only passed on to
    // the writer.
    deactivate(*candidate.first, groups);
    deactivate(*candidate.second, groups);
    const double score = bndCandidateScore(candidate, params, scoreFlag, 0, 0, static_cast<double>(distance));
    writeScoredBndPair(candidate, out, score, threshold, reference, contigNames, counter);
}

void writeConfirmedBndCandidates(const BndResults& results, const BreakendPositionIndex& positions, FILE* out,
                                 uint64_t maxDistance, std::vector<MergeGroup>& groups, const SVScoreParams& params,
                                 double threshold, int scoreFlag, FAHandle* reference,
                                 const std::vector<std::string>& contigNames, uint32_t& counter)
{
    for (const auto& [contig, byIndex] : results)
        for (const auto& [index, list] : byIndex)
            for (const BndCandidate& c : list) {
                if (!isActive(*c.first, groups) || !isActive(*c.second, groups) || c.hits1 != 0)
                    continue;
                // The second end is consulted only when the first is out of range, and the
                // distance that qualified is the one scored. With a limit of 300, ends at 250 and
                // 10 score with 250, while ends at 300 and 10 score with 10. The positions are not
                // changed here, so a pair written in this pass does not confirm another.
                uint64_t d = distanceToCalledBreakend(c, positions, contigNames, 0);
                if (d >= maxDistance)
                    d = distanceToCalledBreakend(c, positions, contigNames, 1);
                if (d < maxDistance)
                    writeConfirmedBndPair(c, out, d, groups, params, scoreFlag, threshold, reference, contigNames,
                                          counter);
            }
}
