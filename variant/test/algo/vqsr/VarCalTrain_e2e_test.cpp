// VarCal trained end to end through the real driver on a synthetic call set:
// SNPs from a good and a bad cluster of annotation values, a truth resource
// on part of the good ones, a known resource and a bad one. The
// recalibration VCF opens in bcftools and answers region queries through our
// index; the records say what the sites are; every output is the same at any
// thread count and shard size and on a rerun; the plot data hold their pairs
// and grids; a run without sites ends normally with empty outputs, and an
// unusable model fails the run and leaves nothing.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "driver/run_process.h"
#include "test_util.h"

using testutil::contains;
using testutil::readFile;
using testutil::runProcess;

namespace {

std::string q(const std::string& text)
{
    return testutil::quoted(text);
}

// A final newline adds no empty last element, so the size is the number of lines, and empty text
// gives an empty vector.
std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// Empty fields between separators are kept, but one after a trailing separator is dropped, so the
// field counts checked below also need a non-empty last column.
std::vector<std::string> splitOn(const std::string& line, char sep)
{
    std::vector<std::string> out;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, sep))
        out.push_back(field);
    return out;
}

// Builds one synthetic data set per suite in dir_, which the tests only read, and gives each test
// its own directory out_ for results. Tests start the driver mostly through run(), then compare
// whole result sets with outputs() and difference().
class VarCalTrain : public testing::Test {
protected:
    static constexpr int kLen1 = 120000, kLen2 = 30000;

