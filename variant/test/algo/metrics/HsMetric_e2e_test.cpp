// End-to-end runs of the driver with HsMetricAlgo: on-target bases checked
// against samtools depth over the targets, tables that do not depend on the
// thread count or the shard and window sizes, the bait-set name and design
// efficiency of a baits-only run, and the command-line errors.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "driver_run_fixture.h"

using metricstest::body;
using metricstest::q;
using testutil::contains;
using testutil::readFile;
using testutil::runProcess;
using testutil::shellOut;
constexpr auto sh = &testutil::shellOk;

namespace {

// Column name -> value of the summary line of an output file.
std::map<std::string, std::string> summaryOf(const std::string& text)
{
    // Without rows the map is empty, so a lookup gives an empty string and std::stol on it throws:
    // a run without a table cannot pass as one with zeros.
    const auto rows = metricstest::rowsOf(text);
    return rows.empty() ? std::map<std::string, std::string>{} : rows[0];
}

// A reference of two contigs, a sorted and indexed BAM made with a fixed
// seed (pairs whose mates overlap or start together, duplicates,
// supplementary, secondary and QC-failed records, low mapping and base
// qualities, indels, unmapped pairs), targets as a BED file and baits, wider,
// as a Picard-style interval list.
class HsMetricRun : public metricstest::DriverRun<struct HsMetricRunTag> {
protected:
    static constexpr int kLen1 = 30000, kLen2 = 8000;

