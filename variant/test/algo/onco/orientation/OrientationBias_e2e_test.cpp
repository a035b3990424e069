// OrientationBias through the real driver on samtools-built BAMs: the prior
// table and statistics files, the counting rules one case at a time, the
// site counts against samtools mpileup, the same files at any thread count
// and shard size, and the option checks.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "driver/run_process.h"
#include "test_util.h"
#include "../tnsnv/tnsnv_fixture.h"

using testutil::runProcess;
using tnsnvtest::linesOf;
using tnsnvtest::q;
using tnsnvtest::SamRead;

namespace {

// Each test starts the real driver as a child process and judges it by its exit status, its error
// text and the files it leaves behind. The suite set-up writes one reference and one random BAM,
// shared by the tests that look at whole-file properties; the counting tests instead build small
// BAMs from hand-placed reads, so the expected cell of each histogram is known in advance. Output
// files are parsed back into maps of non-zero counts, which makes a plain map comparison also
// catch sites that should not have been counted. Set-up must have run before any helper that reads
// the reference, because they all go through the shared inputs object.
constexpr int kLen1 = 3000;
constexpr int kLen2 = 600;

// Splits on tabs with getline, so empty fields inside a line are kept but one after a trailing tab
// is not: "a\t\tb" gives three fields, "a\t" gives one, and an empty line gives none.
std::vector<std::string> fieldsOf(const std::string& line)
{
    std::vector<std::string> out;
    std::stringstream in(line);
    std::string f;
    while (std::getline(in, f, '\t'))
        out.push_back(f);
    return out;
}

// A histogram file: counts by column name and depth (non-zero only), the
// column names and the number of rows.
struct Histograms {
    // Includes the leading "depth" header at index 0, so its size is one more than the number of
    // data columns.
    std::vector<std::string> columns;
    // Zero cells are left out, so two files with the same counts compare equal to each other and
    // to a hand-written map holding just the expected cells.
    std::map<std::string, std::map<int, long>> counts;
    size_t rows = 0;
    // Returns an empty map for a name with no non-zero count. An all-zero column and a column that
    // is not in the file look the same here; check columns where that matters.
    std::map<int, long> column(const std::string& name) const
    {
        auto it = counts.find(name);
        return it == counts.end() ? std::map<int, long>{} : it->second;
    }
    long at(const std::string& name, int depth) const
    {
        const std::map<int, long> c = column(name);
        return c.count(depth) ? c.at(depth) : 0;
    }
    // Sums over all columns and depths. Tests compare it with 0 to show that no site at all
    // reached the file, whatever column it might have landed in.
    long total() const
    {
        long t = 0;
        for (const auto& [name, byDepth] : counts)
            for (const auto& [d, c] : byDepth)
                t += c;
        return t;
    }
};

// Checks the fixed five-line header, then stores the non-zero cells under column name and depth.
// The checks are EXPECT and not ASSERT because ASSERT needs a function returning void; a failed
// check therefore does not stop the parse, and the early return and the double bound on the column
// loop keep the indexing in range.
Histograms readHistograms(const std::string& text)
{
    const std::vector<std::string> lines = linesOf(text);
    Histograms h;
    EXPECT_GE(lines.size(), 5u);
    if (lines.size() < 5)
        return h;
    EXPECT_EQ(lines[0], "## htsjdk.samtools.metrics.StringHeader");
    EXPECT_EQ(lines[1], "# T");
    EXPECT_EQ(lines[2], "");
    EXPECT_EQ(lines[3], "## HISTOGRAM    java.lang.Integer");
    h.columns = fieldsOf(lines[4]);
    for (size_t i = 5; i < lines.size(); ++i) {
        const std::vector<std::string> f = fieldsOf(lines[i]);
        EXPECT_EQ(f.size(), h.columns.size());
        // Depth rows must start at 1 and have no gaps: line index 5 holds depth 1, index 6 holds
        // depth 2, and so on.
        EXPECT_EQ(f[0], std::to_string(i - 4));
        for (size_t c = 1; c < f.size() && c < h.columns.size(); ++c)
            if (f[c] != "0")
                h.counts[h.columns[c]][std::stoi(f[0])] = std::stol(f[c]);
        ++h.rows;
    }
    return h;
}

class OrientationBiasRun : public testing::Test {
protected:
    static bool haveTools() { return tnsnvtest::haveTools(); }

    // Runs once for the suite. Without the tools it returns early and leaves dir_ empty and in_
    // null, which is the state SetUp tests for. The inputs object has to exist before randomReads
    // is called, since that builds its reads through in_.
    static void SetUpTestSuite()
    {
        if (!haveTools())
            return;
        dir_ = testutil::scratchDir("orientation_e2e");
        in_ = new tnsnvtest::Inputs(dir_, kLen1, kLen2);
        random_ = in_->bam("random", randomReads());
    }
    static void TearDownTestSuite()
    {
        // Deleting a null pointer is harmless, so this also works when set-up returned early. The
        // directory removal needs its own check, because dir_ is then empty.
        delete in_;
        in_ = nullptr;
        if (!dir_.empty())
            testutil::shellOut("rm -rf " + q(dir_));
    }
    void SetUp() override
    {
        // A skip in SetUp keeps the test body from running, which matters because in_ is null in
        // this case.
        if (dir_.empty())
            GTEST_SKIP() << "samtools, bgzip, tabix or bcftools not installed";
        out_ = testutil::scratchDir("orientation_out");
    }
    void TearDown() override
    {
        // TearDown is called after a skipped SetUp too, when no output directory was made.
        if (!out_.empty())
            testutil::shellOut("rm -rf " + q(out_));
    }