    static void SetUpTestSuite()
    {
        int st = -1;
        // When a tool is missing dir_ stays empty, and SetUp takes that as the sign to skip each
        // test.
        testutil::shellOut("bgzip --version >/dev/null 2>&1 && tabix --version >/dev/null 2>&1 && "
                           "samtools --version >/dev/null 2>&1 && bcftools --version >/dev/null 2>&1",
                           &st);
        if (st != 0)
            return;
        dir_ = testutil::scratchDir("varcal_train");
        // A fixed seed makes the sequence repeat. Every later value depends on the number of draws
        // before it, so adding or removing one draw changes all sites that follow.
        std::mt19937 rng(6701);
        auto pick = [&](uint32_t n) { return static_cast<int>(rng() % n); };
        // Near-normal draws from uniform ones: the data need only be the
        // same from run to run.
        auto normal = [&](double mean, double sd) {
            // Twelve uniform values in [0, 1) sum to a mean of 6 with variance 12 * 1/12 = 1, so s
            // - 6 is close to a standard normal and cannot leave the range -6 to 6.
            double s = 0;
            for (int i = 0; i < 12; ++i)
                s += static_cast<double>(rng()) / 4294967296.0;
            return mean + sd * (s - 6);
        };
        // The sequences stay in memory so that the REF alleles written below agree with the FASTA.
        std::map<std::string, std::string> ref;
        {
            std::ofstream fa(dir_ + "/ref.fa");
            for (auto [name, len] : {std::pair<const char*, int>{"c1", kLen1}, {"c2", kLen2}}) {
                std::string& s = ref[name];
                for (int i = 0; i < len; ++i)
                    s += "ACGT"[pick(4)];
                fa << '>' << name << '\n';
                // faidx needs lines of equal length within a sequence; only the last one may be
                // shorter.
                for (int i = 0; i < len; i += 60)
                    fa << s.substr(i, 60) << '\n';
            }
        }
        const std::string head = "##fileformat=VCFv4.2\n##contig=<ID=c1,length=" + std::to_string(kLen1) +
                                 ">\n##contig=<ID=c2,length=" + std::to_string(kLen2) +
                                 ">\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
        std::ostringstream calls, truth, known, bad, agg, none;
        for (auto* f : {&calls, &truth, &known, &bad, &agg, &none})
            *f << head;
        auto line = [](const std::string& contig, int pos, const std::string& r, const std::string& a,
                       const std::string& info) {
            // pos is 1-based as in VCF, so callers take the matching base from index pos - 1.
            return contig + "\t" + std::to_string(pos) + "\t.\t" + r + "\t" + a + "\t50\tPASS\t" + info + "\n";
        };
        // Good sites centre on QD 20, MQ 60 and a small FS, bad ones on QD 8, MQ 55 and FS 12. The
        // absolute value keeps FS from going negative.
        auto values = [&](bool good) {
            char text[96];
            if (good)
                std::snprintf(text, sizeof text, "QD=%.2f;MQ=%.2f;FS=%.3f", normal(20, 4), normal(60, 1.5),
                              std::abs(normal(2, 2)));
            else
                std::snprintf(text, sizeof text, "QD=%.2f;MQ=%.2f;FS=%.3f", normal(8, 3), normal(55, 3),
                              std::abs(normal(12, 4)));
            return std::string(text);
        };
        const std::string& c1 = ref["c1"];
        // The sites the record checks look at: a 3-base REF at 0-based 99, a
        // site without any annotation, a good training site a bad resource
        // names.
        calls << line("c1", 100, c1.substr(99, 3), c1.substr(99, 1), values(true));
        // This deletion is the only record of none.vcf, so a run that asks for SNPs finds no site
        // there.
        none << line("c1", 100, c1.substr(99, 3), c1.substr(99, 1), values(true));
        // The ALT is picked against the reference base, A becoming C and any other base A, so it
        // never equals REF.
        calls << line("c1", 150, c1.substr(149, 1), c1[149] == 'A' ? "C" : "A", ".");
        const std::string alt200 = c1[199] == 'G' ? "T" : "G";
        calls << line("c1", 200, c1.substr(199, 1), alt200, values(true));
        truth << line("c1", 200, c1.substr(199, 1), alt200, ".");
        bad << line("c1", 200, c1.substr(199, 1), alt200, ".");
        for (const char* contig : {"c1", "c2"}) {
            const std::string& s = ref[contig];
            // Starting at 300 or later keeps clear of the sites placed by hand. Steps of 20 to 59
            // keep positions rising, as tabix needs, and the margin of 100 keeps the lookup at pos
            // + 6 inside the sequence.
            for (int pos = 300 + pick(20); pos + 100 < static_cast<int>(s.size()); pos += 20 + pick(40)) {
                const std::string r(1, s[pos - 1]);
                // Moves one to three places round ACGT, so ALT differs from REF: G is index 2, and
                // a draw of 2 gives (2 + 1 + 2) % 4 = 1, which is C.
                const std::string a(1, "ACGT"[(std::string("ACGT").find(r[0]) + 1 + pick(3)) % 4]);
                // About seven in ten sites are good, and about six in ten of those enter the truth
                // file, so truth covers roughly 42% of these sites.
                const bool good = pick(10) < 7;
                const std::string record = line(contig, pos, r, a, values(good));
                calls << record;
                if (good && pick(10) < 6)
                    truth << line(contig, pos, r, a, ".");
                // Membership in the known and bad files is drawn without regard to the cluster, so
                // a good site can also be named by the bad resource.
                if (pick(10) < 4)
                    known << line(contig, pos, r, a, ".");
                if (pick(100) < 2)
                    bad << line(contig, pos, r, a, ".");
                // Aggregate records at some call-set positions, others between.
                if (pick(10) == 0)
                    agg << line(contig, pos, r, a, values(pick(2) == 0));
                // Seven bases on is still short of the next site, at least 20 away, so agg.vcf
                // stays sorted and this position is not in the call set.
                if (pick(10) == 0)
                    agg << line(contig, pos + 7, std::string(1, s[pos + 6]), s[pos + 6] == 'A' ? "T" : "A",
                                values(true));
            }
        }
        // Each temporary stream closes at the end of its statement, so the files are complete on
        // disk before the shell commands read them.
        std::ofstream(dir_ + "/calls.vcf") << calls.str();
        std::ofstream(dir_ + "/truth.vcf") << truth.str();
        std::ofstream(dir_ + "/known.vcf") << known.str();
        std::ofstream(dir_ + "/bad.vcf") << bad.str();
        std::ofstream(dir_ + "/agg.vcf") << agg.str();
        std::ofstream(dir_ + "/none.vcf") << none.str();
        // The call set without its site that lacks every annotation.
        testutil::shellOk("cd " + q(dir_) + " && awk -F'\\t' '$2 != 150' calls.vcf > full.vcf");
        // bgzip replaces each .vcf by its .vcf.gz, so full.vcf has to be derived from the plain
        // calls.vcf before this loop.
        testutil::shellOk("cd " + q(dir_) + " && samtools faidx ref.fa && for f in calls truth known bad agg none full; "
                          "do bgzip -f $f.vcf && tabix -p vcf $f.vcf.gz; done");
        // Counts the lines that are not headers; the tests expect this number as the data size and
        // as the number of written records.
        sites_ = std::stoi(testutil::shellOk("zcat " + q(dir_ + "/calls.vcf.gz") + " | grep -vc '^#'"));
    }

