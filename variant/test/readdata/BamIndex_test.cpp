// BAI index: binning and query tables, the on-the-fly builder and its part
// merges, save/load, and agreement with samtools' own indexes.

#include "readdata/BamIndex.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bamfile_fixture.h"
#include "base/Exception.h"
#include "readdata/BAMImpl.h"
#include "readdata/bam_record.h"
#include "scratch.h"
#include "test_util.h"

using namespace bamfix;

// Chunks print as {begin, end} in failures.
static void PrintTo(const Chunk& c, std::ostream* os) { *os << "{" << c.begin << ", " << c.end << "}"; }

namespace {

// The lengths reach past the 16384-base windows of the linear index: chr1 spans four of them, chr2
// three and chr3 two. The expected idxstats text in AllUnmappedFileHasOnlyTheNoCoordinateCount
// repeats these lengths and must change with them.
const std::vector<Contig> kContigs = {{"chr1", 60000}, {"chr2", 45000}, {"chr3", 20000}};

// Returns the chunks and, if asked, the status through rc. The status is 0 for a valid question,
// even with no chunks in the answer, and 1 for a contig or window that cannot be asked about.
std::vector<Chunk> query(const BamIndex& idx, int tid, int beg, int end, int* rc = nullptr)
{
    std::vector<Chunk> out;
    int r = idx.queryChunks(tid, beg, end, out);
    if (rc)
        *rc = r;
    return out;
}

// Demands exact equality, offsets included, where BamIndex::compare lets file offsets differ by a
// constant shift. The sizes are asserted before the two iterators advance in step, since the loop
// tests just the first for its end. A failed ASSERT leaves this helper but not the calling test.
void expectSameIndex(const BamIndex& a, const BamIndex& b)
{
    ASSERT_EQ(a.n_ref, b.n_ref);
    EXPECT_EQ(a.n_no_coor, b.n_no_coor);
    for (int i = 0; i < a.n_ref; ++i) {
        SCOPED_TRACE("contig " + std::to_string(i));
        ASSERT_EQ(a.bins[i].size(), b.bins[i].size());
        for (auto ia = a.bins[i].begin(), ib = b.bins[i].begin(); ia != a.bins[i].end(); ++ia, ++ib) {
            EXPECT_EQ(ia->first, ib->first);
            EXPECT_EQ(ia->second, ib->second) << "bin " << ia->first;
        }
        EXPECT_EQ(a.linear[i], b.linear[i]);
    }
}

// The path of this test program, to rerun single tests with another
// environment (switches read once per process).
std::string self() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// Feeds a whole file's records to a builder, as the BAM writer does.
struct FedRecord {
    // Here off is the virtual offset at which the record starts: the file position of its
    // compressed block in the upper 48 bits and the position inside the unpacked block in the
    // lower 16.
    int tid, beg, end;
    uint32_t flag;
    uint64_t off;
};

// Reads a BAM file from its first record to its end and sets endOff to the offset after the last
// one, which the builders need to close their final chunk.
std::vector<FedRecord> recordsOf(const std::string& bam, uint64_t* endOff)
{
    std::vector<FedRecord> v;
    BAMImpl h(bam.c_str());
    h.open("r");
    EXPECT_EQ(h.readHeader(), 0);
    bam1_t* r = nullptr;
    for (;;) {
        // The offset has to be taken before the read, because afterwards tell() already points at
        // the next record.
        uint64_t off = static_cast<uint64_t>(h.tell());
        if (h.readRecord(r) <= 0)
            break;
        v.push_back({r->core.tid, r->core.pos, r->end, r->core.flag, off});
    }
    *endOff = static_cast<uint64_t>(h.tell());
    bam1_destroy(r);
    return v;
}

class BamIndexTest : public ::testing::Test {
protected:
    ScratchDir dir{"bamindex"};
};

} // namespace

TEST(BamIndexBins, Reg2BinTable)
{
    // Ends are exclusive. Bin 4681 is the first of the 16384-base bins, so a range across position
    // 16384 moves up to bin 585, which covers 1 << 17 bases; one base more moves it up to 73. The
    // last window gives 4681 + 32767 = 37448. Position -1, used by unplaced reads, gives 4680.
    struct {
        int64_t beg, end;
        int bin;
    } cases[] = {
        {0, 1, 4681},           {0, 16384, 4681},           {16383, 16385, 585},
        {0, 16385, 585},        {0, 1 << 17, 585},          {0, (1 << 17) + 1, 73},
        {1 << 20, 1 << 23, 9},  {0, 1 << 26, 1},            {0, 1 << 29, 0},
        {-1, 0, 4680},          {(1 << 29) - 1, 1 << 29, 37448},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bai_reg2bin(c.beg, c.end), c.bin) << c.beg << "-" << c.end;
}

