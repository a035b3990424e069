// The SV step on evidence files the collector wrote through the real
// driver: every data line is read, the loaded count follows the mapping
// quality rule, and the SV VCF opens in bcftools and tabix.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "algo/onco/sv/SvStep.h"
#include "driver/run_process.h"
#include "sv_fixture.h"
#include "test_util.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;
using testutil::runProcess;
using tnsnvtest::linesOf;
using tnsnvtest::q;
using tnsnvtest::SamRead;

namespace {

// The six junctions end at position 4300 and their chr2 clips at about base 1125, so raising the
// junction count or the spacing in SetUpTestSuite also needs longer contigs here.
constexpr int kLen1 = 6000;
constexpr int kLen2 = 2000;

// The suite builds three BAMs once and shares them. Each test first runs the collector on some of
// them, then hands the resulting file base to params() and run(), and checks the log and the VCF.
class SvStepOnEvidence : public svtest::SvSuite<SvStepOnEvidence> {
protected:
    static void SetUpTestSuite()
    {
        svtest::SvInputs* in = makeInputs("sv_step_e2e", kLen1, kLen2);
        // Without inputs the setup ends here and the three BAM paths stay empty.
        if (!in)
            return;
        std::vector<SamRead> t, n, plainT;
        // Junctions of 2 to 4 reads at several positions, some reads with a
        // low mapping quality.
        for (int j = 0; j < 6; ++j) {
            const uint32_t pos = 800 + 700 * uint32_t(j);
            const std::string clip = in->refSeq("chr2", 100 + 200 * uint32_t(j), 25);
            // The read counts for j = 0 to 5 are 2, 3, 4, 2, 3, 4.
            for (int k = 0; k < 2 + j % 3; ++k) {
                SamRead r = in->clipped("t" + std::to_string(j) + "_" + std::to_string(k), pos, clip, "", 75);
                // Even junctions get 4 and odd ones 60, on either side of the threshold of 6. This
                // gives the load both lines to drop and lines to keep, which the test relies on.
                r.mapq = j % 2 ? 60 : 4;
                t.push_back(r);
            }
        }
        // These reads carry no clip and cover positions 500 to 4700. The tumor copy differs in
        // name and read group and serves the run without clips.
        for (int k = 0; k < 8; ++k) {
            n.push_back(in->read("n" + std::to_string(k), 0, "rgN", 500 + 600 * uint32_t(k), 100));
            plainT.push_back(in->read("p" + std::to_string(k), 0, "rgT", 500 + 600 * uint32_t(k), 100));
        }
        // The SM values must match the sample names that collect() passes on the command line.
        tumor_ = in->bam("t", t, "@RG\tID:rgT\tSM:T\n");
        normal_ = in->bam("n", n, "@RG\tID:rgN\tSM:N\n");
        plainTumor_ = in->bam("pt", plainT, "@RG\tID:rgT\tSM:T\n");
    }

    // The collector's two files for the inputs, under out_/name.
    std::string collect(const std::string& name, const std::vector<std::string>& bams, bool withNormal)
    {
        std::vector<std::string> args = {"-r", in_->file("ref.fa")};
        for (const std::string& b : bams)
            args.insert(args.end(), {"-i", b});
        args.insert(args.end(), {"--algo", "VAdi", "--tumor_sample", "T"});
        if (withNormal)
            args.insert(args.end(), {"--normal_sample", "N"});
        // The last argument is a path base, not a file: params() adds the .data.vcf.gz and
        // .mat.vcf.gz suffixes to it.
        args.push_back(out_ + "/" + name);
        const auto r = runProcess(testutil::driverPath(), args);
        // EXPECT is used because ASSERT macros return without a value and so do not compile in a
        // function that returns a string.
        EXPECT_EQ(r.status, 0) << r.err;
        return out_ + "/" + name;
    }

