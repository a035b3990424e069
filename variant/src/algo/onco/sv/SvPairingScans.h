#ifndef VARIANT_ALGO_ONCO_SV_SVPAIRINGSCANS_H
#define VARIANT_ALGO_ONCO_SV_SVPAIRINGSCANS_H

// The second stage's walks over the loaded breakpoint records: which
// records each pairing test is offered, in which order, with which
// constants. The tests themselves (SvEventCalls, BreakendPairing,
// InsertionCalls) decide and mark the records they use.

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "algo/onco/sv/BreakendPairing.h"
#include "algo/onco/sv/SvEventCalls.h"

class thread_coop;

// Largest gap of the junction pairs of the single-record inversion tests,
// and of the two records of an insertion.
constexpr uint32_t kCloseJunctionGap = 10;

// One inversion test: records i (and i + 1 unless singleX) and j (and j + 1
// unless singleY) of a contig, with the largest junction gap; true when the
// records were used.
typedef std::function<bool(std::vector<BreakpointRecord>& records, const std::string& contig, size_t i, size_t j,
                           bool singleX, bool singleY, uint32_t tolerance)>
    InversionTest;
// One deletion/duplication test: a right clip a and a left clip b.
typedef std::function<bool(BreakpointRecord& a, BreakpointRecord& b, const std::string& contig)> DelDupTest;

// The order of the inversion tests on every contig: junction pairs on both
// sides (gaps up to gapToLinit), then a single record before a junction
// pair, then a junction pair before a single record (gaps up to 10). A test
// that returns true ends the search for its first record.
void offerInversions(RecordLists& records, const std::vector<MergeGroup>& groups, uint32_t gapToLinit,
                     const InversionTest& test);
// Forward from every live record to the ones after it, then back from every
// live record to the ones before it.
void offerDeletionsAndDuplications(RecordLists& records, const std::vector<MergeGroup>& groups,
                                   const DelDupTest& test);

// The inversion tests themselves on that order.
void scanInversions(EventCallContext& ctx, std::vector<EventCandidate>& singles,
                    std::vector<EventCandidate>& pairs, uint32_t gapToLinit, uint32_t minSVSize,
                    uint32_t maxSVSize);

// Deletions (a right clip before a left clip, walking forward) and tandem
// duplications (a right clip after a left clip, walking back). Poorly
// mapped events are queued for realignment.
void scanDeletionsAndDuplications(EventCallContext& ctx, std::vector<EventCandidate>& singles,
                                  std::vector<EventCandidate>& pairs, uint32_t minSVSize, uint32_t maxSVSize);

// Sets every record's seed and lists, per contig, those with more reads
// than the threshold. Returns the seed length.
int seedBreakpoints(RecordLists& records, int minMatchLen, int64_t threshold, SeedLists& seeds);

// Fusion breakend pairs between seeded records, one task per seeded record
// on the pool (or in order without one); results in `pairs`.
void pairFusionBreakpoints(const SeedLists& seeds, int k, const std::vector<MergeGroup>& groups,
                           int64_t threshold, int minMatchLen, uint32_t minSVSize,
                           const std::map<std::string, int>& contigOrdinals, thread_coop* pool, BndResults& pairs);

// Insertion pairs of neighbouring records of opposite sides at most 10
// bases apart, keyed by the first record's index, on contigs that have an
// ordinal.
void pairInsertionBreakpoints(RecordLists& records, const std::vector<MergeGroup>& groups,
                              const std::map<std::string, int>& contigOrdinals, int64_t threshold,
                              BndResults& insertions);

#endif
