// Duplication metrics: the table in both layouts, the library-size
// estimate, the expected-return histogram, the summary, and the partial
// files of sharded runs with their merge.

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "algo/demo/DupMetrics.h"
#include "base/Exception.h"
#include "driver/run_process.h"
#include "test_util.h"

namespace {

// Fills duplication counters by hand, sends them through the metrics functions and compares the
// text or the merged totals with exact expectations. writeDupMetrics() writes either the final
// table or, with its flag set, a partial file, which mergePartialMetrics() reads back and adds to
// the totals it is given. Most tests start from the same example counters, so a change there moves
// expected numbers in several places. Files go to a scratch directory made and removed around each
// test, and output meant for a stream is caught in a temporary file.
std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> v;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l))
        v.push_back(l);
    return v;
}

// The text a function writes to a FILE*.
template <class F>
std::string captured(F&& f)
{
    FILE* tmp = std::tmpfile();
    f(tmp);
    std::fflush(tmp);
    // Flushing and going back to the start are both needed: C requires a repositioning between
    // writing and reading the same stream, and the read must begin at the first byte.
    std::rewind(tmp);
    std::string s;
    char buf[4096];
    size_t n;
    // Reads until nothing is left, so text longer than the buffer comes back whole.
    while ((n = std::fread(buf, 1, sizeof buf, tmp)) > 0)
        s.append(buf, n);
    std::fclose(tmp);
    return s;
}

// Paired counts are in reads and the optical count is in pairs. The table halves 2000 and 200 to
// 1000 and 100 pairs but prints the 10 as it is. DUP_DUPED is the sum of its two parts, 200 + 100;
// keep them in step when changing one.
LibraryDupCounters example()
{
    LibraryDupCounters c;
    c[DUP_PAIRED] = 2000;
    c[DUP_UNPAIRED] = 100;
    c[DUP_DUPED] = 300;
    c[DUP_DUPED_PAIRED] = 200;
    c[DUP_DUPED_UNPAIRED] = 100;
    c[DUP_OPTICAL_DUP] = 10;
    return c;
}

class DupMetrics : public testing::Test {
protected:
    void SetUp() override { dir_ = testutil::scratchDir("dupmetrics"); }
    void TearDown() override { testutil::shellOut("rm -rf " + testutil::quoted(dir_)); }
    std::string dir_;
};

TEST_F(DupMetrics, TableOfOneLibraryWithHistogram)
{
    DupMetricsTotals t;
    t.libraries = {"lib1"};
    t.counters = {example()};
    const std::string path = dir_ + "/m.txt";
    writeDupMetrics(t, path, false, "driver -i in.bam --algo Dedup --metrics m.txt out.bam");
    const auto lines = splitLines(testutil::readFile(path));
    // Command line, header and one library row; then a blank line, the histogram mark and its
    // header; then 100 bins.
    ASSERT_EQ(lines.size(), 3u + 3u + 100u);
    EXPECT_EQ(lines[0], "#QuorvaneCommandLine: driver -i in.bam --algo Dedup --metrics m.txt out.bam");
    EXPECT_EQ(lines[1], "LIBRARY\tUNPAIRED_READS_EXAMINED\tREAD_PAIRS_EXAMINED\tSECONDARY_OR_SUPPLEMENTARY_RDS\t"
                        "UNMAPPED_READS\tUNPAIRED_READ_DUPLICATES\tREAD_PAIR_DUPLICATES\t"
                        "READ_PAIR_OPTICAL_DUPLICATES\tPERCENT_DUPLICATION\tESTIMATED_LIBRARY_SIZE");
    // 300 / 2100; N = 990, U = 900: the root of c/x - 1 + exp(-1/x) for
    // c = 0.909091 is 5.16135..., times 990.
    EXPECT_EQ(lines[2], "lib1\t100\t1000\t0\t0\t100\t100\t10\t0.142857\t5110");
    EXPECT_EQ(lines[3], "");
    EXPECT_EQ(lines[4], "#HISTOGRAM");
    EXPECT_EQ(lines[5], "BIN\tVALUE");
    // This is 5110 * (1 - exp(-1000 / 5110)) / 900. It uses all 1000 pairs, while the size
    // estimate leaves out the 10 optical ones, which is why the first bin lies a little above 1.
    EXPECT_EQ(lines[6], "1.0\t1.009150");
    EXPECT_EQ(lines[7], "2.0\t1.838937");
    // By bin 100 the exponential has all but vanished, leaving the ceiling 5110 / 900.
    EXPECT_EQ(lines[105], "100.0\t5.677778");
}

