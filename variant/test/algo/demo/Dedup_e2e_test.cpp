// End-to-end runs of the two duplicate-marking passes, LocusCollector then
// Dedup, on a BAM with planted duplicates whose names are known, and on a
// larger generated one; outputs are checked with samtools and mdb_dump.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dedup_data.h"
#include "dedup_planted.h"
#include "driver/run_process.h"
#include "test_util.h"

using testutil::contains;
using testutil::runProcess;
using testutil::shellOut;
constexpr auto sh = &testutil::shellOk;

namespace {

std::vector<std::string> lines(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::string> v;
    std::string l;
    while (std::getline(in, l))
        v.push_back(l);
    return v;
}

// Mates share a name, so they collapse to one entry; tests that care about numbers of records
// count them separately.
std::set<std::string> lineSet(const std::string& text)
{
    std::vector<std::string> v = lines(text);
    return std::set<std::string>(v.begin(), v.end());
}

// The columns of the metrics table's first row, by header name.
std::map<std::string, std::string> metricsRow(const std::string& path)
{
    // Looks for the header row and pairs its names with the row below, stopping at the shorter of
    // the two. An absent column is simply missing from the map: operator[] then gives an empty
    // string, on which std::stol throws.
    std::vector<std::string> v = lines(testutil::readFile(path));
    for (size_t i = 0; i + 1 < v.size(); ++i) {
        // Prefix test: a line starting #LIBRARY does not match.
        if (v[i].rfind("LIBRARY\t", 0) != 0)
            continue;
        std::map<std::string, std::string> row;
        std::istringstream h(v[i]), r(v[i + 1]);
        std::string key, value;
        while (std::getline(h, key, '\t') && std::getline(r, value, '\t'))
            row[key] = value;
        return row;
    }
    return {};
}

// The metrics file without its command-line line.
std::string metricsBody(const std::string& path)
{
    // The command line differs between runs by its paths, so it has to go before two files can be
    // compared.
    const std::string text = testutil::readFile(path);
    const size_t eol = text.find('\n');
    return eol == std::string::npos ? "" : text.substr(eol + 1);
}

// Takes the first matching line, which in flagstat's output is the total and comes before any line
// for primary duplicates. std::stol stops after the leading number, the count of QC-passed reads.
// Gives -1 when no line matches.
long flagstatDuplicates(const std::string& bam)
{
    for (const std::string& l : lines(sh("samtools flagstat " + testutil::quoted(bam))))
        if (contains(l, " duplicates"))
            return std::stol(l);
    return -1;
}

// Holds inputs built once per suite: the scratch directory, the planted BAM and its score file.
// Tests write their own outputs into the same directory under distinct names, since nothing is
// cleared between them. An empty dir_ doubles as the sign that the tools are absent, which makes
// SetUp skip each test.
class DedupRun : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Starts as a failure, so only a reported zero lets the set-up go on.
        int st = -1;
        shellOut("samtools --version >/dev/null 2>&1 && tabix --version >/dev/null 2>&1", &st);
        if (st != 0)
            return;
        dir_ = testutil::scratchDir("dedup");
        ref_ = testutil::sourceDir() + "/example/ref.fa";
        planted_ = deduptest::makePlantedBam(dir_);
        score_ = dir_ + "/planted.score.txt.gz";
        const auto r = runProcess(testutil::driverPath(),
                                  {"-r", ref_, "-i", planted_.bam, "--algo", "LocusCollector", score_});
        EXPECT_EQ(r.status, 0) << r.err;
    }
    static void TearDownTestSuite()
    {
        // rm -rf runs only if a directory was made, never on an empty path.
        if (!dir_.empty())
            shellOut("rm -rf " + testutil::quoted(dir_));
    }
    void SetUp() override
    {
        if (dir_.empty())
            GTEST_SKIP() << "samtools or tabix not installed";
    }

    // driver -r ref -i bam [driver args] --algo Dedup [algo args]
    static testutil::ProcessResult dedup(const std::string& bam, const std::vector<std::string>& driverArgs,
                                         const std::vector<std::string>& algoArgs)
    {
        // Options before --algo go to the driver and those after the algorithm's name to Dedup, so
        // the two lists stay separate. Callers put the output file last.
        std::vector<std::string> args = {"-r", ref_, "-i", bam};
        args.insert(args.end(), driverArgs.begin(), driverArgs.end());
        args.push_back("--algo");
        args.push_back("Dedup");
        args.insert(args.end(), algoArgs.begin(), algoArgs.end());
        return runProcess(testutil::driverPath(), args);
    }

    static std::string path(const std::string& name) { return dir_ + "/" + name; }

    static std::string dir_, ref_, score_;
    static deduptest::Planted planted_;
};