    // Tumor (two read groups) and normal reads over both contigs: pairs in
    // every orientation, a few low mapping qualities and low base
    // qualities, errors everywhere, and G>T on F1R2 reads only.
    static std::vector<SamRead> randomReads()
    {
        // The seed is fixed and the output of mt19937 is defined by the standard, so the reads are
        // the same on every run. Adding, removing or reordering a draw changes all reads after it,
        // and with them the data behind every test that uses random_.
        std::mt19937 rng(4711);
        std::vector<SamRead> reads;
        const char* groups[] = {"rgT", "rgT2", "rgN"};
        for (auto [contig, len, count] : {std::tuple<const char*, int, int>{"chr1", kLen1, 1400}, {"chr2", kLen2, 300}}) {
            for (int i = 0; i < count; ++i) {
                // Lengths run from 40 to 100, and the start is drawn up to len - rl inclusive, so
                // a read can end on the last base of the contig but not beyond it.
                const uint32_t rl = 40 + rng() % 61;
                const uint32_t pos = rng() % (uint32_t(len) - rl + 1);
                const bool first = rng() % 2, reverse = rng() % 2;
                // One read in five goes to the normal group rgN; the rest are split evenly between
                // the two tumor groups.
                SamRead r = in_->read(std::string(contig) + "_" + std::to_string(i), 0, groups[rng() % 5 == 0 ? 2 : rng() % 2], pos, rl, contig);
                // Exactly one of first (0x40) and second (0x80) is set, and exactly one of reverse
                // (0x10) and mate reverse (0x20), so mates point in opposite directions.
                r.flag = 0x1 | (first ? 0x40 : 0x80) | (reverse ? 0x10 : 0x20);
                r.rnext = "=";
                // The insert size of 300 is longer than the longest read (100), and a reverse
                // read's mate never starts to the right of it. By the trimming rules in
                // CountingRules these reads hold no adapter bases.
                r.pnext = reverse ? std::max<int64_t>(0, int64_t(pos) - 200) : pos + 200;
                r.tlen = reverse ? -300 : 300;
                // About one read in twelve gets mapping quality 10, under the limit of 20 that the
                // mpileup comparison uses.
                r.mapq = rng() % 12 == 0 ? 10 : 60;
                // The same rule the tool is tested for: F1R2 when first-of-pair and reverse
                // differ. A first read on the forward strand qualifies, and so does a second read
                // on the reverse strand.
                const bool f1r2 = first != reverse;
                for (uint32_t k = 0; k < rl; ++k) {
                    // Low qualities are 10 to 24, falling on both sides of the limit of 20, and
                    // the others are 37. The 33 is the offset of the SAM quality text.
                    r.qual[k] = static_cast<char>(33 + (rng() % 8 == 0 ? 10 + rng() % 15 : 37));
                    // A random error draws from all four letters, so it can give back the base
                    // that was there. The G>T change applies to F1R2 reads alone and hits about
                    // one G in fifteen; that asymmetry is the signal the prior table must show.
                    if (rng() % 150 == 0)
                        r.seq[k] = "ACGT"[rng() % 4];
                    else if (f1r2 && r.seq[k] == 'G' && rng() % 15 == 0)
                        r.seq[k] = 'T';
                }
                reads.push_back(r);
            }
        }
        return reads;
    }

    static testutil::ProcessResult run(const std::string& bam, const std::vector<std::string>& driver,
                                       const std::vector<std::string>& algo, const std::string& out)
    {
        // Driver options must come before --algo and algorithm options after it, with the output
        // path last. Exactly one output is appended, so cases with none or two build their own
        // command line.
        std::vector<std::string> args = {"-r", in_->file("ref.fa"), "-i", bam};
        args.insert(args.end(), driver.begin(), driver.end());
        args.insert(args.end(), {"--algo", "OrientationBias"});
        args.insert(args.end(), algo.begin(), algo.end());
        args.push_back(out);
        return runProcess(testutil::driverPath(), args);
    }

    struct Stats {
        Histograms ref, alt;
        std::vector<std::string> altTable; // data lines
    };
    // Runs on the reads with statistics files and reads them back.
    Stats stats(const std::vector<SamRead>& reads, const std::vector<std::string>& algo = {})
    {
        // The counter gives each call within a test its own BAM name. The fixture object is new
        // for each test, so the numbering starts again at case1 in the next one.
        const std::string bam = in_->bam("case" + std::to_string(++cases_), reads);
        // The value of --f1r2_stats is a prefix: the three files are this path plus
        // .ref_histogram, .alt_histogram and .alt_table. Later calls in the same test write to the
        // same paths, so the contents are read into memory before returning.
        std::vector<std::string> a = {"--tumor_sample", "T", "--f1r2_stats", out_ + "/s"};
        a.insert(a.end(), algo.begin(), algo.end());
        const auto r = run(bam, {}, a, out_ + "/p.tsv");
        EXPECT_EQ(r.status, 0) << r.err;
        Stats s;
        s.ref = readHistograms(testutil::readFile(out_ + "/s.ref_histogram"));
        s.alt = readHistograms(testutil::readFile(out_ + "/s.alt_histogram"));
        const std::vector<std::string> lines = linesOf(testutil::readFile(out_ + "/s.alt_table"));
        EXPECT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[0], "#<METADATA>SAMPLE=T");
        EXPECT_EQ(lines[1], "context\tref_count\talt_count\tref_f1r2\talt_f1r2\tdepth\talt");
        // Drops the metadata and column lines. The min keeps the iterator within the vector if the
        // file came out shorter than two lines.
        s.altTable.assign(lines.begin() + std::min<size_t>(2, lines.size()), lines.end());
        return s;
    }

