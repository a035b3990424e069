// The Genotyper's options, help and merge mode, through the real driver on a
// small two-sample pile-up.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "algo/vcall/genotyper_fixture.h"

using genotest::PileupData;
using testutil::contains;

namespace {

// The tests share one reference and BAM, built once for the suite, and write their outputs beside
// them. Without samtools data_ stays null; the test bodies can still use it unchecked, because
// SetUp() skips them first.
class GenotyperOptions : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Leaving early keeps data_ null, which is the sign SetUp() looks for.
        if (!genotest::haveSamtools())
            return;
        data_ = new PileupData();
        // Reads at 100 with 100 matched bases end near 200, while the b reads at 120 reach near
        // 220. A position such as 215 is therefore covered by the b reads alone, which the
        // sample-list test relies on.
        data_->addMany(6, "a", 100, "100M", {{150, 'A'}});
        // The sample is set on what add() returns, so it has to happen before write() puts the
        // reads into the BAM.
        for (int i = 0; i < 6; i++)
            data_->add("b" + std::to_string(i), 120, "100M").sample = "S2";
        data_->write();
    }
    static void TearDownTestSuite()
    {
        // Deleting a null pointer does nothing, so this also holds when samtools was missing.
        delete data_;
        data_ = nullptr;
    }
    void SetUp() override
    {
        // A skip raised in SetUp() keeps the test body from running at all.
        if (!data_)
            GTEST_SKIP() << "samtools not installed";
    }

    static PileupData* data_;
};

PileupData* GenotyperOptions::data_ = nullptr;

TEST_F(GenotyperOptions, BadValuesStopTheRunWithTheirMessage)
{
    struct Case {
        std::vector<std::string> args;
        std::string message; // after "Genotyper: "
    };
    // The quality rows sit just outside the accepted range: -1 and 256 fail here, while 0 and 255
    // pass in AcceptedValues. Repeated phmm_param options are joined with a comma before they are
    // parsed, so "a=1" and "=2" are reported as "a=1,=2". A well-formed list can still fail later
    // on its settings, as indelGOP=1.5 does.
    const std::vector<Case> cases = {
        {{"--var_type", "snv"}, "unknown variant type snv"},
        {{"--min_base_qual", "256"}, "invalid min_base_qual 256"},
        {{"--min_base_qual", "-1"}, "invalid min_base_qual -1"},
        {{"--cap_base_qual", "2"}, "invalid cap_base_qual 2"},
        {{"--ploidy", "0"}, "invalid ploidy 0"},
        {{"--ploidy", "two"}, "invalid ploidy two"},
        // A confidence that is no number is refused, not read as 0.
        {{"--call_conf", "x"}, "invalid value for call_conf: x"},
        {{"--emit_mode", "gvcf"}, "unknown emit mode gvcf"},
        {{"--genotype_model", "exact"}, "unknown genotype model exact"},
        {{"--phmm_param", "a="}, "invalid phmm_param format a="},
        {{"--phmm_param", "a"}, "invalid phmm_param format a"},
        {{"--phmm_param", "a=1x"}, "invalid phmm_param format a=1x"},
        {{"--phmm_param", "a=1,,b=2"}, "invalid phmm_param format a=1,,b=2"},
        {{"--phmm_param", "a=1", "--phmm_param", "=2"}, "invalid phmm_param format a=1,=2"},
        {{"--phmm_param", "indelGOP=1.5"}, "invalid phmm_param settings indelGOP=1.5"},
        {{"--sample", "S1,S1"}, "invalid sample list"},
        {{"--sample", "S3"}, "invalid sample list"},
        {{"--annotation", "NoSuchThing"}, "unknown annotations"},
        {{"--read_flag_mask", "drop=nonsense"}, "Invalid value"},
        {{"--no_such_option"}, "unknown option"},
        {{"--merge"}, "--merge must not have input reference or bam files"},
        {{"--given", "/nonexistent/given.vcf.gz"}, "given.vcf.gz"},
    };
    for (const Case& c : cases) {
        testutil::ProcessResult r = data_->run(c.args);
        EXPECT_NE(r.status, 0) << c.message;
        // Some messages need not follow the "Genotyper: " prefix directly, such as the bare file
        // name given.vcf.gz, so finding the text alone is enough.
        EXPECT_TRUE(contains(r.err, "Genotyper: " + c.message) || contains(r.err, c.message)) << c.message << "\n"
                                                                                              << r.err;
        // The C++ runtime prints "terminate" when an exception goes uncaught. Such a crash also
        // gives a nonzero status, so the status check alone would let it pass.
        EXPECT_FALSE(contains(r.err, "terminate")) << r.err;
    }
    // Every bad sample name is listed before the one error.
    testutil::ProcessResult r = data_->run({"--sample", "S1,S3,S1"});
    EXPECT_TRUE(contains(r.err, "Genotyper: sample name S3 is not in input\n")) << r.err;
    EXPECT_TRUE(contains(r.err, "Genotyper: sample name S1 is already specified\n")) << r.err;
}

