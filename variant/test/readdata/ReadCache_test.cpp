/*
 * Runs ReadCache over small BAM files built from SAM text and checks which reads come out, in what
 * order and from which input. The usual path is setContig, then fill to load a window, then
 * getReads to take the reads overlapping a range and drop the expired ones; unplaced reads go
 * through loadNoCoor and getAllReads instead. Small filter and transform classes drop, replace,
 * move, enlarge or count reads on the way, so that the tests can tell when each stage ran and who
 * frees what. Handle counters and cache sizes show whether a window was read on from the last one
 * or fetched by a new index query. The fixtures own the files and handles, while the caches only
 * get raw handle pointers.
 */
#include "readdata/ReadCache.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/Exception.h"
#include "bamfile_fixture.h"
#include "readdata/BAMImpl.h"
#include "readdata/BamHeader.h"
#include "readdata/ReadFilter.h"
#include "readdata/bam_record.h"
#include "readdata/Read.h"
#include "test_util.h"

namespace {

using ContigList = std::vector<std::pair<std::string, int>>;

// One SAM line with as many bases as the CIGAR reads; pos is 0-based, -1
// for none.
std::string samLine(const std::string& name, int flag, const std::string& contig, int pos,
                    const std::string& cigar, const std::string& mate = "*", int mpos = -1,
                    const std::string& rg = "g")
{
    // Only operations that consume read bases add to n, and len restarts after each operation:
    // 5M100N5M gives 5, skips 100, then adds 5, so 10 bases. Sequence and qualities must both have
    // this length to fit the CIGAR.
    int n = 0, len = 0;
    for (char ch : cigar) {
        if (ch >= '0' && ch <= '9') {
            len = len * 10 + (ch - '0');
            continue;
        }
        if (ch == 'M' || ch == 'I' || ch == 'S' || ch == '=' || ch == 'X')
            n += len;
        len = 0;
    }
    // A lone * has no digits, so the loop leaves n at 0; such a read gets 4 bases instead of an
    // empty sequence.
    if (cigar == "*")
        n = 4;
    std::ostringstream s;
    // SAM positions are 1-based, so adding 1 turns -1 into 0, the SAM value for no position.
    s << name << "\t" << flag << "\t" << contig << "\t" << pos + 1 << "\t30\t" << cigar << "\t"
      << mate << "\t" << mpos + 1 << "\t0\t" << std::string(static_cast<size_t>(n), 'A') << "\t"
      << std::string(static_cast<size_t>(n), 'I');
    // An empty rg leaves the tag out altogether, which ReadsWithoutReadGroupFail relies on.
    if (!rg.empty())
        s << "\tRG:Z:" << rg;
    return s.str();
}

// The order of the contigs sets their numbers in that input, which is what the renumbering test
// plays on. The default read group g matches the default of samLine, so the two can be used
// together without naming one.
std::string samHeader(const ContigList& contigs, const std::string& rgLines = "@RG\tID:g\tSM:s\n")
{
    std::string h = "@HD\tVN:1.6\tSO:coordinate\n";
    for (const auto& [n, len] : contigs)
        h += "@SQ\tSN:" + n + "\tLN:" + std::to_string(len) + "\n";
    return h + rgLines;
}

class ReadCacheTest : public ::testing::Test {
protected:
    void SetUp() override { REQUIRE_SAMTOOLS(); }

    // Makes an indexed BAM from the SAM text and opens it.
    void addInput(const std::string& sam)
    {
        const std::string name = "in" + std::to_string(paths.size());
        // The n-th call makes input n, so paths[i], handles[i] and a read's input number i agree.
        // The corrupt mate test uses this to predict the file name in the message.
        paths.push_back(bamfix::makeBam(dir, name, sam, true));
        owned.emplace_back(BAMHandle::create(paths.back().c_str(), nullptr, true));
        handles.push_back(owned.back().get());
    }

    static std::vector<std::string> names(const std::vector<Read*>& reads)
    {
        std::vector<std::string> out;
        for (const Read* r : reads)
            out.push_back(r->name);
        return out;
    }

    // Every read of the contig through windows of step bases, as a walker
    // would take them.
    static std::vector<std::string> walkContig(ReadCache& c, const char* contig, uint32_t len,
                                               uint32_t step)
    {
        // Each entry is name@pos#input, with a trailing u for an unmapped read. The suffix keeps a
        // placed unmapped read apart from a mapped mate that has the same name, position and
        // input.
        std::vector<std::string> out;
        EXPECT_NE(c.setContig(contig), nullptr);
        for (uint32_t beg = 0; beg < len; beg += step) {
            // The window must be loaded before it is walked, as getReads returns nothing beyond
            // the loaded end. A read at 990 of 50 bases comes back in windows 0-1000 and
            // 1000-2000; only the first has pos >= beg, so it is listed once.
            c.fill(beg, beg + step);
            std::vector<Read*> reads;
            c.getReads(beg, beg + step, 0, reads);
            for (const Read* r : reads)
                if (r->pos >= beg) // count each read once, at its start
                    out.push_back(std::string(r->name) + "@" + std::to_string(r->pos) + "#" +
                                  std::to_string(r->input) + (r->flag & BAM_FUNMAP ? "u" : ""));
        }
        return out;
    }

