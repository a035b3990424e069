// End-to-end runs of QualCal and of -q / QualCalFilter with the real driver
// on the bundled example data (simulated human chr20 reads aligned by bwa
// mem), known sites made with bgzip and tabix, results read with samtools.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "algo/qcal/ReadQualCal.h"
#include "driver/run_process.h"
#include "test_util.h"

using testutil::runProcess;
using testutil::contains;
using testutil::shellOut;
// Runs the driver as a child process on the example reads and judges it by what it leaves behind:
// table text, BAM records read through samtools, plot rows, exit status and standard error. The
// suite setup writes a known sites VCF and one single-threaded table. The tests then use that
// table as the reference for other thread counts, chunk sizes, shards and segments, as input for
// rewriting reads and plotting, and as good text to damage. They share one scratch directory, so
// output names must not clash between tests. Without the command line tools the tests are skipped.
constexpr auto sh = &testutil::shellOk;

namespace {


// Cuts s with getline, which keeps empty cells in the middle but yields none after a final
// separator: "a\t\tb" gives three cells, "a\tb\t" gives two, and an empty string gives none. A
// check on the number of cells therefore also notices an empty last column.
std::vector<std::string> split(const std::string& s, char sep)
{
    std::vector<std::string> f;
    std::string cell;
    std::istringstream in(s);
    while (std::getline(in, cell, sep))
        f.push_back(cell);
    return f;
}

// The statics are filled once, before the first test, and the tests only read them. An empty ref_
// means the tools are missing, and a non-empty setupError_ means the shared table could not be
// made; SetUp turns the first into a skip and the second into a failure of the test.
class QualCalRun : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        int st = -1;
        shellOut("samtools --version >/dev/null 2>&1 && bgzip --version >/dev/null 2>&1 && "
                 "tabix --version >/dev/null 2>&1",
                 &st);
        // Returning here leaves ref_ empty, which SetUp takes as the sign to skip, and dir_ empty,
        // which leaves the teardown nothing to remove.
        if (st != 0)
            return;
        const std::string ex = testutil::sourceDir() + "/example";
        ref_ = ex + "/ref.fa";
        in_ = ex + "/reads.bam";
        dir_ = testutil::scratchDir("qcal_e2e");
        // Known sites: one SNP every 997 bases of both contigs, with the
        // reference base as REF.
        std::ifstream fa(ref_);
        // Ordered by name, so the rows follow the order of the header's contig lines with rising
        // positions in each contig; tabix needs sorted rows.
        std::map<std::string, std::string> seq;
        std::string line, name;
        // The sequence lines of a contig are joined, because a site's offset counts from the start
        // of the contig and not of a line.
        while (std::getline(fa, line))
            if (!line.empty() && line[0] == '>')
                name = line.substr(1);
            else
                seq[name] += line;
        std::ofstream vcf(dir_ + "/known.vcf");
        vcf << "##fileformat=VCFv4.2\n##contig=<ID=chr20a,length=100000>\n"
               "##contig=<ID=chr20b,length=100000>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
        // Offsets are 0-based and VCF positions 1-based: offset 500 is written as POS 501, and the
        // next site, offset 1497, as POS 1498. ALT is A, or C where the reference has A, so it
        // differs from REF.
        for (const auto& [contig, bases] : seq)
            for (size_t p = 500; p < bases.size(); p += 997)
                vcf << contig << '\t' << p + 1 << "\t.\t" << bases[p] << '\t'
                    << (bases[p] == 'A' ? 'C' : 'A') << "\t50\tPASS\t.\n";
        // Closed before bgzip reads the file, as the last rows may still sit in the stream's
        // buffer.
        vcf.close();
        known_ = dir_ + "/known.vcf.gz";
        // tabix can index only a bgzip file, so the order matters. bgzip replaces known.vcf with
        // known.vcf.gz, the name kept in known_.
        sh("bgzip -f " + testutil::quoted(dir_) + "/known.vcf && tabix -p vcf " + testutil::quoted(known_));
        table_ = dir_ + "/t1.table";
        const auto r = runProcess(testutil::driverPath(),
                                  {"-t", "1", "-r", ref_, "-i", in_, "--algo", "QualCal", "-k", known_, table_});
        // Kept rather than asserted here, so that SetUp can fail each test with the driver's own
        // message.
        setupError_ = r.status == 0 ? "" : r.err;
    }
    static void TearDownTestSuite()
    {
        if (!dir_.empty())
            shellOut("rm -rf " + testutil::quoted(dir_));
    }
    void SetUp() override
    {
        if (ref_.empty())
            GTEST_SKIP() << "samtools, bgzip or tabix not installed";
        ASSERT_EQ(setupError_, "");
    }

    static testutil::ProcessResult driver(const std::vector<std::string>& args)
    {
        return runProcess(testutil::driverPath(), args);
    }
    static std::string file(const std::string& path) { return testutil::readFile(path); }

    // name \t flag -> the requested SAM columns (1-based field numbers).
    static std::map<std::string, std::string> byRead(const std::string& bam, const std::string& fields)
    {
        // The flag is part of the key because the two mates of a pair share a name. A later record
        // with the same name and flag would replace the earlier one.
        std::map<std::string, std::string> m;
        for (const std::string& l : split(sh("samtools view " + testutil::quoted(bam) + " | cut -f 1,2," + fields), '\n')) {
            const std::vector<std::string> f = split(l, '\t');
            // Drops the name, the flag and their two tabs: for "r1\t99\tACGT\tIIII" that is 2 + 2
            // + 2 = 6 characters, which leaves "ACGT\tIIII" under the key "r1/99".
            if (f.size() >= 2)
                m[f[0] + "/" + f[1]] = l.substr(f[0].size() + f[1].size() + 2);
        }
        return m;
    }

    static std::string ref_, in_, dir_, known_, table_, setupError_;
};

