// End-to-end runs of the driver with the Genotyper on reads simulated from
// real sequence with planted variants (scripts/gen-variant-data.sh), checked
// against the truth with bcftools and tabix.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "algo/vcall/planted_variants_fixture.h"

using testutil::contains;
using testutil::runProcess;
using testutil::shellOut;

namespace {

using planted::lines;

// Adds to the planted-variants fixture an indexed copy of the truth, a comparable form of the
// calls (sites) and a check of output files against other tools (checkWithPeers). The cases share
// the simulated data and write their own output files.
class GenotyperEndToEnd : public planted::PlantedVariantsTest {
protected:
    static void SetUpTestSuite()
    {
        // The base set-up has to come first, as it provides truth.vcf and ready_. The compressed
        // and indexed copy is made once for the suite; if either step fails, ready_ becomes false.
        PlantedVariantsTest::SetUpTestSuite();
        if (ready_)
            ready_ = testutil::shellOk("bgzip -c " + testutil::quoted(file("truth.vcf")) + " > " + testutil::quoted(file("truth.vcf.gz")) +
                                       " && tabix -p vcf " + testutil::quoted(file("truth.vcf.gz")) + " && echo ok") == "ok\n";
    }

    static testutil::ProcessResult run(const std::vector<std::string>& driverArgs,
                                       const std::vector<std::string>& algoArgs)
    {
        return runAlgo("Genotyper", driverArgs, algoArgs);
    }

    // POS REF ALT GT per record, the genotype unphased.
    static std::set<std::string> sites(const std::string& vcf, bool snpsOnly = false)
    {
        int st = -1;
        const std::string q =
            shellOut("bcftools query -f '%POS %REF %ALT [%GT]\\n' " + testutil::quoted(vcf) + " | tr '|' '/'", &st);
        EXPECT_EQ(st, 0) << vcf;
        std::set<std::string> out;
        for (const std::string& l : lines(q)) {
            std::istringstream f(l);
            std::string pos, ref, alt;
            f >> pos >> ref >> alt;
            // Judged by text length, so a record with two alternates such as "G,T" is left out
            // too, not just indels.
            if (!snpsOnly || (ref.size() == 1 && alt.size() == 1))
                out.insert(l);
        }
        return out;
    }

