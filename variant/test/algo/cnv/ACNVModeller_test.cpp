/*
 * Runs ACNVModeller from sampling through merging to the written tables, and steps
 * runMergingSchedule with recording callbacks in place of real fits. A test usually builds a
 * JointFixture, hands the modeller its segments and a pointer to its af, and then either calls fit
 * or injects summaries with setSummaries. Injected summaries let mergeSimilarSegments be checked
 * on hand-picked numbers without a chain. The af object is passed by address, so the fixture has
 * to outlive the modeller. writeOutput needs a fit of the current segments: it rejects a merge
 * that was not followed by a new fit.
 */
#include "algo/cnv/ACNVModeller.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "acnv_fixture.h"
#include "base/Exception.h"
#include "driver/run_process.h"
#include "test_util.h"

namespace {

using acnvtest::JointFixture;
using acnvtest::summary;

// Iterations and burn-in of the copy-ratio chain, then of the allele-fraction chain. The burn-in
// is taken off the count: 100 - 50 keeps 50 samples and 200 - 100 keeps 100.
const std::array<int32_t, 4> kDefaultCounts = {100, 50, 200, 100};

// Splits a file into rows and tab-separated fields. A file that cannot be opened gives no rows,
// and an empty last field is dropped because getline has nothing left to read, so the size checks
// in the callers catch both.
std::vector<std::vector<std::string>> readTable(const std::string& path)
{
    std::vector<std::vector<std::string>> rows;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::stringstream ss(line);
        std::string f;
        while (std::getline(ss, f, '\t'))
            fields.push_back(f);
        rows.push_back(fields);
    }
    return rows;
}

TEST(ACNVModeller, FitKeepsTheDefaultSampleCountsAndRepeatsItself)
{
    JointFixture fx;
    ACNVModeller m(fx.segments, &fx.af, kDefaultCounts);
    m.fit();
    EXPECT_EQ(m.copyRatioModeller().meanSamples().size(), 50u);
    EXPECT_EQ(m.copyRatioModeller().varianceSamples().size(), 50u);
    EXPECT_EQ(m.alleleFractionModeller().minorFractionSamples().size(), 100u);
    ASSERT_EQ(m.copyRatioSummaries().size(), 4u);
    ASSERT_EQ(m.alleleFractionSummaries().size(), 4u);
    // Segment 1 carries the gain: a mode of 0.58 is close to log2(1.5) = 0.585, three copies
    // instead of two, and with one of the three from the other allele the minor fraction is 1/3.
    EXPECT_NEAR(m.copyRatioSummaries()[1].mode, 0.58, 0.06);
    EXPECT_NEAR(m.alleleFractionSummaries()[1].mode, 1.0 / 3, 0.05);

    // Both chains restart from seed 42 and the model refit from fixed
    // starting values.
    const auto crSamples = m.copyRatioModeller().meanSamples();
    const auto afSamples = m.alleleFractionModeller().minorFractionSamples();
    const auto variance = m.copyRatioModeller().varianceSamples();
    m.fit();
    EXPECT_EQ(m.copyRatioModeller().meanSamples(), crSamples);
    EXPECT_EQ(m.copyRatioModeller().varianceSamples(), variance);
    // NaN != NaN: compare the segments with sites.
    for (size_t i = 0; i < afSamples.size(); ++i)
        for (size_t k = 0; k < 3; ++k)
            EXPECT_EQ(m.alleleFractionModeller().minorFractionSamples()[i][k], afSamples[i][k]);
}

TEST(ACNVModeller, FitWithoutKeptSamplesFails)
{
    // Three ways to keep nothing: a count of 1 yields no sample even with burn-in 0, a copy-ratio
    // burn-in equal to its count, and the same for the allele-fraction chain with 20 and 20.
    for (const std::array<int32_t, 4>& counts : {std::array<int32_t, 4>{1, 0, 200, 100},
                                                 std::array<int32_t, 4>{100, 100, 200, 100},
                                                 std::array<int32_t, 4>{100, 50, 20, 20}}) {
        JointFixture fx;
        ACNVModeller m(fx.segments, &fx.af, counts);
        // Caught by hand so that the message can be compared too; an exception of another type
        // leaves the body and gtest reports it as a failure.
        try {
            m.fit();
            ADD_FAILURE() << "no error";
        } catch (const InvalidArgument& e) {
            EXPECT_STREQ(e.what(), "Cannot get posterior for zero-length dataset.");
        }
    }
}

