// TNfilter through the real driver on hand-made call sets: per-allele status
// and FILTER as bcftools reads them, the header, the indexes, the statistics
// file, intervals, the same bytes at any thread count and shard size, and the
// refusals of the command line.
#include <gtest/gtest.h>

#include <fstream>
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

// Every filter but the two median-quality ones, whose verdicts the planted
// records set by MBQ and MMQ.
const char kOthers[] = "fragment,low_allele_frac,position,multiallelic,clustered_events,"
                       "contamination,weak_evidence,haplotype,duplicate,strict_strand,slippage,"
                       "n_ratio,normal_artifact,germline,orientation,panel_of_normals,strand_bias";

// The call set is built once and shared by the tests, which only read it and write outputs under
// names of their own. An empty dir_ means that the tools were missing; SetUp and TearDownTestSuite
// both go by that.
class TNFilterRun : public testing::Test {
protected:
    static constexpr int kLen1 = 30000, kLen2 = 6000;

    static void SetUpTestSuite()
    {
        // The status starts as a failure, so a shell that does not report one counts as missing
        // tools. Returning here leaves dir_ empty, and each test is then skipped.
        int st = -1;
        testutil::shellOut("bgzip --version >/dev/null 2>&1 && tabix --version >/dev/null 2>&1 && "
                           "samtools --version >/dev/null 2>&1 && bcftools --version >/dev/null 2>&1",
                           &st);
        if (st != 0)
            return;
        dir_ = testutil::scratchDir("tnfilter_e2e");
        // The seed is fixed and the raw output is reduced with %, because the standard fixes the
        // numbers of mt19937 but not those of its distribution classes.
        std::mt19937 rng(8801);
        auto pick = [&](uint32_t n) { return static_cast<int>(rng() % n); };
        std::string ref1, ref2;
        {
            // The inner block closes the FASTA before samtools indexes it further down.
            std::ofstream fa(dir_ + "/ref.fa");
            for (auto [name, len, s] : {std::tuple<const char*, int, std::string*>{"chr1", kLen1, &ref1},
                                        {"chr2", kLen2, &ref2}}) {
                for (int i = 0; i < len; ++i)
                    *s += "ACGT"[pick(4)];
                fa << '>' << name << '\n';
                // Lines of equal length are what faidx needs to compute offsets; both contig
                // lengths are multiples of 60, so even the last line is full.
                for (int i = 0; i < len; i += 60)
                    fa << s->substr(static_cast<size_t>(i), 60) << '\n';
            }
        }
        std::ostringstream v;
        v << "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=" << kLen1
          << ">\n##contig=<ID=chr2,length=" << kLen2
          << ">\n##INFO=<ID=MBQ,Number=R,Type=Integer,Description=\"base quality\">\n"
             "##INFO=<ID=MMQ,Number=R,Type=Integer,Description=\"mapping quality\">\n"
             "##INFO=<ID=TLOD,Number=A,Type=Float,Description=\"tumor lod\">\n"
             "##INFO=<ID=ECNT,Number=1,Type=Integer,Description=\"events\">\n"
             "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
             "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"depths\">\n"
             "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTUMOR\tNORMAL\n";
        // Steps k places on from the reference base in ACGT, wrapping round: for G and k = 2 the
        // index is (2 + 2) % 4 = 0, an A. With k from 1 to 3 the result never equals the
        // reference, and k = 1 and k = 2 give two different ALTs.
        auto other = [](const std::string& ref, int pos, int k) {
            return std::string(1, "ACGT"[(std::string("ACGT").find(ref[static_cast<size_t>(pos - 1)]) +
                                          static_cast<size_t>(k)) % 4]);
        };
        // Positions are one-based while the string is zero-based, hence pos - 1. REF is taken from
        // the generated sequence, so it agrees with the FASTA at each site.
        auto line = [&](const char* contig, const std::string& ref, int pos, const std::string& alt,
                        const std::string& info, const std::string& tumor, const std::string& normal) {
            v << contig << '\t' << pos << "\t.\t" << ref[static_cast<size_t>(pos - 1)] << '\t' << alt
              << "\t.\tPASS\t" << info << "\tGT:AD\t" << tumor << '\t' << normal << '\n';
        };
        // The planted sites of the status table, chr1:100-600.
        const std::string& r = ref1;
        // The two ALTs fail for different reasons: the first has base quality 10, the second
        // mapping quality 20.
        line("chr1", r, 100, other(r, 100, 1) + "," + other(r, 100, 2),
             "MBQ=30,10,30;MMQ=60,60,20;TLOD=9,9;ECNT=1", "0/1:20,5,5", "0/0:20,0,0");
        // Both ALTs have base quality 10, so they fail the same filter.
        line("chr1", r, 200, other(r, 200, 1) + "," + other(r, 200, 2),
             "MBQ=30,10,10;MMQ=60,60,60;TLOD=9,9;ECNT=1", "0/1:20,5,5", "0/0:20,0,0");
        // Only the first ALT is bad; the second has good qualities and lets the site pass.
        line("chr1", r, 300, other(r, 300, 1) + "," + other(r, 300, 2),
             "MBQ=30,10,30;MMQ=60,60,60;TLOD=9,9;ECNT=1", "0/1:20,5,5", "0/0:20,0,0");
        // The symbolic allele also has base quality 10, which must not be held against it: its
        // status is expected to be SITE.
        line("chr1", r, 400, other(r, 400, 1) + ",<NON_REF>",
             "MBQ=30,10,10;MMQ=60,60,60;TLOD=9,1;ECNT=1", "0/1:20,5,0", "0/0:20,0,0");
        // A record without any ALT and without TLOD, to see what is written when there is no
        // allele to judge.
        line("chr1", r, 500, ".", "MBQ=30;MMQ=60;ECNT=1", "0/0:20", "0/0:20");
        // Random calls after them, across windows, shards and both contigs.
        for (auto [contig, s, len] : {std::tuple<const char*, const std::string*, int>{"chr1", &ref1, kLen1},
                                      {"chr2", &ref2, kLen2}}) {
            // Starts at 700 on chr1 to keep clear of the region the status test queries. The step
            // is at least 5, so positions rise strictly, as tabix needs for indexing.
            for (int pos = std::string(contig) == "chr1" ? 700 : 1 + pick(30); pos + 10 < len;
                 pos += 5 + pick(120)) {
                // Qualities, counts and TLOD are drawn widely enough to fall on both sides of a
                // filter: TLOD runs from 0.5 to 29.5, alt depth from 2 to 41, and about one normal
                // in five carries an alt read.
                const int alt = 2 + pick(40), refCount = 10 + pick(40);
                line(contig, *s, pos, other(*s, pos, 1 + pick(3)),
                     "MBQ=30," + std::to_string(10 + pick(25)) + ";MMQ=60," + std::to_string(15 + pick(46)) +
                         ";TLOD=" + std::to_string(pick(30)) + ".5;ECNT=" + std::to_string(1 + pick(4)),
                     "0/1:" + std::to_string(refCount) + "," + std::to_string(alt),
                     "0/0:" + std::to_string(20 + pick(20)) + "," + std::to_string(pick(5) == 0 ? 1 : 0));
            }
        }
        // The temporary stream is closed at the end of the statement, so the file is complete when
        // bgzip reads it below.
        std::ofstream(dir_ + "/calls.vcf") << v.str();
        // Named after the input with .stats added; runs that give no --input_stats take their
        // callable count from here. The two files after it have no callable line and a value that
        // is not a number, for the refusal cases.
        std::ofstream(dir_ + "/calls.vcf.gz.stats") << "statistic\tvalue\ncallable\t25000\n";
        std::ofstream(dir_ + "/nocall.stats") << "statistic\tvalue\n";
        std::ofstream(dir_ + "/nan.stats") << "statistic\tvalue\ncallable\tlots\n";
        // BED starts are zero-based and ends exclusive, so this covers positions 251 to 5000: the
        // planted sites at 100 and 200 fall outside, and 300 to 500 inside.
        std::ofstream(dir_ + "/iv.bed") << "chr1\t250\t5000\n";
        // The order is fixed: bgzip replaces calls.vcf with calls.vcf.gz, and tabix can index only
        // the compressed file.
        testutil::shellOk("cd " + q(dir_) + " && samtools faidx ref.fa && bgzip -f calls.vcf && "
                          "tabix -p vcf calls.vcf.gz");
    }

