#ifndef VARIANT_ALGO_SV_SVCLIPPAIR_H
#define VARIANT_ALGO_SV_SVCLIPPAIR_H

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

class Read;

// One read reaching one breakend (or one flank of a region).
struct ClipBoundary {
    Read* read = nullptr;  // not owned; null when the end has no hit
    bool reversed = false; // off was mirrored onto a main read of the other strand
    int32_t pos = 0;       // reference position
    int32_t off = 0;       // offset in the read, leading hard clips included
};

// Both ends of one read: bnds[0] the left end, bnds[1] the right one.
struct ClipPair {
    ClipBoundary bnds[2];

    bool complete() const { return bnds[0].read && bnds[1].read; }
    // Offset of the right end minus that of the left one on one read (negated
    // when the left end is mirrored); 0 unless both ends name the same read.
    int32_t getDist() const;
};

// Stored length plus leading and trailing hard clips.
int32_t unclippedLength(const Read& read);

// Debug texts on f: one end, and a pair ("<===>" between its ends).
void printClipBoundary(const ClipBoundary& b, FILE* f);
void printClipPair(const ClipPair& p, FILE* f);

// The pairs of one call: every read that reaches an end gets a number in
// order of first appearance, and each number at most one pair.
struct ClipPairs {
    std::vector<Read*> reads;             // by number
    std::map<const Read*, uint32_t> index; // by identity
    std::map<uint32_t, ClipPair> pairs;    // by number

    // The read's number, given on first sight.
    uint32_t number(Read* read);
    // The pair of the read, made empty on first sight.
    ClipPair& pairOf(Read* read) { return pairs[number(read)]; }
};

// The main alignment of every read name, from the pairs in number order: a
// primary alignment replaces any earlier choice; a secondary or
// supplementary one is taken only while the name has none; alignments with
// hard clips are passed over (a primary one with a single warning per
// process, since the offsets of its name could not be mirrored onto it).
void chooseMainReads(const ClipPairs& pairs, std::map<std::string, Read*>& mainReads);

// Chooses the main reads (chooseMainReads), then: the pairs re-expressed in
// the main read of their name (an end on the
// other strand mirrored) and combined into one pair per name, in number
// order; pairs of names without a main read are dropped. debug >= 2 traces
// each step on standard error. The pairs' ends are rewritten in place.
void combineClipPairs(ClipPairs& pairs, int debug, std::map<std::string, ClipPair>& combined);

#endif
