// TNsnv through the real driver: its refusals, the samples it takes, the
// output headers, the five coverage tracks against counts made by hand on a
// small tumor/normal BAM, the same outputs at any thread count and shard
// size, and the merge of partial outputs.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "algo/onco/tnsnv/PowerCalc.h"
#include "driver/run_process.h"
#include "tnsnv_fixture.h"

using testutil::contains;
using testutil::readFile;
using testutil::runProcess;
using tnsnvtest::linesOf;
using tnsnvtest::q;
using tnsnvtest::SamRead;

namespace {

// Hand counts of one position: tumor and normal depth (bases of mapping
// quality > 0 and quality >= 5) and their bases of quality >= 20.
struct Counts {
    // Tumor depth and normal depth, then the same two for quality 20. The order matters, as
    // handCounts() fills the struct by position.
    int td = 0, nd = 0, tq20 = 0, nq20 = 0;
};

// Runs the driver as a child process on files built once for the suite. The reads of buildReads()
// and the numbers of handCounts() describe the same data, and expectedTrack() turns the latter
// into track text; a change to one needs a change to the other.
class TNsnvRun : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // in_ stays null without the tools, and SetUp() then skips each test.
        if (!tnsnvtest::haveTools())
            return;
        dir_ = testutil::scratchDir("tnsnv_e2e");
        in_ = new tnsnvtest::Inputs(dir_);
        buildReads();
        bam_ = in_->bam("tn", reads_);
        // Site files are 1-based, so 306 and 311 are positions 305 and 310 of the hand counts.
        // Only 310 is in both files, which makes 305 the one site known to dbSNP alone.
        dbsnp_ = in_->sites("dbsnp", {"chr1\t306\trs305", "chr1\t311\trs310"});
        cosmic_ = in_->sites("cosmic", {"chr1\t311\tcosm310"});
        // A BAM without reads, for the run that writes headers only.
        empty_ = in_->bam("empty", {});
    }
    static void TearDownTestSuite()
    {
        delete in_;
        in_ = nullptr;
        if (!dir_.empty())
            testutil::shellOut("rm -rf " + q(dir_));
        dir_.clear();
    }
    void SetUp() override
    {
        // TearDown() runs even after this skip, so it has to cope with an empty out_.
        if (!in_)
            GTEST_SKIP() << "samtools, bgzip, tabix or bcftools not installed";
        out_ = testutil::scratchDir("tnsnv_out");
    }
    void TearDown() override
    {
        if (!out_.empty())
            testutil::shellOut("rm -rf " + q(out_));
    }

    // The reads of the track cases, region by region (0-based positions).
    static void buildReads()
    {
        tnsnvtest::Inputs& in = *in_;
        std::vector<SamRead>& v = reads_;
        // A: a forward read with insert size 60 ends its bases at 160; a
        // reverse read whose mate starts at 190 has none before 190.
        SamRead f = in.read("clipF", 97, "rgT", 100, 80);
        f.rnext = "=";
        f.pnext = 500;
        f.tlen = 60;
        v.push_back(f);
        // Aligned over [170, 210); the bases in [170, 190) lie before the mate's start and must
        // not count, which leaves [190, 210).
        SamRead r = in.read("clipR", 145, "rgT", 170, 40);
        r.rnext = "=";
        r.pnext = 190;
        r.tlen = -30;
        v.push_back(r);
        // B: tumor depth 14 on [300, 320), 13 on [320, 340); normal 8 on
        // [300, 330). dbSNP at 305 and 310, COSMIC at 310.
        for (int i = 0; i < 13; ++i)
            v.push_back(in.read("tB" + std::to_string(i), 0, i % 2 ? "rgT2" : "rgT", 300, 40));
        // The fourteenth read is 20 long, so depth falls from 14 to 13 at 320, exactly across the
        // tumor minimum of the coverage track.
        v.push_back(in.read("tBx", 16, "rgT", 300, 20));
        // Eight is the smallest normal depth that counts as covered away from dbSNP sites.
        for (int i = 0; i < 8; ++i)
            v.push_back(in.read("nB" + std::to_string(i), 0, "rgN", 300, 30));
        // C: 20 tumor reads, one with quality 3 at 410, all with 13 at 412;
        // 20 normal reads of quality 40 then 15.
        for (int i = 0; i < 20; ++i) {
            SamRead t = in.read("tC" + std::to_string(i), 0, "rgT", 400, 30);
            if (i == 0)
                t.qual[10] = '$';
            t.qual[12] = '.';
            v.push_back(t);
            SamRead n = in.read("nC" + std::to_string(i), 16, "rgN", 400, 30);
            // 'I' is quality 40 and '0' is 15, so from 415 on the normal keeps its depth of 20 but
            // has no base of quality 20.
            n.qual = std::string(15, 'I') + std::string(15, '0');
            v.push_back(n);
        }
        // D: mapping quality 0.
        SamRead z = in.read("mq0", 0, "rgT", 500, 20);
        z.mapq = 0;
        v.push_back(z);
        // E: overlapping mates on [610, 630). Tumor: the second mate reads
        // another base at 615 and has a deletion at 620; the first has
        // quality 3 at 612, the second at 618. Normal: the second mate reads
        // another base, of quality 3, at 625.
        auto mate = [&](const std::string& name, int flag, const std::string& rg, uint32_t pos, uint32_t pnext,
                        int tlen) {
            SamRead m = in.read(name, flag, rg, pos, 30);
            m.rnext = "=";
            m.pnext = pnext;
            m.tlen = tlen;
            return m;
        };
        SamRead t1 = mate("tp", 99, "rgT", 600, 610, 40);
        // Offset 12 of the first mate is 612. Its base is too poor to count there, but the second
        // mate's is good, so the depth stays 1.
        t1.qual[12] = '$';
        SamRead t2 = mate("tp", 147, "rgT", 610, 600, -40);
        // 10M covers 610 to 619, the deletion takes 620 and 19M covers 621 to 639. That is 29 read
        // bases, hence the shorter sequence and quality string.
        t2.cigar = "10M1D19M";
        t2.seq = in.refSeq("chr1", 610, 10) + in.refSeq("chr1", 621, 19);
        // The mates disagree at 615, so neither counts; the deletion at 620 against the other
        // mate's base has the same effect.
        t2.seq[5] = in.altBase("chr1", 615);
        t2.qual = std::string(29, 'I');
        // Position 618, the mirror of 612: here the first mate's base counts alone.
        t2.qual[8] = '$';
        SamRead n1 = mate("np", 99, "rgN", 600, 610, 40);
        SamRead n2 = mate("np", 147, "rgN", 610, 600, -40);
        // The disagreeing base has quality 3 and could not count by itself, but it still cancels
        // the good base of its mate, so the normal depth at 625 is 0.
        n2.seq[15] = in.altBase("chr1", 625);
        n2.qual[15] = '$';
        v.insert(v.end(), {t1, t2, n1, n2});
        // F: the second contig.
        v.push_back(in.read("c2", 0, "rgT", 50, 20, "chr2"));
    }

    // What the hand counts say, by contig and position.
    static std::map<std::string, std::map<int, Counts>> handCounts()
    {
        // Each position present here gets a value in the tracks, even one with zero counts. The
        // map's order, chr1 before chr2 and positions ascending, is the order the text is written
        // in.
        std::map<std::string, std::map<int, Counts>> c;
        // For ranges where each counted base has quality 20 or more, so the last two counts repeat
        // the depths. It replaces whole entries, so single-position exceptions have to be set
        // after it.
        auto set = [&](int from, int to, int td, int nd, const char* contig = "chr1") {
            for (int p = from; p < to; ++p)
                c[contig][p] = {td, nd, td, nd};
        };
        set(100, 160, 1, 0);
        set(190, 210, 1, 0);
        set(300, 320, 14, 8);
        set(320, 330, 13, 8);
        set(330, 340, 13, 0);
        // Normal bases have quality 40 up to 414 and 15 from 415 on.
        for (int p = 400; p < 430; ++p)
            c["chr1"][p] = {20, 20, 20, p < 415 ? 20 : 0};
        // The read of quality 3 is missing from both tumor counts here, while at 412 below all 20
        // tumor bases count for depth and none for quality 20.
        c["chr1"][410] = {19, 20, 19, 20};
        c["chr1"][412] = {20, 20, 0, 20};
        set(500, 520, 0, 0);
        set(600, 640, 1, 1);
        // Overlapping mates count once, as 1 in the range above; where they disagree, the sample's
        // count falls to 0.
        c["chr1"][615] = {0, 1, 0, 1};
        c["chr1"][620] = {0, 1, 0, 1};
        c["chr1"][625] = {1, 0, 1, 0};
        set(50, 70, 1, 0, "chr2");
        return c;
    }

    // The track the hand counts give, value by value.
    static std::string expectedTrack(const std::string& which)
    {
        // The calculators are the algo's own, so the power track checks the depths and the choice
        // of threshold, not the power formula. The float casts repeat the single-precision
        // defaults, which the expected digits depend on.
        TumorPowerCalc tumor;
        tumor.init(1024, static_cast<double>(0.001f), static_cast<double>(0.02f), static_cast<double>(6.3f),
                   static_cast<double>(0.3f), 1.0);
        NormalPowerCalc normal, dbsnpNormal;
        normal.init(1024, static_cast<double>(0.001f), static_cast<double>(2.2f));
        // Sites known to dbSNP alone use the higher normal threshold of 5.5 in place of 2.2.
        dbsnpNormal.init(1024, static_cast<double>(0.001f), static_cast<double>(5.5f));
        std::string text = "track type=wiggle_0 name=SomaticCoverage\n";
        for (const auto& [contig, positions] : handCounts()) {
            // No position equals -1, so the first one of each contig starts a new block.
            int next = -1;
            for (const auto& [p, c] : positions) {
                // A gap needs a new fixedStep line: after 159 the next position is 190, so a block
                // starts there, written as start=191 because wiggle is 1-based.
                if (p != next)
                    text += "fixedStep chrom=" + contig + " start=" + std::to_string(p + 1) + " step=1\n";
                next = p + 1;
                // dbSNP only at 305; dbSNP and COSMIC at 310.
                const bool dbsnpOnly = contig == "chr1" && p == 305;
                char buf[64];
                if (which == "std") {
                    // At 305 the depths are 14 and 8, enough elsewhere, but a normal depth of 19
                    // is needed there, so the value is 0. At 310 COSMIC lifts that demand and the
                    // value is 1.
                    const bool covered = c.nd >= (dbsnpOnly ? 19 : 8) && c.td > 13;
                    text += covered ? "1\n" : "0\n";
                } else if (which == "q20") {
                    // Both samples need 20 bases of quality 20, which holds from 400 to 414 except
                    // at 410, with 19 in the tumor, and at 412, with none.
                    text += c.tq20 >= 20 && c.nq20 >= 20 ? "1\n" : "0\n";
                } else if (which == "power") {
                    // The chance of power in the tumor times that in the normal, the latter by the
                    // threshold that fits the site.
                    std::snprintf(buf, sizeof buf, "%.6f\n",
                                  tumor.power(c.td) * (dbsnpOnly ? dbsnpNormal : normal).power(c.nd));
                    text += buf;
                } else {
                    text += std::to_string(which == "td" ? c.td : c.nd) + "\n";
                }
            }
        }
        return text;
    }

    // The file names are the track names expectedTrack() takes, which lets the tests loop over one
    // list for both.
    static std::vector<std::string> trackArgs(const std::string& dir)
    {
        return {"--stdcov_out", dir + "/std.wig", "--q20cov_out", dir + "/q20.wig", "--power_out",
                dir + "/power.wig", "--tumor_depth_out", dir + "/td.wig", "--normal_depth_out", dir + "/nd.wig"};
    }

    // driver [driver args] -r ref -i bam --algo TNsnv args
    static testutil::ProcessResult run(const std::vector<std::string>& driverArgs, const std::vector<std::string>& args,
                                       const std::string& bam = bam_)
    {
        // Driver options have to come before --algo; what follows it belongs to TNsnv.
        std::vector<std::string> all = driverArgs;
        all.insert(all.end(), {"-r", in_->file("ref.fa"), "-i", bam, "--algo", "TNsnv"});
        all.insert(all.end(), args.begin(), args.end());
        return runProcess(testutil::driverPath(), all);
    }
    // A full calling run into dir with every output.
    static testutil::ProcessResult callInto(const std::string& dir, const std::vector<std::string>& driverArgs,
                                            const std::vector<std::string>& extra = {})
    {
        // The result is not looked at, because the directory may exist already, as out_ does.
        mkdir(dir.c_str(), 0755);
        std::vector<std::string> args = {"--tumor_sample", "T", "--normal_sample", "N", "--dbsnp", dbsnp_,
                                         "--cosmic", cosmic_, "--call_stats_out", dir + "/calls.txt"};
        for (const std::string& a : trackArgs(dir))
            args.push_back(a);
        args.insert(args.end(), extra.begin(), extra.end());
        // The output is the positional argument and closes the command line, after any extra
        // options.
        args.push_back(dir + "/out.vcf.gz");
        return run(driverArgs, args);
    }

    // Shared by all tests of the suite and only read by them; each test writes to its own out_.
    static inline std::string dir_;
    static inline tnsnvtest::Inputs* in_ = nullptr;
    static inline std::vector<SamRead> reads_;
    static inline std::string bam_, dbsnp_, cosmic_, empty_;
    std::string out_;
};

