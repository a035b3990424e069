/*
 * Exercises a tabix index from single bin numbers up to whole files. Most tests build a contig
 * index from a few records with made-up file offsets, then compare its bins, linear windows and
 * query results with values worked out by hand. The later tests put such indices into a Tabix,
 * save it beside a data file name and load it back, whole or contig by contig on demand. Damaged
 * index files are made by inflating a good one, editing its bytes and compressing it again.
 */
#include "readdata/Tabix.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "base/Exception.h"
#include "readdata/BGZFHandle.h"
#include "readdata/IOHandle.h"
#include "scratch.h"

namespace {

// Record i occupies file offsets start + i*step to start + (i+1)*step, since add is given the
// offset where a record ends and takes the previous end as its beginning. With start 1000 and step
// 10, three records cover 1000 to 1030. The index comes back as a raw pointer, which callers put
// in a unique_ptr or pass to addContigIndex.
Tabix::Index* build(const std::vector<std::pair<uint32_t, uint32_t>>& recs, int64_t start = 0,
                    int64_t step = 10)
{
    auto* ci = new Tabix::Index("chr1");
    ci->start(start);
    int64_t off = start;
    for (auto& r : recs)
        ci->add(r.first, r.second, off += step);
    return ci;
}

// Decompressed bytes of a BGZF file.
std::string inflateFile(const std::string& path)
{
    std::unique_ptr<IOHandle> h(new BGZFHandle(openIOHandle(path.c_str(), "r"), -1));
    std::string s;
    char buf[4096];
    int64_t n;
    // Stops at end of data and on a read error alike, so a damaged file gives a shorter string,
    // not a failure.
    while (h && (n = h->read(buf, sizeof buf)) > 0)
        s.append(buf, n);
    return s;
}

// Returns void because the ASSERT macros need it. A failed assertion leaves only this helper; the
// calling test carries on.
void deflateFile(const std::string& path, const std::string& bytes)
{
    std::unique_ptr<IOHandle> h(new BGZFHandle(openIOHandle(path.c_str(), "w"), -1));
    ASSERT_EQ(h->write(bytes.data(), bytes.size()), static_cast<int64_t>(bytes.size()));
    ASSERT_EQ(h->close(), 0);
}

} // namespace

