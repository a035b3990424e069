/*
 * Exercises the per-contig indexes that map genome positions to byte offsets in a data file, in a
 * linear form with fixed-width bins and an interval-tree form with blocks of records. Tests feed
 * records to a contig index through start, add and finish, then check its bins or blocks and the
 * chunks that query returns. Later tests collect contig indexes in a LinearIndex, save it beside a
 * scratch data file and load it into a fresh object. The last ones alter the data or the saved
 * bytes and expect load to refuse them.
 */
#include "readdata/LinearIndex.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "readdata/IOHandle.h"
#include "scratch.h"

namespace {

// Builds an unfinished index of records that are each 100 bytes long, so record k occupies bytes
// k*100 to (k+1)*100 and expected offsets can be read off the record number. The caller owns the
// result and calls finish itself where the test needs the closing offset.
LinearChrIndex* linear(const std::vector<uint32_t>& begins, int32_t width = 8000, uint32_t len = 10)
{
    auto* ci = new LinearChrIndex("chr1", width);
    // The start offset comes first because add receives only the offset where a record ends; its
    // beginning is the end of the record before, or this value for the first one.
    ci->start(0);
    int64_t off = 0;
    for (uint32_t b : begins)
        ci->add(b, b + len, off += 100);
    return ci;
}

std::unique_ptr<LinearIndex> newIndex(int type, bool exact = false)
{
    GenomeIndex::Param p;
    p.exact = exact;
    std::unique_ptr<LinearIndex> li(new LinearIndex(p));
    li->type = type;
    return li;
}

} // namespace

TEST(LinearIndex, IndexTypeSetting)
{
    struct Case {
        const char* value;
        int type;
    };
    // Only the exact text "2" selects type 2. An unset value, an empty one, an unknown number and
    // trailing characters as in "2x" all fall back to 1.
    std::vector<Case> cases = {{nullptr, 1}, {"1", 1}, {"2", 2}, {"3", 1}, {"two", 1}, {"2x", 1}, {"", 1}};
    for (const Case& c : cases)
        EXPECT_EQ(LinearIndex::parseType(c.value), c.type) << (c.value ? c.value : "unset");
}

TEST(LinearIndex, BinsHoldFirstRecordOffsets)
{
    std::unique_ptr<LinearChrIndex> ci(linear({100, 9000, 30000}));
    EXPECT_EQ(ci->firstBin, 0);
    // With a width of 8000 the begins 100, 9000 and 30000 fall in bins 0, 1 and 3. Bin 2 is empty
    // and takes offset 200 from the record that follows it.
    EXPECT_EQ(ci->bins, (std::vector<int64_t>{0, 100, 200, 200}));
    ci->finish();
    // finish appends the end offset of the last record, so a finished index has one entry more
    // than it has bins.
    EXPECT_EQ(ci->bins.back(), 300);
    ChunkList c;
    ASSERT_TRUE(ci->query(9500, 9600, c));
    // The start comes from bin 1, offset 100. The chunk runs on to the end of the contig's data at
    // 300, not just to where bin 2 starts.
    EXPECT_EQ(c, (ChunkList{{100, 300}}));
    c.clear();
    // Position 50000 would be bin 6, past the last bin, so there is nothing to read and query
    // reports false.
    EXPECT_FALSE(ci->query(50000, 50001, c));

    std::unique_ptr<LinearChrIndex> late(linear({1000000}));
    late->finish();
    // 1000000 / 8000 = 125: in memory the empty bins before the first record are left out and
    // firstBin tells how many.
    EXPECT_EQ(late->firstBin, 125);
    ScratchDir dir("lidx");
    std::unique_ptr<IOHandle> out(openIOHandle(dir.file("x").c_str(), "w"));
    ASSERT_TRUE(late->write(out.get()));
    ASSERT_EQ(out->close(), 0);
    out.reset(openIOHandle(dir.file("x").c_str(), "r"));
    // The name and width given here are placeholders that read must replace with the saved values.
    LinearChrIndex back("", 1);
    ASSERT_TRUE(back.read(out.get()));
    EXPECT_EQ(back.name, "chr1");
    // The file holds the leading empty bins too, so an index that was read back starts at bin 0
    // and its positions in bins shift by 125 against the one written.
    EXPECT_EQ(back.firstBin, 0);
    ASSERT_EQ(back.bins.size(), 127u); // n_bins 126 plus the end
    EXPECT_EQ(back.bins[0], 0);
    EXPECT_EQ(back.bins[125], 0);
    EXPECT_EQ(back.bins[126], 100);
}