    // Members are destroyed in reverse order, so the handles go before the scratch directory that
    // holds their files. A cache local to a test body is gone before both.
    ScratchDir dir{"rcache"};
    std::vector<std::string> paths;
    std::vector<std::unique_ptr<BAMHandle>> owned;
    std::vector<BAMHandle*> handles;
};

// The three inputs interleave: input 1 starts first at 50, input 2 falls between the others at
// 250, and t ties at 200 in inputs 0 and 1. Both copies of t must come out, input 0 first, since
// merging does not remove duplicates.
TEST_F(ReadCacheTest, MergesInputsInPositionOrderWithTiesToTheLowerInput)
{
    const ContigList contigs = {{"c1", 10000}};
    // t is the same record in both inputs.
    addInput(samHeader(contigs) + samLine("a1", 0, "c1", 100, "10M") + "\n" +
             samLine("t", 0, "c1", 200, "10M") + "\n" + samLine("a2", 0, "c1", 400, "10M") + "\n");
    addInput(samHeader(contigs) + samLine("b1", 0, "c1", 50, "10M") + "\n" +
             samLine("t", 0, "c1", 200, "10M") + "\n" + samLine("b2", 0, "c1", 300, "10M") + "\n");
    addInput(samHeader(contigs) + samLine("c1r", 0, "c1", 250, "10M") + "\n");
    ReadCache cache(handles);
    EXPECT_EQ(walkContig(cache, "c1", 10000, 1000),
              (std::vector<std::string>{"b1@50#1", "a1@100#0", "t@200#0", "t@200#1", "c1r@250#2",
                                        "b2@300#1", "a2@400#0"}));
}

TEST_F(ReadCacheTest, ManyInputsYieldEveryRecordOnceInOrder)
{
    const std::vector<bamfix::Contig> contigs = {{"c1", 60000}, {"c2", 30000}};
    size_t total = 0;
    for (unsigned seed = 1; seed <= 3; ++seed) {
        const std::string sam = bamfix::randomSam(seed, contigs, 150, 0);
        addInput(sam);
        // Adds 1 for each record line and 0 for header lines, which start with @. The later
        // comparison with seen needs the records to be placed on c1 or c2, as the walks meet no
        // others.
        for (const std::string& l : bamfix::lines(sam))
            total += l[0] != '@';
    }
    ReadCache cache(handles);
    size_t seen = 0;
    for (const auto& [name, len] : {std::pair<const char*, uint32_t>{"c1", 60000}, {"c2", 30000}}) {
        std::vector<std::string> got = walkContig(cache, name, len, 1000);
        seen += got.size();
        uint32_t last = 0;
        for (const std::string& g : got) {
            // The entry looks like name@pos#input; stoul stops at the #, so only the position is
            // parsed.
            const uint32_t pos = static_cast<uint32_t>(std::stoul(g.substr(g.find('@') + 1)));
            EXPECT_LE(last, pos) << g;
            last = pos;
        }
        // Sorting comes after the order check, since it destroys the walk order. It puts equal
        // entries side by side, which is what adjacent_find needs to see a read delivered twice.
        std::sort(got.begin(), got.end());
        EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end());
    }
    EXPECT_EQ(seen, total);
    EXPECT_EQ(cache.estimateReadCount(), static_cast<int64_t>(total));
}

// One input with a 50M read every 100 bases.
class ReadCacheWindows : public ReadCacheTest {
protected:
    void SetUp() override
    {
        ReadCacheTest::SetUp();
        // A skip inside the base SetUp only returns from that function, so without this check the
        // code would go on to build a BAM.
        if (IsSkipped())
            return;
        std::string sam = samHeader({{"c1", 100000}});
        for (int p = 0; p < 40000; p += 100)
            sam += samLine("r" + std::to_string(p), 0, "c1", p, "50M") + "\n";
        addInput(sam);
        // The cache belongs to the derived fixture, so it is destroyed before the handles in the
        // base that it points to.
        cache = std::make_unique<ReadCache>(handles);
        ASSERT_NE(cache->setContig("c1"), nullptr);
    }
    // Returns the live counters by reference. A test that wants a difference has to copy them
    // first, as with before and mid.
    BAMHandle::Stats& stats() { return handles[0]->stats(); }
    std::unique_ptr<ReadCache> cache;
};

// Walks the three outcomes of a forward fill. Reading on costs no seek but passes over the reads
// in between; a query costs a seek and skips them. From a loaded end of 10000 the limit is 10000 +
// 8192 = 18192, so 20000 needs a query.
TEST_F(ReadCacheWindows, ContinuesNearbyWindowsAndQueriesTheIndexForFarOnes)
{
    cache->fill(0, 2000);
    EXPECT_EQ(cache->winEnd(), 2000u);
    EXPECT_EQ(cache->size(), 20u);
    const BAMHandle::Stats before = stats();

    // 9000 < 2000 + 8192: read on from 2000, skipping what ends by 9000.
    cache->fill(9000, 10000);
    EXPECT_EQ(stats().seeks, before.seeks);
    EXPECT_EQ(stats().skipped - before.skipped, 70); // r2000 .. r8900
    EXPECT_EQ(cache->size(), 20u + 10u);             // r9000 .. r9900 added, nothing removed
    std::vector<Read*> got;
    EXPECT_EQ(cache->getReads(9000, 10000, 0, got), 10u);
    EXPECT_EQ(got.front()->pos, 9000u);
    EXPECT_EQ(cache->size(), 10u); // the expired reads left during the walk

    // Far ahead: a fresh index query, nothing between read into the cache.
    const BAMHandle::Stats mid = stats();
    cache->fill(20000, 21000);
    EXPECT_GT(stats().seeks, mid.seeks);
    // The query may start somewhat before the window, so the test sets a bound rather than an
    // exact count: reading on would have passed r10000 to r19900, 100 reads, before the 10 wanted.
    EXPECT_LT(stats().records - mid.records, 80); // not the 100 reads in between
    got.clear();
    EXPECT_EQ(cache->getReads(20000, 21000, 0, got), 10u);
    EXPECT_EQ(std::string(got.front()->name), "r20000");
}

