#include "algo/cnv/Segments.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "algo/cnv/PanelOfNormals.h"
#include "base/Exception.h"
#include "test_util.h"

namespace {

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Five targets on chr1 and three on chr2, 100 bp apart.
std::vector<Target> tableTargets()
{
    std::vector<Target> t;
    for (int i = 0; i < 5; ++i)
        t.push_back({"chr1", uint32_t(1000 + 100 * i), uint32_t(1050 + 100 * i), "a" + std::to_string(i)});
    for (int i = 0; i < 3; ++i)
        t.push_back({"chr2", uint32_t(200 + 100 * i), uint32_t(250 + 100 * i), "b" + std::to_string(i)});
    return t;
}

void addSegment(Segments& s, const char* contig, int32_t a, int32_t b, double mean, int32_t call)
{
    auto seg = std::make_unique<Segment>(contig, a, b, &s);
    seg->mean = mean;
    seg->call = call;
    s.segments().push_back(std::move(seg));
}

class SegmentTableTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = testutil::scratchDir("segtable");
        targets_ = tableTargets();
        values_ = {0.1, 0.2, 0.3, 0.4, 0.5, 1.1, 1.2, 1.3};
    }

    std::string write(const std::string& name, const std::string& text)
    {
        std::string path = dir_ + "/" + name;
        std::ofstream(path) << text;
        return path;
    }

    std::unique_ptr<Segments> read(const std::string& path, const std::string& sample = "S1")
    {
        return Segments::readSegments(sample, path, probesOf(targets_), values_.data());
    }

    std::string dir_;
    std::vector<Target> targets_;
    std::vector<double> values_;
};

} // namespace

TEST_F(SegmentTableTest, WritesContigsInTheGivenOrder)
{
    Segments s(probesOf(targets_), values_.data());
    addSegment(s, "chr1", 0, 2, 1.5, 1);
    addSegment(s, "chr1", 2, 5, 0.987654321, 0);
    addSegment(s, "chr2", 5, 8, 0.5, -1);
    const std::string path = dir_ + "/calls.tsv";
    s.writeSegments(path, "S1", {"chr2", "chrX", "chr1"});
    EXPECT_EQ(readFile(path), "Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n"
                              "S1\tchr2\t201\t450\t3\t0.500000\t-\n"
                              "S1\tchr1\t1001\t1150\t2\t1.500000\t+\n"
                              "S1\tchr1\t1201\t1450\t3\t0.987654\t0\n");
    // A contig left out of the order is not written.
    s.writeSegments(path, "S1", {"chr1"});
    EXPECT_EQ(readFile(path).find("chr2"), std::string::npos);
    EXPECT_THROW(s.writeSegments(dir_ + "/no/such/dir/x.tsv", "S1", {"chr1"}), RuntimeError);
}

TEST_F(SegmentTableTest, RoundTrip)
{
    Segments s(probesOf(targets_), values_.data());
    addSegment(s, "chr1", 0, 1, 1.123456789, 1);
    addSegment(s, "chr1", 1, 5, 0.75, -1);
    addSegment(s, "chr2", 5, 8, 1.0, 0);
    const std::string path = dir_ + "/calls.tsv";
    s.writeSegments(path, "S1", {"chr1", "chr2"});

    auto back = read(path);
    ASSERT_EQ(back->segments().size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        const Segment& a = *s.segments()[i];
        const Segment& b = *back->segments()[i];
        EXPECT_EQ(b.contig, a.contig);
        EXPECT_EQ(b.start, a.start);
        EXPECT_EQ(b.end, a.end);
        EXPECT_EQ(b.numProbes, a.numProbes);
        EXPECT_EQ(b.call, a.call);
        char printed[32];
        snprintf(printed, sizeof printed, "%f", a.mean);
        EXPECT_EQ(b.mean, double(float(std::stod(printed))));
        EXPECT_EQ(b.values, std::vector<double>(values_.begin() + a.start, values_.begin() + a.end));
    }
    EXPECT_EQ(back->segments()[0]->mean, double(1.123457f));
}

