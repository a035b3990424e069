#include "driver/Sharder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "driver/DriverOptions.h"
#include "driver/progress.h"

// Reads the sharder's backlog under its own mutex.
class SharderTestPeer {
public:
    static size_t waiting(Sharder& s)
    {
        std::lock_guard<std::mutex> lock(s.mutex_);
        return s.results_.size();
    }

    // Results waiting ahead of the merge position (not yet releasable) and
    // their summed sizes.
    static void backlog(Sharder& s, size_t& entries, int64_t& bytes)
    {
        std::lock_guard<std::mutex> lock(s.mutex_);
        entries = 0;
        bytes = 0;
        if (s.out_group_ < 0)
            return;
        for (auto it = s.results_.lower_bound({s.out_group_, s.out_number_});
             it != s.results_.end(); ++it) {
            ++entries;
            for (const Algo::Result* r : it->second.results)
                if (r)
                    bytes += static_cast<int64_t>(r->size());
        }
    }
};

namespace {

Shard piece(const char* contig, uint32_t start, uint32_t end, int group)
{
    Shard p;
    p.contig = contig;
    p.start = start;
    p.end = end;
    p.group = group;
    return p;
}

class SizedResult : public Algo::Result {
public:
    explicit SizedResult(size_t bytes, int number = -1) : bytes_(bytes), number_(number) {}
    size_t size() const override { return bytes_; }
    int number() const { return number_; }

private:
    size_t bytes_;
    int number_;
};

// The options own run objects and do not copy: built in place.
struct Options : DriverOptions {
    Options(int walkers, uint32_t shardSize)
    {
        thread_count = walkers;
        shard_size = shardSize;
    }
};

struct Taken {
    std::string contig;
    uint32_t start, end;
    int number;
    bool operator==(const Taken&) const = default;
};

std::vector<Taken> takeAll(Sharder& s, int walker, std::vector<Shard>* shards = nullptr)
{
    std::vector<Taken> got;
    Shard sh;
    while (s.next(sh, walker)) {
        got.push_back({sh.contig, sh.start, sh.end, sh.number});
        if (shards)
            shards->push_back(sh);
    }
    return got;
}

std::vector<int> drain(Sharder& s)
{
    std::vector<int> order;
    std::vector<Shard> shards;
    std::vector<Sharder::Results> results;
    if (!s.waitOutput(shards, results))
        return order;
    for (size_t i = 0; i < shards.size(); ++i) {
        order.push_back(shards[i].number);
        int64_t bytes = 0;
        for (Algo::Result* r : results[i]) {
            bytes += r ? static_cast<int64_t>(r->size()) : 0;
            delete r;
        }
        s.releaseMerged(bytes);
    }
    return order;
}

} // namespace

TEST(Sharder, UnmappedGoesOutFirstAndMergesLast)
{
    const uint32_t S = 100;
    std::vector<Shard> pieces = {piece("chr1", 0, 250, 0), piece("NO_COOR", 0, 0, 1)};
    Sharder s(pieces, Options(1, S));
    std::vector<Shard> shards;
    const std::vector<Taken> want = {
        {"NO_COOR", 0, 0, 0}, {"chr1", 0, 100, 1}, {"chr1", 100, 200, 2}, {"chr1", 200, 250, 3}};
    EXPECT_EQ(takeAll(s, 0, &shards), want);
    EXPECT_EQ(s.totalBases(), 250u);
    ASSERT_EQ(shards.size(), 4u);
    EXPECT_EQ(shards[1].group, 0);
    EXPECT_EQ(shards[0].group, 1);

    // Results come back in any order; they leave in 1, 2, 3, 0.
    s.shardDone(shards[2], {new SizedResult(10)}, 0, 0);
    s.shardDone(shards[0], {new SizedResult(10)}, 0, 0);
    s.shardDone(shards[1], {nullptr}, 0, 0);
    EXPECT_EQ(drain(s), (std::vector<int>{1, 2}));
    s.shardDone(shards[3], {}, 0, 0);
    EXPECT_EQ(drain(s), (std::vector<int>{3, 0}));
    EXPECT_TRUE(drain(s).empty());
}

