// VariantPhaser through the real driver on reads simulated from two known
// haplotypes of real sequence (scripts/gen-variant-data.sh with het variants
// on either haplotype): every het SNV comes out phased as planted, block by
// block, whatever the thread count or shard size.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "algo/vcall/planted_variants_fixture.h"

using planted::lines;
using testutil::quoted;
using testutil::shellOut;

namespace {

std::vector<std::string> columns(const std::string& line)
{
    std::vector<std::string> out;
    std::istringstream f(line);
    std::string x;
    while (f >> x)
        out.push_back(x);
    return out;
}

class PlantedPhasingTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        int st = -1;
        shellOut("bcftools --version && tabix --version && samtools --version && bwa 2>&1 | grep -q Version && "
                 "command -v art_illumina && test -r /usr/share/doc/vt/examples/ref/20.fa.gz",
                 &st);
        if (st != 0)
            return;
        dir_ = new ScratchDir("planted_phasing");
        if (!planted::copySample(*dir_, "10100001 12000 30 400 1", "planted_mixed_"))
            return;
        // The calls to phase: the truth with its phase removed.
        shellOut("sed 's#|#/#' " + quoted(file("truth.vcf")) + " | bgzip > " + quoted(file("calls.vcf.gz")) +
                     " && tabix -p vcf " + quoted(file("calls.vcf.gz")),
                 &st);
        ready_ = st == 0;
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

    // Runs the phaser on <calls> into <tag>.vcf.gz, <tag>.bed and <tag>.ext.vcf.gz.
    static void phase(const std::string& tag, const std::vector<std::string>& driverArgs,
                      const std::map<std::string, std::string>& env = {}, const std::string& calls = "calls.vcf.gz")
    {
        std::vector<std::string> args = {"-r", file("ref.fa"), "-i", file("reads.bam")};
        args.insert(args.end(), driverArgs.begin(), driverArgs.end());
        args.insert(args.end(), {"--algo", "VariantPhaser", "-v", file(calls), "--out_bed", file(tag + ".bed"),
                                 "--output_bed_tag", "1", "--out_ext", file(tag + ".ext.vcf.gz"),
                                 file(tag + ".vcf.gz")});
        const testutil::ProcessResult r = testutil::runProcess(testutil::driverPath(), args, env);
        ASSERT_EQ(r.status, 0) << r.err;
    }

    static std::string withoutRunLine(const std::string& path)
    {
        int st = -1;
        return shellOut("bgzip -dc " + quoted(path) + " | grep -v '^##QuorvaneCommandLine'", &st);
    }

    static ScratchDir* dir_;
    static bool ready_;
};

ScratchDir* PlantedPhasingTest::dir_ = nullptr;
bool PlantedPhasingTest::ready_ = false;

TEST_F(PlantedPhasingTest, EveryHetSnvPhasedAsPlanted)
{
    phase("t1", {"-t", "1"});
    int st = -1;
    // POS GT of the planted het SNVs.
    std::map<int, std::string> truth;
    for (const std::string& l : lines(shellOut("grep -v '^#' " + quoted(file("truth.vcf")), &st))) {
        const std::vector<std::string> c = columns(l);
        if (c.size() >= 10 && c[3].size() == 1 && c[4].size() == 1 && (c[9] == "0|1" || c[9] == "1|0"))
            truth[std::stoi(c[1])] = c[9];
    }
    ASSERT_GT(truth.size(), 20u);

    const std::string out = shellOut(
        "bcftools query -f '%POS\\t%REF\\t%ALT\\t[%GT]\\t[%PS]\\n' " + quoted(file("t1.vcf.gz")), &st);
    ASSERT_EQ(st, 0);
    std::map<std::string, bool> flipped; // per PS: whether it holds the truth swapped
    std::vector<int> phased;
    for (const std::string& l : lines(out)) {
        const std::vector<std::string> c = columns(l);
        ASSERT_EQ(c.size(), 5u) << l;
        const int pos = std::stoi(c[0]);
        const auto t = truth.find(pos);
        if (t == truth.end()) {
            EXPECT_EQ(c[4], ".") << "only het SNVs are phased: " << l;
            continue;
        }
        ASSERT_NE(c[4], ".") << "het SNV left unphased: " << l;
        phased.push_back(pos);
        const bool swapped = c[3] != t->second;
        if (swapped) {
            EXPECT_EQ(c[3], t->second == "0|1" ? "1|0" : "0|1") << l;
        }
        // No switch: every record of a block holds the truth the same way.
        const auto f = flipped.emplace(c[4], swapped);
        EXPECT_EQ(f.first->second, swapped) << "switch error at " << l;
        // The phase set is the block's first position, 1-based.
        if (f.second) {
            EXPECT_EQ(c[4], std::to_string(pos)) << l;
        }
    }
    EXPECT_EQ(phased.size(), truth.size());
    // The clusters of nearby hets share a block.
    EXPECT_LT(flipped.size(), truth.size() / 2);

    // Every phased SNV lies in a BED run marked PHASED.
    std::vector<std::vector<std::string>> bed;
    for (const std::string& l : lines(testutil::readFile(file("t1.bed"))))
        bed.push_back(columns(l));
    ASSERT_FALSE(bed.empty());
    for (int pos : phased) {
        bool inPhasedRun = false;
        for (const auto& b : bed)
            if (b.size() == 4 && std::stoi(b[1]) < pos && pos <= std::stoi(b[2]) && b[3].rfind("PHASED", 0) == 0)
                inPhasedRun = true;
        EXPECT_TRUE(inPhasedRun) << pos;
    }

    // The sites VCF opens in bcftools and holds the phased sites.
    const std::string ext =
        shellOut("bcftools view -H " + quoted(file("t1.ext.vcf.gz")) + " | cut -f 2 | sort -n | uniq", &st);
    ASSERT_EQ(st, 0);
    for (int pos : phased)
        EXPECT_NE(ext.find(std::to_string(pos) + "\n"), std::string::npos) << pos;
}