TEST(LinearIndex, QueryReachesBackByTheLongestFeature)
{
    // The records now span 15000 bases, so the second one covers 9000 to 24000 and overlaps the
    // query although it begins in an earlier bin.
    std::unique_ptr<LinearChrIndex> ci(linear({100, 9000, 30000}, 8000, 15000));
    ci->finish();
    EXPECT_EQ(ci->longestFeature, 15000);
    ChunkList c;
    ASSERT_TRUE(ci->query(20000, 20001, c));
    // The search starts at 20000 - 15000 = 5000, which is bin 0 with offset 0. Starting from bin
    // 2, where the query itself lies, would give offset 200 and miss the record at 9000.
    EXPECT_EQ(c, (ChunkList{{0, 300}}));
}

TEST(LinearIndex, OptimizeMergesEvenBins)
{
    std::unique_ptr<LinearChrIndex> ci(new LinearChrIndex("c", 8000));
    ci->start(0);
    // One record of 50 bytes in every bin gives a perfectly even load, so the merged bins can be
    // worked out by hand.
    for (int i = 0; i < 1000; i++)
        ci->add(i * 8000, i * 8000 + 1, (i + 1) * 50);
    ci->finish();
    std::unique_ptr<LinearChrIndex> same(new LinearChrIndex("c", 8000));
    same->bins = ci->bins;
    same->count = ci->count;
    // A limit of 0 must leave the bins untouched.
    same->optimize(0.0);
    EXPECT_EQ(same->bins, ci->bins);
    ci->optimize(100.0);
    // 100 old bins go into each new one: 1000 bins become 10, plus the closing offset, and new bin
    // 1 starts where old bin 100 did, at 100 * 50 = 5000.
    EXPECT_EQ(ci->binWidth, 800000);
    ASSERT_EQ(ci->bins.size(), 11u);
    EXPECT_EQ(ci->bins[1], 100 * 50);
    EXPECT_EQ(ci->bins[10], 1000 * 50);
}

TEST(LinearIndex, AddChunkAndOffsetFloor)
{
    std::unique_ptr<LinearChrIndex> out(linear({100}));
    std::unique_ptr<LinearChrIndex> shard(linear({17000, 30000}));
    shard->finish();
    // Offsets from 0 on in the shard move to 1000 in the joined file, so the shard's records at 0
    // and 100 become 1000 and 1100, and its end at 200 becomes 1200.
    OffsetMap m = {{0, 1000}};
    out->addChunk(shard.get(), m);
    EXPECT_EQ(out->count, 3);
    // Bin 1 has no record: it holds the next record's offset.
    EXPECT_EQ(out->bins, (std::vector<int64_t>{0, 1000, 1000, 1100}));
    EXPECT_EQ(out->currentOffset, 1200);
    // Takes one record off the count and raises offsets below 50 to 50; the later bins already lie
    // above the floor and stay.
    out->setOffsetFloor(1, 50);
    EXPECT_EQ(out->bins[0], 50);
    EXPECT_EQ(out->count, 2);
    EXPECT_EQ(out->startOffset, 50);
}

// The same contig from two saved files may carry two bin widths; joined,
// every query still starts at or before the first record it can meet.
TEST(LinearIndex, AddChunkOfAnotherBinWidth)
{
    const std::vector<uint32_t> outBegins = {100, 9000, 30000, 47000};
    const std::vector<uint32_t> shardBegins = {52000, 52500, 70000, 160000};
    // The joined width is the least common multiple of the two, so that bins of both inputs fit
    // whole into the new ones: 16000 and 24000 give 48000.
    struct Case {
        int32_t outWidth, shardWidth, joined;
    } cases[] = {{8000, 8000, 8000}, {8000, 24000, 24000}, {24000, 8000, 24000}, {16000, 24000, 48000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.outWidth) + " and " + std::to_string(c.shardWidth));
        std::unique_ptr<LinearChrIndex> out(linear(outBegins, c.outWidth));
        std::unique_ptr<LinearChrIndex> shard(linear(shardBegins, c.shardWidth));
        shard->finish();
        OffsetMap m = {{0, 400}}; // the shard's bytes follow the output's four records
        out->addChunk(shard.get(), m);
        out->finish();
        EXPECT_EQ(out->binWidth, c.joined);
        EXPECT_EQ(out->count, 8);
        EXPECT_EQ(out->bins.back(), 800);
        std::vector<uint32_t> all = outBegins;
        all.insert(all.end(), shardBegins.begin(), shardBegins.end());
        for (uint32_t q = 0; q < 160000; q += 250) {
            // Finds the first record that ends after q, which is the earliest one a query at q may
            // meet. The scan stays inside the list because q remains below 160000, where the last
            // record begins.
            size_t k = 0;
            while (all[k] + 10 <= q)
                k++;
            ChunkList chunks;
            ASSERT_TRUE(out->query(q, q + 1, chunks)) << q;
            ASSERT_EQ(chunks.size(), 1u);
            // Record k starts at byte k * 100. A chunk may start earlier and cost extra reading,
            // but a later start would lose the record.
            EXPECT_LE(chunks[0].first, static_cast<int64_t>(k * 100)) << q;
            EXPECT_EQ(chunks[0].second, 800) << q;
        }
    }
}