    static void TearDownTestSuite()
    {
        if (!dir_.empty())
            testutil::shellOut("rm -rf " + q(dir_));
    }

    void SetUp() override
    {
        struct stat s;
        // A missing index for none.vcf.gz also counts as an unprepared data set and skips the
        // test.
        if (dir_.empty() || stat((dir_ + "/none.vcf.gz.tbi").c_str(), &s) != 0)
            GTEST_SKIP() << "bgzip, tabix, samtools or bcftools not installed";
        out_ = testutil::scratchDir("varcal_train_out");
    }
    void TearDown() override
    {
        // TearDown also runs after a skip in SetUp, and out_ is then still empty.
        if (!out_.empty())
            testutil::shellOut("rm -rf " + q(out_));
    }

    static std::string file(const std::string& name) { return dir_ + "/" + name; }

    struct Run {
        testutil::ProcessResult r;
        std::string vcf, tranches, plot; // paths
    };

    // One VarCal run into its own files: driver options, then algo options.
    Run run(const std::vector<std::string>& driver, const std::vector<std::string>& extra = {},
            const std::string& calls = "calls.vcf.gz", bool withPlot = true)
    {
        // The counter gives every run of a test its own file names, so earlier results remain for
        // comparison.
        Run out;
        const std::string base = out_ + "/run" + std::to_string(runs_++);
        out.vcf = base + ".recal.vcf.gz";
        out.tranches = base + ".tranches";
        out.plot = withPlot ? base + ".plot" : "";
        std::vector<std::string> args = {"-r", file("ref.fa")};
        args.insert(args.end(), driver.begin(), driver.end());
        // Each --resource is followed by its own --resource_param. The three have separate roles:
        // truth supplies training and truth sites, dbsnp is only marked as known, and bad names
        // sites for the negative side.
        args.insert(args.end(), {"--algo", "VarCal", "-v", file(calls), "--resource", file("truth.vcf.gz"),
                                 "--resource_param", "truth,known=false,training=true,truth=true,prior=15",
                                 "--resource", file("known.vcf.gz"), "--resource_param",
                                 "dbsnp,known=true,training=false,truth=false,prior=2", "--resource",
                                 file("bad.vcf.gz"), "--resource_param", "bad,bad=true", "--annotation", "QD",
                                 "--annotation", "MQ", "--annotation", "FS", "--var_type", "BOTH", "--srand", "1234",
                                 "--plot_simu_steps", "4", "--tranches_file", out.tranches});
        if (withPlot)
            args.insert(args.end(), {"--plot_file", out.plot});
        args.insert(args.end(), extra.begin(), extra.end());
        // The output VCF is positional and comes last, after the extra options; the header test
        // relies on it ending the command line.
        args.push_back(out.vcf);
        out.r = runProcess(testutil::driverPath(), args);
        return out;
    }