std::string QualCalRun::ref_, QualCalRun::in_, QualCalRun::dir_, QualCalRun::known_,
    QualCalRun::table_, QualCalRun::setupError_;

// The same reads must give the same bytes however the work is divided, so neither the counts nor
// the order of the rows may depend on scheduling.
TEST_F(QualCalRun, WritesTheTableFormatIdenticallyForAnyThreadCount)
{
    const std::string text = file(table_);
    const std::vector<std::string> lines = split(text, '\n');
    ASSERT_GT(lines.size(), 200u);
    EXPECT_EQ(lines[0], "#:QUORVANE_QCAL_TABLE.V1:5");
    size_t tables = 0;
    // The prefix is 22 characters long, so l[22] is the first one after it. A digit there marks
    // the line with a table's column and row counts; the line with its name goes on with a letter,
    // and the file's first line has a dot before V1 and does not match the prefix.
    for (const std::string& l : lines)
        tables += l.rfind("#:QUORVANE_QCAL_TABLE:", 0) == 0 && std::isdigit(static_cast<unsigned char>(l[22]));
    EXPECT_EQ(tables, 5u);
    EXPECT_TRUE(contains(text, "\nrg1\tM\t"));
    EXPECT_TRUE(contains(text, "\nrg1\tI\t"));
    EXPECT_TRUE(contains(text, "\tContext\tM\t"));
    EXPECT_TRUE(contains(text, "\tCycle\tD\t"));

    for (const char* threads : {"8", "3"}) {
        const std::string other = dir_ + "/t" + threads + ".table";
        const auto r = driver({"-t", threads, "--traverse_param", "7000/300", "-r", ref_, "-i", in_,
                               "--algo", "QualCal", "-k", known_, other});
        ASSERT_EQ(r.status, 0) << r.err;
        // Compared inside EXPECT_TRUE, so a mismatch prints the thread count and not two whole
        // tables.
        EXPECT_TRUE(file(other) == text) << threads << " threads";
    }

    // Counting on the walker's thread or in chunks of any size: the same.
    for (const char* chunk : {"0", "7"}) {
        const std::string other = dir_ + "/chunk" + chunk + ".table";
        const auto r = driver({"-t", "4", "-r", ref_, "-i", in_, "--algo", "QualCal", "--chunk_size",
                               chunk, "-k", known_, other});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(file(other) == text) << "chunk size " << chunk;
    }

    // It loads, and binds the input's read group.
    ReadQualCal t(table_, false);
    t.load(0);
    EXPECT_EQ(t.bindReadGroup("rg1", "ILLUMINA"), 0);
}

