#ifndef VARIANT_ALGO_SV_SVBETWEENBREAKENDS_H
#define VARIANT_ALGO_SV_SVBETWEENBREAKENDS_H

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "algo/sv/SvCaller.h"
#include "algo/sv/SvClipPair.h"

class Read;
struct BndAllele;

// The bases between the two breakends of a candidate, called from the long
// reads that reach both; one record is appended to out, or none.

// Offset of the breakend at refPos on the read: read bases before it,
// leading hard clips included, found from the CIGAR blocks within 200 bases.
// forward: the read runs into the breakend from the left (inserted and
// soft-clipped bases laid out to the right); else from the right. Succeeds
// only for 0 < offset < the read's unclipped length.
bool readOffsetForward(const Read& read, int32_t refPos, int32_t& offset);
bool readOffsetReverse(const Read& read, int32_t refPos, int32_t& offset);
bool readOffsetAt(const Read& read, int32_t refPos, bool forward, int32_t& offset);

// The reads of one call at both breakends, combined per read name.
struct BreakendReads {
    int32_t expDist = 0; // expected distance, moved by the alleles' positions
    int32_t leftPos = 0;
    int32_t rightPos = 0;
    ClipPairs pairs;
    std::map<std::string, ClipPair> combined;
};

// Fetches and pairs the reads at the two breakends (left through the
// worker's first read copy, right through its second); false when the pair
// is not worth calling (alleles at a negative distance, both sides deeper
// than max_depth).
bool collectBreakendReads(SvCaller::Worker& worker, const SVCalledCandidate& cand, const BndAllele& left,
                          const BndAllele& right, BreakendReads& found);

void callBasesBetweenBnds(SvCaller::Worker& worker, const SVCalledCandidate& cand, const BndAllele& left,
                          const BndAllele& right, std::deque<SVCalledCandidate>& out);

// The middle distance of a non-empty list, the upper one of two (sorts the
// list).
int32_t upperMedian(std::vector<int32_t>& dists);
// The haplotype length a junction takes from the read at off: at least 50
// bases (or the allele's haplotype), at most what the read has on the
// reference side (before off when forward, else after it).
int32_t junctionHapLength(size_t alleleHap, int32_t off, bool forward, int32_t readLen);

// len read bases before offset pos when forward equals reverse, else from
// pos; reverse-complemented when reverse. False when the bases leave the
// read or len is negative.
bool extractReadPiece(Read& read, int32_t pos, int32_t len, bool forward, bool reverse, std::string& out);
// The first len bases of query align to those of ref with 80 % of them in
// M operations; always true below 20 bases.
bool pieceAligns(const std::string& ref, const std::string& query, int32_t len);
// The read around offset pos shows alt on one side and hap on the other.
bool readMatchesBndAllele(Read& read, int32_t pos, bool reverse, const std::string& hap, const std::string& alt,
                          bool forward);
// query covers 80 % of ref, from ref's start (or the alignment's) to ref's
// end (or the alignment's).
bool flankAligns(const std::string& ref, const std::string& query, bool fromRefStart, bool toRefEnd);
// A read reaching one breakend at off shows the junction's hap and alt on
// the two sides of off.
bool readMatchesJunction(Read& read, int32_t off, const std::string& hap, const std::string& alt, bool forward);

#endif