TEST(Tabix, Reg2Bin)
{
    struct Case {
        uint32_t b, e, bin;
    };
    // Ranges are half-open. Leaf bins are 16,384 wide and numbered from 4681, so [50, 16384) stays
    // in the first and [16384, 16385) is in the second. A range crossing a leaf border goes to the
    // smallest enclosing bin: 585 spans 2^17 positions, and one position more moves up to 73. The
    // last case starts at 2^26, which is leaf 2^26 / 2^14 = 2^12.
    std::vector<Case> cases = {
        {0, 100, 4681},          {50, 16384, 4681},         {16000, 17000, 585},
        {0, 67108865, 0},        {16384, 16385, 4682},      {0, 1 << 17, 585},
        {0, (1 << 17) + 1, 73},  {1 << 26, (1 << 26) + 1, 4681 + (1 << 12)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Tabix::reg2bin(c.b, c.e), c.bin) << c.b << "-" << c.e;
}

TEST(Tabix, RecordsOfOneBinShareAChunk)
{
    std::unique_ptr<Tabix::Index> ci(build({{100, 101}, {200, 201}, {300, 301}}, 1000));
    // Neighbouring records of one bin are merged, so three records leave a single chunk from the
    // first start to the last end.
    ASSERT_EQ(ci->bins.size(), 1u);
    EXPECT_EQ(ci->bins[4681], (ChunkList{{1000, 1030}}));
    EXPECT_EQ(ci->count, 3);
    EXPECT_EQ(ci->currentOffset, 1030);
    EXPECT_EQ(ci->linear, (std::vector<int64_t>{1000}));
    // A record in another bin starts a new chunk; a window gap repeats the
    // next record's start.
    ci->add(40000, 40001, 1040);
    // Position 40,000 is in window 40000 / 16384 = 2, hence leaf 4683. Window 1 holds no record
    // and gets the same offset as window 2.
    EXPECT_EQ(ci->bins[4681 + 2], (ChunkList{{1030, 1040}}));
    EXPECT_EQ(ci->linear, (std::vector<int64_t>{1000, 1030, 1030}));
}

TEST(Tabix, QueryUsesBinsAndLinearFloor)
{
    // Base window 3: the first record starts at 49,152.
    std::unique_ptr<Tabix::Index> ci(build({{49152, 49200}, {49300, 70000}, {70000, 70100}}, 100));
    // linear has no entries for the windows before the first record; baseWindow says which window
    // its entry 0 stands for. The second record crosses from window 3 into 4, so it sits in bin
    // 585 while the others are in leaves 4684 and 4685.
    EXPECT_EQ(ci->baseWindow, 3);
    ChunkList c;
    // Before the base window: floor is entry 0.
    ASSERT_TRUE(ci->query(0, 49153, c));
    EXPECT_EQ(c, (ChunkList{{100, 120}}));
    c.clear();
    // Window 4 is first touched by the second record, whose start of 110 is the floor. Bin 585
    // gives (110, 120) and leaf 4685 gives (120, 130), and since they touch they come back as one
    // chunk.
    ASSERT_TRUE(ci->query(69000, 69001, c));
    EXPECT_EQ(c, (ChunkList{{110, 130}}));

    c.clear();
    // Beyond the last window the floor is the last entry.
    EXPECT_FALSE(ci->query(1 << 20, (1 << 20) + 5, c));
    EXPECT_TRUE(c.empty());
    EXPECT_TRUE(ci->query(0, 4294967295u, c));
    EXPECT_EQ(c, (ChunkList{{100, 130}}));
}

TEST(Tabix, AddChunkTranslatesAndExtendsWindows)
{
    // Here windows 1 to 12 hold offset 10, the start of the second record, and window 0 holds 0.
    std::unique_ptr<Tabix::Index> out(build({{0, 10}, {12 * 16384, 12 * 16384 + 5}}, 0));
    ASSERT_EQ(out->linear.size(), 13u);
    // The shard's records cover its own offsets 0 to 100 and 100 to 200, in windows 10 and 15, so
    // its linear entries are 0 for window 10 and 100 for windows 11 to 15.
    std::unique_ptr<Tabix::Index> shard(build({{10 * 16384 + 1, 10 * 16384 + 2}, {15 * 16384, 15 * 16384 + 1}}, 0, 100));
    EXPECT_EQ(shard->baseWindow, 10);
    // Moves shard offsets by 1000. Windows that out already has keep their values, so 12 stays at
    // 10, and only 13 to 15 are taken over, as 100 + 1000 = 1100.
    OffsetMap m = {{0, 1000}};
    out->addChunk(shard.get(), m);
    EXPECT_EQ(out->count, 4);
    ASSERT_EQ(out->linear.size(), 16u);
    EXPECT_EQ(out->linear[12], 10); // kept
    EXPECT_EQ(out->linear[13], 1100);
    EXPECT_EQ(out->linear[15], 1100);
    EXPECT_EQ(out->currentOffset, 1200);
    EXPECT_EQ(out->bins[4681 + 10], (ChunkList{{1000, 1100}}));
    EXPECT_EQ(out->lastBin->first, 4681u + 15);
    // An empty shard changes nothing.
    std::unique_ptr<Tabix::Index> none(new Tabix::Index("chr1"));
    out->addChunk(none.get(), m);
    EXPECT_EQ(out->count, 4);
}

TEST(Tabix, SetOffsetFloorDropsLeadingChunks)
{
    std::unique_ptr<Tabix::Index> ci(build({{0, 10}, {20, 30}, {40000, 40001}}, 100));
    // chunks: bin 4681 (100,120), bin 4683 (120,130)
    ci->setOffsetFloor(1, 110);
    // One of three records is gone, as the first argument asked. The chunk (100, 120) straddles
    // the floor, so it is shortened to start at 110, not dropped.
    EXPECT_EQ(ci->count, 2);
    EXPECT_EQ(ci->bins[4681], (ChunkList{{110, 120}}));
    EXPECT_EQ(ci->linear[0], 110);
    EXPECT_EQ(ci->startOffset, 110);
    // Now the chunk of bin 4681 ends exactly at the floor and has nothing left, whereas the one of
    // bin 4683 begins there and stays whole.
    ci->setOffsetFloor(1, 120);
    EXPECT_TRUE(ci->bins[4681].empty());
    EXPECT_EQ(ci->bins[4683], (ChunkList{{120, 130}}));
}

TEST(Tabix, PositionsBeyondTheFormatNameTheContig)
{
    std::unique_ptr<Tabix::Index> ci(new Tabix::Index("chrHuge"));
    ci->start(0);
    // An end of exactly 2^29 is still accepted, as ends are exclusive. The next record ends one
    // position later and must throw.
    ci->add((1u << 29) - 10, 1u << 29, 5);
    try {
        ci->add((1u << 29) - 5, (1u << 29) + 1, 10);
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("chrHuge"), std::string::npos) << e.what();
    }
    // The rejected record must not have been counted.
    EXPECT_EQ(ci->count, 1);
}