    static void TearDownTestSuite()
    {
        // Without the check for an empty name, a run with missing tools would pass an empty path
        // to rm -rf.
        if (!dir_.empty())
            testutil::shellOut("rm -rf " + q(dir_));
    }

    void SetUp() override
    {
        if (dir_.empty())
            GTEST_SKIP() << "bgzip, tabix, samtools or bcftools missing";
    }

    static std::string file(const std::string& name) { return dir_ + "/" + name; }

    // driver -r ref.fa <driver> --algo TNfilter <algo>
    static testutil::ProcessResult run(const std::vector<std::string>& driverArgs,
                                       const std::vector<std::string>& algoArgs)
    {
        // Driver options such as -t and --interval must come before --algo, and what follows the
        // algorithm's name belongs to TNfilter. The reference is passed on each call, so the
        // missing-reference check has to go round this helper.
        std::vector<std::string> args = {"-r", file("ref.fa")};
        args.insert(args.end(), driverArgs.begin(), driverArgs.end());
        args.push_back("--algo");
        args.push_back("TNfilter");
        args.insert(args.end(), algoArgs.begin(), algoArgs.end());
        return runProcess(testutil::driverPath(), args);
    }

    // The output path is the last element. Tests rely on that: they put further options in front,
    // or replace args.back() to redirect the output.
    static std::vector<std::string> basic(const std::string& out)
    {
        return {"-v", file("calls.vcf.gz"), "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", out};
    }

