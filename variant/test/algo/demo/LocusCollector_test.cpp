// LocusCollector's options: defaults, the readahead / readbehind rule, the
// fixmate switches and the flag mask.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "algo/demo/LocusCollector.h"
#include "readdata/BAMHandle.h"
#include "readdata/ReadCache.h"
#include "test_util.h"

namespace {

TEST(LocusCollector, Options)
{
    std::unique_ptr<BAMHandle> in(
        BAMHandle::create((testutil::sourceDir() + "/example/reads.bam").c_str(), nullptr, true));
    // The cache is built from a raw pointer, so the handle is declared first and destroyed after
    // it.
    ReadCache cache({in.get()});
    AlgoContext ctx;
    ctx.reads = &cache;

    // An unset readbehind is twice the readahead, as 100 gives 200, and a given one stands by
    // itself. The values -5 and 0 fall back to the defaults. In the fixmate column --fixmate adds
    // 1 and --fun fixmate adds 2, so both give 3; any of them takes 0x204 out of the mask, 0x20B04
    // becoming 0x20900.
    struct Case {
        std::vector<std::string> args;
        int32_t readahead, readbehind, distance, reduce, fixmate;
        uint32_t mask;
    } cases[] = {
        {{}, 600, 1200, 600, 1, 0, 0x20B04},
        {{"--readahead", "100"}, 100, 200, 600, 1, 0, 0x20B04},
        {{"--readbehind", "50"}, 600, 50, 600, 1, 0, 0x20B04},
        {{"--readahead", "-5", "--readbehind", "0"}, 600, 1200, 600, 1, 0, 0x20B04},
        // The largest readahead whose doubled default still fits.
        {{"--readahead", "1073741823"}, 1073741823, 2147483646, 600, 1, 0, 0x20B04},
        {{"--pair_start_dist_thr", "900", "--score_info_reduce", "0"}, 600, 1200, 900, 0, 0, 0x20B04},
        {{"--fun", "fixmate"}, 600, 1200, 600, 1, 2, 0x20900},
        {{"--fixmate", "--fun", "fixmate"}, 600, 1200, 600, 1, 3, 0x20900},
        {{"--fixmate", "--block_size", "9"}, 600, 1200, 600, 1, 1, 0x20900},
        {{"--fun", "score_info"}, 600, 1200, 600, 1, 0, 0x20B04},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"LocusCollector"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("score.txt.gz");
        std::vector<char*> argv;
        // The pointers lead into the strings of args, so args must be complete before this loop; a
        // later push_back could move them.
        for (std::string& a : args)
            argv.push_back(a.data());
        // The closing null is not part of the count, which is taken from args.
        argv.push_back(nullptr);
        LocusCollector lc(ctx, static_cast<int>(args.size()), argv.data());
        const std::string what = testing::PrintToString(c.args);
        EXPECT_EQ(lc.readahead(), c.readahead) << what;
        EXPECT_EQ(lc.readbehind(), c.readbehind) << what;
        EXPECT_EQ(lc.params().pairStartDistThr, c.distance) << what;
        EXPECT_EQ(lc.params().scoreInfoReduce, c.reduce) << what;
        EXPECT_EQ(lc.fixmate(), c.fixmate) << what;
        EXPECT_EQ(lc.scoreFlagMask(), c.mask) << what;
        EXPECT_EQ(lc.output(), "score.txt.gz");
        EXPECT_EQ(lc.supportedModes(), 3u) << what;
    }
}

} // namespace
