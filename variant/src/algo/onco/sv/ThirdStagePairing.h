#ifndef VARIANT_ALGO_ONCO_SV_THIRDSTAGEPAIRING_H
#define VARIANT_ALGO_ONCO_SV_THIRDSTAGEPAIRING_H

// Third-stage services: a tolerant retry of breakend pairing for records
// the seed search left alone (a shared k-mer, then partial matches at a few
// shifts around the expected offset), and the output of second-stage pairs
// that an already called breakend of the other side confirms.
//
// The query Q is given as the reverse complement of its stored sequence
// behind pad filler slots (the buffer of buildReverseKmerIndex), with its
// k-mer index as the key set.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "algo/onco/sv/BreakendPairing.h"

class FAHandle;
struct BreakendPositionIndex;
struct SVScoreParams;

// What one partial-match search of a query against its partners shares.
struct PartialMatchQuery {
    const ReverseKmerIndex* keys = nullptr;
    const uint64_t* words = nullptr;
    int length = 0;
    int pad = 0;
};

// Leaves a candidate in out when P pairs with Q: both active, far enough
// apart and not too far on one contig, P at least minPartnerLen long,
// sharing a k-mer with Q, and matching at one of the shifts tried.
void tryPartialPartner(BreakpointRecord& Q, BreakpointRecord& P, const PartialMatchQuery& query, int32_t contigQ,
                       int32_t contigP, const std::vector<MergeGroup>& groups, uint32_t minDist, uint32_t maxDist,
                       std::optional<BndCandidate>& out, int minPartnerLen, int minFlank, int shiftRange, int k,
                       uint64_t kmerMask);

// Whether one of P's probe k-mers (its seed and flank keys, and the k-mers
// next to where Q's ends meet it, a being Q.anchoredLen - P.clippedLen) is a
// key of the query.
bool sharesKmerWithQuery(const ReverseKmerIndex& keys, int a, const BreakpointRecord& Q,
                         const BreakpointRecord& P, int k, int lenP, uint64_t kmerMask);

// Tries shifts 0, -1 .. -shiftRange, then 1 .. shiftRange around the
// expected offset; true at the first that gives a candidate.
bool tryShiftedPartialMatches(BreakpointRecord& Q, BreakpointRecord& P, const PartialMatchQuery& query,
                              int32_t contigQ, int32_t contigP, std::optional<BndCandidate>& out, int minLen,
                              int minFlank, int shiftRange);

// One shift: a partial match of the query against P's stored sequence.
bool tryPartialMatchAtShift(const PartialMatchQuery& query, int lenP, int expectedOffset, int shift, int minLen,
                            BreakpointRecord& Q, BreakpointRecord& P, int minFlank, std::optional<BndCandidate>& out,
                            int32_t contigQ, int32_t contigP);

// Distance from one end of the candidate (0: first at bp1, 1: second at
// bp2) to the nearest called breakend of the other side: at or after the
// breakpoint for an 'L' record, at or before it otherwise; 2147483647 for
// none.
uint64_t distanceToCalledBreakend(const BndCandidate& candidate, const BreakendPositionIndex& positions,
                                  const std::vector<std::string>& contigNames, int end);

// Writes the second stage's candidates that are still active, have no
// tumor read pair counted, and lie closer than maxDistance to a called
// breakend at one of their ends.
void writeConfirmedBndCandidates(const BndResults& results, const BreakendPositionIndex& positions, FILE* out,
                                 uint64_t maxDistance, std::vector<MergeGroup>& groups, const SVScoreParams& params,
                                 double threshold, int scoreFlag, FAHandle* reference,
                                 const std::vector<std::string>& contigNames, uint32_t& counter);

// The breakend-pair score of a candidate: its records' mapping quality,
// anchors and support, its match lengths and shift, the read pairs found
// for it, and the distance to a called breakend (2147483647 for none).
double bndCandidateScore(const BndCandidate& candidate, const SVScoreParams& params, int scoreFlag, double tumorPairs,
                         double normalPairs, double calledDistance);

// Writes one candidate as a breakend pair and deactivates its records.
void writeConfirmedBndPair(const BndCandidate& candidate, FILE* out, uint64_t distance,
                           std::vector<MergeGroup>& groups, const SVScoreParams& params, int scoreFlag,
                           double threshold, FAHandle* reference, const std::vector<std::string>& contigNames,
                           uint32_t& counter);

// The two mated records of a scored candidate; REF bases from the reference
// where it gives them, else from each record's stored junction base.
void writeScoredBndPair(const BndCandidate& candidate, FILE* out, double score, double threshold,
                        FAHandle* reference, const std::vector<std::string>& contigNames, uint32_t& counter);

#endif
