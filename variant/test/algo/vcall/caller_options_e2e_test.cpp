// The callers' option tables through the real driver on the example data,
// for what the check of every algo's numeric options cannot see: the k-mer
// size list's own rules and its bound, values accepted at a bound, and
// pair-HMM keys that the model does not know.

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/assembler/HCLocalAssembler.h"
#include "driver/run_process.h"
#include "readdata/scratch.h"

using testutil::contains;

namespace {

testutil::ProcessResult runCaller(const std::string& algo, const std::vector<std::string>& algoArgs,
                                  const std::string& out)
{
    const std::string example = testutil::sourceDir() + "/example/";
    std::vector<std::string> args = {"-t", "2", "-r", example + "ref.fa", "-i", example + "reads.bam", "--algo", algo};
    args.insert(args.end(), algoArgs.begin(), algoArgs.end());
    args.push_back(out);
    return testutil::runProcess(testutil::driverPath(), args);
}

bool exists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

TEST(CallerOptions, KmerSizesFromOneToTheAssemblersLimit)
{
    const std::string max = std::to_string(HCLocalAssembler::kMaxKmerSize);
    const std::string aboveMax = std::to_string(int64_t{HCLocalAssembler::kMaxKmerSize} + 1);
    struct Case {
        std::string value;
        std::string listed; // in the error, after "kmer size list "; "-": accepted
    };
    const std::vector<Case> cases = {
        {"1", "-"},
        {max, "-"},
        {"+" + max, "-"},
        {"+", "-"}, // keeps 10,25
        {aboveMax, aboveMax},
        {"0", "0"},
        {"-5", "-5"},
        {"+0", "0"},
        {"10,abc", "10,abc"},
        {"10,,25", "10,,25"},
        {"", ""},
    };
    ScratchDir dir("kmer_sizes");
    for (const Case& c : cases) {
        SCOPED_TRACE("--kmer_sizes '" + c.value + "'");
        const std::string out = dir.file("out.vcf");
        testutil::ProcessResult r = runCaller("Haplotyper", {"--kmer_sizes", c.value}, out);
        if (c.listed == "-") {
            ASSERT_EQ(r.status, 0) << r.err;
            int st = -1;
            testutil::shellOut("bcftools view -h " + testutil::quoted(out) + " >/dev/null 2>&1", &st);
            EXPECT_EQ(st, 0);
        } else {
            EXPECT_NE(r.status, 0);
            EXPECT_LT(r.status, 128) << r.err;
            EXPECT_TRUE(contains(r.err, "Haplotyper: kmer size list " + c.listed + "\n")) << r.err;
            EXPECT_FALSE(exists(out));
        }
        unlink(out.c_str());
    }
}

TEST(CallerOptions, ValuesAtTheirBoundsAreAccepted)
{
    const std::vector<std::vector<std::string>> cases = {
        {"--call_conf", "0", "--emit_conf", "1e9"},
        {"--min_base_qual", "255", "--min_map_qual", "0", "--fg_min_base_qual", "255"},
        {"--ploidy", "1", "--max_alt_alleles", "0"},
        {"--snp_heterozygosity", "0", "--indel_heterozygosity", "0.5", "--kmer_missing_rate", "1"},
        {"--fg_min_snp_ratio", "1", "--fg_min_indel_ratio", "0", "--assemble_mode", "2"},
        {"--max_region_size", "1", "--region_extension", "0", "--phmm_chunk_size", "0"},
        // Negative values that mean something.
        {"--assemble_qlen", "-1", "--fg_extend_softclip_thresh", "-2147483648", "--phasing", "-1"},
        {"--emit_mode", "GVCF", "--pcr_indel_model", "none", "--genotype_model", "Multinomial"},
    };
    ScratchDir dir("caller_bounds");
    for (const auto& args : cases) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        testutil::ProcessResult r = runCaller("Haplotyper", args, dir.file("out.vcf"));
        EXPECT_EQ(r.status, 0) << r.err;
    }
}

// The model ignores keys it does not know; a caller refuses them, naming
// each, before any output exists.
TEST(CallerOptions, UnknownPairHmmKeysAreNamed)
{
    ScratchDir dir("phmm_keys");
    for (const std::string algo : {"Haplotyper", "Genotyper"}) {
        SCOPED_TRACE(algo);
        const std::string out = dir.file("out.vcf");
        testutil::ProcessResult r =
            runCaller(algo, {"--phmm_param", "nosuchkey=1", "--phmm_param", "otherkey=2"}, out);
        EXPECT_NE(r.status, 0);
        EXPECT_TRUE(contains(r.err, algo + ": unknown phmm_param key nosuchkey\n")) << r.err;
        EXPECT_TRUE(contains(r.err, algo + ": unknown phmm_param key otherkey\n")) << r.err;
        EXPECT_TRUE(contains(r.err, algo + ": invalid phmm_param settings nosuchkey=1,otherkey=2")) << r.err;
        EXPECT_FALSE(exists(out));
    }
}

// The items of every --phmm_param form one list, checked once the inputs
// are: a bad item names the whole list, and a run without inputs is told so
// first.
TEST(CallerOptions, PairHmmItemsAreCheckedAsOneListAfterTheInputs)
{
    ScratchDir dir("phmm_list");
    for (const std::string algo : {"Haplotyper", "Genotyper"}) {
        SCOPED_TRACE(algo);
        const std::string out = dir.file("out.vcf");
        testutil::ProcessResult r = runCaller(algo, {"--phmm_param", "a", "--phmm_param", "insQualCap=30"}, out);
        EXPECT_NE(r.status, 0);
        EXPECT_TRUE(contains(r.err, algo + ": invalid phmm_param format a,insQualCap=30")) << r.err;
        r = testutil::runProcess(testutil::driverPath(), {"--algo", algo, "--phmm_param", "a", out});
        EXPECT_NE(r.status, 0);
        EXPECT_TRUE(contains(r.err, algo + ": Missing reference and bam input")) << r.err;
        EXPECT_FALSE(exists(out));
    }
}

} // namespace
