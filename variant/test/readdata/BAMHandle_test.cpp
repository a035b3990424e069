// The region cursor against samtools, its continuation protocol and
// counters, the unmapped tail, and the factory that opens inputs by content.

#include "readdata/BAMHandle.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bamfile_fixture.h"
#include "base/Exception.h"
#include "readdata/BamIndex.h"
#include "readdata/BAMImpl.h"
#include "readdata/cram/cram_api.h"
#include "readdata/IOHandle.h"
#include "scratch.h"
#include "test_util.h"

using namespace bamfix;

namespace {

// A BAI index that counts the region queries made on it.
class CountingIndex : public BamIndex {
public:
    using BamIndex::BamIndex;
    int query2(int32_t tid, int32_t beg, int32_t end, std::vector<Chunk>& out) override
    {
        ++queries;
        return BamIndex::query2(tid, beg, end, out);
    }
    int queries = 0;
};

using Handle = std::unique_ptr<BAMHandle>;

// Opens a BAM with its index wrapped so that queries are counted.
Handle openCounting(const std::string& bam, CountingIndex** index)
{
    Handle h(BAMHandle::create(bam.c_str(), nullptr, false));
    EXPECT_NE(h->getHeader(), nullptr);
    *index = new CountingIndex(bam.c_str(), "0");
    h->setIndex(*index);
    return h;
}

// Delivers a window through the caller's loop.
std::vector<std::string> window(BAMHandle::FetchState& fs, int tid, int beg, int end, int minStart)
{
    std::vector<std::string> out;
    fs.fetch(tid, beg, end, minStart);
    while (fs.cur) {
        out.push_back(dump(fs.cur, fs.handle->header()));
        fs.next();
    }
    return out;
}

// samtools view of a region, keeping records that start at or after from
// (1-based) when from is given.
std::vector<std::string> samtoolsRegion(const std::string& bam, const std::string& contig, int beg1,
                                        int end1, int from = 0)
{
    std::vector<std::string> out;
    for (const std::string& l :
         samtoolsView(bam, contig + ":" + std::to_string(beg1) + "-" + std::to_string(end1))) {
        size_t t1 = l.find('\t'), t2 = l.find('\t', t1 + 1), t3 = l.find('\t', t2 + 1);
        if (std::atoi(l.substr(t3 + 1).c_str()) >= from)
            out.push_back(l);
    }
    return out;
}

std::string self() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

class BamHandleTest : public ::testing::Test {
protected:
    ScratchDir dir{"bamhandle"};

