// ContaminationAssessment through the real driver: its refusals, the
// estimate on reads of a homozygous individual with a planted share of the
// population's other allele, the table and base report, the categories in
// header order, the runs that end with a status of their own, and the same
// table at any thread count and shard size.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "driver/run_process.h"
#include "tnsnv/tnsnv_fixture.h"

using testutil::contains;
using testutil::readFile;
using testutil::runProcess;
using tnsnvtest::linesOf;
using tnsnvtest::q;
using tnsnvtest::SamRead;

namespace {

// Compared whole with the table's first line, and used by rowsOf() to skip it, so a changed column
// has to be changed here too.
const char kTableHeader[] = "name\tpopulation\tpopulation_fit\tcontamination\tconfidence_interval_95_width\t"
                            "confidence_interval_95_low\tconfidence_interval_95_high\tsites";
const char kReportHeader[] = "lane\tchrom\tposition\trs_id\tref\tfreq_major_allele\tfreq_minor_allele\tgeli_gt\t"
                             "maf\tmajor_allele_counts\tminor_allele_counts\ta_counts\tc_counts\tg_counts\tt_counts";

bool exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// At 100 reads a site this makes 2700 usable bases, the figure the warnings on --min_basecount
// quote.
constexpr int kSites = 27;
// 0-based: the sites, one where the population's minor allele is not the
// genotype's ALT, one genotyped 1|1.
uint32_t sitePos(int i)
{
    // The sites run from 100 to 880. A step of 30 exceeds the 21-base reads centred on them, so no
    // read covers two sites.
    return 100 + 30 * static_cast<uint32_t>(i);
}
// Both special positions lie past the last site, so adding them after the sites keeps the VCF
// lines and the reads in ascending order.
constexpr uint32_t kOtherMinor = 940;
constexpr uint32_t kPhased = 970;

// One table row, split.
struct Row {
    std::string name;
    double contamination, width, low, high;
    int sites;
};

// Parses the data lines of a table. It also checks the two columns that are the same in every row
// these tests expect, the default population CEU and the fit n/a, so callers see only the figures.
std::vector<Row> rowsOf(const std::string& table)
{
    std::vector<Row> rows;
    for (const std::string& line : linesOf(table)) {
        if (line.empty() || line == kTableHeader)
            continue;
        std::vector<std::string> f;
        size_t p = 0;
        // Each pass takes the text up to the next tab; the rest after the last tab is pushed
        // below, so an empty last column still counts as a field.
        for (size_t t; (t = line.find('\t', p)) != std::string::npos; p = t + 1)
            f.push_back(line.substr(p, t - p));
        f.push_back(line.substr(p));
        EXPECT_EQ(f.size(), 8u) << line;
        // A failed EXPECT does not stop the function, so a short line has to be left before f[7]
        // is read.
        if (f.size() != 8)
            continue;
        EXPECT_EQ(f[1], "CEU");
        EXPECT_EQ(f[2], "n/a");
        rows.push_back({f[0], std::atof(f[3].c_str()), std::atof(f[4].c_str()), std::atof(f[5].c_str()),
                        std::atof(f[6].c_str()), std::atoi(f[7].c_str())});
    }
    return rows;
}

// The inputs are built once and shared by all tests, so tests must not change them; each test
// writes to its own out_ directory, removed afterwards. A null in_ means that the tools are
// missing and every test is skipped.
class ContaminationRun : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!tnsnvtest::haveTools())
            return;
        dir_ = testutil::scratchDir("contam_e2e");
        // Set before anything else is built, because vcfHead() and vcf() reach the inputs through
        // in_.
        in_ = new tnsnvtest::Inputs(dir_);
        tnsnvtest::Inputs& in = *in_;
        // A third base at a site: neither the reference nor the ALT.
        auto third = [&](uint32_t p) {
            for (char c : std::string("ACGT"))
                if (c != in.ref("chr1")[p] && c != in.altBase("chr1", p))
                    return c;
            return 'N';
        };
        std::string pop = vcfHead(false), gt = vcfHead(true), het = vcfHead(true);
        // Writes one position to all three VCFs, so they differ only in what the tests need. p is
        // 0-based and the VCF column 1-based. The reference base is the population's major allele
        // at 0.7, and minor gets 0.3.
        auto addSite = [&](uint32_t p, char minor, const char* genotype) {
            const char ref = in.ref("chr1")[p], alt = in.altBase("chr1", p);
            const std::string lead = "chr1\t" + std::to_string(p + 1) + "\t.\t" + ref + "\t" + alt + "\t.\t.\t";
            // YRI_X is there so that asking for YRI finds a longer key and no exact one; CEU does
            // the same for EU from the other side.
            pop += lead + "AC=1;CEU={" + ref + "=0.7," + minor + "=0.3};YRI_X=1\n";
            gt += lead + ".\tGT\t" + genotype + "\n";
            // The het file has the same sites with no homozygous ALT genotype, which leads to
            // status 2.
            het += lead + ".\tGT\t0/1\n";
        };
        for (int i = 0; i < kSites; ++i)
            addSite(sitePos(i), in.altBase("chr1", sitePos(i)), "1/1");
        addSite(kOtherMinor, third(kOtherMinor), "1/1");
        addSite(kPhased, in.altBase("chr1", kPhased), "1|1");
        pop_ = vcf("pop", pop);
        gt_ = vcf("gt", gt);
        het_ = vcf("het", het);

        // META: 100 reads a site, 3 of them with the major allele. Two read
        // groups: rgZ as META, rgA without any major read.
        std::vector<SamRead> meta, two;
        // Adds 100 reads over p, alternately forward and reverse (flag 16). The first majors of
        // them keep the reference base, the major allele, and the others get the ALT. The name
        // holds group, position and number, so no two reads share one.
        auto siteReads = [&](std::vector<SamRead>& v, uint32_t p, const std::string& rg, int majors) {
            for (int k = 0; k < 100; ++k) {
                SamRead r = in.read(rg + "_" + std::to_string(p) + "_" + std::to_string(k), k % 2 ? 16 : 0, rg,
                                    p - 10, 21);
                // The read starts at p - 10, so offset 10 is the site itself.
                if (k >= majors)
                    r.seq[10] = in.altBase("chr1", p);
                v.push_back(r);
            }
        };
        // In two, both groups cover every site: 3 major reads of 100 in rgZ, none in rgA. Taken
        // together that is 3 of 200, or 1.5%.
        for (int i = 0; i < kSites; ++i) {
            siteReads(meta, sitePos(i), "rgM", 3);
            siteReads(two, sitePos(i), "rgZ", 3);
            siteReads(two, sitePos(i), "rgA", 0);
        }
        // These positions have full depth, so if they are missing from the outputs it is due to
        // the alleles or the genotype and not to coverage.
        for (uint32_t p : {kOtherMinor, kPhased}) {
            siteReads(meta, p, "rgM", 0);
            siteReads(two, p, "rgZ", 0);
        }
        meta_ = in.bam("meta", meta, "@RG\tID:rgM\tSM:M\n");
        // rgZ and SZ stand before rgA and SA, so header order differs from alphabetical order and
        // the tests can tell them apart.
        two_ = in.bam("two", two, "@RG\tID:rgZ\tSM:SZ\n@RG\tID:rgA\tSM:SA\n");
    }
    static void TearDownTestSuite()
    {
        delete in_;
        in_ = nullptr;
        // dir_ is empty when the setup returned early; then there is nothing to remove.
        if (!dir_.empty())
            testutil::shellOut("rm -rf " + q(dir_));
        dir_.clear();
    }
    void SetUp() override
    {
        if (!in_)
            GTEST_SKIP() << "samtools, bgzip, tabix or bcftools not installed";
        out_ = testutil::scratchDir("contam_out");
    }
    void TearDown() override
    {
        // out_ is still empty when SetUp() skipped the test.
        if (!out_.empty())
            testutil::shellOut("rm -rf " + q(out_));
    }

    // The genotype files need the FORMAT line and one sample column, the population file neither.
    // The contig lengths come from the generated reference, so header and reference agree.
    static std::string vcfHead(bool sample)
    {
        std::string h = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=" + std::to_string(in_->len1) +
                        ">\n##contig=<ID=chr2,length=" + std::to_string(in_->len2) + ">\n";
        if (sample)
            return h + "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                       "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tindiv\n";
        return h + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    }
    static std::string vcf(const std::string& name, const std::string& text)
    {
        in_->write(name + ".vcf", text);
        // tabix can index only bgzip-compressed files, so the order is fixed. bgzip replaces the
        // .vcf with the .vcf.gz whose path is returned.
        testutil::shellOk("bgzip -f " + q(in_->file(name + ".vcf")) + " && tabix -f -p vcf " +
                          q(in_->file(name + ".vcf.gz")));
        return in_->file(name + ".vcf.gz");
    }

    // driver -r ref -i bam [driver] --algo ContaminationAssessment
    // --pop_vcf --genotype_vcf [algo] out.
    testutil::ProcessResult run(const std::string& bam, const std::vector<std::string>& driver,
                                const std::vector<std::string>& algo, const std::string& out,
                                const std::vector<std::string>& after = {}) const
    {
        // Driver options go before --algo and the algo's own after it, with the output path
        // following them as a positional argument.
        std::vector<std::string> args = {"-r", in_->file("ref.fa"), "-i", bam};
        args.insert(args.end(), driver.begin(), driver.end());
        args.insert(args.end(), {"--algo", "ContaminationAssessment", "--pop_vcf", pop_, "--genotype_vcf", gt_});
        args.insert(args.end(), algo.begin(), algo.end());
        args.push_back(out);
        args.insert(args.end(), after.begin(), after.end());
        return runProcess(testutil::driverPath(), args);
    }

    inline static std::string dir_;
    inline static tnsnvtest::Inputs* in_ = nullptr;
    inline static std::string pop_, gt_, het_, meta_, two_;
    std::string out_;
};

