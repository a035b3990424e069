// End-to-end runs of the driver with the test-only ReadCount algo on a BAM
// and FASTA made by samtools, checked against samtools view -c.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "driver/run_process.h"
#include "test_util.h"

using testutil::runProcess;

namespace {

// Runs cmd through the shell and returns its standard output; standard error is not captured.
// status receives the raw value from pclose, a wait status rather than an exit code, so callers
// only compare it with 0. When popen fails, status is left untouched, which is why callers start
// it at -1.
std::string shellOut(const std::string& cmd, int* status = nullptr)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    // The loop ends on a read of 0 bytes, so the command has closed its output before pclose waits
    // for it.
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    const int st = pclose(p);
    if (status)
        *status = st;
    return out;
}

bool haveSamtools()
{
    int st = -1;
    shellOut("samtools --version >/dev/null 2>&1", &st);
    return st == 0;
}

// Takes ready-made shell text, so callers quote paths themselves and append flags or regions. A
// failed command is only recorded by EXPECT_EQ; if it also printed no number, std::stol throws and
// ends the test there.
long samtoolsCount(const std::string& args)
{
    int st = -1;
    const std::string out = shellOut("samtools view -c " + args, &st);
    EXPECT_EQ(st, 0) << args;
    return std::stol(out);
}

