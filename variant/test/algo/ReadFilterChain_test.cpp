/*
 * Runs ReadFilterChain over a small real BAM with test filters that drop, copy or keep reads by
 * name prefix. A master chain collects filters through add() on the algo context; clone() gives a
 * chain bound to the engine context, and fetch() and advance() run on that clone. A contig must be
 * selected and the engine's ReadCache filled before a fetch. The filters and their copies report
 * to one global Counters object, which lets a test tell cached results from fresh ones and see
 * when objects are freed.
 */
#include "algo/ReadFilterChain.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "algo/AlgoContext.h"
#include "readdata/BAMHandle.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFilter.h"
#include "readdata/bamfile_fixture.h"
#include "readdata/Read.h"

namespace {

// Counters shared by the test filters below; reset by the fixture.
struct Counters {
    int applied = 0;       // apply calls of every test filter
    int liveCopies = 0;    // CopyRead objects alive
    int filtersAlive = 0;  // test filter objects alive
    // The init pointers hold the arguments of the latest init call, so a second add() overwrites
    // them.
    BamHeader* initHeader = nullptr;
    FAHandle* initReference = nullptr;
    thread_coop* initPool = nullptr;
};
Counters counters;

// A filter's replacement for a read: owns its name.
class CopyRead : public Read {
public:
    explicit CopyRead(const Read& r, const char* tag) : Read(r), own(std::string(r.name) + tag)
    {
        // Points name at the copy's own string, so it stays valid as long as this object does and
        // does not depend on the source read.
        name = own.c_str();
        bases_ = nullptr;
        quals_ = nullptr;
        cigar = nullptr;
        n_cigar = 0;
        ++counters.liveCopies;
    }
    ~CopyRead() override { --counters.liveCopies; }
    std::string own;
};

// Acts on the reads whose name starts with the parameter text: the base
// keeps every read; subclasses drop or copy the ones that match.
class PrefixFilter : public ReadFilter {
public:
    explicit PrefixFilter(const char* name) : ReadFilter(name) { ++counters.filtersAlive; }
    // Clones are built here and must be counted too, since the destructor subtracts one for
    // originals and clones alike. The prefix comes along, so a clone needs no parse().
    PrefixFilter(const PrefixFilter& o) : ReadFilter(o), prefix(o.prefix) { ++counters.filtersAlive; }
    ~PrefixFilter() override { --counters.filtersAlive; }
    bool parse(const char* text) override
    {
        // A null parameter becomes the empty prefix, which matches every read. "!" makes parsing
        // fail, while "fail" parses and then makes init() fail.
        prefix = text ? text : "";
        return prefix != "!";
    }
    bool init(BamHeader* header, FAHandle* reference, thread_coop* pool) override
    {
        counters.initHeader = header;
        counters.initReference = reference;
        counters.initPool = pool;
        return prefix != "fail";
    }
    Read* apply(Read* r) override
    {
        ++counters.applied;
        // Compares just the prefix's length: "c" matches both "c1" and "c1+", and an empty prefix
        // compares zero characters and so matches every name.
        if (std::strncmp(r->name, prefix.c_str(), prefix.size()) != 0)
            return r;
        return onMatch(r);
    }
    virtual Read* onMatch(Read* r) { return r; }
    std::string prefix;
};

class ChainTestDrop : public PrefixFilter {
public:
    using PrefixFilter::PrefixFilter;
    // Null tells the chain to drop the read; later filters do not see it.
    Read* onMatch(Read*) override { return nullptr; }
    ReadFilter* clone(FAHandle*) override { return new ChainTestDrop(*this); }
};

class ChainTestCopy : public PrefixFilter {
public:
    using PrefixFilter::PrefixFilter;
    // The new read passes to the chain, which has to delete it when a later filter replaces or
    // drops it, when the cache forgets it, or when the chain is destroyed.
    Read* onMatch(Read* r) override { return new CopyRead(*r, "+"); }
    ReadFilter* clone(FAHandle*) override { return new ChainTestCopy(*this); }
};

class ChainTestKeep : public PrefixFilter {
public:
    using PrefixFilter::PrefixFilter;
    ReadFilter* clone(FAHandle*) override { return new ChainTestKeep(*this); }
};

REGISTER_READ_FILTER(ChainTestDrop, "ChainTestDrop", "_test");
REGISTER_READ_FILTER(ChainTestCopy, "ChainTestCopy", "_test");
REGISTER_READ_FILTER(ChainTestKeep, "ChainTestKeep", "_test");

// Builds one SAM line. pos is 0-based and SAM is 1-based, so 100 is written as 101; with 50M the
// read then covers [100, 150). bases must equal the read length that the cigar implies.
std::string sam(const std::string& name, int flag, const std::string& contig, int pos,
                const std::string& cigar, int bases)
{
    std::ostringstream s;
    s << name << "\t" << flag << "\t" << contig << "\t" << pos + 1 << "\t30\t" << cigar
      << "\t*\t0\t0\t" << std::string(static_cast<size_t>(bases), 'A') << "\t"
      << std::string(static_cast<size_t>(bases), 'I') << "\tRG:Z:g\n";
    return s.str();
}

class ReadFilterChainTest : public ::testing::Test {
protected:
    // One BAM for the whole suite: samtools runs once.
    static void SetUpTestSuite()
    {
        // Leaves bamPath null, which SetUp() takes as the sign to skip.
        if (!bamfix::haveSamtools())
            return;
        dir = new ScratchDir("chain");
        // The records follow the coordinate order the header declares. Flag 16 marks a
        // reverse-strand read, which a mask of 0x10 excludes.
        std::string text = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:5000\n@SQ\tSN:c2\tLN:5000\n"
                           "@RG\tID:g\tSM:s\n";
        text += sam("k1", 0, "c1", 100, "50M", 50);    // [100, 150)
        text += sam("d1", 0, "c1", 110, "50M", 50);    // [110, 160)
        text += sam("c1", 16, "c1", 120, "50M", 50);   // [120, 170)
        text += sam("long", 0, "c1", 130, "400M", 400); // [130, 530)
        text += sam("k2", 0, "c1", 140, "20M", 20);    // [140, 160)
        text += sam("d2", 16, "c1", 600, "50M", 50);   // [600, 650)
        text += sam("c2", 0, "c1", 610, "50M", 50);    // [610, 660)
        text += sam("c3", 0, "c2", 120, "50M", 50);
        text += sam("k3", 0, "c2", 130, "50M", 50);
        bamPath = new std::string(bamfix::makeBam(*dir, "chain", text, true));
    }
    static void TearDownTestSuite()
    {
        delete bamPath;
        delete dir;
        bamPath = nullptr;
        dir = nullptr;
    }