TEST(BamIndexQuery, ChunksAreSortedFilteredAndJoined)
{
    // The chunks are put into contig 0 under their bin numbers. The linear vector holds one offset
    // per 16384-base window, and a chunk that ends before the offset for the window's start is
    // dropped. For example, beg 2 * 16384 picks entry 2, which is 350, so {100, 200} goes and
    // {300, 400}, which reaches past it, stays.
    struct Case {
        const char* what;
        std::vector<std::pair<uint32_t, Chunk>> chunks;  // bin, chunk
        BaiLinear linear;
        int beg, end;
        std::vector<Chunk> expect;
    };
    const Case cases[] = {
        {"overlapping chunks join", {{4681, {100, 200}}, {585, {150, 300}}}, {}, 0, 100,
         {{100, 300}}},
        {"separate chunks stay apart", {{4681, {100, 200}}, {585, {250, 300}}}, {}, 0, 100,
         {{100, 200}, {250, 300}}},
        {"a chunk inside another goes", {{4681, {100, 300}}, {585, {150, 200}}}, {}, 0, 100,
         {{100, 300}}},
        {"touching chunks join", {{4681, {100, 200}}, {0, {200, 260}}}, {}, 0, 100, {{100, 260}}},
        {"bins outside the window are not asked", {{4682, {500, 600}}, {4681, {100, 200}}}, {}, 0,
         100, {{100, 200}}},
        {"linear floor drops chunks ending before it", {{4681, {100, 200}}, {0, {300, 400}}},
         {0, 0, 350}, 2 * 16384, 2 * 16384 + 10, {{300, 400}}},
        {"window past the linear vector uses its last entry", {{0, {100, 200}}, {0, {300, 400}}},
         {0, 250}, 9 * 16384, 9 * 16384 + 10, {{300, 400}}},
        {"zero entries fall back to the nearest earlier one", {{0, {100, 200}}, {0, {300, 400}}},
         {250, 0, 0}, 2 * 16384, 2 * 16384 + 10, {{300, 400}}},
        {"no earlier entry: floor 0", {{0, {100, 200}}}, {0, 0}, 16384, 16394, {{100, 200}}},
        {"empty window: nothing", {{0, {100, 200}}}, {}, 50, 50, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // This constructor makes an empty index with two contig slots, which the test fills
        // directly. The path is just a name here, as finish() is not called.
        BamIndex idx("unused.bai", 2);
        for (const auto& [bin, ch] : c.chunks)
            idx.bins[0][bin].push_back(ch);
        idx.linear[0] = c.linear;
        int rc = -1;
        EXPECT_EQ(query(idx, 0, c.beg, c.end, &rc), c.expect);
        EXPECT_EQ(rc, 0);
        // Through the cursor's chunk list, appended.
        BAMHandle::FetchState fs(nullptr);
        // The chunk put in beforehand must come out untouched in first place, neither joined nor
        // sorted with the new ones.
        fs.chunks.push_back({1, 2});
        EXPECT_EQ(idx.query(0, c.beg, c.end, fs), 0);
        std::vector<Chunk> withFirst{{1, 2}};
        withFirst.insert(withFirst.end(), c.expect.begin(), c.expect.end());
        EXPECT_EQ(fs.chunks, withFirst);
    }
    // A negative contig, a reversed window and a contig past the end each return 1 with no chunks.
    // The empty window 50 to 50 above is a valid question and returns 0.
    BamIndex idx("unused.bai", 1);
    idx.bins[0][0].push_back({1, 2});
    int rc = 0;
    EXPECT_TRUE(query(idx, -1, 0, 10, &rc).empty());
    EXPECT_EQ(rc, 1);
    EXPECT_TRUE(query(idx, 0, 10, 5, &rc).empty());
    EXPECT_EQ(rc, 1);
    EXPECT_TRUE(query(idx, 1, 0, 10, &rc).empty()) << "contig the index does not have";
    EXPECT_EQ(rc, 1);
}

TEST(BamIndexBuilder, PseudoBinCountsAndUnmappedOffset)
{
    if (baiPseudoBinsDisabled())
        GTEST_SKIP();
    BamIndex idx("unused.bai", 2);
    {
        // The helper writes into idx and starts at the offset of the first record. Reads a and b
        // fall in window 0, c in window 2 (40000 / 16384), and u1 and u2 have no contig.
        BamIndexHelper b(&idx, 0x10000);
        EXPECT_EQ(b.bi_add(0, 100, 150, 0, 0x10000, "a"), 0);
        EXPECT_EQ(b.bi_add(0, 200, 250, BAM_FUNMAP, 0x10040, "b"), 0);
        EXPECT_EQ(b.bi_add(0, 40000, 40050, 0, 0x10080, "c"), 0);
        // The first read without a contig returns -1, the next one 0. Callers must therefore not
        // take -1 for a failure; a refused record gives -2.
        EXPECT_EQ(b.bi_add(-1, -1, 0, BAM_FUNMAP, 0x200000, "u1"), -1);
        EXPECT_EQ(b.bi_add(-1, -1, 0, BAM_FUNMAP, 0x200040, "u2"), 0);
        b.finish(0x300000, false);
    }
    const BaiBins& b0 = idx.bins[0];
    ASSERT_FALSE(b0.empty());
    EXPECT_EQ(b0.rbegin()->first, BAI_PSEUDO_BIN) << "the pseudo-bin comes last";
    const std::vector<Chunk>& pb = b0.at(BAI_PSEUDO_BIN);
    ASSERT_EQ(pb.size(), 2u);
    // The first pseudo-bin chunk spans the contig's records, from a up to where u1 starts. The
    // second holds counts in place of offsets: a and c are mapped, while b has a position but the
    // unmapped flag.
    EXPECT_EQ(pb[0], (Chunk{0x10000, 0x200000}));
    EXPECT_EQ(pb[1], (Chunk{2, 1})) << "mapped, unmapped";
    EXPECT_EQ(b0.at(4681), (std::vector<Chunk>{{0x10000, 0x10080}}));
    // Read c is the last on the contig, so its chunk is closed by the offset of u1.
    EXPECT_EQ(b0.at(4681 + 2), (std::vector<Chunk>{{0x10080, 0x200000}}));
    EXPECT_TRUE(idx.bins[1].empty());
    EXPECT_EQ(idx.n_no_coor, 2u);
    // Two mapped, one unmapped with a position and two without a contig make five.
    EXPECT_EQ(idx.countReads(), 5);
    // Windows 0..2: 0 and 2 from records, 1 filled from 0.
    EXPECT_EQ(idx.linear[0], (BaiLinear{0x10000, 0x10000, 0x10080}));
    // The end of the pseudo-bin's range is where the reads without a contig begin, so the offset
    // is reported as exact.
    auto [off, exact] = BamIndex::unmappedOffset(idx, 0);
    EXPECT_EQ(off, 0x200000);
    EXPECT_TRUE(exact);
    // The CRAM variant: the largest begin of the real bins' last chunks.
    EXPECT_EQ(BamIndex::unmappedOffset(idx, 1), std::make_pair(int64_t(0x10080), false));
}

TEST_F(BamIndexTest, FinishWritesOnlyAnIndexInRange)
{
    std::string path = dir.file("o.bai");
    BamIndex out(path.c_str(), 1);
    // This is the same code bi_add returns for a record out of range. With it set, finish() prints
    // a message and writes no file; after the state is set back to 0, the same object can be
    // saved.
    out.setState(-2);
    testing::internal::CaptureStderr();
    out.finish();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Read alignments are out of range for bam index. Skip generating " + path + "\n");
    EXPECT_FALSE(std::filesystem::exists(path));
    out.setState(0);
    out.finish();
    EXPECT_TRUE(std::filesystem::exists(path));
    try {
        BamIndex bad(dir.file("no/such/dir.bai").c_str(), 1);
        bad.finish();
        FAIL();
    } catch (const InvalidArgument& e) {
        EXPECT_EQ(std::string(e.what()), "Error: Failed to create index file " +
                                             dir.file("no/such/dir.bai") +
                                             ", No such file or directory");
    }
}

TEST(BamIndexBuilder, RefusesOutOfRangeAndUnsortedRecords)
{
    BamIndex idx("unused.bai", 4);
    BamIndexHelper b(&idx, 0);
    testing::internal::CaptureStderr();
    // BAI bins cover positions below 1 << 29, which is 536870912, so this record starts just past
    // the limit. The message shows the start counted from one, hence 536870913.
    EXPECT_EQ(b.bi_add(0, 536870912, 536870950, 0, 0, "far"), -2);
    // The window number is (1 << 30) / 16384 = 65536, so the bin would be 4681 + 65536. Cut to 16
    // bits that is 4681 again, and the read would pass for one at the start of the contig.
    EXPECT_EQ(b.bi_add(0, 1 << 30, (1 << 30) + 10, 0, 0, "wrapped"), -2)
        << "a bin number that would wrap to 16 bits";
    EXPECT_EQ(b.bi_add(9, 10, 20, 0, 0, "nocontig"), -2) << "contig without a slot";
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Read far with refID 0 alignments (536870913, 536870950) are out of range "
                       "for bam index\n"),
              std::string::npos)
        << err;
    // Accepted on contig 0 although contig 9 was offered before, so a refused record does not move
    // the position that the sort check compares with.
    EXPECT_EQ(b.bi_add(0, (1 << 29) - 10, (1 << 29) - 1, 0, 0, "last"), 0)
        << "the last binnable window is accepted";

    BamIndex idx2("unused.bai", 4);
    BamIndexHelper b2(&idx2, 0);
    ASSERT_EQ(b2.bi_add(1, 200, 300, 0, 10, "a"), 0);
    try {
        // Within a contig the start must not fall; the message gives the previous start, then the
        // new one. The second block below does the same for contig numbers.
        b2.bi_add(1, 100, 150, 0, 20, "b");
        FAIL();
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Error: Read b is not sorted: 200 > 100 on refID 1\n");
    }
    ASSERT_EQ(b2.bi_add(3, 10, 20, 0, 30, "c"), 0);
    try {
        b2.bi_add(2, 10, 20, 0, 40, "d");
        FAIL();
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Error: Read d is not sorted: refID 3 > refID 2\n");
    }
}