    // Sorted and indexed by samtools.
    std::string sortedBam(const std::string& name, const std::string& sam)
    {
        std::string raw = makeBam(dir, name + ".raw", sam, false);
        std::string bam = dir.file(name + ".bam");
        capture("samtools sort -o " + testutil::quoted(bam) + " " + testutil::quoted(raw) + " 2>/dev/null");
        capture("samtools index " + testutil::quoted(bam));
        return bam;
    }
};

const std::vector<Contig> kContigs = {{"chr1", 60000}, {"chr2", 45000}, {"chr3", 20000}};

// Reads at chosen places on c1 (100 kb) and c2, and three unplaced reads.
std::string edgeSam()
{
    std::string q50(50, 'I'), s50(50, 'A'), q60(60, 'I'), s60(60, 'C');
    auto read = [&](const char* name, const char* contig, int pos1, bool sixty) {
        return std::string(name) + "\t0\t" + contig + "\t" + std::to_string(pos1) + "\t30\t" +
               (sixty ? "60M" : "50M") + "\t*\t0\t0\t" + (sixty ? s60 : s50) + "\t" +
               (sixty ? q60 : q50) + "\n";
    };
    std::string sam = "@SQ\tSN:c1\tLN:100000\n@SQ\tSN:c2\tLN:100000\n";
    sam += read("a", "c1", 101, false);    // [100, 150)
    sam += read("b", "c1", 951, true);     // [950, 1010)
    sam += read("c", "c1", 1501, false);   // [1500, 1550)
    sam += read("e", "c1", 2951, false);   // [2950, 3000): ends where [3000, ...) begins
    sam += read("f", "c1", 5001, false);   // [5000, 5050)
    sam += read("g", "c2", 201, false);
    for (const char* u : {"u0", "u1", "u2"})
        sam += std::string(u) + "\t4\t*\t0\t0\t*\t*\t0\t0\t" + s50 + "\t" + q50 + "\n";
    return sam;
}

std::vector<std::string> names(const std::vector<std::string>& dumped)
{
    std::vector<std::string> out;
    for (const std::string& l : dumped)
        out.push_back(l.substr(0, l.find('\t')));
    return out;
}

// The names of the records of consecutive 1000-base windows over [from,
// to), each taking reads that start in it; the first takes those that
// start from firstMinStart on.
std::vector<std::string> windowNames(BAMHandle::FetchState& fs, int tid, int from, int to, int firstMinStart)
{
    std::vector<std::string> all;
    for (int beg = from; beg < to; beg += 1000) {
        std::vector<std::string> w = window(fs, tid, beg, beg + 1000, beg == from ? firstMinStart : beg);
        all.insert(all.end(), w.begin(), w.end());
    }
    return names(all);
}

// One record out of place ends a window and stops the reading there: the
// records after it on the contig must not vanish from a run that succeeds.
TEST_F(BamHandleTest, RecordOutOfPlaceThatEndsAWindowStopsTheRun)
{
    REQUIRE_SAMTOOLS();
    const std::string seq(50, 'A'), qual(50, 'I');
    auto line = [&](const char* name, int flag, const char* contig, int pos1) {
        return std::string(name) + "\t" + std::to_string(flag) + "\t" + contig + "\t" +
               std::to_string(pos1) + "\t30\t50M\t*\t0\t0\t" + seq + "\t" + qual + "\n";
    };
    const std::string head = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:100000\n";
    struct Case {
        const char* what;
        std::string stray;  // takes the place of x at 2001
    } cases[] = {
        {"unplaced record among placed ones", line("x", 4, "*", 0)},
        {"placed record far ahead", line("x", 0, "c1", 90001)},
    };
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string tail = line("b", 0, "c1", 3001) + line("c", 0, "c1", 4001);
        const std::string good = head + line("a", 0, "c1", 1001) + line("x", 0, "c1", 2001) + tail;
        const std::string bad = head + line("a", 0, "c1", 1001) + c.stray + tail;
        // Stored (level 0) blocks: both files have one layout, so the index
        // samtools makes for the sorted one serves the damaged one.
        const std::string g = dir.file("g" + std::to_string(k)), b = dir.file("b" + std::to_string(k));
        ++k;
        spit(g + ".sam", good);
        spit(b + ".sam", bad);
        for (const std::string& p : {g, b})
            capture("samtools view -b --output-fmt-option level=0 -o " + testutil::quoted(p + ".bam") +
                    " " + testutil::quoted(p + ".sam") + " 2>/dev/null");
        capture("samtools index -o " + testutil::quoted(b + ".bam.bai") + " " +
                testutil::quoted(g + ".bam"));
        CountingIndex* index = nullptr;
        Handle h = openCounting(b + ".bam", &index);
        auto fs = h->newFetchState();
        try {
            std::vector<std::string> got;
            for (int beg = 0; beg < 5000; beg += 1000)
                for (const std::string& r : window(*fs, 0, beg, beg + 1000, beg))
                    got.push_back(r.substr(0, r.find('\t')));
            ADD_FAILURE() << "no error; delivered " << got.size() << " records";
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find("is not sorted by coordinate"), std::string::npos)
                << e.what();
        }
    }
}

} // namespace

