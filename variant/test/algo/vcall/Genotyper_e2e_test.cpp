// End-to-end runs of the driver with the Genotyper on reads simulated from
// real sequence with planted variants (scripts/gen-variant-data.sh), checked
// against the truth with bcftools and tabix.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "driver/run_process.h"
#include "readdata/scratch.h"

using testutil::contains;
using testutil::runProcess;
using testutil::shellOut;

namespace {

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

class GenotyperEndToEnd : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        int st = -1;
        shellOut("bcftools --version && tabix --version && samtools --version && bwa 2>&1 | grep -q Version && "
                 "command -v art_illumina && test -r /usr/share/doc/vt/examples/ref/20.fa.gz",
                 &st);
        if (st != 0)
            return;
        dir_ = new ScratchDir("geno_e2e");
        std::string log = shellOut("bash " + testutil::sourceDir() + "/scripts/gen-variant-data.sh " + dir_->path() +
                                       " 2>&1",
                                   &st);
        ready_ = st == 0 && shellOut("bgzip -c " + file("truth.vcf") + " > " + file("truth.vcf.gz") + " && tabix -p vcf " +
                                         file("truth.vcf.gz"),
                                     &st)
                                .empty() &&
                 st == 0;
        if (!ready_)
            fprintf(stderr, "%s\n", log.c_str());
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override
    {
        if (!dir_)
            GTEST_SKIP() << "bcftools, tabix, samtools, bwa, art_illumina or vt-examples not installed";
        ASSERT_TRUE(ready_);
    }

    static std::string file(const std::string& name) { return dir_->file(name); }

    static testutil::ProcessResult run(const std::vector<std::string>& driverArgs,
                                       const std::vector<std::string>& algoArgs)
    {
        std::vector<std::string> args = {"-r", file("ref.fa"), "-i", file("reads.bam")};
        args.insert(args.end(), driverArgs.begin(), driverArgs.end());
        args.insert(args.end(), {"--algo", "Genotyper"});
        args.insert(args.end(), algoArgs.begin(), algoArgs.end());
        return runProcess(testutil::driverPath(), args);
    }

    // POS REF ALT GT per record, the genotype unphased.
    static std::set<std::string> sites(const std::string& vcf, bool snpsOnly = false)
    {
        int st = -1;
        const std::string q =
            shellOut("bcftools query -f '%POS %REF %ALT [%GT]\\n' " + vcf + " | tr '|' '/'", &st);
        EXPECT_EQ(st, 0) << vcf;
        std::set<std::string> out;
        for (const std::string& l : lines(q)) {
            std::istringstream f(l);
            std::string pos, ref, alt;
            f >> pos >> ref >> alt;
            if (!snpsOnly || (ref.size() == 1 && alt.size() == 1))
                out.insert(l);
        }
        return out;
    }

    // The decompressed text without the run header line (date and command).
    static std::string body(const std::string& path)
    {
        int st = -1;
        std::string out;
        for (const std::string& l : lines(shellOut("bgzip -dc " + path, &st)))
            if (l.compare(0, 22, "##QuorvaneCommandLine.") != 0)
                out += l + "\n";
        EXPECT_EQ(st, 0) << path;
        return out;
    }

    static void checkWithPeers(const std::string& path)
    {
        int st = -1;
        const std::string view = shellOut("bcftools view " + path + " 2>&1 >/dev/null", &st);
        EXPECT_EQ(st, 0) << view;
        EXPECT_TRUE(view.empty()) << view;
        EXPECT_EQ(shellOut("tabix -l " + path, &st), "chr20v\n");
        const std::string copy = path + ".copy.vcf.gz";
        shellOut("cp " + path + " " + copy + " && tabix -f -p vcf " + copy, &st);
        EXPECT_EQ(st, 0);
        for (const char* region : {"chr20v", "chr20v:1000-3000", "chr20v:11000-12000"})
            EXPECT_EQ(shellOut("tabix " + path + " " + region, &st), shellOut("tabix " + copy + " " + region, &st))
                << region;
    }

