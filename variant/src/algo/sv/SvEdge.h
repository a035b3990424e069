#ifndef VARIANT_ALGO_SV_SVEDGE_H
#define VARIANT_ALGO_SV_SVEDGE_H

#include <cstdint>
#include <set>
#include <string>
#include <vector>

// The records the long-read SV stages hand to each other: reads cut into
// aligned blocks, the edges (junctions and aligned segments) they give, and
// the candidates clustered from them.

// One aligned block of one alignment record. Read coordinates count along
// the read as sequenced; a block of a reverse-strand alignment has
// refStart > refEnd.
struct SvAlignedBlock {
    int32_t tid = 0;
    uint32_t refStart = 0;
    uint32_t refEnd = 0;
    int32_t queryStart = 0;
    int32_t queryEnd = 0;

    bool reverse() const { return refEnd < refStart; }
};

// Block order: read start, read end, contig, reference start, reference end.
bool operator<(const SvAlignedBlock& a, const SvAlignedBlock& b);

// One alignment record of one read, reduced to its blocks.
struct SvReadAlignment {
    std::vector<SvAlignedBlock> blocks; // a deque costs ~600 bytes even for one block
    std::string name;
    int32_t readLength = 0;
};

// '+' marks an end with the aligned sequence on its left (a block's end),
// '-' one with it on its right (a block's start).
struct SvEdgeEnd {
    int32_t tid = 0;
    uint32_t pos = 0;
    bool plus = false;
};

// End order: contig, position, '+' before '-'.
int compareEnds(const SvEdgeEnd& a, const SvEdgeEnd& b);

struct SvEdge {
    SvEdgeEnd end1; // never after end2 in end order
    SvEdgeEnd end2;
    int32_t dist_off = 0; // read bases between the pieces, or the segment's aligned length
    bool junction = false;

    // Stores the ends in end order.
    void orderEnds();
    bool sameEdge(const SvEdge& o) const;
};

// Edge order: end1, end2, dist_off, segments before junctions.
int compareEdges(const SvEdge& a, const SvEdge& b);

struct SvEdgeSignature : SvEdge {
    std::string name;
};

// A candidate proper: its edge, its support and the range of positions
// merged into each end.
struct SvCandidate : SvEdge {
    int32_t support = 0;
    uint32_t pos1Min = 0;
    uint32_t pos1Max = 0;
    uint32_t pos2Min = 0;
    uint32_t pos2Max = 0;

    // Widens the position ranges to cover those of o.
    void widen(const SvCandidate& o);
};

struct SVCandidateWithReads : SvCandidate {
    std::set<std::string> reads;
};

// The read names of a candidate joined by ",".
std::string joinReadNames(const std::set<std::string>& reads);

#endif