    void SetUp() override
    {
        if (!bamPath)
            GTEST_SKIP() << "samtools not installed";
        counters = Counters();
        input.reset(BAMHandle::create(bamPath->c_str(), nullptr, true));
        std::vector<BAMHandle*> inputs{input.get()};
        master = std::make_unique<ReadCache>(inputs);
        reads.reset(master->clone(nullptr));
        algoCtx.reads = master.get();
        engineCtx.reads = reads.get();
        move("c1", 0, 5000);
    }

    // setContig() has to come before fill(), which loads the window on the selected contig. A
    // failed assertion leaves just this helper, not the calling test.
    void move(const char* contig, uint32_t beg, uint32_t end)
    {
        ASSERT_NE(reads->setContig(contig), nullptr);
        reads->fill(beg, end);
    }

    static std::vector<std::string> names(const std::vector<Read*>& list)
    {
        std::vector<std::string> out;
        for (const Read* r : list)
            out.push_back(r->name);
        return out;
    }

    // Returns a clone that outlives its master: m and its filters are destroyed on return, so the
    // clone may not lean on them. The name and the contexts belong to the fixture and live on.
    std::unique_ptr<ReadFilterChain> chain(int mask, std::vector<std::pair<const char*, const char*>> add)
    {
        ReadFilterChain m(&algoName, &algoCtx, mask);
        for (const auto& [name, params] : add)
            EXPECT_TRUE(m.add(name, params)) << name;
        return std::unique_ptr<ReadFilterChain>(m.clone(&engineCtx));
    }