TEST_F(ContaminationRun, RefusesBadRequests)
{
    struct Case {
        std::vector<std::string> args; // after the algo name
        std::vector<std::string> driver;
        std::string message;
    };
    const std::string out = out_ + "/t.txt";
    // In the type rows lower-case meta is refused as well, so the match is case-sensitive. The
    // last row tests the driver, which has to refuse --shard for this algo.
    const Case cases[] = {
        {{"--pop_vcf", pop_, "--genotype_vcf", gt_, "--type", "meta", out}, {},
         "ContaminationAssessment: invalid type (must be SAMPLE, READGROUP or META) meta"},
        {{"--pop_vcf", pop_, "--genotype_vcf", gt_, "--type", "LANE", out}, {},
         "ContaminationAssessment: invalid type (must be SAMPLE, READGROUP or META) LANE"},
        {{"--pop_vcf", pop_, "--genotype_vcf", gt_, "--precision", "0", out}, {}, "invalid value for precision: 0"},
        {{"--pop_vcf", pop_, "--genotype_vcf", gt_, "--precision", "-1", out}, {}, "invalid value for precision: -1"},
        {{"--genotype_vcf", gt_, out}, {}, "ContaminationAssessment: must provide population vcf name"},
        {{"--pop_vcf", pop_, out}, {}, "ContaminationAssessment: must provide genotype vcf name"},
        {{"--pop_vcf", pop_, "--genotype_vcf", gt_}, {}, "ContaminationAssessment: missing output file"},
        {{"--pop_vcf", pop_, "--genotype_vcf", gt_, out, out + "2"}, {},
         "ContaminationAssessment: extra argument after output"},
        {{"--pop_vcf", pop_, "--genotype_vcf", gt_, "--bogus", out}, {}, "ContaminationAssessment: unknown option"},
        {{"--pop_vcf", pop_, "--genotype_vcf", gt_, out}, {"--shard", "chr1"},
         "Algo ContaminationAssessment does not support sharded traversal mode"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        // Built by hand instead of through run(), which adds both VCFs each time and so could not
        // leave one out.
        std::vector<std::string> args = {"-r", in_->file("ref.fa"), "-i", meta_};
        args.insert(args.end(), c.driver.begin(), c.driver.end());
        args.insert(args.end(), {"--algo", "ContaminationAssessment"});
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = runProcess(testutil::driverPath(), args);
        EXPECT_NE(r.status, 0);
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        // A refused request must not leave even an empty table behind.
        EXPECT_FALSE(exists(out));
    }
}

TEST_F(ContaminationRun, FindsThePlantedShareAndReportsEverySite)
{
    const std::string out = out_ + "/t.txt", report = out_ + "/bases.txt";
    // No --type is given, so the row named META below also shows the default.
    const auto r = run(meta_, {}, {"--base_report", report}, out);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string table = readFile(out);
    EXPECT_EQ(linesOf(table)[0], kTableHeader);
    const std::vector<Row> rows = rowsOf(table);
    ASSERT_EQ(rows.size(), 1u) << table;
    const Row& m = rows[0];
    EXPECT_EQ(m.name, "META");
    // 3% of the reads show the major allele, which a contaminant shows 70%
    // of the time.
    EXPECT_NEAR(m.contamination, 3.0 / 0.7, 0.3) << table;
    EXPECT_LE(m.low, m.contamination);
    EXPECT_GE(m.high, m.contamination);
    EXPECT_GT(m.low, 0);
    // The three figures are read back from text, so the tolerance leaves room for their rounding.
    EXPECT_NEAR(m.width, m.high - m.low, 2e-3);
    // Neither special position is counted, although both have 100 reads.
    EXPECT_EQ(m.sites, kSites);

    // One line a site; none where the minor allele is not the ALT or the
    // genotype is phased.
    const std::vector<std::string> lines = linesOf(readFile(report));
    ASSERT_EQ(lines.size(), static_cast<size_t>(kSites) + 1);
    EXPECT_EQ(lines[0], kReportHeader);
    const uint32_t p = sitePos(0);
    const char ref = in_->ref("chr1")[p], alt = in_->altBase("chr1", p);
    // Indexed in the order A, C, G, T, the same as the last four columns of the report.
    int counts[4] = {};
    counts[std::string("ACGT").find(ref)] = 3;
    counts[std::string("ACGT").find(alt)] = 97;
    // The two tabs in a row are the empty rs_id. The major allele is the reference, 3 reads, and
    // the genotype is the ALT twice, 97 reads.
    std::string want = "META\tchr1\t" + std::to_string(p + 1) + "\t\t" + ref + "\t" + ref + "\t" + alt + "\t" + alt +
                       alt + "\t0.3000\t3\t97";
    for (int c : counts)
        want += "\t" + std::to_string(c);
    EXPECT_EQ(lines[1], want);
    for (size_t i = 1; i < lines.size(); ++i) {
        // The tabs on both sides make this match a whole column, so a position such as 941 cannot
        // be found inside a longer number.
        EXPECT_FALSE(contains(lines[i], "\t" + std::to_string(kOtherMinor + 1) + "\t")) << lines[i];
        EXPECT_FALSE(contains(lines[i], "\t" + std::to_string(kPhased + 1) + "\t")) << lines[i];
    }
}

TEST_F(ContaminationRun, SamplesAndReadGroupsInHeaderOrder)
{
    struct Case {
        const char* type;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"SAMPLE", {"SZ", "SA"}},
        {"READGROUP", {"rgZ", "rgA"}},
        {"META", {"META"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        const std::string out = out_ + "/" + c.type + ".txt";
        const auto r = run(two_, {}, {"--type", c.type}, out);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<Row> rows = rowsOf(readFile(out));
        ASSERT_EQ(rows.size(), c.names.size());
        for (size_t i = 0; i < rows.size(); ++i)
            EXPECT_EQ(rows[i].name, c.names[i]);
        if (rows.size() == 2) {
            // The categories must stay apart: rgZ keeps its 3 in 100, about 4.29%, while rgA,
            // without a major read, comes out near the bottom of the grid.
            EXPECT_NEAR(rows[0].contamination, 3.0 / 0.7, 0.3);
            EXPECT_LT(rows[1].contamination, 0.5);
        } else {
            // META pools both groups, so the 1.5% of major reads gives 1.5 / 0.7, about 2.14%.
            EXPECT_NEAR(rows[0].contamination, 1.5 / 0.7, 0.3);
        }
    }
}

TEST_F(ContaminationRun, NamesLongerThanAKilobyteKeepTheirRows)
{
    // rgZ renamed on input: its row must stay whole and apart from rgA's.
    const std::string id(1100, 'z'), sm(1100, 's');
    struct Case {
        const char* type;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"SAMPLE", {sm, "SA"}},
        {"READGROUP", {id, "rgA"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        const std::string out = out_ + "/long.txt";
        // The backslash and t reach the driver as two characters, not as a tab; the driver takes
        // them as the separator between the ID and SM fields.
        const auto r = runProcess(testutil::driverPath(),
                                  {"-r", in_->file("ref.fa"), "--replace_rg", "rgZ=ID:" + id + "\\tSM:" + sm, "-i",
                                   two_, "--algo", "ContaminationAssessment", "--pop_vcf", pop_, "--genotype_vcf", gt_,
                                   "--type", c.type, out});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<Row> rows = rowsOf(readFile(out));
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0].name, c.names[0]);
        EXPECT_EQ(rows[1].name, c.names[1]);
        EXPECT_NEAR(rows[0].contamination, 3.0 / 0.7, 0.3);
    }
}

TEST_F(ContaminationRun, EitherTrimThresholdOptionSetsTheOneValue)
{
    // Half the sites may go; a threshold of 0 trims them all the way, one
    // above 1 none. The later option wins.
    const int half = kSites - kSites / 2;
    struct Case {
        std::vector<std::string> args;
        int sites;
    };
    // In the last three rows both options are given with opposite effects, and the site count
    // tells which one held. Were they two separate values, swapping their order could not change
    // the result.
    const Case cases[] = {
        {{"--trim_thresh", "0"}, half},
        {{"--beta_thresh", "0"}, half},
        {{"--beta_thresh", "0", "--trim_thresh", "1.1"}, kSites},
        {{"--trim_thresh", "0", "--beta_thresh", "1.1"}, kSites},
        {{"--trim_thresh", "1.1", "--beta_thresh", "0"}, half},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        std::vector<std::string> args = {"--trim_frac", "0.5"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = run(meta_, {}, args, out_ + "/t.txt");
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<Row> rows = rowsOf(readFile(out_ + "/t.txt"));
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].sites, c.sites);
    }
}