    // The VCF text without its run line (the command and its date), the
    // tranches and the plot data.
    static std::string outputs(const Run& run)
    {
        // The command also names the run's own output files, so this line would differ between any
        // two runs even on the same day.
        const std::string vcf = testutil::shellOk("zcat " + q(run.vcf) + " | grep -v '^##QuorvaneCommandLine'");
        return vcf + "--\n" + readFile(run.tranches) + "--\n" + (run.plot.empty() ? "" : readFile(run.plot));
    }

    // Empty when equal, else the first line that differs (the texts are
    // too long for a full diff).
    static std::string difference(const std::string& a, const std::string& b)
    {
        // Because of the split into lines, a difference in the final newline alone is not seen.
        const std::vector<std::string> x = linesOf(a), y = linesOf(b);
        // Runs to the end of the longer text, with <end> in place of a missing line, so a text
        // that is merely the beginning of the other still counts as different.
        for (size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
            const std::string l = i < x.size() ? x[i] : "<end>", r = i < y.size() ? y[i] : "<end>";
            if (l != r)
                return "line " + std::to_string(i + 1) + ":\n" + l + "\n" + r;
        }
        return "";
    }

    // Static because SetUpTestSuite fills both once for all tests.
    static inline std::string dir_;
    static inline int sites_ = 0;
    // googletest builds a new fixture object per test, so these two start afresh; runs_ may
    // restart at 0 because out_ is a new directory.
    std::string out_;
    int runs_ = 0;
};

