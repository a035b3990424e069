// End-to-end runs of the driver with MeanQualityByCycle and QualDistribution:
// tables checked against a small script over samtools view of the same BAM,
// whatever the thread count, shard and window sizes and intervals; the
// bundled example set checked against samtools stats; the command-line
// errors and their exit codes.

#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "driver/run_process.h"
#include "test_util.h"

using testutil::contains;
using testutil::readFile;
using testutil::runProcess;
using testutil::shellOut;
// Used where a command's output is needed or compared; the samtools probes and the cleanup go
// through shellOut.
constexpr auto sh = &testutil::shellOk;

namespace {

// One shell word.
std::string q(const std::string& text)
{
    // Needed for paths spliced into a shell command string. The arguments of runProcess are
    // separate words already and are passed as they are.
    return testutil::quoted(text);
}

// The tables both algos should write, from samtools view text on stdin:
// secondary, supplementary and QC-failed records and the reads named bad*
// (malformed: they end past their contig) left out; no-call bases left out
// of the quality histogram; reads without qualities add no base.
const char kExpectScript[] = R"AWK(
function bit(f, b) { return int(f / b) % 2 }
BEGIN { for (i = 33; i < 127; i++) ord[sprintf("%c", i)] = i - 33 }
$1 ~ /^bad/ { next }
{
    f = $2 + 0
    if (bit(f, 512) || bit(f, 256) || bit(f, 2048)) next
    seq = $10; qual = $11
    if (qual == "*" || seq == "*") next
    L = length(seq)
    if (L > n) n = L
    second = bit(f, 1) && bit(f, 128); rev = bit(f, 16)
    for (k = 0; k < L; k++) {
        qq = ord[substr(qual, k + 1, 1)]
        i = rev ? L - 1 - k : k
        if (second) { ss[i] += qq; sc[i]++; anySecond = 1 } else { fs[i] += qq; fc[i]++ }
        b = substr(seq, k + 1, 1)
        if (b != "N" && b != "n" && b != ".") h[qq]++
    }
}
function mean(s, c) { return c ? sprintf("%f", s / c) : "nan" }
END {
    if (table == "mq") {
        print "CYCLE\tMEAN_QUALITY"
        for (i = 0; i < n; i++) print (i + 1) "\t" mean(fs[i], fc[i])
        if (anySecond) for (i = 0; i < n; i++) print (n + i + 1) "\t" mean(ss[i], sc[i])
    } else {
        print "QUALITY\tCOUNT_OF_Q"
        for (i = 0; i < 128; i++) if (h[i]) print i "\t" h[i]
    }
    print ""; print ""; print ""
}
)AWK";

// Text after the first line.
std::string body(const std::string& text)
{
    // The first line repeats the command line, which differs between runs and from the script's
    // output, so comparisons start after it. Text without a newline gives an empty body.
    const size_t nl = text.find('\n');
    return nl == std::string::npos ? "" : text.substr(nl + 1);
}

std::string firstLine(const std::string& text)
{
    // Without a newline find returns npos, and the whole text is the first line.
    return text.substr(0, text.find('\n'));
}

// A reference of two contigs and a sorted, indexed BAM of reads made with a
// fixed seed: single reads and pairs of many lengths, reverse reads, second
// reads longer than any first read, no-call bases, reads without qualities,
// QC-failed, secondary, supplementary and duplicate records, placed and
// unplaced unmapped reads, and reads that end past their contig. Every
// window and shard edge of the runs below has reads across it.
class QualityMetricsRun : public testing::Test {
protected:
    // Random reads start at least 400 bases before the contig end. The farthest reach is 149 bases
    // to the mate plus its 120 bases, so only the bad* reads run past the end.
    static constexpr int kLen1 = 30000, kLen2 = 8000;

