/*
 * Checks how Persistence1D pairs the local minima of a sequence with the maxima at which they
 * merge into an older minimum. Small hand-worked cases fix the exact pairs, their order and the
 * handling of ties; a longer sawtooth checks the pair count and sorting, and an empty input the
 * refusal. Each test calls run first and then reads the results from the same object.
 */
#include "external/persistence1d/Persistence1D.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Pair {
    int minIndex, maxIndex;
    float persistence;
    bool operator==(const Pair& o) const
    {
        return minIndex == o.minIndex && maxIndex == o.maxIndex && persistence == o.persistence;
    }
};

std::vector<Pair> pairsOf(const Persistence1D& p)
{
    std::vector<Pair> out;
    for (const auto& e : p.pairs())
        out.push_back({e.minIndex, e.maxIndex, e.persistence});
    return out;
}

TEST(Persistence1D, PairsAndGlobalMinimum)
{
    struct Case {
        const char* what;
        std::vector<float> values;
        int globalMinimum;
        std::vector<Pair> pairs;
    };
    // In the last case minimum 3 dies at maximum 2, then minimum 1 at maximum 4, both with
    // persistence 3 - 1 = 2; the tie is listed by minimum index, so 1 comes first.
    const Case cases[] = {
        {"increasing", {1, 2, 3, 4, 5}, 0, {}},
        {"decreasing", {5, 4, 3, 2, 1}, 4, {}},
        {"one point", {7}, 0, {}},
        {"two points", {2, 1}, 1, {}},
        {"plateau takes its leftmost point", {3, 1, 1, 1, 3}, 1, {}},
        {"equal minima: the left one is older", {2, 0, 2, 0, 2}, 1, {{3, 2, 2}}},
        // Minima at 1 (0), 3 (1) and 5 (-1): 3 dies at 2, then 1 at 4.
        {"three minima", {3, 0, 2, 1, 4, -1, 5}, 5, {{3, 2, 1}, {1, 4, 4}}},
        {"pairs by persistence, then minimum index",
         {4, 1, 3, 1, 3, 0, 4},
         5,
         {{1, 4, 2}, {3, 2, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Persistence1D p;
        ASSERT_TRUE(p.run(c.values));
        EXPECT_EQ(p.GetGlobalMinimumIndex(), c.globalMinimum);
        const std::vector<Pair> got = pairsOf(p);
        // Has to stop the test on a mismatch, since the loop indexes both vectors by the same i.
        ASSERT_EQ(got.size(), c.pairs.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].minIndex, c.pairs[i].minIndex) << i;
            EXPECT_EQ(got[i].maxIndex, c.pairs[i].maxIndex) << i;
            EXPECT_FLOAT_EQ(got[i].persistence, c.pairs[i].persistence) << i;
            EXPECT_NE(got[i].minIndex, c.globalMinimum);
        }
    }
}

TEST(Persistence1D, EmptyInput)
{
    Persistence1D p;
    EXPECT_FALSE(p.run({}));
    EXPECT_EQ(p.GetGlobalMinimumIndex(), -1);
    EXPECT_TRUE(p.pairs().empty());
}

TEST(Persistence1D, EveryLocalMinimumButTheGlobalOneIsPaired)
{
    // A sawtooth: minima at every even index.
    std::vector<float> v;
    // Odd entries are at least 20 and even ones at most 10, so each even index is a minimum, both
    // ends included: 21 minima and therefore 20 pairs.
    for (int i = 0; i < 41; ++i)
        v.push_back(i % 2 ? 20.0f + static_cast<float>(i % 7) : static_cast<float>((i * 37) % 11));
    Persistence1D p;
    ASSERT_TRUE(p.run(v));
    int minima = 0;
    for (size_t i = 0; i < v.size(); i += 2)
        minima += 1;
    EXPECT_EQ(p.pairs().size(), static_cast<size_t>(minima - 1));
    // Neighbours may be equal, because the even values repeat; only a decrease fails.
    for (size_t i = 1; i < p.pairs().size(); ++i)
        EXPECT_LE(p.pairs()[i - 1].persistence, p.pairs()[i].persistence);
    for (const auto& e : p.pairs())
        EXPECT_GE(e.persistence, 0.0f);
}

} // namespace