    static std::string context(uint32_t pos, const std::string& contig = "chr1")
    {
        // Takes the bases at pos - 1, pos and pos + 1. The position is 0-based and unsigned, so it
        // must be at least 1.
        return in_->refSeq(contig, pos - 1, 3);
    }
    // A read whose base at pos (0-based) is the given one.
    static SamRead withBase(SamRead r, uint32_t pos, char base)
    {
        // Indexes by distance from the read start, which is right only while the read has no indel
        // before pos, and pos must lie within the read. The read is passed by value, so calls can
        // be nested to change several bases while the caller's copy stays as it was.
        r.seq[pos - r.pos] = base;
        return r;
    }

    // Empty means the external tools were not found; SetUp and TearDownTestSuite both rely on
    // that.
    static std::string dir_;
    static tnsnvtest::Inputs* in_;
    static std::string random_;
    // A fresh directory for each test, so a listing of it shows exactly what that test's runs left
    // behind.
    std::string out_;
    int cases_ = 0;
};

std::string OrientationBiasRun::dir_;
tnsnvtest::Inputs* OrientationBiasRun::in_ = nullptr;
std::string OrientationBiasRun::random_;

TEST_F(OrientationBiasRun, PriorTableAndStatisticsFiles)
{
    const auto r = run(random_, {}, {"--tumor_sample", "T", "--f1r2_stats", out_ + "/st"}, out_ + "/p.tsv");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = linesOf(testutil::readFile(out_ + "/p.tsv"));
    // Two header lines plus one row for each of the 64 three-base contexts.
    ASSERT_EQ(lines.size(), 66u);
    EXPECT_EQ(lines[0], "#<METADATA>SAMPLE=T");
    EXPECT_EQ(lines[1], "context\trev_comp\tf1r2_a\tf1r2_c\tf1r2_g\tf1r2_t\tf2r1_a\tf2r1_c\tf2r1_g\tf2r1_t\t"
                        "hom_ref\tgermline_het\tsomatic_het\thom_var\tnum_examples\tnum_alt_examples");
    std::map<std::string, std::vector<std::string>> rows;
    const char* bases = "ACGT";
    for (int i = 0; i < 64; ++i) {
        const std::vector<std::string> f = fieldsOf(lines[size_t(i) + 2]);
        ASSERT_EQ(f.size(), 16u);
        // The row number read as three base-4 digits in the order ACGT gives the context. Row 27
        // is 1, 2, 3 and so CGT.
        const std::string want = {bases[i >> 4], bases[(i >> 2) & 3], bases[i & 3]};
        EXPECT_EQ(f[0], want);
        double sum = 0;
        // Columns 2 to 13 are the twelve states, which form one probability distribution. The
        // tolerance leaves room for the rounding of the printed numbers.
        for (int s = 2; s < 14; ++s)
            sum += std::stod(f[size_t(s)]);
        EXPECT_NEAR(sum, 1.0, 1e-4) << f[0];
        rows[f[0]] = f;
    }
    EXPECT_EQ(rows["AAA"][1], "TTT");
    // Partner rows: the same priors with the strands swapped, the same counts.
    for (const auto& [ctx, f] : rows) {
        const std::vector<std::string>& g = rows.at(f[1]);
        // Reverse complementing swaps the strand and turns base b into 3 - b. With the F1R2 states
        // at 0 to 3 and the F2R1 states at 4 to 7, both together send state s to 7 - s: f1r2_g (2)
        // pairs with f2r1_c (5).
        for (int s = 0; s < 8; ++s)
            EXPECT_EQ(f[size_t(2 + s)], g[size_t(2 + 7 - s)]) << ctx << " state " << s;
        // The four genotype states and the two example counts have no strand, so they must be
        // identical in both rows.
        for (int s = 10; s < 16; ++s)
            EXPECT_EQ(f[size_t(s)], g[size_t(s)]) << ctx;
    }
    EXPECT_EQ(rows["CGT"][2], rows["ACG"][9]); // f1r2_a of CGT is f2r1_t of ACG
    EXPECT_EQ(rows["CGT"][7], rows["ACG"][4]); // f2r1_c of CGT is f1r2_g of ACG
    // G>T on F1R2 reads: the artifact stands out in every G context.
    for (const char* ctx : {"AGA", "CGT", "TGG"})
        EXPECT_GT(std::stod(rows[ctx][5]), 20 * std::stod(rows[ctx][9])) << ctx;

    const Histograms ref = readHistograms(testutil::readFile(out_ + "/st.ref_histogram"));
    const Histograms alt = readHistograms(testutil::readFile(out_ + "/st.alt_histogram"));
    // One depth column plus 64 contexts. The alternate file has 64 contexts times 3 alternate
    // bases times 2 orientations, 384, plus depth.
    ASSERT_EQ(ref.columns.size(), 65u);
    ASSERT_EQ(alt.columns.size(), 385u);
    EXPECT_EQ(std::vector<std::string>(ref.columns.begin(), ref.columns.begin() + 4),
              (std::vector<std::string>{"depth", "AAA", "AAC", "AAG"}));
    EXPECT_EQ(std::vector<std::string>(alt.columns.begin(), alt.columns.begin() + 3),
              (std::vector<std::string>{"depth", "AAA_C_F1R2", "AAA_C_F2R1"}));
    EXPECT_EQ(ref.rows, 200u);
    EXPECT_EQ(alt.rows, 200u);
    // The table's counts are the folded totals of the files.
    long acgRef = 0;
    for (const char* c : {"ACG", "CGT"})
        for (const auto& [d, n] : ref.counts.count(c) ? ref.counts.at(c) : std::map<int, long>{})
            acgRef += n;
    // Alternate column names start with the context, as in AAA_C_F1R2, so the first three letters
    // are enough to pick both strands of ACG.
    long acgAlt = 0;
    for (const auto& [name, byDepth] : alt.counts)
        if (name.compare(0, 3, "ACG") == 0 || name.compare(0, 3, "CGT") == 0)
            for (const auto& [d, n] : byDepth)
                acgAlt += n;
    // Sites with two or more alternate reads appear here as one line each. The two header lines
    // start with other text and are not matched.
    long acgTable = 0;
    for (const std::string& l : linesOf(testutil::readFile(out_ + "/st.alt_table")))
        if (l.compare(0, 3, "ACG") == 0 || l.compare(0, 3, "CGT") == 0)
            ++acgTable;
    // A site lands in exactly one of the three files: no alternate read, one, or several. The
    // example total is therefore the sum of all three, and the alternate examples are the last
    // two.
    EXPECT_EQ(rows["ACG"][14], std::to_string(acgRef + acgAlt + acgTable));
    EXPECT_EQ(rows["ACG"][15], std::to_string(acgAlt + acgTable));

    // Without statistics files nothing but the table is left.
    testutil::shellOk("mkdir -p " + q(out_ + "/plain"));
    const auto plain = run(random_, {}, {"--tumor_sample", "T"}, out_ + "/plain/p.tsv");
    ASSERT_EQ(plain.status, 0) << plain.err;
    // The listing must hold the table alone, so leftover temporary files would fail here as well
    // as unwanted statistics.
    EXPECT_EQ(testutil::shellOk("ls -A " + q(out_ + "/plain")), "p.tsv\n");
    EXPECT_EQ(testutil::readFile(out_ + "/plain/p.tsv"), testutil::readFile(out_ + "/p.tsv"));
}

