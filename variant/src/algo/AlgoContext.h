#ifndef VARIANT_ALGO_ALGOCONTEXT_H
#define VARIANT_ALGO_ALGOCONTEXT_H

#include <cstdint>
#include <string>
#include <vector>

#include "driver/Shard.h"

class FAHandle;
class IntervalList;
class ReadCache;
class RunFiles;
class thread_coop;
struct Contig;
struct Region;

// Run modes, by number; the supported-mode mask of an algo has bit m set for
// each mode m it accepts.
enum AlgoMode : uint32_t {
    MODE_TRAVERSAL = 0,
    MODE_SHARDED = 1,
    MODE_NON_TRAVERSAL = 2,
    MODE_HELP = 31,
};

// What the driver hands to algos and engines: the run and the shard in hand.
// main fills one for the algos (its shard fields stay empty); each walker
// keeps its own, with its own reader copies, updated before each shard.
struct AlgoContext {
    uint32_t mode = MODE_TRAVERSAL;
    int32_t contig = -1;         // index of the shard's contig in the run's list
    uint32_t shard_start = 0;    // first position of the shard
    uint32_t shard_end = 0;      // end of the shard
    int32_t shard_number = 0;    // used in per-shard temporary names
    Shard shard;                 // the shard being walked
    const Contig* current_contig = nullptr; // its entry in the run's contig list
    FAHandle* reference = nullptr;   // null without a reference
    ReadCache* reads = nullptr;      // null without read inputs
    IntervalList* intervals = nullptr; // null without --interval
    // The walk's regions in order (whole contigs without intervals); the
    // shard's group is its region's index.
    const std::vector<Region>* regions = nullptr;
    std::string tmpdir;          // empty: no temporary directory
    std::string cmdline;         // the driver part of the command line
    thread_coop* pool = nullptr; // the run's task pool
    RunFiles* files = nullptr;   // the run's inputs and outputs; null outside a run
};

const char* algoModeName(uint32_t mode);

#endif