TEST(BamIndexCompare, ConstantShiftIsEqualAnythingElseIsNot)
{
    BamIndex a("a.bai", 2);
    a.bins[0][4681] = {{0x10000, 0x10100}};
    a.bins[0][585] = {{0x20000, 0x30000}, {0x40000, 0x50000}};
    a.bins[0][BAI_PSEUDO_BIN] = {{0x10000, 0x50000}, {3, 0}};
    a.linear[0] = {0x10000, 0, 0x20000};
    a.n_no_coor = 4;
    BamIndex b("b.bai", 2);
    // A multiple of 1 << 16 changes the block address in an offset and leaves the position inside
    // the block alone, as when the same blocks sit further on in a file.
    const uint64_t shift = 7 << 16;
    b.bins = a.bins;
    // The pseudo-bin is left unshifted and the two indexes still compare equal, so its offsets are
    // not held to the common shift. The zero in the linear vector also stays zero, since it means
    // an empty window and not an offset.
    for (auto& [bin, chunks] : b.bins[0])
        if (bin != BAI_PSEUDO_BIN)
            for (Chunk& c : chunks) {
                c.begin += shift;
                c.end += shift;
            }
    b.linear[0] = {0x10000 + shift, 0, 0x20000 + shift};
    b.n_no_coor = 4;
    EXPECT_TRUE(BamIndex::compare(a, b, nullptr));

    // One chunk end now differs from the shift by one. In the printed text a has 0x40000 and
    // 0x50000, which are 262144 and 327680; b has these plus 458752, and one more on the end.
    b.bins[0][585][1].end += 1;
    char* buf = nullptr;
    size_t len = 0;
    // The buffer and its length are sure to be set once the stream is closed, so they are read
    // after fclose, and the buffer is released with free.
    FILE* out = open_memstream(&buf, &len);
    EXPECT_FALSE(BamIndex::compare(a, b, out));
    std::fclose(out);
    std::string text(buf, len);
    std::free(buf);
    EXPECT_EQ(text, "< imap[0][585][1] 262144 327680\n> imap[0][585][1] 720896 786433\n");

    BamIndex c("c.bai", 3);
    EXPECT_FALSE(BamIndex::compare(a, c, nullptr));
    // Takes back the chunk difference, so that the count of reads without a contig is the sole
    // thing left to differ.
    b.bins[0][585][1].end -= 1;
    b.n_no_coor = 5;
    EXPECT_FALSE(BamIndex::compare(a, b, nullptr));
}

