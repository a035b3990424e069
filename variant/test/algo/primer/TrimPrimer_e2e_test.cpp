// Whole driver runs with primer trimming on input, written by ReadWriter and
// checked with samtools: amplicon pairs simulated on the bundled chr20
// sequence from a tiling panel of overlapping amplicons, off-target pairs and
// unmapped pairs.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "driver/run_process.h"
#include "readdata/FAHandle.h"
#include "test_util.h"

using testutil::contains;
using testutil::runProcess;
using testutil::shellOut;
// Simulates read pairs with known primer positions, runs the whole driver on them and compares the
// BAM it writes with precomputed positions and CIGARs. Suite setup writes the table, the sorted
// and indexed BAM and the map of expected records, which the tests then share through static
// members. A test builds a filter option, passes it to run, and reads the output back with records
// and tag. The clipping modes, thread and shard settings, and failing runs are covered in turn.
// Without samtools, setup leaves the directory name empty and the tests skip themselves.
constexpr auto sh = &testutil::shellOk;

namespace {

// Amplicons start at 10000 + 200 * k, so the last one covers [17800, 18060), well before the
// off-target pairs at 30000. The counts in kSummary are literals and must be updated when these
// constants change.
constexpr int kAmplicons = 40;
constexpr int kPairsPerAmplicon = 8;
constexpr int kOffTarget = 20;
constexpr int kUnmapped = 5;
// Primer length at both ends, so the insert of amplicon 0 is [10022, 10238).
constexpr int kPrimer = 22;

// What one input read should look like afterwards. The map key is the read name and the output
// flag, such as a0_0/99; a read left unmapped has "*" for both CIGARs.
struct Expected {
    int pos;             // 1-based, after soft clipping
    std::string soft;    // CIGAR under clip=soft
    std::string hard;    // CIGAR under clip=hard
    int amplicon;
};

class TrimPrimerRun : public testing::Test {
protected:
    // Runs once for each suite built on this fixture, so again for the parameterized one. The
    // fixed seed makes the second pass fill expected_ with the same keys and values.
    static void SetUpTestSuite()
    {
        int st = -1;
        shellOut("samtools --version >/dev/null 2>&1", &st);
        // dir_ stays empty here, which is the sign SetUp and TearDownTestSuite look for.
        if (st != 0)
            return;
        dir_ = testutil::scratchDir("trimprimer_e2e");
        ref_ = testutil::sourceDir() + "/example/ref.fa";
        auto fa = FAHandle::open(ref_.c_str());
        // The string must have its full size beforehand, because getSequence writes through the
        // raw pointer.
        std::string chr(100000, 'N');
        fa->getSequence("chr20a", 0, 100000, chr.data());

        std::mt19937 rng(44);
        // The output of mt19937 is fixed by the standard while that of the standard distributions
        // is not, so taking the remainder by hand gives the same reads with every library.
        auto uniform = [&rng](int lo, int hi) { return lo + static_cast<int>(rng() % static_cast<unsigned>(hi - lo + 1)); };
        std::ostringstream table, sam;
        // The loader has to pass over this line without counting it: the first amplicon is still
        // expected as number 0.
        table << "# tiling panel\n";
        sam << "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:chr20a\tLN:100000\n@SQ\tSN:chr20b\tLN:100000\n"
            << "@RG\tID:g\tSM:s\n";
        // The character depends on the position, so a text cut at the wrong place differs from the
        // expected one, not just a text of the wrong length.
        auto qualText = [](int n, char base) {
            std::string q;
            for (int i = 0; i < n; ++i)
                q += static_cast<char>(base + i % 20);
            return q;
        };
        // Takes 0-based positions and adds 1 for SAM. The OQ, BI and BD texts have one character
        // per base, which the hard clipping test relies on.
        auto record = [&](const std::string& name, int flag, const char* contig, int pos, const std::string& cigar,
                          int mpos, int isize, const std::string& seq) {
            sam << name << '\t' << flag << '\t' << contig << '\t' << pos + 1 << "\t60\t" << cigar << "\t=\t"
                << mpos + 1 << '\t' << isize << '\t' << seq << '\t' << qualText(static_cast<int>(seq.size()), '5')
                << "\tRG:Z:g\tOQ:Z:" << qualText(static_cast<int>(seq.size()), 'A')
                << "\tBI:Z:" << qualText(static_cast<int>(seq.size()), 'K') << "\tBD:Z:"
                << qualText(static_cast<int>(seq.size()), 'L') << "\tNM:i:0\n";
        };
        for (int k = 0; k < kAmplicons; ++k) {
            // Table positions are 0-based with an exclusive end, the same convention as the
            // positions passed to record.
            const int start = 10000 + 200 * k, end = start + 260; // neighbours overlap by 60
            table << "chr20a\t" << start << '\t' << end << "\tamp" << k << "\t.\t+\t" << start + kPrimer << '\t'
                  << end - kPrimer << '\n';
            for (int p = 0; p < kPairsPerAmplicon; ++p) {
                const std::string name = "a" + std::to_string(k) + "_" + std::to_string(p);
                // Moves the fragment ends inwards by up to 2 bases, within the default tolerance
                // of 5, while neighbouring amplicons are 200 away. Separate declarators are
                // evaluated in order, so the sequence of random draws is fixed.
                const int j1 = uniform(0, 2), j2 = uniform(0, 2);
                const int len1 = uniform(100, 150), len2 = uniform(50, 150);
                // A forward read ends at start + 152 at the latest, before the right primer at
                // start + 238, and a reverse read begins at start + 108 or later, so each mate
                // meets only its own primer.
                const int s = start + j1, e = end - j2, s2 = e - len2;
                record(name, 99, "chr20a", s, std::to_string(len1) + "M", s2, e - s, chr.substr(s, len1));
                record(name, 147, "chr20a", s2, std::to_string(len2) + "M", s, -(e - s), chr.substr(s2, len2));
                // Primer bases left in each read: with j1 = 1 the forward read starts one base
                // into the primer and has 21 to lose.
                const int c1 = kPrimer - j1, c2 = kPrimer - j2;
                // Clipping moves the start to the first insert base. For start 10000, j1 = 1 and
                // len1 = 120 this gives position 10023 and 21S99M.
                expected_[name + "/99"] = {start + kPrimer + 1, std::to_string(c1) + "S" + std::to_string(len1 - c1) + "M",
                                           std::to_string(c1) + "H" + std::to_string(len1 - c1) + "M", k};
                // The reverse read loses bases at its right end, so its position does not change.
                expected_[name + "/147"] = {s2 + 1, std::to_string(len2 - c2) + "M" + std::to_string(c2) + "S",
                                            std::to_string(len2 - c2) + "M" + std::to_string(c2) + "H", k};
            }
        }
        // Pairs whose reverse mate lies wholly in the right primer: it is
        // left unmapped at its position (flag 147 + 0x4 - 0x2).
        for (int k = 0; k < kAmplicons; k += 10) {
            const int start = 10000 + 200 * k, end = start + 260;
            const std::string name = "z" + std::to_string(k);
            // The last 20 bases of the amplicon lie inside its 22-base right primer, so trimming
            // leaves the reverse mate no aligned base.
            record(name, 99, "chr20a", start, "100M", end - 20, 260, chr.substr(start, 100));
            record(name, 147, "chr20a", end - 20, "20M", start, -260, chr.substr(end - 20, 20));
            // The forward mate keeps flag 99: trimming one read to nothing does not alter the
            // flags of the other.
            expected_[name + "/99"] = {start + kPrimer + 1, "22S78M", "22H78M", k};
            expected_[name + "/149"] = {end - 20 + 1, "*", "*", k};
        }
        for (int p = 0; p < kOffTarget; ++p) {
            const int s = 30000 + 500 * p;
            record("off" + std::to_string(p), 99, "chr20a", s, "100M", s + 150, 250, chr.substr(s, 100));
            record("off" + std::to_string(p), 147, "chr20a", s + 150, "100M", s, -250, chr.substr(s + 150, 100));
        }
        // Flags 77 and 141 mark the first and second read of a pair in which both are unmapped.
        // These 10 reads are the skipped ones in kSummary.
        for (int p = 0; p < kUnmapped; ++p) {
            const std::string seq = chr.substr(50000 + p, 100);
            sam << "un" << p << "\t77\t*\t0\t0\t*\t*\t0\t0\t" << seq << '\t' << std::string(100, 'I') << "\tRG:Z:g\n"
                << "un" << p << "\t141\t*\t0\t0\t*\t*\t0\t0\t" << seq << '\t' << std::string(100, 'I') << "\tRG:Z:g\n";
        }
        table_ = dir_ + "/amp.txt";
        in_ = dir_ + "/in.bam";
        {
            // Each temporary stream closes at the end of its statement, so both files are complete
            // before samtools reads them.
            std::ofstream(table_) << table.str();
            std::ofstream(dir_ + "/in.sam") << sam.str();
        }
        sh("samtools sort -o " + testutil::quoted(in_) + " " + testutil::quoted(dir_ + "/in.sam") +
           " && samtools index " + testutil::quoted(in_));
    }
    static void TearDownTestSuite()
    {
        // The check keeps rm from running when setup made no directory.
        if (!dir_.empty())
            shellOut("rm -rf " + testutil::quoted(dir_));
    }
    void SetUp() override
    {
        if (dir_.empty())
            GTEST_SKIP() << "samtools not installed";
    }