TEST_F(GenotyperOptions, AcceptedValues)
{
    // Mixed-case words such as "Snp" and "MULTINOMIAL" show that the named values ignore case. The
    // two phmm_param rows give the same settings once as a comma list and once as a repeated
    // option.
    const std::vector<std::vector<std::string>> cases = {
        {"--var_type", "Snp"},         {"--var_type", "both"},      {"--var_type", "ALL"},
        {"--var_type", "indel"},       {"--min_base_qual", "255"},  {"--min_base_qual", "0"},
        {"--cap_base_qual", "0"},      {"--ploidy", "3"},           {"--emit_mode", "Confident"},
        {"--genotype_model", "MULTINOMIAL"}, {"--phmm_param", "indelGOP=40,indelGCP=12"},
        {"--phmm_param", "indelGOP=40", "--phmm_param", "indelGCP=12"},
        {"--call_conf", "0", "--emit_conf", "10"},
    };
    for (const auto& args : cases) {
        testutil::ProcessResult r = data_->run(args);
        EXPECT_EQ(r.status, 0) << args[0] << " " << args[1] << "\n" << r.err;
    }
}

TEST_F(GenotyperOptions, PositionalArgumentsAndInputs)
{
    const std::string driver = testutil::driverPath();
    const std::string out = data_->file("x.vcf");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // These rows leave out or double the very arguments that data_->run() would supply, so each
    // one spells out its whole command line for runProcess().
    const std::vector<Case> cases = {
        {{"-r", data_->file("ref.fa"), "-i", data_->file("reads.bam"), "--algo", "Genotyper"},
         "Genotyper: missing output file"},
        {{"-r", data_->file("ref.fa"), "-i", data_->file("reads.bam"), "--algo", "Genotyper", out, out},
         "Genotyper: extra argument after output"},
        {{"-r", data_->file("ref.fa"), "--algo", "Genotyper", out}, "Error: Genotyper: Missing bam input"},
        {{"-i", data_->file("reads.bam"), "--algo", "Genotyper", out}, "Error: Genotyper: Missing reference\n"},
        {{"--algo", "Genotyper", "--merge", out}, "Genotyper: no partial files for merge"},
    };
    for (const Case& c : cases) {
        testutil::ProcessResult r = testutil::runProcess(driver, c.args);
        EXPECT_NE(r.status, 0) << c.message;
        EXPECT_TRUE(contains(r.err, c.message)) << c.message << "\n" << r.err;
    }
}

