/*
 * Compares BGZF writing on a thread pool with plain serial writing: bytes, virtual positions,
 * block counts, errors and copied ranges must agree. A writer takes the pool through
 * setParallelFlush, and its block callback later turns positions taken with blockTell into real
 * file offsets. Output goes mostly to memory sinks that the tests read after close but while the
 * handle still exists. The fixture's pool must outlive the writers that use it, which holds
 * because the writers are local to the tests.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/coop.h"
#include "readdata/BGZFHandle.h"
#include "scratch.h"

namespace {

// A write sink that fails every write once limit bytes have been taken.
class FailingSink : public MallocIOHandle {
public:
    explicit FailingSink(int64_t limit) : limit_(limit) {}
    int64_t write(const void* buffer, size_t n) override
    {
        // The whole write is refused when it would pass the limit, so the sink holds only complete
        // earlier writes and no partial block.
        if (size() + int64_t(n) > limit_)
            return fail(ENOSPC);
        return MallocIOHandle::write(buffer, n);
    }

private:
    int64_t limit_;
};

// Translates positions taken with blockTell as the stream reports blocks.
struct Translator {
    std::deque<std::pair<size_t, int64_t>> pending;  // record index, blockTell
    std::vector<int64_t> real;
    int calls = 0;

    static void onBlock(void* self, int64_t logicalEnd, int64_t realEnd)
    {
        auto* t = static_cast<Translator*>(self);
        ++t->calls;
        // Positions must be queued in ascending order, since the loop stops at the first one
        // beyond the reported block. The distance to the block's end is the same in both
        // numberings: a position 10 short of logicalEnd becomes realEnd - 10.
        while (!t->pending.empty() && t->pending.front().second <= logicalEnd) {
            t->real[t->pending.front().first] = realEnd - (logicalEnd - t->pending.front().second);
            t->pending.pop_front();
        }
    }
};

std::vector<std::string> makeRecords(size_t count, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<std::string> records;
    // Every fiftieth record may reach 70000 bytes, more than one block holds, so records spanning
    // blocks are covered. The others have 1 to 900 bytes.
    for (size_t i = 0; i < count; ++i)
        records.push_back(patternBytes(1 + rng() % (i % 50 == 0 ? 70000 : 900), seed + i));
    return records;
}

class ParallelBGZFTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Without a budget the tests expect as many parallel blocks as there are workers, here 4.
        for (int i = 0; i < 4; ++i)
            pool.addThread();
    }
    void TearDown() override { pool.shutdown(); }

    thread_coop pool;
};

TEST_F(ParallelBGZFTest, SameBytesAndPositionsAsSerial)
{
    std::vector<std::string> records = makeRecords(600, 3);
    for (int level : {-1, 1}) {
        SCOPED_TRACE(level);
        auto* serialSink = new MallocIOHandle;
        auto* parallelSink = new MallocIOHandle;
        std::vector<int64_t> serial, parallel;
        std::string serialBytes, parallelBytes;
        {
            Translator t;
            // A record the callback misses keeps -1 and fails the comparison with the serial
            // positions.
            t.real.assign(records.size(), -1);
            BGZFHandle s(serialSink, level);
            BGZFHandle p(parallelSink, level);
            ASSERT_EQ(p.setParallelFlush(&pool, &Translator::onBlock, &t, nullptr), 1);
            EXPECT_EQ(p.parallelBlocks(), 4);
            for (size_t i = 0; i < records.size(); ++i) {
                // Both writers get the chance to flush before the position is taken, so a record's
                // start is noted after any block change it causes.
                ASSERT_EQ(s.flushTry(records[i].size()), 0);
                ASSERT_EQ(p.flushTry(records[i].size()), 0);
                serial.push_back(s.seek(0, SEEK_CUR));
                t.pending.emplace_back(i, p.blockTell());
                ASSERT_EQ(s.write(records[i].data(), records[i].size()), int64_t(records[i].size()));
                ASSERT_EQ(p.write(records[i].data(), records[i].size()), int64_t(records[i].size()));
            }
            ASSERT_EQ(s.close(), 0);
            ASSERT_EQ(p.close(), 0);
            EXPECT_TRUE(t.pending.empty());
            parallel = t.real;
            serialBytes.assign(serialSink->data(), serialSink->size());
            parallelBytes.assign(parallelSink->data(), parallelSink->size());
            EXPECT_GT(p.stats().writes, 0u);
        }
        EXPECT_GT(serialBytes.size(), 300000u);
        EXPECT_TRUE(serialBytes == parallelBytes);
        EXPECT_EQ(serial, parallel);
    }
}

TEST_F(ParallelBGZFTest, BlockCountFromBudget)
{
    thread_coop eight;
    for (int i = 0; i < 8; ++i)
        eight.addThread();
    struct Case {
        int64_t budget;
        int blocks;
    } cases[] = {{0, 8}, {1 << 20, 16}, {256 << 10, 8}, {int64_t(1) << 30, 8}, {8 * 65536, 8}, {9 * 65536 + 100, 9}};
    // A budget counts in blocks of 65536 bytes, rounded down: 1 << 20 gives 16 and 9 * 65536 + 100
    // gives 9. 256 << 10 would give 4, but the 8 workers hold it at 8.
    for (const auto& c : cases) {
        BGZFHandle w(new MallocIOHandle, -1);
        // The callback reads the budget through a pointer to this copy, so the copy must exist
        // until parallel flushing is turned off below.
        int64_t budget = c.budget;
        auto fn = +[](void* b, int) { return *static_cast<int64_t*>(b); };
        ASSERT_EQ(w.setParallelFlush(&eight, nullptr, &budget, c.budget ? fn : nullptr), 1);
        EXPECT_EQ(w.parallelBlocks(), c.blocks) << c.budget;
        // Turning it off syncs and drops the state.
        EXPECT_EQ(w.setParallelFlush(nullptr, nullptr, nullptr, nullptr), 1);
        EXPECT_EQ(w.parallelBlocks(), 0);
    }
    eight.shutdown();

    // A handle for reading answers 0: the mode is not taken up.
    BGZFHandle r(new MemoryIOHandle("", 0), -1);
    EXPECT_EQ(r.setParallelFlush(&pool, nullptr, nullptr, nullptr), 0);
}

TEST_F(ParallelBGZFTest, CloseRightAwayWritesOnlyEofBlock)
{
    auto* sink = new MallocIOHandle;
    BGZFHandle w(sink, -1);
    Translator t;
    ASSERT_EQ(w.setParallelFlush(&pool, &Translator::onBlock, &t, nullptr), 1);
    ASSERT_EQ(w.close(), 0);
    // With no data, the output is just the 28-byte end-of-file block, and the callback still runs
    // once.
    EXPECT_EQ(sink->size(), 28);
    EXPECT_EQ(t.calls, 1);
}

TEST_F(ParallelBGZFTest, ShortWriteStopsLaterBlocks)
{
    auto* sink = new FailingSink(300000);
    BGZFHandle w(sink, 0);  // level 0: blocks of known size, about 65 KB each
    ASSERT_EQ(w.setParallelFlush(&pool, nullptr, nullptr, nullptr), 1);
    std::string data = patternBytes(2000000, 5);
    int64_t r = 0;
    for (size_t at = 0; at < data.size() && r >= 0; at += 50000)
        r = w.write(data.data() + at, 50000);
    // Blocks are written behind the caller's back, so the loop may end before the failure is
    // known; sync waits for it.
    if (r >= 0)
        r = w.sync();
    EXPECT_EQ(r, -1);
    EXPECT_STREQ(w.strerror(), strerror(ENOSPC));
    // The error stays with the stream: later calls keep failing.
    EXPECT_EQ(w.flush(), -1);
    EXPECT_EQ(w.close(), -1);
    // Only whole blocks, in order, before the failed one.
    std::string bytes(sink->data(), sink->size());
    EXPECT_LE(bytes.size(), 300000u);
    size_t at = 0, blocks = 0;
    while (at < bytes.size()) {
        // Bytes 16 and 17 of a BGZF block hold its total size minus one, low byte first.
        int size = (uint8_t(bytes[at + 16]) | (uint8_t(bytes[at + 17]) << 8)) + 1;
        // Stored data starts after the 18-byte block header and the 5-byte header of a stored
        // deflate block. Comparing it with the input at the block's index shows that no block was
        // skipped or swapped.
        EXPECT_EQ(memcmp(bytes.data() + at + 18 + 5, data.data() + blocks * BGZF_BLOCK_SIZE, 100), 0);
        at += size;
        ++blocks;
    }
    EXPECT_EQ(at, bytes.size());
    // Four blocks of about 65 KB come to some 261 KB; a fifth would pass 300000.
    EXPECT_EQ(blocks, 4u);
}

TEST_F(ParallelBGZFTest, PoolWithoutWorkersStaysSerial)
{
    thread_coop empty;
    auto* sink = new MallocIOHandle;
    BGZFHandle w(sink, -1);
    EXPECT_EQ(w.setParallelFlush(&empty, nullptr, nullptr, nullptr), 0);
    std::string data = patternBytes(200000);
    ASSERT_EQ(w.write(data.data(), data.size()), int64_t(data.size()));
    // The upper bits of a virtual offset are the file address of the current block. In serial mode
    // finished blocks are already in the sink, so that address equals its size.
    EXPECT_EQ(w.seek(0, SEEK_CUR) >> 16, sink->size());
    ASSERT_EQ(w.close(), 0);
}

TEST_F(ParallelBGZFTest, CopiedBlocksInterleaveWithParallelOnes)
{
    ScratchDir dir("bgzfpar");
    std::string src = dir.file("src.gz");
    std::string data = patternBytes(400000, 9);
    {
        BGZFHandle w(openIOHandle(src.c_str(), "w"), -1);
        ASSERT_EQ(w.write(data.data(), data.size()), int64_t(data.size()));
        ASSERT_EQ(w.close(), 0);
    }
    std::string head = patternBytes(150000, 10), tail = patternBytes(150000, 11);
    std::string out[2];
    for (int parallel = 0; parallel < 2; ++parallel) {
        auto* sink = new MallocIOHandle;
        BGZFHandle w(sink, -1);
        if (parallel) {
            ASSERT_EQ(w.setParallelFlush(&pool, nullptr, nullptr, nullptr), 1);
        }
        ASSERT_EQ(w.write(head.data(), head.size()), int64_t(head.size()));
        BGZFHandle r(openIOHandle(src.c_str(), "r"), -1);
        int64_t end = (getFileSize(src.c_str()) - 28) << 16;  // up to the end-of-file block
        ASSERT_EQ(w.copyRange(&r, 0, end, nullptr), 0);
        ASSERT_EQ(w.write(tail.data(), tail.size()), int64_t(tail.size()));
        ASSERT_EQ(w.close(), 0);
        out[parallel].assign(sink->data(), sink->size());
    }
    EXPECT_TRUE(out[0] == out[1]);
    MemoryIOHandle* view = new MemoryIOHandle(out[1].data(), out[1].size());
    BGZFHandle back(view, -1);
    // Ten spare bytes show that reading stops at the end of the data and returns no more.
    std::string all(head.size() + data.size() + tail.size() + 10, '\0');
    EXPECT_EQ(back.read(all.data(), all.size()), int64_t(all.size() - 10));
    all.resize(all.size() - 10);
    EXPECT_TRUE(all == head + data + tail);
}

TEST_F(ParallelBGZFTest, OwnerRunningOnThePoolHelps)
{
    // Two writers, each a pool task feeding its stream's blocks to the same
    // pool: waiting owners run queued work instead of blocking it.
    std::string data = patternBytes(1500000, 12);
    std::string bytes[2];
    std::vector<std::future<void>> jobs;
    for (int k = 0; k < 2; ++k) {
        // k is captured by value because the loop changes it; the rest is captured by reference
        // and lives until the wait below.
        jobs.push_back(pool.submit([&, k] {
            auto* sink = new MallocIOHandle;
            BGZFHandle w(sink, -1);
            w.setParallelFlush(&pool, nullptr, nullptr, nullptr);
            for (size_t at = 0; at < data.size(); at += 10000) {
                size_t n = std::min<size_t>(10000, data.size() - at);
                EXPECT_EQ(w.write(data.data() + at, n), static_cast<int64_t>(n));
            }
            EXPECT_EQ(w.close(), 0);
            bytes[k].assign(sink->data(), sink->size());
        }));
    }
    pool.wait(jobs);
    EXPECT_FALSE(bytes[0].empty());
    EXPECT_TRUE(bytes[0] == bytes[1]);
}

}  // namespace