TEST_F(BamIndexTest, SaveAndLoadGiveTheSameIndex)
{
    // The constructor with a contig count takes the path of the index itself, while the loading
    // one below takes the path of the BAM file and adds the ending. Contig 1 is left empty, so
    // that empty tables are saved and read back too.
    BamIndex a(dir.file("x.bam.bai").c_str(), 3);
    a.bins[0][4681] = {{0x10000, 0x10100}};
    a.bins[0][BAI_PSEUDO_BIN] = {{0x10000, 0x10100}, {1, 0}};
    a.bins[2][0] = {{5, 6}, {7, 8}};
    a.linear[0] = {0x10000};
    a.linear[2] = {0, 0, 5};
    a.n_no_coor = 9;
    a.finish();
    BamIndex b(dir.file("x.bam").c_str(), "0");
    expectSameIndex(a, b);
    EXPECT_EQ(b.path(), dir.file("x.bam"));

    // n_no_coor is optional on reading.
    std::string bytes = slurp(dir.file("x.bam.bai"));
    // The count is the last eight bytes of the file. Without them the load must still succeed and
    // give 0.
    spit(dir.file("y.bam.bai"), bytes.substr(0, bytes.size() - 8));
    BamIndex c(dir.file("y.bam").c_str(), "0");
    EXPECT_EQ(c.n_no_coor, 0u);
    EXPECT_EQ(c.bins[2].at(0), a.bins[2].at(0));
}

TEST_F(BamIndexTest, LoadFindsItsFileOrFailsAsItShould)
{
    BamIndex a(dir.file("s.bai").c_str(), 1);
    a.finish();
    // sample.bai serves sample.bam after sample.bam.bai fails to open.
    BamIndex found(dir.file("s.bam").c_str(), "0");
    EXPECT_EQ(found.n_ref, 1);
    BamIndex upper(dir.file("s.BAM").c_str(), "0");
    EXPECT_EQ(upper.n_ref, 1) << "the ending compares without case";

    // Without the .bam ending only the appended name is tried.
    std::rename(dir.file("s.bai").c_str(), dir.file("t.bai").c_str());
    try {
        BamIndex missing(dir.file("t.dat").c_str(), "0");
        FAIL();
    } catch (const InvalidArgument& e) {
        EXPECT_EQ(std::string(e.what()), "Error: Failed to load index file " + dir.file("t.dat.bai") +
                                             ", No such file or directory");
    }
    std::rename(dir.file("t.bai").c_str(), dir.file("t.bam.bai").c_str());

    struct Case {
        const char* what;
        std::string bytes;
        bool invalidArgument;
        const char* text;
    };
    std::string good = slurp(dir.file("t.bam.bai"));
    // Bytes 4 to 7 hold the contig count, lowest byte first. It was 1 and becomes 0x7F0000FF, a
    // positive number far beyond what the file can hold. The error must name offset 8, right after
    // the count.
    std::string hugeCount = good;
    hugeCount[4] = '\xff';
    hugeCount[7] = '\x7f';
    // A wrong magic is an InvalidArgument, since the file is not an index at all; a file that ends
    // too early or has an impossible count is a RuntimeError. The cut at 10 bytes falls inside the
    // first contig's bin count.
    const Case cases[] = {
        {"wrong magic", "BAI\2" + good.substr(4), true, "Incorrect bam index file format for file"},
        {"too short for the magic", "BA", false, "corrupted/truncated file at offset 2"},
        {"cut in the contigs", good.substr(0, 10), false, "corrupted/truncated file at offset"},
        {"a count beyond the file", hugeCount, false, "corrupted/truncated file at offset 8"},
        {"negative count", "BAI\1\xff\xff\xff\xff", false, "corrupted/truncated"},
    };
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bam = dir.file("c" + std::to_string(k++) + ".bam");
        spit(bam + ".bai", c.bytes);
        try {
            BamIndex idx(bam.c_str(), "0");
            FAIL();
        } catch (const InvalidArgument& e) {
            EXPECT_TRUE(c.invalidArgument);
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
        } catch (const RuntimeError& e) {
            EXPECT_FALSE(c.invalidArgument);
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("Failed to read index file " + bam + ".bai"),
                      std::string::npos);
        }
    }
}

