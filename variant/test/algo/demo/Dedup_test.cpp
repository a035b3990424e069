// Dedup's set-up: the readahead / readbehind rules, the mate-fixing
// switches, what reaches the inner algos, and the marking windows of an
// engine.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "algo/demo/Dedup.h"
#include "base/Exception.h"
#include "readdata/BAMHandle.h"
#include "readdata/ReadCache.h"
#include "test_util.h"

namespace {

// Builds Dedup from command lines and checks what its constructor made of them, without marking
// any read. The fixture opens one example BAM, puts a read cache over it and places the cache in
// the context that make() passes on with the arguments. Two tests look at the finished object
// through its accessors, and one expects the constructor to throw. The last test asks engines for
// marking windows; these calls must go in ascending order, because each window starts where the
// previous one of the same engine ended.
class DedupSetUp : public testing::Test {
protected:
    void SetUp() override
    {
        in_.reset(BAMHandle::create((testutil::sourceDir() + "/example/reads.bam").c_str(), nullptr, true));
        cache_ = std::make_unique<ReadCache>(std::vector<BAMHandle*>{in_.get()});
        ctx_.reads = cache_.get();
    }

    std::unique_ptr<Dedup> make(std::vector<std::string> args)
    {
        // The name goes in as argv[0] before any pointer is taken, since inserting moves the
        // strings. The pointers reach into this by-value copy and end with this call, so a test
        // can't rely on them afterwards.
        args.insert(args.begin(), "Dedup");
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        // The closing null follows the argv convention and isn't counted: argc comes from
        // args.size(), not argv.size().
        argv.push_back(nullptr);
        return std::make_unique<Dedup>(ctx_, static_cast<int>(args.size()), argv.data());
    }

