// Pelorix through the real driver: the small-variant output with the SV
// detector off, the files a sharded run leaves, given alleles turning the SV
// detector off, and runs this build cannot finish.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "algo/vcall/dravolin_fixture.h"
#include "base/text.h"
#include "driver/run_process.h"
#include "videvurizida_fixture.h"

using testutil::contains;
using testutil::shellOut;

namespace {

const char* const kTumorNormal = "@RG\tID:g1\tSM:TUMOR\n@RG\tID:g2\tSM:NORMAL1\n";

std::string q(const std::string& path)
{
    return testutil::quoted(path);
}

// Tumor and normal reads over chr1, some pairs with a mate far away.
std::vector<dravolin::SamRead> reads(const dravolin::Genome& g)
{
    std::vector<dravolin::SamRead> out = dravolin::tiledReads(g, "chr1", 200, 2600, {1500});
    for (size_t i = 0; i < out.size(); i++) {
        out[i].rg = i % 3 == 0 ? "g2" : "g1";
        out[i].flag = 1 | 0x40 | (i % 2 ? 0x20 : 0x10);
        out[i].mateContig = i % 5 == 0 ? "chr2" : "=";
        out[i].matePos = i % 5 == 0 ? 300 : out[i].pos + 300;
    }
    return out;
}

testutil::ProcessResult runPelorix(const dravolin::CallerRun& files, std::vector<std::string> driverArgs,
                                   const std::vector<std::string>& algoArgs)
{
    driverArgs.insert(driverArgs.end(), {"-r", files.refPath, "-i", files.bamPath, "--algo", "Pelorix",
                                         "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL1"});
    driverArgs.insert(driverArgs.end(), algoArgs.begin(), algoArgs.end());
    return testutil::runProcess(testutil::driverPath(), driverArgs);
}

std::string headerOf(const std::string& vcf)
{
    int st = -1;
    const std::string h = shellOut("bcftools view -h " + q(vcf), &st);
    EXPECT_EQ(st, 0) << h;
    shellOut("tabix -l " + q(vcf), &st);
    EXPECT_EQ(st, 0) << vcf;
    return h;
}

class PelorixEndToEnd : public testing::Test {
protected:
    PelorixEndToEnd() : dir("pelorix_e2e"), files(dir, genome, reads(genome), 0, kTumorNormal) {}

    // Names in the scratch directory that start with prefix.
    std::vector<std::string> left(const std::string& prefix) const
    {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
            const std::string name = e.path().filename().string();
            if (name.rfind(prefix, 0) == 0)
                names.push_back(name);
        }
        return names;
    }

    ScratchDir dir;
    dravolin::Genome genome;
    dravolin::CallerRun files;
};

