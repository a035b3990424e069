// QualCal's options and modes, without a run: the driver's end-to-end tests
// cover the runs themselves.

#include <gtest/gtest.h>
#include <getopt.h>

#include <memory>
#include <string>
#include <vector>

#include "algo/qcal/QualCal.h"
#include "base/Exception.h"

namespace {

// Builds QualCal objects from argument lists and checks the fields, help text and exceptions that
// construction alone produces. make puts the algo's name in front, as getopt starts at index 1,
// and hands over pointers into its own strings, which live only until it returns. The context's
// mode, set before each call, selects between help and work without input reads.
std::unique_ptr<QualCal> make(AlgoContext& ctx, std::vector<std::string> args)
{
    args.insert(args.begin(), "QualCal");
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // getopt keeps its position in a global, so without this reset a second call would start where
    // the first one stopped.
    optind = 1;
    return std::make_unique<QualCal>(ctx, static_cast<int>(args.size()), argv.data());
}

TEST(QualCalOptions, ReadFlagMaskKeepsUnmappedQcFailedAndMarkedReadsOut)
{
    AlgoContext ctx;
    ctx.mode = MODE_NON_TRAVERSAL;
    // No file a.table is made here, so construction must not need to read it.
    auto q = make(ctx, {"--read_flag_mask", "pass=all", "--plot", "--after", "a.table", "plot.csv"});
    // pass=all asks for no read to be masked, yet the fixed bits stay set.
    EXPECT_EQ(q->readFlagMask, QualCal::kFixedReadFlagBits);
    EXPECT_EQ(QualCal::kDefaultReadFlagMask, 0x3e0704u);
    EXPECT_EQ(q->supportedModes(), 1u | 2u | 4u);
    // 0 or less turns chunking off: both are values, not typos.
    for (int chunk : {0, -1}) {
        auto c = make(ctx, {"--chunk_size", std::to_string(chunk), "--plot", "--before", "b", "out"});
        EXPECT_EQ(c->chunkSize, chunk);
    }
}

TEST(QualCalOptions, HelpModePrintsUsageOnly)
{
    AlgoContext ctx;
    ctx.mode = MODE_HELP;
    // The usage text is printed during construction, so the capture has to start before it.
    testing::internal::CaptureStderr();
    auto q = make(ctx, {});
    const std::string help = testing::internal::GetCapturedStderr();
    EXPECT_EQ(q->supportedModes(), 1u | (1u << 31));
    EXPECT_EQ(help.rfind("Usage for QualCal (calibration mode):\n  driver -i input.bam -r "
                         "reference.fasta [driver_options] \\\n         --algo QualCal [algo_options] "
                         "output.txt\nor in plot mode,\n  driver --algo QualCal --plot "
                         "[plot_options] plot.txt\n\nOptions for QualCal:\n",
                         0),
              0u)
        << help;
    EXPECT_NE(help.find("  -k, --known_sites"), std::string::npos);
    EXPECT_NE(help.find("--cycle_val_max"), std::string::npos);
    EXPECT_EQ(help.find("--chunk_size"), std::string::npos); // hidden
}

TEST(QualCalOptions, UnknownOptionAndMissingPartials)
{
    AlgoContext ctx;
    ctx.mode = MODE_NON_TRAVERSAL;
    testing::internal::CaptureStderr();
    EXPECT_THROW(make(ctx, {"--nope", "x"}), InvalidArgument);
    testing::internal::GetCapturedStderr();
    try {
        make(ctx, {"--merge", "out", "/nonexistent/part.bin"});
        // Reached only if the missing part was accepted; it must be refused during construction.
        ADD_FAILURE() << "merged";
    } catch (const InvalidArgument& e) {
        EXPECT_STREQ(e.what(), "QualCal: cannot merge partial file /nonexistent/part.bin");
    }
}

} // namespace