    // Members are destroyed in reverse order, so the cache goes before the BAM handle whose raw
    // pointer it was given. Keep in_ declared first.
    std::unique_ptr<BAMHandle> in_;
    std::unique_ptr<ReadCache> cache_;
    AlgoContext ctx_;
};

TEST_F(DedupSetUp, WindowMarginsAndMateFixing)
{
    // Modes that open no score file: the collector, and marking from lists.
    struct Case {
        // An unset readbehind is expected to be twice readahead, so 100 gives 200. A readahead of
        // -3 or a readbehind of 0 counts as unset and gives 600 and 1200. The doubled 1073741823
        // is 2147483646, one below the largest int. --fixmate alone gives 1, together with --fun
        // fixmate it gives 3, and either way the mask loses the bits 0x204.
        std::vector<std::string> args;
        int readahead, readbehind, fixmate, function;
        uint32_t mask;
    } cases[] = {
        {{"--fun", "score_info"}, 600, 1200, 0, Dedup::FUN_SCORE_INFO, 0x20B04},
        {{"--dup_read_name", "n.txt", "--readahead", "100"}, 100, 200, 0, Dedup::FUN_NAME_LIST, 0x20B04},
        {{"--dup_read_name", "n.txt", "--readbehind", "900"}, 600, 900, 0, Dedup::FUN_NAME_LIST, 0x20B04},
        {{"--dup_read_name", "n.txt", "--readahead", "-3", "--readbehind", "0"}, 600, 1200, 0,
         Dedup::FUN_NAME_LIST, 0x20B04},
        // The largest readahead whose doubled default still fits.
        {{"--dup_read_name", "n.txt", "--readahead", "1073741823"}, 1073741823, 2147483646, 0,
         Dedup::FUN_NAME_LIST, 0x20B04},
        {{"--dup_read_name", "n.txt", "--fixmate", "--fun", "fixmate"}, 600, 1200, 3, Dedup::FUN_NAME_LIST,
         0x20900},
        {{"--fun", "score_info", "--fixmate"}, 600, 1200, 1, Dedup::FUN_SCORE_INFO, 0x20900},
    };
    for (const Case& c : cases) {
        const std::string what = testing::PrintToString(c.args);
        std::vector<std::string> args = c.args;
        // Each case needs an output name, because the constructor refuses a command line without
        // one.
        args.push_back("out.bam");
        std::unique_ptr<Dedup> d = make(args);
        EXPECT_EQ(d->params().readahead, c.readahead) << what;
        EXPECT_EQ(d->params().readbehind, c.readbehind) << what;
        EXPECT_EQ(d->fixmate(), c.fixmate) << what;
        EXPECT_EQ(d->function(), c.function) << what;
        EXPECT_EQ(d->flagMask(), c.mask) << what;
        EXPECT_EQ(d->supportedModes(), 7u) << what;
        // Exactly one of the two inner algos exists: the collector for score_info, the writer for
        // marking from a list.
        EXPECT_EQ(d->collector() != nullptr, c.function == Dedup::FUN_SCORE_INFO) << what;
        EXPECT_EQ(d->writerAlgo() != nullptr, c.function != Dedup::FUN_SCORE_INFO) << what;
    }
}

TEST_F(DedupSetUp, InnerAlgosGetTheirOptionsAndTheOutput)
{
    std::unique_ptr<Dedup> d =
        make({"--fun", "score_info", "--score_info_reduce", "0", "--bam_compression", "1", "--readahead", "300",
              "--block_size", "7", "--rmdup", "--pair_start_dist_thr", "900", "score.txt.gz"});
    // Each inner algo gets the program name, its own options with their values, and the output.
    // --bam_compression goes to the writer alone, and --rmdup to neither.
    EXPECT_EQ(d->collectorArgs(),
              (std::vector<std::string>{"Dedup", "--fun", "score_info", "--score_info_reduce", "0", "--readahead",
                                        "300", "--block_size", "7", "--pair_start_dist_thr", "900",
                                        "score.txt.gz"}));
    EXPECT_EQ(d->writerArgs(), (std::vector<std::string>{"Dedup", "--bam_compression", "1", "score.txt.gz"}));
    EXPECT_EQ(d->collector()->readahead(), 300);
    // No --readbehind was given, so this is the doubled default, 2 * 300, as the collector sees
    // it.
    EXPECT_EQ(d->collector()->readbehind(), 600);
    EXPECT_EQ(d->collector()->params().scoreInfoReduce, 0);
    EXPECT_EQ(d->params().pairStartDistThr, 900);
}

TEST_F(DedupSetUp, RefusesSettingsThatWouldLoseReads)
{
    struct Case {
        std::vector<std::string> args;
        // A part of the exception text; it is searched for, so other words may stand around it.
        // The first case shows that an explicit readbehind is compared with the default readahead
        // too: 50 is below 600.
        const char* message;
    } cases[] = {
        {{"--dup_read_name", "n.txt", "--readbehind", "50", "out.bam"}, "--readbehind 50 is below --readahead 600"},
        {{"--dup_read_name", "n.txt", "--readahead", "800", "--readbehind", "700", "out.bam"},
         "--readbehind 700 is below --readahead 800"},
        {{"--output_dup_read_name", "--fixmate", "--score_info", "s.gz", "names.txt"},
         "--output_dup_read_name cannot be used with --fixmate"},
        {{"--output_dup_read_name", "--fun", "fixmate", "--score_info", "s.gz", "names.txt"},
         "--output_dup_read_name cannot be used with --fixmate"},
        {{"--output_dup_read_name", "--dup_read_name", "n.txt", "names.txt"},
         "--output_dup_read_name cannot be used with --dup_read_name"},
        {{"--output_dup_read_name", "--fun", "score_info", "names.txt"},
         "--output_dup_read_name cannot be used with --fun score_info"},
        {{"--fun", "markdup", "out.bam"}, "Dedup: unknown function markdup"},
        {{"--score_info", "s.gz"}, "Dedup: missing output file"},
        {{"--score_info", "s.gz", "a.bam", "b.bam"}, "Dedup: extra argument after output"},
        {{"--merge", "m.txt", "p1.txt"}, "Dedup: --merge must not have input reference or bam files"},
        {{"out.bam"}, "Dedup: missing score_info file"},
        {{"--dup_read_name", "n.txt", "--score_info", "s.gz", "out.bam"},
         "Dedup: --score_info and --dup_read_name are exclusive"},
    };
    for (const Case& c : cases) {
        try {
            make(c.args);
            // Reached only if the constructor accepted the arguments.
            ADD_FAILURE() << "accepted " << testing::PrintToString(c.args);
        } catch (const Exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

TEST_F(DedupSetUp, MarkingWindowsLagTheExecWindowsAndMeetTheShardEnd)
{
    std::unique_ptr<Dedup> d = make({"--dup_read_name", "n.txt", "out.bam"});
    // The shard bounds go into a copy of the context and are set before createEngine() receives
    // it.
    AlgoContext ctx = ctx_;
    ctx.shard_start = 0;
    ctx.shard_end = 1000000;
    std::unique_ptr<Algo::Engine> base(d->createEngine(ctx));
    auto* e = static_cast<Dedup::Engine*>(base.get());
    struct Step {
        // With the default readahead of 600 the marking end trails the exec end by 600: exec 1000
        // to 2000 marks 400 to 1400. The first window starts at 0, so the marking windows join
        // without gap or overlap.
        uint32_t start, end, lower, markStart, markEnd;
    } steps[] = {
        {0, 1000, 0, 0, 400},
        {1000, 2000, 400, 400, 1400},
        {2000, 3000, 1400, 1400, 2400},
    };
    for (const Step& s : steps) {
        const MarkingWindow w = e->markingWindow(s.start, s.end);
        EXPECT_EQ(w.lower, s.lower) << s.start;
        EXPECT_EQ(w.start, s.markStart) << s.start;
        EXPECT_EQ(w.end, s.markEnd) << s.start;
    }
    // Called only to move the engine on. Without these calls the last window would start at 2400,
    // where the third step stopped, and not at 998400.
    for (uint32_t a = 3000; a < 999000; a += 1000)
        e->markingWindow(a, a + 1000);
    // At the shard end the lag is dropped: the window ends at 1000000, not 999400, or the last 600
    // positions would never be marked.
    const MarkingWindow last = e->markingWindow(999000, 1000000);
    EXPECT_EQ(last.lower, 998400u);
    EXPECT_EQ(last.start, 998400u);
    EXPECT_EQ(last.end, 1000000u);

    // Windows shorter than the lag take nothing until they pass it, and
    // then go on from where the last stopped.
    std::unique_ptr<Algo::Engine> small(d->createEngine(ctx));
    auto* s = static_cast<Dedup::Engine*>(small.get());
    // 400 - 600 would wrap around in unsigned arithmetic, so the end has to stay at 0. The next
    // call reaches 800 - 600 = 200 and still starts at 0, as nothing has been taken yet.
    MarkingWindow w = s->markingWindow(0, 400);
    EXPECT_EQ(w.end, 0u);
    w = s->markingWindow(400, 800);
    EXPECT_EQ(w.lower, 0u);
    EXPECT_EQ(w.end, 200u);
    w = s->markingWindow(800, 1200);
    EXPECT_EQ(w.lower, 200u);
    EXPECT_EQ(w.start, 200u);
    EXPECT_EQ(w.end, 600u);
    // release() gives up ownership first, so that the unique_ptr doesn't also delete an engine
    // already handed to destroyEngine().
    d->destroyEngine(base.release());
    d->destroyEngine(small.release());
}

} // namespace
