#ifndef VARIANT_ALGO_ONCO_SV_CONNECTEDINTERVALS_H
#define VARIANT_ALGO_ONCO_SV_CONNECTEDINTERVALS_H

// Where the reads that support each end of a second-stage pair must lie.
// With read-pair clustering on, every live breakend or insertion pair gets
// an interval per end, indexed by pair class, first-end side, contig and
// lower bound, for the third stage to search window by window. With
// clustering off the pairs are written at once instead.

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "algo/onco/sv/BreakendPairing.h"

class FAHandle;
struct BreakendPositionIndex;
struct SVScoreParams;

// One pair seen from one of its ends: the first end's interval is
// [key, hi1], the other end's [lo2, hi2].
struct PairInterval {
    uint32_t hi1 = 0;
    uint32_t lo2 = 0;
    uint32_t hi2 = 0;
    BndCandidate* pair = nullptr; // owned by the second-stage pair maps
};

// Pair classes of the index.
enum PairIntervalClass : int {
    INTERVAL_OPPOSITE_SIDES = 0, // breakend pairs whose ends clip on opposite sides
    INTERVAL_SAME_SIDE = 1,      // breakend pairs whose ends clip on the same side
    INTERVAL_INSERTION = 2,      // insertion pairs, entered from either end
};

// contig ordinal -> lower bound of the first end -> intervals in the order
// they were added.
typedef std::map<uint32_t, std::map<uint32_t, std::vector<PairInterval>>> PairIntervalsByContig;

// [class][first-end side: 0 'L', 1 'R'].
struct PairIntervalIndex {
    std::array<std::array<PairIntervalsByContig, 2>, 3> classes;

    static int sideEntry(char side) { return side == 'L' ? 0 : 1; }
    PairIntervalsByContig& of(int pairClass, char side) { return classes[pairClass][sideEntry(side)]; }
    const PairIntervalsByContig& of(int pairClass, char side) const { return classes[pairClass][sideEntry(side)]; }
};

// Bounds of the reads supporting an end at position p: a left clip's reads
// start at most 21 bases before it and up to 499 after; a right clip's end
// 20 bases past it at most and start up to 500 + lead before.
struct EndInterval {
    uint32_t lo = 0;
    uint32_t hi = 0;
};
EndInterval endInterval(uint32_t p, char side, uint32_t lead);

// Breakend pairs (contig -> key -> pairs). Mode non-zero: a new index with
// one entry per live pair in class 0 or 1, keyed by its first end at the
// end's position (one less for a right clip); maxIntervalSpan is reset and
// raised to every first-end width. Mode 0: each live pair is written as two
// mated breakend records, its records retired, and registered in `called`
// when registerCalls is set and its QUAL reaches registrationThreshold; the
// index stays empty.
PairIntervalIndex GenerateIntervalsFromConnectedBNDs(BndResults& pairs, std::vector<MergeGroup>& groups, int mode,
                                                     uint32_t lead, bool registerCalls,
                                                     double registrationThreshold, double filterThreshold,
                                                     int scoreMode, const SVScoreParams& params,
                                                     BreakendPositionIndex& called, FILE* out, FAHandle* reference,
                                                     uint32_t& maxIntervalSpan,
                                                     const std::vector<std::string>& contigNames,
                                                     uint32_t& bndCounter);

// Insertion pairs (contig -> key -> pairs, bp1 the insertion position).
// Mode non-zero: two class-2 entries per live pair in `index`, one keyed by
// each end, both ends' intervals taken at the insertion position. Mode 0:
// each live pair is written as one insertion record, its records retired.
void GenerateIntervalsFromConnectedBNDs(BndResults& insertions, int mode, FILE* out,
                                        std::vector<MergeGroup>& groups, BreakendPositionIndex& called,
                                        bool registerCalls, double filterThreshold, double registrationThreshold,
                                        PairIntervalIndex& index, const SVScoreParams& params, int scoreMode,
                                        uint32_t& insCounter, uint32_t lead, FAHandle* reference,
                                        uint32_t& maxIntervalSpan, const std::vector<std::string>& contigNames);

#endif