TEST(Sharder, CutsPiecesAndKeepsGroupOrder)
{
    // Two pieces of group 1 (one region walked in two stretches), an
    // interval beyond its contig's end (start above end), groups from 3 on
    // as in a sharded run, and a group without pieces in between.
    std::vector<Shard> pieces = {
        piece("chr1", 0, 25, 3),   piece("chr1", 40, 50, 3), piece("chr2", 90, 80, 4),
        piece("chr3", 0, 10, 6),   piece("NO_COOR", 0, 0, 7),
    };
    Sharder s(pieces, Options(1, 10));
    std::vector<Shard> shards;
    const std::vector<Taken> want = {
        {"NO_COOR", 0, 0, 0}, {"chr1", 0, 10, 1},  {"chr1", 10, 20, 2}, {"chr1", 20, 25, 3},
        {"chr1", 40, 50, 4},  {"chr2", 90, 80, 5}, {"chr3", 0, 10, 6},
    };
    EXPECT_EQ(takeAll(s, 0, &shards), want);
    EXPECT_EQ(s.totalBases(), 45u);
    for (auto it = shards.rbegin(); it != shards.rend(); ++it)
        s.shardDone(*it, {new SizedResult(1)}, 0, 0);
    EXPECT_EQ(drain(s), (std::vector<int>{1, 2, 3, 4, 5, 6, 0}));
    EXPECT_TRUE(drain(s).empty());
}

TEST(Sharder, OnlyUnmappedAndEmptyLists)
{
    std::vector<Shard> pieces = {piece("NO_COOR", 0, 0, 0)};
    Sharder s(pieces, Options(2, 10));
    std::vector<Shard> shards;
    EXPECT_EQ(takeAll(s, 1, &shards), (std::vector<Taken>{{"NO_COOR", 0, 0, 0}}));
    s.shardDone(shards[0], {nullptr, nullptr}, 0, 0);
    EXPECT_EQ(drain(s), (std::vector<int>{0}));
    EXPECT_TRUE(drain(s).empty());

    Sharder none({}, Options(3, 10));
    Shard sh;
    EXPECT_FALSE(none.next(sh, 0));
    EXPECT_TRUE(drain(none).empty()); // returns at once
}

TEST(Sharder, TraverseGroupStopsAtGapFromFirstShard)
{
    const uint32_t S = 100;
    std::vector<Shard> pieces = {piece("chr1", 0, 250, 0), piece("NO_COOR", 0, 0, 1)};
    Options o(2, S);
    o.traverse_group_ref_len = 3 * S;
    o.traverse_group_ref_gap = 1;
    Sharder s(pieces, o);
    Shard sh;
    ASSERT_TRUE(s.next(sh, 0));
    EXPECT_EQ(sh.number, 0); // the unmapped shard, a group of its own
    ASSERT_TRUE(s.next(sh, 1));
    EXPECT_EQ(sh.number, 1); // walker 1's group holds 1 and 2
    ASSERT_TRUE(s.next(sh, 0));
    EXPECT_EQ(sh.number, 3); // 3 starts S past the end of shard 1
    ASSERT_TRUE(s.next(sh, 0));
    EXPECT_EQ(sh.number, 2); // stolen from walker 1
    EXPECT_FALSE(s.next(sh, 1));
}

TEST(Sharder, ProgressLines)
{
    std::vector<Shard> pieces = {piece("chr1", 0, 100, 0)};
    Sharder s(pieces, Options(1, 3));
    std::vector<Shard> shards;
    takeAll(s, 0, &shards);
    ASSERT_EQ(shards.size(), 34u);
    setProgressLevel(1);
    testing::internal::CaptureStderr();
    for (const Shard& sh : shards)
        s.shardDone(sh, {}, 1500000, 500000);
    std::string err = testing::internal::GetCapturedStderr();
    setProgressLevel(0);
    // One line per 5 percent crossed: 20 lines, the first at 6% (shard 2 ends at 6).
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 20) << err;
    EXPECT_EQ(err.rfind("progress 6% @chr1:4, elapsed ", 0), 0u) << err;
    EXPECT_NE(err.find("user 3.0s, sys 1.0s, output queue size 1\n"), std::string::npos) << err;
    EXPECT_NE(err.find("progress 100% @chr1:100, "), std::string::npos) << err;
    drain(s);
}

