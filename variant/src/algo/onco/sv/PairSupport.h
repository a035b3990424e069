#ifndef VARIANT_ALGO_ONCO_SV_PAIRSUPPORT_H
#define VARIANT_ALGO_ONCO_SV_PAIRSUPPORT_H

// Third-stage read pair support: each read the window scan meets is
// classified by its mate (opposite strand, same strand, unmapped), matched
// with the mate's first-stage evidence line, and counted into every
// breakend-pair or insertion candidate whose windows hold it. A discordant
// pair is counted once, from the read that sorts first.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "algo/onco/sv/BreakendPairing.h"
#include "readdata/VCFCache.h"

class Read;

// Orientation classes of a read pair: the rows of the support tables.
enum PairClass { PAIR_OPPOSITE_STRAND = 0, PAIR_SAME_STRAND = 1, PAIR_MATE_UNMAPPED = 2 };

// read name -> the mate-evidence lines of that name (written by the mate,
// at this read's position).
typedef std::unordered_map<std::string, std::vector<VCFCache::Event>> MateRecordMap;

// What classifyPairRead finds out about a usable read.
struct PairRead {
    int pairClass = 0;
    int isTumor = 0;
    bool forward = false;
    uint32_t position = 0; // 0-based
    uint32_t end = 0;
    uint32_t matePosition = 0;
    uint32_t mateEnd = 0;
    std::string mateContig;
};

// The read's name when it counts for pair support, else null: mapped,
// paired, primary, mapping quality at least minMapq (and not 255), inside
// [lowerBound, windowEnd) and at or after windowStart, not excluded; a read
// whose mate is mapped also needs exactly one matching mate line on contig
// at its position, and only the read that sorts before its mate counts.
const char* classifyPairRead(const Read* read, uint32_t windowStart, uint32_t lowerBound, uint32_t windowEnd,
                             const std::string& contig, const std::unordered_set<std::string>& excludedNames,
                             PairRead& out, const MateRecordMap& mateRecords, int tumorId, int minMapq);

// One candidate window of a support table: reads in [start, end) whose
// mates lie in [mateLow, mateHigh) (mates are not checked for class 2).
struct SupportItem {
    uint32_t end = 0;
    uint32_t mateLow = 0;
    uint32_t mateHigh = 0;
    BndCandidate* candidate = nullptr;
};

struct SupportCell {
    bool enabled = false;
    std::map<uint32_t, std::vector<SupportItem>> windows; // by start
};

// Rows by pair class, columns by strand (0 reverse, 1 forward).
typedef std::array<std::array<SupportCell, 2>, 3> SupportTables;

// Adds a classified read to every candidate of its cell whose window holds
// it: class 2 reads raise backLen / fwdLen (tumor, forward / reverse) or
// hits1 / hits2 (normal); other classes raise hits1 (tumor) or hits2
// (normal) when the mate lies in the candidate's mate window on contig2.
// The counters are raised atomically: scan tasks may share candidates.
void countPairSupport(const SupportTables& tables, int32_t mateContigIndex, uint32_t position, int pairClass,
                      int isTumor, bool forward, uint32_t matePosition);

#endif
