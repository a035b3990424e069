// End-to-end runs of the driver with WgsMetricsAlgo, GCBias and
// InsertSizeMetricAlgo on a simulated read set: the depth histogram against
// samtools depth, the GC windows and read starts and the insert-size
// histogram against scripts over the FASTA and samtools view, tables that
// do not depend on threads, shards or windows, a small fixture whose
// exclusions are counted by hand, and the command-line errors.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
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
constexpr auto sh = &testutil::shellOk;

namespace {

std::string q(const std::string& text)
{
    return testutil::quoted(text);
}

bool haveSamtools()
{
    int st = -1;
    shellOut("samtools --version >/dev/null 2>&1", &st);
    return st == 0;
}

// Text after the first line.
std::string body(const std::string& text)
{
    const size_t nl = text.find('\n');
    return nl == std::string::npos ? "" : text.substr(nl + 1);
}

// The lines of the table under the title starting with `title`, up to the
// empty line.
std::vector<std::string> tableLines(const std::string& text, const std::string& title)
{
    std::istringstream in(text);
    std::string line;
    std::vector<std::string> out;
    bool on = false;
    while (std::getline(in, line)) {
        if (!on) {
            on = line.rfind(title, 0) == 0;
            continue;
        }
        if (line.empty())
            break;
        out.push_back(line);
    }
    return out;
}

// The WGS value line, by column name.
std::map<std::string, std::string> wgsValues(const std::string& text)
{
    std::istringstream in(text);
    std::string line, titles, values;
    while (std::getline(in, line))
        if (line.rfind("GENOME_TERRITORY\t", 0) == 0) {
            titles = line;
            std::getline(in, values);
            break;
        }
    std::map<std::string, std::string> out;
    std::istringstream t(titles), v(values);
    std::string name, value;
    while (std::getline(t, name, '\t') && std::getline(v, value, '\t'))
        out[name] = value;
    return out;
}

std::string g5(double v)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.5g", v);
    return buf;
}

void writeFasta(const std::string& path, const std::vector<std::pair<std::string, std::string>>& contigs)
{
    std::ofstream fa(path);
    for (const auto& [name, seq] : contigs) {
        fa << '>' << name << '\n';
        for (size_t i = 0; i < seq.size(); i += 60)
            fa << seq.substr(i, 60) << '\n';
    }
}

// GC windows of the reference, and where reads start, as the algo counts
// them: windows of 100 from position 1 to length - 101 with at most 4 N;
// a reverse read at the window ending with its last aligned base, a
// forward read one base after its first; reads placed in a window that
// reaches the contig end under GC 0. Prints "gc windows starts" for every
// GC with windows, then "clusters aligned".
const char kGcScript[] = R"AWK(
function bit(f, b) { return int(f / b) % 2 }
function gcOf(c, p,   w, g, n, i, ch) {
    w = substr(seq[c], p + 1, W); g = 0; n = 0
    for (i = 1; i <= W; i++) { ch = substr(w, i, 1); if (ch == "G" || ch == "C") g++; if (ch == "N") n++ }
    if (n > 4) return -1
    return int(g * 100 / W)
}
BEGIN { W = 100 }
FNR == 1 { file++ }
file == 1 && /^>/ { c = substr($1, 2); next }
file == 1 { seq[c] = seq[c] toupper($0); next }
file == 2 {
    f = $2 + 0
    if ($10 == "*") next
    if (!(bit(f, 1) && !bit(f, 64))) clusters++
    if (bit(f, 4)) next
    aligned++
    pos = $4 - 1; end = pos; cig = $6
    while (match(cig, /^[0-9]+[MIDNSHP=X]/)) {
        op = substr(cig, RLENGTH, 1); len = substr(cig, 1, RLENGTH - 1) + 0
        if (op ~ /[MDN=X]/) end += len
        cig = substr(cig, RLENGTH + 1)
    }
    p = bit(f, 16) ? end - W : pos + 1
    L = length(seq[$3])
    if (p <= 0 || p >= L) next
    g = (p + W >= L) ? 0 : gcOf($3, p)
    if (g >= 0) starts[g]++
}
END {
    for (c in seq) {
        L = length(seq[c])
        for (s = 1; s + W < L; s++) { g = gcOf(c, s); if (g >= 0) win[g]++ }
    }
    for (g = 0; g <= 100; g++) if (win[g]) print g "\t" win[g] "\t" starts[g] + 0
    print clusters "\t" aligned
}
)AWK";

