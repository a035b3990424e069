// DNAModelApply through the real driver: models written in the test that
// decide by QUAL alone, so that every verdict is known; the output read
// back by bcftools and queried by tabix through our index; the same bytes at
// any thread count and shard size; the refusals of the command line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "algo/vmodel/model_file.h"
#include "algo/vmodel/model_test_util.h"
#include "driver/run_process.h"
#include "test_util.h"

using testutil::contains;
using testutil::runProcess;

namespace {

std::string q(const std::string& text)
{
    return testutil::quoted(text);
}

// A last line without a newline is still returned, and empty text gives an empty vector.
std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// An empty column at the very end of the line is not returned, since getline finds nothing after
// the last tab. Empty columns in the middle are kept.
std::vector<std::string> columns(const std::string& line)
{
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string c; std::getline(in, c, '\t');)
        out.push_back(c);
    return out;
}

// Start of the header line that records the command line and date. It differs between runs, so
// comparisons of whole outputs drop it first.
const char kRunLine[] = "##QuorvaneCommandLine.DNAModelApply=";

// The suite builds the reference, both input files and two models once in dir_, and the tests only
// read them. Each test writes to its own out_, so one test's outputs cannot reach another.
class DNAModelApplyRun : public testing::Test {
protected:
    // c1 must be long enough to hold the planted stretch from 900 to 1900 and still leave room for
    // random records before the 2000-base margin at the contig's end.
    static constexpr int kLen1 = 30000, kLen2 = 8000;