    // Runs once per test suite, so each suite built on this fixture makes its own copy of the
    // files and stores the paths in the shared statics. Without samtools it returns early with
    // dir_ still empty in the first suite, which SetUp takes as the sign to skip.
    static void SetUpTestSuite()
    {
        int st = -1;
        shellOut("samtools --version >/dev/null 2>&1", &st);
        if (st != 0)
            return;
        dir_ = testutil::scratchDir("qualmetrics");
        ref_ = dir_ + "/ref.fa";
        bam_ = dir_ + "/reads.bam";
        std::mt19937 rng(20261214);
        // Gives a value from 0 to n - 1, so n must not be 0. The engine's sequence is fixed by the
        // C++ standard, while the results of the standard distributions are not.
        auto pick = [&](uint32_t n) { return static_cast<int>(rng() % n); };
        {
            // The inner block closes the file, so its last bytes are on disk before samtools
            // indexes it.
            std::ofstream fa(ref_);
            for (auto [name, len] : {std::pair<const char*, int>{"c1", kLen1}, {"c2", kLen2}}) {
                fa << '>' << name << '\n';
                // The .fai index needs lines of equal length apart from a contig's last one. The
                // second half of the condition ends that last line: c2 has 8000 bases and leaves
                // 20 after 133 full lines.
                for (int i = 0; i < len; ++i)
                    fa << "ACGT"[pick(4)] << ((i + 1) % 60 == 0 || i + 1 == len ? "\n" : "");
            }
        }
        std::ostringstream sam;
        // The records are written in the order they are made, hence SO:unsorted; samtools sort
        // puts them in coordinate order later.
        sam << "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:c1\tLN:" << kLen1 << "\n@SQ\tSN:c2\tLN:" << kLen2
            << "\n@RG\tID:rg\tSM:s\tLB:lib\n";
        // Counts up once per round of the loop below, so each single read or pair has a name of
        // its own and the two mates share one.
        int serial = 0;
        // Appends one SAM line. pos and mpos are 1-based, a mapped read is one M operation over
        // its whole length, and an unmapped one gets mapping quality 0 and no CIGAR. A negative
        // fixedQual means random qualities.
        auto record = [&](const std::string& name, int flag, const char* contig, int pos, int len,
                          const char* mateContig, int mpos, int fixedQual = -1, bool noQual = false) {
            std::string seq, qual;
            for (int i = 0; i < len; ++i) {
                seq += pick(30) == 0 ? 'N' : "ACGT"[pick(4)];
                // Random qualities run from 5 to 41, so a fixed quality of 3 can be told apart in
                // the tables.
                qual += static_cast<char>(33 + (fixedQual >= 0 ? fixedQual : 5 + pick(37)));
            }
            const bool unmapped = flag & 0x4;
            sam << name << '\t' << flag << '\t' << contig << '\t' << pos << "\t"
                << (unmapped ? 0 : 60) << '\t' << (unmapped ? "*" : std::to_string(len) + "M")
                << '\t' << mateContig << '\t' << mpos << "\t0\t" << seq << '\t'
                << (noQual ? "*" : qual) << "\tRG:Z:rg\n";
        };
        for (int i = 0; i < 900; ++i) {
            const bool first = pick(10) < 7;
            const char* contig = first ? "c1" : "c2";
            const int pos = 1 + pick((first ? kLen1 : kLen2) - 400);
            // Lengths run from 20 to 90, the upper bound that the longer second reads are meant to
            // exceed.
            const int len = 20 + pick(71);
            const std::string name = "r" + std::to_string(serial++);
            // Out of ten draws, four give a single read, four a mapped pair, one a record with a
            // special flag and one a half-mapped pair.
            switch (pick(10)) {
            case 0: case 1: case 2: case 3:
                // About one single read in 40 has * for its qualities and must add no base to
                // either table.
                record(name, pick(2) ? 0x10 : 0, contig, pos, len, "*", 0, -1, pick(40) == 0);
                break;
            case 4: case 5: case 6: case 7: {
                // The mate starts 0 to 149 bases further on, so the two reads may overlap or fall
                // into different shards.
                const int mpos = pos + pick(150);
                // About one second read in seven has 120 bases. First reads stop at 90, so cycles
                // 91 to 120 hold second reads only and their first-read means are nan.
                const int len2 = pick(7) == 0 ? 120 : 20 + pick(71);
                // 0x63 is a properly paired first read with its mate reversed, and 0x93 the
                // matching reversed second read.
                record(name, 0x63, contig, pos, len, "=", mpos);
                record(name, 0x93, contig, mpos, len2, "=", pos);
                break;
            }
            case 8: {
                // QC-failed, secondary, supplementary, duplicate, and QC-failed on the reverse
                // strand. The script skips these except for the duplicate, which counts like any
                // other read.
                static const int flags[] = {0x200, 0x100, 0x800, 0x400, 0x210};
                record(name, flags[pick(5)], contig, pos, len, "*", 0);
                break;
            }
            default: // a pair with one read unmapped, placed at its mate
                // 0x49 is a mapped first read whose mate is unmapped; 0x85 is that mate, unmapped
                // itself but given the same contig and position, so it sorts next to the first
                // read.
                record(name, 0x49, contig, pos, len, "=", pos);
                record(name, 0x85, contig, pos, len, "=", pos);
            }
        }
        for (int i = 0; i < 25; ++i) {
            const std::string name = "u" + std::to_string(i);
            // 0x4d and 0x8d mark both reads of the pair as unmapped. With no contig they end up
            // after the placed reads; 25 pairs make the 50 records the whole-run test asks for.
            record(name, 0x4d, "*", 0, 30 + pick(60), "*", 0);
            record(name, 0x8d, "*", 0, 30 + pick(60), "*", 0);
        }
        // Edge cases of the interval runs: one read before the first
        // interval overlapping it, one in the gap overlapping the second.
        record("before", 0, "c1", 951, 90, "*", 0);
        // Covers 5021 to 5110 and so reaches ten bases into the interval that starts at 5101. The
        // read before it covers 951 to 1040 and reaches 40 bases into the one at 1001.
        record("gap", 0x10, "c1", 5021, 90, "*", 0);
        // Quality 3 nowhere else: these must never be counted.
        record("bad1", 0, "c2", kLen2 - 19, 50, "*", 0, 3);
        // Starts at 29991 and would end at 30030 on a contig of 30000 bases; bad1 would end at
        // 8030 on one of 8000.
        record("bad2", 0x10, "c1", kLen1 - 9, 40, "*", 0, 3);
        {
            // As with the reference, the block closes the file before samtools reads it.
            std::ofstream out(dir_ + "/reads.sam");
            out << sam.str();
        }
        // The index can only be built from a coordinate-sorted BAM, so the sort comes first, and
        // && stops the chain at the first failing step.
        sh("cd " + q(dir_) + " && samtools faidx ref.fa && samtools sort -o reads.bam reads.sam "
           "2>/dev/null && samtools index reads.bam");
    }

