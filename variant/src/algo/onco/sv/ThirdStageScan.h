#ifndef VARIANT_ALGO_ONCO_SV_THIRDSTAGESCAN_H
#define VARIANT_ALGO_ONCO_SV_THIRDSTAGESCAN_H

// The read-pair scan of one chunk of one contig: windows of reads are
// matched against the seeded records whose upper bound lies just after
// each read (and, for discordant pairs, just after its mate). A read whose
// pair crosses two records that share a junction is counted per sample on
// a new breakend candidate; reads with unmapped mates are counted per
// record as insertion evidence, and neighbouring right and left clips with
// enough of it become insertion candidates. Reads are also credited to the
// second-stage pairs whose intervals hold them.
//
// A chunk only reads what is shared; its candidates come back in a
// ChunkResult for the caller to merge in chunk order.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "algo/onco/sv/BreakendPairing.h"
#include "algo/onco/sv/ThirdStageSeeds.h"

class ReadCache;
class VCFCache;
struct PairIntervalIndex;

// What every chunk of one run shares, read-only.
struct ThirdStageScan {
    const std::vector<BreakpointRecord*>* selected = nullptr;
    const UpboundIndex* bounds = nullptr;
    const PairIntervalIndex* intervals = nullptr; // null: no second-stage pairs to credit
    uint32_t maxIntervalSpan = 0;
    const std::vector<MergeGroup>* groups = nullptr;
    const std::map<std::string, int>* ordinals = nullptr;
    const std::unordered_set<std::string>* excludedNames = nullptr;
    // How far past a read its records' bounds may lie, by side.
    std::array<uint32_t, 2> margins = {520, 620};
    uint32_t windowSize = 1000;
    int k = 20;
    uint32_t minSvSize = 0;
    uint32_t maxSvSize = 2147483647;
    int minMatchLen = 20;
    int minFlank = 10;
    int shiftRange = 60;
    uint32_t insertionDistance = 10;
    uint32_t minReadPairSupport = 2;
    int tumorId = -1;
    uint32_t readMask = 0;
    int minMapq = 0;
    bool callBreakends = true;
    bool callInsertions = true;
};

// One chunk: [start, end) of the contig with ordinal `ordinal`, whose range
// ends at contigEnd; windows start leadIn before the chunk and run to
// trailing past it.
struct ChunkSpan {
    uint32_t ordinal = 0;
    std::string contig;
    uint32_t start = 0;
    uint32_t end = 0;
    uint32_t contigEnd = 0;
    uint32_t leadIn = 620;
    uint32_t trailing = 490;
};

struct ChunkResult {
    // In (first record, second record) list-index order.
    std::vector<BndCandidate> breakends;
    // Insertion position -> candidates (first: the 'R' record).
    std::map<uint32_t, std::vector<BndCandidate>> insertions;
};

// Window starts of a chunk, each window `size` long.
std::vector<uint32_t> chunkWindowStarts(const ChunkSpan& span, uint32_t size);

// Unmapped-mate reads counted for one record.
struct InsertionEvidence {
    uint32_t record = 0; // list index
    uint32_t tumor = 0;
    uint32_t normal = 0;
};

// Joins evidence e1 and e2 into an insertion candidate when e2 lies at most
// maxDistance after e1 (strictly after with swap), both records have 20
// clipped bases, fewer than two normal reads and at least minTumor tumor
// reads each. With swap e2 is the 'R' end. True tells the caller to stop
// walking e2: too far, or joined.
bool pairInsertionEnds(const InsertionEvidence& e1, const InsertionEvidence& e2,
                       const std::vector<BreakpointRecord*>& selected, uint32_t ordinal, uint32_t maxDistance,
                       uint32_t minTumor, std::map<uint32_t, std::vector<BndCandidate>>& calls, bool swap);

// Scans one chunk with the chunk's own mate-evidence cache (null: none)
// and the thread's read cache.
ChunkResult scanChunk(const ThirdStageScan& scan, const ChunkSpan& span, VCFCache* mates, ReadCache& reads);

#endif