TEST_F(BamIndexTest, BuiltIndexAnswersLikeSamtoolsIndex)
{
    REQUIRE_SAMTOOLS();
    std::string sam = randomSam(21, kContigs, 1500, 30);
    // Two directories let both copies keep the same file name, each with its own index beside it.
    // The BAM bytes are copied, so virtual offsets mean the same in both.
    std::filesystem::create_directory(dir.file("theirs"));
    std::filesystem::create_directory(dir.file("ours"));
    std::string src = makeBam(dir, "src", sam, false);
    std::string theirs = dir.file("theirs/a.bam");
    std::string ours = dir.file("ours/a.bam");
    capture("samtools sort -o " + testutil::quoted(theirs) + " " + testutil::quoted(src) + " 2>/dev/null");
    std::filesystem::copy_file(theirs, ours);
    capture("samtools index " + testutil::quoted(theirs));

    // Mode 2 builds from the file and saves ours/a.bam.bai.
    BamIndex built(ours.c_str(), "2");
    ASSERT_TRUE(std::filesystem::exists(ours + ".bai"));
    // samtools takes these counts from the pseudo-bin and the trailing count, so this checks both
    // as another program reads them.
    EXPECT_EQ(capture("samtools idxstats " + testutil::quoted(ours)),
              capture("samtools idxstats " + testutil::quoted(theirs)));
    // Regions near multiples of 16384 test the step from one window to the next. For instance
    // chr1:16384-16385, counted from one, is the last base of window 0 and the first of window 1.
    // The star asks for reads without a contig.
    std::vector<std::string> regions = {"chr1", "chr2:1-1000", "chr2:16000-17000", "chr1:30000-50000",
                                        "chr3:19990-20000", "chr1:16384-16385", "*"};
    for (const std::string& reg : regions)
        EXPECT_EQ(samtoolsView(ours, "'" + reg + "'"), samtoolsView(theirs, "'" + reg + "'"))
            << reg;

    // Their index loads and agrees with ours where the format fixes it.
    BamIndex loaded(theirs.c_str(), "0");
    EXPECT_EQ(loaded.n_ref, 3);
    EXPECT_EQ(loaded.n_no_coor, 30u);
    EXPECT_EQ(loaded.countReads(), built.countReads());
    EXPECT_EQ(BamIndex::unmappedOffset(loaded, 0), BamIndex::unmappedOffset(built, 0));
    // Ours saved and loaded again is the index we built.
    BamIndex reloaded(ours.c_str(), "0");
    expectSameIndex(built, reloaded);
}

TEST_F(BamIndexTest, IndexBuiltWhileWritingMatchesSamtools)
{
    REQUIRE_SAMTOOLS();
    std::string src = makeBam(dir, "src", randomSam(5, kContigs, 1200, 25), false);
    std::string sorted = dir.file("sorted.bam");
    capture("samtools sort -o " + testutil::quoted(sorted) + " " + testutil::quoted(src) + " 2>/dev/null");

    std::string out = dir.file("out.bam");
    {
        BAMImpl in(sorted.c_str());
        in.open("r");
        ASSERT_EQ(in.readHeader(), 0);
        BAMImpl w(out.c_str());
        w.open("w");
        w.setHeader(in.header());
        ASSERT_EQ(w.writeHeader(), 0);
        BamIndex idx((out + ".bai").c_str(), in.header()->n_targets);
        {
            // The builder starts at the offset after the header, where the first record will go.
            BamIndexHelper b(&idx, static_cast<uint64_t>(w.tell()));
            bam1_t* r = nullptr;
            while (in.readRecord(r) > 0) {
                // Room for the whole record is asked for before tell() is called, so that the
                // offset given to the builder is the one the record is then written at. The 36
                // bytes are BAM's four-byte record size and the 32 bytes of fixed fields.
                w.reserve(r->data_len + 36);
                // -1 is allowed because the first read without a contig returns it; -2 would mean
                // a record the index cannot hold.
                ASSERT_GE(b.bi_add(r->core.tid, r->core.pos, r->end, r->core.flag,
                                   static_cast<uint64_t>(w.tell()), bam1_qname(r)),
                          -1);
                ASSERT_GT(w.writeRecord(r), 0);
            }
            bam1_destroy(r);
            ASSERT_EQ(w.flush(0), 0);
            // Taken after the flush, when the last record's block is written, and before close()
            // ends the file.
            int64_t end = w.tell();
            ASSERT_EQ(w.close(), 0);
            // Closing adds the 28-byte empty block that ends a BGZF file. File positions sit above
            // the lower 16 bits, so adding 28 << 16 steps over that block and the mask clears the
            // position inside it. This gives the end offset a reader of the finished file arrives
            // at, which the exact comparison below depends on.
            b.finish((end + (28 << 16)) & ~int64_t(0xFFFF), false);
        }
        idx.finish();
    }
    EXPECT_EQ(shell("samtools quickcheck " + testutil::quoted(out)), 0);
    // samtools' index of the same file, next to a copy of it.
    std::filesystem::create_directory(dir.file("theirs"));
    std::string copy = dir.file("theirs/out.bam");
    // Indexing a copy keeps samtools from overwriting the index under test.
    std::filesystem::copy_file(out, copy);
    capture("samtools index " + testutil::quoted(copy));
    EXPECT_EQ(capture("samtools idxstats " + testutil::quoted(out)),
              capture("samtools idxstats " + testutil::quoted(copy)));
    for (const char* reg : {"chr1", "chr2:20000-30000", "chr3:1-50", "chr1:59000-60000", "*"})
        EXPECT_EQ(samtoolsView(out, testutil::quoted(reg)), samtoolsView(copy, testutil::quoted(reg)))
            << reg;

    // Building from the written file gives the same index as building while
    // writing it.
    BamIndex live(out.c_str(), "0");
    std::filesystem::remove(out + ".bai");
    testing::internal::CaptureStderr();
    // Mode 1 tries to load first and builds only if that fails. The index was removed above, so it
    // tries out.bam.bai, then out.bai, and the message and the new file both use the second name.
    BamIndex rebuilt(out.c_str(), "1");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Fail to load index file " + dir.file("out.bai") +
                  ". Build the index file automatically\n");
    EXPECT_TRUE(std::filesystem::exists(dir.file("out.bai"))) << "saved under the last candidate";
    expectSameIndex(live, rebuilt);
}