TEST_F(TNsnvRun, TheFiveTracksEqualHandCounts)
{
    // One thread and default traversal. The text must match to the byte, which covers block starts
    // and number format as well as the values.
    const auto r = callInto(out_, {"-t", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* track : {"std", "q20", "power", "td", "nd"}) {
        SCOPED_TRACE(track);
        EXPECT_EQ(readFile(out_ + "/" + track + ".wig"), expectedTrack(track));
    }
}

TEST_F(TNsnvRun, VerboseWiggleStartsEveryValueWithItsOwnLine)
{
    const auto r = callInto(out_, {"--traverse_param", "200/50"}, {"--verbose_wiggle_file"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The hand-counted track with a fixedStep line before every value.
    std::string expected;
    // Keeps the track line and the values. Block lines are dropped because the verbose output has
    // far more of them than the compact text.
    for (const std::string& line : linesOf(expectedTrack("td"))) {
        if (line.rfind("fixedStep", 0) == 0)
            continue;
        expected += line + "\n";
    }
    std::string got;
    std::string contig = "chr1";
    // Serves as a flag: -1 right after a fixedStep line and 0 after any other, so two values in a
    // row fail the check below.
    int pos = 0;
    for (const std::string& line : linesOf(readFile(out_ + "/td.wig"))) {
        if (line.rfind("fixedStep", 0) == 0) {
            pos = -1;
            continue;
        }
        EXPECT_TRUE(line.rfind("track", 0) == 0 || pos == -1) << "a value without its own line: " << line;
        pos = 0;
        got += line + "\n";
    }
    EXPECT_EQ(got, expected);
}

TEST_F(TNsnvRun, OutputsAreTheSameAtAnyThreadCountAndShardSize)
{
    // The reference run for the comparison, itself checked against the hand counts only in the
    // first track test.
    ASSERT_EQ(callInto(out_ + "/base", {"-t", "1"}).status, 0);
    // Threads and traversal are varied together, because results of shards that finish in a
    // different order must still be joined in genome order.
    const std::vector<std::vector<std::string>> runs = {
        {"-t", "8"},
        {"-t", "8", "--traverse_param", "50/7"},
        {"-t", "3", "--traverse_param", "333/100"},
        {"-t", "2", "--traverse_param", "10/10"},
    };
    for (size_t k = 0; k < runs.size(); ++k) {
        SCOPED_TRACE(testing::PrintToString(runs[k]));
        const std::string dir = out_ + "/run" + std::to_string(k);
        const auto r = callInto(dir, runs[k]);
        ASSERT_EQ(r.status, 0) << r.err;
        for (const char* f : {"std.wig", "q20.wig", "power.wig", "td.wig", "nd.wig", "calls.txt"})
            EXPECT_EQ(readFile(dir + "/" + f), readFile(out_ + "/base/" + f)) << f;
        // Only the records are compared: the VCF header holds the command line and a date, which
        // differ between runs.
        const std::string body = "bcftools view -H ";
        EXPECT_EQ(testutil::shellOk(body + q(dir + "/out.vcf.gz")),
                  testutil::shellOk(body + q(out_ + "/base/out.vcf.gz")));
    }
}

TEST_F(TNsnvRun, RequestedTracksOnlyAreWritten)
{
    const std::string vcf = out_ + "/o.vcf";
    // Does not use callInto(), which would ask for every output. The known sites are still given,
    // as they change the power at 305.
    const auto r = run({}, {"--tumor_sample", "T", "--normal_sample", "N", "--dbsnp", dbsnp_, "--cosmic", cosmic_,
                            "--power_out", out_ + "/power.wig", vcf});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(out_ + "/power.wig"), expectedTrack("power"));
    // The listing is compared whole, so a track or table that was not asked for fails the test by
    // its mere presence.
    const auto names = testutil::shellOk("ls " + q(out_));
    EXPECT_EQ(names, "o.vcf\no.vcf.idx\npower.wig\n");
}

TEST_F(TNsnvRun, AHeaderOnlyRunWritesEveryHeader)
{
    // What one set of options must give: FILTER and INFO identifiers in file order, and the sample
    // columns at the end of the #CHROM line.
    struct Case {
        std::vector<std::string> extra;
        std::vector<std::string> filters;
        std::vector<std::string> info;
        std::string columns;
    };
    // With --more_info_in_vcf each rejection reason is expected as a filter of its own, after PASS
    // and REJECT.
    std::vector<std::string> allFilters = {"PASS", "REJECT"};
    allFilters.insert(allFilters.end(), tnsnvtest::kReasons.begin(), tnsnvtest::kReasons.end());
    const Case cases[] = {
        {{"--normal_sample", "N"}, {"PASS", "REJECT"}, {"DB", "MQ0", "SOMATIC", "VT"}, "T\tN"},
        {{"--normal_sample", "N", "--more_info_in_vcf"}, allFilters, {"DB", "MQ0", "NLOD", "SOMATIC", "TLOD", "VT"},
         "T\tN"},
        {{}, {"PASS", "REJECT"}, {"DB", "MQ0", "SOMATIC", "VT"}, "T"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.extra));
        // The tumor name and call table come first, since the command line is searched below for
        // exactly this order.
        std::vector<std::string> args = {"--tumor_sample", "T", "--call_stats_out", out_ + "/calls.txt"};
        for (const std::string& a : trackArgs(out_))
            args.push_back(a);
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        args.push_back(out_ + "/out.vcf.gz");
        // The reads of one sample only where a normal is not asked for.
        const auto r = run({}, args, c.columns == "T" ? in_->bam("tonly", {}, "@RG\tID:rgT\tSM:T\n") : empty_);
        ASSERT_EQ(r.status, 0) << r.err;

        const std::string header = testutil::shellOk("bcftools view -h " + q(out_ + "/out.vcf.gz"));
        EXPECT_EQ(testutil::shellOk("bcftools view -H " + q(out_ + "/out.vcf.gz")), "");
        std::vector<std::string> filters, info, format;
        std::string commandLine, reference, columns;
        // The tags are read from the raw text, since bcftools adds header lines of its own when it
        // prints one.
        const std::string raw = testutil::shellOk("zcat " + q(out_ + "/out.vcf.gz"));
        for (const std::string& line : linesOf(raw)) {
            // Cuts the identifier out of a header line: from is the length of the prefix, 13 for
            // ##FILTER=<ID= and 11 for ##INFO=<ID=, and the name ends at the first comma.
            auto id = [&](size_t from) { return line.substr(from, line.find(',') - from); };
            if (line.rfind("##FILTER=<ID=", 0) == 0)
                filters.push_back(id(13));
            else if (line.rfind("##INFO=<ID=", 0) == 0)
                info.push_back(id(11));
            else if (line.rfind("##FORMAT=<ID=", 0) == 0)
                format.push_back(id(13));
            else if (line.rfind("##QuorvaneCommandLine.TNsnv=", 0) == 0)
                commandLine = line;
            else if (line.rfind("##reference=", 0) == 0)
                reference = line;
            else if (line.rfind("#CHROM", 0) == 0)
                columns = line;
        }
        EXPECT_EQ(filters, c.filters);
        EXPECT_EQ(info, c.info);
        std::vector<std::string> formats = {"AD", "BQ", "DP", "FA", "GQ", "GT", "PL", "SS"};
        // More than two filters stands for the case with --more_info_in_vcf, which also adds three
        // FORMAT fields.
        if (c.filters.size() > 2)
            formats = {"AD", "BQ", "DP", "FA", "GQ", "GT", "PL", "RLOWBQ", "RMAPQ0", "RSC", "SS"};
        EXPECT_EQ(format, formats);
        EXPECT_TRUE(contains(commandLine, "##QuorvaneCommandLine.TNsnv=<ID=TNsnv,Version=\"quorvane-genomics-202112.05\","
                                          "Date=\""))
            << commandLine;
        EXPECT_TRUE(contains(commandLine, " --algo TNsnv --tumor_sample T --call_stats_out ")) << commandLine;
        EXPECT_EQ(reference, "##reference=file://" + in_->file("ref.fa"));
        EXPECT_EQ(columns, "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t" + c.columns);
        if (c.filters.size() > 2) {
            for (const char* d : {"ratio of low base quality < 5 \"", "ratio of mapq0 reads \"",
                                  "ratio of softclip reads \""})
                EXPECT_TRUE(contains(raw, d)) << d;
        }
        EXPECT_TRUE(contains(header, "##FILTER=<ID=REJECT,Description=\"Rejected as a confident somatic mutation\">"));

        const auto calls = linesOf(readFile(out_ + "/calls.txt"));
        // No reads means no data lines, so only the two header lines are left.
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0], "##quorvne TNsnv");
        EXPECT_EQ(calls[1].rfind("contig\tposition\tcontext\tref_allele\t", 0), 0u) << calls[1];
        // 50 tabs make 51 columns; the check of the last 25 characters then pins the names of the
        // final two.
        EXPECT_EQ(std::count(calls[1].begin(), calls[1].end(), '\t'), 50);
        EXPECT_EQ(calls[1].substr(calls[1].size() - 25), "failure_reasons\tjudgement");
        for (const char* track : {"std", "q20", "power", "td", "nd"})
            EXPECT_EQ(readFile(out_ + "/" + track + ".wig"), "track type=wiggle_0 name=SomaticCoverage\n") << track;
    }
}

