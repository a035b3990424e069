#ifndef VARIANT_ALGO_ONCO_SV_CLIPREALIGN_H
#define VARIANT_ALGO_ONCO_SV_CLIPREALIGN_H

// Clipped parts of breakpoint records that no event call explained, sent to
// the mapper on their own; where one lands at a plausible distance the
// record becomes an imprecise deletion, duplication or fusion.

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "algo/onco/sv/RealignHits.h"
#include "algo/onco/sv/SvEventCalls.h"

// The record's junction as read forward (clipped + anchored for 'L',
// anchored + clipped otherwise) and its reverse complement.
std::array<JunctionSequence, 2> clipJunctionSequences(const BreakpointRecord& record);

// Whether the two junctions agree around their breakpoints at some shift
// (the search of findBreakpointShift).
bool junctionsOverlap(const JunctionSequence& listed, const JunctionSequence& candidate);

// Sizes hits to the records (all without a hit) and writes the clipped part
// of every active record that maps well and has enough support and clipped
// bases, as "RS_<contig>_<index>", noting its support and mean mapping
// quality in its hit. allRecords are the full lists merge groups refer to.
void writeClipRealignFastq(const std::vector<BreakpointRecord*>& records, const std::string& contig,
                           const std::vector<MergeGroup>& groups, const RecordLists& allRecords,
                           std::vector<RealignHit>& hits, FILE* fastqOut, int32_t minMutLen, int32_t minReadSupport,
                           int32_t initMinMutLen, int32_t initMinReadSupport);

// One imprecise record per active record with a hit: a deletion or
// duplication when the hit is on the record's contig and the event size
// within [minSVSize, maxSVSize], a fusion on another contig when fusionOn.
// Every such record is deactivated and its junction listed, written or not.
void callClipRealignments(const SelectedRecords& records, const RealignHitLists& hits, FILE* out,
                          uint32_t& counter, std::vector<MergeGroup>& groups,
                          std::vector<JunctionSequence>& supportSequences, bool fusionOn, uint32_t minSVSize,
                          uint32_t maxSVSize);

#endif
