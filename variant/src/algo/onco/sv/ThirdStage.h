#ifndef VARIANT_ALGO_ONCO_SV_THIRDSTAGE_H
#define VARIANT_ALGO_ONCO_SV_THIRDSTAGE_H

// The read-pair clustering stage: seeds and indexes the well supported
// records, scans every contig in chunks (on the pool when there is one),
// then writes the calls in a fixed order: the second-stage pairs that read
// pairs confirmed, those near a called breakend, then the pairs found by
// the scan. Chunk results join the shared maps in chunk order once every
// chunk has finished, so the output does not depend on thread timing.

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "algo/onco/sv/BreakendPairing.h"
#include "algo/onco/sv/SvBndRecords.h"
#include "algo/onco/sv/SvEventCalls.h"

class FAHandle;
class ReadCache;
class VCFCache;
class thread_coop;
struct BreakendPositionIndex;
struct PairIntervalIndex;
struct SVScoreParams;
struct SvRegion;

struct ClusterPairsInput {
    // Resources.
    thread_coop* pool = nullptr;     // null: chunks run on the caller
    VCFCache* mateCache = nullptr;   // the mate evidence; null: none
    ReadCache* reads = nullptr;      // cloned per thread; null: nothing to scan
    FAHandle* reference = nullptr;   // may be null
    FILE* out = nullptr;
    uint32_t* bndCounter = nullptr;
    uint32_t* insCounter = nullptr;
    bool verbose = false;

    // Data.
    RecordLists* records = nullptr;
    std::vector<MergeGroup>* groups = nullptr;
    const std::map<std::string, int>* ordinals = nullptr;
    const std::vector<SvRegion>* orderedContigs = nullptr;
    const std::vector<std::string>* orderedNames = nullptr;
    const std::unordered_set<std::string>* excludedNames = nullptr; // may be null
    const PairIntervalIndex* intervals = nullptr;                   // may be null
    uint32_t maxIntervalSpan = 0;
    BreakendPositionIndex* called = nullptr;
    const SVScoreParams* scores = nullptr;
    BndResults* fusionPairs = nullptr;
    BndResults* insertionPairs = nullptr;

    // Switches.
    bool callBreakends = true;
    bool callInsertions = true;

    // Settings.
    uint32_t windowSize = 1000;
    uint32_t chunkSize = 1000000;
    SvCallSettings calls;
    uint32_t sideMarginIncrement = 100;
    int seedBase = 10;
    uint32_t insertionDistance = 10;
    int shiftRange = 60;
    uint64_t nearCallDistance = 300;
    int64_t minSupport = 2;
    int64_t isizeMargin = 0;
    uint32_t minSvSize = 0;
    uint32_t maxSvSize = 2147483647;
    int minMatchLen = 20;
    int64_t minGap = 0;
    int64_t maxGap = 0;
    uint32_t minReadPairSupport = 2;
    int tumorId = -1;
    uint32_t readMask = 0;
    int minMapq = 0;
};

// Runs the stage; throws the first chunk failure (in chunk order) after
// every chunk has finished, before anything is written.
void clusterPairs(const ClusterPairsInput& in);

#endif
