// End-to-end runs whose input and output paths hold characters that a text
// format or a name limit could take for something else: every output reads
// back in samtools and bcftools, and each run gives the records a plain
// path gives.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/run_process.h"
#include "test_util.h"

using testutil::runProcess;
using testutil::shellOk;
using testutil::shellOut;

namespace {

class OddPaths : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        int st = -1;
        shellOut("samtools --version >/dev/null 2>&1 && bcftools --version >/dev/null 2>&1", &st);
        if (st != 0)
            return;
        dir_ = testutil::scratchDir("odd paths");
        const std::string ex = testutil::sourceDir() + "/example/";
        ref_ = ex + "ref.fa";
        bam_ = ex + "reads.bam";
    }
    static void TearDownTestSuite()
    {
        if (!dir_.empty())
            shellOut("rm -rf " + testutil::quoted(dir_));
    }
    void SetUp() override
    {
        if (dir_.empty())
            GTEST_SKIP() << "samtools or bcftools not installed";
    }

    // A directory named name under the scratch directory, holding copies of
    // the example reference and reads under that name too.
    static std::string copyInputs(const std::string& name)
    {
        const std::string d = dir_ + "/" + name;
        mkdir(d.c_str(), 0755);
        const std::string p = d + "/" + name;
        shellOk("cp " + testutil::quoted(ref_) + " " + testutil::quoted(p + ".fa") + " && cp " + testutil::quoted(ref_ + ".fai") + " " +
                testutil::quoted(p + ".fa.fai") + " && cp " + testutil::quoted(bam_) + " " + testutil::quoted(p + ".bam") + " && cp " +
                testutil::quoted(bam_ + ".bai") + " " + testutil::quoted(p + ".bam.bai"));
        return p;
    }

    static std::string dir_, ref_, bam_;
};
std::string OddPaths::dir_, OddPaths::ref_, OddPaths::bam_;

TEST_F(OddPaths, OutputsReadBackWhateverThePathsHold)
{
    struct Case {
        const char* what;
        std::string name;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"a line break (header lines of every format)", "new\nline"},
        {"a tab (fields of a SAM header line)", "a\tb"},
        {"a backslash (not a directory separator)", "back\\slash"},
        {"quotes and separators", "q\"u'o,t|e;s=:#%s"},
    };
    const std::string want = shellOk("samtools view -c " + testutil::quoted(bam_));
    std::string plainCalls;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string p = copyInputs(c.name);
        const auto r = runProcess(testutil::driverPath(),
                                  {"-t", "2", "-r", p + ".fa", "-i", p + ".bam", "--algo", "Genotyper", p + ".vcf.gz",
                                   "--algo", "ReadWriter", p + ".out.bam", "--algo", "LocusCollector",
                                   p + ".score.txt.gz"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(shellOk("bcftools view -h " + testutil::quoted(p + ".vcf.gz") + " >/dev/null && echo ok"), "ok\n");
        const std::string calls = shellOk("bcftools view -H " + testutil::quoted(p + ".vcf.gz"));
        if (plainCalls.empty())
            plainCalls = calls;
        EXPECT_EQ(calls, plainCalls);
        // samtools reads the header (and adds its own program line to it).
        EXPECT_EQ(shellOk("samtools view -c " + testutil::quoted(p + ".out.bam")), want);
        EXPECT_EQ(shellOk("samtools view -H " + testutil::quoted(p + ".out.bam") + " >/dev/null && echo ok"), "ok\n");
        EXPECT_EQ(shellOk("zcat " + testutil::quoted(p + ".score.txt.gz") + " | grep -vc '^#'"),
                  shellOk("zcat " + testutil::quoted(dir_ + "/plain/plain.score.txt.gz") + " | grep -vc '^#'"));
    }
}

TEST_F(OddPaths, DedupPartialMetricsMergeWhateverThePathsHold)
{
    const std::string p = copyInputs("dedup\nnl");
    const auto score = runProcess(testutil::driverPath(), {"-t", "2", "-r", p + ".fa", "-i", p + ".bam", "--algo",
                                                            "LocusCollector", p + ".score.txt.gz"});
    ASSERT_EQ(score.status, 0) << score.err;
    std::vector<std::string> parts;
    for (const char* shard : {"chr20a:1-100000", "chr20b:1-100000"}) {
        parts.push_back(p + "." + std::to_string(parts.size()) + ".txt");
        const auto r = runProcess(testutil::driverPath(),
                                  {"-t", "2", "-r", p + ".fa", "-i", p + ".bam", "--shard", shard, "--algo", "Dedup",
                                   "--score_info", p + ".score.txt.gz", "--metrics", parts.back(),
                                   p + "." + std::to_string(parts.size()) + ".bam"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    const auto m = runProcess(testutil::driverPath(), {"--algo", "Dedup", "--merge", p + ".m.txt", parts[0], parts[1]});
    EXPECT_EQ(m.status, 0) << m.err;
}

// Names up to the file system's limit, with room for the index suffix: the
// temporaries beside them must not be what fails.
TEST_F(OddPaths, LongestNamesThatFitAreWritten)
{
    struct Case {
        const char* algo;
        const char* suffix;
        const char* index;
    };
    const Case cases[] = {{"ReadWriter", ".bam", ".bai"}, {"Genotyper", ".vcf.gz", ".tbi"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.algo);
        const std::string name = std::string(255 - std::strlen(c.index) - std::strlen(c.suffix), 'n') + c.suffix;
        const std::string out = dir_ + "/" + name;
        const auto r = runProcess(testutil::driverPath(), {"-t", "2", "-r", ref_, "-i", bam_, "--algo", c.algo, out});
        ASSERT_EQ(r.status, 0) << r.err;
        struct stat st;
        EXPECT_EQ(stat(out.c_str(), &st), 0);
        EXPECT_EQ(stat((out + c.index).c_str(), &st), 0);
    }
}

// A CRAM input whose path is longer than any fixed name buffer: its .crai is
// read, and a region query returns what the BAM gives.
TEST_F(OddPaths, DeepCramPathReadsItsIndex)
{
    std::string d = dir_;
    while (d.size() < 3000) {
        d += "/" + std::string(200, 'd');
        mkdir(d.c_str(), 0755);
    }
    const std::string cram = d + "/reads.cram";
    auto r = runProcess(testutil::driverPath(), {"-t", "2", "-r", ref_, "-i", bam_, "--algo", "ReadWriter", cram});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string out = dir_ + "/fromcram.bam";
    r = runProcess(testutil::driverPath(), {"-t", "2", "-r", ref_, "-i", cram, "--interval", "chr20b:1-50000",
                                            "--algo", "ReadWriter", out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(shellOk("samtools view -c " + testutil::quoted(out)),
              shellOk("samtools view -c " + testutil::quoted(bam_) + " chr20b:1-50000"));
}

} // namespace
