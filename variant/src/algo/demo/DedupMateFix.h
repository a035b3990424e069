#ifndef VARIANT_ALGO_DEMO_DEDUPMATEFIX_H
#define VARIANT_ALGO_DEMO_DEDUPMATEFIX_H

// Mate fixing during duplicate marking: the mate-unmapped and mate-reverse
// flags are made to agree with the mate, and the template length is
// recomputed. Fixes are collected per marking window and applied to each
// record as it is written.

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "algo/demo/LocusStat.h"
#include "readdata/ReadClip.h"

class MateInfoBase;
struct LibraryDupCounters;
struct ScoreRecord;
struct bam1_t;

struct MateFix {
    int32_t flag;  // corrected 16-bit flag
    int32_t isize; // corrected template length
};

// Entries only for reads of the window whose flag or template length is off.
using MateFixMap = std::unordered_map<const Read*, MateFix>;

// Both mates at hand.
void fixMatePair(MateFixMap& fixes, const Read& a, const Read& b, const MarkingWindow& window);
// A far mate known by its score record.
void fixMateFromInfo(MateFixMap& fixes, const Read& read, const ScoreRecord& mate, const MarkingWindow& window);
// The fixes of a window without duplicate marking: mates paired by name,
// far mates from their records. Reads whose flag has a bit of mask take no
// part. pairs is scratch.
void collectMateFixes(const DedupParams& params, const MateInfoBase& info, const MarkingWindow& window,
                      const std::vector<Read*>& reads, uint32_t mask, MateFixMap& fixes,
                      std::vector<Read*>& candidates, ReadPairs& pairs);
// Applies the read's fix to its packed record and counts what changed.
void applyMateFix(const MateFixMap& fixes, const Read& read, bam1_t* rec, bool fixisize,
                  LibraryDupCounters& counters);

#endif