TEST_F(BamIndexTest, MergedPartBuildersEqualOneBuilder)
{
    REQUIRE_SAMTOOLS();
    std::string src = makeBam(dir, "src", randomSam(8, {{"c1", 100000}}, 2000, 10), false);
    std::string sorted = dir.file("sorted.bam");
    capture("samtools sort -o " + testutil::quoted(sorted) + " " + testutil::quoted(src) + " 2>/dev/null");
    uint64_t endOff = 0;
    std::vector<FedRecord> recs = recordsOf(sorted, &endOff);
    ASSERT_GT(recs.size(), 100u);
    size_t firstUnmapped = recs.size();
    for (size_t i = 0; i < recs.size(); ++i)
        if (recs[i].tid < 0) {
            firstUnmapped = i;
            break;
        }

    // The yardstick: one builder is fed the whole file in order. The merged parts must give
    // exactly the same index.
    BamIndex whole("w.bai", 1);
    {
        BamIndexHelper b(&whole, recs[0].off);
        for (const FedRecord& r : recs)
            b.bi_add(r.tid, r.beg, r.end, r.flag, r.off, "");
        b.finish(static_cast<int64_t>(endOff), false);
    }

    // Two shards of the contig and one of the unmapped reads, each with
    // offsets from 0 in its own part, merged with their shifts.
    size_t cut = firstUnmapped / 2;
    // Moves the cut forward past reads with the same start, so that the two shards do not share a
    // start position.
    while (cut < firstUnmapped && recs[cut].beg == recs[cut - 1].beg)
        ++cut;
    struct Part {
        size_t from, to;
    } parts[] = {{0, cut}, {cut, firstUnmapped}, {firstUnmapped, recs.size()}};
    BamIndex merged("m.bai", 1);
    {
        BamIndexHelper fin(&merged, recs[0].off);
        for (const Part& p : parts) {
            // Only the block address is taken off, because the position inside the block stays as
            // it is in a part written by itself. A record at 0x2A0035 gets the shift 0x2A0000 and
            // the part offset 0x35.
            uint64_t shift = recs[p.from].off & ~uint64_t(0xFFFF);
            // A part ends where the next one starts, and the last ends at the end of the file,
            // both in the part's own offsets.
            uint64_t partEnd = (p.to < recs.size() ? recs[p.to].off : endOff) - shift;
            int tid = recs[p.from].tid;
            // The start is rounded down to a 16384-base window, so 20000 becomes 16384. The max
            // turns the -1 of reads without a contig into 0 before rounding.
            BamIndexHelper part(tid, std::max(recs[p.from].beg, 0) & ~0x3FFF,
                                recs[p.from].off - shift);
            for (size_t i = p.from; i < p.to; ++i)
                part.bi_add(recs[i].tid, recs[i].beg, recs[i].end, recs[i].flag,
                            recs[i].off - shift, "");
            part.finish(static_cast<int64_t>(partEnd), true);
            // Adds the shift back while joining the part to the whole. The parts must be merged in
            // file order, as they are here.
            fin.mergeContig(part, tid < 0 ? -1 : tid, shift, true);
        }
        fin.finish(static_cast<int64_t>(endOff), false);
    }
    expectSameIndex(whole, merged);

    // A finished whole-file builder merged at a shift equals one fed with
    // shifted offsets.
    const uint64_t shift = uint64_t(1234) << 16;
    BamIndex other("o.bai", 1);
    BamIndex shifted("s.bai", 1);
    BamIndex viaIndex("v.bai", 1);
    {
        BamIndexHelper o(&other, recs[0].off);
        BamIndexHelper s(&shifted, recs[0].off + shift);
        for (size_t i = 0; i < firstUnmapped; ++i) {
            o.bi_add(recs[i].tid, recs[i].beg, recs[i].end, recs[i].flag, recs[i].off, "");
            s.bi_add(recs[i].tid, recs[i].beg, recs[i].end, recs[i].flag, recs[i].off + shift, "");
        }
        // The file was made with reads lacking a contig, so there is a record at firstUnmapped and
        // its offset ends the mapped part.
        uint64_t mappedEnd = recs[firstUnmapped].off;
        o.finish(static_cast<int64_t>(mappedEnd), false);
        s.finish(static_cast<int64_t>(mappedEnd + shift), false);
        BamIndexHelper v(&viaIndex, shift);
        // Takes over a finished builder for whole contigs, in contrast to mergeContig, which joins
        // the shards of one contig.
        v.mergeIndex(o, shift);
        v.finish(static_cast<int64_t>(mappedEnd + shift), false);
    }
    // The comparison ignores a constant shift, so this checks that bins and chunks are laid out
    // alike; any difference is printed to standard error.
    EXPECT_TRUE(BamIndex::compare(shifted, viaIndex, stderr));
}