// The site counts are those of samtools mpileup over the same reads with
// the same bounds, classified by awk.
TEST_F(OrientationBiasRun, SiteCountsEqualMpileup)
{
    const auto r = run(random_, {}, {"--tumor_sample", "T", "--trim_itr_errors", "0", "--f1r2_stats", out_ + "/st"},
                       out_ + "/p.tsv");
    ASSERT_EQ(r.status, 0) << r.err;
    // mpileup leaves out the read groups named in this file, which removes the normal sample just
    // as --tumor_sample T does for the tool.
    in_->write("normal_groups.txt", "rgN\n");
    // Walks each pileup string, counting bases and F1R2 reads per base. A read-start mark skips
    // the mapping quality character after it, and an indel skips its length and letters, so k
    // stays in step with the list of flags; a deletion mark advances k but counts as no base. The
    // strict comparison gives ties to the earlier of ACGT. Output lines are tagged R for no
    // alternate read, S for one and T for two or more, in pileup order.
    const char* awk = R"AWK(
function code(b) { return index("ACGT", b) }
BEGIN { while ((getline line < contigs) > 0) { split(line, c, "\t"); seq[c[1]] = c[2] } }
{
  if ($4 == 0) next;
  # mpileup shows N for uncovered reference bases: contexts come from the FASTA.
  n++; chr[n] = $1; pos[n] = $2; dp[n] = $4; bases[n] = $5; flags[n] = $7
}
END {
  for (i = 1; i <= n; i++) {
    if (pos[i] == 1 || pos[i] == length(seq[chr[i]])) continue;
    ctx = substr(seq[chr[i]], pos[i] - 1, 3); ref[i] = substr(ctx, 2, 1);
    if (ctx ~ /N/) continue;
    split(flags[i], F, ",");
    for (b = 1; b <= 4; b++) { c[b] = 0; f[b] = 0 }
    s = bases[i]; k = 0; rc = code(ref[i]);
    for (j = 1; j <= length(s); j++) {
      x = substr(s, j, 1);
      if (x == "^") { j++; continue }
      if (x == "$") continue;
      if (x == "+" || x == "-") {
        m = 0;
        while (substr(s, j + 1, 1) ~ /[0-9]/) { j++; m = m * 10 + substr(s, j, 1) }
        j += m; continue
      }
      k++;
      if (x == "." || x == ",") b = rc; else b = code(toupper(x));
      if (b == 0) continue;
      fl = F[k]; paired1 = (fl % 2 == 1) && (int(fl / 64) % 2 == 1); rev = int(fl / 16) % 2 == 1;
      c[b]++; if (paired1 != rev) f[b]++;
    }
    depth = c[1] + c[2] + c[3] + c[4]; if (depth == 0) continue;
    a = 0;
    for (b = 1; b <= 4; b++) if (b != rc && c[b] > 0 && (a == 0 || c[b] > c[a])) a = b;
    if (a == 0) print "R", ctx, depth;
    else if (c[a] == 1) print "S", ctx "_" substr("ACGT", a, 1) "_" (f[a] > 0 ? "F1R2" : "F2R1"), depth;
    else print "T", ctx "\t" c[rc] "\t" c[a] "\t" f[rc] "\t" f[a] "\t" (c[rc] + c[a]) "\t" substr("ACGT", a, 1);
  }
})AWK";
    in_->write("classify.awk", awk);
    in_->write("contigs.txt", "chr1\t" + in_->ref("chr1") + "\nchr2\t" + in_->ref("chr2") + "\n");
    // -Q 21 keeps qualities of 21 and up, matching the tool's rule that a quality equal to 20 is
    // not counted. -B turns off base quality recalculation, -x the removal of overlapping mates
    // and -d 0 the depth limit, each of which would change the counts; -A keeps pairs not flagged
    // as proper.
    const std::string piled = testutil::shellOk(
        "samtools mpileup -a -B -x -A -Q 21 -q 20 -d 0 -G " + q(in_->file("normal_groups.txt")) +
        " --output-extra FLAG -f " + q(in_->file("ref.fa")) + " " + q(random_) +
        " 2>/dev/null | awk -F '\\t' -v OFS='\\t' -v contigs=" + q(in_->file("contigs.txt")) + " -f " +
        q(in_->file("classify.awk")));
    // Same shape as Histograms::counts, so the two can be compared directly. Depths are not capped
    // here, while the tool puts deep sites in its last bin; the random data averages only about 33
    // reads per position on chr1 (1400 reads of about 70 bases over 3000).
    std::map<std::string, std::map<int, long>> refWant, altWant;
    std::vector<std::string> tableWant;
    for (const std::string& l : linesOf(piled)) {
        const std::vector<std::string> f = fieldsOf(l);
        if (f[0] == "R")
            ++refWant[f[1]][std::stoi(f[2])];
        else if (f[0] == "S")
            ++altWant[f[1]][std::stoi(f[2])];
        else
            tableWant.push_back(l.substr(2));
    }
    // Two empty results would compare equal, so these bounds make sure that the pipeline produced
    // enough sites for the comparison to mean something.
    ASSERT_GT(tableWant.size(), 20u);
    ASSERT_GT(altWant.size(), 50u);
    const Histograms ref = readHistograms(testutil::readFile(out_ + "/st.ref_histogram"));
    const Histograms alt = readHistograms(testutil::readFile(out_ + "/st.alt_histogram"));
    // Report only the entries that differ.
    auto differences = [](const std::map<std::string, std::map<int, long>>& got,
                          const std::map<std::string, std::map<int, long>>& want) {
        std::string out;
        // Holds the tool's count first and the expected one second. A side without an entry stays
        // at 0, so a cell found on one side alone is reported as a difference.
        std::map<std::string, std::map<int, std::pair<long, long>>> all;
        for (const auto& [name, byDepth] : got)
            for (const auto& [d, n] : byDepth)
                all[name][d].first = n;
        for (const auto& [name, byDepth] : want)
            for (const auto& [d, n] : byDepth)
                all[name][d].second = n;
        for (const auto& [name, byDepth] : all)
            for (const auto& [d, n] : byDepth)
                if (n.first != n.second)
                    out += name + " depth " + std::to_string(d) + ": " + std::to_string(n.first) + " vs " +
                           std::to_string(n.second) + "\n";
        return out;
    };
    EXPECT_EQ(differences(ref.counts, refWant), "");
    EXPECT_EQ(differences(alt.counts, altWant), "");
    std::vector<std::string> table = linesOf(testutil::readFile(out_ + "/st.alt_table"));
    table.erase(table.begin(), table.begin() + 2);
    // Compared as ordered text, so the order of the table lines is tested along with their
    // contents.
    EXPECT_EQ(table, tableWant);
}