TEST_F(ContaminationRun, NothingToEstimateEndsWithItsStatusAfterTheOutputs)
{
    struct Case {
        std::string bam;
        std::vector<std::string> args;
        bool het;
        int status;
        std::vector<std::string> warnings;
    };
    // Each value misses by the least amount: 101 against 100 reads a site, 2701 against 2700 bases
    // a category. The last row expects a warning for each read group, so the first one that falls
    // short must not end the check.
    const Case cases[] = {
        {meta_, {"--population", "YRI"}, false, 1, {"no valid site having variant for population YRI"}},
        {meta_, {"--population", "EU"}, false, 1, {"no valid site having variant for population EU"}},
        {meta_, {}, true, 2, {"no valid hom variant site from genotype vcf"}},
        {meta_, {"--min_depth", "101"}, false, 3, {"no valid site with enough read coverage"}},
        {meta_, {"--min_basecount", "2701"}, false, 4,
         {"cnt of total valid bases (2700) is smaller than 2701 for category META"}},
        {two_, {"--type", "READGROUP", "--min_basecount", "2701"}, false, 4,
         {"cnt of total valid bases (2700) is smaller than 2701 for category rgZ",
          "cnt of total valid bases (2700) is smaller than 2701 for category rgA"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args) + (c.het ? " het" : ""));
        const std::string out = out_ + "/t.txt", report = out_ + "/b.txt", other = out_ + "/as.txt";
        // AlignmentStat runs in the same call to show that a status from this algo does not keep
        // another algo's output from being written.
        std::vector<std::string> args = {"-r", in_->file("ref.fa"), "-i", c.bam, "--algo", "ContaminationAssessment",
                                         "--pop_vcf", pop_, "--genotype_vcf", c.het ? het_ : gt_, "--base_report",
                                         report};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), {out, "--algo", "AlignmentStat", other});
        const auto r = runProcess(testutil::driverPath(), args);
        EXPECT_EQ(r.status, c.status) << r.err;
        for (const std::string& w : c.warnings)
            EXPECT_TRUE(contains(r.err, "ContaminationAssessment WARN :" + w + "\n")) << r.err;
        // The table keeps its header; every output of the run is in place
        // and no temporary is left.
        EXPECT_EQ(readFile(out), std::string(kTableHeader) + "\n");
        EXPECT_EQ(linesOf(readFile(report))[0], kReportHeader);
        EXPECT_TRUE(exists(other));
        // ls -A lists hidden files too, so a leftover temporary of any name would break the exact
        // match.
        int st = -1;
        const std::string left = testutil::shellOut("ls -A " + q(out_), &st);
        EXPECT_EQ(left, "as.txt\nb.txt\nt.txt\n");
        // The next case uses the same paths, and its checks must not pass on files left by this
        // one.
        testutil::shellOut("rm -f " + q(out) + " " + q(report) + " " + q(other));
    }
}

