/*
 * Hands out shards to walkers, at most one per call of next, under one mutex that covers the
 * queues, the pushed-back shard and the random state. A walker uses up its own queue first,
 * refills it with a group of shards from nextShard, and takes from another queue once that source
 * has run out. The two policies choose which queue gives up a shard and which shard it is.
 */
#include "driver/ShardScheduler.h"

#include <cstdlib>
#include <cstring>

#include "base/Assert.h"
#include "driver/DriverOptions.h"
#include "readdata/Region.h"

namespace {

bool sameContig(const char* a, const char* b)
{
    return a == b || std::strcmp(a, b) == 0;
}

} // namespace

ShardScheduler::ShardScheduler(int walkers, int groupRefLen, int groupRefGap, int interPolicy,
                               int intraPolicy)
    : queues_(static_cast<size_t>(walkers > 0 ? walkers : 0)), walkers_(walkers),
      group_ref_len_(groupRefLen), group_ref_gap_(groupRefGap), inter_policy_(interPolicy),
      intra_policy_(intraPolicy)
{
    // The queue count is clamped above because the initialisers run before this check, and a
    // negative count would convert to a huge size.
    VASSERT(walkers > 0);
}

bool ShardScheduler::nextGroup(std::vector<Shard>& queue)
{
    queue.clear();
    Shard s;
    // A non-null contig marks a waiting shard. One slot is enough, since it is emptied here before
    // nextShard is asked again.
    if (pushed_back_.contig) {
        s = pushed_back_;
        pushed_back_.contig = nullptr;
    } else if (!nextShard(s)) {
        return false;
    }
    queue.push_back(s);
    const Shard first = s;
    // Distances are taken from the end of the group's first shard.
    const int64_t ref = first.end;
    // With group_ref_len_ at 1, any shard that spans a base is a group of its own.
    int64_t span = int64_t(first.end) - int64_t(first.start);
    if (span >= group_ref_len_ || isNoCoor(first.contig))
        return true;
    while (nextShard(s)) {
        // With length 1000 and gap 1, shards 0-100, 100-200 and 200-300 give a group of two: the
        // third starts 100 past the first one's end and is kept for the next group.
        if (!sameContig(s.contig, first.contig) || int64_t(s.start) - ref > group_ref_gap_) {
            pushed_back_ = s;
            break;
        }
        queue.push_back(s);
        span = int64_t(s.end) - int64_t(first.start);
        if (span >= group_ref_len_ || isNoCoor(s.contig))
            break;
    }
    return true;
}

size_t ShardScheduler::pickVictim()
{
    // The queue count stands for "all empty". Strict comparisons below let the lowest index win a
    // tie.
    const size_t none = queues_.size();
    size_t best = none;
    switch (inter_policy_) {
    case DriverOptions::STEAL_LEAST:
        for (size_t i = 0; i < queues_.size(); ++i)
            if (!queues_[i].empty() && (best == none || queues_[i].size() < queues_[best].size()))
                best = i;
        break;
    case DriverOptions::STEAL_MOST:
        for (size_t i = 0; i < queues_.size(); ++i)
            if (!queues_[i].empty() && (best == none || queues_[i].size() > queues_[best].size()))
                best = i;
        break;
    default: {
        size_t nonEmpty = 0;
        for (const auto& q : queues_)
            nonEmpty += !q.empty();
        if (nonEmpty == 0)
            break;
        size_t k = static_cast<size_t>(nrand48(rand_state_)) % nonEmpty;
        // k counts down on non-empty queues alone: if those are 1, 3 and 4, k = 1 picks queue 3.
        for (size_t i = 0; i < queues_.size(); ++i)
            if (!queues_[i].empty() && k-- == 0) {
                best = i;
                break;
            }
        break;
    }
    }
    return best;
}

// The queue must not be empty, or the last index would wrap and the modulo would divide by zero.
Shard ShardScheduler::takeFrom(std::vector<Shard>& queue)
{
    size_t at = 0;
    if (intra_policy_ == DriverOptions::STEAL_LAST)
        at = queue.size() - 1;
    else if (intra_policy_ == DriverOptions::STEAL_RANDOM_SHARD)
        at = static_cast<size_t>(nrand48(rand_state_)) % queue.size();
    Shard s = queue[at];
    queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(at));
    return s;
}

bool ShardScheduler::next(Shard& out, int walker)
{
    std::lock_guard<std::mutex> lock(mutex_);
    VASSERT(walker >= -1 && walker < walkers_);
    size_t w = 0;
    if (walker >= 0) {
        w = static_cast<size_t>(walker);
    } else {
        // Walker -1 has no queue of its own and takes from the one whose front shard has the
        // lowest number; if all are empty, w stays 0 and queue 0 is refilled.
        bool found = false;
        for (size_t i = 0; i < queues_.size(); ++i)
            if (!queues_[i].empty() && (!found || queues_[i][0].number < queues_[w][0].number)) {
                w = i;
                found = true;
            }
    }
    std::vector<Shard>& queue = queues_[w];
    if (queue.empty())
        nextGroup(queue);
    if (!queue.empty()) {
        out = queue.front();
        queue.erase(queue.begin());
        return true;
    }
    // Reached when the refill brought nothing. Later calls try the refill again, so nextShard must
    // cope with being asked after it has returned false.
    const size_t victim = pickVictim();
    if (victim == queues_.size())
        return false;
    out = takeFrom(queues_[victim]);
    return true;
}