    static void SetUpTestSuite()
    {
        int st = -1;
        testutil::shellOut("bgzip --version >/dev/null 2>&1 && tabix --version >/dev/null 2>&1 && "
                           "samtools --version >/dev/null 2>&1 && bcftools --version >/dev/null 2>&1",
                           &st);
        // Returning here leaves dir_ empty, which is what makes SetUp skip each test when a tool
        // is missing.
        if (st != 0)
            return;
        testutil::useRepositoryModelKeys();
        dir_ = testutil::scratchDir("modelapply_e2e");
        // The seed is fixed and the numbers are reduced with a plain modulo, because the mt19937
        // sequence is set by the standard while the library's distributions are not. The inputs
        // are therefore the same on each run.
        std::mt19937 rng(7001);
        auto pick = [&](uint32_t n) { return static_cast<int>(rng() % n); };
        std::map<std::string, std::string> ref;
        {
            // The enclosing block closes the stream, so the FASTA is fully on disk before samtools
            // indexes it further down.
            std::ofstream fa(dir_ + "/ref.fa");
            for (auto [name, len] : {std::pair<const char*, int>{"c1", kLen1}, {"c2", kLen2}}) {
                std::string& s = ref[name];
                for (int i = 0; i < len; ++i)
                    s += "ACGT"[pick(4)];
                fa << '>' << name << '\n';
                for (int i = 0; i < len; i += 60)
                    fa << s.substr(i, 60) << '\n';
            }
        }
        // These lengths have to agree with the FASTA, since a VCF whose contigs do not fit the
        // reference is refused, as the command line test shows.
        const std::string contigs = "##contig=<ID=c1,length=" + std::to_string(kLen1) + ">\n##contig=<ID=c2,length=" +
                                    std::to_string(kLen2) + ">\n";
        const std::string head = "##fileformat=VCFv4.2\n"
                                 "##FILTER=<ID=LowQual,Description=\"Low quality\">\n"
                                 "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
                                 "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n"
                                 "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n" +
                                 contigs;
        std::ostringstream calls, gvcf;
        calls << head << "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n";
        gvcf << head
             << "##ALT=<ID=NON_REF,Description=\"Any other allele\">\n"
                "##GVCFBlock0-20=minGQ=0(inclusive),maxGQ=20(exclusive)\n"
                "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n";
        // Takes a one-based position, as VCF does, and returns the reference bases from there.
        auto b = [&](const std::string& contig, int pos, int len = 1) { return ref[contig].substr(pos - 1, len); };
        // Gives a base that differs from the reference for k from 1 to 3. For a reference G, at
        // index 2, k = 1 gives T and k = 2 gives (2 + 2) % 4 = 0, which is A.
        auto other = [&](const std::string& contig, int pos, int k) {
            return std::string(1, "ACGT"[(std::string("ACGT").find(ref[contig][pos - 1]) + k) % 4]);
        };
        for (const char* contig : {"c1", "c2"}) {
            const int len = static_cast<int>(ref[contig].size());
            // Positions only grow, by 3 to 62 at a time, so the files are sorted as tabix needs.
            // Stopping 2000 bases before the end keeps even a 1200-base deletion inside the
            // contig.
            for (int pos = 1 + pick(20); pos + 2000 < len; pos += 3 + pick(60)) {
                // A step of at most 62 cannot jump over this 1000-base stretch, so plant runs
                // exactly once. The loop's own increment then moves on from 1900 to at least 1903,
                // and no random record starts among the planted ones.
                if (std::string(contig) == "c1" && pos >= 900 && pos < 1900) {
                    plant(calls, gvcf, b, other);
                    pos = 1900;
                    continue;
                }
                std::string r = b(contig, pos), a = other(contig, pos, 1), gt = "0/1";
                // Five of the twelve values choose a special shape; the other seven leave a
                // heterozygous SNP with one ALT.
                switch (pick(12)) {
                case 0:
                    // An insertion: the ALT repeats the REF base and adds two bases after it.
                    a = r + other(contig, pos, 2) + other(contig, pos, 3);
                    break;
                case 1: // deletions, some across window and shard edges
                    // Usually 2 to 41 bases, but one time in twenty 1200 bases, long enough to
                    // reach well past the records that follow it.
                    r = b(contig, pos, pick(20) ? 2 + pick(40) : 1200);
                    a = r.substr(0, 1);
                    break;
                case 2:
                    a += "," + other(contig, pos, 2);
                    // Both genotypes use the second ALT, so the calls include some whose GT skips
                    // the first one.
                    gt = pick(2) ? "1/2" : "0/2";
                    break;
                case 3:
                    a = ".";
                    gt = "0/0";
                    break;
                case 4:
                    gt = "1/1";
                    break;
                default:
                    break;
                }
                // QUAL runs from 0.5 to 39.5, which spreads the random calls over the same range
                // as the planted ones at 5, 15, 25 and 35.
                calls << contig << '\t' << pos << "\t.\t" << r << '\t' << a << '\t' << pick(40) << ".5\t"
                      << (pick(3) ? "PASS" : "LowQual") << "\tDP=" << pick(90) << "\tGT\t" << gt << '\n';
                // The GVCF: a block, or the call with NON_REF.
                if (pick(3) == 0)
                    gvcf << contig << '\t' << pos << "\t.\t" << r[0] << "\t<NON_REF>\t.\t.\tEND=" << pos
                         << "\tGT\t0/0\n";
                else
                    gvcf << contig << '\t' << pos << "\t.\t" << r << '\t' << (a == "." ? "<NON_REF>" : a + ",<NON_REF>")
                         << '\t' << pick(40) << ".5\t.\tDP=" << pick(90) << "\tGT\t" << gt << '\n';
            }
        }
        // The temporary stream closes at the end of the statement, so the text is complete before
        // bgzip reads it.
        std::ofstream(dir_ + "/calls.vcf") << calls.str();
        std::ofstream(dir_ + "/gvcf.vcf") << gvcf.str();
        // bgzip replaces each .vcf with a .vcf.gz. The GVCF's index is the last file made, and
        // SetUp takes its presence as the sign that the whole chain worked.
        testutil::shellOk("cd " + q(dir_) + " && samtools faidx ref.fa && for f in calls gvcf; do "
                          "bgzip -f $f.vcf && tabix -p vcf $f.vcf.gz; done");
        // The two models differ only in the mirror parameter. With "2" a record with two ALTs is
        // scored as two rows, with "0" as one; the GVCF test counts those rows.
        writeModel("plain.model", "0");
        writeModel("mirror.model", "2");
    }