TEST_F(QualCalRun, KnownSitesAreNotCounted)
{
    const std::string bare = dir_ + "/bare.table";
    const auto r = driver({"-r", ref_, "-i", in_, "--algo", "QualCal", bare});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "QualCal: Missing VCF file of known polymorphic sites, this may lead "
                                "to inaccurate results\n"));
    // Returns the observation count of the read group's row for M. The read group table comes
    // first and has the event in its second column, where the score table, also six columns wide,
    // has the score. Without such a row the result is -1, which fails the checks below.
    auto observations = [](const std::string& text) {
        for (const std::string& l : split(text, '\n')) {
            const std::vector<std::string> f = split(l, '\t');
            if (f.size() == 6 && f[0] == "rg1" && f[1] == "M")
                return std::stol(f[4]);
        }
        return -1L;
    };
    const long with = observations(file(table_)), without = observations(file(bare));
    ASSERT_GT(with, 100000);
    // About one base in a thousand lies on a known site.
    EXPECT_GT(without - with, with / 2000);
    EXPECT_LT(without - with, with / 500);
}

// Two QualCal segments share one pass over the reads, the first with known sites and the second
// without. Each must write what it writes when run alone, so the sites of one must not leak into
// the other.
TEST_F(QualCalRun, TwoSegmentsCountApart)
{
    const std::string a = dir_ + "/seg_a.table", b = dir_ + "/seg_b.table", bare = dir_ + "/seg_bare.table";
    auto r = driver({"-r", ref_, "-i", in_, "--algo", "QualCal", "-k", known_, a, "--algo", "QualCal", b});
    ASSERT_EQ(r.status, 0) << r.err;
    r = driver({"-r", ref_, "-i", in_, "--algo", "QualCal", bare});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(file(a) == file(table_));
    EXPECT_TRUE(file(b) == file(bare));
}