TEST_F(OrientationBiasRun, SameFilesAtAnyThreadCountAndShardSize)
{
    auto files = [&](const std::vector<std::string>& driver, const std::string& dir) {
        testutil::shellOk("mkdir -p " + q(dir));
        const auto r = run(random_, driver, {"--tumor_sample", "T", "--f1r2_stats", dir + "/st"}, dir + "/p.tsv");
        EXPECT_EQ(r.status, 0) << r.err;
        std::string all;
        // The separator marks where each file ends, so text moving from the end of one file to the
        // start of the next would still show as a difference.
        for (const char* f : {"/p.tsv", "/st.ref_histogram", "/st.alt_histogram", "/st.alt_table"})
            all += testutil::readFile(dir + f) + "\n--\n";
        return all;
    };
    const std::string base = files({"-t", "1"}, out_ + "/one");
    for (const auto& driver : std::vector<std::vector<std::string>>{
             {"-t", "8"}, {"-t", "3", "--traverse_param", "333/100"}, {"-t", "2", "--traverse_param", "50/10"}}) {
        SCOPED_TRACE(testing::PrintToString(driver));
        // Compares raw text against the single-thread run, so the line order of the alternate
        // table and the digits of the priors must not depend on how the work was split.
        EXPECT_EQ(files(driver, out_ + "/many"), base);
        // Removed before the next setting, so that a file from an earlier run cannot stand in for
        // one that was not written.
        testutil::shellOk("rm -rf " + q(out_ + "/many"));
    }
}