    static inline ScratchDir* dir = nullptr;
    static inline std::string* bamPath = nullptr;
    std::string algoName = "TestAlgo";
    // Declared in order of dependence: destruction runs backwards, so the cloned cache goes before
    // its master and both go before the BAM handle.
    std::unique_ptr<BAMHandle> input;
    std::unique_ptr<ReadCache> master;
    std::unique_ptr<ReadCache> reads;
    AlgoContext algoCtx;
    AlgoContext engineCtx;
};

TEST_F(ReadFilterChainTest, FiltersAreLabelledByAlgoAndInitialisedOnTheAlgoContext)
{
    ReadFilterChain m(&algoName, &algoCtx, 0);
    ASSERT_TRUE(m.add("ChainTestDrop", "d"));
    ASSERT_TRUE(m.add("ChainTestCopy", "c"));
    EXPECT_EQ(m.filters[0]->name, "TestAlgo:ChainTestDrop");
    EXPECT_EQ(m.filters[1]->name, "TestAlgo:ChainTestCopy");
    EXPECT_EQ(counters.initHeader, master->header());
    EXPECT_EQ(counters.initReference, nullptr);

    std::unique_ptr<ReadFilterChain> c(m.clone(&engineCtx));
    EXPECT_TRUE(c->isClone);
    EXPECT_FALSE(m.isClone);
    EXPECT_EQ(c->context, &engineCtx);
    ASSERT_EQ(c->filters.size(), 2u);
    EXPECT_NE(c->filters[0], m.filters[0]);
    EXPECT_EQ(c->filters[0]->name, "TestAlgo:ChainTestDrop");
    // Two master filters and two clones of them; destroying the clone leaves the master's two.
    EXPECT_EQ(counters.filtersAlive, 4);
    c.reset();
    EXPECT_EQ(counters.filtersAlive, 2);
}

TEST_F(ReadFilterChainTest, FailedAddsLeaveTheChainAsItWas)
{
    ReadFilterChain m(&algoName, &algoCtx, 0);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(m.add("NoSuchFilter", nullptr));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unknown ReadFilter NoSuchFilter\n");
    EXPECT_FALSE(m.add("ChainTestDrop", "!"));   // does not parse
    EXPECT_FALSE(m.add("ChainTestDrop", "fail")); // does not initialise
    EXPECT_TRUE(m.filters.empty());
    // A rejected filter is also destroyed, not merely left out of the list.
    EXPECT_EQ(counters.filtersAlive, 0);
}

TEST_F(ReadFilterChainTest, WithoutFiltersFetchIsTheReadSource)
{
    for (int mask : {0, 0x10}) {
        std::unique_ptr<ReadFilterChain> c = chain(mask, {});
        std::vector<Read*> got, direct;
        const uint32_t n = c->fetch(100, 700, got);
        EXPECT_EQ(n, got.size());
        reads->getReads(100, 700, static_cast<uint32_t>(mask), direct);
        // Compares pointers: the chain hands on the source's own reads, in the same order.
        EXPECT_EQ(got, direct);
        EXPECT_TRUE(c->cache.empty());
    }
    std::unique_ptr<ReadFilterChain> c = chain(0x10, {});
    std::vector<Read*> got;
    c->fetch(100, 700, got);
    // c1 and d2 are absent: both have flag 16, which is 0x10.
    EXPECT_EQ(names(got), (std::vector<std::string>{"k1", "d1", "long", "k2", "c2"}));
}

TEST_F(ReadFilterChainTest, EachReadIsFilteredOnceAcrossOverlappingFetches)
{
    std::unique_ptr<ReadFilterChain> c = chain(0, {{"ChainTestDrop", "d"}, {"ChainTestCopy", "c"}});
    std::vector<Read*> a;
    // [100, 125) overlaps k1, d1 and c1. k1 and c1 pass through two filters and d1 through one, so
    // apply runs 2 + 1 + 2 = 5 times.
    EXPECT_EQ(c->fetch(100, 125, a), 2u);
    EXPECT_EQ(names(a), (std::vector<std::string>{"k1", "c1+"}));
    // d1 stopped at the first filter.
    EXPECT_EQ(counters.applied, 5);
    EXPECT_EQ(counters.liveCopies, 1);

    std::vector<Read*> b;
    EXPECT_EQ(c->fetch(100, 200, b), 4u);
    EXPECT_EQ(names(b), (std::vector<std::string>{"k1", "c1+", "long", "k2"}));
    EXPECT_EQ(b[1], a[1]); // the same copy, not a new one
    // Only long and k2 are new, with two filters each: 5 + 4 = 9.
    EXPECT_EQ(counters.applied, 9);
    EXPECT_EQ(counters.liveCopies, 1);
    // Five entries for four returned reads: the dropped d1 is remembered too, which keeps it from
    // being filtered again.
    EXPECT_EQ(c->cache.size(), 5u);
}

TEST_F(ReadFilterChainTest, ChainedCopiesLeaveOnlyTheLastAlive)
{
    {
        // Copy, copy again, keep: one copy per read survives.
        std::unique_ptr<ReadFilterChain> c =
            chain(0, {{"ChainTestCopy", ""}, {"ChainTestCopy", ""}, {"ChainTestKeep", ""}});
        std::vector<Read*> got;
        // Three reads are copied twice, such as c1 to "c1+" to "c1++", so six copies are made; the
        // three intermediate ones must be freed as they are replaced.
        c->fetch(100, 125, got);
        EXPECT_EQ(names(got), (std::vector<std::string>{"k1++", "d1++", "c1++"}));
        EXPECT_EQ(counters.liveCopies, 3);
        // The destructor frees the copies, never the source's reads.
    }
    EXPECT_EQ(counters.liveCopies, 0);
    {
        // Copy, then drop the copy: nothing is left over.
        std::unique_ptr<ReadFilterChain> c = chain(0, {{"ChainTestCopy", "k"}, {"ChainTestDrop", "k"}});
        std::vector<Read*> got;
        c->fetch(100, 125, got);
        // k1 is copied to "k1+", which still starts with "k" and is dropped; d1 and c1 match
        // neither filter and come back as the source's own reads.
        EXPECT_EQ(names(got), (std::vector<std::string>{"d1", "c1"}));
        EXPECT_EQ(counters.liveCopies, 0);
    }
    // The source's reads are intact after every chain is gone.
    std::vector<Read*> direct;
    reads->getReads(100, 125, 0, direct);
    EXPECT_EQ(names(direct), (std::vector<std::string>{"k1", "d1", "c1"}));
}

TEST_F(ReadFilterChainTest, AdvanceForgetsReadsEndingBehindAndStopsAtTheFirstLaterStart)
{
    std::unique_ptr<ReadFilterChain> c = chain(0, {{"ChainTestDrop", "d"}, {"ChainTestCopy", "c"}});
    std::vector<Read*> got;
    c->fetch(0, 700, got);
    // The copies are c1+ and c2+. d1 and d2 are cached as dropped, giving seven entries for five
    // returned reads.
    EXPECT_EQ(counters.liveCopies, 2);
    EXPECT_EQ(c->cache.size(), 7u);

    // k1 ends at 150; d1, c1 and k2 reach past 155; long starts before.
    c->advance(155);
    EXPECT_EQ(c->cache.size(), 6u);
    EXPECT_EQ(counters.liveCopies, 2);
    c->advance(165);
    // d1 and k2 end at 160, c1 and its copy at 170 stay.
    EXPECT_EQ(c->cache.size(), 4u);
    c->advance(500);
    // c1's copy goes; long [130, 530) stays; the walk stops at d2 (600).
    EXPECT_EQ(c->cache.size(), 3u);
    EXPECT_EQ(counters.liveCopies, 1);
    EXPECT_EQ(c->cache.begin()->first.pos, 130);

    // Forgotten reads that the source still holds are filtered again.
    const int before = counters.applied;
    got.clear();
    // k1 ends at 150 and so misses [150, 170). d1 meets one filter, c1 and k2 meet two each, and
    // long is answered from the cache.
    c->fetch(150, 170, got);
    EXPECT_EQ(names(got), (std::vector<std::string>{"c1+", "long", "k2"}));
    EXPECT_EQ(counters.applied, before + 1 + 2 + 2);
    EXPECT_EQ(counters.liveCopies, 2);

    // The largest 32-bit value lies past the end of every cached read, so nothing survives it.
    c->advance(4294967295u);
    EXPECT_TRUE(c->cache.empty());
    EXPECT_EQ(counters.liveCopies, 0);
}

TEST_F(ReadFilterChainTest, ANewContigOrABackwardWindowStartsAFreshCache)
{
    std::unique_ptr<ReadFilterChain> c = chain(0, {{"ChainTestCopy", "c"}});
    std::vector<Read*> got;
    c->fetch(100, 700, got);
    EXPECT_EQ(counters.liveCopies, 2);

    // The source freed every c1 read; their addresses may come back as
    // other reads, so nothing of the old cache may be matched.
    move("c2", 0, 5000);
    got.clear();
    c->fetch(100, 200, got);
    EXPECT_EQ(names(got), (std::vector<std::string>{"c3+", "k3"}));
    EXPECT_EQ(c->cache.size(), 2u);
    // Just c3+ is alive: the copies made on contig c1 were freed along with the old entries.
    EXPECT_EQ(counters.liveCopies, 1);

    // A forward window keeps the source's reads and the cache.
    int before = counters.applied;
    move("c2", 110, 5000);
    got.clear();
    c->fetch(100, 200, got);
    // Both reads start after 110 and were kept, so no filter runs again.
    EXPECT_EQ(counters.applied, before);
    EXPECT_EQ(names(got), (std::vector<std::string>{"c3+", "k3"}));

    // A backward window reloads them.
    move("c2", 0, 5000);
    got.clear();
    c->fetch(100, 200, got);
    EXPECT_EQ(names(got), (std::vector<std::string>{"c3+", "k3"}));
    EXPECT_EQ(counters.applied, before + 2);
    EXPECT_EQ(c->cache.size(), 2u);
    EXPECT_EQ(counters.liveCopies, 1);
}

TEST_F(ReadFilterChainTest, MasterAndCloneRolesAreChecked)
{
    ReadFilterChain m(&algoName, &algoCtx, 0);
    std::unique_ptr<ReadFilterChain> c(m.clone(&engineCtx));
    std::vector<Read*> list;
    // Death tests run in a child process, so m and c stay usable here. The backtick in the pattern
    // keeps `is_clone' from matching `!is_clone'.
    EXPECT_DEATH(m.fetch(0, 10, list), "Assertion `is_clone' failed");
    EXPECT_DEATH(m.advance(10), "Assertion `is_clone' failed");
    EXPECT_DEATH(c->add("ChainTestKeep", ""), "Assertion `!is_clone' failed");
    EXPECT_DEATH(delete c->clone(&engineCtx), "Assertion `!is_clone' failed");
}

} // namespace