// The insert-size histogram of samtools view -f 1 -F 0xD4C records with a
// TLEN, by orientation, for the orientations present.
const char kInsertScript[] = R"AWK(
function bit(f, b) { return int(f / b) % 2 }
{
    f = $2 + 0; tlen = $9 + 0
    if (tlen == 0) next
    size = tlen < 0 ? -tlen : tlen
    pos = $4 - 1; end = pos; cig = $6
    while (match(cig, /^[0-9]+[MIDNSHP=X]/)) {
        op = substr(cig, RLENGTH, 1); len = substr(cig, 1, RLENGTH - 1) + 0
        if (op ~ /[MDN=X]/) end += len
        cig = substr(cig, RLENGTH + 1)
    }
    if (bit(f, 16) == bit(f, 32)) o = 2
    else if (!bit(f, 16)) o = (tlen > 0) ? 1 : 3
    else o = ($8 - 1 < end) ? 1 : 3
    h[o, size]++; any[o] = 1; sizes[size] = 1
}
END {
    split("fr tandem rf", name, " ")
    t = "insert_size"
    for (o = 1; o <= 3; o++) if (any[o]) t = t "\tAll_Reads." name[o] "_count"
    print t
    fflush()
    for (s in sizes) {
        line = s
        for (o = 1; o <= 3; o++) if (any[o]) line = line "\t" (h[o, s] + 0)
        print line | "sort -n"
    }
    close("sort -n")
}
)AWK";

// Two contigs with N runs (one over 300 bases, runs of 4 and 5), two read
// groups, and reads made with a fixed seed: pairs in all three
// orientations with gaps between mates (no mate overlap), single reads,
// pairs with one read unmapped, duplicates, secondary and QC-failed
// records, low mapping and base qualities, substitutions, reads at both
// contig ends. Every window and shard edge of the runs has reads across it.
class CoverageShapeRun : public testing::Test {
protected:
    static constexpr int kLen1 = 30000, kLen2 = 8000;

    static void SetUpTestSuite()
    {
        if (!haveSamtools())
            return;
        dir_ = testutil::scratchDir("covshape");
        ref_ = dir_ + "/ref.fa";
        bam_ = dir_ + "/reads.bam";
        std::mt19937 rng(20261214);
        auto pick = [&](uint32_t n) { return static_cast<int>(rng() % n); };
        std::map<std::string, std::string> seqs;
        for (auto [name, len] : {std::pair<const char*, int>{"c1", kLen1}, {"c2", kLen2}}) {
            std::string s;
            // GC-rich and AT-rich stretches spread the windows over the bins.
            for (int i = 0; i < len; ++i) {
                const int bias = (i / 700) % 3;
                const int r = pick(10);
                s += bias == 0 ? "ACGT"[pick(4)] : bias == 1 ? (r < 7 ? "GC"[r % 2] : "AT"[r % 2])
                                                             : (r < 7 ? "AT"[r % 2] : "GC"[r % 2]);
            }
            seqs[name] = s;
        }
        seqs["c1"].replace(5000, 300, std::string(300, 'N'));
        seqs["c1"].replace(12000, 4, "NNNN");
        seqs["c1"].replace(15000, 5, "NNNNN");
        seqs["c2"].replace(3000, 2, "NN");
        seqs["c2"].replace(3050, 3, "NNN");
        writeFasta(ref_, {{"c1", seqs["c1"]}, {"c2", seqs["c2"]}});

        std::ostringstream sam;
        sam << "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:c1\tLN:" << kLen1 << "\n@SQ\tSN:c2\tLN:" << kLen2
            << "\n@RG\tID:rg1\tSM:s1\tLB:lib1\tPU:unit1\n@RG\tID:rg2\tSM:s2\tLB:lib1\n";
        int serial = 0;
        auto readSeq = [&](const std::string& contig, int pos, int len) {
            std::string s = seqs[contig].substr(static_cast<size_t>(pos - 1), static_cast<size_t>(len));
            for (char& c : s)
                if (c == 'N' || pick(50) == 0)
                    c = "ACGT"[pick(4)];
            return s;
        };
        auto record = [&](const std::string& name, int flag, const char* contig, int pos, int len,
                          const char* mateContig, int mpos, int tlen, int mapq) {
            const bool unmapped = flag & 0x4;
            std::string qual;
            for (int i = 0; i < len; ++i)
                qual += static_cast<char>(33 + (pick(8) == 0 ? 2 + pick(18) : 20 + pick(21)));
            sam << name << '\t' << flag << '\t' << contig << '\t' << pos << '\t'
                << (unmapped ? 0 : mapq) << '\t' << (unmapped ? "*" : std::to_string(len) + "M")
                << '\t' << mateContig << '\t' << mpos << '\t' << tlen << '\t'
                << readSeq(contig, pos, len) << '\t' << qual << "\tRG:Z:" << (pick(2) ? "rg1" : "rg2")
                << '\n';
        };
        auto mapq = [&]() { return pick(6) == 0 ? 5 + pick(15) : 60; };
        for (int i = 0; i < 1500; ++i) {
            const bool first = pick(10) < 7;
            const char* contig = first ? "c1" : "c2";
            const int clen = first ? kLen1 : kLen2;
            const int len = 50 + pick(51);
            const std::string name = "r" + std::to_string(serial++);
            const int kind = pick(20);
            if (kind < 13) { // a pair, the second read after a gap
                const int gap = pick(200);
                const int len2 = 50 + pick(51);
                const int pos = 1 + pick(clen - len - gap - len2 - 1);
                const int mpos = pos + len + gap;
                const int tlen = mpos + len2 - pos;
                int f1 = 0x1 | 0x2 | 0x40, f2 = 0x1 | 0x2 | 0x80;
                const int orient = pick(10);
                if (orient < 7) { // FR
                    f1 |= 0x20, f2 |= 0x10;
                } else if (orient < 9) { // RF
                    f1 |= 0x10, f2 |= 0x20;
                } else if (pick(2)) { // tandem
                    f1 |= 0x10 | 0x20, f2 |= 0x10 | 0x20;
                }
                const int extra = pick(25) == 0 ? 0x400 : pick(40) == 0 ? 0x200 : 0;
                record(name, f1 | extra, contig, pos, len, "=", mpos, tlen, mapq());
                record(name, f2 | extra, contig, mpos, len2, "=", pos, -tlen, mapq());
            } else if (kind < 16) { // single
                const int pos = 1 + pick(clen - len);
                record(name, (pick(2) ? 0x10 : 0) | (pick(20) == 0 ? 0x400 : 0), contig, pos, len,
                       "*", 0, 0, mapq());
            } else if (kind < 18) { // mate unmapped, placed at its mate
                const int pos = 1 + pick(clen - len);
                record(name, 0x1 | 0x8 | 0x40 | (pick(2) ? 0x10 : 0), contig, pos, len, "=", pos, 0,
                       mapq());
                record(name, 0x1 | 0x4 | 0x80, contig, pos, len, "=", pos, 0, 0);
            } else { // secondary and QC-failed single records
                const int pos = 1 + pick(clen - len);
                record(name, pick(2) ? 0x100 : 0x200, contig, pos, len, "*", 0, 0, 60);
            }
        }
        // At the contig ends: windows there are never counted, reads there
        // go under GC 0 or nowhere.
        record("end1", 0, "c1", kLen1 - 59, 60, "*", 0, 0, 60);
        record("end2", 0x10, "c2", kLen2 - 79, 80, "*", 0, 0, 60);
        record("start1", 0x10, "c1", 1, 60, "*", 0, 0, 60);
        record("start2", 0, "c2", 1, 60, "*", 0, 0, 60);
        for (int i = 0; i < 10; ++i) {
            const std::string name = "u" + std::to_string(i);
            sam << name << "\t77\t*\t0\t0\t*\t*\t0\t0\tACGTACGTAC\tIIIIIIIIII\tRG:Z:rg1\n"
                << name << "\t141\t*\t0\t0\t*\t*\t0\t0\tACGTACGTAC\tIIIIIIIIII\tRG:Z:rg2\n";
        }
        {
            std::ofstream out(dir_ + "/reads.sam");
            out << sam.str();
        }
        sh("cd " + q(dir_) + " && samtools faidx ref.fa && samtools sort -o reads.bam reads.sam "
           "2>/dev/null && samtools index reads.bam");
    }