TEST_F(QualCalRun, ShardedRunsMergeToTheWholeRunsTable)
{
    const std::string a = dir_ + "/a.part", b = dir_ + "/b.part", merged = dir_ + "/merged.table";
    // The second contig is cut in its middle, so reads lying across 50000 and 50001 must be
    // counted once between the two shards, or the merged counts would differ from the whole run's.
    for (const auto& [shard, out] : {std::pair{"chr20a", a}, std::pair{"chr20b:1-50000", b},
                                     std::pair{"chr20b:50001-100000", b + "2"}}) {
        const auto r = driver({"-t", "4", "-r", ref_, "-i", in_, "--shard", shard, "--algo", "QualCal",
                               "-k", known_, out});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // A partial table, whatever its name says.
    EXPECT_NE(file(a).rfind("#:QUORVANE", 0), 0u);
    // The first name after --merge is the output and the rest are the parts. They are given out of
    // genome order on purpose, as the order must not change the result.
    const auto m = driver({"--algo", "QualCal", "--merge", merged, b + "2", a, b});
    ASSERT_EQ(m.status, 0) << m.err;
    EXPECT_TRUE(file(merged) == file(table_));

    // The part was counted under the default cycle limit. Merging it under a limit of 300 must
    // fail and name the file, since the settings no longer agree.
    const auto wrong = driver({"--algo", "QualCal", "--cycle_val_max", "300", "--merge", merged, a});
    EXPECT_EQ(wrong.status, 1);
    EXPECT_TRUE(contains(wrong.err, "QualCal: cannot merge partial file " + a)) << wrong.err;
}

TEST_F(QualCalRun, ApplyingATableRewritesQualitiesAndTags)
{
    const std::string out = dir_ + "/recal.bam", keep = dir_ + "/keep.bam", back = dir_ + "/back.bam";
    auto r = driver({"-r", ref_, "-i", in_, "-q", table_, "--algo", "ReadWriter", out});
    ASSERT_EQ(r.status, 0) << r.err;
    // The same table applied through the filter, with the old qualities kept; this file is also
    // the input of the restore run at the end.
    r = driver({"-r", ref_, "-i", in_, "--read_filter",
                "QualCalFilter,table=" + table_ + ",keep_oq=true", "--algo", "ReadWriter", keep});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sh("samtools view -c " + testutil::quoted(out)), sh("samtools view -c " + testutil::quoted(in_)));

    // The columns differ between the three maps: sequence and quality for the input, those two and
    // the tags for recal, and quality and tags without the sequence for kept.
    const auto input = byRead(in_, "10,11");
    const auto recal = byRead(out, "10,11,12-");
    const auto kept = byRead(keep, "11,12-");
    ASSERT_EQ(recal.size(), input.size());
    size_t changed = 0;
    for (const auto& [key, cols] : recal) {
        const std::vector<std::string> f = split(cols, '\t');
        const std::vector<std::string> orig = split(input.at(key), '\t');
        // Sequence, quality, BI and BD make the least number of fields; the order of the tags is
        // left open, so they are searched for by prefix.
        ASSERT_GE(f.size(), 4u) << key;
        const std::string& seq = f[0];
        changed += f[1] != orig[1];
        std::string bi, bd, oq;
        for (size_t i = 2; i < f.size(); ++i) {
            if (f[i].rfind("BI:Z:", 0) == 0)
                bi = f[i].substr(5);
            if (f[i].rfind("BD:Z:", 0) == 0)
                bd = f[i].substr(5);
            if (f[i].rfind("OQ:Z:", 0) == 0)
                oq = f[i];
        }
        // BI and BD carry one character for each base, so their lengths must match the sequence.
        ASSERT_EQ(bi.size(), seq.size()) << key;
        ASSERT_EQ(bd.size(), seq.size()) << key;
        // Without keep_oq the old qualities must not be stored.
        EXPECT_EQ(oq, "") << key;
        // keep_oq: the same new qualities, and the old ones in OQ.
        const std::vector<std::string> k = split(kept.at(key), '\t');
        EXPECT_EQ(k[0], f[1]) << key;
        EXPECT_TRUE(contains(kept.at(key), "\tOQ:Z:" + orig[1])) << key;
    }
    // Some reads may come out with the qualities they had, so only more than half are required to
    // change; an output that merely copied the input would give 0.
    EXPECT_GT(changed, recal.size() / 2);

    // Restore mode puts the old qualities back and drops the tags.
    r = driver({"-r", ref_, "-i", keep, "--read_filter", "QualCalFilter,use_oq=true", "--algo",
                "ReadWriter", back});
    ASSERT_EQ(r.status, 0) << r.err;
    // Columns 1 to 11 are the mandatory SAM fields, so this covers positions and flags as well as
    // the qualities.
    EXPECT_EQ(sh("samtools view " + testutil::quoted(back) + " | cut -f 1-11"), sh("samtools view " + testutil::quoted(in_) + " | cut -f 1-11"));
    // When nothing matches, grep -c prints 0 but exits with 1; "|| true" keeps that from counting
    // as a failed command.
    EXPECT_EQ(sh("samtools view " + testutil::quoted(back) + " | grep -c -e 'OQ:Z' -e 'BI:Z' -e 'BD:Z' || true"), "0\n");
}

TEST_F(QualCalRun, PlotFileOfBeforeAndAfter)
{
    const std::string after = dir_ + "/after.table", plot = dir_ + "/plot.csv";
    // Applies the table and counts again in the same run, so the new table measures the qualities
    // after recalibration.
    auto r = driver({"-r", ref_, "-i", in_, "-q", table_, "--algo", "QualCal", "-k", known_, after});
    ASSERT_EQ(r.status, 0) << r.err;
    r = driver({"--algo", "QualCal", "--plot", "--before", table_, "--after", after, plot});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = split(file(plot), '\n');
    ASSERT_GT(lines.size(), 100u);
    EXPECT_EQ(lines[0], "ReadGroup,CovariateValue,CovariateName,EventType,Observations,Errors,"
                        "EmpiricalQuality,AverageReportedQuality,Accuracy,Recalibration");
    std::map<std::string, size_t> labels;
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::vector<std::string> f = split(lines[i], ',');
        // As split drops an empty last cell, ten fields also mean that the label in the last
        // column is filled.
        ASSERT_EQ(f.size(), 10u) << lines[i];
        ++labels[f[9]];
    }
    // Reading a missing label through operator[] would add it with 0 and fail here. Once both are
    // above 0, a size of 2 means there is no third label.
    EXPECT_GT(labels["Before"], 0u);
    EXPECT_GT(labels["After"], 0u);
    EXPECT_EQ(labels.size(), 2u);
    EXPECT_TRUE(contains(file(plot), "\nrg1,45,QualityScore,Base Insertion,"));
    // Recalibrated qualities sit closer to what is measured.
    auto accuracy = [&](const char* label) {
        double sum = 0, n = 0;
        for (size_t i = 1; i < lines.size(); ++i) {
            const std::vector<std::string> f = split(lines[i], ',');
            if (f[2] == "QualityScore" && f[3] == "Base Substitution" && f[9] == label) {
                sum += std::stod(f[4]) * std::fabs(std::stod(f[8]));
                n += std::stod(f[4]);
            }
        }
        return sum / n;
    };
    EXPECT_LT(accuracy("After"), accuracy("Before"));
}

