// TNfilter with a contamination table and a tumor segment table through the
// real driver: contaminant-like and germline-like calls are filtered, a
// somatic one passes, GERMQ is written, and bcftools reads the result.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "driver/run_process.h"
#include "test_util.h"

using testutil::contains;
using testutil::runProcess;

namespace {

std::string q(const std::string& text)
{
    return testutil::quoted(text);
}

// The suite writes a reference, a small call set with planted records, and the two tables, then
// indexes them once. Each test runs the filter on that call set with the tables of its choice and
// reads the FILTER and GERMQ of each position back through bcftools.
class TNFilterTablesRun : public testing::Test {
protected:
    static constexpr int kLen = 20000;

    static void SetUpTestSuite()
    {
        // Any status but 0 means a tool is missing. dir_ then stays empty, and SetUp skips the
        // tests.
        int st = -1;
        testutil::shellOut("bgzip --version >/dev/null 2>&1 && tabix --version >/dev/null 2>&1 && "
                           "samtools --version >/dev/null 2>&1 && bcftools --version >/dev/null 2>&1",
                           &st);
        if (st != 0)
            return;
        dir_ = testutil::scratchDir("tnfilter_tables");
        std::mt19937 rng(977);
        std::string ref;
        for (int i = 0; i < kLen; ++i)
            ref += "ACGT"[rng() % 4];
        {
            // The block closes the stream, so the whole sequence is on disk before samtools faidx
            // reads it below.
            std::ofstream fa(dir_ + "/ref.fa");
            fa << ">chr1\n";
            for (int i = 0; i < kLen; i += 60)
                fa << ref.substr(static_cast<size_t>(i), 60) << '\n';
        }
        std::ostringstream v;
        v << "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=" << kLen
          << ">\n##INFO=<ID=TLOD,Number=A,Type=Float,Description=\"tumor lod\">\n"
             "##INFO=<ID=NLOD,Number=A,Type=Float,Description=\"normal lod\">\n"
             "##INFO=<ID=POPAF,Number=A,Type=Float,Description=\"population af\">\n"
             "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
             "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"depths\">\n"
             "##FORMAT=<ID=AF,Number=A,Type=Float,Description=\"fraction\">\n"
             "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTUMOR\tNORMAL\n";
        // pos is 1-based and REF is taken from the reference, so the record agrees with the FASTA.
        // ALT is A, or C where REF is A, so the two always differ. The AF follows from the counts:
        // 95 and 4 give 4 / 99 = 0.040. The normal has 40 reference reads and no other in every
        // record.
        auto line = [&](int pos, const std::string& info, int refCount, int alt) {
            const char r = ref[static_cast<size_t>(pos - 1)];
            const char a = r == 'A' ? 'C' : 'A';
            char af[32];
            std::snprintf(af, sizeof af, "%.3f", static_cast<double>(alt) / (refCount + alt));
            v << "chr1\t" << pos << "\t.\t" << r << '\t' << a << "\t.\tPASS\t" << info << "\tGT:AD:AF\t0/1:"
              << refCount << ',' << alt << ':' << af << "\t0/0:40,0:0\n";
        };
        // Somatic calls, rare in the population, at fractions 0.2-0.4; then
        // the planted ones: a few reads of a common allele (contamination),
        // a het germline site, and one inside the segment of fraction 0.3.
        int pos = 100;
        // Positions run from 100 to 8950, all below kContaminant, which the test uses to tell
        // these calls from the planted ones.
        for (int i = 0; i < 60; ++i, pos += 150) {
            const int depth = 60 + static_cast<int>(rng() % 40);
            // The division rounds down: depth 60 at 20 percent gives 12 alt reads, 48 reference
            // reads and TLOD=24.5.
            const int alt = depth * (20 + static_cast<int>(rng() % 20)) / 100;
            line(pos, "TLOD=" + std::to_string(alt * 2) + ".5;NLOD=8;POPAF=6", depth - alt, alt);
        }
        // The three planted records must follow in rising position, since tabix does not index an
        // unsorted file.
        line(kContaminant, "TLOD=6.2;NLOD=8;POPAF=0.3", 95, 4);
        line(kGermline, "TLOD=40;NLOD=1;POPAF=0.4", 40, 38);
        line(kInSegment, "TLOD=30;NLOD=3;POPAF=1.3", 70, 30);
        // Each of these streams is a temporary that is closed at the end of its statement, so the
        // files are complete when the shell commands start.
        std::ofstream(dir_ + "/calls.vcf") << v.str();
        std::ofstream(dir_ + "/calls.vcf.gz.stats") << "statistic\tvalue\ncallable\t20000\n";
        std::ofstream(dir_ + "/cont.tsv") << "sample\tcontamination\terror\nTUMOR\t0.05\t0.005\n";
        // The segment covers 16950 to 17050, so of all the calls only the one at 17000 lies inside
        // it.
        std::ofstream(dir_ + "/seg.tsv") << "#<METADATA>SAMPLE=TUMOR\ncontig\tstart\tend\tminor_allele_fraction\n"
                                         << "chr1\t" << kInSegment - 50 << '\t' << kInSegment + 50 << "\t0.3\n";
        // bgzip replaces calls.vcf with calls.vcf.gz, the name the stats file above was already
        // given, and has to run before tabix, which needs the compressed file.
        testutil::shellOk("cd " + q(dir_) + " && samtools faidx ref.fa && bgzip -f calls.vcf && "
                          "tabix -p vcf calls.vcf.gz");
    }