    static void TearDownTestSuite()
    {
        if (!dir_.empty())
            shellOut("rm -rf " + q(dir_));
    }

    // The .bai is the last file the setup makes, so finding it means the whole chain went through.
    void SetUp() override
    {
        struct stat s;
        if (dir_.empty() || stat((bam_ + ".bai").c_str(), &s) != 0)
            GTEST_SKIP() << "samtools not installed";
        // Each test has its own output directory, which lets some tests check that a failed run
        // left nothing in it. It is made after the skip, so a skipped test creates none.
        out_ = testutil::scratchDir("qualmetrics_run");
    }
    // GoogleTest calls this after a skip in SetUp too, when out_ is still empty and there is
    // nothing to remove.
    void TearDown() override
    {
        if (!out_.empty())
            shellOut("rm -rf " + q(out_));
    }

    // driver -r ref -i bam [driver] --algo MeanQualityByCycle mq.txt --algo QualDistribution qd.txt
    testutil::ProcessResult runBoth(const std::vector<std::string>& driver)
    {
        // The driver options have to come before the first --algo, since what follows an --algo
        // belongs to that algo. Both algos share one run and so one traversal of the reads.
        std::vector<std::string> args = {"-r", ref_, "-i", bam_};
        args.insert(args.end(), driver.begin(), driver.end());
        args.insert(args.end(), {"--algo", "MeanQualityByCycle", out_ + "/mq.txt", "--algo",
                                 "QualDistribution", out_ + "/qd.txt"});
        return runProcess(testutil::driverPath(), args);
    }

    // The script's table over samtools view with these arguments.
    std::string expected(const std::string& table, const std::string& viewArgs)
    {
        // The script goes into a file of the test's own directory, which spares quoting its many
        // quotes and dollar signs for the shell.
        const std::string script = out_ + "/expect.awk";
        {
            std::ofstream out(script);
            out << kExpectScript;
        }
        // viewArgs goes into the command unquoted so that it can hold options and several regions;
        // callers quote the BAM path themselves. The table name mq selects the per-cycle means,
        // and another name gives the quality histogram.
        return sh("samtools view " + viewArgs + " | awk -v table=" + table + " -f " + q(script));
    }