// Going back cannot be served from the input's current place, so the window is loaded afresh and
// the reads of 5000-6000 are gone. Fill decides what is loaded and getReads what is dropped, which
// is why the size is checked after both.
TEST_F(ReadCacheWindows, BackwardFillReloadsAndGetReadsTrims)
{
    cache->fill(5000, 6000);
    EXPECT_EQ(cache->size(), 10u);
    cache->fill(1050, 2000);
    EXPECT_EQ(cache->winBeg(), 1050u);
    EXPECT_EQ(cache->winEnd(), 2000u);
    // r1000 ends at the window start: loaded, then dropped by the first walk.
    EXPECT_EQ(cache->size(), 10u);
    std::vector<Read*> got;
    // Ends are exclusive: r1000 covers 1000 to 1049, so its end 1050 does not overlap a range
    // starting there. That leaves r1100 to r1900, 9 reads.
    EXPECT_EQ(cache->getReads(1050, 2000, 0, got), 9u);
    EXPECT_EQ(std::string(got.front()->name), "r1100");
    EXPECT_EQ(cache->size(), 9u);

    // A range beyond the loaded end returns 0, leaves the list and the cache.
    got.assign(1, nullptr);
    // This window lies inside the loaded 1050-2000, so nothing is added or removed. The null entry
    // put in the list shows that an early return does not clear what the caller had there.
    cache->fill(1500, 2000);
    EXPECT_EQ(cache->getReads(2000, 2500, 0, got), 0u);
    EXPECT_EQ(got.size(), 1u);
    EXPECT_EQ(cache->size(), 9u);

    // A sub-range: the reads overlapping it; those ending by 1500 leave.
    got.clear();
    // r1500 ends at 1550 and still overlaps 1520, while r1700 starts at the exclusive end and
    // stays out of the list. r1100 to r1400 are dropped, so 9 reads become 5; r1700 to r1900 wait
    // in the cache for later ranges.
    EXPECT_EQ(cache->getReads(1520, 1700, 0, got), 2u);
    EXPECT_EQ(names(got), (std::vector<std::string>{"r1500", "r1600"}));
    EXPECT_EQ(cache->size(), 5u);

    // Reselecting the contig keeps the cache; an unknown one empties it.
    EXPECT_NE(cache->setContig("c1"), nullptr);
    EXPECT_EQ(cache->size(), 5u);
    EXPECT_EQ(cache->setContig("chrX"), nullptr);
    EXPECT_EQ(cache->tid(), -1);
    EXPECT_EQ(cache->size(), 0u);
    // With no contig selected a fill is allowed and loads nothing.
    cache->fill(0, 1000);
    EXPECT_EQ(cache->size(), 0u);
}

// A read that is only soft clip covers no reference base, yet it has to be returned for the range
// holding its position. plain starts at 105 and so is outside 100-101.
TEST_F(ReadCacheTest, ZeroLengthReadsAndFlagMasks)
{
    addInput(samHeader({{"c1", 10000}}) + samLine("clip", 0, "c1", 100, "10S") + "\n" +
             samLine("dup", 1024, "c1", 100, "10M") + "\n" +
             samLine("plain", 0, "c1", 105, "10M") + "\n");
    ReadCache cache(handles);
    cache.setContig("c1");
    cache.fill(100, 200);
    std::vector<Read*> got;
    cache.getReads(100, 101, 0, got);
    EXPECT_EQ(names(got), (std::vector<std::string>{"clip", "dup"}));
    got.clear();
    // The mask leaves reads out of the result but not out of the cache: dup is missing here and
    // comes back in the next call, which uses another mask.
    cache.getReads(100, 200, BAM_FDUP, got);
    EXPECT_EQ(names(got), (std::vector<std::string>{"clip", "plain"}));
    // Masks reach the read marks: the clip-only read has no reference length.
    got.clear();
    // The low 16 bits of the mask are compared with the SAM flag and the high 16 with the marks,
    // hence the shift.
    cache.getAllReads(static_cast<uint32_t>(BAM_MARK_ZEROREFLEN) << 16, got);
    EXPECT_EQ(names(got), (std::vector<std::string>{"dup", "plain"}));
}

