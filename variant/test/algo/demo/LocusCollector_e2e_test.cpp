// End-to-end runs of the driver with LocusCollector: the score file is a
// bgzip file with a tabix index, its lines have the score-line format, and
// it does not depend on the thread count or the shard layout.

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "dedup_data.h"
#include "driver/run_process.h"
#include "test_util.h"

using testutil::contains;
using testutil::runProcess;
using testutil::shellOut;

namespace {

// The input BAM and its directory are made once and shared by the tests through the static
// members; the score files go to that directory under names that differ between tests. An empty
// bam_ is the sign that the external tools are missing.
class LocusCollectorRun : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        int st = -1;
        // The && makes one status stand for both tools. On failure the return leaves dir_ and bam_
        // empty, which SetUp turns into a skip of each test and TearDownTestSuite into no removal.
        shellOut("samtools --version >/dev/null 2>&1 && tabix --version >/dev/null 2>&1", &st);
        if (st != 0)
            return;
        dir_ = testutil::scratchDir("locuscollector");
        bam_ = deduptest::makeDedupBam(dir_);
        ref_ = testutil::sourceDir() + "/example/ref.fa";
    }
    static void TearDownTestSuite()
    {
        if (!dir_.empty())
            shellOut("rm -rf " + testutil::quoted(dir_));
    }
    void SetUp() override
    {
        if (bam_.empty())
            GTEST_SKIP() << "samtools or tabix not installed";
    }

    // Order matters on this command line: driver options come before --algo and the algo's own
    // arguments after its name. Callers put the output path last in algoArgs, since anything after
    // it is refused as an extra argument.
    testutil::ProcessResult run(const std::vector<std::string>& driverArgs, const std::vector<std::string>& algoArgs)
    {
        std::vector<std::string> args = {"-r", ref_, "-i", bam_};
        args.insert(args.end(), driverArgs.begin(), driverArgs.end());
        args.insert(args.end(), {"--algo", "LocusCollector"});
        args.insert(args.end(), algoArgs.begin(), algoArgs.end());
        return runProcess(testutil::driverPath(), args);
    }

    // The data lines of a score file.
    static std::vector<std::string> dataLines(const std::string& path)
    {
        // Header lines are dropped and the file order is kept, so two results can be compared as
        // whole vectors.
        std::istringstream in(testutil::shellOk("zcat " + testutil::quoted(path) + " | grep -v '^#'"));
        std::vector<std::string> v;
        std::string l;
        while (std::getline(in, l))
            v.push_back(l);
        return v;
    }

    static std::string dir_, bam_, ref_;
};

std::string LocusCollectorRun::dir_, LocusCollectorRun::bam_, LocusCollectorRun::ref_;

TEST_F(LocusCollectorRun, WritesAnIndexedBgzipScoreFile)
{
    const std::string out = dir_ + "/score.txt.gz";
    const auto r = run({"-t", "4"}, {out});
    ASSERT_EQ(r.status, 0) << r.err;
    int st = -1;
    shellOut("bgzip -t " + testutil::quoted(out), &st);
    EXPECT_EQ(st, 0);
    const std::vector<std::string> lines = dataLines(out);
    // Without a minimum the loop below would pass on an empty file.
    ASSERT_GT(lines.size(), 50u);
    // Eight tab-separated columns: contig, 1-based position, five stars and the score fields. Of
    // the numbers only the first score field may be negative. The read name comes last and holds
    // no semicolon, which the next test relies on when it cuts a field by counting from the right.
    const std::regex format("(chr20a|chr20b)\t[1-9][0-9]*\t\\*\t\\*\t\\*\t\\*\t\\*\t-?[0-9]+;[0-9]+;[0-9]+;[0-9]+;[0-9]+;"
                            "M1:7:FC:1:[0-9]+:[0-9]+:[0-9]+#[0-9]+");
    for (const std::string& l : lines)
        ASSERT_TRUE(std::regex_match(l, format)) << l;
    // Sorted by contig and position, so tabix answers a region with exactly
    // the lines that lie in it.
    EXPECT_EQ(testutil::shellOk("zcat " + testutil::quoted(out) + " | grep -v '^#' | sort -k1,1 -k2,2n -s | md5sum"),
              testutil::shellOk("zcat " + testutil::quoted(out) + " | grep -v '^#' | md5sum"));
    // Both ends of a tabix region are 1-based and inclusive, so the awk filter uses >= and <=. The
    // check for an empty region keeps two empty answers from passing as equal.
    const std::string region = testutil::shellOk("tabix " + testutil::quoted(out) + " chr20b:20000-60000");
    const std::string expected = testutil::shellOk("zcat " + testutil::quoted(out) +
                                                   " | awk -F'\\t' '$1 == \"chr20b\" && $2 >= 20000 && $2 <= 60000'");
    EXPECT_FALSE(region.empty());
    EXPECT_EQ(region, expected);
}

