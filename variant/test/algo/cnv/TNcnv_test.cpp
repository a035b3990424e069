#include "algo/cnv/TNcnv.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

TEST(TNcnvSiteTest, BinomialTestOfTheNormalCounts)
{
    struct Case {
        std::vector<int32_t> counts; // A C G T N
        int ref;
        int32_t minRaw;
        double pThresh;
        std::pair<int32_t, int32_t> expected;
    };
    const std::vector<Case> cases = {
        {{11, 0, 4, 0, 0}, 0, 15, 0.05, {11, 4}}, // p about 0.118
        {{12, 0, 3, 0, 0}, 0, 15, 0.05, {0, 0}},  // p about 0.035
        {{4, 0, 11, 0, 0}, 0, 15, 0.05, {4, 11}},
        // The reference letter is neither of the two: all reads alternate.
        {{11, 0, 4, 0, 0}, 1, 15, 0.05, {0, 15}},
        // Third letters count as alternate reads.
        {{10, 1, 4, 0, 0}, 0, 15, 0.05, {10, 5}},
        // One letter only, at any depth.
        {{0, 500, 0, 0, 0}, 1, 15, 0.05, {0, 0}},
        // N reads reach the minimum but are no evidence.
        {{8, 0, 6, 0, 1}, 0, 15, 0.05, {8, 6}},
        {{8, 0, 6, 0, 0}, 0, 15, 0.05, {0, 0}},
        {{0, 0, 0, 0, 20}, 0, 15, 0.05, {0, 0}},
        // The threshold's ends: 0 keeps any split, 1 drops all but the
        // most balanced (p above 1).
        {{14, 0, 1, 0, 0}, 0, 15, 0.0, {14, 1}},
        {{9, 0, 7, 0, 0}, 0, 15, 1.0, {0, 0}},
        {{8, 0, 8, 0, 0}, 0, 15, 1.0, {8, 8}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TNcnv::Engine::testNormalSite(c.counts.data(), c.ref, c.minRaw, c.pThresh), c.expected)
            << c.counts[0] << "/" << c.counts[1] << "/" << c.counts[2] << "/" << c.counts[3] << "/" << c.counts[4];
}

TEST(TNcnvSiteTest, BaseIndex)
{
    const std::string letters = "AaCcGgTtNnX-*";
    const std::vector<int> expected = {0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 4, 4, 4};
    for (size_t i = 0; i < letters.size(); ++i)
        EXPECT_EQ(tncnvBaseIndex(letters[i]), expected[i]) << letters[i];
}

TEST(TNcnvTargets, TheLastColumnOfTheTumorAndReferenceContigOrder)
{
    EXPECT_EQ(lastSampleColumn({"T", "N", "T", "X"}, "T"), 2);
    EXPECT_EQ(lastSampleColumn({"N"}, "T"), -1);
    EXPECT_EQ(lastSampleColumn({}, "T"), -1);

    auto t = [](const char* contig, uint32_t start) { return Target{contig, start, start + 10, ""}; };
    const std::vector<Target> rows = {t("c2", 5), t("c2", 50), t("c9", 1), t("c1", 7), t("c2", 90)};
    const std::vector<Target> ordered = targetsInContigOrder(rows, {"c1", "c2", "c3"});
    std::vector<std::string> got;
    for (const Target& x : ordered)
        got.push_back(x.contig + ":" + std::to_string(x.start));
    // c9 is not in the reference; only the first run of c2 counts.
    EXPECT_EQ(got, (std::vector<std::string>{"c1:7", "c2:5", "c2:50"}));
}

} // namespace