// The merged list is chr1 = 0, chr2 = 1, chr3 = 2, while input 1 calls chr2 and chr3 its 0 and 1.
// So m, stored as 0 with mate 1, must come out as 1 with mate 2, and a missing mate must stay -1
// and not be mapped.
TEST_F(ReadCacheTest, RenumbersContigsIntoTheMergedHeader)
{
    addInput(samHeader({{"chr1", 10000}, {"chr2", 10000}}) +
             samLine("a", 1, "chr2", 100, "10M", "chr1", 500) + "\n");
    addInput(samHeader({{"chr2", 10000}, {"chr3", 10000}}) +
             samLine("m", 1, "chr2", 200, "10M", "chr3", 700) + "\n" +
             samLine("s", 1, "chr2", 300, "10M", "=", 900) + "\n" +
             samLine("u", 0, "chr2", 400, "10M") + "\n" +
             samLine("t", 0, "chr3", 400, "10M") + "\n");
    ReadCache cache(handles);
    ASSERT_EQ(cache.header()->getContigIndex("chr3"), 2);
    const Contig* c = cache.setContig("chr2");
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->name, "chr2");
    cache.fill(0, 10000);
    std::vector<Read*> got;
    cache.getReads(0, 10000, 0, got);
    ASSERT_EQ(got.size(), 4u);
    std::map<std::string, std::pair<int, int>> ids;
    for (Read* r : got) {
        ids[r->name] = {r->tid, r->mtid};
        EXPECT_STREQ(static_cast<BAMRead*>(r)->contigName(), "chr2");
    }
    EXPECT_EQ(ids["a"], std::make_pair(1, 0));
    EXPECT_EQ(ids["m"], std::make_pair(1, 2));
    EXPECT_EQ(ids["s"], std::make_pair(1, 1));
    EXPECT_EQ(ids["u"], std::make_pair(1, -1));
    // The record itself keeps its input's numbers.
    BAMRead* m = static_cast<BAMRead*>(got[1]);
    EXPECT_EQ(m->input, 1);
    EXPECT_EQ(m->bam.core.tid, 0);
    EXPECT_EQ(m->bam.core.mtid, 1);

    // Only input 1 has chr3.
    EXPECT_NE(cache.setContig("chr3"), nullptr);
    cache.fill(0, 10000);
    got.clear();
    cache.getReads(0, 10000, 0, got);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->input, 1);
    EXPECT_EQ(got[0]->tid, 2);
}

// A batch may span inputs. Were each batch kept to one input, input 0 would give 100000 and then
// 50000; the test wants two full batches, the short rest and a 0 that marks the end.
TEST_F(ReadCacheTest, ServesUnmappedReadsInBatches)
{
    // 250000 unplaced reads over two inputs, some mapped reads in front.
    for (int k = 0; k < 2; ++k) {
        const std::string samPath = dir.file("u" + std::to_string(k) + ".sam");
        {
            // The inner block closes and flushes the stream before samtools reads the file.
            std::ofstream out(samPath);
            out << samHeader({{"c1", 10000}});
            out << samLine("m" + std::to_string(k), 0, "c1", 10, "4M") << "\n";
            const int n = k ? 100000 : 150000;
            for (int i = 0; i < n; ++i)
                out << "u" << k << "_" << i << "\t4\t*\t0\t0\t*\t*\t0\t0\tA\tI\tRG:Z:g\n";
        }
        const std::string bam = dir.file("u" + std::to_string(k) + ".bam");
        bamfix::capture("samtools view -b -o " + testutil::quoted(bam) + " " + testutil::quoted(samPath) +
                        " && samtools index " + testutil::quoted(bam));
        owned.emplace_back(BAMHandle::create(bam.c_str(), nullptr, true));
        handles.push_back(owned.back().get());
    }
    ReadCache cache(handles);
    // NO_COOR selects the unplaced reads although the result is null, so here null does not mean
    // failure as it does for an unknown contig.
    EXPECT_EQ(cache.setContig("NO_COOR"), nullptr);
    std::vector<uint64_t> batches;
    uint64_t fromSecond = 0;
    for (;;) {
        const uint64_t n = cache.loadNoCoor(100000);
        batches.push_back(n);
        if (!n)
            break;
        std::vector<Read*> got;
        // getAllReads gives exactly n reads, so each load replaces the batch before it instead of
        // adding to it.
        EXPECT_EQ(cache.getAllReads(0, got), n);
        for (const Read* r : got) {
            fromSecond += r->input == 1;
            EXPECT_EQ(r->tid, -1);
        }
    }
    EXPECT_EQ(batches, (std::vector<uint64_t>{100000, 100000, 50000, 0}));
    EXPECT_EQ(fromSecond, 100000u);
    // The mapped read at the front of each input is not counted: 150000 + 100000 and no more.
    EXPECT_EQ(cache.records(), 250000u);
}

// Counts how often reads it made are destroyed.
std::atomic<int> g_deleted{0};
// A read that holds nothing of the record it was made from. The base copy still points at the
// source's name, so the name is copied and repointed; bases, qualities and CIGAR are nulled so
// that nothing refers to record memory. The destructor runs through Read pointers, and the counter
// is atomic because cloned caches free such reads on several threads.
class CountedRead : public Read {
public:
    explicit CountedRead(const Read& r) : Read(r), ownName(r.name)
    {
        name = ownName.c_str();
        bases_ = nullptr;
        quals_ = nullptr;
        cigar = nullptr;
        n_cigar = 0;
    }
    ~CountedRead() override { ++g_deleted; }
    std::string ownName;
};