TEST_F(ContaminationRun, SameTableAtAnyThreadCountAndShardSize)
{
    // The option comes last because withReport() appends its value, a path that differs from run
    // to run.
    const std::vector<std::string> algo = {"--type", "READGROUP", "--base_report"};
    auto withReport = [&](const std::string& dir) {
        std::vector<std::string> a = algo;
        a.push_back(dir + "/b.txt");
        return a;
    };
    testutil::shellOk("mkdir -p " + q(out_ + "/base"));
    ASSERT_EQ(run(two_, {"-t", "1"}, withReport(out_ + "/base"), out_ + "/base/t.txt").status, 0);
    const std::string table = readFile(out_ + "/base/t.txt"), report = readFile(out_ + "/base/b.txt");
    // Makes sure the baseline holds both read groups; otherwise two empty tables could agree and
    // prove nothing.
    ASSERT_EQ(rowsOf(table).size(), 2u);
    const std::vector<std::vector<std::string>> settings = {
        {"-t", "8"},
        {"-t", "3", "--traverse_param", "333/100"},
        {"-t", "2", "--traverse_param", "10/10"},
    };
    for (size_t i = 0; i < settings.size(); ++i) {
        SCOPED_TRACE(testing::PrintToString(settings[i]));
        const std::string dir = out_ + "/r" + std::to_string(i);
        testutil::shellOk("mkdir -p " + q(dir));
        const auto r = run(two_, settings[i], withReport(dir), dir + "/t.txt");
        ASSERT_EQ(r.status, 0) << r.err;
        // The text is compared byte for byte, so the order of rows and the last printed digit must
        // not depend on threads or shards either.
        EXPECT_EQ(readFile(dir + "/t.txt"), table);
        EXPECT_EQ(readFile(dir + "/b.txt"), report);
    }
}

} // namespace