    static void TearDownTestSuite()
    {
        if (!dir_.empty())
            shellOut("rm -rf " + q(dir_));
    }

    void SetUp() override
    {
        struct stat s;
        if (dir_.empty() || stat((bam_ + ".bai").c_str(), &s) != 0)
            GTEST_SKIP() << "samtools not installed";
        out_ = testutil::scratchDir("covshape_run");
    }
    void TearDown() override
    {
        if (!out_.empty())
            shellOut("rm -rf " + q(out_));
    }

    // driver -r ref -i bam [driver] --algo ... for the three algos; files
    // wgs<tag>.txt, gc<tag>.txt, gcs<tag>.txt, is<tag>.txt.
    testutil::ProcessResult runAll(const std::vector<std::string>& driver, const std::string& tag,
                                   const std::vector<std::string>& wgs = {},
                                   const std::vector<std::string>& gc = {},
                                   const std::vector<std::string>& is = {})
    {
        std::vector<std::string> args = {"-r", ref_, "-i", bam_};
        args.insert(args.end(), driver.begin(), driver.end());
        args.insert(args.end(), {"--algo", "WgsMetricsAlgo", "--sample_size", "50"});
        args.insert(args.end(), wgs.begin(), wgs.end());
        args.insert(args.end(), {out_ + "/wgs" + tag + ".txt", "--algo", "GCBias", "--summary",
                                 out_ + "/gcs" + tag + ".txt"});
        args.insert(args.end(), gc.begin(), gc.end());
        args.insert(args.end(), {out_ + "/gc" + tag + ".txt", "--algo", "InsertSizeMetricAlgo"});
        args.insert(args.end(), is.begin(), is.end());
        args.push_back(out_ + "/is" + tag + ".txt");
        return runProcess(testutil::driverPath(), args);
    }

    std::string script(const char* text, const std::string& name)
    {
        const std::string path = out_ + "/" + name;
        std::ofstream(path) << text;
        return path;
    }