    // The records of a run's output, without the header's dated lines.
    static std::string body(const std::string& out)
    {
        return testutil::shellOk("bcftools view -H " + q(out));
    }

    inline static std::string dir_;
};

TEST_F(TNFilterRun, AlleleStatusAndSiteFilter)
{
    const std::string out = file("status.vcf.gz");
    // Leaves only base_qual and map_qual enabled, so the statuses below follow from the planted
    // MBQ and MMQ values and not from the learned model.
    std::vector<std::string> args = {"--disable_filter", kOthers};
    for (const std::string& a : basic(out))
        args.push_back(a);
    const auto r = run({"-t", "2"}, args);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string got = testutil::shellOk(
        "bcftools query -r chr1:1-650 -f '%POS\\t%FILTER\\t%INFO/AS_FilterStatus\\n' " + q(out));
    // The site column sums up the allele column. A reason common to all failing alleles is named
    // (200), different reasons become FAIL (100), and one good allele makes the site PASS (300).
    // At 400 the symbolic allele's SITE does not rescue the record, and at 500 there is no ALT
    // that could pass.
    EXPECT_EQ(got, "100\tFAIL\tbase_qual|map_qual\n"
                   "200\tbase_qual\tbase_qual|base_qual\n"
                   "300\tPASS\tbase_qual|SITE\n"
                   "400\tbase_qual\tbase_qual|SITE\n"
                   "500\tFAIL\t1\n");
    // bcftools shows an empty value as a flag; the line itself holds none.
    const std::string raw = testutil::shellOk("tabix " + q(out) + " chr1:500-500");
    EXPECT_TRUE(contains(raw, "\tFAIL\tAS_FilterStatus=;")) << raw;
}