TEST_F(GenotyperOptions, HelpListsTheVisibleOptions)
{
    testutil::ProcessResult r = testutil::runProcess(testutil::driverPath(), {"--help", "algo", "Genotyper"});
    // Asking for help counts as success, although the text goes to the error stream.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "Usage for Genotyper:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                                "         --algo Genotyper [algo_options] output.vcf[.gz]\n\nOptions for Genotyper:\n"))
        << r.err;
    for (const char* o : {"--annotation", "-d, --dbsnp", "--var_type", "--call_conf", "--emit_conf", "--emit_mode",
                          "--genotype_model", "--min_base_qual", "--ploidy", "--given"})
        EXPECT_TRUE(contains(r.err, o)) << o;
    // Other tests here pass these options and the driver knows them; they are only left out of the
    // help. Most are searched without dashes, so a mention inside another option's description
    // fails too.
    for (const char* o : {"cap_base_qual", "phmm_param", "merge", "read_flag_mask", "--sample"})
        EXPECT_FALSE(contains(r.err, o)) << o;
    EXPECT_TRUE(contains(r.err, "      --var_type        Variant type to call: snp, indel or both (default: snp)\n"))
        << r.err;
}

TEST_F(GenotyperOptions, SampleListChoosesAndOrdersTheColumns)
{
    testutil::ProcessResult r = data_->run({"--sample", "S2,S1", "--emit_mode", "all"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = slurp(data_->file("out.vcf"));
    // The tab before FORMAT and the newline after S1 pin the sample columns to exactly these two,
    // in the order of the option.
    EXPECT_TRUE(contains(text, "\tFORMAT\tS2\tS1\n")) << text;
    // S1 alone: S2's reads are not looked at, so the records at S2's span
    // beyond S1's carry no data.
    r = data_->run({"--sample", "S1", "--emit_mode", "all"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Without this flag the loop would pass just as well if no record at 215 had been written.
    bool sawS2Only = false;
    for (const auto& rec : data_->records()) {
        if (rec[genotest::POS] == "215") {
            sawS2Only = true;
            // A dot is VCF's missing value: the site is emitted, but there is no S1 read to score
            // it with.
            EXPECT_EQ(rec[genotest::QUAL], ".");
        }
    }
    EXPECT_TRUE(sawS2Only);
}

TEST_F(GenotyperOptions, MergeJoinsTheOutputsOfShardedRuns)
{
    const std::string driver = testutil::driverPath();
    const std::string ref = data_->file("ref.fa"), bam = data_->file("reads.bam");
    // With --merge the first positional argument is the output; the partial files are appended
    // after it in genome order.
    std::vector<std::string> mergeArgs = {"--algo", "Genotyper", "--merge", data_->file("merged.vcf.gz")};
    int n = 0;
    // The cut at 150 runs through the a reads and the b reads, so reads reach across the seam from
    // both sides.
    for (const char* shard : {"chrT:1-150", "chrT:151-1000"}) {
        const std::string part = data_->file("part" + std::to_string(n++) + ".vcf.gz");
        testutil::ProcessResult r = testutil::runProcess(
            driver, {"-r", ref, "-i", bam, "--shard", shard, "--algo", "Genotyper", "--emit_mode", "all", part});
        ASSERT_EQ(r.status, 0) << r.err;
        mergeArgs.push_back(part);
    }
    testutil::ProcessResult r = testutil::runProcess(driver, mergeArgs);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string whole = data_->file("whole.vcf.gz");
    r = testutil::runProcess(driver, {"-r", ref, "-i", bam, "--algo", "Genotyper", "--emit_mode", "all", whole});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string body = testutil::shellOk("bgzip -dc " + testutil::quoted(data_->file("merged.vcf.gz")) + " | grep -v '^#'");
    // Emit mode all writes one record per position, so the shards contribute 150 and 850 lines.
    // The count also rules out two empty outputs comparing equal below.
    EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 1000);
    // Comparing inside EXPECT_TRUE keeps a failure from printing both bodies of a thousand lines.
    EXPECT_TRUE(body == testutil::shellOk("bgzip -dc " + testutil::quoted(whole) + " | grep -v '^#'"));
}

} // namespace