    static ScratchDir* dir_;
    static bool ready_;
};

ScratchDir* GenotyperEndToEnd::dir_ = nullptr;
bool GenotyperEndToEnd::ready_ = false;

TEST_F(GenotyperEndToEnd, CallsThePlantedSnps)
{
    const std::string out = file("snp.vcf.gz");
    testutil::ProcessResult r = run({"-t", "8"}, {out});
    ASSERT_EQ(r.status, 0) << r.err;
    checkWithPeers(out);
    const std::set<std::string> truth = sites(file("truth.vcf.gz"), true);
    EXPECT_GE(truth.size(), 10u);
    EXPECT_EQ(sites(out), truth);
}

TEST_F(GenotyperEndToEnd, CallsThePlantedIndelsTooTheSameForAnyThreadsAndShards)
{
    const std::string out = file("both.vcf.gz");
    testutil::ProcessResult r = run({"-t", "1"}, {"--var_type", "both", out});
    ASSERT_EQ(r.status, 0) << r.err;
    checkWithPeers(out);
    EXPECT_EQ(sites(out), sites(file("truth.vcf.gz")));
    const std::string expected = body(out);
    EXPECT_TRUE(contains(expected, "##INFO=<ID=QD,")) << expected.substr(0, 2000);

    int n = 0;
    for (const std::vector<std::string>& driverArgs :
         {std::vector<std::string>{"-t", "8"}, {"-t", "8", "--traverse_param", "2000/300"},
          {"-t", "3", "--traverse_param", "5077/1000"}}) {
        const std::string other = file("both" + std::to_string(n++) + ".vcf.gz");
        r = run(driverArgs, {"--var_type", "both", other});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(body(other) == expected) << driverArgs.back();
    }
}

TEST_F(GenotyperEndToEnd, GivenAllelesAreTheOnlySitesCalled)
{
    const std::string out = file("given_out.vcf.gz");
    testutil::ProcessResult r = run({"-t", "4"}, {"--var_type", "both", "--given", file("truth.vcf.gz"), out});
    ASSERT_EQ(r.status, 0) << r.err;
    checkWithPeers(out);
    EXPECT_EQ(sites(out), sites(file("truth.vcf.gz")));

    // Without indels only the given SNPs are called.
    r = run({"-t", "4"}, {"--given", file("truth.vcf.gz"), out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sites(out), sites(file("truth.vcf.gz"), true));
}

TEST_F(GenotyperEndToEnd, EmitModeAllWritesEveryBase)
{
    const std::string out = file("all.vcf.gz");
    testutil::ProcessResult r = run({"-t", "8"}, {"--var_type", "both", "--emit_mode", "all", out});
    ASSERT_EQ(r.status, 0) << r.err;
    checkWithPeers(out);
    int st = -1;
    const std::string q = shellOut("bcftools query -f '%POS\\t%REF\\t%ALT\\t%QUAL\\t[%GT]\\n' " + out, &st);
    ASSERT_EQ(st, 0);
    const std::string fai = slurp(file("ref.fa.fai"));
    const long length = std::stol(fai.substr(fai.find('\t') + 1));
    std::set<long> snpPositions;
    long dataless = 0, indels = 0;
    for (const std::string& l : lines(q)) {
        std::istringstream f(l);
        long pos;
        std::string ref, alt, qual, gt;
        f >> pos >> ref >> alt >> qual >> gt;
        if (ref.size() > 1 || (alt != "." && alt.size() > 1)) {
            indels++;
            continue;
        }
        EXPECT_TRUE(snpPositions.insert(pos).second) << l;
        if (qual == ".") {
            dataless++;
            EXPECT_EQ(gt, "./.") << l;
        }
    }
    EXPECT_EQ(static_cast<long>(snpPositions.size()), length);
    EXPECT_GT(dataless, 0);
    EXPECT_EQ(indels, static_cast<long>(sites(file("truth.vcf.gz")).size() - sites(file("truth.vcf.gz"), true).size()));
}

} // namespace