TEST_F(VarCalTrain, WritesAnIndexedRecalibrationVcfThatBcftoolsReads)
{
    // A value with a quote and a tab (the number before them is read).
    const Run one = run({"-t", "1"}, {"--min_training_variants", "1000\"\t"});
    ASSERT_EQ(one.r.status, 0) << one.r.err;
    // The newline in the searched text keeps a longer number with the same leading digits from
    // matching.
    EXPECT_TRUE(contains(one.r.err, "data size = " + std::to_string(sites_) + "\n")) << one.r.err;
    EXPECT_TRUE(contains(one.r.err, "positive training data size ")) << one.r.err;
    EXPECT_TRUE(contains(one.r.err, "negative training data size ")) << one.r.err;

    // Every site once, as written, and as bcftools reads it.
    const std::vector<std::string> written =
        linesOf(testutil::shellOk("zcat " + q(one.vcf) + " | grep -v '^#'"));
    ASSERT_EQ(static_cast<int>(written.size()), sites_);
    const std::vector<std::string> records = linesOf(testutil::shellOk("bcftools view -H " + q(one.vcf)));
    ASSERT_EQ(records.size(), written.size());
    // Five declarations for the five keys read below: END, the two training flags, VQSLOD and
    // culprit.
    EXPECT_EQ(testutil::shellOk("bcftools view -h " + q(one.vcf) + " | grep -c '^##INFO'"), "5\n");
    std::map<std::string, std::string> byPosition;
    int negatives = 0, positives = 0;
    for (const std::string& l : written) {
        const auto f = splitOn(l, '\t');
        ASSERT_EQ(f.size(), 8u) << l;
        // ID to FILTER joined into one comparison: a missing ID, REF N, the symbolic ALT, and no
        // QUAL or FILTER.
        EXPECT_EQ(f[2] + f[3] + f[4] + f[5] + f[6], ".N<VQSR>..") << l;
        byPosition[f[0] + ":" + f[1]] = f[7];
        negatives += contains(f[7], "NEGATIVE_TRAIN_SITE");
        positives += contains(f[7], "POSITIVE_TRAIN_SITE");
        const size_t lod = f[7].find(";VQSLOD="), culprit = f[7].find(";culprit=");
        ASSERT_TRUE(lod != std::string::npos && culprit != std::string::npos) << l;
        // The score ends right before ";culprit=", so with four decimals the point is five
        // characters back: in 1.2345;culprit= the distance from the point to the semicolon is 5.
        EXPECT_EQ(f[7][culprit - 5], '.') << l; // four decimals
        // Nine is the length of ";culprit="; the name runs to the end of the field because culprit
        // is the last key.
        const std::string name = f[7].substr(culprit + 9);
        EXPECT_TRUE(name == "QD" || name == "MQ" || name == "FS" || name == "NULL") << l;
    }
    EXPECT_GT(negatives, 10);
    EXPECT_GT(positives, 500);
    // A 3-base REF at 0-based 99; the site without annotations; a good
    // training site that the bad resource names.
    EXPECT_EQ(byPosition["c1:100"].substr(0, 9), "END=102;V") << byPosition["c1:100"];
    // With no annotation present there is none to blame, hence NULL, yet the site is still scored
    // and written.
    EXPECT_TRUE(contains(byPosition["c1:150"], ";culprit=NULL")) << byPosition["c1:150"];
    // rfind from position 0 can match only at the beginning, so this is a prefix test. It also
    // fixes the key order, with both training flags on one record.
    EXPECT_EQ(byPosition["c1:200"].rfind("END=200;NEGATIVE_TRAIN_SITE;POSITIVE_TRAIN_SITE;VQSLOD=", 0), 0u)
        << byPosition["c1:200"];

    // Region queries answered through our index, the indel found by its end.
    for (const char* region : {"c1:1000-5000", "c2:300-2000", "c2", "c1:101-101", "c1:102-150"}) {
        SCOPED_TRACE(region);
        const auto parts = splitOn(region, ':');
        // The expected answer is filtered from the full listing, which does not use the index, so
        // a wrong index cannot also distort the expectation.
        std::string expected;
        for (const std::string& l : records) {
            const auto f = splitOn(l, '\t');
            const int pos = std::stoi(f[1]);
            // Skips the four characters of "END=". The deletion at 100 ends at 102, so c1:101-101
            // must return it although its POS lies before the region.
            const int end = std::stoi(f[7].substr(4));
            bool in = f[0] == parts[0];
            if (in && parts.size() > 1) {
                // Closed intervals overlap when each one starts no later than the other ends; a
                // region without a range takes the whole contig.
                const auto range = splitOn(parts[1], '-');
                in = end >= std::stoi(range[0]) && pos <= std::stoi(range[1]);
            }
            if (in)
                expected += l + "\n";
        }
        // Guards the comparison below from passing on two empty texts.
        EXPECT_FALSE(expected.empty());
        EXPECT_EQ(testutil::shellOk("bcftools view -H -r " + std::string(region) + " " + q(one.vcf)), expected);
    }
    EXPECT_EQ(testutil::shellOk("tabix -l " + q(one.vcf)), "c1\nc2\n");

    // The run line holds the whole command line, quoted.
    const std::string header = testutil::shellOk("bcftools view -h " + q(one.vcf));
    EXPECT_TRUE(contains(header, "##QuorvaneCommandLine.VarCal=<ID=VarCal,Version=\"quorvane-genomics-202112.05\","
                                 "Date=\""))
        << header;
    EXPECT_TRUE(contains(header, "--annotation FS --var_type BOTH --srand 1234")) << header;
    // The quote and the tab appear as backslash escapes, since raw ones would end the quoted value
    // early or put a tab into the header line. The output path closes the command.
    EXPECT_TRUE(contains(header, " --min_training_variants 1000\\\"\\t " + one.vcf + "\">\n")) << header;
    EXPECT_TRUE(contains(header, "##reference=file://" + file("ref.fa") + "\n")) << header;
    EXPECT_TRUE(contains(header, "##contig=<ID=c2,length=30000")) << header;

    // The default tranches, from the lowest target up.
    const std::vector<std::string> tranches = linesOf(readFile(one.tranches));
    // Three header lines precede four tranches, so index 3 is the lowest target. Each name spans
    // from the previous target to its own, the first one starting at 0.00.
    ASSERT_EQ(tranches.size(), 7u);
    EXPECT_EQ(tranches[3].substr(0, 6), "90.00,");
    EXPECT_TRUE(contains(tranches[3], ",VQSRTrancheBOTH0.00to90.00,BOTH,"));
    EXPECT_TRUE(contains(tranches[6], ",VQSRTrancheBOTH99.90to100.00,BOTH,"));
}

