/*
 * Checks how a walker takes shards and drives an algo's engine through them, by comparing a text
 * log of the calls with the exact sequence expected. The fixture writes a two-contig reference,
 * and its walk helper cuts regions into pieces, runs one walker to the end and then merges, all on
 * the test's thread. Each engine adds to the log owned by its algo and returns a result carrying
 * the shard number, which the merge compares with the shard it is given before deleting the
 * result. A separate test covers the rounding of shard timestamps.
 */
#include "driver/Walker.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "base/Exception.h"
#include "base/coop.h"
#include "driver/DriverOptions.h"
#include "driver/ShardPieces.h"
#include "driver/Sharder.h"
#include "readdata/FAHandle.h"
#include "test_util.h"

namespace {

TEST(ShardTimestamp, RoundsToTheMillisecondWithCarry)
{
    // setenv may invalidate the pointer from getenv, so the value is copied first; afterwards the
    // pointer serves only as a null test for whether TZ was set.
    const char* old = std::getenv("TZ");
    const std::string saved = old ? old : "";
    setenv("TZ", "UTC", 1);
    // tzset makes the C library take up the changed TZ; the same call follows the restore so that
    // later tests see the former zone.
    tzset();
    const int64_t t = 1638699072; // 2021-12-05 10:11:12 UTC
    EXPECT_EQ(formatShardTimestamp(t, 345678), "2021-12-05 10:11:12.346");
    EXPECT_EQ(formatShardTimestamp(t, 5000), "2021-12-05 10:11:12.005");
    EXPECT_EQ(formatShardTimestamp(t, 0), "2021-12-05 10:11:12.000");
    // Never ".1000": the rounding carries into the next second.
    EXPECT_EQ(formatShardTimestamp(t, 999600), "2021-12-05 10:11:13.000");
    // t + 47 is 10:11:59, so the carry runs through the seconds into the minute.
    EXPECT_EQ(formatShardTimestamp(t + 47, 999999), "2021-12-05 10:12:00.000");
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// Logs every call the walker and the output thread make.
class TraceAlgo : public Algo {
public:
    struct Result : Algo::Result {
        int number;
        explicit Result(int n) : number(n) {}
    };
    class Engine : public Algo::Engine {
    public:
        // The log is held by reference, so engines of one algo append to a single sequence;
        // nothing locks it, which holds because the fixture runs a single walker.
        Engine(AlgoContext& ctx, TraceAlgo& algo) : Algo::Engine(ctx, algo), log_(algo.log) {}
        void init() override
        {
            Algo::Engine::init();
            const AlgoContext& c = *ctx_;
            log_.push_back("init " + std::string(c.shard.contig) + ":" +
                           std::to_string(c.shard.start) + "-" + std::to_string(c.shard.end) +
                           " #" + std::to_string(c.shard.number) + " contig " +
                           c.current_contig->name);
            EXPECT_EQ(c.shard_start, c.shard.start);
            EXPECT_EQ(c.shard_number, c.shard.number);
            EXPECT_NE(c.reference, nullptr);
        }
        void exec(uint32_t start, uint32_t end) override
        {
            log_.push_back("exec " + std::to_string(start) + "-" + std::to_string(end));
        }
        void exec_no_coor() override { log_.push_back("exec_no_coor"); }
        Algo::Result* finish() override
        {
            log_.push_back("finish");
            return new Result(ctx_->shard.number);
        }

    private:
        std::vector<std::string>& log_;
    };

    TraceAlgo(AlgoContext& ctx, bool wantsNoCoor) : Algo(ctx, "Trace"), wantsNoCoor_(wantsNoCoor) {}
    Algo::Engine* createEngine(AlgoContext& ctx) override { return new Engine(ctx, *this); }
    bool ignoreNoCoor() const override { return !wantsNoCoor_; }
    void merge(const ShardRecord* shard, Algo::Result* result) override
    {
        auto* r = static_cast<Result*>(result);
        EXPECT_EQ(r->number, shard->number);
        merged.push_back(shard->number);
        delete r;
    }

    std::vector<std::string> log;
    std::vector<int> merged;

private:
    bool wantsNoCoor_;
};

class WalkerTest : public testing::Test {
protected:
    void SetUp() override
    {
        dir_ = testutil::scratchDir("walker");
        const std::string fa = dir_ + "/ref.fa";
        std::ofstream(fa) << ">chrA\n" << std::string(2500, 'A') << "\n>chrB\n"
                          << std::string(300, 'C') << "\n";
        // The index is written by hand and must match the bytes above: chrA starts after the 6
        // bytes of its header line, and chrB at 6 + 2501 + 6 = 2513.
        std::ofstream(fa + ".fai") << "chrA\t2500\t6\t2500\t2501\nchrB\t300\t2513\t300\t301\n";
        opts_.reference_reader = FAHandle::open(fa.c_str()).release();
        opts_.reference_reader->getContigs(contigs_, contigMap_);
        // The index is taken before the push, so it is 2, the place the unmapped entry is about to
        // get.
        contigMap_["NO_COOR"] = static_cast<int>(contigs_.size());
        contigs_.push_back({"NO_COOR", 0, 0});
        opts_.thread_count = 1;
        opts_.mode = 0;
        // A shard as long as chrA keeps it in one piece, while the step of 1000 cuts it into three
        // windows, the last one short.
        opts_.shard_size = 2500;
        opts_.step = 1000;
    }
    void TearDown() override
    {
        opts_.releaseRunObjects();
        std::string cmd = "rm -rf " + testutil::quoted(dir_);
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }

    // One walker over the given regions, then the merge.
    void walk(TraceAlgo& algo, const std::vector<Region>& regions)
    {
        std::vector<Shard> pieces;
        uint64_t bases = 0;
        ASSERT_TRUE(buildShardPieces(contigs_, regions, {}, pieces, bases));
        Sharder sharder(pieces, opts_);
        thread_coop pool;
        Walker walker(sharder, contigs_, contigMap_, opts_, {&algo}, &pool, 0);
        walker.walk();
        // Merging starts only after the walk has ended, so the few results must stay below the
        // sharder's backlog limits; a walker held there would wait for a merge that never comes.
        mergeResults(sharder, {&algo});
    }

    std::string dir_;
    DriverOptions opts_;
    std::vector<Contig> contigs_;
    std::map<std::string, int> contigMap_;
    AlgoContext ctx_;
};

TEST_F(WalkerTest, WindowsStepThroughEachShard)
{
    TraceAlgo algo(ctx_, false);
    std::vector<Region> regions;
    buildRegionList(contigs_, nullptr, regions);
    walk(algo, regions);
    // The unmapped shard goes first but no engine runs on it: the algo
    // ignores unmapped reads.
    const std::vector<std::string> want = {
        "init chrA:0-2500 #1 contig chrA", "exec 0-1000", "exec 1000-2000", "exec 2000-2500",
        "finish", "init chrB:0-300 #2 contig chrB", "exec 0-300", "finish"};
    EXPECT_EQ(algo.log, want);
    // Number 0 went to the unmapped shard, which leaves no result to merge here.
    EXPECT_EQ(algo.merged, (std::vector<int>{1, 2}));
}

TEST_F(WalkerTest, UnmappedShardRunsTheEnginesThatWantIt)
{
    TraceAlgo algo(ctx_, true);
    std::vector<Region> regions;
    buildRegionList(contigs_, nullptr, regions);
    walk(algo, regions);
    ASSERT_GE(algo.log.size(), 2u);
    // Without a read source there is nothing to hand to exec_no_coor.
    EXPECT_EQ(algo.log[0], "init NO_COOR:0-0 #0 contig NO_COOR");
    EXPECT_EQ(algo.log[1], "finish");
    EXPECT_EQ(algo.merged, (std::vector<int>{1, 2, 0}));

    TraceAlgo skipped(ctx_, true);
    opts_.skip_no_coor = true;
    walk(skipped, regions);
    EXPECT_EQ(skipped.log.front(), "init chrA:0-2500 #1 contig chrA");
    EXPECT_EQ(skipped.merged, (std::vector<int>{1, 2}));
}

TEST_F(WalkerTest, EmptyShardInitsAndFinishesWithoutWindows)
{
    TraceAlgo algo(ctx_, false);
    Region past;
    past.contig = contigs_[1].name;
    past.start = 400; // beyond chrB's 300 bases
    // Start above end marks an interval with no bases left. No unmapped piece is passed, so this
    // shard takes number 0.
    past.end = 300;
    walk(algo, {past});
    EXPECT_EQ(algo.log, (std::vector<std::string>{"init chrB:400-300 #0 contig chrB", "finish"}));
}

TEST_F(WalkerTest, RefusesARunWithoutReferenceOrReads)
{
    TraceAlgo algo(ctx_, false);
    // Drops the reference opened in SetUp, leaving the options with neither input. TearDown makes
    // the same call again, so it has to bear a second one.
    opts_.releaseRunObjects();
    Sharder sharder({}, opts_);
    thread_coop pool;
    Walker walker(sharder, contigs_, contigMap_, opts_, {&algo}, &pool, 0);
    try {
        walker.walk();
        FAIL() << "no exception";
    } catch (const InvalidArgument& e) {
        EXPECT_NE(std::string(e.what()).find("No read input or reference file set"),
                  std::string::npos);
    }
}

} // namespace