TEST_F(BamHandleTest, ConsecutiveWindowsReturnWhatSamtoolsReturns)
{
    REQUIRE_SAMTOOLS();
    std::string bam = sortedBam("w", randomSam(17, kContigs, 1500, 30));
    CountingIndex* index = nullptr;
    Handle h = openCounting(bam, &index);
    auto fs = h->newFetchState();
    for (size_t tid = 0; tid < kContigs.size(); ++tid) {
        SCOPED_TRACE(kContigs[tid].name);
        int before = index->queries;
        std::vector<std::string> all;
        for (int beg = 0; beg < kContigs[tid].len; beg += 1000) {
            std::vector<std::string> w = window(*fs, static_cast<int>(tid), beg, beg + 1000, beg);
            all.insert(all.end(), w.begin(), w.end());
            if (beg % 7000 == 3000) {  // a sample of windows, each against samtools
                EXPECT_EQ(w, samtoolsRegion(bam, kContigs[tid].name, beg + 1, beg + 1000, beg + 1))
                    << beg;
            }
        }
        EXPECT_EQ(all, samtoolsView(bam, kContigs[tid].name));
        EXPECT_EQ(index->queries - before, 1) << "continuation windows ask no index";
    }
    // The unmapped tail after the contigs.
    EXPECT_EQ(window(*fs, -1, 0, 0, 0), samtoolsView(bam, "'*'"));

    // Single windows with a fresh cursor: every record overlapping the
    // window, with the records that end exactly at its start.
    std::mt19937 rng(3);
    for (int k = 0; k < 12; ++k) {
        int tid = static_cast<int>(rng() % 3);
        int beg = static_cast<int>(rng() % static_cast<unsigned>(kContigs[tid].len - 2000));
        int len = 1 + static_cast<int>(rng() % 3000);
        auto one = h->newFetchState();
        EXPECT_EQ(window(*one, tid, beg, beg + len, 0),
                  samtoolsRegion(bam, kContigs[tid].name, std::max(beg, 1), beg + len))
            << tid << ":" << beg << "+" << len;
    }
}

TEST_F(BamHandleTest, CursorContinuesWindowsWithoutRereading)
{
    REQUIRE_SAMTOOLS();
    std::string bam = sortedBam("e", edgeSam());
    CountingIndex* index = nullptr;
    Handle h = openCounting(bam, &index);
    auto fs = h->newFetchState();
    BAMHandle::Stats& st = h->stats();

    EXPECT_EQ(names(window(*fs, 0, 0, 1000, 0)), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(st.dropped, 1) << "c ended the window";
    EXPECT_EQ(index->queries, 1);
    // "c" ended the first window; the next starts with it without a read.
    int64_t records = st.records;
    fs->fetch(0, 1000, 2000, 1000);
    ASSERT_NE(fs->cur, nullptr);
    EXPECT_STREQ(bam1_qname(fs->cur), "c");
    EXPECT_EQ(st.records, records);
    EXPECT_EQ(index->queries, 1);
    fs->next();
    EXPECT_EQ(fs->cur, nullptr) << "b reaches into the window but starts before minStart";
    EXPECT_EQ(names(window(*fs, 0, 2000, 3000, 2000)), (std::vector<std::string>{"e"}));

    // A record whose end equals the window's start is delivered unless it
    // starts before minStart.
    auto fresh = h->newFetchState();
    EXPECT_EQ(names(window(*fresh, 0, 3000, 4000, 0)), (std::vector<std::string>{"e"}));
    EXPECT_TRUE(window(*fresh, 0, 3000, 4000, 3000).empty());

    // Past the last record of c1: nothing, no error; c2 then asks the index.
    int q = index->queries;
    EXPECT_TRUE(window(*fs, 0, 90000, 91000, 90000).empty());
    EXPECT_EQ(names(window(*fs, 1, 0, 1000, 0)), (std::vector<std::string>{"g"}));
    EXPECT_GT(index->queries, q);

    // The unmapped tail in two batches: the second continues where the
    // caller stopped instead of seeking back.
    fs->fetch(-1, 0, 0, 0);
    ASSERT_NE(fs->cur, nullptr);
    EXPECT_STREQ(bam1_qname(fs->cur), "u0");
    fs->next();
    EXPECT_STREQ(bam1_qname(fs->cur), "u1");
    int64_t seeks = st.seeks;
    EXPECT_EQ(names(window(*fs, -1, 0, 0, 0)), (std::vector<std::string>{"u1", "u2"}));
    EXPECT_EQ(st.seeks, seeks);
    EXPECT_TRUE(window(*fs, -1, 0, 0, 0).empty());
    // Back to a contig after the tail.
    EXPECT_EQ(names(window(*fs, 0, 1400, 1600, 0)), (std::vector<std::string>{"c"}));
}

// Long reads span many windows in which no read starts: each window ends
// on a record beyond it, on the last chunk or on the file's end, and the
// next one goes on from there instead of asking the index again, which
// would read the long records from their start for every window.
TEST_F(BamHandleTest, LongReadsAcrossWindowsAreReadOnce)
{
    REQUIRE_SAMTOOLS();
    auto read = [](const char* name, const char* contig, int pos1, int len) {
        return std::string(name) + "\t0\t" + contig + "\t" + std::to_string(pos1) + "\t30\t" +
               std::to_string(len) + "M\t*\t0\t0\t" + std::string(static_cast<size_t>(len), 'A') + "\t" +
               std::string(static_cast<size_t>(len), 'I') + "\n";
    };
    std::string sam = "@SQ\tSN:c1\tLN:100000\n@SQ\tSN:c2\tLN:100000\n";
    sam += read("L1", "c1", 1, 20000) + read("L2", "c1", 11, 20000) + read("s", "c1", 25001, 50);
    sam += read("L3", "c2", 1, 20000) + read("L4", "c2", 5, 20000); // the file ends with them
    std::string bam = sortedBam("long", sam);
    CountingIndex* index = nullptr;
    Handle h = openCounting(bam, &index);
    auto fs = h->newFetchState();
    BAMHandle::Stats& st = h->stats();
    for (int tid : {0, 1}) {
        const char* contig = tid ? "c2" : "c1";
        SCOPED_TRACE(contig);
        const int queries = index->queries;
        const int64_t records = st.records;
        // A shard starting inside the long reads: they start before it.
        EXPECT_EQ(windowNames(*fs, tid, 5000, 30000, 5000),
                  tid ? std::vector<std::string>{} : std::vector<std::string>{"s"});
        EXPECT_EQ(index->queries - queries, 1);
        EXPECT_LE(st.records - records, 4);
    }
}

// A SAM line of a read on c1 with random bases and qualities: such records
// fill whole compressed blocks, so the index keeps their bins apart.
static std::string randomRead(uint64_t& seed, const std::string& name, int pos1, int len)
{
    auto next = [&seed](int n) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<int>((seed >> 33) % static_cast<uint64_t>(n));
    };
    std::string seq, qual;
    for (int i = 0; i < len; ++i) {
        seq += "ACGT"[next(4)];
        qual += static_cast<char>('!' + next(40));
    }
    return name + "\t0\tc1\t" + std::to_string(pos1) + "\t30\t" + std::to_string(len) + "M\t*\t0\t0\t" + seq +
           "\t" + qual + "\n";
}

