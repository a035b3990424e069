// End-to-end runs of the driver with CoverageMetrics: per-locus depths
// against samtools depth -a, whatever the thread count, shard and window
// sizes; partitions, omit options and the shard files; the summary,
// statistics, cumulative and gene tables on a small planted data set; the
// command-line errors.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "driver/run_process.h"
#include "readdata/bamfile_fixture.h"
#include "test_util.h"

using testutil::contains;
using testutil::readFile;
using testutil::runProcess;
using testutil::shellOut;
// Used for commands whose output matters or that have to work, while clean-up goes through
// shellOut and ignores the result.
constexpr auto sh = &testutil::shellOk;

namespace {

// Paths pasted into a shell command line go through this. Arguments for runProcess are passed as a
// list and stay unquoted.
std::string q(const std::string& text)
{
    return testutil::quoted(text);
}

// The newline that ends the text does not produce an extra empty element: "a\nb\n" gives two
// lines. The row counts asserted below rely on this.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

// The files of a directory, one name a line, sorted.
std::string listing(const std::string& dir)
{
    // The C locale sorts by byte value whatever the machine's settings, so the expected listings
    // can be written out as fixed text. With -A hidden leftovers would show up too.
    return sh("LC_ALL=C ls -A " + q(dir));
}

// A data set Data::make writes once per suite into a directory of its own
// (Data::kDone is its last file), and a fresh output directory per test.
template <class Data>
class CoverageSuite : public testing::Test {
protected:
    // Runs once before the first test of the suite, so the costly samtools work is shared. Without
    // samtools dir_ stays empty, which SetUp() turns into a skip.
    static void SetUpTestSuite()
    {
        if (!bamfix::haveSamtools())
            return;
        dir_ = testutil::scratchDir(Data::kName);
        Data::make(dir_);
    }

    static void TearDownTestSuite()
    {
        if (!dir_.empty())
            shellOut("rm -rf " + q(dir_));
    }

    void SetUp() override
    {
        struct stat s;
        // The last file of the data set stands for the whole of it: if it is missing, the set is
        // not complete and the test does not run on it.
        if (dir_.empty() || stat((dir_ + "/" + Data::kDone).c_str(), &s) != 0)
            GTEST_SKIP() << "samtools not installed";
        out_ = testutil::scratchDir(std::string(Data::kName) + "_run");
    }
    // This also runs after a skipped SetUp(), when out_ is still empty, hence the guard before the
    // rm.
    void TearDown() override
    {
        if (!out_.empty())
            shellOut("rm -rf " + q(out_));
    }

    // driver -r ref.fa -i <each input> [driver] --algo CoverageMetrics [algo] <out>/<name>
    testutil::ProcessResult run(const std::vector<std::string>& driver,
                                const std::vector<std::string>& algo,
                                const std::string& name = "cov",
                                const std::map<std::string, std::string>& env = {})
    {
        // The order of the arguments matters: driver options come before --algo, the algorithm's
        // own options after it, and the output path last.
        std::vector<std::string> args = {"-r", dir_ + "/ref.fa"};
        for (const char* input : Data::kInputs)
            args.insert(args.end(), {"-i", dir_ + "/" + input});
        args.insert(args.end(), driver.begin(), driver.end());
        args.insert(args.end(), {"--algo", "CoverageMetrics"});
        args.insert(args.end(), algo.begin(), algo.end());
        // The name may hold a subdirectory, as in "omit_locus_stat/cov", provided the test has
        // created it first.
        args.push_back(out_ + "/" + name);
        return runProcess(testutil::driverPath(), args, env);
    }

    // Static because the suite-wide set-up has no test object to write to. Since the class is a
    // template, each data set gets a directory variable of its own.
    static std::string dir_;
    std::string out_;
};

template <class Data>
std::string CoverageSuite<Data>::dir_;

// ---------------------------------------------------------------- random reads

// A reference of two contigs (c1 with ten N bases at 3001-3010) and two
// sorted, indexed BAMs of reads made with a fixed seed, one per sample:
// a.bam holds read groups rgA1 (S1, L1) and rgA2 (S1, L2), b.bam rgB1 (S2,
// L1) and rgB2 (S2, no library). Single reads and pairs whose mates
// overlap, CIGARs with deletions, insertions and soft clips, mapping
// qualities from 0, base qualities from 2, no-call bases, and duplicate,
// secondary, QC-failed and unmapped records.
struct RandomReads {
    // The two contigs have 26000 bases; without the ten N bases 25990 loci remain, which is where
    // the tests get their lower limit of 25000 rows.
    static constexpr int kLen1 = 20000, kLen2 = 6000;
    static constexpr const char* kName = "covmetrics";
    static constexpr const char* kDone = "depth.txt";
    static constexpr const char* kInputs[] = {"a.bam", "b.bam"};