std::string DedupRun::dir_, DedupRun::ref_, DedupRun::score_;
deduptest::Planted DedupRun::planted_;

TEST_F(DedupRun, MarksThePlantedDuplicatesAndCountsThem)
{
    const std::string out = path("marked.bam"), metrics = path("marked.metrics.txt");
    auto r = dedup(planted_.bam, {}, {"--score_info", score_, "--metrics", metrics, out});
    ASSERT_EQ(r.status, 0) << r.err;
    // quickcheck looks at the header and the end-of-file block, so a truncated output shows before
    // the counts do.
    sh("samtools quickcheck " + testutil::quoted(out));
    EXPECT_EQ(sh("samtools view -c " + testutil::quoted(out)), std::to_string(planted_.totalReads) + "\n");
    // Compares names only; the record count below catches a pair of which one mate alone was
    // flagged.
    EXPECT_EQ(lineSet(sh("samtools view -f 1024 " + testutil::quoted(out) + " | cut -f1")), planted_.duplicates);
    EXPECT_EQ(sh("samtools view -c -f 1024 " + testutil::quoted(out)), std::to_string(planted_.duplicateReads) + "\n");
    EXPECT_TRUE(contains(sh("samtools view -H " + testutil::quoted(out)), "@PG\tID:quorvane-Dedup\t"));
    EXPECT_TRUE(contains(sh("samtools idxstats " + testutil::quoted(out)), "chr20a\t100000\t"));

    std::map<std::string, std::string> m = metricsRow(metrics);
    EXPECT_EQ(m["LIBRARY"], "lib1");
    EXPECT_EQ(m["READ_PAIR_DUPLICATES"], std::to_string(planted_.pairDuplicates));
    EXPECT_EQ(m["UNPAIRED_READ_DUPLICATES"], std::to_string(planted_.fragmentDuplicates));
    EXPECT_EQ(m["READ_PAIR_OPTICAL_DUPLICATES"], "1");
    EXPECT_EQ(m["UNMAPPED_READS"], "5");
    EXPECT_EQ(m["QCFAIL_READS"], "1");
    EXPECT_EQ(m["SECONDARY_OR_SUPPLEMENTARY_RDS"], "1");
    // READ_PAIR_DUPLICATES counts a pair once while the flag sits on both mates, hence the factor
    // 2. With 3 pairs and 2 fragments flagstat would show 8.
    EXPECT_EQ(flagstatDuplicates(out),
              std::stol(m["UNPAIRED_READ_DUPLICATES"]) + 2 * std::stol(m["READ_PAIR_DUPLICATES"]));
    EXPECT_TRUE(contains(r.err, "library lib1:\n"));
    EXPECT_TRUE(contains(r.err, "optical dup clusters 1, maxdup 1, total optical dup pairs 1\n"));

    // Removed instead of marked: the same counts, the rest of the reads.
    const std::string removed = path("removed.bam"), removedMetrics = path("removed.metrics.txt");
    r = dedup(planted_.bam, {}, {"--score_info", score_, "--metrics", removedMetrics, "--rmdup", removed});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sh("samtools view -c " + testutil::quoted(removed)), std::to_string(planted_.totalReads - planted_.duplicateReads) + "\n");
    EXPECT_EQ(sh("samtools view -c -f 1024 " + testutil::quoted(removed)), "0\n");
    // Holds removal to the result of marking plus a filter, in content and order. samtools view
    // leaves out the header, whose command lines differ.
    EXPECT_EQ(sh("samtools view " + testutil::quoted(removed)), sh("samtools view -F 1024 " + testutil::quoted(out)));
    EXPECT_EQ(metricsBody(removedMetrics), metricsBody(metrics));
}