// A window whose chunks end with the last record it hands out: the next
// windows read on from there and still find the reads that start later.
TEST_F(BamHandleTest, WindowsAfterOneEndingOnItsLastChunkKeepTheLaterReads)
{
    REQUIRE_SAMTOOLS();
    uint64_t seed = 99;
    auto read = [&](const std::string& name, int pos1, int len) { return randomRead(seed, name, pos1, len); };
    // L crosses a 16 kb bin boundary; the s reads lie in a 16 kb bin that
    // none of the first windows asks for, so their chunks end with L.
    std::string sam = "@SQ\tSN:c1\tLN:100000\n" + read("L", 1, 20000);
    for (int k = 0; k < 5; ++k)
        sam += read("s" + std::to_string(k), 33001 + 100 * k, 15000);
    std::string bam = sortedBam("lastchunk", sam);
    CountingIndex* index = nullptr;
    Handle h = openCounting(bam, &index);
    auto fs = h->newFetchState();
    EXPECT_EQ(windowNames(*fs, 0, 17000, 50000, 0),
              (std::vector<std::string>{"L", "s0", "s1", "s2", "s3", "s4"}));
}

// A window that meets a record beyond it right after a seek over records of
// no chunk of its own: those lie after the window and before that record,
// and the next windows must still read them.
TEST_F(BamHandleTest, RecordsSkippedBeforeOneBeyondTheWindowReachLaterWindows)
{
    REQUIRE_SAMTOOLS();
    uint64_t seed = 7;
    auto read = [&](const std::string& name, int pos1, int len) { return randomRead(seed, name, pos1, len); };
    // a: in the window's 16 kb bin; g: in the next 16 kb bin, which the
    // window does not ask for; z: a long read in a 1 Mb bin it does ask for,
    // starting after the g reads.
    std::string sam = "@SQ\tSN:c1\tLN:200000\n";
    for (int k = 0; k < 3; ++k)
        sam += read("a" + std::to_string(k), 16501 + 100 * k, 15000);
    for (int k = 0; k < 6; ++k)
        sam += read("g" + std::to_string(k), 33001 + 100 * k, 15000);
    sam += read("z", 60001, 80000);
    std::string bam = sortedBam("jump", sam);
    CountingIndex* index = nullptr;
    Handle h = openCounting(bam, &index);
    auto fs = h->newFetchState();
    EXPECT_EQ(windowNames(*fs, 0, 17000, 61000, 0),
              (std::vector<std::string>{"a0", "a1", "a2", "g0", "g1", "g2", "g3", "g4", "g5", "z"}));
}