// Replaces every read by a plain copy, drops reads named "x*", asks room
// for 10 bytes per read.
class SwapFilter : public ReadFilter {
public:
    explicit SwapFilter(const char* name) : ReadFilter(name) {}
    Read* apply(Read* r) override
    {
        // Counts before the drop below, so dropped reads are included.
        ++calls;
        if (r->name[0] == 'x')
            return nullptr;
        auto* b = static_cast<BAMRead*>(r);
        // Free bytes left in the record's buffer after its data and a further len bytes. The test
        // expects the 10 that extraSpace asks for. Dropped reads do not update it, so it describes
        // the last read kept.
        seenExtra = b->bam.m_data - b->bam.data_len - b->len;
        auto* c = new CountedRead(*r);
        c->input = -5; // the cache sets it
        return c;
    }
    int extraSpace(const ReadGroup*, const bam1_t*) override { return 10; }
    ReadFilter* clone(FAHandle*) override
    {
        // Static, thus shared by the instances, unlike calls, which belongs to one filter. Tests
        // reset it before counting.
        ++clones;
        return new SwapFilter(*this);
    }
    int calls = 0;
    int seenExtra = 0;
    static inline std::atomic<int> clones{0};
};

// A header modifier whose record transform drops records named "raw*" and
// can corrupt mate contigs.
class DropTransform : public RawReadFilter {
public:
    DropTransform() : RawReadFilter("DropTransform") {}
    bam1_t* apply(bam1_t* rec, int) override
    {
        if (bam1_qname(rec)[0] == 'r')
            return nullptr;
        // The headers used with this transform list one contig, so 7 is out of range for them.
        // Only names starting with c are hit, so other tests can use the transform just to drop
        // records.
        if (bam1_qname(rec)[0] == 'c')
            rec->core.mtid = 7;
        return rec;
    }
    RawReadFilter* clone() override { return new DropTransform; }
};
// Leaves the header as it is; it serves only to bring the transform into the cache.
class DropModifier : public ReadHeaderModifier {
public:
    bool modify(const std::string&, HeaderAttrs&, int) override { return false; }
    RawReadFilter* makeReadTransform() override { return new DropTransform; }
};

// The order is transform, then filters, then cache. Of a, raw, x, b and e the transform removes
// raw, so the filter sees 4; it drops x, which leaves 3 copies to deliver and later to free.
TEST_F(ReadCacheTest, RunsTransformsAndFiltersInOrder)
{
    addInput(samHeader({{"c1", 10000}}) + samLine("a", 0, "c1", 100, "10M") + "\n" +
             samLine("raw", 0, "c1", 110, "10M") + "\n" + samLine("x", 0, "c1", 120, "10M") +
             "\n" + samLine("b", 0, "c1", 130, "10M") + "\n");
    addInput(samHeader({{"c1", 10000}}) + samLine("e", 0, "c1", 140, "10M") + "\n");
    std::vector<ReadHeaderModifier*> mods{new DropModifier};
    ReadCache cache(handles, std::move(mods));
    // The raw pointer is kept to read the counters later. setReadFilters takes the filter over and
    // empties the vector, so the test must not delete it.
    auto* f = new SwapFilter("SwapFilter");
    std::vector<ReadFilter*> filters{f};
    cache.setReadFilters(filters);
    EXPECT_TRUE(filters.empty());

    g_deleted = 0;
    cache.setContig("c1");
    cache.fill(0, 1000);
    EXPECT_EQ(f->calls, 4);      // not for the record the transform dropped
    EXPECT_EQ(f->seenExtra, 10); // the room the filters asked for
    // records() counts what passed the transform, including x, which the filter then dropped.
    EXPECT_EQ(cache.records(), 4u);
    std::vector<Read*> got;
    cache.getReads(0, 1000, 0, got);
    ASSERT_EQ(names(got), (std::vector<std::string>{"a", "b", "e"}));
    for (Read* r : got)
        EXPECT_NE(dynamic_cast<CountedRead*>(r), nullptr);
    // The filter set input to -5, so 1 and 0 here show that the cache numbers a read after
    // filtering, replacements included.
    EXPECT_EQ(got[2]->input, 1);
    EXPECT_EQ(got[0]->input, 0);
    cache.fill(5000, 6000); // past them: the next walk frees them once
    got.clear();
    cache.getReads(5000, 6000, 0, got);
    // The three copies end by 150, so the walk at 5000 expires them. A count of 6 would mean a
    // double free and 0 a leak.
    EXPECT_EQ(g_deleted, 3);
}

// On unmapped reads named "u<i>": drops every fifth, puts a copy in place of
// every seventh and appends a tag larger than any reserved room to every third.
class BatchEditFilter : public ReadFilter {
public:
    BatchEditFilter() : ReadFilter("BatchEditFilter") {}
    Read* apply(Read* r) override
    {
        const int i = std::atoi(r->name + 1);
        // The order of the tests decides the overlaps: 35 is dropped rather than copied, and 21 is
        // copied without getting a tag.
        if (i % 5 == 0)
            return nullptr;
        if (i % 7 == 0)
            return new CountedRead(*r);
        if (i % 3 == 0) {
            auto* b = static_cast<BAMRead*>(r);
            const std::string text(600, static_cast<char>('a' + i % 26));
            EXPECT_EQ(bam1_aux_append(&b->bam, "XG", 'Z', static_cast<int>(text.size() + 1),
                                      text.c_str()),
                      0);
            // Must follow the append: growing the record can move its data, and the test reads the
            // name and bases of the read afterwards.
            b->recordEdited();
        }
        return r;
    }
    ReadFilter* clone(FAHandle*) override { return new BatchEditFilter; }
};