TEST(LinearIndex, IntervalTreeBlocks)
{
    IntervalTreeChrIndex ci("chr1");
    ci.start(10);
    // Adds 601 records of 20 bytes, one more than a block holds. Record 5 is stretched by 5000
    // bases so that the first block's end is not set by its last record.
    for (int i = 0; i < 601; i++)
        ci.add(100 + i, 101 + i + (i == 5 ? 5000 : 0), 10 + (i + 1) * 20);
    // The first block was closed when record 601 arrived; that record stays pending until finish.
    EXPECT_EQ(ci.intervals.size(), 1u);
    ci.finish();
    ASSERT_EQ(ci.intervals.size(), 2u);
    const Interval& a = *ci.intervals.begin();
    const Interval& b = *std::next(ci.intervals.begin());
    EXPECT_EQ(a.start, 100u);
    EXPECT_EQ(a.blockStart, 10);
    EXPECT_EQ(a.blockEnd, 10 + 600 * 20);
    EXPECT_EQ(b.start, 700u);
    EXPECT_EQ(b.blockStart, a.blockEnd);
    // The long record in the first block reaches 5106: a query there must
    // still read the first block.
    EXPECT_EQ(a.end, 5106u);
    ChunkList c;
    ASSERT_TRUE(ci.query(3000, 3001, c));
    EXPECT_EQ(c, (ChunkList{{a.blockStart, a.blockEnd}}));
    c.clear();
    ASSERT_TRUE(ci.query(650, 701, c));
    // Both blocks overlap this query, and as they touch in the file they come back as a single
    // chunk.
    EXPECT_EQ(c, (ChunkList{{10, b.blockEnd}}));
    c.clear();
    // Intervals are half-open: a query ending at 100 does not touch a block starting at 100.
    EXPECT_FALSE(ci.query(0, 100, c));
    EXPECT_FALSE(ci.query(6000, 7000, c));
    // finish with nothing pending adds nothing.
    ci.finish();
    EXPECT_EQ(ci.intervals.size(), 2u);

    ci.setOffsetFloor(1, 30);
    EXPECT_EQ(ci.intervals.begin()->blockStart, 30);
    // A floor at the end of the first block leaves nothing of it, so the block is dropped.
    ci.setOffsetFloor(600, a.blockEnd);
    EXPECT_EQ(ci.intervals.size(), 1u);
}

TEST(LinearIndex, SaveAndLoadBothKinds)
{
    ScratchDir dir("lidx");
    for (int type : {1, 2}) {
        std::string data = dir.file("t" + std::to_string(type) + ".vcf");
        spit(data, std::string(5000, 'x'));
        auto li = newIndex(type, true);
        li->properties.emplace_back("key", "value");
        li->setContigs({{"chr1", 0, 1000}, {"chrEmpty", 0, 500}, {"chr2", 0, 2000}});
        // chr2 is added before chr1, against the order of the contig list, and chrEmpty gets no
        // index, so lookup after loading has to go by name.
        auto* c2 = li->newContigIndex("chr2");
        c2->start(0);
        c2->add(99, 120, 100);
        c2->add(400, 401, 200);
        c2->finish();
        li->addContigIndex(c2);
        auto* c1 = li->newContigIndex("chr1");
        c1->start(200);
        c1->add(5, 10, 300);
        c1->finish();
        li->addContigIndex(c1);
        ASSERT_TRUE(li->save(data));

        // Created as type 1 in both rounds: load must take the type from the file.
        auto back = newIndex(1);
        ASSERT_TRUE(back->load(data)) << type;
        EXPECT_EQ(back->type, type);
        // An interval tree counts its blocks when read back.
        EXPECT_EQ(back->total(), type == 1 ? 3 : 2);
        EXPECT_EQ(back->indexedFile, data);
        EXPECT_EQ(back->indexedFileSize, 5000);
        ASSERT_EQ(back->contigs().size(), 3u);
        EXPECT_STREQ(back->contigs()[1].name, "chrEmpty");
        EXPECT_EQ(back->getContigIndex("chrEmpty"), nullptr);
        // The one property set above plus a DICT entry with the length of each of the three
        // contigs.
        ASSERT_EQ(back->properties.size(), 4u);
        EXPECT_EQ(back->properties[0], (std::pair<std::string, std::string>{"key", "value"}));
        EXPECT_EQ(back->properties[2], (std::pair<std::string, std::string>{"DICT:chrEmpty", "500"}));
        auto* r2 = back->getContigIndex("chr2");
        ASSERT_NE(r2, nullptr);
        EXPECT_EQ(r2->count, type == 1 ? 2 : 1);
        ChunkList c;
        ASSERT_TRUE(r2->query(100, 101, c));
        EXPECT_EQ(c.front().first, 0);
        if (type == 2) {
            auto* t = static_cast<IntervalTreeChrIndex*>(r2);
            EXPECT_EQ(t->intervals.begin()->start, 99u);
        }
    }
}