    // SNPs take the QUAL band's number as class, INDELs a class of their own.
    static void writeModel(const std::string& name, const std::string& mirror)
    {
        // The lists give the class for each QUAL band, where classes 0 to 3 stand for 0/0, 0/a,
        // a/a and a/b. The INDEL list swaps the middle two, so QUAL 15 means 0/a for a SNP but a/a
        // for an INDEL, which shows which booster scored a call.
        nlohmann::json doc = {{"model_ID", ""},
                              {"algo_name", "Haplotyper"},
                              {"algo_param", ""},
                              {"model_version", 20220301},
                              {"model_params", {{"mirror", mirror}}},
                              {"SNP_features", {"QUAL"}},
                              {"INDEL_features", {"QUAL"}},
                              {"SNP_model", modeltest::qualBooster({0, 1, 2, 3})},
                              {"INDEL_model", modeltest::qualBooster({0, 2, 1, 3})}};
        ASSERT_TRUE(writeModelFile(file(name), "##Created on 2022-03-01 by Quorvane Inc\n", doc.dump()));
    }

    // Calls at c1:1000-1700 with known verdicts, and GVCF records at
    // c1:1000-1400.
    template <class Base, class Other>
    static void plant(std::ostringstream& calls, std::ostringstream& gvcf, Base& b, Other& other)
    {
        auto call = [&](int pos, const std::string& r, const std::string& a, const char* qual, const char* filter,
                        const char* gt) {
            calls << "c1\t" << pos << "\t.\t" << r << '\t' << a << '\t' << qual << '\t' << filter << "\tDP=9\tGT\t" << gt
                  << '\n';
        };
        // The input genotypes are mostly chosen to differ from the verdict of their QUAL, so a
        // changed GT can be told from one that was kept. For example, QUAL 15 turns the 1/1 at
        // 1100 into 0/1.
        call(1000, b("c1", 1000), other("c1", 1000, 1), "5", "PASS", "0/1");
        call(1100, b("c1", 1100), other("c1", 1100, 1), "15", "LowQual", "1/1");
        call(1200, b("c1", 1200), other("c1", 1200, 1), "25", "PASS", "0/1");
        call(1300, b("c1", 1300), other("c1", 1300, 1) + "," + other("c1", 1300, 2), "35", "PASS", "1/2");
        call(1400, b("c1", 1400), other("c1", 1400, 1) + "," + other("c1", 1400, 2), "25", "PASS", "0/2");
        // Without an ALT there is nothing to score, so QUAL 35 must have no effect on this call.
        call(1500, b("c1", 1500), ".", "35", "PASS", "0/0");
        // REF holds two bases and ALT the first of them, a one-base deletion that goes to the
        // INDEL booster.
        call(1600, b("c1", 1600, 2), b("c1", 1600), "15", "PASS", "0/1");
        call(1700, b("c1", 1700), other("c1", 1700, 1), "35", "PASS", "0/1");

        auto record = [&](int pos, const std::string& a, const char* qual, const char* info, const char* gt) {
            gvcf << "c1\t" << pos << "\t.\t" << b("c1", pos) << '\t' << a << '\t' << qual << "\t.\t" << info << "\tGT\t"
                 << gt << '\n';
        };
        record(1000, "<NON_REF>", ".", "END=1050", "0/0");
        record(1100, other("c1", 1100, 1) + ",<NON_REF>", "15", "DP=9", "0/1");
        // This record has no NON_REF allele, so an a/b verdict from QUAL 35 asks for a second ALT
        // that the record does not have.
        record(1200, other("c1", 1200, 1), "35", "DP=9", "0/1");
        record(1300, other("c1", 1300, 1) + "," + other("c1", 1300, 2) + ",<NON_REF>", "5", "DP=9", "1/2");
        record(1400, other("c1", 1400, 1) + ",<NON_REF>", "25", "DP=9", "0/1");
    }

    static void TearDownTestSuite()
    {
        // dir_ is empty when the tools were missing, and then there is nothing to remove.
        if (!dir_.empty())
            testutil::shellOut("rm -rf " + q(dir_));
    }