TEST_F(TNFilterRun, HeaderIndexesAndStatistics)
{
    const std::string out = file("h.vcf.gz");
    const auto r = run({"-t", "3"}, basic(out));
    ASSERT_EQ(r.status, 0) << r.err;
    // bcftools shows its own PASS line: the file's is read raw.
    const std::string raw = testutil::shellOk("bgzip -dc " + q(out) + " | grep -a '^##FILTER=<ID=PASS'");
    EXPECT_TRUE(contains(raw, "##FILTER=<ID=PASS,Description=\"Site contains at least one allele that passes filters\">"));
    const std::string head = testutil::shellOk("bcftools view -h " + q(out));
    EXPECT_TRUE(contains(head, "##FILTER=<ID=FAIL,Description=\"Fail the site if all alleles fail but for different reasons.\">"));
    EXPECT_TRUE(contains(head, "##INFO=<ID=AS_FilterStatus,Number=1,Type=String,Description=\"Filter status for each allele, as assessed by ApplyRecalibration. Note that the VCF filter field will reflect the most lenient/sensitive status across all alleles.\">"));
    // The expected text stops at the opening quote of the date, which changes from run to run.
    EXPECT_TRUE(contains(head, "##QuorvaneCommandLine.TNfilter=<ID=TNfilter,Version=\"quorvane-genomics-202112.05\",Date=\""));
    // One FILTER line per enabled filter, in name order.
    std::vector<std::string> ids;
    std::istringstream in(head);
    for (std::string l; std::getline(in, l);)
        if (l.rfind("##FILTER=<ID=", 0) == 0) {
            // The prefix "##FILTER=<ID=" has 13 characters, so the name runs from there to the
            // first comma: for base_qual the comma is at index 22, giving 9 characters.
            const std::string id = l.substr(13, l.find(',') - 13);
            // PASS and FAIL describe the site as a whole and are not filters that can be switched,
            // so they are left out of the name list.
            if (id != "PASS" && id != "FAIL")
                ids.push_back(id);
        }
    const std::vector<std::string> names = {
        "base_qual",     "clustered_events", "contamination", "duplicate",        "fragment",
        "germline",      "haplotype",        "low_allele_frac", "map_qual",       "multiallelic",
        "n_ratio",       "normal_artifact",  "orientation",   "panel_of_normals", "position",
        "slippage",      "strand_bias",      "strict_strand", "weak_evidence"};
    EXPECT_EQ(ids, names);

    // tabix reads our .tbi; a plain output gets an .idx.
    EXPECT_NE(testutil::shellOk("tabix " + q(out) + " chr2:1-6000 | wc -l"), "0\n");
    const std::string plain = file("h.vcf");
    ASSERT_EQ(run({"-t", "3"}, basic(plain)).status, 0);
    EXPECT_TRUE(std::ifstream(plain + ".idx").good());
    // The compressed and the plain output must hold the same records; only container and index
    // differ.
    EXPECT_EQ(testutil::shellOk("bcftools view -H " + q(plain)), body(out));

    const std::string stats = testutil::readFile(out + ".stats");
    // The leading newline in the last two parts ties them to the start of a line, so a match
    // inside another line does not count.
    for (const char* part : {"#<METADATA>Ln prior of SNV=", "#<METADATA>threshold=",
                             "#<METADATA>fdr=", "#<METADATA>sensitivity=", "\nfilter\tFP\tFDR\tFN\tFNR\n",
                             "\nweak_evidence\t"})
        EXPECT_TRUE(contains(stats, part)) << part << "\n" << stats;
}

// The single-threaded run is the reference. Records are compared without the header, which carries
// a date, but the statistics file is compared whole, so it must not contain anything that changes
// between runs.
TEST_F(TNFilterRun, SameOutputAtAnyThreadCountAndShardSize)
{
    const std::string ref = file("t1.vcf.gz");
    ASSERT_EQ(run({"-t", "1"}, basic(ref)).status, 0);
    const std::string want = body(ref), wantStats = testutil::readFile(ref + ".stats");
    // A separate output name for each run ensures that a comparison cannot read a file left by the
    // run before.
    int n = 0;
    // Shards of 2000 and 777 bases cut the contigs at different places, so records near an edge
    // fall into different shards while the result must stay the same.
    for (const auto& d : {std::vector<std::string>{"-t", "8"}, {"-t", "8", "--traverse_param", "2000/300"},
                          {"-t", "3", "--traverse_param", "777/100"}}) {
        const std::string out = file("tn" + std::to_string(n++) + ".vcf.gz");
        const auto r = run(d, basic(out));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(body(out), want) << d.back();
        EXPECT_EQ(testutil::readFile(out + ".stats"), wantStats) << d.back();
    }
}