    SvStepParams params(const std::string& base, const std::string& normal)
    {
        SvStepParams p;
        p.algoName = "Pelorix";
        p.dataPath = base + ".data.vcf.gz";
        p.matePath = base + ".mat.vcf.gz";
        p.outputPath = base + "_sv.vcf.gz";
        p.tumorSample = "T";
        p.normalSample = normal;
        p.contigs = {{"chr1", 0, kLen1}, {"chr2", 0, kLen2}};
        // The tests search for progress lines such as the record count, which the step writes only
        // with debug on.
        p.debug = true;
        p.tempDir = out_ + "/tmp";
        // The result of mkdir is not used, so a directory that already exists is fine.
        mkdir(p.tempDir.c_str(), 0700);
        return p;
    }

    static std::string run(const SvStepParams& p)
    {
        CaptureStderr();
        RunSVDetection(p);
        return GetCapturedStderr();
    }

    inline static std::string tumor_, normal_, plainTumor_;
};

TEST_F(SvStepOnEvidence, ReadsEveryCollectedLine)
{
    const std::string base = collect("ev", {tumor_, normal_}, true);
    // An independent count of the data lines and of those above the mean
    // mapping quality of 6.
    const std::vector<std::string> lines =
        linesOf(testutil::shellOk("zcat " + q(base + ".data.vcf.gz") + " | grep -v '^#' | "
                                  "sed -e 's/.*rct=\\([0-9]*\\).*tmapq=\\([0-9]*\\).*/\\1 \\2/'"));
    ASSERT_FALSE(lines.empty());
    size_t kept = 0;
    for (const std::string& l : lines) {
        const int rct = std::stoi(l.substr(0, l.find(' ')));
        const int tmapq = std::stoi(l.substr(l.find(' ') + 1));
        // The mean must be strictly above 6: 12 over 2 is dropped and 13 over 2 is kept. With no
        // reads there is no mean to take, so a positive sum alone decides.
        kept += rct > 0 ? float(tmapq) / float(rct) > 6.0f : tmapq > 0;
    }
    // At least one line must pass and one must fail, or the loaded count could not tell a working
    // filter from one that keeps or drops everything.
    ASSERT_GT(kept, 0u);
    ASSERT_LT(kept, lines.size());

    const SvStepParams p = params(base, "N");
    const std::string log = run(p);
    EXPECT_NE(log.find("Read " + std::to_string(lines.size()) + " records\n"), std::string::npos) << log;
    // The carriage return and the full stop enclose the number, so a count of 2 cannot match
    // inside 20 or 12.
    EXPECT_NE(log.find("\rLoad " + std::to_string(kept) + ".  "), std::string::npos) << log;
    EXPECT_NE(log.find("\rIdentified 0 SVs"), std::string::npos) << log;
    EXPECT_EQ(testutil::shellOk("bcftools view -h " + q(p.outputPath) + " | tail -1"),
              "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tT\tN\n");
    // The listed names are not compared; tabix needs a usable index to list them.
    testutil::shellOk("tabix -l " + q(p.outputPath));
}

TEST_F(SvStepOnEvidence, NoClipsGiveAHeaderOnlyTumorColumn)
{
    const std::string base = collect("plain", {plainTumor_}, false);
    // grep -c prints 0 but exits with status 1 when nothing is counted, so "|| true" keeps the
    // pipeline from failing on the expected result.
    EXPECT_EQ(testutil::shellOk("zcat " + q(base + ".data.vcf.gz") + " | grep -vc '^#' || true"), "0\n");
    const SvStepParams p = params(base, "");
    const std::string log = run(p);
    EXPECT_NE(log.find("Read 0 records\n"), std::string::npos) << log;
    // With no records the automatic read support is at its lowest step, 3.
    EXPECT_NE(log.find("\rmin_read_support = 3 "), std::string::npos) << log;
    EXPECT_NE(log.find("\rIdentified 0 SVs"), std::string::npos) << log;
    EXPECT_EQ(testutil::shellOk("bcftools view -h " + q(p.outputPath) + " | tail -1"),
              "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tT\n");
    EXPECT_EQ(testutil::shellOk("bcftools view -H " + q(p.outputPath) + " | wc -l"), "0\n");
    // An index is written even when the VCF holds no records, and test -s also demands that it is
    // not empty.
    EXPECT_TRUE(testutil::shellOut("test -s " + q(p.outputPath + ".tbi") + " && echo ok") == "ok\n");
}

} // namespace
