#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/vmodel/DNAModelData.h"

namespace {

typedef DNAModelData::Record R;

R at(uint32_t pos, double mq = 60, double qual = 50)
{
    R r;
    r.position = pos;
    r.mq = mq;
    r.qual = qual;
    r.nbq = 30;
    r.gq = 40;
    r.readPosEndDist = 10;
    r.adDiffDP = 0.5;
    return r;
}

std::vector<R> batch(const std::vector<uint32_t>& positions)
{
    std::vector<R> v;
    for (uint32_t p : positions)
        v.push_back(at(p));
    return v;
}

TEST(ModelNeighborsTest, LoneRecordHasNoNeighboursAndItsOwnMeans)
{
    std::vector<R> v{at(500, 60, 50.5)};
    DNAModelData::addNeighborFeatures(v);
    const R& r = v[0];
    EXPECT_EQ(r.posDistMean, -999);
    EXPECT_EQ(r.mqDiffMean, -999);
    EXPECT_DOUBLE_EQ(r.mqPrevDiffRatio, -999 / 60.0);
    EXPECT_DOUBLE_EQ(r.qualAfterDiffRatio, -999 / 50.5);
    EXPECT_EQ(r.nb20 + r.nb100 + r.nb200 + r.nb1000, 0);
    for (int w = 0; w < 3; w++) {
        EXPECT_DOUBLE_EQ(r.nbQualMean[w], 50.5);
        EXPECT_DOUBLE_EQ(r.nbMqMean[w], 60);
        EXPECT_DOUBLE_EQ(r.nbNbqMean[w], 30);
        EXPECT_DOUBLE_EQ(r.nbGqMean[w], 40);
        EXPECT_DOUBLE_EQ(r.nbReadPosEndDistMean[w], 10);
        EXPECT_DOUBLE_EQ(r.nbAdDiffDPMean[w], 0.5);
    }
}

TEST(ModelNeighborsTest, NeighboursReachOneThousandBases)
{
    struct Case {
        uint32_t second;
        double dist;
        int nb1000;
    } cases[] = {
        {1000 + 1000, 1000, 1},
        {1000 + 1001, -999, 0},
        // A batch running on into another contig: no neighbour behind.
        {10, -999, 0},
    };
    for (const Case& c : cases) {
        std::vector<R> v = batch({1000, c.second});
        DNAModelData::addNeighborFeatures(v);
        EXPECT_EQ(v[0].posDistMean, (c.dist - 999) * 0.5) << c.second;
        EXPECT_EQ(v[1].posDistMean, (c.dist - 999) * 0.5) << c.second;
        EXPECT_EQ(v[0].nb1000, c.nb1000) << c.second;
    }

    std::vector<R> v{at(100, 60), at(110, 59.9, 30.7), at(2000, 10)};
    DNAModelData::addNeighborFeatures(v);
    // The neighbour's MQ and QUAL are truncated: 60 - 59 = 1.
    EXPECT_DOUBLE_EQ(v[0].mqDiffMean, (1.0 - 999) * 0.5);
    EXPECT_DOUBLE_EQ(v[0].mqAfterDiffRatio, 1.0 / 60);
    EXPECT_DOUBLE_EQ(v[0].qualAfterDiffRatio, (50 - 30) / 50.0);
    EXPECT_DOUBLE_EQ(v[1].mqPrevDiffRatio, (59.9 - 60) / 59.9);
    EXPECT_DOUBLE_EQ(v[1].mqAfterDiffRatio, -999 / 59.9);
    EXPECT_DOUBLE_EQ(v[1].posDistMean, (10.0 - 999) * 0.5);
}

TEST(ModelNeighborsTest, WindowsCountTheOtherRecords)
{
    std::vector<R> v = batch({100, 150});
    DNAModelData::addNeighborFeatures(v);
    EXPECT_EQ(v[0].nb20, 0);
    EXPECT_EQ(v[0].nb100, 1);
    EXPECT_EQ(v[1].nb20, 0);
    EXPECT_EQ(v[1].nb100, 1);

    // Near the contig start nothing is dropped on the left.
    v = batch({5, 10, 30});
    DNAModelData::addNeighborFeatures(v);
    EXPECT_EQ(v[0].nb20, 1);
    EXPECT_EQ(v[1].nb20, 2);
    EXPECT_EQ(v[2].nb20, 1);

    // Means over the window, record itself included.
    v = {at(1000, 60, 10), at(1050, 40, 30), at(1150, 20, 50)};
    v[1].gq = 41;
    DNAModelData::addNeighborFeatures(v);
    EXPECT_EQ(v[1].nb100, 2);
    EXPECT_EQ(v[1].nb200, 2);
    EXPECT_EQ(v[0].nb100, 1);
    EXPECT_EQ(v[0].nb200, 2);
    EXPECT_DOUBLE_EQ(v[1].nbQualMean[0], 30);
    EXPECT_DOUBLE_EQ(v[1].nbMqMean[0], 40);
    EXPECT_DOUBLE_EQ(v[0].nbQualMean[0], 20);
    EXPECT_DOUBLE_EQ(v[0].nbGqMean[0], 40.5);
    EXPECT_DOUBLE_EQ(v[0].nbGqMean[1], 121 / 3.0);
}

TEST(ModelNeighborsTest, IndelRepeatUnitAndCategories)
{
    DNAModelData d;
    struct Case {
        const char* ru;
        double aRatio;
        const char* category;
        int code;
    } cases[] = {
        {"ACGTACGT", 2.25 / 9, "8", 10},
        {"AC", 1.25 / 3, "AC", 16},
        {"ACACACACACACACACACAC", 10.25 / 21, "multi", 88},
        {"", 0.25, "", 0},
        {"acg", 0.25 / 4, "acg", 89},
    };
    for (const Case& c : cases) {
        R r;
        r.type = 1;
        r.ruText = c.ru;
        r.refText = "ATTT";
        r.altText = "A";
        r.acText = "1";
        d.addContextFeatures(r);
        EXPECT_DOUBLE_EQ(r.ruARatio, c.aRatio) << c.ru;
        EXPECT_EQ(r.ruText, c.category) << c.ru;
        EXPECT_EQ(r.ruCode, c.code) << c.ru;
        EXPECT_EQ(r.refCode, 64);
        EXPECT_EQ(r.refText, "ATTT");
        EXPECT_EQ(r.altCode, 0);
        EXPECT_EQ(r.acCode, 1);
    }

    // A second run works from the category the first one left.
    R r;
    r.type = 1;
    r.ruText = "ACGTACGT";
    d.addContextFeatures(r);
    d.addContextFeatures(r);
    EXPECT_EQ(r.ruLength, 1);
    EXPECT_DOUBLE_EQ(r.ruARatio, 0.25 / 2);
    EXPECT_EQ(r.ruText, "8");
}

TEST(ModelNeighborsTest, SnpInteractionTexts)
{
    DNAModelData d;
    R r;
    r.type = 0;
    r.refText = "A";
    r.altText = "C";
    r.acText = "1";
    r.mleafText = "[0.5]";
    r.dbFlag = true;
    d.addContextFeatures(r);
    EXPECT_EQ(r.refAltText, "A_C");
    EXPECT_EQ(r.refAltCode, 0);
    EXPECT_EQ(r.acMleafText, "1_[0.5]");
    EXPECT_EQ(r.acMleafCode, 1);
    EXPECT_EQ(r.refCode, 0);
    EXPECT_EQ(r.altCode, 4);
    EXPECT_EQ(r.acCode, 1);
    EXPECT_EQ(r.dbCode, 1);
}

} // namespace