TEST(ACNVModeller, MergesSimilarNeighboursInOnePass)
{
    const double nan = std::nan("");
    // Targets per segment, then sites per segment. The last segment has 5 targets and no site, so
    // its allele summary is NaN in the cases below.
    JointFixture fx({10, 10, 10, 5}, {15, 15, 15, 0});
    struct Case {
        const char* name;
        std::vector<PosteriorSummary> cr, af;
        std::vector<int> expectedEnds; // the kept segments' last fixture segment
    };
    const auto same = summary(0, -0.1, 0.1);
    // Each case has four segments before merging. expectedEnds {0, 1, 3} means that 0 and 1 stay
    // alone and 2 joins 3. The gain lies 0.58 away with a half-width of 0.08, and the allelic
    // shift 0.2 away with bounds at most 0.05 from their modes, both well past a threshold of 2.
    const std::vector<Case> cases = {
        {"all similar", {same, same, same, same}, {summary(0.5, 0.4, 0.6), summary(0.5, 0.4, 0.6),
                                                   summary(0.5, 0.4, 0.6), summary(nan, nan, nan)},
         {3}},
        {"a gain in the middle", {same, summary(0.58, 0.5, 0.66), same, same},
         {summary(0.5, 0.4, 0.6), summary(0.5, 0.4, 0.6), summary(0.5, 0.4, 0.6), summary(nan, nan, nan)},
         {0, 1, 3}},
        {"an allelic shift with the same copy ratio", {same, same, same, same},
         {summary(0.5, 0.45, 0.5), summary(0.3, 0.28, 0.32), summary(0.5, 0.45, 0.5), summary(nan, nan, nan)},
         {0, 1, 3}},
        // A segment without sites joins on its copy ratio alone.
        {"no sites, other copy ratio", {same, same, same, summary(1, 0.9, 1.1)},
         {summary(0.5, 0.4, 0.6), summary(0.5, 0.4, 0.6), summary(0.5, 0.4, 0.6), summary(nan, nan, nan)},
         {2, 3}},
    };
    for (const Case& c : cases) {
        // Merging rewrites the modeller's segments, so each case starts from a new one, and
        // fx.segments has to stay as built because it holds the expected coordinates.
        ACNVModeller m(fx.segments, &fx.af, kDefaultCounts);
        m.setSummaries(c.cr, c.af);
        m.mergeSimilarSegments(2.0, 2.0);
        ASSERT_EQ(m.segments().size(), c.expectedEnds.size()) << c.name;
        ASSERT_EQ(m.copyRatioSummaries().size(), c.expectedEnds.size()) << c.name;
        ASSERT_EQ(m.alleleFractionSummaries().size(), c.expectedEnds.size()) << c.name;
        int first = 0;
        for (size_t i = 0; i < c.expectedEnds.size(); ++i) {
            const MergedSegment& s = m.segments()[i];
            // first and expectedEnds[i] bracket the fixture segments that went into segment i. For
            // {0, 1, 3} the pairs are 0-0, 1-1 and 2-3: start and firstTarget come from the left
            // one, end and endTarget from the right one.
            const MergedSegment& a = fx.segments[first];
            const MergedSegment& b = fx.segments[c.expectedEnds[i]];
            EXPECT_EQ(s.start, a.start) << c.name;
            EXPECT_EQ(s.end, b.end) << c.name;
            EXPECT_EQ(s.firstTarget, a.firstTarget) << c.name;
            EXPECT_EQ(s.endTarget, b.endTarget) << c.name;
            first = c.expectedEnds[i] + 1;
        }
    }
    // Three equal summaries: one segment, the half-width shrunk twice.
    ACNVModeller m(fx.segments, &fx.af, kDefaultCounts);
    m.setSummaries({same, same, same, same}, {same, same, same, same});
    m.mergeSimilarSegments(2.0, 2.0);
    ASSERT_EQ(m.segments().size(), 1u);
    // Counts add up over the merged segments: 15 + 15 + 15 + 0 sites and 10 + 10 + 10 + 5 targets.
    EXPECT_EQ(m.segments()[0].numSites, 45);
    EXPECT_EQ(m.segments()[0].numTargets, 35);
    // Pooling four equal half-widths by inverse variance gives 0.1 / sqrt(4) = 0.05.
    EXPECT_NEAR(m.copyRatioSummaries()[0].upper, 0.1 / 2, 1e-12);
    // A single segment stays as it is.
    m.mergeSimilarSegments(2.0, 2.0);
    EXPECT_EQ(m.segments().size(), 1u);
    // Thresholds 0: only NaN modes are similar.
    ACNVModeller z(fx.segments, &fx.af, kDefaultCounts);
    z.setSummaries({same, same, same, summary(nan, nan, nan)}, {same, same, same, summary(nan, nan, nan)});
    z.mergeSimilarSegments(0, 0);
    // A distance of 0 does not pass a threshold of 0, so the equal modes of the first three stay
    // apart and just the NaN segment joins its neighbour: 4 - 1 = 3.
    EXPECT_EQ(z.segments().size(), 3u);
}