TEST_F(VarCalTrain, OutputsAreTheSameAtAnyThreadCountShardSizeAndRerun)
{
    const Run one = run({"-t", "1"});
    ASSERT_EQ(one.r.status, 0) << one.r.err;
    const std::string expected = outputs(one);
    // The repeated eight-thread entry is the rerun, where a dependence on thread timing could
    // show. The last entry changes thread count and traversal windows together.
    for (const std::vector<std::string>& driver :
         {std::vector<std::string>{"-t", "8"}, {"-t", "8"}, {"-t", "3", "--traverse_param", "777/100"}}) {
        const Run other = run(driver);
        ASSERT_EQ(other.r.status, 0) << other.r.err;
        EXPECT_EQ(difference(outputs(other), expected), "");
    }
    // Aggregate sites join the training; their order, and so the draws,
    // follow positions, not windows. They are never written.
    const std::vector<std::string> aggregate = {"--aggregate_data", file("agg.vcf.gz")};
    const Run withAgg = run({"-t", "1"}, aggregate);
    ASSERT_EQ(withAgg.r.status, 0) << withAgg.r.err;
    // Aggregate sites count towards the data size, so it must no longer equal the call set's,
    // while the number of written records below still does.
    EXPECT_FALSE(contains(withAgg.r.err, "data size = " + std::to_string(sites_) + "\n")) << withAgg.r.err;
    EXPECT_EQ(testutil::shellOk("bcftools view -H " + q(withAgg.vcf) + " | wc -l"), std::to_string(sites_) + "\n");
    const std::string aggExpected = outputs(withAgg);
    // Without this check, a run that ignored the aggregate file would pass the comparisons that
    // follow.
    EXPECT_NE(difference(aggExpected, expected), "");
    for (const std::vector<std::string>& driver :
         {std::vector<std::string>{"-t", "8", "--traverse_param", "5000/250"},
          {"-t", "3", "--traverse_param", "777/100"}}) {
        const Run other = run(driver, aggregate);
        ASSERT_EQ(other.r.status, 0) << other.r.err;
        EXPECT_EQ(difference(outputs(other), aggExpected), "");
    }
}

