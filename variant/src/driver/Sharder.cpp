/*
 * Cuts the pieces on demand as walkers ask for work, and puts their results back into (group,
 * number) order for the output thread. nextShard numbers the shards as it cuts them, shardDone
 * parks results in an ordered map and moves a release cursor over unbroken runs, waitOutput drains
 * what lies behind that cursor, and releaseMerged lowers the byte backlog and wakes held walkers.
 * All of this shares the scheduler's mutex. A shard handed out has to come back through shardDone,
 * or the cursor stops at it for good.
 */
#include "driver/Sharder.h"

#include <cstdio>

#include "base/Assert.h"
#include "base/timer.h"
#include "driver/DriverOptions.h"
#include "driver/progress.h"
#include "readdata/Region.h"

Sharder::Sharder(const std::vector<Shard>& pieces, const DriverOptions& options)
    : ShardScheduler(options.thread_count, options.traverse_group_ref_len,
                     options.traverse_group_ref_gap, options.inter_steal_policy,
                     options.intra_steal_policy),
      pieces_(pieces), shard_size_(options.shard_size), capacity_(options.scheduler_capacity),
      release_capacity_(static_cast<uint32_t>(options.scheduler_capacity * 0.8)),
      memory_capacity_(options.scheduler_memory_capacity),
      release_memory_(static_cast<int64_t>(double(options.scheduler_memory_capacity) * 0.8)),
      piece_limit_(static_cast<int>(pieces.size())), active_walkers_(options.thread_count),
      start_time_(get_wall_time())
{
    // A size of zero would leave next_start_ in place and cut empty shards without end.
    VASSERT(shard_size_ > 0);
    for (const Shard& p : pieces_) {
        if (p.end > p.start)
            total_bases_ += p.end - p.start;
    }
    if (pieces_.empty())
        return;

    // Groups only grow along the list; the release order depends on it.
    const int last_group = pieces_.back().group;
    VASSERT(pieces_.front().group >= 0);
    for (size_t i = 1; i < pieces_.size(); ++i)
        VASSERT(pieces_[i].group >= pieces_[i - 1].group);
    groups_.resize(static_cast<size_t>(last_group) + 1);
    // A group without pieces is passed over rather than waited for.
    next_group_.assign(static_cast<size_t>(last_group) + 1, -1);
    // Walking backwards gives each slot the nearest later group that has pieces: piece groups 0,
    // 0, 2 yield {2, 2, -1}.
    int later = -1;
    for (int g = last_group, i = static_cast<int>(pieces_.size()) - 1; g >= 0; --g) {
        next_group_[static_cast<size_t>(g)] = later;
        bool has = false;
        while (i >= 0 && pieces_[static_cast<size_t>(i)].group == g) {
            has = true;
            --i;
        }
        if (has)
            later = g;
    }

    // Finds where the trailing unmapped run begins. Without one, or with nothing else in the list,
    // cutting simply starts at the front.
    int run = static_cast<int>(pieces_.size());
    while (run > 0 && isNoCoor(pieces_[static_cast<size_t>(run) - 1].contig))
        --run;
    if (run < static_cast<int>(pieces_.size()) && run > 0) {
        cursor_ = run;
        first_unmapped_ = run;
        out_number_ = -1; // nothing can be released until the mapped pieces are cut
    } else {
        cursor_ = 0;
        first_unmapped_ = 0;
        out_number_ = 0;
    }
    next_start_ = pieces_[static_cast<size_t>(cursor_)].start;
    current_group_ = pieces_[static_cast<size_t>(cursor_)].group;
    out_group_ = pieces_.front().group;
}

Sharder::~Sharder()
{
    for (auto& [key, pending] : results_)
        for (Algo::Result* r : pending.results)
            delete r;
}

bool Sharder::next(Shard& out, int walker)
{
    // With one walker left the oldest queued shard goes first, whichever
    // queue holds it, so that the merge is never starved.
    return ShardScheduler::next(out, active_walkers_.load() < 2 ? -1 : walker);
}

void Sharder::enterGroup(int group)
{
    if (group == current_group_)
        return;
    groups_[static_cast<size_t>(current_group_)].end = next_number_;
    groups_[static_cast<size_t>(group)].first = next_number_;
    current_group_ = group;
}

bool Sharder::nextShard(Shard& out)
{
    if (cursor_ < 0)
        return false;
    const Shard& piece = pieces_[static_cast<size_t>(cursor_)];
    out = piece;
    out.start = next_start_;
    out.number = next_number_++;
    // Summed in 64 bits, so a piece ending near the 32-bit limit cannot wrap. With size 1000, a
    // piece 0-2500 is cut at 1000 and 2000; a piece without bases still gives one shard.
    const uint64_t next = uint64_t(next_start_) + shard_size_;
    if (next < piece.end) {
        out.end = static_cast<uint32_t>(next);
        next_start_ = static_cast<uint32_t>(next);
        return true;
    }
    out.end = piece.end;
    // A group's end is settled in the same call that hands out its last shard, so it is known
    // before that shard can be reported done.
    ++cursor_;
    if (cursor_ < piece_limit_) {
        const Shard& p = pieces_[static_cast<size_t>(cursor_)];
        next_start_ = p.start;
        enterGroup(p.group);
    } else if (first_unmapped_ > 0) {
        // The unmapped pieces are cut; now the others from the top.
        piece_limit_ = first_unmapped_;
        // Clearing this makes the next arrival at piece_limit_ the final one. If a single unmapped
        // shard in a group of its own took number 0, the first mapped group starts at number 1 and
        // release begins there.
        first_unmapped_ = 0;
        cursor_ = 0;
        next_start_ = pieces_[0].start;
        enterGroup(pieces_[0].group);
        out_group_ = pieces_[0].group;
        out_number_ = groups_[static_cast<size_t>(out_group_)].first;
    } else {
        groups_[static_cast<size_t>(current_group_)].end = next_number_;
        cursor_ = -1;
        output_cv_.notify_all();
    }
    return true;
}