// "key value" lines of the algo's output file.
std::map<std::string, std::string> readFigures(const std::string& path)
{
    // Only the first space splits a line, so values such as the command line keep their own
    // spaces. Lines without a space are dropped, a repeated key keeps its last value, and a file
    // that cannot be opened gives an empty map. Looking up an absent key then yields an empty
    // string, on which std::stol throws.
    std::map<std::string, std::string> m;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const size_t sp = line.find(' ');
        if (sp != std::string::npos)
            m[line.substr(0, sp)] = line.substr(sp + 1);
    }
    return m;
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Builds one reference and one indexed BAM for the whole suite and lets the tests compare the
// driver's figures with samtools on the same data. The paths are static because gtest creates a
// new fixture object for each test, while the files are made once.
class DriverEndToEnd : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Returning early leaves dir_ empty and ready_ false; SetUp then skips the tests and
        // TearDownTestSuite has nothing to delete.
        if (!haveSamtools())
            return;
        dir_ = testutil::scratchDir("driver_e2e");
        ref_ = dir_ + "/ref.fa";
        bam_ = dir_ + "/reads.bam";
        // The fixed seed makes the same reads on each run. The order of the rng calls below is
        // part of that: moving one changes the data that follows.
        std::mt19937 rng(20211205);
        const char* bases = "ACGT";
        const std::vector<std::pair<std::string, int>> contigs = {
            {"chr1", 3000}, {"chr2", 1500}, {"chr3", 800}};
        std::ofstream fa(ref_);
        for (const auto& [name, len] : contigs) {
            fa << ">" << name << "\n";
            for (int i = 0; i < len; ++i) {
                fa << bases[rng() % 4];
                // Lines hold 60 bases and only the last of a contig may be shorter, as faidx
                // requires. For chr3, 800 bases make 13 full lines and one of 20; for chr1 both
                // conditions hold at i = 2999, yet one newline is written.
                if (i % 60 == 59 || i == len - 1)
                    fa << "\n";
            }
        }
        fa.close();
        struct Rec {
            int contig;
            int pos;
            std::string text;
        };
        std::vector<Rec> recs;
        // Each CIGAR uses exactly 50 read bases, matching the sequence and quality strings below;
        // for example 20M5I25M is 20 + 5 + 25. On the reference they span 40 to 60 bases, the
        // longest being 20M10D30M.
        const char* cigars[] = {"50M", "20M5I25M", "20M10D30M", "10S40M", "45M5S"};
        int id = 0;
        for (int c = 0; c < static_cast<int>(contigs.size()); ++c) {
            const int len = contigs[static_cast<size_t>(c)].second;
            // One read per 10 bases gives 300 + 150 + 80 = 530 mapped reads.
            for (int i = 0; i < len / 10; ++i) {
                // Leaving out the last 60 bases keeps the longest alignment inside the contig: on
                // chr3 pos is at most 739, and 739 + 60 = 799 is still below 800.
                const int pos = static_cast<int>(rng() % static_cast<unsigned>(len - 60));
                std::string seq;
                for (int k = 0; k < 50; ++k)
                    seq += bases[rng() % 4];
                std::ostringstream t;
                // pos is 0-based, while SAM positions start at 1. The mapping quality is drawn
                // from 0 to 60.
                t << "r" << ++id << "\t0\t" << contigs[static_cast<size_t>(c)].first << "\t"
                  << pos + 1 << "\t" << rng() % 61 << "\t" << cigars[rng() % 5]
                  << "\t*\t0\t0\t" << seq << "\t"
                  << std::string(50, 'I') << "\tRG:Z:rg1\n";
                recs.push_back({c, pos, t.str()});
            }
        }
        // samtools index needs coordinate order, which the @HD line also declares. Contigs compare
        // by their index, the order of the @SQ lines, and reads at the same position keep their
        // creation order.
        std::stable_sort(recs.begin(), recs.end(), [](const Rec& a, const Rec& b) {
            return a.contig != b.contig ? a.contig < b.contig : a.pos < b.pos;
        });
        std::ofstream sam(dir_ + "/reads.sam");
        sam << "@HD\tVN:1.6\tSO:coordinate\n";
        for (const auto& [name, len] : contigs)
            sam << "@SQ\tSN:" << name << "\tLN:" << len << "\n";
        sam << "@RG\tID:rg1\tSM:s1\n";
        for (const Rec& r : recs)
            sam << r.text;
        // Unmapped reads without a contig belong after all placed reads in a coordinate-sorted
        // file, so they are written last.
        for (int i = 0; i < 7; ++i)
            sam << "u" << i << "\t4\t*\t0\t0\t*\t*\t0\t0\tACGTACGTAC\tIIIIIIIIII\tRG:Z:rg1\n";
        // Closing flushes the text to disk before samtools, a separate process, reads it.
        sam.close();
        int st = -1;
        // The && chain stops at the first failing step, so a zero status means that the BAM, its
        // index and the FASTA index were all made.
        shellOut("samtools view -b -o " + testutil::quoted(bam_) + " " + testutil::quoted(dir_) +
                     "/reads.sam && samtools index " + testutil::quoted(bam_) + " && samtools faidx " +
                     testutil::quoted(ref_),
                 &st);
        ready_ = st == 0;
    }
    static void TearDownTestSuite()
    {
        if (!dir_.empty())
            shellOut("rm -rf " + testutil::quoted(dir_));
    }
    // A missing samtools skips the test, but a failed data build with samtools present fails it.
    // In both cases gtest does not run the test body.
    void SetUp() override
    {
        if (!haveSamtools())
            GTEST_SKIP() << "samtools not installed";
        ASSERT_TRUE(ready_);
    }

    // Runs ReadCount with the driver options; the figures come back.
    std::map<std::string, std::string> run(std::vector<std::string> driverArgs,
                                           testutil::ProcessResult* result = nullptr,
                                           const std::map<std::string, std::string>& env = {})
    {
        // runs_ belongs to the fixture object, so numbering restarts at 1 in each test; within a
        // test, each call gets its own file.
        const std::string out = dir_ + "/counts" + std::to_string(++runs_) + ".txt";
        // The algo options go after the driver options. RunLogLines checks the logged command line
        // in exactly this order.
        driverArgs.insert(driverArgs.end(), {"--algo", "ReadCount", "-o", out});
        const auto r = runProcess(testutil::testAlgosDriverPath(), driverArgs, env);
        // Expects success, so tests of failing runs call runProcess directly.
        EXPECT_EQ(r.status, 0) << r.err;
        if (result)
            *result = r;
        return readFigures(out);
    }

    static std::string dir_, ref_, bam_;
    static bool ready_;
    int runs_ = 0;
};