    void SetUp() override
    {
        struct stat s;
        // A skip in SetUp still leads to TearDown, which is why TearDown has to accept an empty
        // out_.
        if (dir_.empty() || stat(file("gvcf.vcf.gz.tbi").c_str(), &s) != 0)
            GTEST_SKIP() << "bgzip, tabix, samtools or bcftools not installed";
        testutil::useRepositoryModelKeys();
        out_ = testutil::scratchDir("modelapply_out");
    }
    void TearDown() override
    {
        if (!out_.empty())
            testutil::shellOut("rm -rf " + q(out_));
    }

    static std::string file(const std::string& name) { return dir_ + "/" + name; }

    // The driver's own options must come before --algo and the algorithm's after it, with the
    // output as the last, positional argument.
    testutil::ProcessResult run(const std::vector<std::string>& driver, const std::string& input,
                                const std::string& model, const std::string& output,
                                const std::map<std::string, std::string>& env = {})
    {
        std::vector<std::string> args = {"-r", file("ref.fa")};
        args.insert(args.end(), driver.begin(), driver.end());
        args.insert(args.end(), {"--algo", "DNAModelApply", "-m", file(model), "-v", file(input), output});
        return runProcess(testutil::driverPath(), args, env);
    }
    // The output's text without this run's command-line line.
    std::string text(const std::vector<std::string>& driver, const std::string& input, const std::string& model)
    {
        // The counter gives each run its own file, so a test can compare several outputs without
        // overwriting one.
        const std::string out = out_ + "/o" + std::to_string(runs_++) + ".vcf.gz";
        const testutil::ProcessResult r = run(driver, input, model, out);
        EXPECT_EQ(r.status, 0) << r.err;
        std::string kept;
        for (const std::string& l : linesOf(testutil::shellOk("zcat " + q(out))))
            if (l.rfind(kRunLine, 0) != 0)
                kept += l + "\n";
        return kept;
    }
    // "POS FILTER INFO FORMAT sample" of the records at c1:1000-1899.
    static std::vector<std::string> planted(const std::string& text)
    {
        std::vector<std::string> out;
        for (const std::string& l : linesOf(text)) {
            const std::vector<std::string> c = columns(l);
            // The column count and contig name are tested first, so stoi only ever sees the POS of
            // a data line; header lines drop out before it.
            if (c.size() == 10 && c[0] == "c1" && std::stoi(c[1]) >= 1000 && std::stoi(c[1]) < 1900)
                out.push_back(c[1] + " " + c[6] + " " + c[7] + " " + c[8] + " " + c[9]);
        }
        return out;
    }

    // Static because the suite's setup fills it before any fixture object exists.
    static inline std::string dir_;
    std::string out_;
    // gtest makes a new fixture object for each test, so the count starts again at 0 together with
    // a new out_.
    int runs_ = 0;
};

TEST_F(DNAModelApplyRun, EachCallTakesTheVerdictOfItsQual)
{
    // At 1200, QUAL 25 is class 2, so 0/1 becomes 1/1. At 1400 the same class turns 0/2 into 1/1,
    // because a stands for the first ALT. Only class 0 gives a reject probability of 1.00 and
    // replaces the filter; the LowQual at 1100 stays.
    EXPECT_EQ(planted(text({"-t", "2"}, "calls.vcf.gz", "plain.model")),
              (std::vector<std::string>{
                  "1000 MLrejected DP=9;ML_PROB=1.00 GT 0/1",  // 0/0: rejected, GT kept
                  "1100 LowQual DP=9;ML_PROB=0.00 GT 0/1",     // 0/a
                  "1200 PASS DP=9;ML_PROB=0.00 GT 1/1",        // a/a
                  "1300 PASS DP=9;ML_PROB=0.00 GT 1/2",        // 1/2 scored once keeps GT
                  "1400 PASS DP=9;ML_PROB=0.00 GT 1/1",        // the row's alleles: the first ALTs
                  "1500 PASS DP=9;ML_PROB=0.00 GT 0/0",        // no row: refused by the encoder
                  "1600 PASS DP=9;ML_PROB=0.00 GT 1/1",        // the INDEL booster's a/a
                  "1700 PASS DP=9;ML_PROB=0.00 GT 0/1",        // a/b of one ALT: GT kept
              }));
}