TEST(ACNVModeller, NeverJoinsAcrossContigs)
{
    JointFixture fx({10, 10}, {15, 15});
    std::vector<MergedSegment> segments = fx.segments;
    segments[1].contig = "c2";
    ACNVModeller m(segments, &fx.af, kDefaultCounts);
    const auto same = summary(0, -1, 1);
    m.setSummaries({same, same}, {same, same});
    m.mergeSimilarSegments(100, 100);
    EXPECT_EQ(m.segments().size(), 2u);
}

TEST(ACNVModeller, MergingScheduleFitsAtTheStartAtConvergenceAndAsAsked)
{
    struct Case {
        int32_t iterations, resampleAfter;
        std::vector<size_t> counts; // segment counts after each pass, from 10
        const char* events;         // F fit, M merge
    };
    // After a fit at the start, a pass that changes nothing ends the loop, as {10} does from 10. A
    // resampleAfter of 2 fits after each second merge, 0 not until the end. The closing fit is
    // left out when the last merge was already followed by one: two passes with 1 give FMFMF, not
    // FMFMFF.
    const std::vector<Case> cases = {
        {0, 1, {}, "F"},
        {2, 1, {8, 6}, "FMFMF"},
        {2, 1, {10}, "FMF"},
        {3, 0, {8, 7, 6}, "FMMMF"},
        {3, 0, {8, 8}, "FMMF"},
        {4, 2, {9, 8, 7, 6}, "FMMFMMF"},
        {-1, 1, {}, "F"},
    };
    for (const Case& c : cases) {
        std::string events;
        size_t count = 10, pass = 0;
        runMergingSchedule(c.iterations, c.resampleAfter, false, [&] { events += 'F'; },
                           [&] {
                               events += 'M';
                               const size_t before = count;
                               // at() throws once a pass runs beyond the listed counts, so a
                               // schedule that goes on after convergence fails here.
                               count = c.counts.at(pass++);
                               return std::make_pair(before, count);
                           });
        EXPECT_EQ(events, c.events) << c.iterations << ' ' << c.resampleAfter;
    }
}