TEST_F(TNFilterRun, RecordsOutsideTheIntervalsAreNeitherLearnedNorWritten)
{
    const std::string out = file("iv.vcf.gz");
    const auto r = run({"-t", "4", "--interval", file("iv.bed")}, basic(out));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string positions = testutil::shellOk("bcftools query -f '%CHROM:%POS\\n' " + q(out));
    // The region is the one-based form of the BED line, 251 to 5000. The input calls in it are the
    // expected positions, so the list also shows that filtered records are kept in the output and
    // not dropped.
    const std::string inside = testutil::shellOk(
        "bcftools view -H -t chr1:251-5000 " + q(file("calls.vcf.gz")) + " | awk '{print $1\":\"$2}'");
    EXPECT_EQ(positions, inside);
    // Learnt from fewer records: a threshold of its own may follow, but the
    // statistics come from the written ones only.
    EXPECT_TRUE(contains(testutil::readFile(out + ".stats"), "#<METADATA>threshold="));
}

// Runs twice, once with a file as output and once with "-". In the second case standard output
// carries the VCF, so the debug lines have to move to stderr or they would break it.
TEST_F(TNFilterRun, DebugLinesGoToStandardOutputOrToStderrWithTheOutputThere)
{
    const std::string out = file("dbg.vcf.gz");
    std::vector<std::string> args = {"--debug_prob", "1", "--disable_filter", kOthers};
    for (const std::string& a : basic(out))
        args.push_back(a);
    auto r = run({"-t", "1"}, args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "Contig,Position,base_qual,map_qual,NonSomatic,Artifact\n"));
    // The row belongs to the first ALT planted at position 100, printed zero-based as 99. Base
    // quality 10 gives base_qual a probability of 1 and mapping quality 60 gives map_qual 0; the
    // Artifact column follows the failing filter.
    EXPECT_TRUE(contains(r.out, "chr1,99,1.0000000000,0.0000000000,0.0000000000,1.0000000000\n")) << r.out.substr(0, 400);
    args.back() = "-";
    // The option goes in before the last element so that "-" stays the output argument. The
    // statistics get a name of their own, since there is no output file name to add .stats to.
    args.insert(args.end() - 1, {"--output_stats", file("dash.stats")});
    r = run({"-t", "1"}, args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "chr1,99,1.0000000000,0.0000000000"));
    EXPECT_FALSE(contains(r.out, "Contig,Position"));
    EXPECT_TRUE(contains(r.out, "\tFAIL\tAS_FilterStatus=base_qual|map_qual;"));
}