TEST_F(QualCalRun, CommandLineErrors)
{
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const std::string t = table_;
    // The mode follows from the arguments: without a reference and reads, --merge or --plot is
    // needed, and with them --plot is refused. The first free argument is the output, so "--merge
    // o" has an output but no parts. The last two cases give a table path that does not exist and
    // a file that is not a table; both must end in the same message.
    const Case cases[] = {
        {{"--algo", "QualCal", "--merge", "--plot", "o"}, "QualCal: --merge and --plot options are mutally exclusive"},
        {{"--algo", "QualCal", "--merge", "o"}, "QualCal: no partial files for merge"},
        {{"--algo", "QualCal", "--plot", "o"}, "QualCal: no input for plot"},
        {{"--algo", "QualCal", "o"}, "QualCal: --merge or --plot option is expected"},
        {{"--algo", "QualCal"}, "QualCal: missing output file"},
        {{"-r", ref_, "-i", in_, "--algo", "QualCal", "a", "b"}, "QualCal: extra argument after output"},
        {{"-r", ref_, "-i", in_, "--algo", "QualCal", "--plot", "a"}, "QualCal: --plot must not have input reference or bam files"},
        {{"-i", in_, "--algo", "QualCal", "a"}, "Error: QualCal: Missing reference"},
        {{"-r", ref_, "--algo", "QualCal", "a"}, "Error: QualCal: Missing bam input"},
        {{"-r", ref_, "-i", in_, "--algo", "QualCal", "--cycle_val_max", "0", "a"}, "QualCal: invalid value for cycle_val_max: 0"},
        {{"-r", ref_, "-i", in_, "-q", dir_ + "/nothing", "--algo", "ReadWriter", "o.bam"},
         "Error: QualCal failed to load table file "},
        {{"-r", ref_, "-i", in_, "-q", ref_, "--algo", "ReadWriter", "o.bam"}, "Error: QualCal failed to load table file "},
    };
    for (const Case& c : cases) {
        const auto r = driver(c.args);
        EXPECT_NE(r.status, 0) << c.message;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    }
    // Reads longer than the table's cycle limit stop the run, naming both.
    const auto r = driver({"-r", ref_, "-i", in_, "--algo", "QualCal", "--cycle_val_max", "50", dir_ + "/c.table"});
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(contains(r.err, "Error: cycle ")) << r.err;
    EXPECT_TRUE(contains(r.err, "exceeding the maximum allowed: 50")) << r.err;
}

