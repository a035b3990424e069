// Dravolin through the real driver on reads simulated from real sequence with
// planted variants (scripts/gen-variant-data.sh), checked with bcftools,
// tabix and samtools.

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "algo/vcall/planted_variants_fixture.h"

namespace {

using planted::calls;
using planted::lines;
using testutil::quoted;
using testutil::shellOut;

// Fixes the algo name for the inherited runAlgo(), so the tests pass just the two option lists:
// one for the driver and one for the algo. The output path is the last algo argument.
class DravolinPlanted : public planted::PlantedVariantsTest {
protected:
    static testutil::ProcessResult run(const std::vector<std::string>& driverArgs,
                                       const std::vector<std::string>& algoArgs)
    {
        return runAlgo("Dravolin", driverArgs, algoArgs);
    }
};

TEST_F(DravolinPlanted, CallsThePlantedVariantsTheSameWayForEveryShardingAndThreadCount)
{
    const std::string base = file("dravolin.vcf.gz");
    // The single-threaded run is the yardstick: its output is first checked against the truth,
    // then the sharded and threaded runs are compared with it.
    testutil::ProcessResult r = run({"-t", "1"}, {base});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::set<std::string> truth = calls(file("truth.vcf"), true);
    const std::set<std::string> called = calls(base, false);
    // One planted call may be missing, but a call that was not planted fails. With 40 planted
    // calls, 39 found would pass and 38 would not.
    size_t found = 0;
    for (const std::string& t : truth)
        found += called.count(t);
    for (const std::string& c : called)
        EXPECT_TRUE(truth.count(c)) << "not planted: " << c;
    // Het and hom SNPs and indels, with their genotypes.
    EXPECT_GE(found + 1, truth.size()) << found << " of " << truth.size();
    int st = -1;
    // bcftools norm with "-c e" exits with an error when a REF allele disagrees with the
    // reference. The order of the redirections matters: stderr goes to the captured output first
    // and stdout is dropped after, so the string holds the messages and not the VCF.
    const std::string norm =
        shellOut("bcftools norm -f " + quoted(file("ref.fa")) + " -c e " + quoted(base) + " 2>&1 >/dev/null", &st);
    EXPECT_EQ(st, 0) << norm;

    // The runs differ in their options and output paths, so the line that records the run is left
    // out before the texts are compared.
    const std::string expected = textWithoutRunLine(base);
    const std::vector<std::vector<std::string>> runs = {
        {"-t", "8"},
        {"-t", "8", "--traverse_param", "1000/100"},
        {"-t", "3", "--traverse_param", "5077/1000"},
    };
    for (size_t i = 0; i < runs.size(); i++) {
        // Each run writes its own file, which leaves the yardstick file untouched for the whole
        // loop.
        const std::string out = file("dravolin" + std::to_string(i) + ".vcf.gz");
        r = run(runs[i], {out});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(textWithoutRunLine(out), expected) << runs[i].back();
    }
}

TEST_F(DravolinPlanted, GVCFTilesTheContigAndGenotypesAgain)
{
    const std::string gvcf = file("dravolin.g.vcf.gz");
    testutil::ProcessResult r = run({"-t", "4"}, {"--emit_mode", "gvcf", gvcf});
    ASSERT_EQ(r.status, 0) << r.err;
    checkTiling(gvcf);
    const std::string again = file("dravolin.g8.vcf.gz");
    // Other shards and more threads must give the same blocks too, not just the same variant
    // records.
    r = run({"-t", "8", "--traverse_param", "2000/300"}, {"--emit_mode", "gvcf", again});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(textWithoutRunLine(again), textWithoutRunLine(gvcf));

    // GVCFtyper turns the blocks and records back into the planted calls.
    const std::string typed = file("dravolin.typed.vcf.gz");
    // run() would name Dravolin as the algo, so the driver is started directly. It gets the
    // reference and the gVCF but no reads.
    r = testutil::runProcess(testutil::driverPath(),
                             {"-r", file("ref.fa"), "--algo", "GVCFtyper", "-v", gvcf, typed});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::set<std::string> truth = calls(file("truth.vcf"), true);
    size_t found = 0;
    for (const std::string& c : calls(typed, false))
        found += truth.count(c);
    // Two planted calls may be lost here. Typed calls that were not planted do not fail this
    // check, unlike in the direct run.
    EXPECT_GE(found + 2, truth.size()) << found << " of " << truth.size();
}

// --var_type snp calls only SNPs and --var_type indel only indels, the same
// ones the default run calls.
TEST_F(DravolinPlanted, VarTypeKeepsOnlyTheTypesAskedFor)
{
    const std::string all = file("types.vcf.gz");
    testutil::ProcessResult r = run({"-t", "4"}, {all});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::set<std::string> every = calls(all, false);
    for (const char* type : {"snp", "indel"}) {
        SCOPED_TRACE(type);
        const std::string out = file(std::string("types.") + type + ".vcf.gz");
        r = run({"-t", "4"}, {"--var_type", type, out});
        ASSERT_EQ(r.status, 0) << r.err;
        int st = -1;
        // Prints REF and ALT with one space between them, one site per line. The doubled backslash
        // leaves the \n for bcftools to expand.
        const std::vector<std::string> sites =
            lines(shellOut("bcftools query -f '%REF %ALT\\n' " + quoted(out), &st));
        size_t n = 0;
        for (const std::string& site : sites) {
            if (site.empty())
                continue;
            ++n;
            // An insertion such as "A ATT" has five characters. So has a SNP with two ALT alleles,
            // "A C,G", which would therefore fail in the snp run.
            const bool snp = site.size() == 3; // "A C"
            EXPECT_EQ(snp, std::string(type) == "snp") << site;
        }
        // Without a minimum of six sites, an empty output would pass the loops around this line.
        EXPECT_GT(n, 5u);
        for (const std::string& c : calls(out, false))
            EXPECT_TRUE(every.count(c)) << c;
    }
}

TEST_F(DravolinPlanted, HaplotypeBamIsSortedAndTagged)
{
    const std::string out = file("bam.vcf.gz"), bam = file("hap.bam");
    testutil::ProcessResult r = run({"-t", "4"}, {"--bam_output", bam, out});
    ASSERT_EQ(r.status, 0) << r.err;
    int st = -1;
    shellOut("samtools quickcheck " + quoted(bam), &st);
    EXPECT_EQ(st, 0);
    // Starts below any position, so the first record passes. Only POS is compared, which relies on
    // the records lying on one contig.
    int64_t last = -1;
    size_t haplotypes = 0, reads = 0;
    for (const std::string& l : lines(shellOut("samtools view " + quoted(bam), &st))) {
        std::istringstream f(l);
        std::string name, flag, contig, pos;
        f >> name >> flag >> contig >> pos;
        const int64_t p = std::stoll(pos);
        EXPECT_GE(p, last) << l;
        last = p;
        // The leading tab ties the match to the start of a field. ZH is required on each record,
        // and ZR is what tells a read from a haplotype here.
        const bool zh = l.find("\tZH:Z:A") != std::string::npos, zr = l.find("\tZR:Z:A") != std::string::npos;
        EXPECT_TRUE(zh) << l;
        if (zr)
            reads++;
        else
            haplotypes++;
    }
    EXPECT_GT(haplotypes, 0u);
    EXPECT_GT(reads, haplotypes);
}

} // namespace