TEST_F(DupMetrics, QcFailColumnAndUnknownLibrary)
{
    DupMetricsTotals t;
    t.libraries = {"", "lib2"};
    t.counters.resize(2);
    t.counters[0] = example();
    // A single QC-fail read in one library brings in the QCFAIL_READS column for all rows, so the
    // first library shows a 0 there. The table of the previous test has no such column.
    t.counters[1][DUP_QCFAIL] = 1;
    t.counters[1][DUP_UNMAPPED] = 7;
    t.counters[1][DUP_SECONDARY_SUPPLEMENTARY] = 3;
    const std::string path = dir_ + "/m.txt";
    writeDupMetrics(t, path, false, "cmd");
    const auto lines = splitLines(testutil::readFile(path));
    // Two libraries: no histogram, valid size or not.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1], "LIBRARY\tUNPAIRED_READS_EXAMINED\tREAD_PAIRS_EXAMINED\tQCFAIL_READS\t"
                        "SECONDARY_OR_SUPPLEMENTARY_RDS\tUNMAPPED_READS\tUNPAIRED_READ_DUPLICATES\t"
                        "READ_PAIR_DUPLICATES\tREAD_PAIR_OPTICAL_DUPLICATES\tPERCENT_DUPLICATION\t"
                        "ESTIMATED_LIBRARY_SIZE");
    EXPECT_EQ(lines[2], "Unknown Library\t100\t1000\t0\t0\t0\t100\t100\t10\t0.142857\t5110");
    // Nothing was examined in this library, so the fraction is printed as 0 and not as the result
    // of 0 / 0.
    EXPECT_EQ(lines[3], "lib2\t0\t0\t1\t3\t7\t0\t0\t0\t0.000000\t0");
}

TEST_F(DupMetrics, LibrarySizeEstimates)
{
    struct Case {
        const char* what;
        // paired and dupedPaired are reads, optical is pairs. "only optical" has 2000 / 2 - 1000 =
        // 0 pairs left to estimate from. "every pair a duplicate" has no unique pair, so c is 0
        // and the equation has no root: that gives -1 and a message, where the other cases without
        // an estimate give a quiet 0.
        int64_t paired, dupedPaired, optical;
        int64_t want;
        bool message;
    } cases[] = {
        {"no duplicates", 2000, 0, 0, 0, false},
        {"no pairs", 0, 0, 0, 0, false},
        {"only optical", 2000, 0, 1000, 0, false},
        {"every pair a duplicate", 2000, 2000, 0, -1, true},
        {"the example", 2000, 200, 10, 5110, false},
    };
    for (const Case& c : cases) {
        LibraryDupCounters k;
        k[DUP_PAIRED] = c.paired;
        k[DUP_DUPED_PAIRED] = c.dupedPaired;
        k[DUP_OPTICAL_DUP] = c.optical;
        int64_t size = 0;
        // One call yields both results: the lambda stores the size through its reference while
        // captured() returns the message text.
        const std::string err = captured([&](FILE* f) { size = estimateLibrarySize(k, f); });
        EXPECT_EQ(size, c.want) << c.what;
        EXPECT_EQ(err.find("doesn't bracket a root for c = ") != std::string::npos, c.message) << c.what << err;
    }
    // No duplicates: no histogram even for one library.
    DupMetricsTotals t;
    t.libraries = {"lib1"};
    t.counters.resize(1);
    t.counters[0][DUP_PAIRED] = 10;
    writeDupMetrics(t, dir_ + "/m.txt", false, "cmd");
    // Just command line, header and row, as the size estimate is 0.
    EXPECT_EQ(splitLines(testutil::readFile(dir_ + "/m.txt")).size(), 3u);
}