// X, Y and Z are planted pairs whose mate fields disagree with the mate itself. The test repairs
// them twice, first along with marking and template lengths, then alone and without the lengths.
TEST_F(DedupRun, RepairsMateFlagsAndTemplateLengths)
{
    // Mate fixing needs the score lines of every far mate.
    const std::string score = path("fixmate.score.txt.gz");
    auto r = runProcess(testutil::driverPath(),
                        {"-r", ref_, "-i", planted_.bam, "--algo", "LocusCollector", "--fixmate", score});
    ASSERT_EQ(r.status, 0) << r.err;
    // name and flag of a read -> (flag, template length) written
    auto fields = [](const std::string& bam) {
        std::map<std::string, std::pair<int, int>> m;
        for (const std::string& l : lines(sh("samtools view " + testutil::quoted(bam) + " | cut -f1,2,9"))) {
            std::istringstream in(l);
            std::string name;
            int flag = 0, tlen = 0;
            in >> name >> flag >> tlen;
            // Keyed by name plus read number, as mates share the name. A read whose 0x40 bit is
            // unset counts as /2, and a later record with the same key replaces the earlier one.
            m[name + ((flag & 0x40) ? "/1" : "/2")] = {flag, tlen};
        }
        return m;
    };
    const std::string out = path("fixed.bam");
    r = dedup(planted_.bam, {}, {"--score_info", score, "--fixmate", "--fixisize", out});
    ASSERT_EQ(r.status, 0) << r.err;
    auto f = fields(out);
    // 65 is paired plus first of pair (0x1 + 0x40), so adding 0x20, mate reverse, gives 97. 145 is
    // paired, reverse and second of pair (0x1 + 0x10 + 0x80). The mates' lengths have equal size
    // and opposite sign.
    EXPECT_EQ(f["X/1"], std::make_pair(65 | 0x20, 350));
    EXPECT_EQ(f["X/2"], std::make_pair(145, -350));
    // Y/2 has 133, which is 0x1 + 0x4 + 0x80: it is unmapped itself. Y/1 therefore carries 0x8,
    // mate unmapped, and neither has a template length.
    EXPECT_EQ(f["Y/1"], std::make_pair(65 | 0x8, 0));
    EXPECT_EQ(f["Y/2"], std::make_pair(133, 0));
    EXPECT_EQ(f["Z/1"], std::make_pair(65 | 0x20, 0)); // its mate is on chr20b
    EXPECT_EQ(f["Z/2"], std::make_pair(145, 0));
    // The counters match the reads above: X/1 and X/2 for the template length, X/1 and Z/1 for
    // 0x20, Y/1 for 0x8.
    EXPECT_TRUE(contains(r.err, "\nisize_errors 2\n")) << r.err;
    EXPECT_TRUE(contains(r.err, "\nr_errors 2\n")) << r.err;
    EXPECT_TRUE(contains(r.err, "\nu_errors 1\n")) << r.err;
    EXPECT_EQ(lineSet(sh("samtools view -f 1024 " + testutil::quoted(out) + " | cut -f1")), planted_.duplicates);

    // Mate fixing alone: no duplicates, and template lengths stay without
    // --fixisize.
    const std::string only = path("fixonly.bam");
    r = dedup(planted_.bam, {}, {"--score_info", score, "--fun", "fixmate", only});
    ASSERT_EQ(r.status, 0) << r.err;
    f = fields(only);
    EXPECT_EQ(f["X/1"], std::make_pair(65 | 0x20, 0));
    EXPECT_EQ(f["Y/1"], std::make_pair(65 | 0x8, 0));
    EXPECT_EQ(f["Z/1"], std::make_pair(65 | 0x20, 0));
    EXPECT_EQ(sh("samtools view -c -f 1024 " + testutil::quoted(only)), "0\n");
    EXPECT_EQ(sh("samtools view -c " + testutil::quoted(only)), std::to_string(planted_.totalReads) + "\n");
    // Without --fixisize the counter's line is absent, not merely 0.
    EXPECT_FALSE(contains(r.err, "isize_errors")) << r.err;
    EXPECT_TRUE(contains(r.err, "\nr_errors 2\n")) << r.err;
}

