#include "algo/phaser/ReadClustering.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

using Row = std::vector<int32_t>;

TEST(ReadClustering, IdenticalRowsMakeOneCentre)
{
    const AlleleRows rows(5, Row{0, 1, 0});
    AlleleRows centres;
    std::vector<int32_t> assignment, distance;
    clusterReads({4, 10}, rows, centres, assignment, distance);
    ASSERT_EQ(centres.size(), 1u);
    EXPECT_EQ(centres[0], (Row{0, 1, 0}));
    EXPECT_EQ(assignment, std::vector<int32_t>(5, 0));
    EXPECT_EQ(distance, std::vector<int32_t>(5, 0));
}

TEST(ReadClustering, TwoHaplotypesSplitApart)
{
    AlleleRows rows = {{0, 1, 0}, {0, 1, -1}, {1, 0, 1}, {1, 0, 1}, {-1, 0, 1}};
    AlleleRows centres;
    std::vector<int32_t> assignment, distance;
    clusterReads({4, 10}, rows, centres, assignment, distance);
    ASSERT_EQ(centres.size(), 2u);
    EXPECT_EQ(centres[0], (Row{0, 1, 0}));
    EXPECT_EQ(centres[1], (Row{1, 0, 1}));
    EXPECT_EQ(assignment, (std::vector<int32_t>{0, 0, 1, 1, 1}));
    EXPECT_EQ(distance, std::vector<int32_t>(5, 0));

    // M = 1: no centre after the seed.
    clusterReads({1, 10}, rows, centres, assignment, distance);
    EXPECT_EQ(centres.size(), 1u);
    EXPECT_EQ(distance[2], 3);
}

TEST(ReadClustering, SeedFillsUnknownColumnsFromItsRows)
{
    // The seed is the first row with most known entries, unknowns filled
    // from the rows it attracts.
    AlleleRows rows = {{-1, 1}, {0, -1}, {1, -1}};
    AlleleRows centres;
    std::vector<int32_t> assignment, distance;
    clusterReads({1, 10}, rows, centres, assignment, distance);
    ASSERT_EQ(centres.size(), 1u);
    EXPECT_EQ(centres[0], (Row{0, 1}));
    EXPECT_EQ(distance, (std::vector<int32_t>{0, 0, 1}));
}

TEST(ReadClustering, TiesAreUnassigned)
{
    const AlleleRows centres = {{0, 0}, {1, 1}, {0, 1}};
    const AlleleRows rows = {{0, 1}, {1, 0}, {}, {1, -1}};
    std::vector<int32_t> assignment, distance;
    assignToCentres(rows, centres, assignment, distance);
    // {0,1} ties 0 and 1 before 2 wins outright; {1,0} stays tied; an
    // empty row ties everywhere.
    EXPECT_EQ(assignment, (std::vector<int32_t>{2, -1, -1, 1}));
    EXPECT_EQ(distance, (std::vector<int32_t>{0, 1, 0, 0}));

    // Tied rows vote for no centre; an unvoted column becomes 0 and so
    // does a centre without rows.
    AlleleRows updated = {{-1, -1}, {3, 3}, {2, 2}};
    updateCentres({{1, -1}, {1, -1}, {2, 2}}, updated, {0, 0, -1});
    EXPECT_EQ(updated, (AlleleRows{{1, 0}, {0, 0}, {0, 0}}));
    // Majority, lowest code on ties.
    updated = {{0, 0}};
    updateCentres({{2, 1}, {2, 3}, {1, 3}, {1, 1}, {2, 0}}, updated, {0, 0, 0, 0, 0});
    EXPECT_EQ(updated, (AlleleRows{{2, 1}}));
}

TEST(ReadClustering, PruningKeepsCentresOfATenthOfTheRows)
{
    // 100 rows: 81 of one kind, then a second group of `small` rows and
    // the rest of a third; the second centre lives only with 10 rows.
    for (const int small : {9, 10}) {
        AlleleRows rows;
        for (int i = 0; i < 100 - small - 10; ++i)
            rows.push_back({0, 0, 0, 0});
        for (int i = 0; i < small; ++i)
            rows.push_back({1, 1, 1, 1});
        for (int i = 0; i < 10; ++i)
            rows.push_back({0, 0, 1, 1});
        AlleleRows centres;
        std::vector<int32_t> assignment, distance;
        clusterReads({4, 10}, rows, centres, assignment, distance);
        const bool kept = std::find(centres.begin(), centres.end(), Row{1, 1, 1, 1}) != centres.end();
        EXPECT_EQ(kept, small == 10) << small << " of 100";
        EXPECT_EQ(centres.size(), small == 10 ? 3u : 2u);
    }
}

} // namespace
