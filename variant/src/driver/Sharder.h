#ifndef VARIANT_DRIVER_SHARDER_H
#define VARIANT_DRIVER_SHARDER_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "algo/Algo.h"
#include "driver/ShardScheduler.h"

struct DriverOptions;

// Cuts the genome pieces into numbered shards, hands them out through the
// scheduler, collects every finished shard's results and releases them to
// the output thread strictly in (group, number) order. Walkers that finish
// far ahead of the merge are held while too many results, or too many
// bytes, wait to be merged.
//
// Unmapped ("NO_COOR") pieces at the end of the list are cut first, so that
// their long walk starts early, but their results are released last.
class Sharder : public ShardScheduler {
public:
    using Results = std::vector<Algo::Result*>; // one slot per algo, null when none

    Sharder(const std::vector<Shard>& pieces, const DriverOptions& options);
    ~Sharder() override;

    bool next(Shard& out, int walker) override;

    // A walker's shard is finished: takes the results over (they go to the
    // output thread) and may hold the walker while the merge lags behind.
    void shardDone(const Shard& shard, const Results& results, uint64_t userMicros,
                   uint64_t sysMicros);

    // Output thread: blocks until results can be released and moves them
    // out in release order; false once everything has been released.
    bool waitOutput(std::vector<Shard>& shards, std::vector<Results>& results);
    // Output thread, after merging one shard whose results weighed bytes:
    // wakes held walkers once the backlog has dropped to 80 percent of both
    // limits.
    void releaseMerged(int64_t bytes);

    double startTime() const { return start_time_; }
    uint64_t totalBases() const { return total_bases_; }

protected:
    bool nextShard(Shard& out) override;

private:
    friend class SharderTestPeer;

    using Key = std::pair<int, int>; // (group, shard number)
    struct Pending {
        Shard shard;
        Results results;
    };
    struct GroupSpan {
        int first = 0; // first shard number of the group
        int end = -1;  // exclusive; -1 until the group is fully cut
    };

    bool popReady(Shard& shard, Results& results);
    void enterGroup(int group);
    void advanceOutput();
    bool mustHold(int shardNumber) const;
    void printProgress(const Shard& shard);

    std::vector<Shard> pieces_;
    uint32_t shard_size_;
    uint32_t capacity_;
    uint32_t release_capacity_;
    uint64_t total_bases_ = 0;
    uint64_t done_bases_ = 0;
    int64_t pending_bytes_ = 0;
    int64_t memory_capacity_;
    int64_t release_memory_;
    int cursor_ = -1;         // piece being cut; -1 once all are handed out
    int first_unmapped_ = 0;  // first trailing NO_COOR piece while those go first
    int piece_limit_ = 0;
    int current_group_ = -1;
    int next_number_ = 0;
    uint32_t next_start_ = 0;
    int out_group_ = -1; // next result to release; group -1 when all released
    int out_number_ = 0;
    std::vector<GroupSpan> groups_;
    std::vector<int> next_group_; // next group that has pieces, -1 after the last
    std::map<Key, Pending> results_;
    std::condition_variable output_cv_;
    std::condition_variable walker_cv_;
    // Read by next() without the mutex; changed under it.
    std::atomic<int> active_walkers_;
    uint64_t user_micros_ = 0;
    uint64_t sys_micros_ = 0;
    double start_time_;
};

#endif