void Sharder::advanceOutput()
{
    // While a group is still being cut its end is -1, which the incremented number cannot equal.
    ++out_number_;
    if (out_number_ != groups_[static_cast<size_t>(out_group_)].end)
        return;
    out_group_ = next_group_[static_cast<size_t>(out_group_)];
    out_number_ = out_group_ < 0 ? -1 : groups_[static_cast<size_t>(out_group_)].first;
}

bool Sharder::mustHold(int shardNumber) const
{
    // The caller has already taken itself off active_walkers_, so zero means that the others are
    // all held; this one must go on, or the shard the merge waits for might never be walked. A
    // shard at or before the release cursor does not hold its walker either.
    return active_walkers_.load() > 0 && out_number_ >= 0 && out_number_ < shardNumber &&
           (results_.size() > capacity_ || pending_bytes_ > memory_capacity_);
}

void Sharder::shardDone(const Shard& shard, const Results& results, uint64_t userMicros,
                        uint64_t sysMicros)
{
    std::unique_lock<std::mutex> lock(mutex_);
    --active_walkers_;
    for (const Algo::Result* r : results)
        if (r)
            pending_bytes_ += static_cast<int64_t>(r->size());
    user_micros_ += userMicros;
    sys_micros_ += sysMicros;
    printProgress(shard);

    const Key key(shard.group, shard.number);
    auto it = results_.emplace(key, Pending{shard, results}).first;
    // Only the awaited shard moves the cursor: with 5 and 6 parked, the arrival of 4 takes it to
    // 7, and all three can be drained after one wake-up.
    if (key == Key(out_group_, out_number_)) {
        advanceOutput();
        for (++it; it != results_.end() && out_group_ >= 0; ++it) {
            const Key cursor(out_group_, out_number_);
            if (it->first < cursor)
                continue;
            if (it->first != cursor)
                break;
            advanceOutput();
        }
        output_cv_.notify_one();
    }

    walker_cv_.wait(lock, [&] { return !mustHold(shard.number); });
    ++active_walkers_;
}

bool Sharder::popReady(Shard& shard, Results& results)
{
    if (results_.empty())
        return false;
    auto it = results_.begin();
    if (out_group_ >= 0 && !(it->first < Key(out_group_, out_number_)))
        return false;
    shard = it->second.shard;
    results = std::move(it->second.results);
    results_.erase(it);
    return true;
}

bool Sharder::waitOutput(std::vector<Shard>& shards, std::vector<Results>& results)
{
    shards.clear();
    results.clear();
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        Shard s;
        Results r;
        // Everything ready is taken in one go, so that the caller can merge without the mutex.
        while (popReady(s, r)) {
            shards.push_back(s);
            results.push_back(std::move(r));
        }
        if (!shards.empty())
            return true;
        if (cursor_ < 0 && out_group_ < 0)
            return false;
        output_cv_.wait(lock);
    }
}

void Sharder::releaseMerged(int64_t bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Bytes count until they are merged, although the results left the map earlier. Waking below
    // the holding limit (8 results for a capacity of 10) keeps walkers from stopping and starting
    // around it.
    pending_bytes_ -= bytes;
    if (results_.size() <= release_capacity_ && pending_bytes_ <= release_memory_)
        walker_cv_.notify_all();
}

void Sharder::printProgress(const Shard& shard)
{
    const uint64_t total = total_bases_;
    // Counts in steps of 5 percent: going from 4 to 11 percent moves from step 0 to step 2 and
    // prints one line. With no bases at all both sides are 20 and nothing is printed.
    const int previous = total ? static_cast<int>(done_bases_ * 100 / total / 5) : 20;
    if (shard.end > shard.start)
        done_bases_ += shard.end - shard.start;
    if (progressLevel() == 0)
        return;
    const int percent = total ? static_cast<int>(done_bases_ * 100 / total) : 100;
    if (percent / 5 <= previous)
        return;
    // percent is at least 5 here, so the estimate below cannot divide by zero.
    const double elapsed = get_wall_time() - start_time_;
    std::fprintf(stderr,
                 "progress %d%% @%s:%d, elapsed %.1fs, est remaining %.1fs, peak mem %dMB, user "
                 "%.1fs, sys %.1fs, output queue size %d\n",
                 percent, shard.contig, static_cast<int>(shard.start) + 1, elapsed,
                 (100 - percent) * elapsed / percent, static_cast<int>(get_peak_rss() >> 20),
                 double(user_micros_) * 1e-6, double(sys_micros_) * 1e-6,
                 static_cast<int>(results_.size()));
}