TEST_F(DNAModelApplyRun, AGvcfGetsGenotypeProbabilities)
{
    const std::string out = out_ + "/g.vcf.gz";
    // The dbgloc variable set to "*" makes the run print the Event and Pred lines on standard
    // error that are counted below.
    const testutil::ProcessResult r = run({"-t", "2"}, "gvcf.vcf.gz", "mirror.model", out, {{"dbgloc", "*"}});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = testutil::shellOk("zcat " + q(out));
    // ML has one value per possible genotype: 3 for two alleles, 6 for three and 10 for four. They
    // follow the VCF order 0/0, 0/1, 1/1, 0/2, 1/2, 2/2, so the 1/1 verdict at 1400 puts its 1 in
    // the third place.
    EXPECT_EQ(planted(text), (std::vector<std::string>{
                                 "1000 . END=1050 GT 0/0",
                                 "1100 . DP=9 GT:ML 0/1:0,1,0,0,0,0",
                                 "1200 . DP=9 GT:ML 0/1:0,0,0",               // a/b: b past the alleles
                                 "1300 . DP=9 GT:ML 0/0:1,0,0,0,0,0,0,0,0,0", // both mirrored rows 0/0
                                 "1400 . DP=9 GT:ML 1/1:0,0,1,0,0,0",
                             }));
    EXPECT_TRUE(contains(text, "##FORMAT=<ID=ML,Number=G,Type=Float,Description=\"Machine learned genotype "
                               "probabilities\">\n"));
    // For a GVCF the result goes into the ML format field, so neither the filter nor the INFO
    // field of a plain VCF may appear, not even in the header.
    EXPECT_FALSE(contains(text, "MLrejected"));
    EXPECT_FALSE(contains(text, "ML_PROB"));
    EXPECT_TRUE(contains(text, kRunLine));

    // One Event and one Pred line per row: the mirrored record has two, a
    // block none.
    std::multiset<std::string> events, preds;
    std::map<std::string, int> loci;
    for (const std::string& l : linesOf(r.err)) {
        if (l.rfind("Event ", 0) == 0) {
            // The word after "Event " identifies the row and the next one is its locus, such as
            // c1:1300.
            const size_t row = l.find(' ', 6);
            events.insert(l.substr(6, row - 6));
            loci[l.substr(row + 1, l.find(' ', row + 1) - row - 1)]++;
        } else if (l.rfind("Pred ", 0) == 0) {
            preds.insert(l.substr(5, l.find(' ', 5) - 5));
        }
    }
    // Multisets ignore the order in which threads printed the lines but still notice a row that
    // was printed twice.
    EXPECT_EQ(events, preds);
    const std::map<std::string, int> expected = {{"c1:1100", 1}, {"c1:1200", 1}, {"c1:1300", 2}, {"c1:1400", 1}};
    for (const auto& [locus, n] : expected)
        EXPECT_EQ(loci[locus], n) << locus;
    // The loop above looks up only the expected loci, so its operator[] cannot have added this
    // one.
    EXPECT_EQ(loci.count("c1:1000"), 0u);
    int scored = 0;
    for (const std::string& l : linesOf(text))
        scored += l[0] != '#' && columns(l)[8] == "GT:ML";
    // Over the whole file, each record that got ML values must have been reported at its own
    // locus, and no other locus may appear.
    EXPECT_EQ(static_cast<int>(loci.size()), scored);
}