TEST_F(VarCalTrain, PlotDataHoldEveryPairWithItsSampleAndGrid)
{
    struct Case {
        std::vector<std::string> extra;
        std::string mqTitle;
    };
    // The second case sets --max_mq, after which the MQ column is expected under the title
    // logit_MQ; all other expectations are shared.
    for (const Case& c : {Case{{}, "MQ"}, Case{{"--max_mq", "70"}, "logit_MQ"}}) {
        SCOPED_TRACE(c.mqTitle);
        const Run one = run({"-t", "2"}, c.extra);
        ASSERT_EQ(one.r.status, 0) << one.r.err;
        const std::vector<std::string> lines = linesOf(readFile(one.plot));
        // After the reorder the annotations stand in another order: the
        // titles name them, and the three pairs follow it.
        std::vector<std::string> headers, titles;
        std::vector<size_t> dataRows;
        std::set<std::string> lods;
        size_t i = 0;
        // Each block is a header starting with #, a title line, and rows up to the next header. i
        // jumps from block to block, and j - i - 2 is the number of rows.
        while (i < lines.size()) {
            headers.push_back(lines[i]);
            titles.push_back(lines[i + 1]);
            size_t j = i + 2;
            while (j < lines.size() && lines[j][0] != '#')
                ++j;
            const bool simu = contains(lines[i], "_simu_");
            if (simu) {
                EXPECT_EQ(j - i - 2, 25u) << lines[i]; // (4 + 1)^2 grid sites
                for (size_t k = i + 2; k < j; ++k) {
                    const auto f = splitOn(lines[k], ',');
                    ASSERT_EQ(f.size(), 3u);
                    const double lod = std::stod(f[2]);
                    EXPECT_TRUE(lod >= -4 && lod <= 4) << lines[k];
                    // The point and four decimals make five characters, as in 4.0000.
                    EXPECT_EQ(f[2].size() - f[2].find('.'), 5u) << lines[k];
                    // Kept as text so that the clamped limits can be looked up exactly as written.
                    lods.insert(f[2]);
                }
            } else {
                dataRows.push_back(j - i - 2);
                for (size_t k = i + 2; k < j; ++k) {
                    // A data row holds the two annotation values, then outcome, training and
                    // known, each written as 1 or -1.
                    const auto f = splitOn(lines[k], ',');
                    ASSERT_EQ(f.size(), 5u);
                    for (int v : {2, 3, 4})
                        EXPECT_TRUE(f[v] == "1" || f[v] == "-1") << lines[k];
                }
            }
            i = j;
        }
        // Three annotations give three pairs with a data and a grid block each. It has to be an
        // ASSERT because the code below indexes up to 5.
        ASSERT_EQ(headers.size(), 6u);
        const char* const pairs[] = {"0_1", "0_1", "0_2", "0_2", "1_2", "1_2"};
        for (size_t k = 0; k < 6; ++k)
            EXPECT_EQ(headers[k], std::string("#BOTH_vqsr_") + (k % 2 ? "simu_" : "data_") + pairs[k]);
        // Clamped at both ends: the grid spans the good and the bad sites.
        EXPECT_TRUE(lods.count("4.0000") && lods.count("-4.0000"));
        EXPECT_GT(dataRows[0], 100u);
        // Every pair shows the same number of sites, whichever two annotations it plots.
        EXPECT_EQ(dataRows[1], dataRows[0]);
        EXPECT_EQ(dataRows[2], dataRows[0]);
        std::set<std::string> names;
        // Data blocks stand at even indexes, with the grid of the same pair right after them.
        for (size_t k = 0; k < 6; k += 2) {
            const auto f = splitOn(titles[k], ',');
            ASSERT_EQ(f.size(), 5u);
            EXPECT_EQ(f[2] + f[3] + f[4], "outcometrainingknown");
            EXPECT_EQ(titles[k + 1], f[0] + "," + f[1] + ",lod");
            names.insert(f[0]);
            names.insert(f[1]);
        }
        EXPECT_EQ(names, (std::set<std::string>{"QD", "FS", c.mqTitle}));
        // Rows are in raw units: QD between 0 and 40, not around 0.
        const size_t qd = splitOn(titles[0], ',')[0] == "QD" ? 0 : splitOn(titles[0], ',')[1] == "QD" ? 1 : 2;
        // If the reorder puts QD last, the first pair lacks it, qd is 2, and the check is left
        // out.
        if (qd < 2) {
            double largest = 0;
            for (size_t k = 2; k < 2 + dataRows[0]; ++k)
                largest = std::max(largest, std::stod(splitOn(lines[k], ',')[qd]));
            EXPECT_GT(largest, 20);
        }
    }

    // Without draws for the missing annotations the sites still score (none
    // lacks one), but no grid site does: its VQSLOD is written as nan.
    const Run nanGrid = run({"-t", "2"}, {"--iter_for_marginal", "0"}, "full.vcf.gz");
    ASSERT_EQ(nanGrid.r.status, 0) << nanGrid.r.err;
    size_t gridRows = 0, dataRows = 0;
    bool simu = false;
    for (const std::string& l : linesOf(readFile(nanGrid.plot))) {
        if (l[0] == '#') {
            simu = contains(l, "_simu_");
            continue;
        }
        const auto f = splitOn(l, ',');
        // Title lines are recognised by their third column, lod for a grid and outcome for data.
        if (f[2] == "lod" || f[2] == "outcome")
            continue;
        if (simu) {
            ++gridRows;
            EXPECT_EQ(f[2], "nan") << l;
        } else {
            ++dataRows;
        }
    }
    // Three pairs of 25 grid sites each, so the nan check above covered the complete grids.
    EXPECT_EQ(gridRows, 75u);
    EXPECT_GT(dataRows, 300u);

    // One annotation: no pair, an empty file.
    const std::string plot = out_ + "/one.plot";
    // Built by hand because run() adds three annotations to every command.
    const std::vector<std::string> args = {"-r", file("ref.fa"), "--algo", "VarCal", "-v", file("calls.vcf.gz"),
                                           "--resource", file("truth.vcf.gz"), "--resource_param",
                                           "truth,training=true,truth=true,prior=15", "--annotation", "QD",
                                           "--tranches_file", out_ + "/one.tranches", "--plot_file", plot,
                                           out_ + "/one.vcf.gz"};
    const testutil::ProcessResult r = runProcess(testutil::driverPath(), args);
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat s;
    ASSERT_EQ(stat(plot.c_str(), &s), 0);
    // The file must exist even though it has nothing to hold; stat above fails if it was never
    // created.
    EXPECT_EQ(s.st_size, 0);
}