// Each refusal must give a non-zero status, name its reason on stderr and leave no output file
// behind, so arguments, samples and statistics have to be checked before the output is opened.
TEST_F(TNFilterRun, CommandLineChecks)
{
    const std::string out = file("bad.vcf.gz");
    const std::string in = file("calls.vcf.gz");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // A trailing comma in a filter list counts as one more, empty name, which is why that message
    // ends in a blank. With -v given, one positional argument is allowed, the output; without it a
    // second one is taken as the input, so only the third is extra.
    const std::vector<Case> cases = {
        {{"-v", in, "--tumor_sample", "TUMOR", "--enable_filter", "nosuch", out}, "TNfilter: unknown filter nosuch"},
        {{"-v", in, "--tumor_sample", "TUMOR", "--disable_filter", "base_qual,", out}, "TNfilter: unknown filter \n"},
        {{"-v", in, "--tumor_sample", "TUMOR", "--threshold_strategy", "best", out},
         "TNfilter: unknown threshold strategy (f_score, precision, or constant)."},
        {{"-v", in, "--tumor_sample", "TUMOR", "--f_score_beta", "-1", out}, "TNfilter: fscore_beta has to be non-negative."},
        {{"-v", in, "--tumor_sample", "TUMOR", "--f_score_beta", "high", out}, "f_score_beta"},
        {{"-v", in, "--tumor_sample", "TUMOR", "--max_fp_rate", "1.5", out},
         "TNfilter: max_fp_rate value 1.5 is out of range [0.000000, 1.000000]."},
        {{"-v", in, "--tumor_sample", "TUMOR", "--threshold", "abc", out}, "TNfilter: Invalid threshold value abc."},
        {{"-v", in, "--tumor_sample", "TUMOR"}, "TNfilter: missing output file"},
        {{"-v", in, "--tumor_sample", "TUMOR", out, in}, "TNfilter: extra argument after output"},
        {{"--tumor_sample", "TUMOR", out, in, file("x")}, "TNfilter: extra argument after output"},
        {{"-v", in, out}, "TNfilter: Missing tumor sample name"},
        {{"--tumor_sample", "TUMOR", out}, "TNfilter: Missing input VCF"},
        {{"-v", in, "--tumor_sample", "TUMORX", out}, "Tumor sample TUMORX does not exist in the input vcf " + in},
        {{"-v", in, "--tumor_sample", "TUMOR", "--normal_sample", "N", out},
         "Normal sample N does not exist in the input vcf " + in},
        {{"-v", in, "--tumor_sample", "TUMOR", "--normal_sample", "TUMOR", out},
         "TNfilter: tumor and normal sample are both TUMOR"},
        {{"-v", in, "--tumor_sample", "TUMOR", "--input_stats", file("nocall.stats"), out},
         "TNfilter: Callable statistic is not found in Mutect2 stats file " + file("nocall.stats")},
        {{"-v", in, "--tumor_sample", "TUMOR", "--input_stats", file("nan.stats"), out}, "nan.stats"},
        {{"-v", in, "--tumor_sample", "TUMOR", "--input_stats", file("none.stats"), out},
         "TNfilter: cannot open file " + file("none.stats") + ", No such file or directory"},
        {{"-v", in, "--tumor_sample", "TUMOR", "--min_median_base_qual", "x", out}, "min_median_base_qual"},
    };
    for (const Case& c : cases) {
        const auto r = run({}, c.args);
        EXPECT_NE(r.status, 0) << c.message;
        EXPECT_TRUE(contains(r.err, c.message)) << c.message << "\n" << r.err;
        // The cases share one output path, so a file left by one of them would also make the later
        // ones fail here.
        EXPECT_FALSE(std::ifstream(out).good()) << c.message;
    }
    // Calls the driver directly, because run() would add the reference whose absence is being
    // tested.
    const auto noRef = runProcess(testutil::driverPath(), {"--algo", "TNfilter", "-v", in, "--tumor_sample",
                                                           "TUMOR", out});
    EXPECT_TRUE(contains(noRef.err, "TNfilter: Missing reference")) << noRef.err;
}

TEST_F(TNFilterRun, FilterSelectionAndParameters)
{
    // Disable two, enable one again: the second stays off. PRECISION in
    // capitals is the precision strategy. A parameter given twice keeps its
    // first value; one of a disabled filter does nothing.
    const std::string a = file("sel.vcf.gz"), b = file("sel2.vcf.gz"), in = file("calls.vcf.gz");
    auto r = run({"-t", "2"}, {"-v", in, "--tumor_sample", "TUMOR", "--disable_filter", "base_qual,map_qual",
                               "--enable_filter", "map_qual", "--threshold_strategy", "PRECISION",
                               "--min_median_map_qual", "40", "--min_median_map_qual", "10",
                               "--min_median_base_qual", "99", a});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string head = testutil::shellOk("bcftools view -h " + q(a));
    EXPECT_TRUE(contains(head, "##FILTER=<ID=map_qual,"));
    EXPECT_FALSE(contains(head, "##FILTER=<ID=base_qual,"));
    // The same settings written another way: lower-case strategy, base_qual alone disabled, one
    // mapping quality value, and the input given as a second positional argument after the output.
    // Equal records show that the earlier run ignored the repeated 10 and the threshold of the
    // disabled filter.
    r = run({"-t", "2"}, {"--tumor_sample", "TUMOR", "--disable_filter", "base_qual",
                          "--threshold_strategy", "precision", "--min_median_map_qual", "40", b, in});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(body(a), body(b));
}

