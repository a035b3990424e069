#ifndef VARIANT_ALGO_ONCO_SV_SVEVENTCALLS_H
#define VARIANT_ALGO_ONCO_SV_SVEVENTCALLS_H

// Inversion, deletion and duplication calls from neighbouring clip records
// of one contig. A called or kept event deactivates its records; events whose
// clip reads map poorly are kept as candidates for realignment instead of
// being written.

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "algo/onco/sv/BreakpointRecord.h"
#include "algo/onco/sv/EventCandidate.h"
#include "algo/onco/sv/SvCoverage.h"

// contig -> its breakpoint records in order.
typedef std::map<std::string, std::vector<BreakpointRecord>> RecordLists;

// A junction sequence and where it splits into its two sides.
struct JunctionSequence {
    std::string sequence;
    int32_t split = 0;
};

// What both callers add to or read besides their records.
struct EventCallContext {
    FILE* out;
    std::vector<JunctionSequence>& supportSequences;
    std::vector<MergeGroup>& groups;
    RecordLists& records;
    uint32_t& counter;
    std::vector<CoverageFileMap>& coverage;
    const std::vector<std::string>& prefixes;
};

// Mean mapping quality of a record; 0 for none (or no reads).
double meanMapq(const BreakpointRecord* record);

// Supporting reads of up to four records (null ones skipped); a merge group
// counts once, with all of its members.
int sumSupport(const std::vector<MergeGroup>& groups, const RecordLists& records,
               std::initializer_list<const BreakpointRecord*> given);

// The inversion between breakpoints X (records[i], records[i + 1]) and Y
// (records[j], records[j + 1]); a single flag leaves the second record of
// that side out. True when the event was written, dropped by size, or kept
// as a candidate; false leaves everything unchanged.
bool callInversion(std::vector<BreakpointRecord>& records, size_t i, size_t j, const std::string& contig,
                   EventCallContext& ctx, const char* svType, bool singleX, bool singleY,
                   std::vector<EventCandidate>& singleList, std::vector<EventCandidate>& pairedList,
                   uint32_t minSize, uint32_t maxSize, bool echo, int maxGap);

// The two junctions of an inversion from the full sequences A, B, C, D with
// breakpoints at a, b, c, d; the primary flag says which pair leads.
bool assembleInversionJunctions(const std::string& A, const std::string& B, const std::string& C,
                                const std::string& D, int a, int b, int c, int d, std::string& J1, std::string& J2,
                                int& split1, int& split2, bool primary);

// A deletion, duplication or fusion joining right-clip record R to the
// left-clip record L after it, with up to 10 bases of shift. Same return
// contract as callInversion.
bool callDeletionOrDuplication(BreakpointRecord& R, BreakpointRecord& L, const std::string& contigR,
                               const std::string& contigL, EventCallContext& ctx,
                               std::vector<EventCandidate>& singleList, std::vector<EventCandidate>& pairedList,
                               bool realign, uint32_t minSize, uint32_t maxSize);

#endif