    static void make(const std::string& dir)
    {
        // The sequence of mt19937 is fixed by the C++ standard, while the library's distributions
        // may differ between implementations. Taking a plain remainder in pick() therefore yields
        // the same reads everywhere.
        std::mt19937 rng(49);
        auto pick = [&](uint32_t n) { return static_cast<int>(rng() % n); };
        {
            std::ofstream fa(dir + "/ref.fa");
            for (auto [name, len] : {std::pair<const char*, int>{"c1", kLen1}, {"c2", kLen2}}) {
                fa << '>' << name << '\n';
                for (int i = 0; i < len; ++i) {
                    // The index counts from 0, so 3000 to 3009 are the positions 3001 to 3010 that
                    // the awk filters drop.
                    const bool n = name[1] == '1' && i >= 3000 && i < 3010;
                    // One condition covers both the 60-base wrap and the end of the contig. The
                    // last base of c2 meets both, as 6000 is a multiple of 60, and still gets a
                    // single newline.
                    fa << (n ? 'N' : "ACGT"[pick(4)]) << ((i + 1) % 60 == 0 || i + 1 == len ? "\n" : "");
                }
            }
        }
        // Indexed by file, then by a random pick per record, so the mates of a pair may end up in
        // different read groups of the same sample.
        const char* groups[2][2] = {{"rgA1", "rgA2"}, {"rgB1", "rgB2"}};
        for (int file = 0; file < 2; ++file) {
            std::ostringstream sam;
            // Records are written in random order and so declared unsorted; samtools sort puts
            // them in order later.
            sam << "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:c1\tLN:" << kLen1 << "\n@SQ\tSN:c2\tLN:"
                << kLen2 << "\n";
            if (file == 0)
                sam << "@RG\tID:rgA1\tSM:S1\tLB:L1\tPL:ILLUMINA\n@RG\tID:rgA2\tSM:S1\tLB:L2\tPL:"
                       "ILLUMINA\n";
            else
                sam << "@RG\tID:rgB1\tSM:S2\tLB:L1\n@RG\tID:rgB2\tSM:S2\n";
            // Writes one SAM line. The CIGAR must consume exactly as many read bases as SEQ holds,
            // or samtools would reject the record, so the branches below split len rather than add
            // to it.
            auto record = [&](const std::string& name, int flag, const char* contig, int pos,
                              const char* mateContig, int mpos) {
                // A CIGAR of 20 to 90 read bases, maybe with an indel or clip.
                const int len = 20 + pick(71);
                std::string cigar;
                // Half of the reads get a plain match; deletion, insertion and clip take a sixth
                // each.
                switch (pick(6)) {
                case 0: {
                    // A deletion uses no read bases, so the two matches add up to len. With a at
                    // least 5 and at most len - 6, the right-hand match keeps at least 6 bases.
                    const int a = 5 + pick(len - 10);
                    cigar = std::to_string(a) + "M" + std::to_string(1 + pick(6)) + "D" +
                            std::to_string(len - a) + "M";
                    break;
                }
                case 1: {
                    // Inserted bases are part of the read, so they come out of the right-hand
                    // match. Since a is at most len - 6 and i at most 3, at least 3 bases are left
                    // for it.
                    const int a = 5 + pick(len - 10), i = 1 + pick(3);
                    cigar = std::to_string(a) + "M" + std::to_string(i) + "I" +
                            std::to_string(len - a - i) + "M";
                    break;
                }
                case 2: {
                    // Clipped bases stay in SEQ and count towards len, but POS names the first
                    // aligned base after them.
                    const int s = 1 + pick(8);
                    cigar = std::to_string(s) + "S" + std::to_string(len - s) + "M";
                    break;
                }
                default:
                    cigar = std::to_string(len) + "M";
                }
                std::string seq, qual;
                for (int i = 0; i < len; ++i) {
                    seq += pick(40) == 0 ? 'N' : "ACGT"[pick(4)];
                    // Qualities are written as characters offset by 33: the pick of 0 to 38 gives
                    // qualities 2 to 40, from '#' to 'I'.
                    qual += static_cast<char>(33 + 2 + pick(39));
                }
                // An unmapped read keeps the contig and position it was given, but has mapping
                // quality 0 and no CIGAR, so it is placed without covering any base.
                const bool unmapped = flag & 0x4;
                sam << name << '\t' << flag << '\t' << contig << '\t' << pos << '\t'
                    << (unmapped ? 0 : pick(61)) << '\t' << (unmapped ? "*" : cigar) << '\t'
                    << mateContig << '\t' << mpos << "\t0\t" << seq << '\t' << qual
                    << "\tRG:Z:" << groups[file][pick(2)] << '\n';
            };
            for (int i = 0; i < 500; ++i) {
                const bool first = pick(10) < 7;
                const char* contig = first ? "c1" : "c2";
                // The margin of 300 keeps reads on the contig. On c1 the start is at most 19700, a
                // mate starts up to 119 later, and an alignment spans at most 96 bases (90 and a
                // deletion of 6), which ends at 19914.
                const int pos = 1 + pick((first ? kLen1 : kLen2) - 300);
                const std::string name = "r" + std::to_string(file) + "_" + std::to_string(i);
                switch (pick(8)) {
                case 0: case 1: case 2:
                    record(name, pick(2) ? 0x10 : 0, contig, pos, "*", 0);
                    break;
                case 3: case 4: case 5: {
                    // A mate starts 0 to 119 bases further on and reads are 20 to 90 long, so many
                    // pairs overlap. The expected depth counts both mates there, since samtools
                    // depth runs without -s.
                    const int mpos = pos + pick(120);
                    // 0x63 is a properly paired first read whose mate is reversed, and 0x93 is
                    // that reversed second read. Both records carry the same name, which is what
                    // makes them a pair.
                    record(name, 0x63, contig, pos, "=", mpos);
                    record(name, 0x93, contig, mpos, "=", pos);
                    break;
                }
                case 6: {
                    // QC-failed, secondary, duplicate, and duplicate on the reverse strand.
                    // samtools depth leaves these out by default, so a driver run that counted
                    // them would differ from depth.txt.
                    static const int flags[] = {0x200, 0x100, 0x400, 0x410};
                    record(name, flags[pick(4)], contig, pos, "*", 0);
                    break;
                }
                default: // a pair with one read unmapped, placed at its mate
                    // 0x49 marks a first read whose mate is unmapped and 0x85 the unmapped second
                    // read. The first adds depth and the second adds none.
                    record(name, 0x49, contig, pos, "=", pos);
                    record(name, 0x85, contig, pos, "=", pos);
                }
            }
            const std::string base = file ? "b" : "a";
            {
                // The inner scope closes the stream, so the text is fully on disk before samtools
                // opens the file.
                std::ofstream out(dir + "/" + base + ".sam");
                out << sam.str();
            }
            sh("cd " + q(dir) + " && samtools sort -o " + base + ".bam " + base +
               ".sam 2>/dev/null && samtools index " + base + ".bam");
        }
        // With -a, samtools depth also lists positions without reads, so depth.txt holds a row for
        // zero depth too. It has to be written last, because its presence marks the data set as
        // complete.
        sh("cd " + q(dir) + " && samtools faidx ref.fa");
        // Depth per file at every locus but the N bases.
        sh("cd " + q(dir) + " && samtools depth -a a.bam b.bam | awk '!($1 == \"c1\" && $2 >= "
           "3001 && $2 <= 3010)' > depth.txt");
    }
};

class CoverageRun : public CoverageSuite<RandomReads> {
protected:
    // The per-locus table with the default partition, from samtools depth
    // lines "contig pos depthA depthB" (awk's printf rounds as ours).
    std::string expectedLoci(const std::string& depthFile)
    {
        // Each file holds one sample, so the two depth columns of samtools are the two sample
        // columns. Depths 3 and 4, for example, give a total of 7 and an average of 3.50.
        return "Locus\tTotal_Depth\tsample_Average_Depth\tS1_Depth\tS2_Depth\n" +
               sh("awk '{ printf \"%s:%s\\t%d\\t%.2f\\t%d\\t%d\\n\", $1, $2, $3 + $4, ($3 + $4) / "
                  "2, $3, $4 }' " + q(depthFile));
    }
};

// In byte order, as listing() returns names. The tests also use positions in this array: 3 is the
// interval summary and 5 the sample summary.
const char* const kSampleFiles[] = {
    "cov.sample_cumulative_coverage_counts", "cov.sample_cumulative_coverage_proportions",
    "cov.sample_interval_statistics",        "cov.sample_interval_summary",
    "cov.sample_statistics",                 "cov.sample_summary",
};

TEST_F(CoverageRun, DepthsEqualSamtoolsDepthWhateverThreadsAndShards)
{
    // The first run, on one thread, sets the reference tables. The others change threads and
    // shards: a setting of 1000/100 cuts c1 into 20 shards, so counts have to be merged across
    // many borders.
    const std::vector<std::vector<std::string>> drivers = {
        {"-t", "1"},
        {"-t", "8", "--traverse_param", "1000/100"},
        {"-t", "3", "--traverse_param", "2500/300"},
    };
    const std::string want = expectedLoci(dir_ + "/depth.txt");
    // A guard against comparing nothing with nothing: if samtools had printed little or no output,
    // an equally short table could otherwise pass.
    ASSERT_GT(want.size(), 25000u * 10);
    std::vector<std::string> first;
    for (size_t i = 0; i < drivers.size(); ++i) {
        const std::string name = "cov";
        const auto r = run(drivers[i], {}, name);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(readFile(out_ + "/cov"), want) << i;
        // Every table the same; no shard file left behind.
        std::string files = "cov\n";
        for (const char* f : kSampleFiles)
            files += std::string(f) + "\n";
        // Comparing the whole listing, not just looking for the wanted names, is what reveals a
        // stray shard file.
        EXPECT_EQ(listing(out_), files);
        std::vector<std::string> tables;
        for (const char* f : kSampleFiles)
            tables.push_back(readFile(out_ + "/" + f));
        if (i == 0)
            first = tables;
        else
            EXPECT_EQ(tables, first) << i;
        // Cleared between runs, so that a file left by an earlier setting cannot stand in for one
        // the next run fails to write.
        shellOut("rm -f " + q(out_) + "/cov*");
    }
    // One interval row per contig; the totals agree with the per-locus sums.
    const auto rows = lines(first[3]);
    // A header and one row per contig, since no interval was given.
    ASSERT_EQ(rows.size(), 3u);
    // rfind() with position 0 can match at the start alone, so this is a prefix test.
    EXPECT_EQ(rows[1].rfind("c1:1-20000\t", 0), 0u) << rows[1];
    EXPECT_EQ(rows[2].rfind("c2:1-6000\t", 0), 0u) << rows[2];
    // Adds both samples over all loci of depth.txt. The N bases are absent from that file, so the
    // Total row has to leave them out as well.
    const std::string total =
        sh("awk '{ s += $3 + $4 } END { printf \"%d\", s }' " + q(dir_ + "/depth.txt"));
    EXPECT_TRUE(contains(first[5], "\nTotal\t" + total + "\t")) << first[5];
}

TEST_F(CoverageRun, IntervalsAndTheRunsTemporaryDirectory)
{
    {
        // BED starts count from 0 and ends are exclusive: 99 to 4400 is c1:100-4400. The second
        // line, c1:2991-3020, lies within it, so the two are expected to come out as a single
        // interval.
        std::ofstream bed(out_ + "/t.bed");
        // The first interval spans several shards; the N bases lie in the
        // second.
        bed << "c1\t99\t4400\nc1\t2990\t3020\nc2\t10\t500\n";
    }
    // The second key is compared as a number. As text, 2990 would sort before 99.
    sh("cd " + q(out_) + " && sort -k1,1 -k2,2n t.bed > s.bed && mv s.bed t.bed");
    const std::string tmp = out_ + "/tmp";
    sh("mkdir " + q(tmp));
    // Small shards with eight threads make the run produce many pieces, and pointing the temporary
    // directory at an empty one of the test's own lets the last check see whether any were left
    // behind.
    const auto r = run({"-t", "8", "--traverse_param", "1000/100", "--interval", out_ + "/t.bed"},
                       {}, "cov", {{"QUORVANE_TMPDIR", tmp}});
    ASSERT_EQ(r.status, 0) << r.err;
    // Merged regions c1:100-4400 and c2:11-500, positions in order.
    sh("cd " + q(dir_) + " && samtools depth -a -r c1:100-4400 a.bam b.bam > " + q(out_) +
       "/d1 && samtools depth -a -r c2:11-500 a.bam b.bam > " + q(out_) + "/d2");
    // The two depth files are joined in the order of the regions, because the table is compared
    // byte for byte. The awk filter drops the N bases, as for the whole-contig table.
    sh("cd " + q(out_) + " && cat d1 d2 | awk '!($1 == \"c1\" && $2 >= 3001 && $2 <= 3010)' > "
       "d.txt");
    EXPECT_EQ(readFile(out_ + "/cov"), expectedLoci(out_ + "/d.txt"));
    const auto rows = lines(readFile(out_ + "/cov.sample_interval_summary"));
    // A header and two rows; three rows of data would mean that the overlapping c1 intervals had
    // not been merged.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1].substr(0, rows[1].find('\t')), "c1:100-4400");
    EXPECT_EQ(rows[2].substr(0, rows[2].find('\t')), "c2:11-500");
    // The shard files went to the run's directory and are gone with it.
    EXPECT_EQ(listing(tmp), "");
}

TEST_F(CoverageRun, PartitionColumnsAndFiles)
{
    // The option may be repeated, each use adding a partition, while a comma within one value
    // combines kinds into a single partition. The run thus has two partitions of four groups each.
    const auto r = run({"-t", "4", "--traverse_param", "5000/500"},
                       {"--partition", "sample,library", "--partition", "readgroup",
                        "--print_base_counts"},
                       "cov");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = readFile(out_ + "/cov");
    const auto rows = lines(text);
    ASSERT_GT(rows.size(), 25000u);
    // Readgroup (2) before sample_library (5); a missing library first.
    EXPECT_EQ(rows[0],
              "Locus\tTotal_Depth\treadgroup_Average_Depth\tsample_library_Average_Depth"
              "\tS1_rg_rgA1_Depth\tS1_rg_rgA1_base_counts\tS1_rg_rgA2_Depth\tS1_rg_rgA2_base_counts"
              "\tS2_rg_rgB1_Depth\tS2_rg_rgB1_base_counts\tS2_rg_rgB2_Depth\tS2_rg_rgB2_base_counts"
              "\tS1_lb_L1_Depth\tS1_lb_L1_base_counts\tS1_lb_L2_Depth\tS1_lb_L2_base_counts"
              "\tS2_lb_null_Depth\tS2_lb_null_base_counts\tS2_lb_L1_Depth\tS2_lb_L1_base_counts");
    // In every line each partition's groups add up to the total, and each
    // group's bases to its depth.
    const std::string bad = sh(
        "awk -F'\\t' 'NR > 1 { a = 0; b = 0; for (i = 5; i <= 11; i += 2) a += $i; "
        "for (i = 13; i <= 19; i += 2) b += $i; "
        "if (a != $2 || b != $2 || $3 != sprintf(\"%.2f\", $2 / 4)) { print; exit } "
        "for (i = 5; i <= 19; i += 2) { n = split($(i + 1), c, /[ :]/); s = 0; "
        "for (k = 2; k <= n; k += 2) s += c[k]; if (s != $i) { print; exit } } }' " +
        q(out_ + "/cov"));
    // awk prints the first row that breaks a rule, so empty output means success. Depths sit in
    // columns 5 to 11 for read groups and 13 to 19 for sample and library, every second one. A
    // cell like "A:3 C:1" splits at blanks and colons, which puts the counts at the even places.
    EXPECT_EQ(bad, "");
    // The depth per sample, as samtools counts it per file.
    const std::string perSample = sh(
        "awk -F'\\t' 'NR > 1 { split($1, l, \":\"); print l[1] \"\\t\" l[2] \"\\t\" $5 + $7 "
        "\"\\t\" $9 + $11 }' " + q(out_ + "/cov"));
    // Columns 5 and 7 are the read groups of S1, 9 and 11 those of S2. Added up and printed in the
    // layout of depth.txt, they have to match it exactly.
    EXPECT_EQ(perSample, readFile(dir_ + "/depth.txt"));
    // The newline added to each name ties the match to the end of a file name, so a longer name
    // with the same beginning does not count.
    for (const std::string part : {"readgroup", "sample_library"})
        for (const char* suffix : {"summary", "statistics", "interval_summary"})
            EXPECT_TRUE(contains(listing(out_), "cov." + part + "_" + suffix + "\n"))
                << part << suffix;
}

TEST_F(CoverageRun, OmitOptionsRemoveExactlyTheirFiles)
{
    const std::string all = "cov.sample_cumulative_coverage_counts\n"
                            "cov.sample_cumulative_coverage_proportions\n"
                            "cov.sample_interval_statistics\n"
                            "cov.sample_interval_summary\n"
                            "cov.sample_statistics\n"
                            "cov.sample_summary\n";
    // Each case lists the files that must remain, and since whole listings are compared, an option
    // that removes too much fails just as one that removes too little.
    const struct {
        std::string option, files;
    } cases[] = {
        {"--omit_base_output", all},
        {"--omit_locus_stat", "cov.sample_interval_statistics\ncov.sample_interval_summary\n"
                              "cov.sample_statistics\ncov.sample_summary\n"},
        {"--omit_interval_stat", "cov.sample_cumulative_coverage_counts\n"
                                 "cov.sample_cumulative_coverage_proportions\n"
                                 "cov.sample_statistics\ncov.sample_summary\n"},
        {"--omit_sample_stat", "cov.sample_cumulative_coverage_counts\n"
                               "cov.sample_cumulative_coverage_proportions\n"
                               "cov.sample_interval_statistics\ncov.sample_interval_summary\n"},
    };
    const std::string tmp = out_ + "/tmp";
    for (const auto& c : cases) {
        // Dropping the two dashes turns the option into a directory name, so the cases cannot see
        // each other's files.
        const std::string sub = out_ + "/" + c.option.substr(2);
        sh("mkdir -p " + q(sub) + " " + q(tmp));
        // run() puts out_ in front of the name again, so the prefix is cut off here and
        // "omit_base_output/cov" is passed.
        const auto r = run({"-t", "4", "--traverse_param", "3000/500"}, {c.option},
                           sub.substr(out_.size() + 1) + "/cov", {{"QUORVANE_TMPDIR", tmp}});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(listing(sub), "cov\n" + c.files) << c.option;
        // With --omit_base_output the per-locus file is still created, as the listing above shows,
        // but it has to be empty.
        const size_t locusBytes = readFile(sub + "/cov").size();
        if (c.option == "--omit_base_output")
            EXPECT_EQ(locusBytes, 0u);
        else
            EXPECT_GT(locusBytes, 0u);
        EXPECT_EQ(listing(tmp), "") << c.option;
    }
}

// ---------------------------------------------------------------- planted depths

// Contig f1 of 1000 bases; sample S1 (rg1) has 30 reads on f1:101-110 and
// 510 on f1:301-305, sample S2 (rg2) 10 reads on f1:101-110; one S1 read
// with a deletion at f1:404-405. The regions f1:101-110, f1:201-210 (no
// read) and f1:301-305; a gene table whose genes GA and GB both have exons
// in the first region, GD an intron over the second, GC three transcripts
// with exons in the third, and GE none of them.
struct PlantedDepths {
    // The index is the last file samtools writes here, so it marks the data set as complete.
    static constexpr const char* kName = "covplanted";
    static constexpr const char* kDone = "reads.bam.bai";
    static constexpr const char* kInputs[] = {"reads.bam"};