TEST_F(BamIndexTest, ContigTooLongForTheIndexFailsSetIndex)
{
    std::string path = dir.file("h.bam");
    // The largest length accepted is (1 << 29) - 1; the next one is refused. The file is not
    // opened, and its path serves just for the error text.
    for (uint32_t len : {536870911u, 536870912u}) {
        bam_hdr_t* h = static_cast<bam_hdr_t*>(std::calloc(1, sizeof(bam_hdr_t)));
        h->n_targets = 1;
        h->target_name = static_cast<char**>(std::calloc(1, sizeof(char*)));
        h->target_name[0] = strdup("big");
        h->target_len = static_cast<uint32_t*>(std::calloc(1, sizeof(uint32_t)));
        h->target_len[0] = len;
        BAMImpl bam(path.c_str());
        bam.setHeader(h);
        testing::internal::CaptureStderr();
        if (len == 536870911u) {
            EXPECT_NO_THROW(bam.setIndex(new BamIndex("x.bai", 1)));
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        } else {
            try {
                bam.setIndex(new BamIndex("x.bai", 1));
                ADD_FAILURE();
            } catch (const RuntimeError& e) {
                EXPECT_EQ(std::string(e.what()), "Error: Failed to create bam index for BAM file " +
                                                     path + ", contig length out of range\n");
            }
            EXPECT_EQ(testing::internal::GetCapturedStderr(),
                      "Contig big length 536870912 is out of range for bam index\n");
        }
        bam_hdr_destroy(h);
        std::free(h);
    }
}