// Walker 0 (this thread) sits on shard 0 while walkers 1 and 2 finish the
// shards after it: the results pile up ahead of the merge and the walkers
// that push the backlog past a limit are held until the output thread has
// merged enough.
TEST(Sharder, HoldsWalkersAheadOfTheMerge)
{
    struct Case {
        uint32_t capacity;
        int64_t memory;
        size_t resultBytes;
        int passed;    // results of walkers 1 and 2 that pass before two are held
        int wakeAfter; // merges after which the held walkers go on
    };
    const Case cases[] = {
        // Count: the 3rd and 4th results exceed 2; once all five are popped
        // the map holds 0 <= 1 (80 percent of 2).
        {2, int64_t(1) << 40, 1, 2, 1},
        // Bytes: the 4th and 5th results of 1000 exceed 3500; the merges take
        // the 6000 pending bytes down, and 3000 is not yet 80 percent (2800).
        {1000, 3500, 1000, 3, 4},
    };
    for (const Case& c : cases) {
        std::vector<Shard> pieces = {piece("chr1", 0, 100, 0)};
        Options o(3, 10);
        o.scheduler_capacity = c.capacity;
        o.scheduler_memory_capacity = c.memory;
        Sharder s(pieces, o);
        Shard first;
        ASSERT_TRUE(s.next(first, 0));
        ASSERT_EQ(first.number, 0);

        std::atomic<int> returned{0};
        auto walker = [&](int index) {
            Shard sh;
            while (s.next(sh, index)) {
                s.shardDone(sh, {new SizedResult(c.resultBytes)}, 0, 0);
                returned.fetch_add(1);
            }
        };
        std::thread w1(walker, 1), w2(walker, 2);
        // Two walkers held: nothing more can return until the release below.
        while (SharderTestPeer::waiting(s) < static_cast<size_t>(c.passed + 2))
            std::this_thread::yield();

        s.shardDone(first, {new SizedResult(c.resultBytes)}, 0, 0);
        std::vector<int> order;
        std::vector<Shard> shards;
        std::vector<Sharder::Results> results;
        ASSERT_TRUE(s.waitOutput(shards, results));
        EXPECT_EQ(shards.size(), static_cast<size_t>(c.passed + 3));
        for (size_t i = 0; i < shards.size(); ++i) {
            order.push_back(shards[i].number);
            // A walker woken too early gets time to show it; a correct
            // sharder keeps them held however long this takes.
            if (i > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_EQ(returned.load(), c.passed) << "merge " << i;
            for (Algo::Result* r : results[i])
                delete r;
            s.releaseMerged(static_cast<int64_t>(c.resultBytes));
            if (static_cast<int>(i) + 1 == c.wakeAfter)
                break;
        }
        // Released: the held walkers return.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (returned.load() <= c.passed && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        EXPECT_GT(returned.load(), c.passed);
        for (size_t i = order.size(); i < shards.size(); ++i) {
            order.push_back(shards[i].number);
            for (Algo::Result* r : results[i])
                delete r;
            s.releaseMerged(static_cast<int64_t>(c.resultBytes));
        }
        for (std::vector<int> part; !(part = drain(s)).empty();)
            order.insert(order.end(), part.begin(), part.end());
        w1.join();
        w2.join();
        EXPECT_EQ(returned.load(), 9);
        EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    }
}

// Eight walkers with random delays over many small shards, an unmapped shard
// cut first, a small count or byte limit and a slow output thread. The output
// must see every shard once, strictly in release order, and the results
// waiting ahead of the merge position must stay within the limit plus one
// result per walker (each walker adds one before it is held).
TEST(Sharder, StressEightWalkers)
{
    constexpr int kWalkers = 8;
    constexpr size_t kMaxResult = 3000;
    struct Case {
        uint32_t capacity;
        int64_t memory;
    };
    const Case cases[] = {{6, int64_t(1) << 40}, {100000, 12000}};
    for (const Case& c : cases) {
        std::vector<Shard> pieces;
        for (int g = 0; g < 40; ++g)
            pieces.push_back(piece(g % 2 ? "chr2" : "chr1", uint32_t(g) * 1000,
                                   uint32_t(g) * 1000 + 1 + uint32_t(g * 37 % 450), g));
        pieces.push_back(piece("NO_COOR", 0, 0, 40));
        Options o(kWalkers, 10);
        o.scheduler_capacity = c.capacity;
        o.scheduler_memory_capacity = c.memory;
        o.traverse_group_ref_len = 40;
        o.traverse_group_ref_gap = 5;
        Sharder s(pieces, o);

        std::mutex seen_mutex;
        size_t max_entries = 0;
        int64_t max_bytes = 0;
        auto check = [&] {
            size_t entries;
            int64_t bytes;
            SharderTestPeer::backlog(s, entries, bytes);
            std::lock_guard<std::mutex> lock(seen_mutex);
            max_entries = std::max(max_entries, entries);
            max_bytes = std::max(max_bytes, bytes);
        };

        auto walker = [&](int index) {
            std::mt19937 rng(1234u + unsigned(index));
            std::uniform_int_distribution<int> delay(0, 60);
            std::uniform_int_distribution<size_t> bytes(1, kMaxResult);
            Shard sh;
            while (s.next(sh, index)) {
                // An occasional long shard keeps the merge waiting for it.
                int us = delay(rng);
                if (us == 0)
                    us = 2000;
                std::this_thread::sleep_for(std::chrono::microseconds(us));
                Sharder::Results r = {new SizedResult(bytes(rng), sh.number), nullptr};
                if (sh.number % 3 == 0)
                    r[1] = new SizedResult(1, sh.number);
                s.shardDone(sh, r, 0, 0);
                check();
            }
        };
        std::vector<std::thread> walkers;
        for (int i = 0; i < kWalkers; ++i)
            walkers.emplace_back(walker, i);

        std::vector<std::pair<int, int>> order; // (group, number) as merged
        std::mt19937 rng(99);
        std::uniform_int_distribution<int> merge_delay(0, 40);
        std::vector<Shard> shards;
        std::vector<Sharder::Results> results;
        while (s.waitOutput(shards, results)) {
            for (size_t i = 0; i < shards.size(); ++i) {
                order.emplace_back(shards[i].group, shards[i].number);
                int64_t bytes = 0;
                for (Algo::Result* r : results[i]) {
                    if (!r)
                        continue;
                    EXPECT_EQ(static_cast<SizedResult*>(r)->number(), shards[i].number);
                    bytes += static_cast<int64_t>(r->size());
                    delete r;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(merge_delay(rng)));
                s.releaseMerged(bytes);
                check();
            }
        }
        for (auto& t : walkers)
            t.join();

        // The one unmapped result waits from early on and is counted apart.
        if (c.capacity < 1000) {
            EXPECT_LE(max_entries, c.capacity + kWalkers + 1);
            EXPECT_GT(max_entries, c.capacity / 2) << "the limit was never reached";
        } else {
            EXPECT_LE(max_bytes, c.memory + int64_t(kWalkers + 1) * int64_t(kMaxResult));
            EXPECT_GT(max_bytes, c.memory / 2) << "the limit was never reached";
        }
        uint64_t shardCount = 1;
        for (const Shard& p : pieces)
            if (!isNoCoor(p.contig))
                shardCount += (p.end - p.start + 9) / 10;
        ASSERT_EQ(order.size(), shardCount);
        EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
        EXPECT_EQ(std::adjacent_find(order.begin(), order.end()), order.end());
        EXPECT_EQ(order.back(), std::make_pair(40, 0));
    }
}