    // The default for in is evaluated at each call, so it sees the path that setup stored.
    static testutil::ProcessResult run(const std::vector<std::string>& driverArgs, const std::string& out,
                                       const std::string& in = in_)
    {
        std::vector<std::string> args = {"-r", ref_, "-i", in};
        args.insert(args.end(), driverArgs.begin(), driverArgs.end());
        // The algorithm and its output path come last, after the options of the individual test.
        args.insert(args.end(), {"--algo", "ReadWriter", out});
        return runProcess(testutil::driverPath(), args);
    }

    static std::string filter(const std::string& params)
    {
        return "TrimPrimerReadTransform,amplicon_table=" + table_ + (params.empty() ? "" : "," + params);
    }

    // name/flag -> fields of the records of a BAM.
    static std::map<std::string, std::vector<std::string>> records(const std::string& bam)
    {
        std::map<std::string, std::vector<std::string>> out;
        std::istringstream in(sh("samtools view " + testutil::quoted(bam)));
        std::string line;
        while (std::getline(in, line)) {
            std::vector<std::string> f;
            std::istringstream fields(line);
            std::string x;
            while (std::getline(fields, x, '\t'))
                f.push_back(x);
            // Two records with the same name and flag would share one entry, so the size of the
            // map alone cannot reveal a repeated read.
            out[f[0] + "/" + f[1]] = f;
        }
        return out;
    }