TEST_F(BamHandleTest, UnmappedTailWithAndWithoutMappedReads)
{
    REQUIRE_SAMTOOLS();
    // Only unplaced reads: the cursor starts at the first record.
    std::string onlyUnmapped = sortedBam("u", randomSam(1, kContigs, 0, 9));
    Handle h(BAMHandle::create(onlyUnmapped.c_str(), nullptr, true));
    ASSERT_NE(h->getHeader(), nullptr);
    EXPECT_EQ(h->countReads(), 9);
    EXPECT_TRUE(h->canCountReads());
    auto fs = h->newFetchState();
    EXPECT_EQ(window(*fs, -1, 0, 0, 0), samtoolsView(onlyUnmapped));
    // A contig window on it finds nothing.
    EXPECT_TRUE(window(*fs, 1, 0, 5000, 0).empty());

    // No unplaced reads: positioned at the end of the data.
    std::string noUnmapped = sortedBam("m", randomSam(2, kContigs, 40, 0));
    Handle m(BAMHandle::create(noUnmapped.c_str(), nullptr, true));
    ASSERT_NE(m->getHeader(), nullptr);
    ASSERT_EQ(m->seekNoCoor(), 0);
    bam1_t* r = nullptr;
    EXPECT_EQ(m->readRecord(r), 0);
    bam1_destroy(r);
    EXPECT_TRUE(window(*m->newFetchState(), -1, 0, 0, 0).empty());
    int64_t total = 0;
    for (const std::string& l : lines(capture("samtools idxstats " + testutil::quoted(noUnmapped)))) {
        size_t t1 = l.find('\t'), t2 = l.find('\t', t1 + 1), t3 = l.find('\t', t2 + 1);
        total += std::atol(l.substr(t2 + 1).c_str()) + std::atol(l.substr(t3 + 1).c_str());
    }
    EXPECT_GT(total, 120);
    EXPECT_EQ(m->countReads(), total) << "the idxstats total";
}

TEST_F(BamHandleTest, FileCutAtABlockBoundaryAfterOpeningFailsTheWindow)
{
    REQUIRE_SAMTOOLS();
    // The file shrinks under an open handle: the cut ends cleanly between
    // blocks, so only the index shows the last contig's tail is missing.
    struct Case {
        const char* name;
        int unplaced;
        int windowSize;
    };
    const Case cases[] = {
        {"unplaced tail, one window", 30, 20000},
        {"unplaced tail, consecutive windows", 30, 2000},
        {"no unplaced tail, one window", 0, 20000},
        {"no unplaced tail, consecutive windows", 0, 2000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bam = sortedBam("cut" + std::to_string(c.unplaced) + "_" + std::to_string(c.windowSize),
                                    randomSam(23, kContigs, 1500, c.unplaced));
        Handle h(BAMHandle::create(bam.c_str(), nullptr, true));
        ASSERT_NE(h->getHeader(), nullptr);
        const auto* bai = dynamic_cast<const BamIndex*>(h->index());
        ASSERT_NE(bai, nullptr);
        auto fs = h->newFetchState();
        EXPECT_FALSE(window(*fs, 0, 0, 1000, 0).empty());

        // The last block that starts before the end of chr3's records.
        const int64_t endBlock = static_cast<int64_t>(bai->contigDataEnd(2) >> 16);
        int64_t cut = -1;
        for (int64_t s : testutil::bgzfBlockStarts(bam))
            if (s < endBlock || (s == endBlock && (bai->contigDataEnd(2) & 0xffff) != 0))
                cut = s;
        ASSERT_GT(cut, static_cast<int64_t>(bai->contigDataEnd(1) >> 16));
        ASSERT_EQ(truncate(bam.c_str(), cut), 0);

        try {
            for (int beg = 0; beg < kContigs[2].len; beg += c.windowSize)
                window(*fs, 2, beg, beg + c.windowSize, beg);
            ADD_FAILURE() << "the cut file read as whole";
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find("truncated"), std::string::npos) << e.what();
        }
    }
}