std::string DriverEndToEnd::dir_, DriverEndToEnd::ref_, DriverEndToEnd::bam_;
bool DriverEndToEnd::ready_ = false;

TEST_F(DriverEndToEnd, WholeFileAgreesWithSamtoolsOnOneAndFourThreads)
{
    const long all = samtoolsCount(testutil::quoted(bam_));
    const long mapped = samtoolsCount("-F 4 " + testutil::quoted(bam_));
    for (const char* threads : {"1", "4"}) {
        SCOPED_TRACE(threads);
        auto f = run({"-r", ref_, "-i", bam_, "-t", threads, "--traverse_param", "500/100"});
        EXPECT_EQ(std::stol(f["reads"]), all);
        EXPECT_EQ(std::stol(f["starts"]), mapped); // windows neither overlap nor leave gaps
        EXPECT_EQ(std::stol(f["unmapped"]), all - mapped);
        // At 100 bases per window the contigs give 30 + 15 + 8 = 53.
        EXPECT_EQ(f["windows"], "53");
        EXPECT_EQ(f["inorder"], "1");
    }
    // Without a reference the contigs come from the BAM header; a backlog
    // limit of one result holds walkers back without changing the counts.
    auto f = run(
        {"-i", bam_, "-t", "4", "--traverse_param", "300/70", "--scheduler_capacity", "1"});
    EXPECT_EQ(std::stol(f["reads"]), all);
    EXPECT_EQ(std::stol(f["starts"]), mapped);
    EXPECT_EQ(f["inorder"], "1");
}

TEST_F(DriverEndToEnd, ReadFiltersRunInTheReadSource)
{
    auto f = run({"-r", ref_, "-i", bam_, "-t", "2", "--read_filter",
                  "MapQualFilter,min_map_qual=30"});
    EXPECT_EQ(std::stol(f["reads"]), samtoolsCount("-q 30 " + testutil::quoted(bam_)));
    // The unmapped reads have mapping quality 0, so the threshold of 30 removes them too.
    EXPECT_EQ(f["unmapped"], "0");

    const auto r = runProcess(testutil::testAlgosDriverPath(),
                              {"-i", bam_, "--read_filter", "MapQualFilter,min_map_qual=x",
                               "--algo", "ReadCount", "-o", dir_ + "/bad.txt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "Invalid read filter string \"MapQualFilter,min_map_qual=x\"\n"))
        << r.err;
}

TEST_F(DriverEndToEnd, IntervalsAgreeWithSamtoolsRegions)
{
    auto f = run({"-r", ref_, "-i", bam_, "-t", "4", "--traverse_param", "500/100", "--interval",
                  "chr1:1001-2000"});
    EXPECT_EQ(std::stol(f["reads"]), samtoolsCount(testutil::quoted(bam_) + " chr1:1001-2000"));
    EXPECT_EQ(f["unmapped"], "0");

    // A BED file (0-based starts), padded by 10 on both sides.
    const std::string bed = dir_ + "/targets.bed";
    // The temporary stream is destroyed at the end of this statement, so the file is complete
    // before the driver starts. The line chr1 110 390 means bases 111 to 390, and padding makes it
    // 101 to 400, the first region given to samtools below.
    std::ofstream(bed) << "chr1\t110\t390\nchr1\t2510\t2890\nchr2\t1010\t1390\n";
    f = run({"-r", ref_, "-i", bam_, "-t", "4", "--traverse_param", "500/100", "--interval", bed,
             "--interval_padding", "10"});
    // samtools counts a read once for each region it overlaps. These regions lie too far apart for
    // a read spanning at most 60 bases to touch two of them.
    EXPECT_EQ(std::stol(f["reads"]),
              samtoolsCount(testutil::quoted(bam_) + " chr1:101-400 chr1:2501-2900 chr2:1001-1400"));
}