TEST_F(TNFilterRun, HelpListsTheFilters)
{
    // Help text is expected on stderr, so that is the stream searched here.
    const auto help = runProcess(testutil::driverPath(), {"--help", "algo", "TNfilter"});
    EXPECT_TRUE(contains(help.err, "Usage for TNfilter:")) << help.err;
    EXPECT_TRUE(contains(help.err, "\nAvailable filters:\n  base_qual             Median Base Quality Filter\n"))
        << help.err;
    EXPECT_TRUE(contains(help.err, "      --min_median_base_qual\n")) << help.err;
}

} // namespace

namespace {

// An orientation prior table of every context for the sample.
void writePriorTable(const std::string& path, const std::string& sample)
{
    std::ofstream f(path);
    f << "#<METADATA>SAMPLE=" << sample
      << "\ncontext\trev_comp\tf1r2_a\tf1r2_c\tf1r2_g\tf1r2_t\tf2r1_a\tf2r1_c\tf2r1_g\tf2r1_t\thom_ref\t"
         "germline_het\tsomatic_het\thom_var\tnum_examples\tnum_alt_examples\n";
    const char* b = "ACGT";
    // The number i holds three bases of two bits each, the highest bits first: 27 is 01 10 11,
    // which gives CGT. The middle pair is the reference base of the context.
    for (int i = 0; i < 64; ++i) {
        f << b[i >> 4] << b[(i >> 2) & 3] << b[i & 3] << "\tNNN";
        // The twelve columns are four F1R2 states, four F2R1 states and four others. The two
        // states that name the reference base itself get 0, and the other ten get 0.1, so each row
        // adds up to 1: for CGT the zeros are at s = 2 and s = 6.
        for (int s = 0; s < 12; ++s)
            f << '\t' << (s == ((i >> 2) & 3) || s == ((i >> 2) & 3) + 4 ? 0.0 : 0.1);
        f << "\t0\t0\n";
    }
}

TEST_F(TNFilterRun, OrientationPriorsAddRoq)
{
    const std::string priors = file("priors.tsv"), out = file("roq.vcf.gz");
    writePriorTable(priors, "TUMOR");
    std::vector<std::string> args = basic(out);
    // The option goes in at the front so that the output path stays last.
    args.insert(args.begin(), {"--orientation_priors", priors});
    auto r = run({"-t", "2"}, args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(testutil::shellOk("bcftools view -h " + q(out)),
                         "##INFO=<ID=ROQ,Number=1,Type=Float,Description=\"Phred-scaled qualities that alt "
                         "allele are not due to read orientation artifact\">"));
    // The calls carry no F1R2/F2R1 counts: no opinion, ROQ 93 everywhere.
    const std::string roq = testutil::shellOk("bcftools query -f '%ROQ\\n' " + q(out) + " | sort -u");
    EXPECT_EQ(roq, "93\n");
    // Without the table the header line stays, the values do not.
    const std::string plain = file("noroq.vcf.gz");
    ASSERT_EQ(run({"-t", "2"}, basic(plain)).status, 0);
    EXPECT_TRUE(contains(testutil::shellOk("bcftools view -h " + q(plain)), "##INFO=<ID=ROQ,"));
    // bcftools prints a dot for a missing value, so a lone dot means that no record has ROQ.
    EXPECT_EQ(testutil::shellOk("bcftools query -f '%ROQ\\n' " + q(plain) + " | sort -u"), ".\n");

    // A table of another sample stops the run before any output.
    writePriorTable(priors, "SOMEONE");
    const std::string none = file("foreign.vcf.gz");
    args = basic(none);
    args.insert(args.begin(), {"--orientation_priors", priors});
    r = run({"-t", "2"}, args);
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(contains(r.err, "Sample name in orientation bias prior table file " + priors +
                                    " does not match tumor sample name.")) << r.err;
    EXPECT_FALSE(std::ifstream(none).good());
}

} // namespace