TEST_F(BamHandleTest, FactoryOpensByContentAndLoadsTheIndex)
{
    REQUIRE_SAMTOOLS();
    std::string bam = sortedBam("f", edgeSam());
    Handle h(BAMHandle::create(bam.c_str(), nullptr, true));
    EXPECT_EQ(h->format(), "BAM");
    ASSERT_NE(dynamic_cast<BamIndex*>(h->index()), nullptr);
    EXPECT_STREQ(h->indexSuffix(), ".bai");
    EXPECT_EQ(h->eofMarkerSize(), 28);

    // Over an open stream; the format name decides.
    Handle s(BAMHandle::createFromStream(openIOHandle(bam.c_str(), "r"), bam.c_str(), "bam",
                                         nullptr, true));
    EXPECT_EQ(dumpAll(*s), samtoolsView(bam));

    // Without its index: loading fails, or the handle has none.
    std::string bare = dir.file("bare.bam");
    std::filesystem::copy_file(bam, bare);
    try {
        Handle x(BAMHandle::create(bare.c_str(), nullptr, true));
        FAIL();
    } catch (const InvalidArgument& e) {
        EXPECT_EQ(std::string(e.what()), "Error: Failed to load index file " + bare + ".bai or " +
                                             dir.file("bare.bai") + ", No such file or directory");
    }
    Handle noIndex(BAMHandle::create(bare.c_str(), nullptr, false));
    EXPECT_EQ(noIndex->index(), nullptr);
    ASSERT_NE(noIndex->getHeader(), nullptr);
    try {
        noIndex->newFetchState()->fetch(0, 0, 1000, 0);
        FAIL();
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()), "Error: Index not loaded for BAM file " + bare + "\n");
    }

    std::string missing = dir.file("missing.bam");
    try {
        Handle x(BAMHandle::create(missing.c_str(), nullptr, false));
        FAIL();
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Error: Failed to open " + missing + ": No such file or directory\n");
    }
}

TEST_F(BamHandleTest, CramInputsAreRecognisedAndOpenedAsCram)
{
    std::string cram = dir.file("x.cram");
    spit(cram, std::string("CRAM\3\0", 6) + std::string(40, 'z'));
    EXPECT_EQ(is_cram_file(cram.c_str()), 1);
    try {
        Handle x(BAMHandle::create(cram.c_str(), nullptr, true));
        FAIL();
    } catch (const InvalidArgument& e) {
        EXPECT_STREQ(e.what(), "Error: cram input needs reference");
    }
    // A damaged file is opened by the CRAM reader, which says what it is.
    const std::string opening = "Error: Failed to open cram file " + cram + ": ";
    try {
        Handle x(BAMHandle::create(cram.c_str(), nullptr, false));
        FAIL();
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()).rfind(opening, 0), 0u) << e.what();
    }
    try {
        Handle x(BAMHandle::createFromStream(openIOHandle(cram.c_str(), "r"), cram.c_str(), "Cram",
                                             nullptr, false));
        FAIL();
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()).rfind(opening, 0), 0u) << e.what();
    }

    // Shorter than 26 bytes: BAM whatever it starts with.
    std::string shortFile = dir.file("short.cram");
    spit(shortFile, "CRAM" + std::string(10, 'z'));
    EXPECT_EQ(is_cram_file(shortFile.c_str()), 0);
    Handle b(BAMHandle::create(shortFile.c_str(), nullptr, false));
    EXPECT_EQ(b->format(), "BAM");
    EXPECT_EQ(b->readHeader(), -1);
    EXPECT_EQ(is_cram_file(dir.file("none").c_str()), 0);
}