    static void checkWithPeers(const std::string& path)
    {
        int st = -1;
        // The order of the redirections matters: messages go into the returned string and the
        // records are thrown away. A mere warning from bcftools therefore fails the check, even
        // with exit status 0.
        const std::string view = shellOut("bcftools view " + testutil::quoted(path) + " 2>&1 >/dev/null", &st);
        EXPECT_EQ(st, 0) << view;
        EXPECT_TRUE(view.empty()) << view;
        EXPECT_EQ(shellOut("tabix -l " + testutil::quoted(path), &st), "chr20v\n");
        // The copy gets a fresh index from tabix under its own name, so the index that came with
        // the output stays untouched. Region queries through both must then return the same lines.
        const std::string copy = path + ".copy.vcf.gz";
        shellOut("cp " + testutil::quoted(path) + " " + testutil::quoted(copy) + " && tabix -f -p vcf " + testutil::quoted(copy), &st);
        EXPECT_EQ(st, 0);
        for (const char* region : {"chr20v", "chr20v:1000-3000", "chr20v:11000-12000"})
            EXPECT_EQ(shellOut("tabix " + testutil::quoted(path) + " " + region, &st), shellOut("tabix " + testutil::quoted(copy) + " " + region, &st))
                << region;
    }

};

TEST_F(GenotyperEndToEnd, CallsThePlantedSnps)
{
    const std::string out = file("snp.vcf.gz");
    testutil::ProcessResult r = run({"-t", "8"}, {out});
    ASSERT_EQ(r.status, 0) << r.err;
    checkWithPeers(out);
    const std::set<std::string> truth = sites(file("truth.vcf.gz"), true);
    // Guards the comparison below, which two empty sets would pass.
    EXPECT_GE(truth.size(), 10u);
    // Equal sets mean no planted SNP missed, none called in excess, and each with the right
    // alleles and genotype.
    EXPECT_EQ(sites(out), truth);

    // With the truth as dbSNP every call is a known one.
    r = run({"-t", "8"}, {"-d", file("truth.vcf.gz"), out});
    ASSERT_EQ(r.status, 0) << r.err;
    int st = -1;
    EXPECT_EQ(shellOut("bcftools view -H -i 'INFO/DB=1' " + testutil::quoted(out) + " | wc -l", &st),
              std::to_string(truth.size()) + "\n");
}

TEST_F(GenotyperEndToEnd, CallsThePlantedIndelsTooTheSameForAnyThreadsAndShards)
{
    const std::string out = file("both.vcf.gz");
    testutil::ProcessResult r = run({"-t", "1"}, {"--var_type", "both", out});
    ASSERT_EQ(r.status, 0) << r.err;
    checkWithPeers(out);
    EXPECT_EQ(sites(out), sites(file("truth.vcf.gz")));
    // The single-threaded run is the reference for the others. Its text is compared without the
    // run line, so the remaining header and the records have to match exactly.
    const std::string expected = textWithoutRunLine(out);
    EXPECT_TRUE(contains(expected, "##INFO=<ID=QD,")) << expected.substr(0, 2000);

    int n = 0;
    // Each run changes the threads, the shard setting or both, so the work is divided differently
    // each time.
    for (const std::vector<std::string>& driverArgs :
         {std::vector<std::string>{"-t", "8"}, {"-t", "8", "--traverse_param", "2000/300"},
          {"-t", "3", "--traverse_param", "5077/1000"}}) {
        const std::string other = file("both" + std::to_string(n++) + ".vcf.gz");
        r = run(driverArgs, {"--var_type", "both", other});
        ASSERT_EQ(r.status, 0) << r.err;
        // EXPECT_TRUE on the comparison keeps a failure from printing both whole files; the last
        // driver argument tells which run differed.
        EXPECT_TRUE(textWithoutRunLine(other) == expected) << driverArgs.back();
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

TEST_F(GenotyperEndToEnd, GivenAllelesInLowerCaseAreCalledAsInUpperCase)
{
    int st = -1;
    // VCF bases are case-insensitive: the same calls, depths included.
    const std::string truth = testutil::quoted(file("truth.vcf")), lower = testutil::quoted(file("truth_lower.vcf.gz"));
    // Header lines pass through unchanged; in the records only REF and ALT are lowered. The tab as
    // OFS is needed because awk rejoins a line with it once a field is assigned.
    shellOut("(grep '^#' " + truth + "; grep -v '^#' " + truth +
                 " | awk 'BEGIN{OFS=\"\\t\"} {$4=tolower($4); $5=tolower($5); print}') | bgzip > " + lower +
                 " && tabix -f -p vcf " + lower,
             &st);
    ASSERT_EQ(st, 0);
    const std::string upperOut = file("given_upper.vcf.gz"), lowerOut = file("given_lower.vcf.gz");
    testutil::ProcessResult r = run({"-t", "4"}, {"--var_type", "both", "--given", file("truth.vcf.gz"), upperOut});
    ASSERT_EQ(r.status, 0) << r.err;
    r = run({"-t", "4"}, {"--var_type", "both", "--given", file("truth_lower.vcf.gz"), lowerOut});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string query = "bcftools query -f '%POS %REF %ALT %QUAL [%GT %AD]\\n' ";
    const std::string upper = shellOut(query + testutil::quoted(upperOut), &st);
    EXPECT_EQ(shellOut(query + testutil::quoted(lowerOut), &st), upper);
    // Comparing the two runs with each other would not notice the same mistake in both, so the
    // calls are also held against the truth.
    EXPECT_EQ(sites(lowerOut), sites(file("truth.vcf.gz")));
}

TEST_F(GenotyperEndToEnd, EmitModeAllWritesEveryBase)
{
    const std::string out = file("all.vcf.gz");
    testutil::ProcessResult r = run({"-t", "8"}, {"--var_type", "both", "--emit_mode", "all", out});
    ASSERT_EQ(r.status, 0) << r.err;
    checkWithPeers(out);
    int st = -1;
    const std::string q = shellOut("bcftools query -f '%POS\\t%REF\\t%ALT\\t%QUAL\\t[%GT]\\n' " + testutil::quoted(out), &st);
    ASSERT_EQ(st, 0);
    const std::string fai = slurp(file("ref.fa.fai"));
    // The second column of the .fai is the sequence length; stol stops at the tab after it. This
    // takes the first line, so the reference is expected to be a single contig.
    const long length = std::stol(fai.substr(fai.find('\t') + 1));
    std::set<long> snpPositions;
    long dataless = 0, indels = 0;
    for (const std::string& l : lines(q)) {
        std::istringstream f(l);
        long pos;
        std::string ref, alt, qual, gt;
        f >> pos >> ref >> alt >> qual >> gt;
        // An indel record shares its position with the record of its anchor base, so it is counted
        // apart and kept out of the one-record-per-base check.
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
    // Distinct positions equal to the length mean one record for each base. An N in the reference
    // would break this, as such positions get no record.
    EXPECT_EQ(static_cast<long>(snpPositions.size()), length);
    // Makes sure that uncovered bases occurred, since otherwise the ./. check in the loop would
    // not have run.
    EXPECT_GT(dataless, 0);
    // Truth sites less truth SNPs gives the planted indels: mode all must add records for bases
    // but no further indels.
    EXPECT_EQ(indels, static_cast<long>(sites(file("truth.vcf.gz")).size() - sites(file("truth.vcf.gz"), true).size()));
}

} // namespace