// Offsets and counts read from a file: the widening neither overflows nor
// gives a bin width beyond 32 bits.
TEST(LinearIndex, OptimizeStaysInRangeOnExtremeBins)
{
    LinearChrIndex dense("c", 8000);
    for (int64_t i = 0; i <= 10000; i++)
        dense.bins.push_back(i);
    dense.count = 1;
    // One record for 10000 bytes makes the average record far larger than a bin, which pushes the
    // widening to its limit. The width must still be a positive multiple of the old one.
    dense.optimize(100.0);
    EXPECT_GT(dense.binWidth, 8000);
    EXPECT_EQ(dense.binWidth % 8000, 0);

    LinearChrIndex huge("c", 8000);
    huge.bins = {0, int64_t{1} << 62, int64_t{1} << 62};
    huge.count = INT32_MAX;
    huge.optimize(100.0);
    EXPECT_EQ(huge.binWidth, 8000);
    EXPECT_EQ(huge.bins.size(), 3u);
}

TEST(LinearIndex, LoadChecksTheDataFile)
{
    ScratchDir dir("lidx");
    std::string data = dir.file("d.vcf");
    spit(data, "abc");
    auto li = newIndex(1);
    auto* ci = li->newContigIndex("c");
    ci->finish();
    li->addContigIndex(ci);
    ASSERT_TRUE(li->save(data));
    spit(data, "abcd");
    auto back = newIndex(1);
    // Googletest allows one stderr capture at a time, so each is collected before the next begins.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(back->load(data));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("File size mismatch in index header"),
              std::string::npos);

    // A missing size is not compared; a newer index than its data warns.
    li->indexedFileSize = 4294967295LL;
    ASSERT_TRUE(li->save(data));
    struct timeval old[2] = {{1000, 0}, {1000, 0}};
    // Sets the data's time far back so that the index is newer without waiting for the clock.
    utimes(data.c_str(), old);
    std::string idx = slurp(data + ".idx");
    auto again = newIndex(1);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(again->load(data));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Warning: outdated index file"),
              std::string::npos);

    spit(data + ".idx", "TIDY");
    auto bad = newIndex(1);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(bad->load(data));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("is not an index file"), std::string::npos);
    // Cutting three bytes leaves a valid header but an incomplete last entry.
    spit(data + ".idx", idx.substr(0, idx.size() - 3));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(newIndex(1)->load(data));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to load indices"), std::string::npos);
}

// Offsets past either end of the indexed file: a tree block (its offset
// and size end the file) or a linear bin (the last bin ends the file).
TEST(LinearIndex, OffsetsOutsideTheFileAreRefused)
{
    ScratchDir dir("lidx");
    std::string data = dir.file("d.vcf");
    spit(data, std::string(300, 'x'));
    // Indexed directly by type, so element 0 stays empty.
    std::string idx[3];
    for (int type : {1, 2}) {
        auto li = newIndex(type, type == 2);
        auto* ci = li->newContigIndex("chr1");
        ci->start(0);
        ci->add(5, 10, 100);
        ci->finish();
        li->addContigIndex(ci);
        ASSERT_TRUE(li->save(data));
        idx[type] = slurp(data + ".idx");
    }
    // The large offsets would overflow if the size were simply added to them; 301 is just one byte
    // past the 300-byte file.
    struct Case {
        int type;
        int64_t offset;
        int32_t size; // tree blocks only
    } cases[] = {{2, INT64_MAX, 1}, {2, INT64_MAX - 5, 100}, {2, -1, 10},   {2, 0, -1},
                 {1, -1, 0},        {1, 301, 0},            {1, INT64_MAX, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + std::to_string(c.offset));
        std::string bad = idx[c.type];
        if (c.type == 2) {
            // A tree index ends with its last block's 8-byte offset and 4-byte size, so both can
            // be patched from the end.
            memcpy(&bad[bad.size() - 12], &c.offset, 8);
            memcpy(&bad[bad.size() - 4], &c.size, 4);
        } else {
            memcpy(&bad[bad.size() - 8], &c.offset, 8);
        }
        spit(data + ".idx", bad);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(newIndex(c.type)->load(data));
        EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to load indices"), std::string::npos);
    }
    // The unpatched indexes load, which shows that the refusals above come from the patched bytes
    // alone.
    for (int type : {1, 2}) {
        spit(data + ".idx", idx[type]);
        EXPECT_TRUE(newIndex(type)->load(data)) << type;
    }
}