    static std::string dir_, ref_, bam_;
    std::string out_;
};

std::string CoverageShapeRun::dir_, CoverageShapeRun::ref_, CoverageShapeRun::bam_;

class CoverageShapeShardFree : public CoverageShapeRun,
                               public testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(CoverageShapeShardFree, TablesEqualThoseOfOneThread)
{
    const std::vector<std::string> gc = {"--accum_level", "SAMPLE,READ_GROUP",
                                         "--also_ignore_duplicates"};
    auto r = runAll({"-t", "1"}, "one", {"--base_qual_histogram", "true"}, gc);
    ASSERT_EQ(r.status, 0) << r.err;
    r = runAll(GetParam(), "many", {"--base_qual_histogram", "true"}, gc);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* file : {"wgs", "gc", "gcs", "is"}) {
        const std::string one = body(readFile(out_ + "/" + file + "one.txt"));
        EXPECT_EQ(body(readFile(out_ + "/" + file + "many.txt")), one) << file;
        EXPECT_GT(std::count(one.begin(), one.end(), '\n'), 4) << file;
    }
}

INSTANTIATE_TEST_SUITE_P(
    ThreadsShardsWindows, CoverageShapeShardFree,
    testing::Values(std::vector<std::string>{"-t", "8"},
                    std::vector<std::string>{"-t", "8", "--traverse_param", "1000/100"},
                    std::vector<std::string>{"-t", "4", "--traverse_param", "97/13"},
                    std::vector<std::string>{"-t", "3", "--traverse_param", "2500/300"}));

