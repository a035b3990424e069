#ifndef VARIANT_DRIVER_DRIVEROPTIONS_H
#define VARIANT_DRIVER_DRIVEROPTIONS_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/IntervalList.h"
#include "readdata/Region.h"

// The driver's settings, owned by main and read (never changed) by the
// Sharder and the walkers.
struct DriverOptions {
    enum InterStealPolicy { STEAL_LEAST = 0, STEAL_MOST = 1, STEAL_RANDOM_QUEUE = 2 };
    enum IntraStealPolicy { STEAL_FIRST = 0, STEAL_LAST = 1, STEAL_RANDOM_SHARD = 2 };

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
    RegionMap shard_regions;
    int thread_count = -1; // -1: one per hardware thread
    uint32_t scheduler_capacity = 1000000;
    int64_t scheduler_memory_capacity = int64_t(6) << 30;
    bool reads_countable = true;
    bool skip_no_coor = false;
    std::map<std::string, std::string> cram_read_options;
    std::string tmpdir;
    std::string cmdline;
};

#endif