TEST(Tabix, CompressBinsFoldsCloseChunksIntoParents)
{
    std::unique_ptr<Tabix::Index> ci(build({{0, 10}, {20000, 20010}, {40000, 40010}}, 0));
    Tabix::compressBins(ci.get(), 65536, false);
    // All three leaf bins span less than the distance: their parent 585
    // takes them, then 73, 9, 1 and finally bin 0.
    ASSERT_EQ(ci->bins.size(), 1u);
    EXPECT_EQ(ci->bins.begin()->first, 0u);
    EXPECT_EQ(ci->bins[0], (ChunkList{{0, 30}}));
    std::unique_ptr<Tabix::Index> exact(build({{0, 10}, {20000, 20010}}, 0));
    // With a distance of 0 no bin is close enough to fold, so both leaves remain.
    Tabix::compressBins(exact.get(), 0, false);
    EXPECT_EQ(exact->bins.size(), 2u);
}

TEST(Tabix, SaveWritesPresetAndLinearWindowsAndLoadsBack)
{
    ScratchDir dir("tbi");
    struct Case {
        std::string format, file;
        std::vector<int32_t> hdr; // format, col_seq, col_beg, col_end, meta
    };
    // A given format wins over the file name, as with a.txt.gz. Otherwise the ending before .gz
    // decides, in either letter case. An unknown ending gives zeros, and a name without an inner
    // ending gets the same values as vcf.
    std::vector<Case> cases = {
        {"vcf", "a.txt.gz", {2, 1, 2, 2, 35}},
        {"", "b.bed.gz", {0x10000, 1, 2, 3, 35}},
        {"", "c.SAM.gz", {1, 3, 4, 4, 64}},
        {"", "d.gff.gz", {0, 1, 4, 5, 35}},
        {"", "e.xyz.gz", {0, 0, 0, 0, 0}},
        {"", "f.gz", {2, 1, 2, 2, 35}},
    };
    for (const Case& c : cases) {
        GenomeIndex::Param p;
        p.format = c.format;
        p.exact = true;
        Tabix t(p);
        // These contigs have no index of their own. Only chr1, added below, is written, so the
        // saved count is 1 and chrA is not found after loading.
        t.setContigs({{"chrA", 0, 10}, {"chrB", 0, 20}});
        t.addContigIndex(build({{49152, 49200}, {49300, 49400}}, 0x10000));
        std::string data = dir.file(c.file);
        ASSERT_TRUE(t.save(data)) << c.file;
        GenomeIndex::Param none;
        Tabix back(none);
        ASSERT_TRUE(back.load(data)) << c.file;
        EXPECT_EQ(std::vector<int32_t>(back.header + 2, back.header + 7), c.hdr) << c.file;
        EXPECT_EQ(back.header[1], 1);
        EXPECT_EQ(back.header[7], 0);
        EXPECT_EQ(back.total(), 1); // one chunk
        auto* ci = static_cast<Tabix::Index*>(back.getContigIndex("chr1"));
        ASSERT_NE(ci, nullptr);
        // The format has no field for a base window, so windows 0 to 2, which were missing in
        // memory, come back filled with the offset of the first record in window 3.
        EXPECT_EQ(ci->linear, (std::vector<int64_t>{0x10000, 0x10000, 0x10000, 0x10000}));
        EXPECT_EQ(ci->startOffset, 0x10000);
        EXPECT_EQ(ci->currentOffset, 0x10000 + 20);
        ChunkList q;
        ASSERT_TRUE(ci->query(49200, 49201, q));
        EXPECT_EQ(q, (ChunkList{{0x10000, 0x10014}}));
        EXPECT_EQ(back.getContigIndex("chrA"), nullptr);
    }
}