TEST_F(CoverageShapeRun, DepthHistogramEqualsSamtoolsDepth)
{
    // Without mate overlaps a fragment adds what its reads add; reads
    // without a mapped mate are taken with --include_unpaired.
    const auto r = runAll({"-t", "4", "--traverse_param", "5000/500"}, "", {"--include_unpaired", "true"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = readFile(out_ + "/wgs.txt");
    // Depth per non-N reference position, capped at 250, counted by depth.
    const std::string want = sh(
        "samtools depth -a -Q 20 -q 20 " + q(bam_) + " | awk -F'\\t' -v OFS='\\t' '"
        "FNR == 1 { file++ } "
        "file == 1 && /^>/ { c = substr($1, 2); next } file == 1 { s[c] = s[c] $0; next } "
        "substr(s[$1], $2, 1) != \"N\" { d = $3 > 250 ? 250 : $3; h[d]++; n++; sum += d } "
        "END { printf \"%d %.5g\\n\", n, sum / n; for (i = 0; i <= 250; i++) print i, h[i] + 0 }' " +
        q(ref_) + " -");
    const auto v = wgsValues(text);
    std::ostringstream got;
    got << v.at("GENOME_TERRITORY") << ' ' << v.at("MEAN_COVERAGE") << '\n';
    for (const std::string& line : tableLines(text, "coverage\t"))
        got << line << '\n';
    EXPECT_EQ(got.str(), want);
    EXPECT_EQ(v.at("GENOME_TERRITORY"), std::to_string(kLen1 + kLen2 - 300 - 4 - 5 - 2 - 3));
    EXPECT_NE(v.at("MEAN_COVERAGE"), "0");
}

TEST_F(CoverageShapeRun, GcWindowsAndReadStartsEqualTheScript)
{
    const auto r = runAll({"-t", "4", "--traverse_param", "3000/200"}, "");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string want =
        sh("samtools view " + q(bam_) + " | awk -F'\\t' -f " + q(script(kGcScript, "gc.awk")) +
           " " + q(ref_) + " -");
    std::string got;
    for (const std::string& line : tableLines(readFile(out_ + "/gc.txt"), "ACCUMULATION_LEVEL\t")) {
        std::istringstream f(line);
        std::string level, used, gc, windows, starts;
        std::getline(f, level, '\t');
        std::getline(f, used, '\t');
        std::getline(f, gc, '\t');
        std::getline(f, windows, '\t');
        std::getline(f, starts, '\t');
        got += gc + "\t" + windows + "\t" + starts + "\n";
    }
    const auto summary = tableLines(readFile(out_ + "/gcs.txt"), "ACCUMULATION_LEVEL\t");
    ASSERT_EQ(summary.size(), 1u);
    std::istringstream f(summary[0]);
    std::string level, used, window, clusters, aligned;
    f >> level >> level >> used >> window >> clusters >> aligned;
    EXPECT_EQ(level + used + window, "ReadsALL100");
    EXPECT_EQ(got + clusters + "\t" + aligned + "\n", want);
    // The runs of 5 N drop windows, those of 4 do not: the script agrees on
    // every bin, and there are many bins.
    EXPECT_GT(std::count(got.begin(), got.end(), '\n'), 40);
}

TEST_F(CoverageShapeRun, GcAccumulationLevels)
{
    const auto r = runAll({"-t", "2"}, "", {},
                          {"--accum_level", "READ_GROUP,LIBRARY", "--accum_level", "SAMPLE,LIBRARY",
                           "--also_ignore_duplicates"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> entries;
    for (const std::string& line : tableLines(readFile(out_ + "/gcs.txt"), "ACCUMULATION_LEVEL\t")) {
        const size_t tab = line.find('\t', line.find('\t') + 1);
        const size_t fields = line.rfind('\t', line.rfind('\t', line.rfind('\t') - 1) - 1);
        entries.push_back(line.substr(0, tab) + line.substr(fields));
    }
    // The later option replaces the earlier one; All Reads comes first.
    EXPECT_EQ(entries, (std::vector<std::string>{
                           "All Reads\tALL\t\t\t", "All Reads\tUNIQUE\t\t\t",
                           "Sample\tALL\ts1\t\t", "Sample\tUNIQUE\ts1\t\t",
                           "Sample\tALL\ts2\t\t", "Sample\tUNIQUE\ts2\t\t",
                           "Library\tALL\t\tlib1\t", "Library\tUNIQUE\t\tlib1\t"}));
    // Duplicates leave the UNIQUE entries' clusters.
    const auto lines = tableLines(readFile(out_ + "/gcs.txt"), "ACCUMULATION_LEVEL\t");
    const auto clusters = [&](size_t i) {
        std::istringstream f(lines.at(i));
        std::string a, b, w, c;
        std::getline(f, a, '\t');
        std::getline(f, b, '\t');
        std::getline(f, w, '\t');
        std::getline(f, c, '\t');
        return std::stol(c);
    };
    EXPECT_GT(clusters(0), clusters(1));
    EXPECT_EQ(clusters(2) + clusters(4), clusters(0));
    // Both files start with the command line.
    const std::string detail = readFile(out_ + "/gc.txt"), summary = readFile(out_ + "/gcs.txt");
    const std::string first = detail.substr(0, detail.find('\n') + 1);
    EXPECT_EQ(first.rfind("#QuorvaneCommandLine: " + testutil::driverPath() + " -r ", 0), 0u);
    EXPECT_TRUE(contains(first, " --algo GCBias --summary " + out_ + "/gcs.txt --accum_level"));
    EXPECT_EQ(summary.rfind(first + "ACCUMULATION_LEVEL\tREADS_USED\tWINDOW_SIZE\t", 0), 0u);
    EXPECT_TRUE(contains(detail, "\nACCUMULATION_LEVEL\tREADS_USED\tGC\tWINDOWS\t"));
}

TEST_F(CoverageShapeRun, InsertSizeHistogramEqualsTheScript)
{
    const auto r = runAll({"-t", "4", "--traverse_param", "2000/250"}, "", {}, {},
                          {"--min_read_ratio", "0", "--hist_width", "2147483647"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string want = sh("samtools view -f 1 -F 0xD4C " + q(bam_) + " | awk -F'\\t' -f " +
                                q(script(kInsertScript, "is.awk")));
    const std::string text = readFile(out_ + "/is.txt");
    std::string got;
    const size_t at = text.find("\ninsert_size");
    ASSERT_NE(at, std::string::npos);
    got = text.substr(at + 1);
    EXPECT_EQ(got, want + "\n");
    // All three orientations are there.
    EXPECT_EQ(tableLines(text, "MEDIAN_INSERT_SIZE").size(), 3u);
}

TEST_F(CoverageShapeRun, OptionErrors)
{
    const std::string out = out_ + "/x.txt";
    const struct {
        std::string algo;
        std::vector<std::string> options;
        int status;
        std::string message;
    } cases[] = {
        {"WgsMetricsAlgo", {"--foo"}, 1, "WgsMetricsAlgo: invalid option?\n"},
        {"WgsMetricsAlgo", {"--include_unpaired", "TRUE"}, 1,
         "WgsMetricsAlgo: set true or false for argument include_unpaired\n"},
        {"WgsMetricsAlgo", {"--coverage_cap", "0"}, 1,
         "WgsMetricsAlgo: coverage_cap should be a positive number\n"},
        {"WgsMetricsAlgo", {"--coverage_cap", "-1"}, 1,
         "WgsMetricsAlgo: coverage_cap should be a positive number\n"},
        // A typo is refused, not read as 0.
        {"WgsMetricsAlgo", {"--coverage_cap", "x"}, 1,
         "WgsMetricsAlgo: invalid value for coverage_cap: x\n"},
        {"WgsMetricsAlgo", {"--min_map_qual", "abc"}, 1,
         "WgsMetricsAlgo: invalid value for min_map_qual: abc\n"},
        {"WgsMetricsAlgo", {"--sample_size", "2000000000"}, 1,
         "WgsMetricsAlgo: sample_size 2000000000 needs more memory than this machine has\n"},
        {"InsertSizeMetricAlgo", {"--deviation", "-1"}, 1,
         "InsertSizeMetricAlgo: deviation value -1 is not a double >= 0.000000.\n"},
        {"InsertSizeMetricAlgo", {"--deviation", "x"}, 1,
         "InsertSizeMetricAlgo: Invalid deviation value x.\n"},
        {"InsertSizeMetricAlgo", {"--min_read_ratio", "0.6"}, 1,
         "InsertSizeMetricAlgo: min_read_ratio value 0.6 is out of range [0.000000, 0.500000].\n"},
        {"InsertSizeMetricAlgo", {"--hist_width", "-1"}, 1,
         "InsertSizeMetricAlgo: hist_width value -1 is not an integer >= 0.\n"},
        {"InsertSizeMetricAlgo", {"--hist_width", "3000000000"}, 1,
         "InsertSizeMetricAlgo: hist_width value 3000000000 is not an integer >= 0.\n"},
        {"InsertSizeMetricAlgo", {"--hist_width", "abc"}, 1,
         "InsertSizeMetricAlgo: Invalid hist_width value abc.\n"},
        {"InsertSizeMetricAlgo", {"--hist_width", "12abc"}, 1,
         "InsertSizeMetricAlgo: Invalid hist_width value 12abc.\n"},
        {"InsertSizeMetricAlgo", {"--foo"}, 1, "InsertSizeMetricAlgo: unknown option\n"},
        {"GCBias", {}, 1, "GCBias: missing option --summary\n"},
        {"GCBias", {"--foo"}, 1, "GCBias: invalid option ?\n"},
    };
    // The largest cap needs 64 GiB of histograms: refused below 128 GiB.
    const double memory = static_cast<double>(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGE_SIZE);
    if (memory < 128.0 * (1 << 30)) {
        const auto r = runProcess(testutil::driverPath(),
                                  {"-r", ref_, "-i", bam_, "--algo", "WgsMetricsAlgo",
                                   "--coverage_cap", "2147483647", out});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, "WgsMetricsAlgo: coverage_cap 2147483647 needs more memory "
                                    "than this machine has\n")) << r.err;
    }
    for (const auto& c : cases) {
        std::vector<std::string> args = {"-r", ref_, "-i", bam_, "--algo", c.algo};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(out);
        const auto r = runProcess(testutil::driverPath(), args);
        EXPECT_EQ(r.status, c.status) << c.message << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << c.message << r.err;
    }
    // No output was left behind by the failed runs.
    EXPECT_EQ(sh("ls -A " + q(out_)), "");
}

TEST_F(CoverageShapeRun, OutputErrors)
{
    const std::string out = out_ + "/x.txt";
    const struct {
        std::vector<std::string> algo;
        std::string message;
    } outputs[] = {
        {{"WgsMetricsAlgo"}, "WgsMetricsAlgo: failed to create output file " + out_ +
                                 "/no/x.txt: No such file or directory\n"},
        {{"InsertSizeMetricAlgo"}, "cannot open file " + out_ + "/no/x.txt, No such file or directory\n"},
        {{"GCBias", "--summary", out_ + "/s.txt"},
         "cannot open file " + out_ + "/no/x.txt, No such file or directory\n"},
        {{"GCBias", "--summary", out_ + "/no/s.txt"},
         "cannot open file " + out_ + "/no/s.txt, No such file or directory\n"},
        {{"WgsMetricsAlgo"}, "WgsMetricsAlgo: missing output file\n"},
        {{"GCBias", "--summary", out}, "GCBias: missing output file\n"},
    };
    for (const auto& c : outputs) {
        std::vector<std::string> args = {"-r", ref_, "-i", bam_, "--algo"};
        args.insert(args.end(), c.algo.begin(), c.algo.end());
        if (!contains(c.message, "missing output"))
            args.push_back(contains(c.message, "s.txt") ? out : out_ + "/no/x.txt");
        const auto r = runProcess(testutil::driverPath(), args);
        EXPECT_EQ(r.status, 1) << c.message << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << c.message << r.err;
    }
    // No output was left behind by the failed runs.
    EXPECT_EQ(sh("ls -A " + q(out_)), "");
}

TEST_F(CoverageShapeRun, HelpTexts)
{
    const struct {
        const char* algo;
        std::string text;
    } cases[] = {
        {"WgsMetricsAlgo", "--algo WgsMetricsAlgo \\\n         wgs_metrics.txt\n\n"
                           "Options for WgsMetricsAlgo:\n      --min_map_qual"},
        {"GCBias", "--algo GCBias --summary gc_summary.txt gc_metrics.txt\n\n"
                   "Options for GCBias:\n      --summary"},
        {"InsertSizeMetricAlgo", "\\\n\t\t  --algo InsertSizeMetricAlgo is_metrics\n\n"
                                 "Options for InsertSizeMetricAlgo:\n      --deviation"},
    };
    for (const auto& c : cases) {
        const auto r = runProcess(testutil::driverPath(), {"--help", "algo", c.algo});
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(contains(r.err, c.text)) << r.err;
    }
}

// ---------------------------------------------------------------- exclusions

// One contig of 1000 bases, N over [400, 600), and reads counted by hand
// (positions 0-based, every read 50M of quality 30 unless said):
//   a1 mapq 10 and duplicate at 10 (mate a2, duplicate, at 700): MAPQ 50, DUPE 50
//   b  duplicate single at 30: DUPE 50; c single at 50: UNPAIRED 50
//   d  mate unmapped at 60: UNPAIRED 50
//   e  a pair at 100 and 120: 30 overlapping positions
//   f0..f4 five pairs at 200 and 300: depth 5 over 100 positions
//   g  mapq 10 single at 420, inside the N stretch: MAPQ 50
//   h  a pair at 620 (10 bases of quality 2, 10 of 10) and 800 (an N base)
class WgsExclusions : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!haveSamtools())
            return;
        dir_ = testutil::scratchDir("wgsexcl");
        std::mt19937 rng(7);
        std::string seq;
        for (int i = 0; i < 1000; ++i)
            seq += i >= 400 && i < 600 ? 'N' : "ACGT"[rng() % 4];
        writeFasta(dir_ + "/ref.fa", {{"c1", seq}});
        std::ostringstream sam;
        sam << "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:c1\tLN:1000\n@RG\tID:rg\tSM:s\n";
        auto rec = [&](const char* name, int flag, int pos, int mapq, int mpos,
                       std::string qual = std::string(50, '?'), int nAt = -1) {
            std::string bases = flag & 0x4 ? std::string(50, 'A') : seq.substr(static_cast<size_t>(pos), 50);
            for (char& b : bases)
                if (b == 'N')
                    b = 'A';
            if (nAt >= 0)
                bases[static_cast<size_t>(nAt)] = 'N';
            sam << name << '\t' << flag << "\tc1\t" << pos + 1 << '\t' << mapq << '\t'
                << (flag & 0x4 ? "*" : "50M") << '\t' << (mpos >= 0 ? "=" : "*") << '\t'
                << mpos + 1 << "\t0\t" << bases << '\t' << qual << "\tRG:Z:rg\n";
        };
        rec("a", 0x1 | 0x20 | 0x40 | 0x400, 10, 10, 700);
        rec("a", 0x1 | 0x10 | 0x80 | 0x400, 700, 60, 10);
        rec("b", 0x400, 30, 60, -1);
        rec("c", 0, 50, 60, -1);
        rec("d", 0x1 | 0x8 | 0x40, 60, 60, 60);
        rec("d", 0x1 | 0x4 | 0x80, 60, 0, 60);
        rec("e", 0x1 | 0x2 | 0x20 | 0x40, 100, 60, 120);
        rec("e", 0x1 | 0x2 | 0x10 | 0x80, 120, 60, 100);
        for (int i = 0; i < 5; ++i) {
            const std::string name = "f" + std::to_string(i);
            rec(name.c_str(), 0x1 | 0x2 | 0x20 | 0x40, 200, 60, 300);
            rec(name.c_str(), 0x1 | 0x2 | 0x10 | 0x80, 300, 60, 200);
        }
        rec("g", 0, 420, 10, -1);
        rec("h", 0x1 | 0x2 | 0x20 | 0x40, 620, 60, 800,
            std::string(10, '#') + std::string(10, '+') + std::string(30, '?'));
        rec("h", 0x1 | 0x2 | 0x10 | 0x80, 800, 60, 620, std::string(50, '?'), 5);
        std::ofstream(dir_ + "/reads.sam") << sam.str();
        sh("cd " + q(dir_) + " && samtools faidx ref.fa && samtools sort -o reads.bam reads.sam "
           "2>/dev/null && samtools index reads.bam");
    }
    static void TearDownTestSuite()
    {
        if (!dir_.empty())
            shellOut("rm -rf " + q(dir_));
    }
    void SetUp() override
    {
        if (dir_.empty())
            GTEST_SKIP() << "samtools not installed";
    }

    // The sensitivity is not looked at here: a small sample keeps it quick.
    std::string run(const std::vector<std::string>& options, const std::vector<std::string>& driver)
    {
        std::vector<std::string> args = {"-r", dir_ + "/ref.fa", "-i", dir_ + "/reads.bam"};
        args.insert(args.end(), driver.begin(), driver.end());
        args.insert(args.end(), {"--algo", "WgsMetricsAlgo", "--sample_size", "50"});
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(dir_ + "/wgs.txt");
        const auto r = runProcess(testutil::driverPath(), args);
        EXPECT_EQ(r.status, 0) << r.err;
        return readFile(dir_ + "/wgs.txt");
    }

    static std::string dir_;
};

std::string WgsExclusions::dir_;

TEST_F(WgsExclusions, EachBaseUnderOneReason)
{
    const struct {
        std::vector<std::string> options;
        double mapq, dupe, unpaired, depthSum; // excluded bases, sum of capped depth
        double capped;
        std::vector<std::string> histogram;
    } cases[] = {
        // Mapping quality before duplicates; 21 low-quality bases (10 below
        // 3, 10 below 20, one N), 30 overlap, 2 over the cap of 3 at 100
        // positions; depth 1 at 70 + 30 + 49 positions, 3 at 100.
        {{"--coverage_cap", "3"}, 100, 100, 100, 449, 200,
         {"0\t551", "1\t149", "2\t0", "3\t100"}},
        // Unpaired reads counted: c and d add depth over [50, 110).
        {{"--coverage_cap", "3", "--include_unpaired", "true"}, 100, 100, 0, 549, 200,
         {"0\t501", "1\t149", "2\t50", "3\t100"}},
        // A lower mapping-quality bar: a1 counts as duplicate, g as unpaired.
        {{"--coverage_cap", "3", "--min_map_qual", "5"}, 0, 150, 150, 449, 200,
         {"0\t551", "1\t149", "2\t0", "3\t100"}},
        // The default cap: depth 5 is nothing above it.
        {{"--base_qual_histogram", "true"}, 100, 100, 100, 649, 0, {}},
    };
    for (const auto& c : cases) {
        for (const auto& driver : {std::vector<std::string>{"-t", "1"},
                                   std::vector<std::string>{"-t", "4", "--traverse_param", "250/30"}}) {
            const std::string text = run(c.options, driver);
            const auto v = wgsValues(text);
            const double total = c.depthSum + c.mapq + c.dupe + c.unpaired + 21 + 30 + c.capped;
            const std::string what = c.options.back() + " " + driver.back();
            EXPECT_EQ(v.at("GENOME_TERRITORY"), "800") << what;
            EXPECT_EQ(v.at("MEAN_COVERAGE"), g5(c.depthSum / 800)) << what;
            EXPECT_EQ(v.at("PCT_EXC_MAPQ"), g5(c.mapq / total)) << what;
            EXPECT_EQ(v.at("PCT_EXC_DUPE"), g5(c.dupe / total)) << what;
            EXPECT_EQ(v.at("PCT_EXC_UNPAIRED"), g5(c.unpaired / total)) << what;
            EXPECT_EQ(v.at("PCT_EXC_BASEQ"), g5(21 / total)) << what;
            EXPECT_EQ(v.at("PCT_EXC_OVERLAP"), g5(30 / total)) << what;
            EXPECT_EQ(v.at("PCT_EXC_CAPPED"), g5(c.capped / total)) << what;
            EXPECT_EQ(v.at("PCT_EXC_TOTAL"), g5((total - c.depthSum) / total)) << what;
            const auto rows = tableLines(text, "coverage\t");
            if (!c.histogram.empty()) {
                EXPECT_EQ(rows, c.histogram) << what;
            }
            EXPECT_EQ(v.at("MEDIAN_COVERAGE"), "0");
        }
    }
}

TEST_F(WgsExclusions, HistogramWithBaseQualities)
{
    const std::string text = run({"--base_qual_histogram", "true"}, {"-t", "2"});
    const auto rows = tableLines(text, "coverage\thigh_quality_coverage_count\tunfiltered_baseq_count\t");
    ASSERT_EQ(rows.size(), 251u);
    // Unfiltered bases: every retained read's bases of quality 3 or more,
    // mates of one fragment both: 100 + 500 + 30 + 50 at quality 30.
    EXPECT_EQ(rows[5], "5\t100\t0");
    EXPECT_EQ(rows[10], "10\t0\t10");
    EXPECT_EQ(rows[30], "30\t0\t680");
    EXPECT_EQ(rows[250], "250\t0\t0");
    const auto v = wgsValues(text);
    EXPECT_EQ(v.at("PCT_5X"), g5(100.0 / 800));
    EXPECT_EQ(v.at("PCT_1X"), g5(249.0 / 800));
    EXPECT_EQ(v.at("PCT_10X"), "0");
    // The value line and the title line end with a tab.
    EXPECT_TRUE(contains(text, "HET_SNP_Q\t\n800\t"));
}

// The bundled example set: the sampled sensitivity of its depth and
// quality distributions.
TEST(WgsMetricsExample, HetSensitivityOfTheExampleSet)
{
    const std::string ex = testutil::sourceDir() + "/example";
    const std::string dir = testutil::scratchDir("wgs_example");
    const auto r = runProcess(testutil::driverPath(), {"-t", "3", "-r", ex + "/ref.fa", "-i",
                                                       ex + "/reads.bam", "--algo", "WgsMetricsAlgo",
                                                       dir + "/wgs.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto v = wgsValues(readFile(dir + "/wgs.txt"));
    EXPECT_EQ(v.at("HET_SNP_SENSITIVITY"), "0.7491");
    EXPECT_EQ(v.at("HET_SNP_Q"), "6");
    EXPECT_EQ(v.at("GENOME_TERRITORY"), "200000");
    shellOut("rm -rf " + q(dir));
}

} // namespace
