#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "algo/vcall/GenotypeLikelihoodTable.h"
#include "algo/vcall/Haplotyper.h"

namespace {

TEST(GenotypeLikelihoodTable, RowsFollowTheBaseErrorModel)
{
    for (int p : {1, 2, 3}) {
        GenotypeLikelihoodTable t(p);
        for (int q : {10, 20, 30, 60}) {
            const double e = std::pow(10.0, -q / 10.0);
            const double* row = t.row(q);
            EXPECT_DOUBLE_EQ(row[0], std::log10(1 - e)) << p << " " << q;
            EXPECT_DOUBLE_EQ(row[p], std::log10(e / 3)) << p << " " << q;
            for (int j = 1; j < p; j++)
                EXPECT_NEAR(row[j], std::log10(((p - j) * (1 - e) + j * e / 3) / p), 1e-4) << p << " " << j;
        }
        const double* indel = t.row(GenotypeLikelihoodTable::kIndelRow);
        EXPECT_DOUBLE_EQ(indel[0], -1.3733814532412263e-05);
        EXPECT_DOUBLE_EQ(indel[p], -4.5);
    }
}

TEST(GenotypeLikelihoodTable, ActivityRowsAreDiploidForOneCopy)
{
    GenotypeLikelihoodTable haploid(1), diploid(2);
    for (int q : {0, 15, 40, 255}) {
        const double* a = haploid.row(GenotypeLikelihoodTable::kActivityRow + q);
        const double* b = diploid.row(q);
        for (int j = 0; j < 3; j++)
            EXPECT_EQ(a[j], b[j]) << q << " " << j;
        // The diploid rows of a diploid table repeat the quality rows.
        EXPECT_EQ(diploid.row(GenotypeLikelihoodTable::kActivityRow + q)[1], b[1]);
    }
}

// The definition, summed directly for every position and shift.
std::vector<int32_t> bruteScan(const std::string& read, const std::vector<uint8_t>& q, int r, const std::string& ref,
                               int g, int m, int count)
{
    const int R = static_cast<int>(read.size()) - r, G = static_cast<int>(ref.size()) - g;
    const int E = std::min(R, G);
    auto sum = [&](int dr, int dg, int k, int lim) {
        int32_t s = 0;
        for (int j = k; j < lim; j++)
            if (read[r + dr + j] != ref[g + dg + j])
                s += q[r + dr + j];
        return s;
    };
    std::vector<int32_t> out;
    for (int k = 0; k < count; k++) {
        int32_t s0 = sum(0, 0, k, E);
        bool informative = E - k > m;
        for (int i = 1; i <= m && informative; i++)
            informative = sum(i, 0, k, std::min(G, R - i)) > s0 && sum(0, i, k, std::min(R, G - i)) > s0;
        out.push_back(informative ? s0 : -1);
    }
    return out;
}

TEST(IndelInformativeScan, MatchesTheDirectSums)
{
    unsigned seed = 7;
    auto next = [&]() { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
    for (int trial = 0; trial < 200; trial++) {
        // Short alphabets make repeats, where shifts tie with the gapless sum.
        const int alphabet = 1 + static_cast<int>(next() % 4);
        std::string ref, read;
        for (int i = 0; i < 40; i++)
            ref += "ACGT"[next() % alphabet];
        const int g = static_cast<int>(next() % 10);
        read = ref.substr(static_cast<size_t>(g), 20 + next() % 10);
        for (char& c : read)
            if (next() % 8 == 0)
                c = "ACGT"[next() % 4];
        std::vector<uint8_t> q(read.size());
        for (uint8_t& v : q)
            v = static_cast<uint8_t>(2 + next() % 40);
        const int r = static_cast<int>(next() % 4);
        const int count = static_cast<int>(read.size()) - r;
        const int m = 1 + static_cast<int>(next() % 10);
        std::vector<int32_t> out(static_cast<size_t>(count));
        indelInformativeScan(read.data(), q.data(), r, static_cast<int>(read.size()), ref.data(), g + r,
                             static_cast<int>(ref.size()), m, count, out.data());
        EXPECT_EQ(out, bruteScan(read, q, r, ref, g + r, m, count)) << "trial " << trial;
    }
}

TEST(IndelInformativeScan, EdgesAndRepeatsAreNotInformative)
{
    const std::string unique = "ACGTTGCAAGGCTTACCGATAGCT";
    std::vector<uint8_t> q(unique.size(), 30);
    std::vector<int32_t> out(unique.size());
    indelInformativeScan(unique.data(), q.data(), 0, 24, unique.data(), 0, 24, 10, 24, out.data());
    // Within 10 bases of the read's end nothing is informative.
    EXPECT_EQ(out[0], 0);
    for (int k = 14; k < 24; k++)
        EXPECT_EQ(out[static_cast<size_t>(k)], -1) << k;
    const std::string run(24, 'A');
    indelInformativeScan(run.data(), q.data(), 0, 24, run.data(), 0, 24, 10, 24, out.data());
    for (int32_t v : out)
        EXPECT_EQ(v, -1);
}

} // namespace