// The text with one field replaced: in the first line that holds has among
// the rows after the line holding table and its title line.
std::string withField(const std::string& text, const std::string& table, const std::string& has,
                      size_t field, const std::string& value)
{
    std::vector<std::string> lines = split(text, '\n');
    size_t at = 0;
    // Stops on the line with the table's name; the two lines skipped next are that one and the
    // column titles.
    while (at < lines.size() && !contains(lines[at], table))
        ++at;
    // An empty has matches at once and so picks the first row. The search does not stop at the end
    // of the table, so has must occur in the table that is meant.
    for (at += 2; at < lines.size() && !contains(lines[at], has); ++at) {
    }
    EXPECT_LT(at, lines.size()) << table << " " << has;
    // Covers a missing table as well as a missing row. The text goes back unchanged, which the
    // caller's ASSERT_NE then catches.
    if (at >= lines.size())
        return text;
    std::vector<std::string> f = split(lines[at], '\t');
    EXPECT_LT(field, f.size()) << lines[at];
    // The check above does not stop the function, so the row is widened to keep f[field] within
    // bounds.
    f.resize(std::max(f.size(), field + 1));
    f[field] = value;
    std::string row, out;
    for (size_t i = 0; i < f.size(); ++i)
        row += (i ? "\t" : "") + f[i];
    lines[at] = row;
    // Puts back the newline that split took from each line. The empty line at the end of the file
    // comes out as an empty string and is written again, so only the chosen field differs.
    for (const std::string& l : lines)
        out += l + "\n";
    return out;
}

TEST_F(QualCalRun, ATableWithTextInANumberColumnIsRefused)
{
    struct Case {
        const char* table; // the name line's text
        const char* row;   // a text of the row, "" for the first
        size_t field;
        const char* value;
        const char* message;
    };
    // Fields count from 0. In RecalTable0 field 3 is the reported quality and field 4 the
    // observations. RecalTable2 mixes context and cycle rows, so its cases choose a row by the
    // covariate's name.
    const Case cases[] = {
        {":Arguments:", "low_quality_tail\t", 1, "two", "low_quality_tail two is not an integer"},
        {":Quantized:", "", 1, "abc", "Count abc is not an integer"},
        {":RecalTable0:", "", 4, "abc", "Observations abc is not an integer"},
        {":RecalTable0:", "", 3, "21.5x", "EstimatedQReported 21.5x is not a number"},
        {":RecalTable1:", "", 5, "7.5.1", "Errors 7.5.1 is not a number"},
        {":RecalTable2:", "\tContext\t", 1, "abc", "QualityScore abc is not an integer"},
        {":RecalTable2:", "\tCycle\t", 2, "12x", "CovariateValue 12x is not an integer"},
    };
    const std::string good = file(table_);
    const std::string bad = dir_ + "/bad.table", out = dir_ + "/bad.bam", plot = dir_ + "/bad.csv";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const std::string text = withField(good, c.table, c.row, c.field, c.value);
        ASSERT_NE(text, good);
        // The temporary stream is closed at the end of this statement, so the driver sees the
        // whole file.
        std::ofstream(bad) << text;
        // Applied to reads, or plotted: refused either way, naming the file.
        const std::vector<std::vector<std::string>> runs = {
            {"-r", ref_, "-i", in_, "-q", bad, "--algo", "ReadWriter", out},
            {"--algo", "QualCal", "--plot", "--before", bad, plot},
        };
        for (const auto& args : runs) {
            const auto r = driver(args);
            EXPECT_NE(r.status, 0);
            EXPECT_TRUE(contains(r.err, std::string("Error: ") + c.message + " in this line: ")) << r.err;
            EXPECT_TRUE(contains(r.err, "Error: QualCal failed to load table file " + bad)) << r.err;
            // The table must be refused before an output is opened, so neither file may exist. The
            // names are reused, and a file left by one case would fail the later ones too.
            EXPECT_FALSE(std::ifstream(out).good());
            EXPECT_FALSE(std::ifstream(plot).good());
            EXPECT_TRUE(file(bad) == text);
        }
    }
}

