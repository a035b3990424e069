// Dravolin with --apply through the real driver: the model-applied calls
// written beside the calls, the same as a later DNAModelApply run over the
// calls, both read by bcftools and tabix; the refusals of the command line
// and a failing applier that ends the run without output.

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "algo/vcall/dravolin_fixture.h"
#include "algo/vmodel/model_file.h"
#include "algo/vmodel/model_test_util.h"
#include "driver/run_process.h"

using testutil::contains;
using testutil::shellOut;

namespace {

std::string q(const std::string& path)
{
    return testutil::quoted(path);
}

// The data lines of a VCF and its header lines other than run lines.
std::string comparable(const std::string& text)
{
    // The two ways of scoring run different commands, so those header lines must differ and are
    // dropped. Everything else is kept in order, so a changed header or record still shows.
    std::string kept;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!contains(line, "CommandLine"))
            kept += line + "\n";
    return kept;
}

// Runs the driver as a separate process on one small genome and read set. The inputs and models
// are built once for the suite and shared through static pointers; a null files_ means the
// external tools were missing, and each test then skips itself.
class DravolinApply : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        int st = -1;
        // Chained with &&, so the status is zero only if all three tools run.
        shellOut("samtools --version && bcftools --version && tabix --version", &st);
        if (st != 0)
            return;
        dir_ = new ScratchDir("dravolin_apply");
        dravolin::Genome genome;
        // SNPs of varied support, so that QUAL spreads over the model's bands.
        std::vector<dravolin::SamRead> reads = dravolin::tiledReads(genome, "chr1", 0, 3000, {500, 1200, 2100});
        std::vector<dravolin::SamRead> few = dravolin::tiledReads(genome, "chr2", 0, 1000, {});
        // Puts another base at two chr2 sites in every third tiled read that covers them, so about
        // a third of the reads support it. A read starting at 250 spans 250 to 349 and is changed
        // at offset 50 for site 300.
        for (size_t i = 0; i < few.size(); i += 3)
            for (uint32_t s : {300u, 700u})
                if (s >= few[i].pos && s < few[i].pos + 100)
                    few[i].seq[s - few[i].pos] = dravolin::otherBase(few[i].seq[s - few[i].pos]);
        reads.insert(reads.end(), few.begin(), few.end());
        files_ = new dravolin::CallerRun(*dir_, genome, reads);
        testutil::useRepositoryModelKeys();
        // SNPs of QUAL 30 or more are rejected, the others called a/a.
        writeModel("m.model", modeltest::qualBooster({2, 2, 2, 0}));
        // The document itself is well formed; only its SNP booster is text that cannot be loaded.
        // The failure thus comes when the applier loads the boosters, not when the document is
        // read.
        writeModel("broken.model", "not a booster");
    }
    static void TearDownTestSuite()
    {
        // files_ was built on the directory of dir_, so it goes first. Both may be null after a
        // skipped setup, which delete accepts.
        delete files_;
        delete dir_;
    }
    void SetUp() override
    {
        if (!files_)
            GTEST_SKIP() << "samtools, bcftools or tabix not installed";
        testutil::useRepositoryModelKeys();
    }

    static void writeModel(const std::string& name, const std::string& snpModel)
    {
        // QUAL is the single feature of both models, so the outcome for a record depends on the
        // quality the caller gave it.
        nlohmann::json doc = {{"model_ID", "apply-test-1"},
                              {"algo_name", "Dravolin"},
                              {"algo_param", ""},
                              {"model_version", 20220301},
                              {"SNP_features", {"QUAL"}},
                              {"INDEL_features", {"QUAL"}},
                              {"SNP_model", snpModel},
                              {"INDEL_model", modeltest::qualBooster({0, 2, 1, 3})}};
        // On failure this returns from writeModel only, and the suite setup goes on; the macro
        // also needs the function to return void.
        ASSERT_TRUE(writeModelFile(file(name), "##model\n", doc.dump()));
    }
    static std::string file(const std::string& name) { return dir_->file(name); }

    static testutil::ProcessResult dravolin(const std::vector<std::string>& options,
                                            const std::vector<std::string>& driverOptions = {})
    {
        // Driver options have to stand before --algo and the algorithm's own options after it. The
        // output path is the last entry of options.
        std::vector<std::string> args = {"-t", "3", "-r", files_->refPath, "-i", files_->bamPath};
        args.insert(args.end(), driverOptions.begin(), driverOptions.end());
        args.insert(args.end(), {"--algo", "Dravolin"});
        args.insert(args.end(), options.begin(), options.end());
        return testutil::runProcess(testutil::driverPath(), args);
    }
    static std::string text(const std::string& path)
    {
        int st = -1;
        // Reading through bcftools also checks that it accepts the file, plain or compressed.
        // Without --no-version it would add its own run lines to the header.
        const std::string t = shellOut("bcftools view --no-version " + q(path), &st);
        EXPECT_EQ(st, 0) << path;
        return t;
    }

    static inline ScratchDir* dir_ = nullptr;
    static inline dravolin::CallerRun* files_ = nullptr;
};