// Batch sizes count reads before filtering: 128 + 128 + 44 = 300, though 60 are dropped and 240
// kept. The filter edits, drops and replaces within one batch, so the sequence of each uncopied
// read is checked for damage by its neighbours.
TEST_F(ReadCacheTest, FiltersMayGrowDropOrReplaceReadsOfUnmappedBatches)
{
    std::string sam = samHeader({{"c1", 10000}});
    for (int i = 1; i <= 300; ++i)
        sam += "u" + std::to_string(i) + "\t4\t*\t0\t0\t*\t*\t0\t0\tACGTAC\tIIIIII\tRG:Z:g\n";
    addInput(sam);
    ReadCache cache(handles);
    std::vector<ReadFilter*> filters{new BatchEditFilter};
    cache.setReadFilters(filters);
    cache.setContig("NO_COOR");
    g_deleted = 0;
    std::vector<uint64_t> batches;
    int kept = 0, copies = 0;
    for (uint64_t n; (n = cache.loadNoCoor(128)) > 0;) {
        batches.push_back(n);
        std::vector<Read*> got;
        cache.getAllReads(0, got);
        for (Read* r : got) {
            const int i = std::atoi(r->name + 1);
            SCOPED_TRACE(r->name);
            EXPECT_NE(i % 5, 0);
            ++kept;
            if (dynamic_cast<CountedRead*>(r)) {
                ++copies;
                continue;
            }
            auto* b = static_cast<BAMRead*>(r);
            EXPECT_EQ(std::string(b->bases(), 6), "ACGTAC");
            const uint8_t* tag = bam1_aux_find(&b->bam, "XG");
            if (i % 3 == 0) {
                ASSERT_NE(tag, nullptr);
                // The found tag starts with its type byte, Z, so the text begins one byte later.
                EXPECT_EQ(std::string(reinterpret_cast<const char*>(tag + 1)),
                          std::string(600, static_cast<char>('a' + i % 26)));
            } else {
                EXPECT_EQ(tag, nullptr);
            }
        }
    }
    EXPECT_EQ(batches, (std::vector<uint64_t>{128, 128, 44}));
    EXPECT_EQ(kept, 240);
    // 300 / 7 gives 42 multiples, less the 8 multiples of 35 that were dropped earlier.
    EXPECT_EQ(copies, 34); // multiples of 7 but not of 5 up to 300
    // The cache is still alive here, so the copies of the last batch, u259 among them, must have
    // been freed by the load that returned 0.
    EXPECT_EQ(g_deleted, 34);
}

// Moves the start of reads named "m*" 50 bases on, as clipping a primer does.
class MoveFilter : public ReadFilter {
public:
    explicit MoveFilter(const char* name) : ReadFilter(name) {}
    Read* apply(Read* r) override
    {
        // Position and end move together, so the read keeps its length on the reference.
        if (r->name[0] == 'm') {
            r->pos += 50;
            r->end += 50;
        }
        return r;
    }
    ReadFilter* clone(FAHandle*) override { return new MoveFilter(*this); }
};

// m is stored at 100 but sits at 150 after the filter. It has to wait behind a and b, which follow
// it in the file, and come before c. Windows of 50 also make it cross from the window it was
// fetched for into the next one.
TEST_F(ReadCacheTest, ReadsMovedByAFilterComeInPositionOrder)
{
    addInput(samHeader({{"c1", 10000}}) + samLine("m", 0, "c1", 100, "10M") + "\n" +
             samLine("a", 0, "c1", 120, "10M") + "\n" + samLine("b", 0, "c1", 130, "10M") + "\n" +
             samLine("c", 0, "c1", 170, "10M") + "\n");
    ReadCache cache(handles);
    std::vector<ReadFilter*> filters{new MoveFilter("MoveFilter")};
    cache.setReadFilters(filters);
    EXPECT_EQ(walkContig(cache, "c1", 10000, 50),
              (std::vector<std::string>{"a@120#0", "b@130#0", "m@150#0", "c@170#0"}));
}

// The transform gives c the mate contig 7 after the file was read, so the check has to come after
// the transforms. The bad read is in input 1, which shows that the message names the right file;
// position 100 is reported 1-based as 101.
TEST_F(ReadCacheTest, MateContigMissingFromTheHeaderIsCorrupt)
{
    addInput(samHeader({{"c1", 10000}}) + samLine("a", 0, "c1", 100, "10M") + "\n");
    addInput(samHeader({{"c1", 10000}}) + samLine("c", 1, "c1", 100, "10M", "c1", 300) + "\n");
    std::vector<ReadHeaderModifier*> mods{new DropModifier};
    ReadCache cache(handles, std::move(mods));
    cache.setContig("c1");
    try {
        cache.fill(0, 1000);
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Error: Corrupt bam: read c at c1:101 has out of bound mate tid 7 in bam file " +
                      paths[1] + "\n");
    }
}

// The header does list a group, but the record has no RG tag. The error comes from fill, when the
// read is loaded, and not from setContig.
TEST_F(ReadCacheTest, ReadsWithoutReadGroupFail)
{
    addInput(samHeader({{"c1", 10000}}) + samLine("a", 0, "c1", 100, "10M", "*", -1, "") + "\n");
    ReadCache cache(handles);
    cache.setContig("c1");
    EXPECT_THROW(cache.fill(0, 1000), RuntimeError);
}

