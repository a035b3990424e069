#include "base/qual_tables.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(QualTables, ErrorProbabilities)
{
    EXPECT_EQ(qual_error_prob[0], 1.0);
    EXPECT_EQ(qual_error_prob[10], 0.1);
    EXPECT_EQ(qual_error_prob[20], std::pow(10.0, -2.0));
    EXPECT_DOUBLE_EQ(qual_error_prob[127], std::pow(10.0, -12.7));
    EXPECT_EQ(qual_error_prob_f[0], 1.0f);
    EXPECT_EQ(qual_error_prob_f[30], std::pow(10.0f, -3.0f));
    EXPECT_FLOAT_EQ(qual_error_prob_f[45], static_cast<float>(qual_error_prob[45]));
}

// 1 - (10^(-lo/10) + 10^(-hi/10)): exact where the two error terms reach 1,
// close elsewhere, the smaller term dropped beyond 8 orders of magnitude.
TEST(QualTables, MatchToMatch)
{
    const struct {
        int hi, lo;
        double want, tolerance;
    } cases[] = {
        {0, 0, 0.0, 0},
        {3, 0, 0.0, 0},          // 1 + 0.5 errors: no match left
        {10, 10, 0.8, 1e-4},
        {45, 45, 1 - 2 * std::pow(10.0, -4.5), 1e-9},
        {254, 254, 1.0, 1e-15},
        {90, 5, 1 - std::pow(10.0, -0.5), 1e-12}, // 85 apart: the smaller term is dropped
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(match_to_match_prob()[match_to_match_index(c.hi, c.lo)], c.want, c.tolerance)
            << c.hi << "," << c.lo;
        EXPECT_EQ(match_to_match_prob_f()[match_to_match_index(c.hi, c.lo)],
                  static_cast<float>(match_to_match_prob()[match_to_match_index(c.hi, c.lo)]));
    }
    EXPECT_EQ(match_to_match_index(254, 254), kMatchToMatchEntries - 1);
}

} // namespace