    static std::string tag(const std::vector<std::string>& fields, const std::string& key)
    {
        // The first 11 SAM columns are fixed and optional fields follow. The substr below skips
        // five characters, such as "ZA:i:".
        for (size_t i = 11; i < fields.size(); ++i)
            if (fields[i].rfind(key + ":", 0) == 0)
                return fields[i].substr(5);
        return "<none>";
    }

    static std::string dir_, ref_, in_, table_;
    static std::map<std::string, Expected> expected_;
};

std::string TrimPrimerRun::dir_, TrimPrimerRun::ref_, TrimPrimerRun::in_, TrimPrimerRun::table_;
std::map<std::string, Expected> TrimPrimerRun::expected_;

// 40 amplicons with 8 pairs give 640 reads, and the four pairs with a fully trimmed mate add 8.
// Unmatched are 40 off-target and 10 unmapped reads; the latter are counted as skipped too.
const std::string kSummary = "Amplicon stat:\ntotal_matched : 648\nmatch_start : 0\nmatch_end : 0\n"
                             "match_both_ends : 648\nunmatched : 50\nskipped : 10\ncross_matched : 0\n";

// Small shards: reads that overlap a shard boundary are trimmed by both
// shards' read sources, which count them each time; whole-contig shards count
// every read once.
class TrimPrimerSoftRun : public TrimPrimerRun, public testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(TrimPrimerSoftRun, SoftClipsAndKeepsCoordinateOrder)
{
    const std::vector<std::string>& threads = GetParam();
    // Gives each parameter set its own file: soft21, soft24 and soft44, from the number of
    // arguments and the thread count.
    const std::string out = dir_ + "/soft" + std::to_string(threads.size()) + threads[1] + ".bam";
    std::vector<std::string> args = threads;
    args.insert(args.end(), {"--read_filter", filter("clip=soft")});
    const auto r = run(args, out);
    ASSERT_EQ(r.status, 0) << r.err;
    if (threads.size() == 2) {
        EXPECT_TRUE(contains(r.err, kSummary)) << r.err;
    }
    int st = -1;
    shellOut("samtools quickcheck " + testutil::quoted(out), &st);
    EXPECT_EQ(st, 0);
    // Coordinate order kept although clipping moved reads past others; the
    // index written with the file serves regions.
    EXPECT_EQ(sh("samtools view " + testutil::quoted(out) + " | cut -f 3,4 | sort -s -k1,1 -k2,2n | md5sum"),
              sh("samtools view " + testutil::quoted(out) + " | cut -f 3,4 | md5sum"));
    // A region query needs the index. The count also rules out repeated records, including reads
    // that overlap a shard boundary, which the map would merge.
    EXPECT_EQ(sh("samtools view -c " + testutil::quoted(out) + " chr20a:10000-20000"), "648\n");