TEST_F(DedupRun, WritesDuplicateNamesAsTextOrNameDatabase)
{
    const std::string text = path("dups.txt");
    auto r = dedup(planted_.bam, {"-t", "4", "--traverse_param", "20000/1000"}, {"--score_info", score_,
                                                                                  "--output_dup_read_name", text});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lineSet(testutil::readFile(text)), planted_.duplicates);

    const std::string db = path("dups.db");
    // Only the extension differs from the run before, and it decides the format.
    r = dedup(planted_.bam, {"-t", "4", "--traverse_param", "20000/1000"},
              {"--score_info", score_, "--output_dup_read_name", db});
    ASSERT_EQ(r.status, 0) << r.err;
    std::set<std::string> keys;
    // mdb_dump -p indents keys and values by one space and leaves its own header lines unindented;
    // -n opens a database that is a single file. An empty value prints as a lone space and is
    // passed over, so only names remain.
    for (const std::string& l : lines(sh("mdb_dump -n -p " + testutil::quoted(db))))
        if (l.size() > 1 && l[0] == ' ' && l != " ")
            keys.insert(l.substr(1));
    EXPECT_EQ(keys, planted_.duplicates);

    // The database marks the reads it names: the duplicates and the mates
    // that share their names, whatever their flags.
    const std::string marked = path("bydb.bam");
    // No --score_info here: the names alone drive the marking.
    r = dedup(planted_.bam, {}, {"--dup_read_name", db, marked});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lineSet(sh("samtools view -f 1024 " + testutil::quoted(marked) + " | cut -f1")), planted_.duplicates);
    // grep -Fx takes each name literally and against the whole line, so a name that begins another
    // can't match it. Both sides keep repeats, which checks every record of a named read.
    EXPECT_EQ(sh("samtools view -f 1024 " + testutil::quoted(marked) + " | cut -f1 | sort"),
              sh("samtools view " + testutil::quoted(marked) + " | cut -f1 | grep -Fx -f " + testutil::quoted(text) + " | sort"));
}