// The counting rules, each at its own sites of one BAM.
TEST_F(OrientationBiasRun, CountingRules)
{
    auto alt = [](uint32_t p) { return in_->altBase("chr1", p); };
    // A read of [p - 20, p + 20) with the alternate base at p.
    auto altRead = [&](const std::string& name, uint32_t p, int flag, const std::string& rg = "rgT") {
        return withBase(in_->read(name, flag, rg, p - 20, 40), p, alt(p));
    };
    // Adds n forward, unpaired reference reads over p with the same span as altRead. Being F2R1,
    // they raise the depth and leave the F1R2 counts alone.
    auto cover = [&](std::vector<SamRead>& reads, uint32_t p, int n, const std::string& rg = "rgT") {
        for (int i = 0; i < n; ++i)
            reads.push_back(in_->read("c" + std::to_string(p) + "_" + std::to_string(i), 0, rg, p - 20, 40));
    };
    // Builds the alternate histogram column for a site, in the form context, alternate base,
    // orientation.
    auto name = [&](uint32_t p, const char* orientation) {
        return context(p) + "_" + alt(p) + "_" + orientation;
    };
    std::vector<SamRead> reads;
    std::map<std::string, std::map<int, long>> want;

    // Base quality equal to min_base_qual (20) is not counted, one above is.
    for (auto [p, qual] : {std::pair<uint32_t, int>{300, 20}, {400, 21}}) {
        cover(reads, p, 10);
        SamRead a = altRead("q" + std::to_string(qual), p, 0);
        // The read starts at p - 20, so index 20 is the base at p.
        a.qual[20] = static_cast<char>(33 + qual);
        reads.push_back(a);
    }
    // The ten reference reads and the alternate one give depth 11. Site 300 gets no entry: its
    // alternate base has quality 20 and is ignored, which leaves a pure reference site. The counts
    // are incremented, not set, because two sites may share a context and depth.
    ++want[name(400, "F2R1")][11];

    // Orientation: F1R2 when first-of-pair differs from reverse.
    struct Orientation {
        int flag;
        const char* name;
    };
    // The six cases sit at 600 to 1100, 100 apart, so the 40-base reads do not overlap and each
    // site has depth 1. The last two are unpaired: first-of-pair is then false, so a reverse read
    // is F1R2 and a forward one F2R1.
    uint32_t p = 600;
    for (const Orientation& o : {Orientation{0x1 | 0x20 | 0x40, "F1R2"}, Orientation{0x1 | 0x10 | 0x80, "F1R2"},
                                 Orientation{0x1 | 0x20 | 0x80, "F2R1"}, Orientation{0x1 | 0x10 | 0x40, "F2R1"},
                                 Orientation{0x10, "F1R2"}, Orientation{0, "F2R1"}}) {
        reads.push_back(altRead("o" + std::to_string(p), p, o.flag));
        ++want[name(p, o.name)][1];
        p += 100;
    }

    // Adapter trimming. Forward, insert 80: bases from start + 80 on are
    // adapter.
    SamRead fwd = in_->read("fwd", 0x1 | 0x20 | 0x40, "rgT", 1200, 100);
    fwd.rnext = "=";
    fwd.pnext = 1240;
    fwd.tlen = 80;
    // The read starts at 1200, so adapter begins at 1280. The change at 1270 counts and the one at
    // 1285 must not; if it did, an extra entry would break the map comparison.
    reads.push_back(withBase(withBase(fwd, 1270, alt(1270)), 1285, alt(1285)));
    ++want[name(1270, "F1R2")][1];
    // Reverse, insert -300, mate 300 to the left: kept whole.
    SamRead whole = in_->read("whole", 0x1 | 0x10 | 0x80, "rgT", 1400, 100);
    whole.rnext = "=";
    whole.pnext = 1100;
    whole.tlen = -300;
    // The change sits two bases from the read start, where even a short cut by mistake would lose
    // it.
    reads.push_back(withBase(whole, 1402, alt(1402)));
    ++want[name(1402, "F1R2")][1];
    // Reverse, mate starting inside it: the bases before the mate go.
    SamRead cut = in_->read("cut", 0x1 | 0x10 | 0x80, "rgT", 1600, 100);
    cut.rnext = "=";
    cut.pnext = 1610;
    cut.tlen = -60;
    // The mate starts at 1610, so bases 1600 to 1609 are dropped: the change at 1605 disappears
    // and the one at 1615 stays.
    reads.push_back(withBase(withBase(cut, 1605, alt(1605)), 1615, alt(1615)));
    ++want[name(1615, "F1R2")][1];

    // Reads of the normal sample never count.
    cover(reads, 1800, 5, "rgN");
    // With normal reads alone at 1800, the site has no tumor depth, so nothing is added to want.
    reads.push_back(altRead("normal", 1800, 0, "rgN"));

    // Two or more alternate reads: alt table lines. A tie goes to the first
    // base; the depth column is ref + alt.
    const char r2000 = in_->ref("chr1")[2000];
    // Picks two different bases that both differ from the reference: C and T for A, A and G for T,
    // otherwise A and T.
    const char a = r2000 == 'A' ? 'C' : 'A', b = r2000 == 'T' ? 'G' : 'T';
    cover(reads, 2000, 8);
    for (int i = 0; i < 2; ++i) {
        // The later base is added first and on F1R2 reads, the earlier one on F2R1 reads. The
        // expected line names the earlier base with no F1R2 reads, so neither read order nor the
        // loser's orientation may leak in. Twelve reads cover the site, yet its depth is 8 + 2 =
        // 10.
        reads.push_back(withBase(in_->read("x" + std::to_string(i), 0x1 | 0x20 | 0x40, "rgT2", 1980, 40), 2000, std::max(a, b)));
        reads.push_back(withBase(in_->read("y" + std::to_string(i), 0x1 | 0x20 | 0x80, "rgT", 1980, 40), 2000, std::min(a, b)));
    }
    cover(reads, 2200, 8);
    for (int i = 0; i < 2; ++i)
        reads.push_back(altRead("z" + std::to_string(i), 2200, 0x1 | 0x20 | 0x40));

    // The first and last bases of a contig form no site.
    reads.push_back(withBase(in_->read("head", 0, "rgT", 0, 40), 0, alt(0)));
    // A context needs a neighbour on both sides, which position 0 and the last position lack.
    // Neither change is entered in want.
    reads.push_back(withBase(in_->read("tail", 0, "rgT", kLen1 - 40, 40), kLen1 - 1, alt(kLen1 - 1)));

    const Stats s = stats(reads);
    // Comparing the whole map also proves the negative cases: the low quality base, the trimmed
    // bases, the normal reads and the contig ends would each show up as an extra entry.
    EXPECT_EQ(s.alt.counts, want);
    EXPECT_EQ(s.altTable, (std::vector<std::string>{context(2000) + "\t8\t2\t0\t0\t10\t" + std::min(a, b),
                                                     context(2200) + "\t8\t2\t0\t2\t10\t" + alt(2200)}));
}