TEST_F(BamIndexTest, AllUnmappedFileHasOnlyTheNoCoordinateCount)
{
    REQUIRE_SAMTOOLS();
    // The last argument asks for an index as well, which is loaded next and removed further down,
    // so that our own build starts without one.
    std::string bam = makeBam(dir, "u", randomSam(2, kContigs, 0, 12), true);
    BamIndex theirs(bam.c_str(), "0");
    EXPECT_EQ(theirs.n_ref, 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(theirs.bins[i].empty());
    EXPECT_EQ(theirs.n_no_coor, 12u);
    // With no chunks on any contig there is no offset to give, so the result is -1, and it still
    // counts as exact.
    EXPECT_EQ(BamIndex::unmappedOffset(theirs, 0), std::make_pair(int64_t(-1), true));

    std::filesystem::remove(bam + ".bai");
    BamIndex ours(bam.c_str(), "2");
    EXPECT_EQ(ours.n_no_coor, 12u);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(ours.bins[i].empty());
    EXPECT_EQ(ours.countReads(), 12);
    EXPECT_EQ(capture("samtools idxstats " + testutil::quoted(bam)), "chr1\t60000\t0\t0\nchr2\t45000\t0\t0\n"
                                                                     "chr3\t20000\t0\t0\n*\t0\t0\t12\n");
}

TEST_F(BamIndexTest, PrintShowsBinsAndWindows)
{
    BamIndex a(dir.file("p.bam.bai").c_str(), 1);
    a.bins[0][4681] = {{0x10002, 0x20003}};
    a.linear[0] = {0x10002};
    a.finish();
    // This switch takes effect at the load that follows, and the second load, after unsetenv,
    // prints nothing. The switch for pseudo-bins differs in being read once per process.
    setenv("bam_index_print", "1", 1);
    testing::internal::CaptureStderr();
    BamIndex b(dir.file("p.bam").c_str(), "0");
    std::string text = testing::internal::GetCapturedStderr();
    unsetenv("bam_index_print");
    // Offsets are printed in decimal: 0x10002 is 65538 and 0x20003 is 131075.
    EXPECT_EQ(text, "n = 1\ni = 0\n    imap[0].size = 1\n        key = 4681 value = \n"
                    "        65538 131075\n    lmap[0].size() = 1\n        65538\n");
    testing::internal::CaptureStderr();
    BamIndex quiet(dir.file("p.bam").c_str(), "0");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(BamIndexTest, NoPseudoBinsWhenDisabled)
{
    REQUIRE_SAMTOOLS();
    if (!std::getenv("disable_bam_max_bin")) {
        // The switch is read at start-up: run this test again with it set.
        std::string log = dir.file("child.txt");
        // The child process has the variable set, so it skips this branch and runs the real checks
        // below. It does not start another child.
        int rc = shell("disable_bam_max_bin=1 VARIANT_TEST_TMP=" + testutil::quoted(dir.path()) + " " +
                       testutil::quoted(self()) + " --gtest_filter=BamIndexTest.NoPseudoBinsWhenDisabled >" +
                       testutil::quoted(log) + " 2>&1");
        EXPECT_EQ(rc, 0) << slurp(log);
        // The exit code alone is not enough, as a filter that matches no test also ends with 0.
        EXPECT_NE(slurp(log).find("[  PASSED  ] 1 test"), std::string::npos) << slurp(log);
        return;
    }
    ASSERT_TRUE(baiPseudoBinsDisabled());
    std::string bam = makeBam(dir, "d", randomSam(4, kContigs, 200, 7), false);
    std::string sorted = dir.file("d.sorted.bam");
    capture("samtools sort -o " + testutil::quoted(sorted) + " " + testutil::quoted(bam) + " 2>/dev/null");
    BamIndex idx(sorted.c_str(), "2");
    for (int i = 0; i < idx.n_ref; ++i)
        EXPECT_EQ(idx.bins[i].count(BAI_PSEUDO_BIN), 0u);
    // Mapped reads are counted in the pseudo-bin alone. Without it the 200 mapped reads are
    // missing from the total and the 7 without a contig remain.
    EXPECT_EQ(idx.countReads(), 7);
    // Without the metadata bin the unmapped tail is found by reading on
    // from the last chunk.
    BAMImpl h(sorted.c_str());
    h.open("r");
    ASSERT_EQ(h.readHeader(), 0);
    h.setIndex(new BamIndex(sorted.c_str(), "0"));
    EXPECT_FALSE(BamIndex::unmappedOffset(idx, 0).second);
    ASSERT_EQ(h.seekNoCoor(), 0);
    std::vector<std::string> tail;
    bam1_t* r = nullptr;
    while (h.readRecord(r) > 0)
        tail.push_back(dump(r, h.header()));
    bam1_destroy(r);
    std::vector<std::string> unplaced;
    // Keeps lines whose third column, the contig name, is a star. The read name is cut off first;
    // then the first star between tabs must sit at the first tab, right after the flag. For
    // "4\t*\t0" both searches give 1, while a star in a later column is found further on and does
    // not match.
    for (const std::string& l : samtoolsView(sorted))
        if (l.substr(l.find('\t') + 1).find("\t*\t") == l.substr(l.find('\t') + 1).find('\t'))
            unplaced.push_back(l);
    EXPECT_EQ(unplaced.size(), 7u);
    EXPECT_EQ(tail, unplaced);
}

// Random damage to an index file: loading fails with an error or gives an
// index whose queries stay in bounds.
TEST_F(BamIndexTest, RandomlyDamagedIndexFailsCleanly)
{
    // A small index that has each kind of content once: ordinary bins, a pseudo-bin, a linear
    // vector and the trailing count, so damage can strike any of them.
    BamIndex a(dir.file("g.bam.bai").c_str(), 2);
    a.bins[0][4681] = {{0x10000, 0x10100}, {0x20000, 0x20100}};
    a.bins[0][585] = {{0x30000, 0x30100}};
    a.bins[0][BAI_PSEUDO_BIN] = {{0x10000, 0x30100}, {3, 0}};
    a.bins[1][0] = {{0x40000, 0x40100}};
    a.linear[0] = {0x10000, 0x20000, 0x30000};
    a.n_no_coor = 2;
    a.finish();
    const std::string good = slurp(dir.file("g.bam.bai"));
    // The fixed seed repeats the same damage on each run, so a failing trial can be found again.
    std::mt19937 rng(99);
    for (int trial = 0; trial < 300; ++trial) {
        std::string bytes = good;
        // One trial in three cuts the file to a random shorter length, possibly zero. The others
        // keep the length and overwrite three random bytes, which may hit counts, offsets or the
        // magic.
        if (trial % 3 == 0) {
            bytes.resize(rng() % bytes.size());
        } else {
            for (int k = 0; k < 3; ++k)
                bytes[rng() % bytes.size()] = static_cast<char>(rng());
        }
        spit(dir.file("h.bam.bai"), bytes);
        try {
            BamIndex idx(dir.file("h.bam").c_str(), "0");
            std::vector<Chunk> out;
            // The range includes one contig number below and one above the valid ones. No result
            // is checked: a trial passes if it neither crashes nor throws anything but an
            // Exception.
            for (int tid = -1; tid <= idx.n_ref; ++tid)
                idx.queryChunks(tid, 0, 100000, out);
            idx.countReads();
            BamIndex::unmappedOffset(idx, 0);
            BamIndex::unmappedOffset(idx, 1);
        } catch (const Exception&) {
        }
    }
}