    // Runs once per suite, not per test. Without samtools it returns before dir_ is set and no
    // input is made.
    static void SetUpTestSuite()
    {
        int st = -1;
        shellOut("samtools --version >/dev/null 2>&1", &st);
        if (st != 0)
            return;
        dir_ = testutil::scratchDir("hsmetrics");
        std::mt19937 rng(5021);
        // Takes the raw generator output modulo n, because the standard fixes the sequence of
        // mt19937 but not that of the distributions. All data come from this one stream, so
        // adding, dropping or moving a call changes everything drawn after it. n must not be 0.
        auto pick = [&](uint32_t n) { return static_cast<int>(rng() % n); };
        {
            std::ofstream fa(dir_ + "/ref.fa");
            // The eleven letters hold four A and three T, so about 64% of the reference is A or T.
            // Lines have 60 bases, as samtools faidx needs equal lines except for the last; a
            // contig ending on a full line still gets just one line break.
            for (auto [name, len] : {std::pair<const char*, int>{"c1", kLen1}, {"c2", kLen2}}) {
                fa << '>' << name << '\n';
                for (int i = 0; i < len; ++i)
                    fa << "ACGTACGTTAA"[pick(11)] << ((i + 1) % 60 == 0 || i + 1 == len ? "\n" : "");
            }
        }
        std::ostringstream bed, baits;
        baits << "@HD\tVN:1.6\n@SQ\tSN:c1\tLN:" << kLen1 << "\n@SQ\tSN:c2\tLN:" << kLen2 << '\n';
        for (auto [name, len, n] : {std::tuple<const char*, int, int>{"c1", kLen1, 16}, {"c2", kLen2, 5}}) {
            for (int i = 0; i < n; ++i) {
                // Each target has a slot of len / n bases, 1875 on c1 and 1600 on c2. The 500 held
                // back exceed the longest target, 379 bases, plus the widening of the baits, so
                // neither targets nor baits of neighbouring slots overlap.
                const int start = i * (len / n) + pick(len / n - 500);
                const int end = start + 80 + pick(300);
                bed << name << '\t' << start << '\t' << end << "\tt" << i << '\n';
                // Interval lists are 1-based with an inclusive end, BED is 0-based half-open:
                // hence start + 1, while end stays as it is. The bait then begins 21 to 60 bases
                // before the target and ends 0 to 59 after it.
                baits << name << '\t' << start + 1 - 60 + pick(40) << '\t' << end + pick(60) << "\t+\tb"
                      << i << '\n';
            }
        }
        std::ofstream(dir_ + "/targets.bed") << bed.str();
        std::ofstream(dir_ + "/baits.interval_list") << baits.str();

        std::ostringstream sam;
        sam << "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:c1\tLN:" << kLen1 << "\n@SQ\tSN:c2\tLN:" << kLen2
            << "\n@RG\tID:rg\tSM:s\tLB:lib\n";
        // Appends one SAM line. The bases are random and unrelated to the reference, which is
        // enough for counting depth. pos and mpos are 1-based, as SAM wants them.
        auto record = [&](const std::string& name, int flag, const char* contig, int pos, int len,
                          const char* mateContig, int mpos, int mapq) {
            std::string seq, qual, cigar = std::to_string(len) + "M";
            for (int i = 0; i < len; ++i) {
                seq += "ACGT"[pick(4)];
                // One base in eight gets a quality of 0 to 19, the others 20 to 40, so the limit
                // of 20 in the depth comparison has bases on both sides. 33 is the offset of SAM
                // quality characters.
                qual += static_cast<char>(33 + (pick(8) == 0 ? pick(20) : 20 + pick(21)));
            }
            // Every CIGAR must use up exactly len read bases, or the record is invalid: 15M4I
            // leaves len - 19, while the 3 deleted bases of 20M3D use none and leave len - 20. The
            // limit of 40 keeps the last length positive.
            const int shape = pick(12);
            if (len > 40 && shape == 0)
                cigar = "20M3D" + std::to_string(len - 20) + "M";
            else if (len > 40 && shape == 1)
                cigar = "15M4I" + std::to_string(len - 19) + "M";
            else if (len > 40 && shape == 2)
                cigar = "5S" + std::to_string(len - 5) + "M";
            const bool unmapped = flag & 0x4;
            sam << name << '\t' << flag << '\t' << contig << '\t' << pos << '\t' << (unmapped ? 0 : mapq)
                << '\t' << (unmapped ? "*" : cigar) << '\t' << mateContig << '\t' << mpos << "\t0\t"
                << seq << '\t' << qual << "\tRG:Z:rg\n";
        };
        int serial = 0;
        for (int i = 0; i < 4000; ++i) {
            const bool first = pick(10) < 7;
            const char* contig = first ? "c1" : "c2";
            // No read starts in the last 399 bases. A mate starts at most 149 further on and spans
            // at most 103 bases with a deletion, so it ends no later than pos + 251, inside the
            // contig.
            const int pos = 1 + pick((first ? kLen1 : kLen2) - 400);
            const int len = 30 + pick(71);
            const int mapq = pick(10) == 0 ? 15 : 60;
            const std::string name = "r" + std::to_string(serial++);
            switch (pick(10)) {
            case 0: case 1:
                record(name, pick(2) ? 0x10 : 0, contig, pos, len, "*", 0, mapq);
                break;
            case 2: case 3: case 4: case 5: case 6: {
                // Mates lie 0 to 149 bases apart and are 30 to 100 bases long, so some pairs
                // overlap and others do not; equal starts, a case of their own when clipping, are
                // made more frequent.
                const int mpos = pick(5) == 0 ? pos : pos + pick(150);
                const int dup = pick(8) == 0 ? 0x400 : 0;
                // 0x63 is the first mate of a proper pair with its mate reversed, 0x93 the
                // reversed second one. Both carry the same duplicate bit, as a pair is marked as a
                // whole.
                record(name, 0x63 | dup, contig, pos, len, "=", mpos, mapq);
                record(name, 0x93 | dup, contig, mpos, 30 + pick(71), "=", pos, mapq);
                break;
            }
            case 7: {
                static const int flags[] = {0x200, 0x100, 0x800, 0x400, 0x810};
                record(name, flags[pick(5)], contig, pos, len, "*", 0, mapq);
                break;
            }
            case 8: // one mate unmapped, placed at the other
                record(name, 0x49, contig, pos, len, "=", pos, mapq);
                // The unmapped mate carries the contig and position of the mapped one, so
                // coordinate sorting keeps it among the mapped reads.
                record(name, 0x85, contig, pos, len, "=", pos, mapq);
                break;
            default:
                record(name, 0x4d, "*", 0, len, "*", 0, 0);
                record(name, 0x8d, "*", 0, len, "*", 0, 0);
            }
        }
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before samtools reads it.
        std::ofstream(dir_ + "/reads.sam") << sam.str();
        // Indexing needs a coordinate-sorted BAM, so the sort comes first. The index is the last
        // file made, and it is the one SetUp names.
        sh("cd " + q(dir_) + " && samtools faidx ref.fa && samtools sort -o reads.bam reads.sam "
           "2>/dev/null && samtools index reads.bam");
    }

    void SetUp() override { startTest("reads.bam.bai", "samtools"); }

