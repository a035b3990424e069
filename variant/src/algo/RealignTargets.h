#ifndef VARIANT_ALGO_REALIGNTARGETS_H
#define VARIANT_ALGO_REALIGNTARGETS_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <algorithm>
#include <vector>

#include "readdata/Region.h"

class Read;

// Evidence gathered at one locus of the realigner's span.
struct LocusMark {
    enum : uint8_t { INDEL = 1, POINT = 2, INSERTION = 4 };
    uint8_t flags = 0;
    int32_t farestPos = -1; // furthest read or known-site end seen here
    // Furthest end of the reads whose covered loci start here and run
    // without a gap to their end or past the marked range; settleMarks
    // folds it into farestPos.
    int32_t reach = -1;
};

// A region to realign: the indel span [eventStart, eventStop] (both -1
// without one) and how far the reads that cover it reach.
struct RealignEvent {
    enum : int32_t { POINT = 1, INDEL = 2 };

    RealignEvent(const char* contig, uint32_t locStart, uint32_t locStop, int32_t farestPos,
                 int32_t type);
    // Folds a later event into this one.
    void merge(const RealignEvent& e);
    // Has an indel span short enough to clean.
    bool reportable() const
    {
        return eventStart >= 0 && eventStop >= eventStart && eventStop - eventStart < 500;
    }
    // Where its reads begin to be held back.
    uint32_t entryPos() const
    {
        return eventStart >= 0 ? std::max(static_cast<uint32_t>(eventStart), locStart) : locStart;
    }

    const char* contig;
    uint32_t locStart, locStop;
    int32_t farestPos;
    int32_t eventStart, eventStop;
    int32_t type;
    std::vector<int32_t> pointEvents;
};

// Allele classes of known sites.
enum AlleleClass : int {
    ALLELE_NONE = 0,
    ALLELE_SNP = 1,
    ALLELE_MNP = 2,
    ALLELE_INDEL = 3,
    ALLELE_MIXED = 4,
    ALLELE_SYMBOLIC = 5,
};
int classifyAllele(size_t refLength, const char* alt, size_t altLength);
// The class of all comma-separated alleles of alts: their common class, or
// mixed; none without an allele.
int classifyAlleles(size_t refLength, const char* alts, int* alleleCount = nullptr);

// Moves the cursor index of the sorted intervals past those that end at or
// before pos; the interval it stops at, null after the last.
const Region* intervalFrom(const std::vector<Region>& intervals, int32_t& index, uint32_t pos);

// Per-call inputs of target detection that are not loci.
struct TargetDebug {
    FILE* out = nullptr;        // null: no debug lines
    uint32_t level = 0;         // bits 0x8 events, 0x10 marks
    uint32_t shardStart = 0, shardEnd = 0;
    const char* contig = "";
};

// Marks of one known site (0-based pos, REF length, ALT column, ID) on
// the loci [from, from + loci.size()).
void markKnownSite(std::vector<LocusMark>& loci, uint32_t from, int32_t pos, size_t refLength,
                   const char* alts, const char* id, const TargetDebug& dbg);
// Marks of one read's aligned, deleted and inserted blocks. Without debug
// lines, the farestPos of a read's covered loci may wait for settleMarks.
void markRead(std::vector<LocusMark>& loci, uint32_t from, const Read* r, const TargetDebug& dbg);
// Gives every locus the farestPos of the reads that markRead left pending.
void settleMarks(std::vector<LocusMark>& loci, uint32_t from);
// Turns the marked loci into events, merging into the last pending one
// while reads connect them. intervals (null: none) restricts the loci;
// intervalIndex is its cursor.
void makeEvents(const std::vector<LocusMark>& loci, uint32_t from, const char* contig,
                const std::vector<Region>* intervals, int32_t& intervalIndex,
                std::vector<RealignEvent>& events, const TargetDebug& dbg);

#endif