// A clone must give the same reads as its master whatever the window size, without sharing handles
// or filters, so that each can run on its own thread.
TEST_F(ReadCacheTest, ClonesReadOnTheirOwnInputsAndFilters)
{
    const std::vector<bamfix::Contig> contigs = {{"c1", 60000}};
    addInput(bamfix::randomSam(7, contigs, 300, 0));
    addInput(bamfix::randomSam(8, contigs, 300, 0));
    ReadCache master(handles);
    std::vector<ReadFilter*> filters{new SwapFilter("SwapFilter")};
    master.setReadFilters(filters);
    const std::vector<std::string> want = walkContig(master, "c1", 60000, 1000);
    ASSERT_GT(want.size(), 600u); // with the placed unmapped mates

    // Taken after the master's own walk, so a later change could only come from a clone reading
    // through the master's handle.
    const int64_t fetchedBefore = handles[0]->stats().fetched;
    // The counter is static and may hold clones made earlier, so it is cleared to count one filter
    // for each of the three caches.
    SwapFilter::clones = 0;
    std::vector<std::unique_ptr<ReadCache>> clones;
    for (int t = 0; t < 3; ++t)
        clones.emplace_back(master.clone(nullptr));
    EXPECT_EQ(SwapFilter::clones, 3);
    for (auto& c : clones) {
        EXPECT_EQ(c->header(), master.header());
        for (size_t i = 0; i < handles.size(); ++i)
            EXPECT_NE(c->inputs()[i], handles[i]);
        EXPECT_EQ(c->size(), 0u);
    }
    std::vector<std::vector<std::string>> got(clones.size());
    std::vector<std::thread> threads;
    // Each thread uses only clones[t] and got[t], and got has its full size before the first
    // thread starts, so its elements do not move. The steps are 700, 1000 and 1300 bases.
    for (size_t t = 0; t < clones.size(); ++t)
        threads.emplace_back(
            [&, t] { got[t] = walkContig(*clones[t], "c1", 60000, 700 + 300 * t); });
    for (std::thread& th : threads)
        th.join();
    for (const auto& g : got)
        EXPECT_EQ(g, want);
    // Each clone counts on its own inputs.
    EXPECT_EQ(handles[0]->stats().fetched, fetchedBefore);
    for (auto& c : clones)
        EXPECT_GE(c->inputs()[0]->stats().fetched, 300);
}

// Counts, per read name, the times the read source said it was owned.
class OwnCountFilter : public ReadFilter {
public:
    explicit OwnCountFilter(std::map<std::string, int>* owned) : ReadFilter("OwnCount"), owned(owned) {}
    Read* apply(Read* r) override
    {
        // ownRead is set by the read source before apply is called, so this sees the decision made
        // for the read at hand.
        if (ownRead)
            ++(*owned)[r->name];
        return r;
    }
    // Clones write to the same map without a lock, which works because the shard test runs its
    // caches in turn on one thread. The map has to outlive them.
    ReadFilter* clone(FAHandle*) override { return new OwnCountFilter(owned); }
    std::map<std::string, int>* owned;
};

// Shards of 1000 bases walked in windows of 250 that load 200 bases behind
// and 300 ahead, as engines with read-behind and read-ahead do: every read
// is owned exactly once, whether one source takes the shards in turn or two
// take them alternately.
TEST_F(ReadCacheWindows, ShardsOwnEachReadOnce)
{
    // Shard 0 loads up to 1300, so r1000 is already met there without being owned. With one source
    // it is in the cache when shard 1 begins, and with two the other source loads it again; both
    // ways must end at a count of 1.
    for (size_t sources : {1u, 2u}) {
        SCOPED_TRACE(sources);
        std::map<std::string, int> owned;
        ReadCache master(handles);
        std::vector<ReadFilter*> filters{new OwnCountFilter(&owned)};
        master.setReadFilters(filters);
        std::vector<std::unique_ptr<ReadCache>> caches;
        for (size_t i = 0; i < sources; ++i)
            caches.emplace_back(master.clone(nullptr));
        for (uint32_t start = 0; start < 40000; start += 1000) {
            ReadCache& c = *caches[start / 1000 % sources];
            ASSERT_NE(c.setContig("c1"), nullptr);
            // Set before the fills of the shard, since filters see the ownership when reads are
            // loaded.
            c.setOwnedRange(start, start + 1000);
            for (uint32_t w = start; w < start + 1000; w += 250) {
                // The first window starts at 0, and 0 - 200 in unsigned arithmetic would wrap to a
                // huge position.
                c.fill(w < 200 ? 0 : w - 200, w + 250 + 300);
                std::vector<Read*> got;
                c.getReads(w, w + 250, 0, got);
            }
        }
        // Checks for reads that were never owned, which have no entry in the map and would escape
        // the loop below.
        ASSERT_EQ(owned.size(), 400u);
        for (const auto& [name, n] : owned)
            EXPECT_EQ(n, 1) << name;
    }
}

// Runs the tuning test below in a child with the tuning variables set, as
// they are read once at start-up.
TEST(ReadCacheTuning, ReadFromTheEnvironmentAtStartUp)
{
    // Child has the opposite condition, so in one process only one of the two does its work and
    // the child cannot start another child.
    if (std::getenv("MIN_FILL_SIZE"))
        GTEST_SKIP() << "child";
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    // readlink adds no terminating zero, which is why one byte of the buffer was held back.
    self[n] = 0;
    const std::string cmd = std::string("MIN_FILL_SIZE=5000 MIN_SKIP_DIST=100 ") + testutil::quoted(self) +
                            " --gtest_filter=ReadCacheTuning.Child 2>&1";
    const std::string out = bamfix::capture(cmd);
    // A child that was skipped prints no OK line, so this also fails if the variables did not
    // reach it.
    EXPECT_NE(out.find("[       OK ] ReadCacheTuning.Child"), std::string::npos) << out;
}