TEST(ACNVModeller, WritesTheSegmentAndParameterTables)
{
    const std::string dir = testutil::scratchDir("acnvout");
    JointFixture fx;
    ACNVModeller m(fx.segments, &fx.af, kDefaultCounts);
    m.fit();
    m.writeOutput(dir + "/out", "TUMOR");

    const auto seg = readTable(dir + "/out.seg");
    ASSERT_EQ(seg.size(), 5u);
    // Six leading columns, then twelve for copy ratio (6 to 17) and twelve for the minor fraction
    // (18 to 29): mode, two bounds and nine deciles each.
    ASSERT_EQ(seg[0].size(), 30u);
    EXPECT_EQ(seg[0][0], "Sample");
    EXPECT_EQ(seg[0][9], "Segment_Mean_Post_10");
    EXPECT_EQ(seg[0][18], "MAF_Post_Mode");
    EXPECT_EQ(seg[0][29], "MAF_Post_90");
    for (size_t i = 1; i < seg.size(); ++i) {
        ASSERT_EQ(seg[i].size(), 30u) << i;
        EXPECT_EQ(seg[i][0], "TUMOR");
        EXPECT_EQ(seg[i][1], "c1");
        EXPECT_EQ(seg[i][2], std::to_string(fx.segments[i - 1].start));
        EXPECT_EQ(seg[i][3], std::to_string(fx.segments[i - 1].end));
        EXPECT_EQ(seg[i][4], std::to_string(fx.segments[i - 1].numTargets));
        EXPECT_EQ(seg[i][5], std::to_string(fx.segments[i - 1].numSites));
        // "%.8f": eight decimals.
        const std::string& v = seg[i][6];
        ASSERT_NE(v.find('.'), std::string::npos) << v;
        EXPECT_EQ(v.size() - v.find('.') - 1, 8u) << v;
    }
    // The segment without sites prints nan in all twelve MAF columns.
    for (size_t c = 18; c < 30; ++c)
        EXPECT_EQ(seg[4][c], "nan") << c;
    for (size_t c = 6; c < 18; ++c)
        EXPECT_NE(seg[4][c], "nan") << c;

    const auto af = readTable(dir + "/out.af.param");
    const auto cr = readTable(dir + "/out.cr.param");
    const std::vector<std::string> header = {"Parameter", "Post_Mode", "Post_Lo", "Post_Hi", "Post_10",
                                             "Post_20",   "Post_30",   "Post_40", "Post_50", "Post_60",
                                             "Post_70",   "Post_80",   "Post_90"};
    ASSERT_EQ(af.size(), 4u);
    ASSERT_EQ(cr.size(), 3u);
    EXPECT_EQ(af[0], header);
    EXPECT_EQ(cr[0], header);
    EXPECT_EQ(af[1][0], "MEAN_BIAS");
    EXPECT_EQ(af[2][0], "BIAS_VARIANCE");
    EXPECT_EQ(af[3][0], "OUTLIER_PROBABILITY");
    EXPECT_EQ(cr[1][0], "VARIANCE");
    EXPECT_EQ(cr[2][0], "OUTLIER_PROBABILITY");
    for (const auto* t : {&af, &cr})
        for (const auto& row : *t)
            EXPECT_EQ(row.size(), 13u);
    char expected[64];
    std::snprintf(expected, sizeof expected, "%.8f", m.copyRatioModeller().varianceSummary(0.05).mode);
    EXPECT_EQ(cr[1][1], expected);

    // Written from the last fit's samples, not the merged summaries.
    const std::string first = testutil::readFile(dir + "/out.seg");
    m.setSummaries(std::vector<PosteriorSummary>(4), std::vector<PosteriorSummary>(4));
    m.writeOutput(dir + "/again", "TUMOR");
    EXPECT_EQ(testutil::readFile(dir + "/again.seg"), first);

    // A place that cannot be written fails the write.
    EXPECT_ANY_THROW(m.writeOutput(dir + "/missing/out", "TUMOR"));

    // Merged but not refitted: the samples belong to other segments.
    const PosteriorSummary wide = summary(0, -10, 10);
    // Bounds of -10 and 10 around equal modes make the four segments merge into one while the
    // chains still hold samples for four.
    m.setSummaries(std::vector<PosteriorSummary>(4, wide), std::vector<PosteriorSummary>(4, wide));
    m.mergeSimilarSegments(2, 2);
    ASSERT_EQ(m.segments().size(), 1u);
    EXPECT_THROW(m.writeOutput(dir + "/stale", "TUMOR"), RuntimeError);

    // No segments: the header line only.
    JointFixture empty({}, {});
    ACNVModeller e(empty.segments, &empty.af, kDefaultCounts);
    e.fit();
    e.writeOutput(dir + "/empty", "TUMOR");
    EXPECT_EQ(testutil::readFile(dir + "/empty.seg"), kSegmentFileHeader);
}

} // namespace
