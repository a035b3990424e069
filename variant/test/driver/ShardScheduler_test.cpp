#include "driver/ShardScheduler.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "driver/DriverOptions.h"

namespace {

// Cuts one contig into unit shards numbered in cut order.
class CountingScheduler : public ShardScheduler {
public:
    CountingScheduler(int walkers, int len, int gap, int inter, int intra, int count)
        : ShardScheduler(walkers, len, gap, inter, intra), count_(count)
    {
    }

protected:
    bool nextShard(Shard& out) override
    {
        if (made_ == count_)
            return false;
        out.contig = "chr1";
        out.start = static_cast<uint32_t>(made_);
        out.end = out.start + 1;
        out.number = made_++;
        return true;
    }

private:
    int count_;
    int made_ = 0;
};

int take(ShardScheduler& s, int walker)
{
    Shard out;
    return s.next(out, walker) ? out.number : -1;
}

// Three walkers each take one shard of their group of four, so the queues
// hold [1,2,3], [5,6,7], [9,10,11]; then walker 1 takes 5 and walker 2 takes
// 9 and 10: queues [1,2,3], [6,7], [11], and nothing is left to cut.
void prime(ShardScheduler& s)
{
    ASSERT_EQ(take(s, 0), 0);
    ASSERT_EQ(take(s, 1), 4);
    ASSERT_EQ(take(s, 2), 8);
    ASSERT_EQ(take(s, 1), 5);
    ASSERT_EQ(take(s, 2), 9);
    ASSERT_EQ(take(s, 2), 10);
}

} // namespace

TEST(ShardScheduler, StealPolicies)
{
    using O = DriverOptions;
    struct Case {
        int inter, intra;
        std::vector<int> want; // what the idle walker 3 gets, until none is left
    };
    const Case cases[] = {
        // least: the shortest queue first ([11], then [6,7] before [1,2,3])
        {O::STEAL_LEAST, O::STEAL_FIRST, {11, 6, 7, 1, 2, 3}},
        {O::STEAL_LEAST, O::STEAL_LAST, {11, 7, 6, 3, 2, 1}},
        // most: the longest queue, the first on ties
        {O::STEAL_MOST, O::STEAL_FIRST, {1, 2, 6, 3, 7, 11}},
        {O::STEAL_MOST, O::STEAL_LAST, {3, 2, 7, 1, 6, 11}},
    };
    for (const Case& c : cases) {
        CountingScheduler s(4, 4, 100, c.inter, c.intra, 12);
        prime(s);
        std::vector<int> got;
        for (int n; (n = take(s, 3)) >= 0;)
            got.push_back(n);
        EXPECT_EQ(got, c.want) << c.inter << "/" << c.intra;
    }
}

TEST(ShardScheduler, RandomStealFollowsTheSharedGenerator)
{
    CountingScheduler s(4, 4, 100, DriverOptions::STEAL_RANDOM_QUEUE,
                        DriverOptions::STEAL_RANDOM_SHARD, 12);
    prime(s);
    std::vector<std::vector<int>> queues = {{1, 2, 3}, {6, 7}, {11}};
    unsigned short state[3] = {7919, 0, 0};
    for (int i = 0; i < 6; ++i) {
        std::vector<size_t> nonEmpty;
        for (size_t q = 0; q < queues.size(); ++q)
            if (!queues[q].empty())
                nonEmpty.push_back(q);
        auto& victim = queues[nonEmpty[static_cast<size_t>(nrand48(state)) % nonEmpty.size()]];
        size_t at = static_cast<size_t>(nrand48(state)) % victim.size();
        const int want = victim[at];
        victim.erase(victim.begin() + static_cast<std::ptrdiff_t>(at));
        EXPECT_EQ(take(s, 3), want) << i;
    }
    EXPECT_EQ(take(s, 3), -1);
}

TEST(ShardScheduler, AnyWalkerTakesTheOldestQueuedShard)
{
    CountingScheduler s(3, 4, 100, DriverOptions::STEAL_MOST, DriverOptions::STEAL_LAST, 12);
    prime(s);
    // Heads are 1, 6 and 11: walker -1 serves queue 0 in order.
    EXPECT_EQ(take(s, -1), 1);
    EXPECT_EQ(take(s, -1), 2);
    EXPECT_EQ(take(s, 2), 11);
    EXPECT_EQ(take(s, -1), 3);
    EXPECT_EQ(take(s, -1), 6);
}

TEST(ShardScheduler, GroupsEndAtGapContigAndLength)
{
    // Shards of 10 bases with a hole: [0,10) [10,20) [40,50) on chr1, then
    // [0,10) on chr2.
    class Holes : public ShardScheduler {
    public:
        using ShardScheduler::ShardScheduler;

    protected:
        bool nextShard(Shard& out) override
        {
            static const struct {
                const char* c;
                uint32_t s;
            } all[] = {{"chr1", 0}, {"chr1", 10}, {"chr1", 40}, {"chr2", 0}};
            if (i_ == 4)
                return false;
            out.contig = all[i_].c;
            out.start = all[i_].s;
            out.end = all[i_].s + 10;
            out.number = i_++;
            return true;
        }

    private:
        int i_ = 0;
    };
    // Gap 25 from the end of the group's first shard: 40 - 10 > 25 ends the
    // group before [40,50); the contig change ends the next one.
    Holes s(2, 1000, 25, DriverOptions::STEAL_LEAST, DriverOptions::STEAL_FIRST);
    EXPECT_EQ(take(s, 0), 0);
    EXPECT_EQ(take(s, 1), 2);
    EXPECT_EQ(take(s, 1), 3); // walker 1's group [40,50) is done; the next is chr2
    EXPECT_EQ(take(s, 0), 1);
    EXPECT_EQ(take(s, 0), -1);

    // Length 15: the group ends once its span reaches 15 bases.
    Holes t(2, 15, 1000, DriverOptions::STEAL_LEAST, DriverOptions::STEAL_FIRST);
    EXPECT_EQ(take(t, 0), 0);
    EXPECT_EQ(take(t, 1), 2);
    EXPECT_EQ(take(t, 1), 3);
    EXPECT_EQ(take(t, 0), 1);
}
