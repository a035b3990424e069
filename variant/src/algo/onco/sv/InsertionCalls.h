#ifndef VARIANT_ALGO_ONCO_SV_INSERTIONCALLS_H
#define VARIANT_ALGO_ONCO_SV_INSERTIONCALLS_H

// Insertions from two clip records a few bases apart: reads clipped on
// their right end just left of the inserted sequence and reads clipped on
// their left end just right of it. The pair is kept as a BndCandidate
// (first the 'L' record, second the 'R' one, bp1 the insertion position);
// the third stage counts reads with unmapped mates on each side into
// backLen / fwdLen (tumor) and hits1 / hits2 (normal) before the calls.

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "algo/onco/sv/BreakendPairing.h"

class FAHandle;
struct BreakendPositionIndex;
struct SVScoreParams;

// Appends an insertion candidate for two neighbouring records of different
// sides on contig contigIndex when both have more reads than minSupport and
// at least 20 clipped bases.
bool pairAdjacentClips(BreakpointRecord& a, BreakpointRecord& b, int32_t contigIndex, int64_t minSupport,
                       std::vector<BndCandidate>& out);

// Distances (back, forward) from the insertion position to the nearest
// called 'L' breakend at or before it and 'R' breakend at or after it on its
// contig; 2147483647 for none.
std::array<uint64_t, 2> insertionBreakendDistances(const BndCandidate& candidate,
                                                   const BreakendPositionIndex& positions,
                                                   const std::vector<std::string>& contigNames);

// The insertion score of the candidate's two records with the given read
// counts and called-breakend distances per side.
double insertionCandidateScore(const BndCandidate& candidate, const SVScoreParams& params, int reserved,
                               const uint64_t normalReads[2], const uint64_t tumorReads[2],
                               const uint64_t distances[2]);

// Prints "ins_<counter>" for the candidate with that score and counts it.
// The REF base comes from the reference when it can be read, else from the
// first record's stored sequence.
void printInsertionRecord(const BndCandidate& candidate, FILE* out, double score, double threshold,
                          uint32_t& counter, FAHandle* reference, const std::vector<std::string>& contigNames);

// Writes "ins_<counter>" for the candidate and deactivates its records.
// reserved is handed to the score unread.
void writeInsertionRecord(const BndCandidate& candidate, FILE* out, const std::array<uint64_t, 2>& distances,
                          std::vector<MergeGroup>& groups, const SVScoreParams& params, int reserved,
                          double threshold, uint32_t& counter, FAHandle* reference,
                          const std::vector<std::string>& contigNames);

// The "ins_<counter>" line of records F and S at pos, QUAL from the score;
// advances the counter.
void printInsertionRecord(FILE* out, const std::string& contig, uint32_t pos, char ref, double score,
                          double threshold, const BreakpointRecord& F, const BreakpointRecord& S, uint32_t& counter);

// Writes every candidate whose records are both still active and that each
// side supports: minPairSupport unmapped-mate tumor reads on that strand, or
// a called breakend closer than maxDistance.
void callInsertions(const BndResults& candidates, const BreakendPositionIndex& positions, FILE* out,
                    uint64_t maxDistance, std::vector<MergeGroup>& groups, const SVScoreParams& params,
                    double threshold, int reserved, uint32_t& counter, uint32_t minPairSupport,
                    FAHandle* reference, const std::vector<std::string>& contigNames);

#endif