TEST(Tabix, LoadFailuresAndMissingTrailer)
{
    ScratchDir dir("tbi");
    GenomeIndex::Param p;
    Tabix none(p);
    EXPECT_FALSE(none.load(dir.file("missing.vcf.gz")));

    // The right length for a header but the wrong magic, so it has to be refused because of its
    // first bytes.
    deflateFile(dir.file("bad.vcf.gz.tbi"), "XBI\1" + std::string(32, '\0'));
    Tabix bad(p);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(bad.load(dir.file("bad.vcf.gz")));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("is not a tabix file"), std::string::npos);

    Tabix t(p);
    t.addContigIndex(build({{1, 2}, {3, 4}}));
    ASSERT_TRUE(t.save(dir.file("ok.vcf.gz")));
    // The last 8 bytes hold the number of reads without coordinates, which the format makes
    // optional. Without them the load succeeds and the count is 0.
    std::string bytes = inflateFile(dir.file("ok.vcf.gz.tbi"));
    deflateFile(dir.file("notrailer.vcf.gz.tbi"), bytes.substr(0, bytes.size() - 8));
    Tabix nt(p);
    EXPECT_TRUE(nt.load(dir.file("notrailer.vcf.gz")));
    EXPECT_EQ(nt.nNoCoor, 0u);

    // A cut inside the bins, and names that do not add up to l_nm.
    deflateFile(dir.file("cut.vcf.gz.tbi"), bytes.substr(0, bytes.size() - 20));
    Tabix cut(p);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(cut.load(dir.file("cut.vcf.gz")));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to load indices"), std::string::npos);
    std::string twice = bytes;
    // n_ref is stored little-endian right after the 4-byte magic, so byte 4 is its lowest byte.
    twice[4] = 2; // n_ref 2 with one name
    deflateFile(dir.file("nref.vcf.gz.tbi"), twice);
    Tabix nref(p);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(nref.load(dir.file("nref.vcf.gz")));
    testing::internal::GetCapturedStderr();
}

TEST(Tabix, LazyContigsLoadOnFirstUseAndDropOnLastRelease)
{
    ScratchDir dir("tbi");
    GenomeIndex::Param p;
    p.exact = true;
    Tabix t(p);
    t.setContigs({{"zz", 0, 1}});
    // A fixed seed gives the same offsets, and so about the same file size, on every run.
    std::mt19937 rng(7);
    // Enough contigs and scattered offsets to make the index bigger than
    // the size below which lazy loading is not worth it.
    for (int c = 0; c < 100; c++) {
        auto* ci = new Tabix::Index("c" + std::to_string(c));
        // Contigs start 2^24 = 16,777,216 apart, while 60 steps of at most 100,000 add up to
        // 6,000,000, so their offset ranges cannot overlap.
        int64_t off = static_cast<int64_t>(c) << 24;
        ci->start(off);
        for (uint32_t i = 0; i < 60; i++)
            ci->add(i * 20000, i * 20000 + 1, off += 1 + rng() % 100000);
        t.addContigIndex(ci);
    }
    ASSERT_TRUE(t.save(dir.file("big.vcf.gz")));
    ASSERT_GT(getFileSize(dir.file("big.vcf.gz.tbi").c_str()), 16384);

    GenomeIndex::Param lp;
    lp.lazy = true;
    Tabix lazy(lp);
    ASSERT_TRUE(lazy.load(dir.file("big.vcf.gz")));
    ASSERT_TRUE(lazy.lazy);
    EXPECT_EQ(lazy.total(), t.total());
    // The first request reads the contig from the file; the second returns the same object and
    // only raises refcnt. Each request needs a release of its own.
    auto* ci = static_cast<Tabix::Index*>(lazy.getContigIndex("c5"));
    ASSERT_NE(ci, nullptr);
    EXPECT_EQ(ci->count, 60);
    EXPECT_EQ(lazy.getContigIndex("c5"), ci);
    EXPECT_EQ(ci->refcnt, 2);
    ChunkList q;
    EXPECT_TRUE(ci->query(20000, 20001, q));
    lazy.releaseContigIndex(ci);
    EXPECT_EQ(ci->baseWindow, 0);
    // The last release empties the index and sets baseWindow to -1 but keeps the object, so ci can
    // still be read here and the next request fills the same object again.
    lazy.releaseContigIndex(ci);
    EXPECT_EQ(ci->baseWindow, -1);
    EXPECT_TRUE(ci->bins.empty());
    ASSERT_EQ(lazy.getContigIndex("c5"), ci);
    EXPECT_EQ(ci->count, 60);
    ChunkList q2;
    EXPECT_TRUE(ci->query(20000, 20001, q2));
    EXPECT_EQ(q, q2);
    lazy.releaseContigIndex(ci);
    EXPECT_EQ(lazy.getContigIndex("zz"), nullptr);

    // A small index is not worth loading lazily.
    Tabix small(p);
    small.addContigIndex(build({{1, 2}}));
    ASSERT_TRUE(small.save(dir.file("small.vcf.gz")));
    Tabix smallLazy(lp);
    // Asking for lazy loading is only a wish: for a small file the load succeeds and the flag ends
    // up false.
    ASSERT_TRUE(smallLazy.load(dir.file("small.vcf.gz")));
    EXPECT_FALSE(smallLazy.lazy);
}