TEST_F(DriverEndToEnd, ShardRegionsAgreeWithSamtoolsRegions)
{
    testutil::ProcessResult r;
    // The two regions join up: the first runs to the last base of chr1 and the second starts at
    // base 1 of chr2.
    auto f = run({"-r", ref_, "-i", bam_, "-t", "4", "--traverse_param", "500/100", "--shard",
                  "chr1:1001-3000,chr2:1-700"},
                 &r);
    EXPECT_EQ(std::stol(f["reads"]), samtoolsCount(testutil::quoted(bam_) + " chr1:1001-3000 chr2:1-700"));
    EXPECT_EQ(f["unmapped"], "0");
    // The bases cover the shard alone, 2000 + 700, while the interval count is the same 4 as in
    // the unsharded run of RunLogLines.
    EXPECT_TRUE(contains(r.err, "contig: 4 intervals 2700 bases\n")) << r.err;

    // Running to the end of the last contig, the unmapped reads follow.
    f = run({"-r", ref_, "-i", bam_, "-t", "4", "--shard", "chr3,NO_COOR"});
    EXPECT_EQ(std::stol(f["reads"]), samtoolsCount(testutil::quoted(bam_) + " chr3") +
                                         samtoolsCount("-f 4 " + testutil::quoted(bam_)));

    // One process of an interval list split by shards may get no target:
    // it walks nothing and ends well. A shard on no contig of the run fails.
    testutil::ProcessResult none;
    f = run({"-r", ref_, "-i", bam_, "--interval", "chr1:1001-2000", "--shard", "chr2"}, &none);
    EXPECT_EQ(f["reads"], "0");
    EXPECT_TRUE(contains(none.err, "contig: 1 intervals 0 bases\n")) << none.err;
    const auto nowhere = runProcess(testutil::testAlgosDriverPath(),
                                    {"-r", ref_, "-i", bam_, "--shard", "chrZ:1-100", "--algo", "ReadCount", "-o",
                                     dir_ + "/nowhere.txt"});
    EXPECT_EQ(nowhere.status, 1);
    EXPECT_TRUE(contains(nowhere.err, "No shard region lies on a contig of the run\n")) << nowhere.err;

    // Bases 501 to 3000 of chr1 lie between these two regions, so the run must be refused. A
    // contig given without a range is reported with 4294967295, the largest 32-bit unsigned value,
    // as its end.
    const auto gap = runProcess(testutil::testAlgosDriverPath(),
                                {"-r", ref_, "-i", bam_, "--shard", "chr1:1-500,chr2", "--algo",
                                 "ReadCount", "-o", dir_ + "/gap.txt"});
    EXPECT_EQ(gap.status, 1);
    EXPECT_TRUE(contains(gap.err, "Discontinuity between shard chr1:1-500 and chr2:1-4294967295\n"))
        << gap.err;
}

TEST_F(DriverEndToEnd, RunLogLines)
{
    const std::string root = testutil::scratchDir("jobroot");
    testutil::ProcessResult r;
    auto f = run({"-r", ref_, "-i", bam_, "-t", "3", "--cram_read_options",
                  "src=https://user:pw@host/x?X-Amz-Signature=abc"},
                 &r, {{"QUORVANE_TMPDIR", root}, {"QUORVANE_JOB_TAG", "tag-7"}});
    const std::string& err = r.err;
    // Rebuilds the name run() chose, so it must follow that call with no other run in between.
    const std::string out = dir_ + "/counts" + std::to_string(runs_) + ".txt";
    const std::string redacted = "--cram_read_options src=https://***@host/x?X-Amz-Signature=***";
    // rfind with position 0 can match only at the start, so the command line has to be the very
    // first text logged.
    EXPECT_EQ(err.rfind("cmdline: " + testutil::testAlgosDriverPath() + " -r " + ref_ + " -i " +
                            bam_ + " -t 3 " + redacted + " --algo ReadCount -o " + out + "\n",
                        0),
              0u)
        << err;
    EXPECT_FALSE(contains(err, "pw@")) << err;
    EXPECT_TRUE(contains(f["cmdline"], redacted)) << f["cmdline"];
    const char* const inOrder[] = {"\nsw version: quorvane-genomics-202112.05\n",
                                   "\nthreads: 3 max ",
                                   "\njob tag: tag-7\n", "\nalgo: ReadCount\n",
                                   "\ncounted reads: ", "\ninput file size: ", "\nreads: ",
                                   "\ncontig: 4 intervals 5300 bases\n", "\nidle: ",
                                   "\noverall: "};
    // The search resumes at the start of the last match, not behind it, because the newline ending
    // one line is also the one that begins the next pattern. A missing line leaves the position
    // alone, so the later ones are still checked.
    size_t at = 0;
    for (const char* line : inOrder) {
        const size_t p = err.find(line, at);
        EXPECT_NE(p, std::string::npos) << line << "\n" << err;
        if (p != std::string::npos)
            at = p;
    }
    struct stat st;
    ASSERT_EQ(stat(bam_.c_str(), &st), 0);
    EXPECT_TRUE(contains(err, "\ninput file size: " + std::to_string(st.st_size) + "\n"));
    EXPECT_TRUE(contains(err, "\nreads: " + std::to_string(samtoolsCount(testutil::quoted(bam_))) + "\n"));

    // The temporary directory existed, private, while the algos ran, and
    // is gone afterwards.
    const std::string job = root + "/job" + f["pid"];
    // The value is the directory path followed by its mode as seen during the run.
    EXPECT_EQ(f["tmpdir"], job + " 700");
    EXPECT_NE(stat(job.c_str(), &st), 0);
    // rmdir removes only an empty directory, so anything left inside would keep root in place.
    rmdir(root.c_str());
}

