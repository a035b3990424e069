#ifndef VARIANT_DRIVER_SHARDSCHEDULER_H
#define VARIANT_DRIVER_SHARDSCHEDULER_H

#include <mutex>
#include <vector>

#include "algo/Shard.h"

// Hands shards to walkers: each walker works through its own queue, refilled
// one traverse group (nearby shards of one contig) at a time; once nothing
// is left to cut, walkers steal from each other's queues.
class ShardScheduler {
public:
    ShardScheduler(int walkers, int groupRefLen, int groupRefGap, int interPolicy, int intraPolicy);
    virtual ~ShardScheduler() = default;
    ShardScheduler(const ShardScheduler&) = delete;
    ShardScheduler& operator=(const ShardScheduler&) = delete;

    // The walker's next shard; false when none is left anywhere. Walker -1
    // takes from the queue whose first shard comes first.
    virtual bool next(Shard& out, int walker);

protected:
    // Cuts the next shard; called under the mutex.
    virtual bool nextShard(Shard& out) = 0;
    // Refills an empty queue with the next traverse group; under the mutex.
    virtual bool nextGroup(std::vector<Shard>& queue);

    // Guards every field here and in derived classes.
    std::mutex mutex_;

private:
    size_t pickVictim();
    Shard takeFrom(std::vector<Shard>& queue);

    std::vector<std::vector<Shard>> queues_;
    // nrand48 state, shared by all walkers: the choices depend on the order
    // in which walkers ask.
    unsigned short rand_state_[3] = {7919, 0, 0};
    int walkers_;
    int group_ref_len_;
    int group_ref_gap_;
    int inter_policy_;
    int intra_policy_;
    Shard pushed_back_; // read by nextGroup but not usable there; empty when contig is null
};

#endif