TEST(ReadCacheTuning, Child)
{
    if (!std::getenv("MIN_FILL_SIZE"))
        GTEST_SKIP() << "run by ReadFromTheEnvironmentAtStartUp";
    REQUIRE_SAMTOOLS();
    ScratchDir dir("rtune");
    std::string sam = samHeader({{"c1", 100000}});
    for (int p = 0; p < 20000; p += 100)
        sam += samLine("r" + std::to_string(p), 0, "c1", p, "50M") + "\n";
    std::unique_ptr<BAMHandle> h(
        BAMHandle::create(bamfix::makeBam(dir, "t", sam, true).c_str(), nullptr, true));
    ReadCache cache({h.get()});
    cache.setContig("c1");
    cache.fill(0, 1000);
    EXPECT_EQ(cache.winEnd(), 5000u); // read ahead by MIN_FILL_SIZE
    EXPECT_EQ(cache.size(), 50u);
    const int64_t seeks = h->stats().seeks;
    // 5050 < 5000 + 100, so reading goes on without a seek. The read-ahead counts from the old
    // end: 5000 + 5000 = 10000.
    cache.fill(5050, 5100); // within 100 of the loaded end: read on
    EXPECT_EQ(h->stats().seeks, seeks);
    EXPECT_EQ(cache.winEnd(), 10000u);
    // 10100 is not below 10000 + 100: the limit itself already needs a query.
    cache.fill(10100, 10200); // 100 past it: a new index query
    EXPECT_GT(h->stats().seeks, seeks);
    if (::testing::Test::HasFailure())
        std::exit(1);
}

// Copies a BAM through our writer with stored blocks, giving the record
// named `name` the mate contig mtid (samtools writes no such record). The
// copy of the unchanged file has the same layout, so its samtools index
// serves the changed one.
std::string copyWithMateTid(const ScratchDir& dir, const std::string& in, const std::string& tag,
                            const char* name, int32_t mtid)
{
    // Round 0 writes the unchanged copy and round 1 the changed one, through the same code so that
    // the block layout agrees.
    std::string outs[2] = {dir.file(tag + ".same.bam"), dir.file(tag + ".bam")};
    for (int k = 0; k < 2; ++k) {
        BAMImpl src(in.c_str());
        src.open("r");
        EXPECT_EQ(src.readHeader(), 0);
        BAMImpl dst(outs[k].c_str());
        // The mate contig has a fixed width, so in stored blocks a new value changes no sizes and
        // the index offsets stay right. With compression the block lengths could differ.
        dst.open("w0");
        dst.setHeader(src.header());
        EXPECT_EQ(dst.writeHeader(), 0);
        // Starts as null and is reused by each readRecord call, so one destroy after the loop is
        // enough.
        bam1_t* r = nullptr;
        while (src.readRecord(r) > 0) {
            if (k == 1 && std::strcmp(bam1_qname(r), name) == 0)
                r->core.mtid = mtid;
            EXPECT_GT(dst.writeRecord(r), 0);
        }
        bam1_destroy(r);
        EXPECT_EQ(dst.close(), 0);
    }
    // Indexes the unchanged copy but writes the index under the name of the changed one, where
    // opening that file finds it.
    bamfix::capture("samtools index -o " + testutil::quoted(outs[1] + ".bai") + " " +
                    testutil::quoted(outs[0]));
    return outs[1];
}

// A mate contig outside the input's list would reach the output as it is.
TEST_F(ReadCacheTest, MateContigOutsideTheListIsCorrupt)
{
    const std::string sam = samHeader({{"c1", 10000}}) + samLine("a", 0, "c1", 100, "10M") + "\n" +
                            "u\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\tIIII\tRG:Z:g\n";
    const std::string plain = bamfix::makeBam(dir, "plain", sam, false);
    // Each case names the record to change and the contig whose walk meets it. -1 is the legal
    // value for no mate, so the low cases use -5 and -2; with a single contig, 3 is past the end.
    struct Case {
        const char* what;
        const char* name;
        int32_t mtid;
        const char* contig;  // the walk that meets the record
    } cases[] = {
        {"placed read, mate contig below -1", "a", -5, "c1"},
        {"unplaced read, mate contig below -1", "u", -2, "NO_COOR"},
        {"unplaced read, mate contig past the list", "u", 3, "NO_COOR"},
    };
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The counter gives each case its own file and index.
        const std::string bam = copyWithMateTid(dir, plain, "m" + std::to_string(k++), c.name, c.mtid);
        std::unique_ptr<BAMHandle> h(BAMHandle::create(bam.c_str(), nullptr, true));
        std::vector<BAMHandle*> hs{h.get()};
        ReadCache cache(hs);
        cache.setContig(c.contig);
        try {
            // Unplaced reads are only met by loadNoCoor. If no error comes the loop ends at 0 and
            // the FAIL below reports it.
            if (std::strcmp(c.contig, "NO_COOR") == 0)
                while (cache.loadNoCoor(100) > 0) {
                }
            else
                cache.fill(0, 1000);
            FAIL() << "no error";
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find("out of bound mate tid " + std::to_string(c.mtid)),
                      std::string::npos)
                << e.what();
        }
    }
}

} // namespace