    // driver -r ref -i bam [driver] --algo HsMetricAlgo [options] out
    testutil::ProcessResult run(const std::vector<std::string>& driver,
                                const std::vector<std::string>& options, const std::string& out)
    {
        std::vector<std::string> args = {"-r", dir_ + "/ref.fa", "-i", dir_ + "/reads.bam"};
        args.insert(args.end(), driver.begin(), driver.end());
        // Driver options have to stand before --algo and those of the algorithm after it, with the
        // output path last.
        args.insert(args.end(), {"--algo", "HsMetricAlgo"});
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(out);
        return runProcess(testutil::driverPath(), args);
    }
    std::vector<std::string> design() const
    {
        return {"--targets_list", dir_ + "/targets.bed", "--baits_list",
                dir_ + "/baits.interval_list"};
    }

};

TEST_F(HsMetricRun, OnTargetBasesEqualSamtoolsDepth)
{
    std::vector<std::string> options = design();
    // samtools depth counts both mates where they overlap, so clipping is off for this comparison.
    // By default it also skips unmapped, secondary, QC-failed and duplicate records but counts
    // supplementary ones, as the metric does for target bases.
    options.insert(options.end(), {"--clip_overlapping_reads", "FALSE"});
    const auto r = run({"-t", "4"}, options, out_ + "/hs.txt");
    ASSERT_EQ(r.status, 0) << r.err;
    auto s = summaryOf(readFile(out_ + "/hs.txt"));
    const std::string depth = sh("samtools depth -q 20 -Q 20 -b " + q(dir_ + "/targets.bed") + " " +
                                 q(dir_ + "/reads.bam") + " | awk '{ n += $3 } END { print n }'");
    // awk ends its sum with a line break, hence the one added here.
    EXPECT_EQ(s["ON_TARGET_BASES"] + "\n", depth);
    // Guards against an agreement on next to nothing.
    EXPECT_GT(std::stol(s["ON_TARGET_BASES"]), 10000);
    EXPECT_EQ(s["BAIT_SET"], "baits");
    // Clipping overlapping mates takes bases off the targets.
    const auto c = run({"-t", "4"}, design(), out_ + "/clipped.txt");
    ASSERT_EQ(c.status, 0) << c.err;
    auto clipped = summaryOf(readFile(out_ + "/clipped.txt"));
    EXPECT_LT(std::stol(clipped["ON_TARGET_BASES"]), std::stol(s["ON_TARGET_BASES"]));
    EXPECT_NE(clipped["PCT_EXC_OVERLAP"], "0");
    EXPECT_EQ(s["PCT_EXC_OVERLAP"], "0");
}

// A suite of its own, so the inherited set-up runs again for it; the fixed seed gives the same
// reads.
class HsMetricThreads : public HsMetricRun,
                        public testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(HsMetricThreads, TablesEqualThoseOfOneThread)
{
    std::vector<std::string> options = design();
    options.insert(options.end(), {"--coverage_cap", "30"});
    const auto one = run({"-t", "1"}, options, out_ + "/one.txt");
    ASSERT_EQ(one.status, 0) << one.err;
    const auto many = run(GetParam(), options, out_ + "/many.txt");
    ASSERT_EQ(many.status, 0) << many.err;
    const std::string a = body(readFile(out_ + "/one.txt"));
    // The tables are compared as text, so even the last printed digit of a ratio must not depend
    // on how the work was split.
    EXPECT_EQ(body(readFile(out_ + "/many.txt")), a);
    // The summary, an empty line, 31 histogram lines and an empty line.
    EXPECT_EQ(std::count(a.begin(), a.end(), '\n'), 2 + 1 + 1 + 31 + 1);
    // Shows that pairs and duplicates reached the library estimate; a zero in both runs would make
    // the comparison above say little.
    EXPECT_NE(summaryOf(readFile(out_ + "/one.txt"))["HS_LIBRARY_SIZE"], "0");
}

INSTANTIATE_TEST_SUITE_P(ThreadsShardsWindows, HsMetricThreads,
                         testing::Values(std::vector<std::string>{"-t", "8"},
                                         std::vector<std::string>{"-t", "8", "--traverse_param",
                                                                  "1000/100"},
                                         std::vector<std::string>{"-t", "3", "--traverse_param",
                                                                  "2500/97"}));

TEST_F(HsMetricRun, BaitsOnlyServeAsTargets)
{
    // A dot in a directory name does not cut the bait-set name.
    sh("mkdir -p " + q(out_ + "/panel.v2") + " && cp " + q(dir_ + "/baits.interval_list") + " " +
       q(out_ + "/panel.v2/mybaits"));
    // With baits alone the same intervals serve as both sets, hence an efficiency of 1 and equal
    // territories. Cutting the path at its last dot would give a name ending in "panel" instead of
    // "mybaits".
    const auto r = run({}, {"--baits_list", out_ + "/panel.v2/mybaits"}, out_ + "/hs.txt");
    ASSERT_EQ(r.status, 0) << r.err;
    auto s = summaryOf(readFile(out_ + "/hs.txt"));
    EXPECT_EQ(s["BAIT_SET"], "mybaits");
    EXPECT_EQ(s["BAIT_DESIGN_EFFICIENCY"], "1");
    EXPECT_EQ(s["BAIT_TERRITORY"], s["TARGET_TERRITORY"]);
    EXPECT_EQ(s["GENOME_SIZE"], std::to_string(kLen1 + kLen2));
    EXPECT_EQ(readFile(out_ + "/hs.txt").rfind("#QuorvaneCommandLine: ", 0), 0u);
}

TEST_F(HsMetricRun, CommandLineErrors)
{
    const std::string out = out_ + "/x.txt";
    std::ofstream(out_ + "/regions.txt") << "c1:100-200\nc2:5-50\n";
    std::ofstream(out_ + "/other.bed") << "c9\t10\t100\n";
    const std::string targets = dir_ + "/targets.bed";
    // The messages are matched to the line break, including the space before it in the true/false
    // one. 65536 is there because it would turn into 0 if cut to 16 bits before the range check.
    const struct {
        std::vector<std::string> options;
        int status;
        std::string message;
    } cases[] = {
        {{"--foo"}, 1, "HsMetricAlgo: invalid option ?\n"},
        {{"--clip_overlapping_reads", "yes"}, 1,
         "HsMetricAlgo: clip_overlapping_reads possible values: {true, false} \n"},
        {{"--coverage_cap", "0"}, 1, "HsMetricAlgo: coverage_cap 0 is out of range [1, 32767]\n"},
        {{"--coverage_cap", "65536"}, 1,
         "HsMetricAlgo: coverage_cap 65536 is out of range [1, 32767]\n"},
        {{"--coverage_cap", "abc"}, 1, "HsMetricAlgo: invalid value for coverage_cap: abc\n"},
        {{}, 1, "HsMetricAlgo: missing options --targets_list and --baits_list\n"},
        {{"--targets_list", out_ + "/none.bed"}, 1,
         "HsMetricAlgo: cannot open interval list file " + out_ + "/none.bed\n"},
        {{"--targets_list", targets, "--baits_list", out_ + "/regions.txt"}, 1,
         "HsMetricAlgo: invalid interval list file " + out_ + "/regions.txt\n"},
        {{"--targets_list", out_ + "/other.bed", "--baits_list", targets}, 1,
         "HsMetricAlgo: the contigs in target list don't match the reference\n"},
        {{"--targets_list", targets, "--baits_list", out_ + "/other.bed"}, 1,
         "HsMetricAlgo: the contigs in baits list don't match the reference\n"},
    };
    for (const auto& c : cases) {
        const auto r = run({}, c.options, out);
        EXPECT_EQ(r.status, c.status) << c.message << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << c.message << r.err;
    }
    // All options are valid here, so the run gets as far as opening the output, which fails for
    // lack of the directory.
    auto r = run({}, {"--targets_list", targets}, out_ + "/no/such/dir/x.txt");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "HsMetricAlgo: cannot open file " + out_ +
                                    "/no/such/dir/x.txt, No such file or directory\n"))
        << r.err;
    // Calls the driver directly, because run() always appends an output path.
    r = runProcess(testutil::driverPath(), {"-r", dir_ + "/ref.fa", "-i", dir_ + "/reads.bam",
                                            "--algo", "HsMetricAlgo", "--targets_list", targets});
    EXPECT_TRUE(contains(r.err, "HsMetricAlgo: missing output file\n")) << r.err;
    // No output was left behind.
    EXPECT_EQ(sh("ls -A " + q(out_)), "other.bed\nregions.txt\n");
}

TEST_F(HsMetricRun, HelpPrintsUsageAndOptions)
{
    // The help text goes to standard error, yet the exit status is 0.
    const auto r = runProcess(testutil::driverPath(), {"--help", "algo", "HsMetricAlgo"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.err, "Usage for HsMetricAlgo:\n  driver -i input.bam -r reference.fasta "
                                "[driver_options] \\\n         --algo HsMetricAlgo --targets_list "
                                "targets --baits_list baits \\\n         hs_metrics.txt\n\n"
                                "Options for HsMetricAlgo:\n      --targets_list"))
        << r.err;
    EXPECT_TRUE(contains(r.err, "--coverage_cap")) << r.err;
}

} // namespace
