/*
 * Checks the genotype walk of init and next against a separately computed VCF position. The main
 * test steps through small ploidies and allele numbers and compares index with vcfIndex at each
 * stop, while recalc must rebuild the same state from the counts. An index of -1 marks the end of
 * a walk.
 */
#include "algo/vcall/AlleleCount.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

long choose(int n, int k)
{
    // Each division is exact, since after step i the value is C(n-k+i, i): choose(4, 2) goes 3,
    // then 3*4/2 = 6. With n = k-1 the first factor is 0, so reference copies add nothing to
    // vcfIndex.
    long c = 1;
    for (int i = 1; i <= k; i++)
        c = c * (n - k + i) / i;
    return c;
}

// The VCF position of a genotype from its alleles in ascending order
// a1 <= ... <= aP: the sum of C(a_k + k - 1, k).
int vcfIndex(const std::vector<int>& counts)
{
    // k numbers the copies across all alleles and is not reset: {0, 1, 1} gives C(1,1) + C(3,2) =
    // 1 + 3 = 4.
    int idx = 0, k = 1;
    for (int allele = 0; allele < static_cast<int>(counts.size()); allele++)
        for (int c = 0; c < counts[allele]; c++, k++)
            idx += static_cast<int>(choose(allele + k - 1, k));
    return idx;
}

TEST(AlleleCount, WalksEveryGenotypeInVcfOrderForPloidyZeroToFour)
{
    for (int ploidy = 0; ploidy <= 4; ploidy++) {
        for (int alleles = 1; alleles <= 4; alleles++) {
            SCOPED_TRACE(testing::Message() << "ploidy " << ploidy << " alleles " << alleles);
            AlleleCount ac;
            ac.init(alleles - 1, ploidy);
            EXPECT_EQ(ac.total, ploidy);
            ASSERT_EQ(ac.counts.size(), static_cast<size_t>(alleles));
            if (ploidy == 0) {
                EXPECT_EQ(ac.index, -1);
                continue;
            }
            int visited = 0;
            for (; ac.index >= 0; ac.next()) {
                ASSERT_EQ(ac.index, visited);
                int sum = 0;
                for (int c : ac.counts)
                    sum += c;
                EXPECT_EQ(sum, ploidy);
                EXPECT_EQ(vcfIndex(ac.counts), ac.index);
                // Index and total are spoiled in the copy, so recalc has to restore both from the
                // counts alone.
                AlleleCount copy = ac;
                copy.index = -1;
                copy.total = 0;
                copy.recalc();
                EXPECT_EQ(copy.index, ac.index);
                EXPECT_EQ(copy.total, ploidy);
                visited++;
            }
            EXPECT_EQ(visited, choose(ploidy + alleles - 1, alleles - 1));
            EXPECT_EQ(ac.counts.back(), 0);
        }
    }
}

TEST(AlleleCount, DiploidThreeAlleleOrder)
{
    const std::vector<std::vector<int>> want = {
        {2, 0, 0}, {1, 1, 0}, {0, 2, 0}, {1, 0, 1}, {0, 1, 1}, {0, 0, 2},
    };
    AlleleCount ac;
    ac.init(2, 2);
    for (size_t i = 0; i < want.size(); i++, ac.next()) {
        EXPECT_EQ(ac.index, static_cast<int>(i));
        EXPECT_EQ(ac.counts, want[i]);
    }
    EXPECT_EQ(ac.index, -1);
}

TEST(AlleleCount, RecalcOfNothingKeepsTheIndex)
{
    // With a total of zero there is no genotype to place, so recalc leaves index as it was.
    AlleleCount ac;
    ac.index = 7;
    ac.recalc();
    EXPECT_EQ(ac.total, 0);
    EXPECT_EQ(ac.index, 7);
    ac.counts = {0, 0, 0};
    ac.recalc();
    EXPECT_EQ(ac.index, 7);
    ac.counts = {0, 3, 1};
    ac.recalc();
    EXPECT_EQ(ac.total, 4);
    EXPECT_EQ(ac.index, vcfIndex({0, 3, 1}));
}

} // namespace