TEST_F(DravolinApply, WritesTheCallsAndTheModelAppliedCalls)
{
    for (const std::string ext : {".vcf.gz", ".vcf"}) {
        SCOPED_TRACE(ext);
        const std::string out = file("calls" + ext), applied = file("applied" + ext), bam = file("hap" + ext + ".bam");
        std::vector<std::string> options = {"--model", file("m.model"), "--apply", applied};
        // The extra BAM is asked for in one of the two rounds, so --apply is run both with and
        // without it.
        if (ext == ".vcf.gz")
            options.insert(options.end(), {"--bam_output", bam});
        options.push_back(out);
        const testutil::ProcessResult r = dravolin(options);
        ASSERT_EQ(r.status, 0) << r.err;

        const std::string calls = text(out), scored = text(applied);
        EXPECT_TRUE(contains(calls, "##QuorvaneModelID=apply-test-1\n")) << calls;
        EXPECT_TRUE(contains(scored, "##FILTER=<ID=MLrejected,")) << scored;
        int records = 0;
        for (char c : calls)
            records += c == '\n';
        EXPECT_GT(records, 0);

        // The same as scoring the finished calls afterwards.
        const std::string later = file("later" + ext);
        // Scores the finished calls in a second run, with two threads instead of three, so the
        // result may not depend on the thread count either.
        const testutil::ProcessResult l = testutil::runProcess(
            testutil::driverPath(), {"-t", "2", "--algo", "DNAModelApply", "-m", file("m.model"), "-v", out, later});
        ASSERT_EQ(l.status, 0) << l.err;
        EXPECT_EQ(comparable(scored), comparable(text(later)));
        // The tabs tie the match to a FILTER column: the header names the filter too, but not
        // between tabs.
        EXPECT_TRUE(contains(scored, "\tMLrejected\t")) << scored;

        if (ext == ".vcf.gz") {
            int st = -1;
            // Listing the sequences reads the index, so this shows that the applied file has one
            // and that it covers both chromosomes.
            EXPECT_EQ(shellOut("tabix -l " + q(applied), &st), "chr1\nchr2\n");
            EXPECT_EQ(st, 0);
            shellOut("tabix " + q(out) + " chr1 >/dev/null", &st);
            EXPECT_EQ(st, 0);
            shellOut("samtools quickcheck " + q(bam), &st);
            EXPECT_EQ(st, 0);
        }
    }
}

TEST_F(DravolinApply, RefusedWithoutAModelOrAnOutputFile)
{
    const std::string applied = file("refused.vcf");
    struct Case {
        std::vector<std::string> options;
        std::string error;
        // Passed before --algo. The default lets cases without driver options leave it out.
        std::vector<std::string> driverOptions = {};
    };
    const Case cases[] = {
        {{"--apply", applied, file("o1.vcf")}, "Dravolin: --apply needs a model file (--model)"},
        {{"--model", file("m.model"), "--apply", applied, "-"},
         "Dravolin: --apply needs the output in a file, not on standard output"},
        // The applied copy of a partial file lacks the block lines the merge
        // settles shard edges by: its pieces would repeat edge records.
        {{"--model", file("m.model"), "--apply", applied, file("shard.vcf.gz")},
         "Dravolin: --apply cannot be used with --shard",
         {"--shard", "chr1:1-1500"}},
    };
    for (const Case& c : cases) {
        const testutil::ProcessResult r = dravolin(c.options, c.driverOptions);
        EXPECT_NE(r.status, 0);
        EXPECT_TRUE(contains(r.err, c.error)) << r.err;
        // The cases share one applied path, so a file left by any of them would also show up in
        // the ones after it.
        EXPECT_NE(access(applied.c_str(), F_OK), 0);
    }
}

TEST_F(DravolinApply, AFailingApplierFailsTheRunAndLeavesNoOutput)
{
    const std::string out = file("failed.vcf.gz"), applied = file("failed.applied.vcf.gz");
    const testutil::ProcessResult r = dravolin({"--model", file("broken.model"), "--apply", applied, out});
    EXPECT_NE(r.status, 0);
    // Dravolin itself reads only the model's document; the applier loads
    // its boosters.
    EXPECT_TRUE(contains(r.err, "Dravolin: The model file " + file("broken.model") +
                                    " is invalid, its SNP model does not load"))
        << r.err;
    // The calls are withheld along with the applied copy, even though only the applier failed, so
    // a failed run leaves no file that could pass for a finished one.
    EXPECT_NE(access(applied.c_str(), F_OK), 0);
    EXPECT_NE(access(out.c_str(), F_OK), 0);
}

} // namespace