TEST_F(DedupRun, MarksOrRemovesTheListedReads)
{
    // The path holds the filter's separators; it is still one file.
    const std::string list = path("list,exclude=false|x.txt");
    const std::string a1 = deduptest::plantedName(1101, 1000, 1000);
    const std::string f1 = deduptest::plantedName(1103, 100, 100);
    const std::string unplaced = deduptest::plantedName(1108, 100, 100);
    {
        // The inner block closes the stream, so the names are written out before the driver
        // starts.
        std::ofstream out(list);
        out << a1 << "\n" << f1 << "\n" << unplaced << "\n";
    }
    const std::string out = path("listed.bam");
    auto r = dedup(planted_.bam, {}, {"--dup_read_name", list, out});
    ASSERT_EQ(r.status, 0) << r.err;
    // Both mates and the secondary alignment of a1, f1, and the unmapped
    // pair, which is marked and written like the rest.
    EXPECT_EQ(sh("samtools view -f 1024 " + testutil::quoted(out) + " | cut -f1 | sort"),
              a1 + "\n" + a1 + "\n" + a1 + "\n" + f1 + "\n" + unplaced + "\n" + unplaced + "\n");
    EXPECT_EQ(sh("samtools view -c " + testutil::quoted(out)), std::to_string(planted_.totalReads) + "\n");
    EXPECT_FALSE(contains(r.err, "library lib1")); // no metrics in this mode

    const std::string removed = path("listed_rm.bam");
    r = dedup(planted_.bam, {}, {"--dup_read_name", list, "--rmdup", removed});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sh("samtools view " + testutil::quoted(removed)), sh("samtools view -F 1024 " + testutil::quoted(out)));

    // A list that can't be opened stops the run, and the message names it.
    r = dedup(planted_.bam, {}, {"--dup_read_name", path("absent.txt"), path("none.bam")});
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(contains(r.err, "Dedup: Cannot open files " + path("absent.txt"))) << r.err;
}

TEST_F(DedupRun, ScoreInfoFunctionWritesTheCollectorsFile)
{
    const std::string own = path("own.score.txt.gz");
    auto r = dedup(planted_.bam, {}, {"--fun", "score_info", own});
    ASSERT_EQ(r.status, 0) << r.err;
    // Lines starting ## are dropped from both sides, while a single-# line stays in the
    // comparison.
    EXPECT_EQ(sh("zcat " + testutil::quoted(own) + " | grep -v '^##'"), sh("zcat " + testutil::quoted(score_) + " | grep -v '^##'"));
    // Two files without data would compare equal above, so at least one data line is required.
    EXPECT_FALSE(sh("zcat " + testutil::quoted(own) + " | grep -v '^#'").empty());
    // tabix -l reads the index and fails without one.
    sh("tabix -l " + testutil::quoted(own));
}