TEST_F(OrientationBiasRun, CountingOptions)
{
    const uint32_t p = 500;
    const std::string single = context(p) + "_" + in_->altBase("chr1", p) + "_F2R1";
    auto altRead = [&](int mapq = 60) {
        SamRead r = withBase(in_->read("alt", 0, "rgT", p - 20, 40), p, in_->altBase("chr1", p));
        r.mapq = mapq;
        return r;
    };
    // Builds a read with before matching bases, a deletion of length, and matches up to 40 bases
    // in all. The sequence skips the deleted reference, so the read spans 40 + length positions.
    // From p - 20, a before of 21 puts the deletion right after the site, while 18 with length 5
    // deletes p - 2 to p + 2.
    auto deleting = [&](const std::string& name, uint32_t before, uint32_t length) {
        SamRead d = in_->read(name, 0, "rgT", p - 20, 40);
        d.cigar = std::to_string(before) + "M" + std::to_string(length) + "D" + std::to_string(40 - before) + "M";
        d.seq = in_->refSeq("chr1", p - 20, before) + in_->refSeq("chr1", p - 20 + before + length, 40 - before);
        return d;
    };
    {
        SCOPED_TRACE("indel ratio: 20 reads, 3 deleting right after the site");
        std::vector<SamRead> reads = {altRead()};
        for (int i = 0; i < 16; ++i)
            reads.push_back(in_->read("c" + std::to_string(i), 0, "rgT", p - 20, 40));
        for (int i = 0; i < 3; ++i)
            reads.push_back(deleting("del" + std::to_string(i), 21, 2));
        // The ratio is 3 / 20 = 0.15, over a limit of 0.1, so the site is dropped. The next run
        // sets the limit to exactly 0.15 and keeps it, so the limit itself is allowed. All 20
        // reads still have a base at the site, hence depth 20.
        EXPECT_EQ(stats(reads, {"--max_indel_ratio=0.1"}).alt.at(single, 20), 0);
        EXPECT_EQ(stats(reads, {"--max_indel_ratio=0.15"}).alt.at(single, 20), 1);
    }
    {
        SCOPED_TRACE("deleted positions count only with min_base_qual 15 or less");
        const std::vector<SamRead> reads = {altRead(), deleting("d1", 18, 5), deleting("d2", 18, 5)};
        // At 20 the two deletions are ignored and the alternate read stands alone at depth 1. At
        // 15 they count, two out of three reads, and the site is rejected.
        EXPECT_EQ(stats(reads, {"--min_base_qual", "20"}).alt.at(single, 1), 1);
        EXPECT_EQ(stats(reads, {"--min_base_qual", "15"}).alt.total(), 0);
    }
    // The median of the mapping qualities at the site (the alternate read's
    // first): a site is used at min_median_map_qual = median, not one above.
    struct MedianCase {
        std::vector<int> mapqs;
        // The whole number that must still pass. Where the middle two average to a half, as 20 and
        // 61 do at 40.5, a minimum of 40 passes and 41 fails, so the value may not be rounded up.
        int median;
        bool deleting; // the last read deletes the site (min_base_qual 15)
    };
    // The lists cover odd and even lengths and include unsorted ones: 60, 25, 60 has median 60,
    // where taking the middle entry without sorting would give 25.
    for (const MedianCase& c : {MedianCase{{20, 61}, 40, false}, MedianCase{{30, 50, 60}, 50, false},
                                MedianCase{{30, 30, 60, 60}, 45, false}, MedianCase{{20, 21}, 20, false},
                                MedianCase{{60, 25, 60}, 60, false}, MedianCase{{61, 20, 61, 20}, 40, false},
                                MedianCase{{60, 20}, 40, true}}) {
        SCOPED_TRACE("median of " + ::testing::PrintToString(c.mapqs) + (c.deleting ? " with a deletion" : ""));
        std::vector<SamRead> reads = {altRead(c.mapqs[0])};
        for (size_t i = 1; i < c.mapqs.size(); ++i) {
            SamRead r = c.deleting && i + 1 == c.mapqs.size() ? deleting("m" + std::to_string(i), 19, 3)
                                                               : in_->read("m" + std::to_string(i), 0, "rgT", p - 20, 40);
            r.mapq = c.mapqs[i];
            reads.push_back(r);
        }
        // The deleting read has no base at the site, so it is not part of the depth, but its
        // mapping quality still enters the median: 60 and 20 give 40 at depth 1.
        const int depth = static_cast<int>(c.mapqs.size()) - (c.deleting ? 1 : 0);
        // With no minimum for single reads, the median is the one mapping quality test left to
        // decide. The deletion case also lifts the indel limit to 1, since half of its reads are
        // deletions.
        std::vector<std::string> options = {"--min_map_qual", "0"};
        if (c.deleting)
            options.insert(options.end(), {"--min_base_qual", "15", "--max_indel_ratio=1"});
        auto at = [&](int median) {
            std::vector<std::string> o = options;
            o.insert(o.end(), {"--min_median_map_qual", std::to_string(median)});
            return o;
        };
        EXPECT_EQ(stats(reads, at(c.median)).alt.at(single, depth), 1);
        EXPECT_EQ(stats(reads, at(c.median + 1)).alt.total(), 0);
    }
    {
        SCOPED_TRACE("depth 500 falls in the bin of max_depth");
        std::vector<SamRead> reads = {altRead()};
        for (int i = 0; i < 499; ++i)
            reads.push_back(in_->read("c" + std::to_string(i), 0, "rgT", p - 20, 40));
        const Stats s = stats(reads);
        // One alternate read and 499 others give depth 500, which is counted in the last row, 200,
        // and not discarded. The row count below shows that the file does not grow with the depth.
        EXPECT_EQ(s.alt.column(single), (std::map<int, long>{{200, 1}}));
        EXPECT_EQ(s.ref.rows, 200u);
    }
}