TEST_F(PelorixEndToEnd, WithoutTheSvDetectorTheSmallVariantsGoToTheOutput)
{
    struct Case {
        std::vector<std::string> args;
        bool entropy;
    };
    const std::vector<Case> cases = {
        {{"--disable_detector", "sv"}, false},
        {{"--disable_detector", "sv", "--ann_entropy"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entropy);
        const std::string out = dir.file(c.entropy ? "entropy.vcf.gz" : "plain.vcf.gz");
        std::vector<std::string> args = c.args;
        args.push_back(out);
        const testutil::ProcessResult r = runPelorix(files, {"-t", "2"}, args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string h = headerOf(out);
        EXPECT_TRUE(contains(h, "##FORMAT=<ID=AF,Number=1,Type=Float,Description=\"Allele fraction of the event in "
                                "the tumor\">"))
            << h;
        EXPECT_FALSE(contains(h, "##FORMAT=<ID=DP,")) << h;
        for (const char* ps : {"BaseQRankSumPS", "ClippingRankSumPS", "MQRankSumPS", "ReadPosRankSumPS",
                               "ReadPosEndDistPS", "NBQPS", "PGT", "PID", "AD", "QSS", "FOXOG"})
            EXPECT_TRUE(contains(h, std::string("##FORMAT=<ID=") + ps + ",")) << ps;
        EXPECT_EQ(contains(h, "##FORMAT=<ID=HENTROPY,"), c.entropy) << h;
        EXPECT_TRUE(contains(h, "##QuorvaneCommandLine.Pelorix=<ID=Pelorix,")) << h;
        EXPECT_TRUE(contains(h, "\tFORMAT\tTUMOR\tNORMAL1\n")) << h;
        // The run reports the size of what it wrote; no temporary is left beside it.
        EXPECT_TRUE(contains(r.err, "output file size: " + std::to_string(std::filesystem::file_size(out)) + "\n"))
            << r.err;
        EXPECT_TRUE(left(out + "_").empty());
    }
}

TEST_F(PelorixEndToEnd, ShardedRunLeavesEachFileAtItsName)
{
    const std::string out = dir.file("part.vcf.gz"), data = dir.file("part.data.vcf.gz"),
                      mate = dir.file("part.mate.vcf.gz");
    const testutil::ProcessResult r = runPelorix(
        files, {"-t", "3", "--shard", "chr1:1-3000", "--shard", "chr2:1-1000"},
        {"--sv_data_tmp_output", data, "--sv_mate_tmp_output", mate, out});
    ASSERT_EQ(r.status, 0) << r.err;
    headerOf(out);
    int st = -1;
    for (const std::string& evidence : {data, mate}) {
        SCOPED_TRACE(evidence);
        shellOut("tabix -l " + q(evidence), &st);
        EXPECT_EQ(st, 0);
        shellOut("zcat " + q(evidence) + " | head -1 | grep -q '^##fileformat=VCF'", &st);
        EXPECT_EQ(st, 0);
    }
    EXPECT_TRUE(left("part.vcf.gz_").empty());

    // Sharded runs need both evidence names unless given alleles turn the SV detector off.
    const testutil::ProcessResult missing =
        runPelorix(files, {"--shard", "chr1:1-3000"}, {"--sv_data_tmp_output", data, dir.file("x.vcf.gz")});
    EXPECT_NE(missing.status, 0);
    EXPECT_TRUE(contains(missing.err, "sharded mode requires options --sv_data_tmp_output --sv_mate_tmp_output"))
        << missing.err;
    const std::string given = videvurizida::indexedVcf(dir, "given.vcf", "chr1\t1501\t.\tA\tC\t.\tPASS\t.\n");
    const std::string calls = dir.file("given_part.vcf.gz");
    const testutil::ProcessResult g = runPelorix(files, {"--shard", "chr1:1-3000"}, {"--given", given, calls});
    ASSERT_EQ(g.status, 0) << g.err;
    headerOf(calls);
}

TEST_F(PelorixEndToEnd, GivenAllelesTurnTheSvDetectorOff)
{
    const std::string given = videvurizida::indexedVcf(dir, "given.vcf", "chr1\t1501\t.\tA\tC\t.\tPASS\t.\n");
    const std::string out = dir.file("given.out.vcf.gz");
    const testutil::ProcessResult r = runPelorix(files, {}, {"--given", given, out});
    ASSERT_EQ(r.status, 0) << r.err;
    headerOf(out);
}

TEST_F(PelorixEndToEnd, RunsNeedingTheSvStagesStopBeforeTheWalk)
{
    const std::string out = dir.file("sv.vcf.gz");
    const testutil::ProcessResult r = runPelorix(files, {}, {out});
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(contains(r.err, "Pelorix: the SV step is not available in this build")) << r.err;
    EXPECT_FALSE(std::filesystem::exists(out));
    const testutil::ProcessResult m = testutil::runProcess(
        testutil::driverPath(), {"--algo", "Pelorix", "--merge", dir.file("m.vcf.gz"), dir.file("p1.vcf.gz")});
    EXPECT_NE(m.status, 0);
    EXPECT_TRUE(contains(m.err, "merging partial outputs is not available in this build")) << m.err;
}

} // namespace