// Runs the whole input once, then in three shards, and requires the parts to add up in both
// records and metrics.
TEST_F(DedupRun, ShardedRunsWritePartialMetricsThatMergeToTheWholeRun)
{
    const std::string bam = deduptest::makeDedupBam(dir_, 1500);
    const std::string score = path("gen.score.txt.gz");
    auto r = runProcess(testutil::driverPath(), {"-r", ref_, "-i", bam, "--algo", "LocusCollector", score});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string whole = path("whole.bam"), wholeMetrics = path("whole.metrics.txt");
    r = dedup(bam, {}, {"--score_info", score, "--metrics", wholeMetrics, whole});
    ASSERT_EQ(r.status, 0) << r.err;

    // The shards meet at 50000 and 50001 without overlap or gap, and stand in output order:
    // coordinates first, reads without coordinates last. Changing the order would break the
    // concatenation below.
    const std::vector<std::vector<std::string>> shards = {
        {"--shard", "chr20a:1-50000"},
        {"--shard", "chr20a:50001-100000", "--shard", "chr20b"},
        {"--shard", "NO_COOR"},
    };
    std::vector<std::string> parts, records;
    for (size_t i = 0; i < shards.size(); ++i) {
        const std::string out = path("part" + std::to_string(i) + ".bam");
        parts.push_back(path("part" + std::to_string(i) + ".metrics.txt"));
        r = dedup(bam, shards[i], {"--score_info", score, "--metrics", parts.back(), out});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string partial = testutil::readFile(parts.back());
        EXPECT_EQ(partial.rfind("#QuorvaneCommandLine: ", 0), 0u) << partial;
        // This marker line belongs to a partial file; metricsRow, which wants LIBRARY at the line
        // start, ignores it.
        EXPECT_TRUE(contains(partial, "\n#LIBRARY lib1\n")) << partial;
        EXPECT_TRUE(contains(sh("samtools view -H " + testutil::quoted(out)), "QUORVANE_SHARDED_BAM_OUTPUT"));
        records.push_back(sh("samtools view " + testutil::quoted(out)));
    }
    // Holds byte for byte only because view prints no header; the shards' headers carry their own
    // marker.
    EXPECT_EQ(records[0] + records[1] + records[2], sh("samtools view " + testutil::quoted(whole)));

    const std::string merged = path("merged.metrics.txt");
    // Merging takes the output first and the partial files after it, and no reference or input
    // BAM.
    std::vector<std::string> args = {"--algo", "Dedup", "--merge", merged};
    args.insert(args.end(), parts.begin(), parts.end());
    r = runProcess(testutil::driverPath(), args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(metricsBody(merged), metricsBody(wholeMetrics));
    // Guards against agreement between empty tables.
    EXPECT_GT(std::stol(metricsRow(merged)["READ_PAIR_DUPLICATES"]), 50);

    r = runProcess(testutil::driverPath(), {"--algo", "Dedup", "--merge", merged});
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(contains(r.err, "Dedup: no partial files for merge")) << r.err;
}

// The first layout, one thread, sets the baseline, and the others must give the same records and
// metrics.
TEST_F(DedupRun, SameOutputForAnyThreadCountAndShardLayout)
{
    const std::string bam = deduptest::makeDedupBam(dir_, 3000);
    const std::string score = path("layout.score.txt.gz");
    const std::string otherScore = path("layout2.score.txt.gz");
    auto r = runProcess(testutil::driverPath(), {"-r", ref_, "-i", bam, "--algo", "LocusCollector", score});
    ASSERT_EQ(r.status, 0) << r.err;
    // A score file from another layout differs in its order fields only.
    r = runProcess(testutil::driverPath(), {"-r", ref_, "-i", bam, "-t", "3", "--traverse_param", "2500/700",
                                            "--algo", "LocusCollector", otherScore});
    ASSERT_EQ(r.status, 0) << r.err;

    struct Layout {
        std::vector<std::string> driver;
        std::string score;
    };
    // The last two layouts also swap in the score file made under another layout.
    const std::vector<Layout> layouts = {
        {{"-t", "1"}, score},
        {{"-t", "8"}, score},
        {{"-t", "8", "--traverse_param", "10000/1000"}, score},
        {{"-t", "3", "--traverse_param", "2500/700"}, score},
        {{"-t", "4", "--traverse_param", "3000/400"}, otherScore},
        {{"-t", "8", "--traverse_param", "7000/1000"}, otherScore},
    };
    std::string base, baseMetrics;
    for (size_t i = 0; i < layouts.size(); ++i) {
        const std::string out = path("layout" + std::to_string(i) + ".bam");
        const std::string metrics = path("layout" + std::to_string(i) + ".metrics.txt");
        r = dedup(bam, layouts[i].driver, {"--score_info", layouts[i].score, "--metrics", metrics, out});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string records = sh("samtools view " + testutil::quoted(out));
        if (i == 0) {
            base = records;
            baseMetrics = metricsBody(metrics);
            // More than 500 flagged records, so that the comparisons aren't between outputs
            // without duplicates.
            EXPECT_GT(std::stol(sh("samtools view -c -f 1024 " + testutil::quoted(out))), 500);
            continue;
        }
        // EXPECT_TRUE on the comparison, not EXPECT_EQ, keeps a mismatch from printing both whole
        // outputs.
        EXPECT_TRUE(records == base) << testing::PrintToString(layouts[i].driver);
        EXPECT_EQ(metricsBody(metrics), baseMetrics) << testing::PrintToString(layouts[i].driver);
    }
}

// "name/1" or "name/2" of every primary read flagged 0x400.
std::set<std::string> primaryDuplicates(const std::string& bam)
{
    // -F 0x900 drops secondary (0x100) and supplementary (0x800) records, leaving one record per
    // read. The suffix keeps mates apart, unlike lineSet; a read without 0x80 gets /1, single
    // reads included. Flag 1161 (0x400 + 0x80 + 0x8 + 0x1) ends in /2.
    std::set<std::string> names;
    for (const std::string& l : lines(sh("samtools view -F 0x900 -f 1024 " + testutil::quoted(bam) + " | cut -f1,2"))) {
        const size_t tab = l.find('\t');
        const int flag = std::stoi(l.substr(tab + 1));
        names.insert(l.substr(0, tab) + ((flag & 0x80) ? "/2" : "/1"));
    }
    return names;
}

TEST_F(DedupRun, MarksWhatSamtoolsMarkdupMarksOnSimulatedReads)
{
    // Simulated pairs aligned by bwa, with copied templates planted among
    // them: optical neighbours, copies on other tiles, mates across the two
    // contigs and mates unmapped.
    const std::string bam = path("sim.bam");
    sh("bash " + testutil::quoted(testutil::sourceDir() + "/scripts/plant-duplicates.sh") + " " +
       testutil::quoted(testutil::sourceDir() + "/example/reads.bam") + " " + testutil::quoted(bam) + " 10");
    const std::string score = path("sim.score.txt.gz");
    auto r = runProcess(testutil::driverPath(), {"-r", ref_, "-i", bam, "-t", "4", "--algo", "LocusCollector", score});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string ours = path("sim.ours.bam"), metrics = path("sim.metrics.txt");
    r = dedup(bam, {"-t", "4"}, {"--score_info", score, "--metrics", metrics, ours});
    ASSERT_EQ(r.status, 0) << r.err;

    const std::string peer = path("sim.peer.bam");
    // Each stage needs the one before: fixmate wants mates side by side, which collate gives, and
    // its -m adds the mate scores that markdup reads, while markdup wants coordinate order, hence
    // the sort. -u skips compression between stages; -d 100 sets the optical distance.
    sh("samtools collate -O -u " + testutil::quoted(bam) + " " + testutil::quoted(path("collate")) +
       " | samtools fixmate -m -u - - | samtools sort -u -T " + testutil::quoted(path("sort")) +
       " - | samtools markdup -d 100 - " + testutil::quoted(peer) + " 2>&1");
    const std::set<std::string> want = primaryDuplicates(peer);
    // A small set here would mean the planting failed, and the equality below would prove little.
    EXPECT_GT(want.size(), 1000u);
    EXPECT_EQ(primaryDuplicates(ours), want);

    std::map<std::string, std::string> m = metricsRow(metrics);
    EXPECT_EQ(flagstatDuplicates(ours),
              std::stol(m["UNPAIRED_READ_DUPLICATES"]) + 2 * std::stol(m["READ_PAIR_DUPLICATES"]));
    EXPECT_GT(std::stol(m["READ_PAIR_OPTICAL_DUPLICATES"]), 100);
    EXPECT_EQ(sh("samtools view -c " + testutil::quoted(ours)), sh("samtools view -c " + testutil::quoted(bam)));
}

TEST_F(DedupRun, RefusesBadSetUps)
{
    // Two cases name an input of the suite as an output: the planted BAM as the result, the score
    // file as the metrics.
    struct Case {
        std::vector<std::string> driver;
        std::vector<std::string> algo;
        const char* message;
    } cases[] = {
        {{"--interval", "chr20a:1-1000"}, {"--score_info", score_, path("x.bam")}, "Dedup: interval not supported."},
        {{}, {path("x.bam")}, "Dedup: missing score_info file"},
        {{}, {"--score_info", score_, planted_.bam}, "is the input"},
        {{}, {"--score_info", score_, "--metrics", score_, path("x.bam")}, "score file"},
        {{}, {"--score_info", path("absent.txt.gz"), path("x.bam")}, "absent.txt.gz"},
    };
    for (const Case& c : cases) {
        const auto r = dedup(planted_.bam, c.driver, c.algo);
        EXPECT_NE(r.status, 0) << c.message;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    }
}

} // namespace