TEST_F(BamHandleTest, ValidRecordChecksContigsAndName)
{
    RecDel del;
    bam_hdr_t hdr{};
    hdr.n_targets = 2;
    BAMImpl h(dir.file("v.bam").c_str());
    h.setHeader(&hdr);
    Rec r(bam1_init());
    ASSERT_EQ(bam1_set(r.get(), "read", 4, 0, 1, 10, 20, 30, 0, nullptr, 1, 5, 0, 0, "", nullptr, 0,
                       nullptr),
              0);
    EXPECT_TRUE(h.validRecord(r.get()));
    struct {
        const char* what;
        void (*spoil)(bam1_t*);
    } cases[] = {
        {"tid below -1", [](bam1_t* b) { b->core.tid = -2; }},
        {"mtid below -1", [](bam1_t* b) { b->core.mtid = -2; }},
        {"tid past the contigs", [](bam1_t* b) { b->core.tid = 2; }},
        {"mtid past the contigs", [](bam1_t* b) { b->core.mtid = 2; }},
        {"data shorter than the name", [](bam1_t* b) { b->data_len = 3; }},
        {"NUL inside the name", [](bam1_t* b) { b->data[1] = 0; }},
        {"no NUL at the end", [](bam1_t* b) { b->data[4] = 'x'; }},
    };
    for (const auto& c : cases) {
        Rec copy(bam1_dup(r.get()));
        c.spoil(copy.get());
        EXPECT_FALSE(h.validRecord(copy.get())) << c.what;
    }
    h.setHeader(nullptr);
    Rec far(bam1_dup(r.get()));
    far->core.tid = 7;
    EXPECT_TRUE(h.validRecord(far.get())) << "without header contigs are not checked";
    (void)del;
}

TEST_F(BamHandleTest, StatisticsLineWithDumpStat)
{
    REQUIRE_SAMTOOLS();
    if (!std::getenv("BAMCACHE_DUMPSTAT")) {
        // Read once per process: run this test again with it set.
        std::string log = dir.file("child.txt");
        int rc =
            shell("BAMCACHE_DUMPSTAT=1 VARIANT_TEST_TMP=" + testutil::quoted(dir.path()) + " " +
                  testutil::quoted(self()) + " --gtest_filter=BamHandleTest.StatisticsLineWithDumpStat >" +
                  testutil::quoted(log) + " 2>&1");
        std::string out = slurp(log);
        EXPECT_EQ(rc, 0) << out;
        EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
        // Here the switch is off: nothing is printed.
        std::string bam = sortedBam("s", edgeSam());
        testing::internal::CaptureStderr();
        {
            Handle h(BAMHandle::create(bam.c_str(), nullptr, true));
            h->getHeader();
            window(*h->newFetchState(), 0, 0, 1000, 0);
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        return;
    }
    std::string bam = sortedBam("s", edgeSam());
    testing::internal::CaptureStderr();
    {
        Handle h(BAMHandle::create(bam.c_str(), nullptr, true));
        ASSERT_NE(h->getHeader(), nullptr);
        window(*h->newFetchState(), 0, 0, 1000, 0);
        Handle clone(h->reopen());
        clone->setHeader(h->header());
        auto cfs = clone->newFetchState();
        window(*cfs, 0, 0, 1000, 0);
        window(*cfs, 0, 1000, 2000, 1000);
        cfs.reset();
        clone.reset();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "a clone only adds to its parent";
        testing::internal::CaptureStderr();
    }
    std::string err = testing::internal::GetCapturedStderr();
    // Primary: one fill, a b read, c dropped. Clone: the same after one
    // seek into the records' block, then c from the parked buffer and e
    // dropped.
    EXPECT_EQ(err, "stat: total 3/1/1 fills/seeks/fseeks 7/0/3/0 records/skipped/dropped/fetched " +
                       bam + "\n");
}