TEST_F(DriverEndToEnd, UnsafeTemporaryDirectoryStopsTheRun)
{
    const std::string root = testutil::scratchDir("jobroot");
    // The link planted below leads to a real directory, so the run has to fail because the name is
    // taken, not because the link is broken.
    const std::string target = testutil::scratchDir("jobtarget");
    // The child knows its process id, which the driver keeps after exec.
    const auto r = runProcess(
        testutil::testAlgosDriverPath(),
        {"-r", ref_, "--temp_dir", root, "--algo", "ReadCount", "-o", dir_ + "/tmp.txt"}, {},
        [&] {
            const std::string job = root + "/job" + std::to_string(getpid());
            // Status 122 tells a failed setup apart from the driver's own 1. _exit leaves without
            // running the exit handlers or flushing the stdio buffers copied from the test
            // process.
            if (symlink(target.c_str(), job.c_str()) != 0)
                _exit(122);
        });
    EXPECT_EQ(r.status, 1);
    // The text stops at /job because the number after it is the child's process id.
    EXPECT_TRUE(contains(r.err, "Failed to create temporary directory " + root + "/job")) << r.err;
    shellOut("rm -rf " + testutil::quoted(root) + " " + testutil::quoted(target));
}

TEST_F(DriverEndToEnd, IntervalsOffTheContigsAreReported)
{
    // Against the reference the interval contigs must all be known.
    auto r = runProcess(testutil::testAlgosDriverPath(),
                        {"-r", ref_, "-i", bam_, "--interval", "chrZ:1-100", "--algo",
                         "ReadCount", "-o", dir_ + "/z.txt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "The contigs in the interval list don't match the reference"))
        << r.err;

    // Against the BAM headers unknown ones are left out, with a warning...
    r = runProcess(testutil::testAlgosDriverPath(),
                   {"-i", bam_, "--interval", "chr2:1-100,chrZ:1-100", "--algo", "ReadCount",
                    "-o", dir_ + "/z2.txt"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "Unknown contig chrZ, ignored\n")) << r.err;
    // This run bypassed run(), so its output file is read here directly.
    EXPECT_EQ(std::stol(readFigures(dir_ + "/z2.txt")["reads"]),
              samtoolsCount(testutil::quoted(bam_) + " chr2:1-100"));

    // ... and a list with nothing left to walk is an error, not an empty run.
    r = runProcess(testutil::testAlgosDriverPath(),
                   {"-i", bam_, "--interval", "chrZ:1-100", "--algo", "ReadCount", "-o",
                    dir_ + "/z3.txt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "No interval of the interval list lies on a contig of the run"))
        << r.err;
}

} // namespace