    static void TearDownTestSuite()
    {
        if (!dir_.empty())
            testutil::shellOut("rm -rf " + q(dir_));
    }

    void SetUp() override
    {
        if (dir_.empty())
            GTEST_SKIP() << "bgzip, tabix, samtools or bcftools missing";
    }

    static std::string file(const std::string& name) { return dir_ + "/" + name; }

    // The driver options go before --algo. The algo list ends with the output path, so a caller
    // puts its table options ahead of it.
    static testutil::ProcessResult run(const std::vector<std::string>& driver, const std::vector<std::string>& algo)
    {
        std::vector<std::string> args = {"-r", file("ref.fa")};
        args.insert(args.end(), driver.begin(), driver.end());
        args.insert(args.end(), {"--algo", "TNfilter", "-v", file("calls.vcf.gz"), "--tumor_sample", "TUMOR",
                                 "--normal_sample", "NORMAL"});
        args.insert(args.end(), algo.begin(), algo.end());
        return runProcess(testutil::driverPath(), args);
    }

    // POS to "FILTER GERMQ", as bcftools reads the output.
    static std::map<int, std::string> verdicts(const std::string& out)
    {
        std::map<int, std::string> m;
        std::istringstream in(testutil::shellOk("bcftools query -f '%POS %FILTER %GERMQ\\n' " + q(out)));
        int pos;
        std::string filter, germq;
        while (in >> pos >> filter >> germq)
            m[pos] = filter + " " + germq;
        return m;
    }