    const auto recs = records(out);
    ASSERT_EQ(recs.size(), expected_.size()); // off-target and unmapped pairs dropped
    for (const auto& [key, e] : expected_) {
        auto it = recs.find(key);
        ASSERT_NE(it, recs.end()) << key;
        const std::vector<std::string>& f = it->second;
        EXPECT_EQ(f[3], std::to_string(e.pos)) << key;
        EXPECT_EQ(f[5], e.soft) << key;
        EXPECT_EQ(tag(f, "ZA"), std::to_string(e.amplicon)) << key;
        // NM described the alignment before clipping, so a clipped read must have lost it; the
        // fully trimmed reads are not checked.
        if (e.soft != "*") {
            EXPECT_EQ(tag(f, "NM"), "<none>") << key;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, TrimPrimerSoftRun,
                         testing::Values(std::vector<std::string>{"-t", "1"}, std::vector<std::string>{"-t", "4"},
                                         std::vector<std::string>{"-t", "4", "--traverse_param", "2000/300"}));

TEST_F(TrimPrimerRun, HardClipsCutBasesAndTheirPerBaseTexts)
{
    const std::string out = dir_ + "/hard.bam";
    const std::string metrics = dir_ + "/hard.metrics";
    const auto r = run({"-t", "2", "--read_filter", filter("clip=hard,metrics=" + metrics)}, out);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto recs = records(out);
    ASSERT_EQ(recs.size(), expected_.size());
    for (const auto& [key, e] : expected_) {
        const std::vector<std::string>& f = recs.at(key);
        EXPECT_EQ(f[5], e.hard) << key;
        // Field 9 is the sequence, so each text must have shrunk by exactly the bases cut away.
        for (const char* t : {"OQ", "BI", "BD"})
            EXPECT_EQ(tag(f, t).size(), f[9].size()) << key << " " << t;
    }
    // Hard clipping took the first bases' qualities away: each text now
    // starts where the kept bases start.
    const std::vector<std::string>& fw = recs.at("a0_0/99");
    // stoi stops at the H, so a CIGAR of 21H99M gives 21.
    const int clipped = std::stoi(fw[5]);
    std::string oq;
    // Rebuilds the input OQ text at the longest read length, 150; the substr below takes the part
    // for the kept bases.
    for (int i = 0; i < 150; ++i)
        oq += static_cast<char>('A' + i % 20);
    EXPECT_EQ(tag(fw, "OQ"), oq.substr(static_cast<size_t>(clipped), fw[9].size()));

    const std::string m = testutil::readFile(metrics);
    EXPECT_EQ(m.rfind(kSummary, 0), 0u) << m;
    // Amplicon 0 has 8 ordinary pairs and the one with a fully trimmed mate, so 18 reads. Its span
    // [10000, 10260) is printed 1-based.
    EXPECT_TRUE(contains(m, "\n0 18 0 0 18 chr20a 10001 10260 10023 10238\n")) << m;
    EXPECT_TRUE(contains(m, "\ncross matched:\namp1 amp2 matches\n")) << m;
}

TEST_F(TrimPrimerRun, LowBqIsTheDefaultAndKeepsAlignments)
{
    const std::string out = dir_ + "/lowbq.bam";
    // No clip key is given, so the default mode applies; quality 2 is written as '#' (33 + 2).
    const auto r = run({"--read_filter", filter("trim_base_qual=2")}, out);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto recs = records(out);
    ASSERT_EQ(recs.size(), expected_.size());
    const std::vector<std::string>& fw = recs.at("a3_1/99");
    // The same number of bases is masked here as soft clipping would cut.
    const int clipped = std::stoi(expected_.at("a3_1/99").soft);
    EXPECT_EQ(fw[5], std::to_string(fw[9].size()) + "M");
    EXPECT_EQ(fw[10].substr(0, static_cast<size_t>(clipped)), std::string(static_cast<size_t>(clipped), '#'));
    // Input qualities start at '5', so a '#' can only come from masking, and the first insert base
    // must not have it.
    EXPECT_NE(fw[10][static_cast<size_t>(clipped)], '#');
}

TEST_F(TrimPrimerRun, BadParametersAndTablesFailTheRun)
{
    const std::string metrics = dir_ + "/kept.metrics";
    {
        std::ofstream(metrics) << "old metrics\n";
        std::ofstream(dir_ + "/bad.txt") << "chr20a\t100\t300\ta\tb\tc\t120\t280\nchr20a\t100\t300\ta\tb\n"
                                         << "chr20a\t500\t400\ta\tb\tc\t420\t480\n";
    }
    struct Case {
        const char* name;
        std::string option;
        std::vector<std::string> messages;
    } cases[] = {
        {"out of range", filter("align_tol=200"),
         {"TrimPrimerReadTransform: align_tol val 200 is out of range [0, 100]\n"}},
        {"unknown clip", filter("clip=Soft,metrics=" + metrics), {"TrimPrimerReadTransform: Unknown clip value Soft\n"}},
        {"bad table",
         "TrimPrimerReadTransform,metrics=" + metrics + ",amplicon_table=" + dir_ + "/bad.txt",
         {"Failed to parse line 2\nPCR start > PCR end at line 3\n",
          "TrimPrimerReadTransform: failed to load amplicon_table " + dir_ + "/bad.txt\n"}},
        {"metrics in a missing directory", filter("metrics=" + dir_ + "/no/m.txt"),
         {"Failed to open file " + dir_ + "/no/m.txt: No such file or directory\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = dir_ + "/failed.bam";
        const auto r = run({"--read_filter", c.option}, out);
        // A configuration error ends the run with status 1, without an output BAM, a changed
        // metrics file or leftover temporary files.
        EXPECT_EQ(r.status, 1);
        for (const std::string& m : c.messages)
            EXPECT_TRUE(contains(r.err, m)) << r.err;
        struct stat st;
        EXPECT_NE(stat(out.c_str(), &st), 0);
        EXPECT_EQ(testutil::readFile(metrics), "old metrics\n");
        // grep -c prints 0 but exits with 1 when nothing matches, so "|| true" keeps the command
        // itself from failing.
        EXPECT_EQ(sh("ls " + testutil::quoted(dir_) + " | grep -c tmp_ || true"), "0\n");
    }
}

TEST_F(TrimPrimerRun, MetricsWriteFailureFailsTheRun)
{
    if (access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full";
    const auto r = run({"--read_filter", filter("metrics=/dev/full")}, dir_ + "/full.bam");
    EXPECT_NE(r.status, 0);
    // The device accepts the open, and the error comes up when the file is closed; the run must
    // still fail, although the trimming itself went well.
    EXPECT_TRUE(contains(r.err, "Failed to close file /dev/full")) << r.err;
}

} // namespace