    static void make(const std::string& dir)
    {
        // The sequence is kept in memory because reads are copied out of it: they match the
        // reference exactly, so depths depend on placement and not on mismatches.
        std::string ref;
        std::mt19937 rng(7);
        for (int i = 0; i < 1000; ++i)
            ref += "ACGT"[rng() % 4];
        {
            std::ofstream fa(dir + "/ref.fa");
            fa << ">f1\n" << ref << "\n";
        }
        std::ostringstream sam;
        sam << "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:f1\tLN:1000\n@RG\tID:rg1\tSM:S1\n"
               "@RG\tID:rg2\tSM:S2\n";
        int n = 0;
        // pos counts from 1 as in SAM, hence the pos - 1 for the string. The counter n is shared
        // by all calls, which keeps read names distinct between the groups.
        auto reads = [&](int count, int pos, int len, const char* rg) {
            for (int i = 0; i < count; ++i)
                sam << "p" << n++ << "\t0\tf1\t" << pos << "\t60\t" << len << "M\t*\t0\t0\t"
                    << ref.substr(static_cast<size_t>(pos - 1), static_cast<size_t>(len)) << '\t'
                    << std::string(static_cast<size_t>(len), 'I') << "\tRG:Z:" << rg << '\n';
        };
        reads(30, 101, 10, "rg1");
        reads(10, 101, 10, "rg2");
        // 510 lies above 500, the start of the open last bin, so these loci test how depths beyond
        // the histogram are reported.
        reads(510, 301, 5, "rg1");
        // Three bases match at 401-403, two are deleted at 404-405 and three match at 406-408,
        // which is why the sequence is taken from offsets 400 and 405.
        sam << "del\t0\tf1\t401\t60\t3M2D3M\t*\t0\t0\t" << ref.substr(400, 3) << ref.substr(405, 3)
            << "\tIIIIII\tRG:Z:rg1\n";
        {
            std::ofstream out(dir + "/reads.sam");
            out << sam.str();
        }
        {
            // Starts count from 0, so the lines stand for 101-110, 201-210 and 301-305: 25 loci in
            // all, the divisor behind the means and proportions expected below.
            std::ofstream bed(dir + "/regions.bed");
            bed << "f1\t100\t110\nf1\t200\t210\nf1\t300\t305\n";
        }
        {
            // bin name chrom strand txStart txEnd cdsStart cdsEnd exonCount
            // exonStarts exonEnds score name2 cdsStartStat cdsEndStat exonFrames
            std::ofstream genes(dir + "/genes.txt");
            // Coding start and end are set to those of the transcript, so whole exons are coding.
            // The lists of starts and ends carry a trailing comma, and starts count from 0.
            auto tx = [&](const char* name, const char* gene, int s, int e, const char* starts,
                          const char* ends, int exons, const char* frames) {
                genes << "0\t" << name << "\tf1\t+\t" << s << '\t' << e << '\t' << s << '\t' << e
                      << '\t' << exons << '\t' << starts << '\t' << ends << "\t0\t" << gene
                      << "\tcmpl\tcmpl\t" << frames << '\n';
            };
            // The first exon of GA covers 101-105 and the exon of GB 106-120, so each gene
            // overlaps just half of the region 101-110.
            tx("tA1", "GA", 100, 160, "100,150,", "105,160,", 2, "0,0,");
            tx("tB1", "GB", 105, 120, "105,", "120,", 1, "0,");
            // The exons reach the region 301-305 in different ways: 291-302 covers its start,
            // 301-320 all of it, and the second exon of tC3, 305-330, touches its last base alone.
            tx("tC1", "GC", 290, 310, "290,", "302,", 1, "0,");
            tx("tC2", "GC", 300, 320, "300,", "320,", 1, "0,");
            tx("tC3", "GC", 280, 330, "280,304,", "290,330,", 2, "0,0,");
            // The exons end at 200 and resume at 211, so the region 201-210 fills the intron
            // exactly and shares no base with either of them.
            tx("tD1", "GD", 180, 230, "180,210,", "200,230,", 2, "0,0,");
            tx("tE1", "GE", 700, 800, "700,", "800,", 1, "0,");
        }
        sh("cd " + q(dir) + " && samtools faidx ref.fa && samtools sort -o reads.bam reads.sam "
           "2>/dev/null && samtools index reads.bam");
    }
};

class CoveragePlanted : public CoverageSuite<PlantedDepths> {
protected:
    std::string file(const std::string& suffix) { return readFile(out_ + "/cov." + suffix); }
};

// Cells of a group: total, mean, quantiles, percents above 10 and 20.
const char kS1First[] = "300\t30.00\t31\t31\t31\t100.0\t100.0";
// Ten loci of depth 10 make 100. Quantiles print the upper edge of a bin one depth wide, so depth
// 10 shows as 11. The "above 10" share is 100.0 for a depth of exactly 10, so the threshold itself
// counts.
const char kS2First[] = "100\t10.00\t11\t11\t11\t100.0\t0.0";
// Depth 0 falls in the bin from 0 to 1 and so prints quantiles of 1, not 0.
const char kEmpty[] = "0\t0.00\t1\t1\t1\t0.0\t0.0";
// Five loci of depth 510 give 2550. The last bin has no upper edge, so the quantiles read >500.
const char kS1Third[] = "2550\t510.00\t>500\t>500\t>500\t100.0\t100.0";

TEST_F(CoveragePlanted, SummaryTablesOfPlantedDepths)
{
    // Shards of 4 bases: every region spans several.
    const auto r = run({"-t", "3", "--traverse_param", "4/2", "--interval", dir_ + "/regions.bed"},
                       {"--cov_thresh", "10", "--cov_thresh", "20"});
    ASSERT_EQ(r.status, 0) << r.err;
    // A template for the columns of one group. The text %_above survives the replacement below,
    // which looks for a percent sign followed by an s.
    const std::string group = "\t%s_total_cvg\t%s_mean_cvg\t%s_granular_Q1\t%s_granular_median"
                              "\t%s_granular_Q3\t%s_%_above_10\t%s_%_above_20";
    auto groupHeader = [&](const std::string& g) {
        std::string h = group;
        // Replaces the first placeholder until none is left. The loop ends because the group names
        // do not contain the placeholder themselves.
        for (size_t at; (at = h.find("%s")) != std::string::npos;)
            h.replace(at, 2, g);
        return h;
    };
    const std::string cells = groupHeader("S1") + groupHeader("S2");
    EXPECT_EQ(file("sample_interval_summary"),
              "Target\ttotal_coverage\taverage_coverage" + cells + "\n" +
                  "f1:101-110\t400\t40.00\t" + kS1First + "\t" + kS2First + "\n" +
                  "f1:201-210\t0\t0.00\t" + kEmpty + "\t" + kEmpty + "\n" +
                  "f1:301-305\t2550\t510.00\t" + kS1Third + "\t" + kEmpty + "\n");
    // Over 25 loci S1 has 2850/25 = 114.00 and S2 100/25 = 4.00. Sorted, S1 has ten loci at 0, ten
    // at 30 and five at 510, so the first quartile falls on 0 (printed 1) and the median on 30
    // (printed 31). Fifteen of 25 loci reach the thresholds, hence 60.0.
    EXPECT_EQ(file("sample_summary"),
              "sample_id\ttotal\tmean\tgranular_Q1\tgranular_median\tgranular_Q3"
              "\t%_bases_above_10\t%_bases_above_20\n"
              "S1\t2850\t114.00\t1\t31\t31\t60.0\t60.0\n"
              "S2\t100\t4.00\t1\t1\t11\t40.0\t0.0\n"
              "Total\t2950\t118.00\tN/A\tN/A\tN/A\n");

    // Statistics: bins 0 to 500 of one depth each.
    const auto stats = lines(file("sample_statistics"));
    ASSERT_EQ(stats.size(), 3u);
    // The closing bracket in the column names belongs to the expected text and must stay.
    std::string header = "Source_of_reads";
    for (int k = 1; k <= 500; ++k)
        header += "\tfrom_" + std::to_string(k - 1) + "_to_" + std::to_string(k) + ")";
    EXPECT_EQ(stats[0], header + "\tfrom_500_to_inf");
    // Builds a row of 501 cells from the few that are not zero; index 500 is the open last bin.
    auto row = [](const std::string& label, const std::vector<std::pair<int, int>>& counts) {
        std::vector<long> cells(501, 0);
        for (auto [bin, n] : counts)
            cells[static_cast<size_t>(bin)] = n;
        std::string out = label;
        for (long c : cells)
            out += "\t" + std::to_string(c);
        return out;
    };
    // The ten loci without reads go to bin 0, the first region to bin 30, and the five loci of
    // depth 510 to the last bin.
    EXPECT_EQ(stats[1], row("sample_S1", {{0, 10}, {30, 10}, {500, 5}}));
    EXPECT_EQ(stats[2], row("sample_S2", {{0, 15}, {10, 10}}));

    // Cumulative: per bound, the loci at or above it; the first row by the
    // larger group depth, the second by the smaller.
    auto suffix = [](const std::string& label, const std::vector<std::pair<int, long>>& steps) {
        // steps: (last bound, count) runs from bound 0 on.
        std::string out = label;
        // k carries on from one step to the next. For {0, 25}, {30, 15}, {500, 5} it writes 25 for
        // bound 0, 15 for bounds 1 to 30 and 5 for 31 to 500.
        int k = 0;
        for (auto [last, n] : steps)
            for (; k <= last; ++k)
                out += "\t" + std::to_string(n);
        return out;
    };
    std::string gte;
    for (int k = 0; k <= 500; ++k)
        gte += "\tgte_" + std::to_string(k);
    // The larger depth per locus is 30 in the first region and 510 in the third, so 15 loci reach
    // bounds up to 30 and 5 the rest. The smaller depth is above zero in the first region alone,
    // where it is 10.
    EXPECT_EQ(file("sample_cumulative_coverage_counts"),
              gte + "\n" + suffix("NSamples_1", {{0, 25}, {30, 15}, {500, 5}}) + "\n" +
                  suffix("NSamples_2", {{0, 25}, {10, 10}, {500, 0}}) + "\n");
    const auto props = lines(file("sample_cumulative_coverage_proportions"));
    ASSERT_EQ(props.size(), 3u);
    EXPECT_EQ(props[0], gte);
    std::string s1 = "S1\t1.00", s2 = "S2\t1.00";
    // The same kind of counts per sample, divided by the 25 loci: 15/25 = 0.60 and 5/25 = 0.20 for
    // S1, 10/25 = 0.40 for S2.
    for (int k = 1; k <= 500; ++k) {
        s1 += k <= 30 ? "\t0.60" : "\t0.20";
        s2 += k <= 10 ? "\t0.40" : "\t0.00";
    }
    EXPECT_EQ(props[1], s1);
    EXPECT_EQ(props[2], s2);

    // Interval statistics: region medians 30/10, 0/0 and 500/0.
    std::string depth;
    for (int k = 0; k <= 500; ++k)
        depth += "\tdepth>=" + std::to_string(k);
    // Counts intervals instead of loci. One sample or more reaches a bound up to 30 in two regions
    // and a higher one in the third region alone; both samples reach a bound together in the first
    // region, up to 10.
    EXPECT_EQ(file("sample_interval_statistics"),
              depth + "\n" + suffix("At_least_1_samples", {{0, 3}, {30, 2}, {500, 1}}) + "\n" +
                  suffix("At_least_2_samples", {{0, 3}, {10, 1}, {500, 0}}) + "\n");
}

TEST_F(CoveragePlanted, GeneSummaryCreditsRegionsToGenes)
{
    const std::string empty = std::string(kEmpty) + "\t" + kEmpty;
    const std::string first = std::string(kS1First) + "\t" + kS2First;
    // By default GC gets its region once although three transcripts overlap it. With the option
    // the total is 3 x 2550 = 7650, but the mean stays 510.00, since the loci are counted three
    // times as well.
    const struct {
        std::vector<std::string> options;
        std::string gc;
    } cases[] = {
        {{}, std::string("GC\t2550\t510.00\t") + kS1Third + "\t" + kEmpty},
        // Once per overlapping transcript: three times.
        {{"--overlapping_transcript_count_multiple"},
         "GC\t7650\t510.00\t7650\t510.00\t>500\t>500\t>500\t100.0\t100.0\t" + std::string(kEmpty)},
    };
    for (const auto& c : cases) {
        // The thresholds have to be 10 and 20, as the shared cell constants end with the
        // percentages for these two.
        std::vector<std::string> algo = {"--cov_thresh", "10", "--cov_thresh", "20", "--gene_list",
                                         dir_ + "/genes.txt"};
        algo.insert(algo.end(), c.options.begin(), c.options.end());
        const auto r = run({"-t", "2", "--interval", dir_ + "/regions.bed"}, algo);
        ASSERT_EQ(r.status, 0) << r.err;
        const auto rows = lines(file("sample_gene_summary"));
        // A header, UNKNOWN and the five genes; genes without any covered region keep a row.
        ASSERT_EQ(rows.size(), 7u) << file("sample_gene_summary");
        EXPECT_EQ(rows[0].rfind("Gene\ttotal_coverage\taverage_coverage\tS1_total_cvg\t", 0), 0u);
        // The intron-only region goes to UNKNOWN, first.
        EXPECT_EQ(rows[1], "UNKNOWN\t0\t0.00\t" + empty);
        // Both genes get the full 400 of the region although their exons cover half of it: a
        // region is credited as a whole to a gene it overlaps.
        EXPECT_EQ(rows[2], "GA\t400\t40.00\t" + first);
        EXPECT_EQ(rows[3], "GB\t400\t40.00\t" + first);
        EXPECT_EQ(rows[4], c.gc);
        EXPECT_EQ(rows[5], "GD\t0\t0.00\t" + empty);
        EXPECT_EQ(rows[6], "GE\t0\t0.00\t" + empty);
    }
    // Without a gene table no gene summary.
    shellOut("rm -f " + q(out_) + "/cov*");
    // The removal just before this run matters, as the gene summary of the loop above would
    // otherwise still be in the listing.
    const auto r = run({"--interval", dir_ + "/regions.bed"}, {});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(contains(listing(out_), "gene_summary"));
}

TEST_F(CoveragePlanted, UnknownIsTheFirstGeneRowEvenWhenEmpty)
{
    // This interval overlaps exons of GA and GB, so nothing is left for UNKNOWN, and its row has
    // to appear with zeros all the same.
    const auto r = run({"--interval", "f1:101-110"},
                       {"--gene_list", dir_ + "/genes.txt", "--partition", "sample",
                        "--partition", "readgroup", "--omit_interval_stat", "--omit_sample_stat",
                        "--omit_locus_stat", "--omit_base_output"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Only the gene summaries, one per partition; every row starts with the
    // gene's name, total and average.
    EXPECT_EQ(listing(out_), "cov\ncov.readgroup_gene_summary\ncov.sample_gene_summary\n");
    for (const std::string part : {"sample", "readgroup"}) {
        const auto rows = lines(file(part + "_gene_summary"));
        ASSERT_EQ(rows.size(), 7u);
        // No threshold is given here, yet a percentage follows the three quantiles, so a default
        // threshold applies.
        EXPECT_EQ(rows[1].rfind("UNKNOWN\t0\t0.00\t0\t0.00\t1\t1\t1\t0.0\t", 0), 0u) << rows[1];
        EXPECT_EQ(rows[2].rfind("GA\t400\t40.00\t", 0), 0u) << rows[2];
    }
    // Read group columns are named by sample and read group together, here S1 and rg1.
    EXPECT_TRUE(contains(lines(file("readgroup_gene_summary"))[0], "\tS1_rg_rg1_total_cvg\t"));
}

TEST_F(CoveragePlanted, PerLocusLinesWithBaseCountsAndDeletions)
{
    // Five loci around the deletion, so rows 1 and 2 are matched bases, 3 and 4 the deleted ones
    // and 5 the first base after them.
    const auto r = run({"--interval", "f1:402-406"}, {"--print_base_counts", "--include_del"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto rows = lines(readFile(out_ + "/cov"));
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows[0], "Locus\tTotal_Depth\tsample_Average_Depth\tS1_Depth\tS1_base_counts"
                       "\tS2_Depth\tS2_base_counts");
    const std::string none = "0\tA:0 C:0 G:0 T:0 N:0 D:0";
    // 404 and 405 are deleted: depth with include_del, the D count.
    EXPECT_EQ(rows[3], "f1:404\t1\t0.50\t1\tA:0 C:0 G:0 T:0 N:0 D:1\t" + none);
    EXPECT_EQ(rows[4], "f1:405\t1\t0.50\t1\tA:0 C:0 G:0 T:0 N:0 D:1\t" + none);
    // Compares just the locus, total and average. The base count cell depends on the random
    // reference, so it is left out.
    EXPECT_EQ(rows[5].substr(0, 14), "f1:406\t1\t0.50\t");
    // Without include_del the deletion adds nothing to the depth.
    const auto plain = run({"--interval", "f1:404-404"}, {});
    // The second run writes to the same output name and replaces the first table, so the row read
    // next comes from the run without --include_del.
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(lines(readFile(out_ + "/cov"))[1], "f1:404\t0\t0.00\t0\t0");
}

TEST_F(CoveragePlanted, PartitionValuesAndTheirColumns)
{
    // A trailing comma is accepted, while an empty kind between two commas is an error, as the
    // command-line test shows. Kinds are named in a fixed order whatever the order given:
    // center,platform becomes platform_center.
    const struct {
        std::string value, title;
    } cases[] = {
        {"sample,", "\tsample_Average_Depth\tS1_Depth\tS2_Depth"},
        // Neither read group has a library: one group, named by the first.
        {"library", "\tlibrary_Average_Depth\tS1_lb_null_Depth"},
        {"center,platform", "\tplatform_center_Average_Depth\tS1_pl_null_cn_null_Depth"},
        // No kind at all: one group.
        {"", "\t_Average_Depth\tS1_Depth"},
    };
    for (const auto& c : cases) {
        const auto r = run({"--interval", "f1:101-101"}, {"--partition", c.value});
        ASSERT_EQ(r.status, 0) << r.err;
        const auto rows = lines(readFile(out_ + "/cov"));
        // A header and the one locus of the interval.
        ASSERT_EQ(rows.size(), 2u) << c.value;
        EXPECT_EQ(rows[0], "Locus\tTotal_Depth" + c.title) << c.value;
        // Cuts the partition's name out of the header text: "\tsample_Average_Depth" gives
        // "sample". With no kind at all it is empty, and the file is then called "cov._summary".
        const std::string title = c.title.substr(1, c.title.find("_Average") - 1);
        EXPECT_TRUE(contains(listing(out_), "cov." + title + "_summary\n")) << c.value;
        shellOut("rm -f " + q(out_) + "/cov*");
    }
}

TEST_F(CoveragePlanted, HistogramScaleIsTakenInAnyCase)
{
    // Linear over [0, 10] in 20 bins: bins of one depth, from 0 on.
    std::string header = "Source_of_reads";
    // Twenty bins over ten depths would be half a depth wide. Since depths are whole numbers, the
    // header is expected to hold ten bins of one depth and the open last one.
    for (int k = 1; k <= 10; ++k)
        header += "\tfrom_" + std::to_string(k - 1) + "_to_" + std::to_string(k) + ")";
    header += "\tfrom_10_to_inf";
    for (const char* scale : {"linear", "LINEAR"}) {
        const auto r = run({"--interval", "f1:101-110"},
                           {"--histogram_scale", scale, "--histogram_low", "0", "--histogram_high",
                            "10", "--histogram_bin_count", "20"});
        ASSERT_EQ(r.status, 0) << r.err;
        // at() throws if the file is empty, which fails the test, where plain indexing would be
        // undefined.
        EXPECT_EQ(lines(file("sample_statistics")).at(0), header) << scale;
        shellOut("rm -f " + q(out_) + "/cov*");
    }
}

TEST_F(CoveragePlanted, CommandLineErrors)
{
    // A path that could be written, so that the final listing can tell whether a rejected command
    // left an output file behind.
    const std::string out = out_ + "/x";
    const std::vector<std::string> in = {"-r", dir_ + "/ref.fa", "-i", dir_ + "/reads.bam"};
    // The bin counts 0 and 32766 lie just outside the allowed range on either side. A value that
    // is not a number has a message of its own, apart from the one for the range.
    const struct {
        std::vector<std::string> algo;
        std::string message;
    } cases[] = {
        {{"--partition", "sample,lane", out}, "CoverageMetrics: unknown partition sample,lane\n"},
        {{"--partition", "sample,,library", out},
         "CoverageMetrics: unknown partition sample,,library\n"},
        {{"--partition", "readgroup,sample", out},
         "CoverageMetrics: unsupported partition readgroup,sample, readgroup cannot combine with "
         "the others\n"},
        {{"--histogram_scale", "cubic", out}, "CoverageMetrics: unknown histogram_scale cubic\n"},
        {{"--gene_list", dir_ + "/none.txt", out},
         "CoverageMetrics: failed to load " + dir_ + "/none.txt\n"},
        {{"--min_map_qual", "ten", out}, "CoverageMetrics: invalid value for min_map_qual: ten\n"},
        {{"--histogram_low", "10", "--histogram_high", "5", out},
         "CoverageMetrics: histogram_high must be above histogram_low\n"},
        {{"--histogram_bin_count", "0", out},
         "CoverageMetrics: histogram_bin_count must lie in [1, 32765]\n"},
        {{"--histogram_bin_count", "32766", out},
         "CoverageMetrics: histogram_bin_count must lie in [1, 32765]\n"},
        {{"--histogram_bin_count", "many", out},
         "CoverageMetrics: invalid value for histogram_bin_count: many\n"},
        {{"--foo", out}, "CoverageMetrics: unknown option\n"},
        {{}, "CoverageMetrics: missing output file\n"},
        {{out, out + "2"}, "CoverageMetrics: extra argument after output\n"},
        {{out_ + "/no/dir/cov"},
         "CoverageMetrics: cannot open file " + out_ + "/no/dir/cov, No such file or directory\n"},
    };
    for (const auto& c : cases) {
        // A fresh copy of the input arguments per case. The case that adds nothing ends the
        // command line with the algorithm's name, which is how the missing output is provoked.
        std::vector<std::string> args = in;
        args.insert(args.end(), {"--algo", "CoverageMetrics"});
        args.insert(args.end(), c.algo.begin(), c.algo.end());
        const auto r = runProcess(testutil::driverPath(), args);
        EXPECT_EQ(r.status, 1) << c.message << r.err;
        // Looks for the message within the error output, which may hold other lines as well.
        EXPECT_TRUE(contains(r.err, c.message)) << c.message << r.err;
    }
    const auto noRef = runProcess(testutil::driverPath(),
                                  {"-i", dir_ + "/reads.bam", "--algo", "CoverageMetrics", out});
    EXPECT_TRUE(contains(noRef.err, "Error: CoverageMetrics: Missing reference\n")) << noRef.err;
    // An otherwise valid command, so the sharded mode is what it is refused for.
    const auto sharded = runProcess(testutil::driverPath(),
                                    {"-r", dir_ + "/ref.fa", "-i", dir_ + "/reads.bam", "--shard",
                                     "f1:1-100", "--algo", "CoverageMetrics", out});
    EXPECT_TRUE(contains(sharded.err, "Algo CoverageMetrics does not support sharded traversal mode"))
        << sharded.err;
    // After all these failures the directory is still empty, including for the cases that named a
    // usable output path.
    EXPECT_EQ(listing(out_), "");
}

// A plain test without the fixture, since it needs neither data nor samtools. The help text goes
// to the error stream and the exit status is 0.
TEST(CoverageMetricsHelp, UsageAndOptions)
{
    const auto r = runProcess(testutil::driverPath(), {"--help", "algo", "CoverageMetrics"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.rfind("Usage for CoverageMetrics:\n  driver -i input.bam -r reference.fasta "
                          "[driver_options] \\\n         --algo CoverageMetrics [algo_options] "
                          "depth\n\nOptions for CoverageMetrics:\n",
                          0),
              0u)
        << r.err;
    EXPECT_TRUE(contains(r.err, "--partition ")) << r.err;
    EXPECT_TRUE(contains(r.err, " Partition: readgroup or comma separated combination of\n"))
        << r.err;
    // Hidden options are not listed.
    EXPECT_FALSE(contains(r.err, "read_flag_mask"));
    // Hidden does not mean refused: the gene summary test runs with this very option.
    EXPECT_FALSE(contains(r.err, "overlapping_transcript_count_multiple"));
}

// Groups without reads at a locus (most of them when there are many read
// groups) still count that locus at depth 0 in their statistics row and in
// the cumulative "NSamples_k" rows, whatever the shards.

// f1 of 200 bases; rgA (SA) covers 1-50 with 2 reads, rgB (SB) 26-50 with
// one read, rgC (SC) has no reads at all.
struct SparseGroups {
    static constexpr const char* kName = "covsparse";
    static constexpr const char* kDone = "reads.bam.bai";
    static constexpr const char* kInputs[] = {"reads.bam"};

    static void make(const std::string& dir)
    {
        std::string ref;
        std::mt19937 rng(11);
        for (int i = 0; i < 200; ++i)
            ref += "ACGT"[rng() % 4];
        // The temporary stream is destroyed at the end of the statement, so the file is closed and
        // complete before samtools reads it.
        std::ofstream(dir + "/ref.fa") << ">f1\n" << ref << "\n";
        std::ostringstream sam;
        // rgC appears in the header and in no read, so its group can be known from the header
        // alone.
        sam << "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:f1\tLN:200\n"
               "@RG\tID:rgA\tSM:SA\n@RG\tID:rgB\tSM:SB\n@RG\tID:rgC\tSM:SC\n";
        auto read = [&](const char* name, int pos, int len, const char* rg) {
            sam << name << "\t0\tf1\t" << pos << "\t60\t" << len << "M\t*\t0\t0\t"
                << ref.substr(static_cast<size_t>(pos - 1), static_cast<size_t>(len)) << '\t'
                << std::string(static_cast<size_t>(len), 'I') << "\tRG:Z:" << rg << '\n';
        };
        read("a1", 1, 50, "rgA");
        read("a2", 1, 50, "rgA");
        // Starts at 26 and is 25 bases long, so it ends at 50 together with the reads of rgA. Loci
        // 26 to 50 have two groups with reads and 1 to 25 just one.
        read("b1", 26, 25, "rgB");
        std::ofstream(dir + "/reads.sam") << sam.str();
        sh("cd " + q(dir) + " && samtools faidx ref.fa && samtools sort -o reads.bam reads.sam "
           "2>/dev/null && samtools index reads.bam");
    }
};

class CoverageSparse : public CoverageSuite<SparseGroups> {};

TEST_F(CoverageSparse, LociWithoutReadsCountAtDepthZeroInEveryGroup)
{
    struct Case {
        const char* what;
        std::vector<std::string> driver;
    };
    // Shards of 7 bases cut the contig into 29 pieces, and those past base 50 hold no reads for
    // any group, yet their loci still have to be counted for each one.
    const Case cases[] = {
        {"one shard", {"-t", "1"}},
        {"shards of 7 bases", {"-t", "3", "--traverse_param", "7/3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = run(c.driver, {"--omit_base_output"});
        ASSERT_EQ(r.status, 0) << r.err;
        // statistics: bin k counts loci of depth k; 200 loci per group.
        const auto stats = lines(readFile(out_ + "/cov.sample_statistics"));
        ASSERT_EQ(stats.size(), 4u);
        // The first column is the label, so bin 0 is the second field: the loop reads bin + 2
        // fields and keeps the last.
        auto cell = [&](size_t row, size_t bin) {
            std::istringstream in(stats[row]);
            std::string f;
            for (size_t k = 0; k <= bin + 1; ++k)
                std::getline(in, f, '\t');
            return f;
        };
        EXPECT_EQ(cell(1, 0), "150"); // SA: 150 loci at 0, 50 at 2
        EXPECT_EQ(cell(1, 2), "50");
        EXPECT_EQ(cell(2, 0), "175"); // SB: 175 at 0, 25 at 1
        EXPECT_EQ(cell(2, 1), "25");
        EXPECT_EQ(cell(3, 0), "200"); // SC: no reads, every locus at 0
        // cumulative: gte_0 is every locus for each rank, gte_1 the loci
        // where the (k)-th largest group depth is at least 1.
        const auto cum = lines(readFile(out_ + "/cov.sample_cumulative_coverage_counts"));
        ASSERT_EQ(cum.size(), 4u);
        // Compares the first bounds: 200 loci at 0 or more, then 50 at 1 and at 2, where rgA has
        // its two reads, and none at 3.
        EXPECT_EQ(cum[1].substr(0, 22), "NSamples_1\t200\t50\t50\t0");
        // The second largest depth is 1 where rgB adds its read to those of rgA, which is at 25
        // loci, and 0 elsewhere.
        EXPECT_EQ(cum[2].substr(0, 21), "NSamples_2\t200\t25\t0\t0");
        // No locus has reads from three groups, so the third rank is 0 throughout and appears
        // under gte_0 alone.
        EXPECT_EQ(cum[3].substr(0, 20), "NSamples_3\t200\t0\t0\t0");
    }
}

} // namespace