TEST_F(OrientationBiasRun, OptionChecks)
{
    struct Case {
        std::vector<std::string> algo;
        // File names within out_, passed as positional arguments after the options; an empty list
        // tests a command line with no output.
        std::vector<std::string> outs;
        // Text that must occur somewhere in the error output; it need not be the whole message.
        const char* error;
    };
    const std::vector<Case> cases = {
        {{}, {"p.tsv"}, "OrientationBias: Missing tumor sample name"},
        {{"--tumor_sample", "N2"}, {"p.tsv"}, "OrientationBias: sample name not found: N2."},
        {{"--tumor_sample", "T"}, {}, "OrientationBias: missing output file"},
        {{"--tumor_sample", "T"}, {"a", "b"}, "OrientationBias: extra argument after output"},
        {{"--tumor_sample", "T", "--max_depth", "40000"}, {"p.tsv"},
         "OrientationBias: max_depth value 40000 is out of range [1, 32767]."},
        {{"--tumor_sample", "T", "--min_base_qual", "256"}, {"p.tsv"},
         "OrientationBias: min_base_qual value 256 is out of range [0, 255]."},
        {{"--tumor_sample", "T", "--trim_itr_errors", "x"}, {"p.tsv"},
         "OrientationBias: Invalid trim_itr_errors value x."},
        {{"--tumor_sample", "T", "--max_indel_ratio"}, {"p.tsv"}, "OrientationBias: option --max_indel_ratio needs a value"},
        {{"--tumor_sample", "T", "--bogus", "1"}, {"p.tsv"}, "OrientationBias: unknown option"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        // Built by hand instead of through run, which would append one output path to every case.
        std::vector<std::string> args = {"-r", in_->file("ref.fa"), "-i", random_, "--algo", "OrientationBias"};
        args.insert(args.end(), c.algo.begin(), c.algo.end());
        for (const std::string& o : c.outs)
            args.push_back(out_ + "/" + o);
        const auto r = runProcess(testutil::driverPath(), args);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        // The option checks must come before any output is created. The directory is shared by all
        // cases, so a file left by one would also fail those after it.
        EXPECT_EQ(testutil::shellOk("ls -A " + q(out_)), "");
    }
    // A statistics file that would be an input of the run.
    testutil::shellOk("cp " + q(in_->file("ref.fa")) + " " + q(out_ + "/s.ref_histogram") + " && samtools faidx " +
                      q(out_ + "/s.ref_histogram"));
    // The prefix out_/s makes the tool's reference histogram path equal to the reference given
    // with -r. The copy is indexed so that it can serve as a reference, and the name clash is what
    // has to stop the run.
    const auto clash = runProcess(testutil::driverPath(),
                                  {"-r", out_ + "/s.ref_histogram", "-i", random_, "--algo", "OrientationBias",
                                   "--tumor_sample", "T", "--f1r2_stats", out_ + "/s", out_ + "/p.tsv"});
    EXPECT_NE(clash.status, 0);
    EXPECT_NE(clash.err.find("OrientationBias: output " + out_ + "/s.ref_histogram is the reference"), std::string::npos)
        << clash.err;
    // The copy and its index are still there and no p.tsv was started, so the clash was found
    // before writing.
    EXPECT_EQ(testutil::shellOk("ls -A " + q(out_)), "s.ref_histogram\ns.ref_histogram.fai\n");
    // Hexadecimal and octal numbers, and a flag mask rule.
    const auto r = run(random_, {}, {"--tumor_sample", "T", "--max_depth", "0x20", "--min_base_qual", "024",
                                     "--read_flag_mask=drop=0x800"}, out_ + "/p.tsv");
    // 0x20 is 32 and 024 is 20, both within range. The mask option has a second equals sign inside
    // its value, so the name must end at the first one.
    EXPECT_EQ(r.status, 0) << r.err;
}

} // namespace