TEST_F(QualCalRun, ReadsWithoutQualitiesKeepNoneAndAreNotCounted)
{
    // Every tenth read stored without qualities, and the same input without
    // those reads at all.
    const std::string bare = dir_ + "/bare.bam", fewer = dir_ + "/fewer.bam";
    // Header lines are passed on before n is raised, so n counts reads, and the 10th, 20th and so
    // on lose their qualities. Setting $11 makes awk join the line again with OFS, which has to be
    // a tab for the result to stay SAM.
    sh("samtools view -h " + testutil::quoted(in_) +
       " | awk 'BEGIN { OFS = \"\\t\" } /^@/ { print; next } ++n % 10 == 0 { $11 = \"*\" } { print }'"
       " | samtools view -b -o " + testutil::quoted(bare) + " - && samtools index " + testutil::quoted(bare));
    // On a header line the || stops before ++n, so n again counts reads only, and the reads
    // dropped here are the ones stored without qualities above.
    sh("samtools view -h " + testutil::quoted(in_) + " | awk '/^@/ || ++n % 10 != 0'"
       " | samtools view -b -o " + testutil::quoted(fewer) + " - && samtools index " + testutil::quoted(fewer));
    const auto input = byRead(bare, "11");
    size_t without = 0;
    for (const auto& [key, qual] : input)
        without += qual == "*";
    ASSERT_GT(without, 500u);

    // Applying a table: they stay without qualities and get no tags.
    struct Apply {
        const char* what;
        std::vector<std::string> args;
    };
    const Apply applies[] = {
        {"-q", {"-q", table_}},
        {"keep_oq", {"--read_filter", "QualCalFilter,table=" + table_ + ",keep_oq=true"}},
    };
    for (const Apply& a : applies) {
        SCOPED_TRACE(a.what);
        const std::string out = dir_ + "/bare_recal.bam";
        std::vector<std::string> args = {"-t", "4", "-r", ref_, "-i", bare};
        // The options under test go before --algo, since they belong to the driver and not to
        // ReadWriter.
        args.insert(args.end(), a.args.begin(), a.args.end());
        args.insert(args.end(), {"--algo", "ReadWriter", out});
        const auto r = driver(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const auto recal = byRead(out, "11,12-");
        ASSERT_EQ(recal.size(), input.size());
        size_t kept = 0, changed = 0;
        for (const auto& [key, cols] : recal) {
            const std::string qual = split(cols, '\t')[0];
            if (input.at(key) == "*") {
                kept += qual == "*";
                // keep_oq must not save a "*" as old qualities, and a read without qualities gets
                // no BI text.
                EXPECT_FALSE(contains(cols, "BI:Z:") || contains(cols, "OQ:Z:")) << key;
            } else {
                changed += qual != input.at(key);
            }
        }
        // Checks both directions: no read gained qualities, and the reads that have them were
        // still recalibrated, more than half of them visibly.
        EXPECT_EQ(kept, without);
        EXPECT_GT(changed, (recal.size() - without) / 2);
    }

    // Counting: the table is the one of the input without those reads, and
    // the log says how many were passed over.
    const std::string mapped =
        sh("samtools view -F 0x704 " + testutil::quoted(bare) + " | awk '$5 != 0 && $5 != 255 && $11 == \"*\"' | wc -l");
    for (const char* threads : {"1", "8"}) {
        SCOPED_TRACE(threads);
        const std::string fromBare = dir_ + "/bare" + threads + ".table", fromFewer = dir_ + "/fewer.table";
        auto r = driver({"-t", threads, "-r", ref_, "-i", bare, "--algo", "QualCal", "-k", known_, fromBare});
        ASSERT_EQ(r.status, 0) << r.err;
        // wc ends its number with a newline, which is cut off before the number is placed in the
        // message.
        EXPECT_TRUE(contains(r.err, "QualCal: " + mapped.substr(0, mapped.size() - 1) +
                                        " reads without base qualities were skipped\n"))
            << r.err;
        r = driver({"-t", threads, "-r", ref_, "-i", fewer, "--algo", "QualCal", "-k", known_, fromFewer});
        ASSERT_EQ(r.status, 0) << r.err;
        // With no such read in the input, the message must not appear at all, not even with a
        // count of 0.
        EXPECT_FALSE(contains(r.err, "without base qualities")) << r.err;
        EXPECT_TRUE(file(fromBare) == file(fromFewer));
    }
}

// The usage text is looked for on standard error, which is where the driver prints its help.
TEST_F(QualCalRun, HelpListsTheAlgoAndTheFilter)
{
    const auto r = driver({"--help", "algo", "QualCal"});
    EXPECT_TRUE(contains(r.err, "Usage for QualCal (calibration mode):")) << r.err;
    EXPECT_TRUE(contains(r.err, "--known_sites")) << r.err;
    const auto f = driver({"--help", "read_filter"});
    EXPECT_TRUE(contains(f.err, "  QualCalFilter\n")) << f.err;
}

} // namespace