TEST_F(DupMetrics, Summary)
{
    DupMetricsTotals t;
    t.libraries = {"lib1"};
    t.counters = {example()};
    t.histograms.resize(1);
    // Three clusters with the values 1, 1 and 3 give the bins 2, 0, 1; the empty middle bin is
    // printed too. The total of 10 optical pairs in the summary is the counter, not the 1 + 1 + 3
    // = 5 of these values.
    t.histograms[0].add(1);
    t.histograms[0].add(1);
    t.histograms[0].add(3);
    EXPECT_EQ(captured([&](FILE* f) { printDupSummary(f, t, true); }),
              "library lib1:\nduped 300\nduped_paired 200\nduped_unpaired 100\noptical_dup 10\npaired 2000\n"
              "unpaired 100\noptical dup clusters 3, maxdup 3, total optical dup pairs 10\n"
              "optical duplicates histogram:\n1.000000 2\n2.000000 0\n3.000000 1\n");
    t.histograms.clear(); // merged from partial files
    EXPECT_EQ(captured([&](FILE* f) { printDupSummary(f, t, true); }).find("optical dup clusters"), std::string::npos);
}

TEST_F(DupMetrics, PartialFilesRoundTrip)
{
    DupMetricsTotals t;
    t.libraries = {"lib1", "lib two", ""};
    t.counters.resize(3);
    t.counters[0] = example();
    t.counters[1][DUP_READS] = 5000000000LL; // past 32 bits
    t.counters[2][DUP_QCFAIL] = 4;
    const std::string a = dir_ + "/a.txt";
    writeDupMetrics(t, a, true, "cmd --shard chr1:1-100");
    // A counter line holds the library's index among the #LIBRARY lines, the counter name and the
    // value. Counters at zero are left out, and an empty library name leaves a trailing space.
    EXPECT_EQ(testutil::readFile(a),
              "#QuorvaneCommandLine: cmd --shard chr1:1-100\n#LIBRARY lib1\n#LIBRARY lib two\n#LIBRARY \n"
              "0 duped 300\n0 duped_paired 200\n0 duped_unpaired 100\n0 optical_dup 10\n0 paired 2000\n"
              "0 unpaired 100\n1 reads 5000000000\n2 qcfail 4\n");

    // A second shard's file lists the libraries in another order: they are
    // merged by name.
    const std::string b = dir_ + "/b.txt";
    {
        // The block closes the stream, so the text is in the file before it is merged.
        std::ofstream out(b);
        out << "#QuorvaneCommandLine: x\n#LIBRARY lib two\n#LIBRARY lib1\n#LIBRARY lib3\n0 reads 1\n1 paired 2\n"
               "2 unmapped 3\n";
    }
    DupMetricsTotals m;
    mergePartialMetrics(a, m);
    mergePartialMetrics(b, m);
    // Names keep the order in which they first appear, and lib3 is new, so it comes last. Index 0
    // of the second file is "lib two", so its one read goes to counters[1], making 5000000001.
    ASSERT_EQ(m.libraries, (std::vector<std::string>{"lib1", "lib two", "", "lib3"}));
    LibraryDupCounters lib1 = example();
    lib1[DUP_PAIRED] += 2;
    EXPECT_EQ(m.counters[0].v, lib1.v);
    EXPECT_EQ(m.counters[1][DUP_READS], 5000000001LL);
    EXPECT_EQ(m.counters[2][DUP_QCFAIL], 4);
    EXPECT_EQ(m.counters[3][DUP_UNMAPPED], 3);
    EXPECT_TRUE(m.histograms.empty());
}

