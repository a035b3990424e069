/*
 * Feeds hand-built reads to an insert size metric and checks its read count, pair orientations,
 * column titles and text rows. The helpers build a second-of-pair read from a signed TLEN and turn
 * a filled metric into its two tables, the summary first and the histogram second. A metric takes
 * its reads first, is then merged if the test splits the reads over two, and is finalized before
 * its count, titles or rows are read.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/metrics/InsertSizeMetricAlgo.h"
#include "metrics_fixture.h"

using metricstest::Reads;

namespace {

InsertSizeMetricBuilder::Settings defaults()
{
    return {};
}

// A second read of a mapped pair: forward at pos with the given TLEN
// unless reverse, whose mate starts at mpos.
Read* second(Reads& reads, int32_t tlen, bool reverse = true, bool mateReverse = false,
             int32_t pos = 1000, int32_t mpos = 900, uint16_t extra = 0)
{
    // The bits of extra are ORed in, so they can only add to the flag: the default is 0x1 + 0x80 +
    // 0x10 = 0x91.
    RecordFields f;
    f.name = "p";
    f.flag = static_cast<uint16_t>(0x1 | 0x80 | (reverse ? 0x10 : 0) | (mateReverse ? 0x20 : 0) | extra);
    f.pos = pos;
    f.cigar = "50M";
    f.seq = std::string(50, 'A');
    f.mtid = 0;
    f.mpos = mpos;
    f.isize = tlen;
    return reads.add(f);
}

std::vector<std::vector<std::string>> tables(InsertSizeMetric& m)
{
    // The rows are built from finalized counts, so a test must have added or merged its reads
    // before it calls this helper.
    m.finalize();
    std::vector<std::vector<std::string>> out;
    m.getTextOutputs(out);
    EXPECT_EQ(out.size(), 2u);
    return out;
}

TEST(InsertSizeMetric, CountsSecondReadsOfMappedPairsOnly)
{
    // The added bits are 0x400 duplicate, 0x100 secondary, 0x800 supplementary, 0x8 mate unmapped
    // and 0x4 unmapped. 0x10 only repeats the default strand.
    const struct {
        uint16_t flag; // besides paired and second of pair
        int32_t tlen;
        bool counted;
    } cases[] = {
        {0x10, -300, true},     {0x10 | 0x400, -300, false}, {0x10 | 0x100, -300, false},
        {0x10 | 0x800, -300, false}, {0x10 | 0x8, -300, false}, {0x10 | 0x4, -300, false},
        {0x10, 0, false},       // mates on different contigs
    };
    for (const auto& c : cases) {
        Reads reads;
        InsertSizeMetric m(defaults());
        m.handleRead(*second(reads, c.tlen, true, false, 1000, 900, c.flag), "", 0);
        // The first read of a pair is never counted.
        RecordFields f;
        f.flag = 0x1 | 0x40 | 0x20;
        f.pos = 900;
        f.cigar = "50M";
        f.seq = std::string(50, 'A');
        f.isize = 300;
        m.handleRead(*reads.add(f), "", 0);
        m.finalize();
        // Both reads went to the same metric, so counting the first read as well would give 2
        // here.
        EXPECT_EQ(m.getReadCount(), c.counted ? 1 : 0) << c.flag << " " << c.tlen;
    }
}

TEST(InsertSizeMetric, Orientation)
{
    // The table holds pointers into this container, so it must outlive the loop.
    Reads reads;
    // The reverse read covers 1000 to 1049. A mate at 1049 still starts inside it and gives FR,
    // while one at 1050 starts past its end and gives RF.
    const struct {
        Read* read;
        PairOrientation want;
    } cases[] = {
        // Reverse read: FR when the mate starts before its end.
        {second(reads, -300, true, false, 1000, 900), kFR},
        {second(reads, -300, true, false, 1000, 1049), kFR},
        {second(reads, 300, true, false, 1000, 1050), kRF},
        // Forward read: FR with a positive TLEN.
        {second(reads, 300, false, true, 900, 1150), kFR},
        {second(reads, -30, false, true, 900, 880), kRF},
        // A negative TLEN reaching before the contig start is still RF.
        {second(reads, -1000, false, true, 10, 0), kRF},
        {second(reads, 300, false, false), kTandem},
        {second(reads, -300, true, true), kTandem},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pairOrientation(*c.read), c.want) << c.read->pos << " " << c.read->isize;
}

TEST(InsertSizeMetric, OrientationsAboveTheRatioAreWritten)
{
    // The limit is the ratio times the total, and a count must exceed it: with 100 pairs and 0.05,
    // 6 passes and 5 does not.
    const struct {
        int fr, rf;
        double ratio;
        std::string columns;
    } cases[] = {
        {96, 4, 0.05, "insert_size\tAll_Reads.fr_count"},
        {95, 5, 0.05, "insert_size\tAll_Reads.fr_count"}, // 5 is not above 5
        {94, 6, 0.05, "insert_size\tAll_Reads.fr_count\tAll_Reads.rf_count"},
        {99, 1, 0.0, "insert_size\tAll_Reads.fr_count\tAll_Reads.rf_count"},
        {0, 0, 0.05, "insert_size"},
    };
    for (const auto& c : cases) {
        Reads reads;
        auto s = defaults();
        s.minReadRatio = c.ratio;
        // Even FR reads go to the second metric and odd ones to the first, so the totals are right
        // only if merge adds the counts.
        InsertSizeMetric m(s), other(s);
        for (int i = 0; i < c.fr; ++i)
            (i % 2 ? m : other).handleRead(*second(reads, -300), "", 0);
        for (int i = 0; i < c.rf; ++i)
            m.handleRead(*second(reads, 200, true, false, 1000, 1100), "", 0);
        m.merge(other);
        const auto out = tables(m);
        std::vector<std::string> titles;
        // The titles depend on which orientations passed the limit, so they are read after
        // tables() has finalized the metric.
        m.getTitles(titles);
        ASSERT_EQ(titles.size(), 2u);
        EXPECT_EQ(titles[1], c.columns) << c.fr << "/" << c.rf;
        // One orientation column makes a 30-character title line and two make 49, so 40 tells them
        // apart.
        const size_t lines = c.columns == "insert_size" ? 0 : c.columns.size() > 40 ? 2 : 1;
        EXPECT_EQ(out[0].size(), lines) << c.fr << "/" << c.rf;
        // FR pairs have size 300 and RF pairs 200, so writing both gives two histogram rows, and a
        // dropped RF takes its row with it.
        EXPECT_EQ(out[1].size(), c.fr + c.rf ? (lines == 2 ? 2u : 1u) : 0u);
    }
}

TEST(InsertSizeMetric, SummaryOfFourPairs)
{
    // The trim limit 150 + 10 x 50 keeps every size, as does the largest
    // deviation.
    for (double deviation : {10.0, 1e308}) {
        Reads reads;
        auto s = defaults();
        // 1e308 x 50 overflows a double to infinity, and the limit must still keep every size.
        s.deviation = deviation;
        InsertSizeMetric m(s);
        for (int size : {100, 100, 200, 300})
            m.handleRead(*second(reads, -size), "", 0);
        const auto out = tables(m);
        ASSERT_EQ(out[0].size(), 1u);
        // The distances from the median 150 are 50, 50, 50 and 150. Widths are twice the distance
        // plus one: 101 takes in three of the four pairs, 301 the last.
        EXPECT_EQ(out[0][0], "150.000000\t50.000000\t100\t300\t175.000000\t95.742711\t4\tFR\t"
                             "101\t101\t101\t101\t101\t101\t101\t301\t301\t301");
        EXPECT_EQ(out[1], (std::vector<std::string>{"100\t2", "200\t1", "300\t1"}));
    }
}

TEST(InsertSizeMetric, SinglePairAndTrimming)
{
    {
        Reads reads;
        InsertSizeMetric m(defaults());
        m.handleRead(*second(reads, 250), "", 0);
        // One pair has no spread: both deviations are 0 rather than a division by zero, and each
        // width is 2 x 0 + 1 = 1.
        EXPECT_EQ(tables(m)[0][0], "250.000000\t0.000000\t250\t250\t250.000000\t0.000000\t1\tFR\t"
                                   "1\t1\t1\t1\t1\t1\t1\t1\t1\t1");
    }
    // A MAD of 0 trims everything above the median from the mean and the
    // histogram; MAX_INSERT_SIZE keeps the largest.
    const struct {
        // The trim limit is 200 here, and a width of 500 still leaves 900 out. At 900 the mean
        // becomes (3 x 200 + 900) / 4 = 375. The count of 4 and the maximum of 900 ignore the
        // trimming.
        int32_t histWidth;
        std::string summaryStart;
        std::vector<std::string> hist;
    } cases[] = {
        {0, "200.000000\t0.000000\t200\t900\t200.000000\t0.000000\t4\tFR",
         {"200\t3"}},
        {500, "200.000000\t0.000000\t200\t900\t200.000000\t0.000000\t4\tFR",
         {"200\t3"}},
        {900, "200.000000\t0.000000\t200\t900\t375.000000\t350.000000\t4\tFR",
         {"200\t3", "900\t1"}},
    };
    for (const auto& c : cases) {
        Reads reads;
        auto s = defaults();
        s.histWidth = c.histWidth;
        InsertSizeMetric m(s);
        for (int size : {200, 200, 200, 900})
            m.handleRead(*second(reads, -size), "", 0);
        const auto out = tables(m);
        EXPECT_EQ(out[0][0].substr(0, c.summaryStart.size()), c.summaryStart) << c.histWidth;
        EXPECT_EQ(out[1], c.hist) << c.histWidth;
    }
}

} // namespace