TEST_F(LocusCollectorRun, SameFileForAnyThreadCountAndShardLayout)
{
    // Every field but the order, which is the read's index in the list of
    // the window that wrote it, is the same for any shard layout; with one
    // layout the files are the same byte for byte.
    auto withoutOrder = [](std::vector<std::string> lines) {
        for (std::string& l : lines) {
            // Searching from the right finds the order as the field before the name: in
            // 990;1050;300;65;4;p the last semicolon is at 17 and the one before it at 15, so two
            // characters go and 990;1050;300;65;p is left.
            const size_t name = l.rfind(';');
            const size_t order = l.rfind(';', name - 1);
            l.erase(order, name - order);
        }
        return lines;
    };
    for (const char* reduce : {"1", "0"}) {
        const std::string one = dir_ + "/one_" + reduce + ".txt.gz";
        auto r = run({"-t", "1"}, {"--score_info_reduce", reduce, one});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<std::string> base = dataLines(one);
        // The first layout changes the thread count alone and is compared with its order fields in
        // place. The other two also change the shards, so their comparison leaves the order out.
        const std::vector<std::vector<std::string>> layouts = {
            {"-t", "8"},
            {"-t", "8", "--traverse_param", "10000/1000"},
            {"-t", "3", "--traverse_param", "2500/700"},
        };
        for (size_t i = 0; i < layouts.size(); ++i) {
            const std::string out = dir_ + "/l" + std::to_string(i) + "_" + reduce + ".txt.gz";
            r = run(layouts[i], {"--score_info_reduce", reduce, out});
            ASSERT_EQ(r.status, 0) << r.err;
            if (i == 0)
                EXPECT_TRUE(dataLines(out) == base) << reduce;
            else
                EXPECT_TRUE(withoutOrder(dataLines(out)) == withoutOrder(base)) << reduce << " " << i;
        }
        // Same small layout, other thread count: byte for byte.
        const std::string a = dir_ + "/a_" + reduce + ".txt.gz";
        const std::string b = dir_ + "/b_" + reduce + ".txt.gz";
        ASSERT_EQ(run({"-t", "1", "--traverse_param", "2500/700"}, {"--score_info_reduce", reduce, a}).status, 0);
        ASSERT_EQ(run({"-t", "8", "--traverse_param", "2500/700"}, {"--score_info_reduce", reduce, b}).status, 0);
        EXPECT_EQ(testutil::shellOk("zcat " + testutil::quoted(a)), testutil::shellOk("zcat " + testutil::quoted(b)));
    }
}

TEST_F(LocusCollectorRun, PlainOutputHasALinearIndex)
{
    const std::string out = dir_ + "/score.txt";
    const auto r = run({}, {"--pair_start_dist_thr", "2000", out});
    ASSERT_EQ(r.status, 0) << r.err;
    // 21 is the length of the expected first line with its newline. Reading it straight from the
    // file also shows that the output is not compressed.
    EXPECT_EQ(testutil::readFile(out).substr(0, 21), "##fileformat=VCFv4.2\n");
    EXPECT_FALSE(testutil::readFile(out + ".idx").empty());
}

TEST_F(LocusCollectorRun, RefusesBadSetUps)
{
    // The last case names the input BAM as the output. The suite shares that file, so a run that
    // wrote over it would spoil the tests that follow.
    struct Case {
        std::vector<std::string> driver;
        std::vector<std::string> algo;
        const char* message;
    } cases[] = {
        {{"--interval", "chr20a:1-1000"}, {dir_ + "/x.txt.gz"}, "LocusCollector: interval not supported."},
        {{}, {}, "LocusCollector: missing output file"},
        {{}, {dir_ + "/x.txt.gz", dir_ + "/y.txt.gz"}, "LocusCollector: extra argument after output"},
        {{}, {"--fun", "dedup", dir_ + "/x.txt.gz"}, "LocusCollector: unknown function dedup"},
        {{}, {bam_}, "is the input"},
    };
    for (const Case& c : cases) {
        const auto r = run(c.driver, c.algo);
        // A failing status alone could come from some other error, so the message is looked for as
        // well.
        EXPECT_NE(r.status, 0) << c.message;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    }
}

} // namespace
