#ifndef VARIANT_DRIVER_DRIVEROPTIONS_H
#define VARIANT_DRIVER_DRIVEROPTIONS_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "readdata/IntervalList.h"
#include "readdata/Region.h"

class BAMHandle;
class FAHandle;
class ReadCache;
class ReadFilter;
class ReadHeaderModifier;

// The run information printed at the end of a run: key to values, in key
// order. main adds the input sizes and the read estimate; algos add theirs.
using RunStatistics = std::map<std::string, std::vector<std::string>>;

// The driver's settings and shared run objects, owned by main and read (never
// changed) by the Sharder and the walkers.
struct DriverOptions {
    enum InterStealPolicy { STEAL_LEAST = 0, STEAL_MOST = 1, STEAL_RANDOM_QUEUE = 2 };
    enum IntraStealPolicy { STEAL_FIRST = 0, STEAL_LAST = 1, STEAL_RANDOM_SHARD = 2 };

    DriverOptions();
    // Releases the run objects in dependency order.
    ~DriverOptions();
    DriverOptions(const DriverOptions&) = delete;
    DriverOptions& operator=(const DriverOptions&) = delete;

    // Deletes the read source, readers, filters and modifiers still held,
    // the reference reader and the interval list; idempotent.
    void releaseRunObjects();

    std::string reference;
    std::vector<std::string> inputs;
    int mode = -1;
    uint32_t shard_size = 1000000;
    uint32_t step = 1000;
    int traverse_group_ref_len = 1;
    int traverse_group_ref_gap = 1;
    int intra_steal_policy = STEAL_LAST;
    int inter_steal_policy = STEAL_RANDOM_QUEUE;
    std::unique_ptr<IntervalList> intervals; // none without --interval
    int64_t interval_padding = 0;
    RegionMap shard_regions;
    int thread_count = -1; // -1: one per hardware thread
    uint32_t scheduler_capacity = 1000000;
    int64_t scheduler_memory_capacity = int64_t(6) << 30;
    bool reads_countable = true;
    bool skip_no_coor = false;
    FAHandle* reference_reader = nullptr;        // owned
    std::vector<BAMHandle*> readers;             // owned, one per input
    ReadCache* read_source = nullptr;            // owned, over the readers
    std::vector<ReadFilter*> read_filters;       // owned until the read source takes them
    std::vector<ReadHeaderModifier*> rg_modifiers; // owned until the read source takes them
    std::map<std::string, std::string> cram_read_options;
    // Files read besides the reference and the inputs: (path, what it is).
    std::vector<std::pair<std::string, std::string>> side_inputs;
    std::string tmpdir;
    const std::vector<Region>* walk_regions = nullptr; // set by the walk for its duration
    std::string cmdline; // program name and driver options, credentials redacted
};

#endif