TEST_F(DupMetrics, PartialFileErrorsNameTheFile)
{
    struct Case {
        // Lines with a wrong shape can't be read: a missing or extra field, an index that isn't a
        // number, a negative number. Lines that parse but don't fit can't be merged: an unknown
        // counter, an index past the listed libraries, or a sum beyond the largest int64_t.
        const char* text;
        const char* message;
    } cases[] = {
        {"#LIBRARY a\n0 duped 5\n0 duplicates 5\n", "Dedup: cannot merge file "},
        {"#LIBRARY a\n1 duped 5\n", "Dedup: cannot merge file "},
        {"0 duped 5\n", "Dedup: cannot merge file "},
        {"#LIBRARY a\n0 duped\n", "Dedup: cannot read file "},
        {"#LIBRARY a\nx duped 5\n", "Dedup: cannot read file "},
        {"#LIBRARY a\n0 duped 5 6\n", "Dedup: cannot read file "},
        {"#LIBRARY a\n-1 duped 5\n", "Dedup: cannot read file "},
        {"#LIBRARY a\n0 duped -5\n", "Dedup: cannot read file "},
        {"#LIBRARY a\n0 duped 9223372036854775807\n0 duped 1\n", "Dedup: cannot merge file "},
    };
    const std::string path = dir_ + "/p.txt";
    for (const Case& c : cases) {
        {
            std::ofstream out(path);
            out << c.text;
        }
        DupMetricsTotals m;
        try {
            mergePartialMetrics(path, m);
            ADD_FAILURE() << c.text;
        } catch (const InvalidArgument& e) {
            // rfind from position 0 is a prefix test, so the file's path must follow the message
            // directly.
            EXPECT_EQ(std::string(e.what()).rfind(std::string(c.message) + path, 0), 0u) << e.what();
        }
    }
    DupMetricsTotals m;
    EXPECT_THROW(mergePartialMetrics(dir_ + "/missing.txt", m), InvalidArgument);
    // Good lines after comments and blank lines.
    {
        std::ofstream out(path);
        // A bare #LIBRARY without the trailing space stands for the empty name as well.
        out << "#QuorvaneCommandLine: x\n\n#LIBRARY\n# a comment\n0 duped 5\n";
    }
    mergePartialMetrics(path, m);
    // m also went through the failed merge of the missing file, so a single entry here shows that
    // the failure added no library.
    ASSERT_EQ(m.libraries, std::vector<std::string>{""});
    EXPECT_EQ(m.counters[0][DUP_DUPED], 5);
}

TEST(LocusStatHistogram, AddResetMerge)
{
    LocusStatHistogram h;
    h.add(1);
    h.add(1);
    h.add(3);
    // Value 3 lands in bin 2, and the bins up to it are created with zero counts.
    EXPECT_EQ(h.counts, (std::vector<int64_t>{2, 0, 1}));
    EXPECT_EQ(h.maxValue, 3.0);
    EXPECT_EQ(h.total(), 3);
    h.add(0.5); // below min: bin 0
    EXPECT_EQ(h.counts[0], 3);
    LocusStatHistogram g;
    g.add(5);
    h += g;
    // g has five bins and h three, so h has to grow before the counts are added bin by bin.
    EXPECT_EQ(h.counts, (std::vector<int64_t>{3, 0, 1, 0, 1}));
    EXPECT_EQ(h.maxValue, 5.0);
    h.reset();
    EXPECT_TRUE(h.counts.empty());
    EXPECT_EQ(h.maxValue, 1.0);
    LocusStatHistogram other;
    other.binsize = 2.0;
    // The failing merge runs in a child process, so h stays usable here. The pattern is the text
    // of the failed check and has to change along with it.
    EXPECT_DEATH(h += other, "a.min == min && a.binsize == binsize");
}

} // namespace