    // The input is shared by the tests of a suite and must not be changed by them; out_ below
    // belongs to a single test.
    static std::string dir_, ref_, bam_;
    std::string out_;
};

std::string QualityMetricsRun::dir_, QualityMetricsRun::ref_, QualityMetricsRun::bam_;

// The parameter is the list of driver options put before the algos, so one test body covers
// several thread and shard layouts.
class QualityMetricsWholeRun : public QualityMetricsRun,
                               public testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(QualityMetricsWholeRun, CountsEveryReadOnceAsTheScript)
{
    // The expected tables do not depend on the parameter: a read lost or counted twice at a shard
    // edge shows up as a difference from the script.
    const auto r = runBoth(GetParam());
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string mq = readFile(out_ + "/mq.txt"), qd = readFile(out_ + "/qd.txt");
    // The fixture holds what the tables must show and must skip.
    ASSERT_EQ(sh("samtools view -c " + q(bam_) + " '*'"), "50\n");
    ASSERT_EQ(sh("samtools view " + q(bam_) + " | cut -f 1 | grep -c '^bad'"), "2\n");
    // Without a region samtools view prints every record, the unplaced unmapped ones included, so
    // the driver has to visit those as well.
    EXPECT_EQ(body(mq), expected("mq", q(bam_)));
    EXPECT_EQ(body(qd), expected("qd", q(bam_)));
    EXPECT_TRUE(contains(mq, "\tnan\n")) << "no cycle reached by second reads only";
    // The newline in front ties the match to the start of a row; a bare 3 and tab would also match
    // quality 13 or 23.
    EXPECT_FALSE(contains(qd, "\n3\t"));
}

// With 97/13 both sizes are below the longest read of 120 bases, so a single read can reach across
// several pieces.
INSTANTIATE_TEST_SUITE_P(
    ThreadsShardsWindows, QualityMetricsWholeRun,
    testing::Values(std::vector<std::string>{"-t", "1"}, std::vector<std::string>{"-t", "8"},
                    std::vector<std::string>{"-t", "8", "--traverse_param", "1000/100"},
                    std::vector<std::string>{"-t", "3", "--traverse_param", "2500/300"},
                    std::vector<std::string>{"-t", "4", "--traverse_param", "97/13"}));