TEST_F(SegmentTableTest, ReaderSkipsHeadersAndRefusesBadTables)
{
    const std::string header = "Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n";
    const std::string good1 = "S1\tchr1\t1001\t1450\t5\t1.0\t0\n";
    const std::string good2 = "S1\tchr2\t201\t450\t3\t1.0\t0\n";
    const std::string illFormed = "CNV result file  is ill-formed.";
    const std::string mismatch = "Interval list contig/start/end locus does not match those in the CNV result file.";
    struct Case {
        const char* what;
        std::string text;
        std::string sample;
        std::string error; // empty: read, with segments
        size_t segments;
    } cases[] = {
        {"header and comments", "# c\n" + header + good1 + good2, "S1", "", 2},
        {"a long line is one line", "#" + std::string(5000, 'x') + "\n" + good1, "S1", "", 1},
        {"sample named Sample... reads as header", "Sample9\tchr1\t1001\t1450\t5\t1.0\t0\n" + good1, "S1", "", 1},
        {"blank line", good1 + "\n" + good2, "S1", illFormed, 0},
        {"six fields", "S1\tchr1\t1001\t1450\t5\t1.0\n", "S1", illFormed, 0},
        {"eight fields", "S1\tchr1\t1001\t1450\t5\t1.0\t0\tx\n", "S1", illFormed, 0},
        {"other sample", good1, "S2", "Sample name of the CNV result file does not match.", 0},
        {"wrong contig", "S1\tchr2\t1001\t1450\t5\t1.0\t0\n", "S1", mismatch, 0},
        {"wrong start", "S1\tchr1\t1000\t1450\t5\t1.0\t0\n", "S1", mismatch, 0},
        {"wrong end", "S1\tchr1\t1001\t1451\t5\t1.0\t0\n", "S1", mismatch, 0},
        {"start read as decimal", "S1\tchr1\t01001\t1450\t5\t1.0\t0\n", "S1", "", 1},
        {"hexadecimal start", "S1\tchr1\t0x3e9\t1450\t5\t1.0\t0\n", "S1", illFormed, 0},
        {"probes past the list", good1 + "S1\tchr2\t201\t450\t4\t1.0\t0\n", "S1", illFormed, 0},
        {"zero probes", "S1\tchr1\t1001\t1450\t0\t1.0\t0\n", "S1", illFormed, 0},
        {"mean not a number", "S1\tchr1\t1001\t1450\t5\tabc\t0\n", "S1", illFormed, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = write("t.tsv", c.text);
        if (c.error.empty()) {
            auto s = read(path, c.sample);
            EXPECT_EQ(s->segments().size(), c.segments);
            continue;
        }
        try {
            read(path, c.sample);
            ADD_FAILURE() << "read";
        } catch (const RuntimeError& e) {
            EXPECT_EQ(e.what(), c.error);
        }
    }
    EXPECT_THROW(read(dir_ + "/missing.tsv"), InvalidArgument);
}

TEST_F(SegmentTableTest, ReaderTakesCallsAndFloatMeans)
{
    auto s = read(write("t.tsv", "S1\tchr1\t1001\t1150\t2\t1.3\t+\n"
                                 "S1\tchr1\t1201\t1450\t3\t0.3\t-\n"
                                 "S1\tchr2\t201\t450\t3\t1.0\tx\n"));
    ASSERT_EQ(s->segments().size(), 3u);
    EXPECT_EQ(s->segments()[0]->call, 1);
    EXPECT_EQ(s->segments()[1]->call, -1);
    EXPECT_EQ(s->segments()[2]->call, 0);
    EXPECT_EQ(s->segments()[0]->mean, double(1.3f));
    EXPECT_EQ(s->segments()[1]->start, 2);
    EXPECT_EQ(s->segments()[1]->end, 5);
}

TEST_F(SegmentTableTest, MergeNeutralJoinsRunsOfOneContig)
{
    Segments s(probesOf(targets_), values_.data());
    addSegment(s, "chr1", 0, 1, 1.0, 0);
    addSegment(s, "chr1", 1, 2, 1.1, 0);
    addSegment(s, "chr1", 2, 4, 0.9, 0);
    addSegment(s, "chr1", 4, 5, 2.0, 1);
    addSegment(s, "chr2", 5, 6, 1.0, 0);
    addSegment(s, "chr2", 6, 7, 0.4, -1);
    addSegment(s, "chr2", 7, 8, 1.0, 0);
    mergeNeutralSegments(s);
    const auto& list = s.segments();
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(list[0]->start, 0);
    EXPECT_EQ(list[0]->end, 4);
    EXPECT_EQ(list[0]->numProbes, 4);
    EXPECT_EQ(list[0]->mean, 1.0); // kept, not recomputed
    EXPECT_EQ(list[0]->values, std::vector<double>(values_.begin(), values_.begin() + 4));
    EXPECT_EQ(list[1]->start, 4);
    EXPECT_EQ(list[2]->contig, "chr2"); // neutral on another contig stays apart
    EXPECT_EQ(list[2]->start, 5);

    Segments one(probesOf(targets_), values_.data());
    addSegment(one, "chr1", 0, 5, 1.0, 0);
    one.mergeNeutral();
    EXPECT_EQ(one.segments().size(), 1u);
}

TEST_F(SegmentTableTest, CallsAgainstTheNeutralSpread)
{
    // Neutral segments hold values spread +-0.1 around 0 and one far outlier,
    // left out of the spread; the threshold is that spread.
    std::vector<Target> targets;
    std::vector<double> values;
    for (int i = 0; i < 40; ++i) {
        targets.push_back({"chr1", uint32_t(100 * i), uint32_t(100 * i + 50), ""});
        values.push_back(i < 30 ? (i % 2 ? 0.1 : -0.1) : 0.0);
    }
    values[29] = 5.0;
    values[36] = -0.4; // a deep loss's values would widen the spread
    values[37] = 0.4;
    Segments s(probesOf(targets), values.data());
    addSegment(s, "chr1", 0, 30, 1.0, 0);
    addSegment(s, "chr1", 30, 32, std::exp2(0.05), 0);
    addSegment(s, "chr1", 32, 34, std::exp2(0.5), 0);
    addSegment(s, "chr1", 34, 36, std::exp2(-0.5), 0);
    addSegment(s, "chr1", 36, 38, std::exp2(-3.0), 0); // deep loss: not neutral
    addSegment(s, "chr1", 38, 40, std::exp2(0.12), 0);
    s.callSegments(0.1, 2.0);
    std::vector<int32_t> calls;
    for (const auto& seg : s.segments())
        calls.push_back(seg->call);
    EXPECT_EQ(calls, (std::vector<int32_t>{0, 0, 1, -1, -1, 1}));

    // No neutral segment: the threshold comes from all values (spread 0.1).
    std::vector<double> alternating(40);
    for (size_t i = 0; i < alternating.size(); ++i)
        alternating[i] = i % 2 ? 0.1 : -0.1;
    Segments none(probesOf(targets), alternating.data());
    addSegment(none, "chr1", 0, 20, std::exp2(0.5), 0);
    addSegment(none, "chr1", 20, 40, std::exp2(-0.05), 0);
    none.callSegments(0.01, 2.0);
    EXPECT_EQ(none.segments()[0]->call, 1);
    EXPECT_EQ(none.segments()[1]->call, 0);
}