TEST_F(DNAModelApplyRun, HeaderAndOutputReadBackByTheTools)
{
    const std::string out = out_ + "/calls.vcf.gz";
    const testutil::ProcessResult r = run({"-t", "3"}, "calls.vcf.gz", "plain.model", out);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string header = testutil::shellOk("bcftools view -h " + q(out));
    EXPECT_TRUE(contains(header, "##FILTER=<ID=MLrejected,Description=\"Rejected by machine learning model\">\n"))
        << header;
    EXPECT_TRUE(
        contains(header, "##INFO=<ID=ML_PROB,Number=1,Type=Float,Description=\"Machine learning reject probability\">\n"))
        << header;
    // The comma after ML keeps this search from matching ML_PROB.
    EXPECT_FALSE(contains(header, "ID=ML,"));
    // The date changes from run to run, so the text before it and the text after it are matched
    // separately.
    const size_t runLine = header.find(std::string(kRunLine) +
                                       "<ID=DNAModelApply,Version=\"quorvane-genomics-202112.05\",Date=\"");
    ASSERT_NE(runLine, std::string::npos) << header;
    EXPECT_TRUE(contains(header.substr(runLine), "\",CommandLine=\"" + testutil::driverPath() + " -r " + file("ref.fa") +
                                                 " -t 3 --algo DNAModelApply -m " + file("plain.model") + " -v " +
                                                 file("calls.vcf.gz") + " " + out + "\">\n"))
        << header.substr(runLine);

    // Every record once, in input order, also those near window edges.
    const std::string records = testutil::shellOk("bcftools view -H " + q(out) + " | cut -f1-5");
    // The first five columns are the ones the model does not alter, so comparing them shows a
    // lost, doubled or moved record.
    EXPECT_EQ(records, testutil::shellOk("zcat " + q(file("calls.vcf.gz")) + " | grep -v '^#' | cut -f1-5"));
    // Equal counts mean that each record carries ML_PROB, including those without an ALT, which
    // were never scored.
    EXPECT_EQ(testutil::shellOk("bcftools view -H " + q(out) + " | grep -c ML_PROB="),
              testutil::shellOk("zcat " + q(file("calls.vcf.gz")) + " | grep -vc '^#'"));
    EXPECT_EQ(testutil::shellOk("tabix -l " + q(out)), "c1\nc2\n");
    const std::string region = testutil::shellOk("tabix " + q(out) + " c1:5000-9000 | cut -f2,4");
    // awk works out the overlap by itself: a record belongs if it starts by 9000 and its last REF
    // base is at 5000 or later. A 1200-base deletion at 4000 ends at 5199 and must therefore be
    // found through the index.
    EXPECT_EQ(region, testutil::shellOk("bcftools view -H " + q(out) +
                                        " | awk -F'\\t' '$1 == \"c1\" && $2 <= 9000 && $2 + length($4) - 1 >= 5000' | "
                                        "cut -f2,4"));
    // Two empty answers would also be equal, so the region must hold a fair amount of text.
    EXPECT_GT(region.size(), 100u);

    const std::string g = out_ + "/gvcf.vcf.gz";
    ASSERT_EQ(run({}, "gvcf.vcf.gz", "mirror.model", g).status, 0);
    EXPECT_EQ(testutil::shellOk("tabix -l " + q(g)), "c1\nc2\n");
    EXPECT_EQ(testutil::shellOk("bcftools view -H " + q(g) + " | cut -f1-5"),
              testutil::shellOk("zcat " + q(file("gvcf.vcf.gz")) + " | grep -v '^#' | cut -f1-5"));
}

TEST_F(DNAModelApplyRun, TheSameAtAnyThreadCountAndShardSize)
{
    for (const char* input : {"calls.vcf.gz", "gvcf.vcf.gz"}) {
        SCOPED_TRACE(input);
        const std::string one = text({"-t", "1"}, input, "mirror.model");
        // Keeps the comparisons below from passing on outputs that are equal only because they are
        // nearly empty.
        ASSERT_GT(one.size(), 10000u);
        for (const std::vector<std::string>& driver :
             {std::vector<std::string>{"-t", "8"}, {"-t", "8", "--traverse_param", "2000/300"},
              {"-t", "3", "--traverse_param", "777/100"}}) {
            // Names the traversal setting if the run has one, and otherwise the thread count.
            SCOPED_TRACE(driver.size() > 2 ? driver[3] : driver[1]);
            EXPECT_EQ(text(driver, input, "mirror.model"), one);
        }
    }
}