// Same use of the parameter as in the whole run, with the intervals added by the test itself.
class QualityMetricsIntervalRun : public QualityMetricsRun,
                                  public testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(QualityMetricsIntervalRun, CountsEveryReadOverlappingTheIntervalsOnce)
{
    // The same three ranges are given twice: joined by commas for the driver, and separated by
    // spaces as region arguments for samtools.
    const std::string intervals = "c1:1001-5000,c1:5101-12000,c2:101-7000";
    std::vector<std::string> args = GetParam();
    args.insert(args.end(), {"--interval", intervals});
    const auto r = runBoth(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string regions = "c1:1001-5000 c1:5101-12000 c2:101-7000";
    // With -M samtools prints a read once even if it overlaps several regions. The gap from 5001
    // to 5100 is 100 bases wide, so a 120-base read can touch both neighbours and would otherwise
    // be printed twice. The regions stay unquoted so that the shell splits them.
    const std::string once = "-M " + q(bam_) + " " + regions;
    EXPECT_EQ(body(readFile(out_ + "/mq.txt")), expected("mq", once));
    EXPECT_EQ(body(readFile(out_ + "/qd.txt")), expected("qd", once));
    // The reads before the first interval and in the gap are among them.
    EXPECT_EQ(sh("samtools view " + once + " | cut -f 1 | grep -c -x -e before -e gap"), "2\n");
}

// The sizes do not divide the interval bounds evenly, so shard edges and interval edges fall in
// different places.
INSTANTIATE_TEST_SUITE_P(
    ThreadsShardsWindows, QualityMetricsIntervalRun,
    testing::Values(std::vector<std::string>{"-t", "1"},
                    std::vector<std::string>{"-t", "8", "--traverse_param", "1000/100"},
                    std::vector<std::string>{"-t", "5", "--traverse_param", "333/37"}));

TEST_F(QualityMetricsRun, HeaderLineRepeatsTheCommandLine)
{
    const auto r = runBoth({"-t", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The run has two algos, yet each file's header holds the driver options followed by that
    // algo's own part only.
    const std::string driver = "#QuorvaneCommandLine: " + testutil::driverPath() + " -r " + ref_ +
                               " -i " + bam_ + " -t 2 --algo ";
    EXPECT_EQ(firstLine(readFile(out_ + "/mq.txt")),
              driver + "MeanQualityByCycle " + out_ + "/mq.txt");
    EXPECT_EQ(firstLine(readFile(out_ + "/qd.txt")), driver + "QualDistribution " + out_ + "/qd.txt");
}

TEST_F(QualityMetricsRun, CommandLineErrors)
{
    const std::string out = out_ + "/x.txt";
    // Status 1 goes with bad arguments, missing inputs and an output that cannot be opened, 255
    // with the unsupported shard mode and the failed close. Both the code and the message are
    // fixed per case.
    const struct {
        std::vector<std::string> args;
        int status;
        std::string message;
    } cases[] = {
        {{"-r", ref_, "-i", bam_, "--algo", "MeanQualityByCycle"}, 1,
         "MeanQualityByCycle: missing output file\n"},
        {{"-r", ref_, "-i", bam_, "--algo", "MeanQualityByCycle", out, out + "2"}, 1,
         "MeanQualityByCycle: extra argument after output\n"},
        {{"-r", ref_, "-i", bam_, "--algo", "QualDistribution", "--foo", out}, 1,
         "QualDistribution: unknown option\n"},
        {{"-i", bam_, "--algo", "QualDistribution", out}, 1,
         "Error: QualDistribution: Missing reference\n"},
        {{"-r", ref_, "--algo", "QualDistribution", out}, 1,
         "Error: QualDistribution: Missing bam input\n"},
        {{"--algo", "MeanQualityByCycle", out}, 1,
         "Error: MeanQualityByCycle: Missing reference and bam input\n"},
        {{"-r", ref_, "-i", bam_, "--algo", "MeanQualityByCycle", out_ + "/no/such/dir/x.txt"}, 1,
         "cannot open file " + out_ + "/no/such/dir/x.txt, No such file or directory\n"},
        {{"-r", ref_, "-i", bam_, "--shard", "c1:1-1000", "--algo", "MeanQualityByCycle", out}, 255,
         "Algo MeanQualityByCycle does not support sharded traversal mode\n"},
        // A full disk fails the run.
        {{"-r", ref_, "-i", bam_, "--algo", "QualDistribution", "/dev/full"}, 255,
         "Error: QualDistribution: Failed to close file /dev/full: No space left on device\n"},
    };
    for (const auto& c : cases) {
        const auto r = runProcess(testutil::driverPath(), c.args);
        EXPECT_EQ(r.status, c.status) << c.message << r.err;
        // The message is looked for as a part of stderr, which leaves room for other lines around
        // it.
        EXPECT_TRUE(contains(r.err, c.message)) << c.message << r.err;
    }
    // No output was left behind by any of them.
    EXPECT_EQ(sh("ls -A " + q(out_)), "");
}

TEST_F(QualityMetricsRun, HelpPrintsTheUsageOnly)
{
    for (const std::string algo : {"MeanQualityByCycle", "QualDistribution"}) {
        // Help exits with 0 although its text goes to stderr.
        const auto r = runProcess(testutil::driverPath(), {"--help", "algo", algo});
        EXPECT_EQ(r.status, 0);
        const std::string file = algo == "QualDistribution" ? "qd_metrics.txt" : "mq_metrics.txt";
        // Compared as a whole, so an options section or a stray log line after the usage would
        // fail here.
        EXPECT_EQ(r.err, "Usage for " + algo +
                             ":\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                             "         --algo " + algo + " " + file + "\n\n");
    }
}

// The bundled example set: per-cycle means equal those of samtools stats
// over the records the metric takes.
TEST(QualityMetricsExample, MeansMatchSamtoolsStats)
{
    // This test is outside the fixture, so it probes for samtools itself.
    int st = -1;
    shellOut("samtools --version >/dev/null 2>&1", &st);
    if (st != 0)
        GTEST_SKIP() << "samtools not installed";
    const std::string ex = testutil::sourceDir() + "/example";
    const std::string dir = testutil::scratchDir("qualmetrics_example");
    const auto r = runProcess(testutil::driverPath(),
                              {"-r", ex + "/ref.fa", "-i", ex + "/reads.bam", "--algo",
                               "MeanQualityByCycle", dir + "/mq.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    // FFQ / LFQ rows: cycle, then the count of each quality from 0.
    const std::string stats =
        sh("samtools view -u -F 0xB00 " + q(ex + "/reads.bam") + " | samtools stats - | "
           "awk '/^[FL]FQ/ { s = 0; c = 0; for (i = 3; i <= NF; i++) { s += (i - 3) * $i; c += $i } "
           "if (c) print $1 \"\\t\" $2 \"\\t\" sprintf(\"%f\", s / c) }'");
    // The filter 0xB00 drops secondary, QC-failed and supplementary records. In the rows field i
    // holds the count of quality i - 3: counts of 2 at quality 10 and 2 at quality 20 give 60 / 4
    // = 15.
    std::istringstream rows(stats);
    std::vector<std::string> first, last;
    std::string kind, cycle, mean;
    while (rows >> kind >> cycle >> mean)
        (kind == "FFQ" ? first : last).push_back(cycle + "\t" + mean);
    // Second-read cycles are numbered on from the longest read length. With equally many rows for
    // both reads, the first-read count can stand for that length.
    ASSERT_EQ(first.size(), last.size());
    ASSERT_GT(first.size(), 0u);
    std::string want = "CYCLE\tMEAN_QUALITY\n";
    for (const std::string& line : first)
        want += line + "\n";
    for (const std::string& line : last) {
        const size_t tab = line.find('\t');
        // With 100 first-read rows, cycle 1 of the second reads becomes cycle 101.
        want += std::to_string(std::stoul(line.substr(0, tab)) + first.size()) + line.substr(tab) +
                "\n";
    }
    // The last row ends with its own newline, and three empty lines close the table, as in the
    // script.
    EXPECT_EQ(body(readFile(dir + "/mq.txt")), want + "\n\n\n");
    shellOut("rm -rf " + q(dir));
}

} // namespace

// ---------------------------------------------------------------- yield and base distribution

namespace {

// The algos whose tables must not depend on threads, shards or windows.
const std::vector<std::pair<std::string, std::vector<std::string>>> kShardFreeAlgos = {
    {"QualityYield", {}},
    {"BaseDistributionByCycle", {}},
    {"AlignmentStat", {"--adapter_seq", "AGATCGGAAGAGCTCGTATGCCGTCTTCTGCTTG,ACGT"}},
};

// Reuses the fixture's reads but compares the driver with itself, so no second implementation of
// these tables is needed.
class ReadMetricsShardFree : public QualityMetricsRun,
                             public testing::WithParamInterface<std::vector<std::string>> {
protected:
    // Every algo of kShardFreeAlgos in one run; the tables without the
    // header line, by algo.
    std::vector<std::string> runAll(const std::vector<std::string>& driver, const std::string& tag)
    {
        // The tag keeps the files of two runs apart in one directory. The tables come back in the
        // order of kShardFreeAlgos, so the same index in two results means the same algo.
        std::vector<std::string> args = {"-r", ref_, "-i", bam_};
        args.insert(args.end(), driver.begin(), driver.end());
        for (const auto& [algo, options] : kShardFreeAlgos) {
            args.insert(args.end(), {"--algo", algo});
            args.insert(args.end(), options.begin(), options.end());
            args.push_back(out_ + "/" + algo + tag + ".txt");
        }
        const auto r = runProcess(testutil::driverPath(), args);
        // An ASSERT needs a function that returns void, so a failed run is only recorded here and
        // the tables are still read.
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::string> tables;
        for (const auto& entry : kShardFreeAlgos)
            tables.push_back(body(readFile(out_ + "/" + entry.first + tag + ".txt")));
        return tables;
    }
};

TEST_P(ReadMetricsShardFree, TablesEqualThoseOfOneThread)
{
    const auto one = runAll({"-t", "1"}, "one");
    const auto many = runAll(GetParam(), "many");
    for (size_t i = 0; i < one.size(); ++i) {
        EXPECT_EQ(many[i], one[i]) << kShardFreeAlgos[i].first;
        // Two empty tables would be equal too, so the reference run must have more than two lines
        // after its header.
        EXPECT_GT(std::count(one[i].begin(), one[i].end(), '\n'), 2) << kShardFreeAlgos[i].first;
    }
}

// The single-thread run is the reference inside the test, so it is not listed as a parameter.
INSTANTIATE_TEST_SUITE_P(
    ThreadsShardsWindows, ReadMetricsShardFree,
    testing::Values(std::vector<std::string>{"-t", "8"},
                    std::vector<std::string>{"-t", "8", "--traverse_param", "1000/100"},
                    std::vector<std::string>{"-t", "4", "--traverse_param", "97/13"}));

TEST_F(QualityMetricsRun, YieldAndBaseDistributionOptionErrors)
{
    const std::string out = out_ + "/x.txt";
    // Only the lower-case words true and false are taken: TRUE, 1, yes and an empty value are all
    // refused, in the spaced form as well as after an equals sign.
    const struct {
        std::string algo;
        std::vector<std::string> options;
        std::string message;
    } cases[] = {
        {"QualityYield", {"--include_secondary", "TRUE"},
         "QualityYield: set true or false for argument include_secondary\n"},
        {"QualityYield", {"--include_supplementary=1"},
         "QualityYield: set true or false for argument include_supplementary\n"},
        {"QualityYield", {"--foo"}, "QualityYield: unknown option\n"},
        {"BaseDistributionByCycle", {"--aligned_reads_only", ""},
         "BaseDistributionByCycle: set true or false for argument aligned_reads_only\n"},
        {"BaseDistributionByCycle", {"--pf_reads_only", "yes"},
         "BaseDistributionByCycle: set true or false for argument pf_reads_only\n"},
        {"BaseDistributionByCycle", {"--pf_reads_only"}, "BaseDistributionByCycle: unknown option\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"-r", ref_, "-i", bam_, "--algo", c.algo};
        args.insert(args.end(), c.options.begin(), c.options.end());
        // This case ends with an option that lacks its value. An output path added here would be
        // taken as that value and lead to a different error.
        if (c.options.back() != "--pf_reads_only")
            args.push_back(out);
        const auto r = runProcess(testutil::driverPath(), args);
        EXPECT_EQ(r.status, 1) << c.message << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << c.message << r.err;
    }
    EXPECT_EQ(sh("ls -A " + q(out_)), "");
}

TEST_F(QualityMetricsRun, BaseDistributionOptionsSelectReads)
{
    // Each call overwrites the same file, so the text is returned at once and not read again
    // later.
    const auto run = [&](const std::vector<std::string>& options) {
        std::vector<std::string> args = {"-r", ref_, "-i", bam_, "--algo", "BaseDistributionByCycle"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(out_ + "/bd.txt");
        const auto r = runProcess(testutil::driverPath(), args);
        EXPECT_EQ(r.status, 0) << r.err;
        return readFile(out_ + "/bd.txt");
    };
    const std::string all = run({}), defaults = run({"--aligned_reads_only", "false",
                                                     "--pf_reads_only=false"});
    // Only the bodies can match, because the header of the second run also holds its options.
    EXPECT_EQ(body(all), body(defaults));
    // The header keeps each option in the form it was typed, with a space or with an equals sign.
    EXPECT_TRUE(contains(firstLine(defaults), " --aligned_reads_only false --pf_reads_only=false "));
    // The fixture has QC-failed and unmapped reads: each option changes the table.
    EXPECT_NE(body(run({"--aligned_reads_only", "true"})), body(all));
    // Needs QC-failed reads in the fixture, which come from the flags 0x200 and 0x210.
    EXPECT_NE(body(run({"--pf_reads_only", "true"})), body(all));
}

TEST_F(QualityMetricsRun, AlignmentStatCommandLine)
{
    const std::string out = out_ + "/as.txt";
    // The options go between the algo name and the output path, which has to come last.
    auto run = [&](const std::vector<std::string>& options) {
        std::vector<std::string> args = {"-r", ref_, "-i", bam_, "--algo", "AlignmentStat"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(out);
        return runProcess(testutil::driverPath(), args);
    };
    // An empty argument is quoted in the header line; no adapter is counted.
    auto r = run({"--adapter_seq", ""});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = readFile(out);
    // Without the quotes the empty argument would vanish from the line, and the output path would
    // read as the adapter.
    EXPECT_EQ(firstLine(text), "#QuorvaneCommandLine: " + testutil::driverPath() + " -r " + ref_ +
                                   " -i " + bam_ + " --algo AlignmentStat --adapter_seq '' " + out);
    std::istringstream lines(body(text));
    std::string line;
    std::getline(lines, line);
    // rfind with position 0 can only match at the start, which makes this a prefix test.
    EXPECT_EQ(line.rfind("CATEGORY\tTOTAL_READS\t", 0), 0u);
    std::vector<std::string> categories;
    // An empty line ends the table, so what follows it is not taken for a category.
    while (std::getline(lines, line) && !line.empty()) {
        categories.push_back(line.substr(0, line.find('\t')));
        EXPECT_EQ(line.substr(line.rfind('\t')), "\t0.000000") << line;
    }
    // The order matters as well: the pair total follows its two parts, and UNPAIRED is last.
    EXPECT_EQ(categories,
              (std::vector<std::string>{"FIRST_OF_PAIR", "SECOND_OF_PAIR", "PAIR", "UNPAIRED"}));

    r = run({"--foo"});
    EXPECT_EQ(r.status, 1);
    // The message shows a question mark in place of the option given, unlike the unknown option
    // message of the other algos.
    EXPECT_TRUE(contains(r.err, "AlignmentStat: invalid option ?\n")) << r.err;
    r = runProcess(testutil::driverPath(), {"--help", "algo", "AlignmentStat"});
    EXPECT_TRUE(contains(r.err, "--algo AlignmentStat [algo_options] aln_metrics.txt\n\n"
                                "Options for AlignmentStat:\n      --adapter_seq")) << r.err;
}

// The bundled example set: the reads and bases QualityYield takes are those
// samtools counts without secondary and supplementary records.
TEST(QualityYieldExample, CountsEqualSamtools)
{
    int st = -1;
    shellOut("samtools --version >/dev/null 2>&1", &st);
    if (st != 0)
        GTEST_SKIP() << "samtools not installed";
    const std::string ex = testutil::sourceDir() + "/example";
    const std::string bam = q(ex + "/reads.bam");
    const std::string dir = testutil::scratchDir("qualityyield_example");
    const auto r = runProcess(testutil::driverPath(),
                              {"-r", ex + "/ref.fa", "-i", ex + "/reads.bam", "--algo",
                               "QualityYield", dir + "/qy.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The values are on the third line, below the command line and the column titles.
    std::istringstream line(sh("sed -n 3p " + q(dir + "/qy.txt")));
    long totalReads = -1, pfReads = -1, readLength = -1, totalBases = -1, pfBases = -1;
    // The columns are read by position, so readLength has to be taken to get to totalBases.
    line >> totalReads >> pfReads >> readLength >> totalBases >> pfBases;
    // 0x900 leaves out secondary and supplementary records; 0xB00 on the next line also leaves out
    // QC-failed ones, which is the difference between the two counts.
    EXPECT_EQ(std::to_string(totalReads) + "\n", sh("samtools view -c -F 0x900 " + bam));
    EXPECT_EQ(std::to_string(pfReads) + "\n", sh("samtools view -c -F 0xB00 " + bam));
    EXPECT_EQ(std::to_string(totalBases) + "\n",
              sh("samtools view -F 0x900 " + bam + " | awk '{ n += length($10) } END { print n }'"));
    // Keeps the comparisons from passing on an almost empty input.
    EXPECT_GT(totalReads, 1000);

    // AlignmentStat's read counts over its UNPAIRED and PAIR lines.
    const auto as = runProcess(testutil::driverPath(),
                               {"-r", ex + "/ref.fa", "-i", ex + "/reads.bam", "--algo",
                                "AlignmentStat", dir + "/as.txt"});
    ASSERT_EQ(as.status, 0) << as.err;
    // FIRST_OF_PAIR and SECOND_OF_PAIR are left out of the sums, since PAIR already covers them
    // and they would count those reads twice.
    const std::string sums =
        sh("awk -F'\\t' '$1 == \"PAIR\" || $1 == \"UNPAIRED\" { t += $2; p += $3; a += $6 } "
           "END { print t, p, a }' " + q(dir + "/as.txt"));
    // 0xB04 also drops unmapped reads, to match the third sum. The echo joins the three counts
    // with single spaces and one newline, just as awk prints them.
    EXPECT_EQ(sums, sh("echo $(samtools view -c -F 0x900 " + bam + ") $(samtools view -c -F 0xB00 " +
                       bam + ") $(samtools view -c -F 0xB04 " + bam + ")"));
    shellOut("rm -rf " + q(dir));
}

} // namespace