TEST_F(PlantedPhasingTest, SameOutputAtAnyThreadCountAndShardSize)
{
    phase("one", {"-t", "1"});
    phase("many", {"-t", "8", "--traverse_param", "1000/100"});
    EXPECT_EQ(withoutRunLine(file("one.vcf.gz")), withoutRunLine(file("many.vcf.gz")));
    EXPECT_EQ(withoutRunLine(file("one.ext.vcf.gz")), withoutRunLine(file("many.ext.vcf.gz")));
    EXPECT_EQ(testutil::readFile(file("one.bed")), testutil::readFile(file("many.bed")));
    EXPECT_NE(testutil::readFile(file("one.bed")).find("PHASED"), std::string::npos);
}

// A block's sites lines are written at the end of its shard, after the
// reader has reused the blocks that held its records: one shard, narrow
// windows and small reader blocks make that happen within this sample.
TEST_F(PlantedPhasingTest, SitesVcfNamesTheContigOnEveryLine)
{
    phase("blocks", {"-t", "2", "--traverse_param", "12000/100"}, {{"VCFCACHE_BLOCKSIZE", "256"}});
    int st = -1;
    const std::vector<std::string> sites =
        lines(shellOut("bcftools view -H " + quoted(file("blocks.ext.vcf.gz")) + " | cut -f 1", &st));
    ASSERT_EQ(st, 0);
    ASSERT_FALSE(sites.empty());
    for (const std::string& contig : sites)
        EXPECT_EQ(contig, "chr20v");
}

// A het SNV inside a cluster is seen in the reads whatever the call set
// says about it; the block may phase the call but never change it.
TEST_F(PlantedPhasingTest, BlockNeverRewritesTheCalledGenotype)
{
    int st = -1;
    // Het SNVs with another het SNV at most 40 bases before them.
    std::vector<int> inCluster;
    int lastHet = -1000;
    for (const std::string& l : lines(shellOut("grep -v '^#' " + quoted(file("truth.vcf")), &st))) {
        const std::vector<std::string> c = columns(l);
        if (c.size() < 10 || c[3].size() != 1 || c[4].size() != 1 || (c[9] != "0|1" && c[9] != "1|0"))
            continue;
        const int pos = std::stoi(c[1]);
        if (pos - lastHet <= 40)
            inCluster.push_back(pos);
        lastHet = pos;
    }
    // The genotype each chosen record is given instead of its het call.
    const std::vector<std::string> given = {"./.", "1", "0/0", "1/1", "."};
    ASSERT_GE(inCluster.size(), given.size());
    std::map<int, std::string> changed;
    std::string awk = "BEGIN{OFS=\"\\t\"} ";
    for (size_t i = 0; i < given.size(); ++i) {
        const int pos = inCluster[i * inCluster.size() / given.size()];
        changed[pos] = given[i];
        awk += "$2==" + std::to_string(pos) + "{$10=\"" + given[i] + "\"} ";
    }
    awk += "{print}";
    shellOut("bgzip -dc " + quoted(file("calls.vcf.gz")) + " | awk '" + awk + "' | bgzip > " +
                 quoted(file("given_calls.vcf.gz")) + " && tabix -f -p vcf " + quoted(file("given_calls.vcf.gz")),
             &st);
    ASSERT_EQ(st, 0);

    phase("given", {"-t", "1"}, {}, "given_calls.vcf.gz");
    size_t phasedElsewhere = 0;
    for (const std::string& l :
         lines(shellOut("bgzip -dc " + quoted(file("given.vcf.gz")) + " | grep -v '^#' | cut -f 2,9,10", &st))) {
        const std::vector<std::string> c = columns(l);
        ASSERT_EQ(c.size(), 3u) << l;
        const auto it = changed.find(std::stoi(c[0]));
        if (it == changed.end()) {
            phasedElsewhere += c[1] == "GT:PS";
            continue;
        }
        EXPECT_EQ(c[1], "GT") << l;
        EXPECT_EQ(c[2], it->second) << l;
    }
    EXPECT_GT(phasedElsewhere, 0u);
}

} // namespace