TEST_F(DNAModelApplyRun, AStreamGetsTheRecordsTheWalkWrites)
{
    // The expected text comes from a run with a reference; the runs in the loop below pass no -r
    // and must give the same records.
    const std::string walked = text({"-t", "4"}, "calls.vcf.gz", "mirror.model");
    testutil::shellOk("zcat " + q(file("calls.vcf.gz")) + " > " + q(out_ + "/calls.vcf") + " && cp " +
                      q(out_ + "/calls.vcf") + " " + q(out_ + "/-"));
    const std::string gz = file("calls.vcf.gz"), plain = out_ + "/calls.vcf", cwd = out_;
    // On descriptor 7, or standard input.
    auto onDescriptor = [](const std::string& path, int fd) {
        // path is captured by value because the returned function is called after onDescriptor has
        // ended. If the file cannot be opened or moved to the descriptor, _exit ends the process
        // at once with a status the test sees as a failure.
        return [path, fd] {
            const int in = open(path.c_str(), O_RDONLY);
            if (in < 0 || dup2(in, fd) < 0)
                _exit(121);
        };
    };
    struct Case {
        const char* what;
        std::vector<std::string> input; // -v and its value, or nothing
        std::function<void()> before;
    };
    // With no -v at all the input is standard input, whereas "-v -" means a file of that name,
    // found here only because the process first changes to out_. The ".gz" after &7 marks a
    // descriptor that carries BGZF data.
    const Case cases[] = {
        {"a bgzip file", {"-v", gz}, nullptr},
        {"a plain file", {"-v", plain}, nullptr},
        {"standard input", {}, onDescriptor(plain, 0)},
        {"a descriptor", {"-v", "&7"}, onDescriptor(plain, 7)},
        {"a BGZF descriptor", {"-v", "&7.gz"}, onDescriptor(gz, 7)},
        {"a file named -", {"-v", "-"}, [cwd] { (void)!chdir(cwd.c_str()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = out_ + "/s" + std::to_string(runs_++) + ".vcf.gz";
        std::vector<std::string> args = {"-t", "4", "--algo", "DNAModelApply", "-m", file("mirror.model")};
        args.insert(args.end(), c.input.begin(), c.input.end());
        args.push_back(out);
        const testutil::ProcessResult r = runProcess(testutil::driverPath(), args, {}, c.before);
        ASSERT_EQ(r.status, 0) << r.err;
        std::string kept;
        for (const std::string& l : linesOf(testutil::shellOk("zcat " + q(out))))
            if (l.rfind(kRunLine, 0) != 0)
                kept += l + "\n";
        EXPECT_EQ(kept, walked);
        // The index must also be complete when the input was a stream that has no index of its
        // own.
        EXPECT_EQ(testutil::shellOk("tabix -l " + q(out)), "c1\nc2\n");
        EXPECT_EQ(testutil::shellOk("tabix " + q(out) + " c2:3000-5000 | cut -f1-5"),
                  testutil::shellOk("tabix " + q(gz) + " c2:3000-5000 | cut -f1-5"));
    }
}

TEST_F(DNAModelApplyRun, AnInconsistentPloidyFailsTheRun)
{
    std::string calls = testutil::shellOk("zcat " + q(file("calls.vcf.gz")));
    // The leading newline ties the match to the start of a record. No random record lies in this
    // stretch, so it finds the planted call.
    const size_t at = calls.find("\nc1\t1200\t");
    ASSERT_NE(at, std::string::npos);
    // The eight replaced characters are the tabs, GT, 0/1 and the newline. The call becomes
    // haploid while the rest of the sample stays diploid.
    calls.replace(calls.find("\tGT\t0/1\n", at), 8, "\tGT\t1\n");
    std::ofstream(out_ + "/mixed.vcf") << calls;
    testutil::shellOk("cd " + q(out_) + " && bgzip mixed.vcf && tabix -p vcf mixed.vcf.gz");
    const std::string out = out_ + "/mixed.out.vcf.gz";
    const testutil::ProcessResult r = runProcess(
        testutil::driverPath(), {"-r", file("ref.fa"), "-t", "4", "--algo", "DNAModelApply", "-m",
                                 file("plain.model"), "-v", out_ + "/mixed.vcf.gz", out});
    EXPECT_NE(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "DNAModelApply: Inconsistent ploidy at c1:1200\n")) << r.err;
    struct stat s;
    // A run that fails midway must not leave an output file behind.
    EXPECT_NE(stat(out.c_str(), &s), 0);
}

TEST_F(DNAModelApplyRun, TheCommandLineIsChecked)
{
    // c1 is declared with 5 bases against 30000 in the reference, which makes short.vcf.gz a
    // readable file with the wrong contigs.
    testutil::shellOk("cd " + q(out_) + " && printf '##fileformat=VCFv4.2\\n##contig=<ID=c1,length=5>\\n"
                      "#CHROM\\tPOS\\tID\\tREF\\tALT\\tQUAL\\tFILTER\\tINFO\\n' | bgzip > short.vcf.gz && "
                      "tabix -p vcf short.vcf.gz && echo not a model > bad.model");
    const std::string model = file("plain.model"), vcf = file("calls.vcf.gz"), out = out_ + "/o.vcf.gz";
    struct Case {
        std::vector<std::string> args; // after "--algo DNAModelApply"
        std::string message;
        bool reference = true;
    };
    // The cases without an output argument also check that out does not appear. An option that
    // lacks its value, like the last -v of the second case, gets the same message as an unknown
    // one.
    const Case cases[] = {
        {{"-m", model, "-v", vcf, "--bogus", "x", out}, "DNAModelApply: unkown option\n"},
        {{"-m", model, "-v", vcf, "-v"}, "DNAModelApply: unkown option\n"},
        {{"-m", out_ + "/none.model", "-v", vcf, out}, "DNAModelApply: Cannot access the model file\n"},
        {{"-m", model, "-v", out_ + "/short.vcf.gz", out},
         "DNAModelApply: Contigs in vcf " + out_ + "/short.vcf.gz are not compatible with reference\n"},
        {{"-m", model, "-v", vcf}, "DNAModelApply: missing output file\n"},
        {{"-m", model, "-v", vcf, out, out_ + "/p.vcf.gz"}, "DNAModelApply: extra argument after output\n"},
        {{"-m", model, out}, "DNAModelApply: no vcf file for analysis\n"},
        {{"-v", vcf, out}, "DNAModelApply: no model file is provided\n"},
        {{"-m", model, "-v", vcf, out}, "DNAModelApply: Missing reference\n", false},
        {{"-m", out_ + "/bad.model", "-v", vcf, out}, "DNAModelApply: Failed to load model file " + out_ + "/bad.model\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> args;
        if (c.reference)
            args = {"-r", file("ref.fa")};
        else // reads without a reference: a walk that has none
            args = {"-i", testutil::sourceDir() + "/example/reads.bam"};
        args.insert(args.end(), {"--algo", "DNAModelApply"});
        args.insert(args.end(), c.args.begin(), c.args.end());
        const testutil::ProcessResult r = runProcess(testutil::driverPath(), args);
        EXPECT_NE(r.status, 0) << r.err;
        // Only containment is checked, so other text on standard error does not matter.
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        struct stat s;
        EXPECT_NE(stat(out.c_str(), &s), 0);
    }

    const testutil::ProcessResult sharded =
        runProcess(testutil::driverPath(), {"-r", file("ref.fa"), "--shard", "c1:1-5000", "--algo", "DNAModelApply",
                                            "-m", model, "-v", vcf, out});
    EXPECT_NE(sharded.status, 0);
    EXPECT_TRUE(contains(sharded.err, "Algo DNAModelApply does not support sharded traversal mode")) << sharded.err;

    // The help text is accepted from either stream, so the test does not fix where the driver
    // prints it.
    const testutil::ProcessResult help = runProcess(testutil::driverPath(), {"--help", "algo", "DNAModelApply"});
    EXPECT_TRUE(contains(help.err + help.out, "--algo DNAModelApply -m model -v input.vcf [algo_options] output.vcf\n"))
        << help.err;
    EXPECT_TRUE(contains(help.err + help.out, "  -m, --model")) << help.err;
}

} // namespace