    // These have to stay in rising order, above the last somatic call at 8950, and below kLen with
    // room for the 50 bases after the segment call.
    static constexpr int kContaminant = 15000, kGermline = 16000, kInSegment = 17000;
    inline static std::string dir_;
};

TEST_F(TNFilterTablesRun, TablesFilterContaminantAndGermlineCalls)
{
    const std::string with = file("with.vcf.gz"), without = file("without.vcf.gz");
    auto r = run({"-t", "3"}, {"--contamination", file("cont.tsv"), "--tumor_segments", file("seg.tsv"), with});
    ASSERT_EQ(r.status, 0) << r.err;
    r = run({"-t", "3"}, {without});
    ASSERT_EQ(r.status, 0) << r.err;

    const auto a = verdicts(with), b = verdicts(without);
    // 60 somatic calls and 3 planted ones. Filtered calls stay in the output with their reason, so
    // none may be lost.
    ASSERT_EQ(a.size(), 63u);
    EXPECT_TRUE(contains(a.at(kContaminant), "contamination")) << a.at(kContaminant);
    EXPECT_FALSE(contains(b.at(kContaminant), "contamination")) << b.at(kContaminant);
    EXPECT_TRUE(contains(a.at(kGermline), "germline")) << a.at(kGermline);
    int passed = 0;
    for (const auto& [pos, v] : a)
        if (pos < kContaminant && v.rfind("PASS ", 0) == 0)
            ++passed;
    // Up to three of the 60 somatic calls may be filtered without failing the test.
    EXPECT_GE(passed, 57);
    // GERMQ: high for rare alleles, low for the germline site; the segment's
    // fraction changes the site inside it.
    EXPECT_EQ(a.at(100).substr(a.at(100).find(' ') + 1), "93");
    // A verdict is the filter, a space and the GERMQ, so the number starts after the first space.
    // stoi throws if the value is missing.
    const int germq = std::stoi(a.at(kGermline).substr(a.at(kGermline).find(' ') + 1));
    EXPECT_LE(germq, 3);
    // The whole verdict is compared, so a change in either the filter or the GERMQ is enough.
    EXPECT_NE(a.at(kInSegment), b.at(kInSegment));

    const std::string head = testutil::shellOk("bcftools view -h " + q(with));
    EXPECT_TRUE(contains(head, "##FILTER=<ID=contamination,Description=\"contamination\">")) << head;
    EXPECT_TRUE(contains(head, "##INFO=<ID=GERMQ,Number=1,Type=Integer,")) << head;

    // The same bytes at one thread and with small shards.
    const std::string one = file("one.vcf.gz");
    r = run({"-t", "1", "--traverse_param", "3000/200"},
            {"--contamination", file("cont.tsv"), "--tumor_segments", file("seg.tsv"), one});
    ASSERT_EQ(r.status, 0) << r.err;
    // Only the records are compared, because bcftools view adds its own command line, with the
    // file name, to the header it prints.
    EXPECT_EQ(testutil::shellOk("bcftools view -H " + q(one)), testutil::shellOk("bcftools view -H " + q(with)));
}

TEST_F(TNFilterTablesRun, TableErrorsStopTheRun)
{
    std::ofstream(file("other.tsv")) << "#<METADATA>SAMPLE=SOMEONE\n";
    // A table with a valid data row but no leading metadata line; the expected message calls it
    // empty all the same.
    std::ofstream(file("nohash.tsv")) << "contig\tstart\tend\tminor_allele_fraction\nchr1\t1\t9\t0.4\n";
    std::ofstream(file("empty.tsv"));
    struct Case {
        std::vector<std::string> algo;
        std::string message;
    };
    // missing.tsv is never created. Its message is matched only up to the comma, which leaves the
    // text after it open.
    const Case cases[] = {
        {{"--tumor_segments", file("other.tsv")},
         "GermlineTNFilter: sample name in segmentation table file " + file("other.tsv") +
             " does not match tumor sample name."},
        {{"--tumor_segments", file("nohash.tsv")},
         "GermlineTNFilter: Empty segmentation table file " + file("nohash.tsv")},
        {{"--contamination", file("empty.tsv")},
         "ContaminationTNFilter: Empty input contamination file " + file("empty.tsv")},
        {{"--contamination", file("missing.tsv")},
         "ContaminationTNFilter: cannot open contamination file " + file("missing.tsv") + ", "},
    };
    // The output path is the same for all cases, which does no harm as each run has to fail and
    // only its status and message are checked.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> algo = c.algo;
        algo.push_back(file("bad.vcf.gz"));
        const auto r = run({}, algo);
        EXPECT_NE(r.status, 0);
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    }
}

} // namespace
