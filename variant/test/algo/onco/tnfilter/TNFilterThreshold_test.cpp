// Threshold choice by strategy, the expected counts of the writing pass and
// the statistics file's lines.
#include "algo/onco/tnfilter/TNFilterThreshold.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "readdata/Contig.h"

namespace {

// Samples are gathered by walking this list, so a sample on a contig not named here does not take
// part.
std::vector<Contig> contigs()
{
    return {Contig{"chr1", 0, 1000}, Contig{"chr2", 0, 1000}};
}

TEST(TNFilterThreshold, StrategiesPickTheirCut)
{
    struct Case {
        const char* what;
        int strategy;
        std::vector<double> samples;
        double want;
    };
    // Samples are judged in ascending order, whatever order they were added in. For 0.01, 0.02,
    // 0.9 the running means are 0.01, 0.015 and 0.31; the third passes 0.05, so precision cuts at
    // the sample before it, 0.02. When the mean never passes the rate the cut is 1, and when the
    // first sample already does it is 0. For the same samples a plain F1 would be about 0.65, 0.97
    // and 0.82, which peaks at the second.
    const std::vector<Case> cases = {
        {"f score, best F at the second sample", TNFilterThreshold::FScore, {0.9, 0.01, 0.02}, 0.02},
        {"precision, mean passes 0.05 at the third", TNFilterThreshold::Precision, {0.02, 0.9, 0.01}, 0.02},
        {"f score, all zeros: the last index", TNFilterThreshold::FScore, {0, 0, 0}, 1},
        {"precision, all zeros", TNFilterThreshold::Precision, {0, 0}, 1},
        {"precision, first above the rate", TNFilterThreshold::Precision, {0.5, 0.6}, 0},
        {"f score, all ones: no true variant", TNFilterThreshold::FScore, {1, 1}, 1},
        {"constant keeps the option", TNFilterThreshold::Constant, {0.01, 0.5}, 0.3},
        {"no samples keep the option", TNFilterThreshold::FScore, {}, 0.3},
        {"no samples keep the option", TNFilterThreshold::Precision, {}, 0.3},
    };
    for (const Case& c : cases) {
        TNFilterThreshold t;
        t.strategy = c.strategy;
        // 0.3 equals none of the samples, so getting it back proves that the option was kept and
        // not picked from the data.
        t.thresholdValue = t.current = 0.3;
        // Spread over both contigs and shared positions.
        for (size_t i = 0; i < c.samples.size(); ++i)
            t.addSample(i % 2 ? "chr2" : "chr1", 7, c.samples[i]);
        t.choose(contigs());
        EXPECT_DOUBLE_EQ(t.current, c.want) << c.what;
    }
}

TEST(TNFilterThreshold, FoldingKeepsSharedPositionsAndClampingLimitsTheCut)
{
    TNFilterThreshold a, b;
    a.addSample("chr1", 5, 0.1);
    b.addSample("chr1", 5, 0.2);
    b.addSample("chr2", 1, 0.3);
    b.addSample("chrX", 1, 0.4); // not a reference contig
    // Samples at the same position must both survive the merge, because each one counts in the
    // choice of the cut; chrX is dropped as it is not in the contig list.
    a.mergeSamples(b, contigs());
    EXPECT_EQ(a.samples["chr1"].count(5), 2u);
    EXPECT_EQ(a.samples["chr2"].size(), 1u);
    EXPECT_EQ(a.samples.count("chrX"), 0u);
    // The clamped cut stays strictly between 0 and 1, at least 1e-10 away from either end.
    a.current = 0;
    EXPECT_DOUBLE_EQ(a.clamped(), 1e-10);
    a.current = 1;
    EXPECT_DOUBLE_EQ(a.clamped(), 0.9999999999);
}

std::string written(const TNFilterStats& s, double threshold)
{
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    s.write(f, threshold);
    // The stream must be closed before buf and len are read, since open_memstream only brings them
    // up to date on a flush or close. The buffer then belongs to the caller, who frees it after
    // the copy.
    fclose(f);
    std::string out(buf, len);
    free(buf);
    return out;
}

TEST(TNFilterStats, CountsPerAlleleAndPerFilter)
{
    TNFilterStats s;
    const std::vector<double> combined = {0.05, 0.8};
    const std::vector<double> bq = {0.0, 0.8}, mq = {0.05, 0.7, 0.9}; // mq's third is past the ALTs
    const std::vector<double> odd = {NAN, NAN}, quiet = {1e-12, 0.0};
    // At 0.5 the first allele passes and adds 0.95 to tp and 0.05 to fp; the second is filtered
    // and adds 1 - 0.8 = 0.2 to fn. A filter's false negatives use the combined probability too:
    // map_qual gets 0.2, not 1 - 0.7.
    s.update(combined, {{"base_qual", &bq}, {"map_qual", &mq}, {"odd", &odd}, {"quiet", &quiet}}, 0.5);
    EXPECT_EQ(s.passing, 1);
    EXPECT_DOUBLE_EQ(s.tp, 0.95);
    EXPECT_DOUBLE_EQ(s.fp, 0.05);
    EXPECT_NEAR(s.fn, 0.2, 1e-12);
    EXPECT_NEAR(s.perFilter["base_qual"].second, 0.2, 1e-12);
    EXPECT_DOUBLE_EQ(s.perFilter["map_qual"].first, 0.05);
    EXPECT_EQ(s.perFilter.count("odd"), 0u); // not a number: no value

    TNFilterStats total;
    total.add(s);
    total.add(s);
    EXPECT_EQ(total.passing, 2);
    EXPECT_NEAR(total.perFilter["base_qual"].second, 0.4, 1e-12);
    // With doubled counts fdr is 0.1 / 2 passing = 0.05, sensitivity is 1.9 / (1.9 + 0.4) = 0.826
    // and a filter's FNR is 0.4 / 2.3 = 0.17. Both filters failed the same allele, so their rates
    // overlap and do not add up to the total. The tiny values of "quiet" earn it no line.
    EXPECT_EQ(written(total, 0.5), "#<METADATA>threshold=0.500\n"
                                   "#<METADATA>fdr=0.050\n"
                                   "#<METADATA>sensitivity=0.826\n"
                                   "filter\tFP\tFDR\tFN\tFNR\n"
                                   "base_qual\t0.00\t0.00\t0.40\t0.17\n"
                                   "map_qual\t0.10\t0.05\t0.40\t0.17\n");
}

TEST(TNFilterStats, NothingPassingPrintsZeroRates)
{
    TNFilterStats s;
    const std::vector<double> v = {0.9};
    // The only allele is filtered, so fdr would divide by zero passing calls and is printed as 0.
    // The FNR is 0.1 / 0.1 = 1.
    s.update({0.9}, {{"base_qual", &v}}, 0.5);
    EXPECT_EQ(written(s, 0.5), "#<METADATA>threshold=0.500\n"
                               "#<METADATA>fdr=0.000\n"
                               "#<METADATA>sensitivity=0.000\n"
                               "filter\tFP\tFDR\tFN\tFNR\n"
                               "base_qual\t0.00\t0.00\t0.10\t1.00\n");
    // With no data at all the sensitivity would be 0 / 0; it too prints as 0, and the column
    // header still appears.
    EXPECT_EQ(written(TNFilterStats(), 0.1),
              "#<METADATA>threshold=0.100\n#<METADATA>fdr=0.000\n#<METADATA>sensitivity=0.000\n"
              "filter\tFP\tFDR\tFN\tFNR\n");
}

} // namespace