TEST_F(TNsnvRun, EveryRefusalNamesItsCause)
{
    const std::string ref = in_->file("ref.fa"), out = out_ + "/o.vcf";
    const std::string driver = testutil::driverPath();
    struct Case {
        std::vector<std::string> args; // the whole command line
        std::string message;
    };
    // A command line with a reference and the BAM of samples T and N, for refusals that come from
    // the algo's own arguments. The cases about missing inputs spell out the whole line instead.
    auto calling = [&](std::vector<std::string> algo) {
        std::vector<std::string> a = {"-r", ref, "-i", bam_, "--algo", "TNsnv"};
        a.insert(a.end(), algo.begin(), algo.end());
        return a;
    };
    // Each message is looked for as part of the error output. Every case but the one under test is
    // otherwise valid in what it gives, so the message shows which check spoke.
    const Case cases[] = {
        {calling({"--tumor_sample", "T", "--no_such_option", out}), "TNsnv: unknown option \n"},
        {calling({"--tumor_sample", "T", "-x", out}), "TNsnv: unknown option \n"},
        {calling({"--tumor_sample", "T"}), "TNsnv: missing output file\n"},
        {calling({"--tumor_sample", "T", out, out_ + "/x"}), "TNsnv: extra argument after output\n"},
        {calling({"--merge", out, out_ + "/part.vcf.gz"}),
         "TNsnv: --merge must not have input reference or bam files\n"},
        {{"--algo", "TNsnv", "--merge", out}, "TNsnv: no partial files for merge\n"},
        {{"--algo", "TNsnv", "--tumor_sample", "T", out}, "TNsnv: Missing reference and bam input\n"},
        {{"-r", ref, "--algo", "TNsnv", "--tumor_sample", "T", out}, "TNsnv: Missing bam input\n"},
        {{"-i", bam_, "--algo", "TNsnv", "--tumor_sample", "T", out}, "TNsnv: Missing reference\n"},
        {calling({"--detect_pon", out}), "TNsnv: multiple tumor sample id\n"},
        {calling({"--tumor_sample", "X", "--normal_sample", "N", out}),
         "TNsnv: tumor sample SM tag \"X\" is not present in the bam file\n"},
        {calling({"--normal_sample", "N", out}), "TNsnv: tumor sample SM tag \"\" is not present in the bam file\n"},
        {calling({"--tumor_sample", "T", "--normal_sample", "X", out}),
         "TNsnv: normal sample SM tag \"X\" is not present in the bam file\n"},
        // The one sample becomes the tumor; the normal is then missing.
        {calling({"--tumor_sample", "T", "--normal_sample", "T", out}),
         "TNsnv: normal sample SM tag \"T\" is not present in the bam file\n"},
        {calling({"--tumor_sample", "T", out}), "TNsnv: the input bam file has SM tags that are not being used\n"},
        {calling({"--tumor_sample", "T", "--normal_sample", "N", "--max_alt_mapq", "300", out}),
         "TNsnv: invalid value for max_alt_mapq: 300\n"},
        {calling({"--tumor_sample", "T", "--normal_sample", "N", "--min_tumor_lod", "6.3x", out}),
         "TNsnv: invalid value for min_tumor_lod: 6.3x\n"},
        {calling({"--tumor_sample", "T", "--normal_sample", "N", "--read_flag_mask", "bogus", out}),
         "read_flag_mask: Invalid value \"bogus\""},
        {calling({"--tumor_sample", "T", "--normal_sample", "N", "--call_stats_out", out_ + "/no/dir/c.txt", out}),
         "TNsnv: failed to open output file " + out_ + "/no/dir/c.txt: No such file or directory\n"},
        {{"--algo", "TNsnv", "--merge", "--merge_txt", out, out_ + "/missing.txt"},
         "TNsnv: Failed to open file " + out_ + "/missing.txt, No such file or directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const auto r = runProcess(driver, c.args);
        EXPECT_NE(r.status, 0);
        // runProcess() results of 1000 and above stand for death by a signal, which must not pass
        // as a refusal.
        EXPECT_LT(r.status, 1000) << "died of a signal\n" << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        // All cases share out_, so a refusal must come before any output is left behind, even
        // where opening a second output is what fails.
        EXPECT_EQ(testutil::shellOk("ls " + q(out_)), "") << "a refused run left files";
    }
}

TEST_F(TNsnvRun, ReadGroupsOfOneSampleAreOneSample)
{
    // rgT and rgT2 are both sample T; with detect_pon the one sample is the
    // tumor, without a name given.
    const auto tumorOnly = in_->bam("tpon", {in_->read("a", 0, "rgT", 10, 20), in_->read("b", 0, "rgT2", 12, 20)},
                                    "@RG\tID:rgT\tSM:T\n@RG\tID:rgT2\tSM:T\n");
    struct Case {
        std::vector<std::string> args;
        std::string bam;
    };
    // In the last two cases the name X is in no read group, so the runs succeed only if the later
    // of --tumor_sample and --pon_sample decides.
    const Case cases[] = {
        {{"--tumor_sample", "T", "--normal_sample", "N"}, bam_},
        {{"--detect_pon"}, tumorOnly},
        {{"--pon_sample", "X", "--tumor_sample", "T"}, tumorOnly},
        {{"--tumor_sample", "X", "--pon_sample", "T"}, tumorOnly},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        std::vector<std::string> args = c.args;
        // Each case overwrites td.wig, so the check after the loop sees the last one. Reads over
        // [10, 30) and [12, 32) from two read groups give depths 1, 1, 2 from position 10, which
        // is start=11.
        args.insert(args.end(), {"--tumor_depth_out", out_ + "/td.wig", out_ + "/o.vcf"});
        const auto r = run({}, args, c.bam);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string header = readFile(out_ + "/o.vcf");
        // Ends at T, so it fits the header with a normal column and the one without.
        EXPECT_TRUE(contains(header, "\tFORMAT\tT")) << header;
    }
    // Both read groups' bases count for the tumor.
    EXPECT_TRUE(contains(readFile(out_ + "/td.wig"), "fixedStep chrom=chr1 start=11 step=1\n1\n1\n2\n"));
}

TEST_F(TNsnvRun, MergeJoinsPartialOutputsInOrder)
{
    // Call-statistics tables: the two header lines once, every data line
    // in order; a file of two lines or fewer adds nothing.
    const std::string head = "##quorvne TNsnv\ncontig\tposition\n";
    const std::vector<std::pair<std::string, std::string>> parts = {
        {"p1.txt", head + "chr1\t5\n"}, {"p2.txt", head}, {"p3.txt", head + "chr1\t9\nchr2\t1\n"}, {"p4.txt", "x\n"}};
    // Merging takes no -r or -i. The output is the value of --merge_txt and the positional
    // arguments after it are the partial files, joined in the order given.
    std::vector<std::string> args = {"--algo", "TNsnv", "--merge", "--merge_txt", out_ + "/m.txt"};
    for (const auto& [name, text] : parts) {
        FILE* f = std::fopen((out_ + "/" + name).c_str(), "w");
        std::fputs(text.c_str(), f);
        std::fclose(f);
        args.push_back(out_ + "/" + name);
    }
    auto r = runProcess(testutil::driverPath(), args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(out_ + "/m.txt"), head + "chr1\t5\nchr1\t9\nchr2\t1\n");
    // The reported size must be that of the finished file.
    EXPECT_TRUE(contains(r.err, "output file size: " + std::to_string(readFile(out_ + "/m.txt").size()) + "\n"))
        << r.err;

    // VCFs: partial runs over each contig, appended whole.
    std::vector<std::string> vcfs;
    for (const char* contig : {"chr1", "chr2"}) {
        const std::string part = out_ + "/" + contig + ".vcf.gz";
        // These parts hold headers only, as the merged file is expected to have no records. They
        // come from different --shard arguments, which must not count as a difference of headers.
        r = run({"--shard", contig}, {"--tumor_sample", "T", "--normal_sample", "N", part});
        ASSERT_EQ(r.status, 0) << r.err;
        vcfs.push_back(part);
    }
    r = runProcess(testutil::driverPath(), {"--algo", "TNsnv", "--merge", out_ + "/m.vcf.gz", vcfs[0], vcfs[1]});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testutil::shellOk("bcftools view -H " + q(out_ + "/m.vcf.gz")), "");
    EXPECT_TRUE(contains(testutil::shellOk("bcftools view -h " + q(out_ + "/m.vcf.gz")), "\tFORMAT\tT\tN\n"));
    EXPECT_TRUE(contains(r.err, "output file size: ")) << r.err;

    // A partial file whose header differs is refused.
    const std::string other = out_ + "/other.vcf.gz";
    // --more_info_in_vcf adds FILTER, INFO and FORMAT lines, so this header cannot match that of
    // the first part.
    r = run({"--shard", "chr2"}, {"--tumor_sample", "T", "--normal_sample", "N", "--more_info_in_vcf", other});
    ASSERT_EQ(r.status, 0) << r.err;
    r = runProcess(testutil::driverPath(), {"--algo", "TNsnv", "--merge", out_ + "/m2.vcf.gz", vcfs[0], other});
    EXPECT_NE(r.status, 0);
    struct stat st;
    // A stat() that fails means the path does not exist, so no output was left, not even an empty
    // one.
    EXPECT_NE(stat((out_ + "/m2.vcf.gz").c_str(), &st), 0) << "a refused merge left its output";
}

TEST_F(TNsnvRun, TheRunReportsTheVcfSize)
{
    // The size is taken from the compressed file on disk after the driver has exited, so the
    // number reported must include everything written up to the close.
    const auto r = callInto(out_, {});
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(stat((out_ + "/out.vcf.gz").c_str(), &st), 0);
    EXPECT_TRUE(contains(r.err, "output file size: " + std::to_string(st.st_size) + "\n")) << r.err;
}

} // namespace