TEST_F(VarCalTrain, NoSitesGiveEmptyOutputsAndANormalEnd)
{
    // The only record is an indel, and SNPs are asked for.
    const Run none = run({"-t", "2"}, {"--var_type", "SNP"}, "none.vcf.gz");
    ASSERT_EQ(none.r.status, 0) << none.r.err;
    // Both messages are matched as one text, so they must follow each other with nothing between
    // them.
    EXPECT_TRUE(contains(none.r.err, "data size = 0\ncould not find training data. Skip the recalibration.\n"))
        << none.r.err;
    EXPECT_EQ(testutil::shellOk("bcftools view -H " + q(none.vcf)), "");
    // Even without records the header is complete and the file opens, so later steps can read it
    // like any other result.
    EXPECT_TRUE(contains(testutil::shellOk("bcftools view -h " + q(none.vcf)), "##INFO=<ID=VQSLOD,"));
    EXPECT_EQ(testutil::shellOk("tabix -l " + q(none.vcf)), "");
    // Just the three header lines, with no tranche row.
    EXPECT_EQ(readFile(none.tranches),
              "# Variant quality score tranches file\n# Version number 5\n"
              "targetTruthSensitivity,numKnown,numNovel,knownTiTv,novelTiTv,minVQSLod,filterName,model,"
              "accessibleTruthSites,callsAtTruthSites,truthSensitivity\n");
    struct stat s;
    ASSERT_EQ(stat(none.plot.c_str(), &s), 0);
    EXPECT_EQ(s.st_size, 0);
}

TEST_F(VarCalTrain, AnUnusableModelFailsTheRunAndLeavesNoOutput)
{
    // No draws for the missing annotations of c1:150: its score is NaN.
    const Run failed = run({"-t", "4"}, {"--iter_for_marginal", "0"});
    EXPECT_NE(failed.r.status, 0);
    EXPECT_TRUE(contains(failed.r.err, "VarCal failed\n")) << failed.r.err;
    // ls -A also lists names starting with a dot, so neither partial results nor hidden temporary
    // files may remain.
    EXPECT_EQ(testutil::shellOk("ls -A " + q(out_)), "");

    // An earlier run's outputs stay as they were.
    const Run good = run({"-t", "4"});
    ASSERT_EQ(good.r.status, 0) << good.r.err;
    const std::string before = outputs(good);
    // Built by hand so that the failing run aims at the good run's three output files; run() would
    // pick new names. The site at c1:150 lacks QD and MQ, so it again makes the model unusable.
    std::vector<std::string> args = {"-r", file("ref.fa"), "-t", "4", "--algo", "VarCal", "-v", file("calls.vcf.gz"),
                                     "--resource", file("truth.vcf.gz"), "--resource_param",
                                     "truth,training=true,truth=true,prior=15", "--annotation", "QD", "--annotation",
                                     "MQ", "--iter_for_marginal", "0", "--tranches_file", good.tranches, "--plot_file",
                                     good.plot, good.vcf};
    const testutil::ProcessResult r = runProcess(testutil::driverPath(), args);
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(contains(r.err, "VarCal failed\n")) << r.err;
    EXPECT_EQ(difference(outputs(good), before), "");
}

} // namespace
