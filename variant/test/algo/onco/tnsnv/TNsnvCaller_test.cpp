// What the TNsnv per-locus test does without reads: the genotype
// split and pick, the mate-overlap marks on a pile-up, and the
// panel-of-normals count of a record.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "algo/onco/tnsnv/TNsnv.h"
#include "algo/onco/tnsnv/diploid_genotypes.h"
#include "readdata/Read.h"

namespace {

TEST(TNsnvGenotypes, SplitTakesTheThreeGenotypesOfTheTwoBases)
{
    // AA AC CC AG CG GG AT CT GT TT
    const double gl[10] = {-1, -2, -3, -4, -5, -6, -7, -8, -9, -10};
    struct Case {
        int r, a;
        double homRef, het, homAlt;
    };
    const Case cases[] = {
        {0, 1, -1, -2, -3},  // A/C
        {1, 0, -3, -2, -1},  // C/A: the het reads either way round
        {2, 3, -6, -9, -10}, // G/T
        {3, 1, -10, -8, -3}, // T/C
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.r) + "/" + std::to_string(c.a));
        const GenotypeSplit s = splitGenotypeLikelihoods(gl, c.r, c.a);
        EXPECT_EQ(s.homRef, c.homRef);
        EXPECT_EQ(s.het, c.het);
        EXPECT_EQ(s.homAlt, c.homAlt);
    }
}

TEST(TNsnvGenotypes, ALaterGenotypeWinsANearTie)
{
    double gl[10] = {-9, -9, -1, -9, -9, -1, -9, -9, -9, -9};
    gl[5] = gl[2] - 5e-9;
    EXPECT_EQ(bestGenotype(gl), 5);
    gl[5] = gl[2] - 2e-8;
    EXPECT_EQ(bestGenotype(gl), 2);
    // A later near-tie with an earlier maximum still wins, the maximum
    // staying the larger value.
    const double flat[10] = {0, -1, -1, -1, -1, -1, -1, -1, -1, -5e-9};
    EXPECT_EQ(bestGenotype(flat), 9);
    const double first[10] = {0, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    EXPECT_EQ(bestGenotype(first), 0);
}

TEST(TNsnvGenotypes, Log10SumPairAddsOnTheLinearScale)
{
    EXPECT_DOUBLE_EQ(log10SumPair(0, 0), std::log10(2.0));
    EXPECT_DOUBLE_EQ(log10SumPair(-1, -2), std::log10(0.1 + 0.01));
    EXPECT_DOUBLE_EQ(log10SumPair(-2, -1), std::log10(0.1 + 0.01));
    // Far apart, the smaller term vanishes instead of underflowing both.
    EXPECT_EQ(log10SumPair(-1000, -2000), -1000);
}

TEST(TNsnvPanelCount, TheAcEntryIsSummed)
{
    const struct {
        const char* info;
        int count;
    } cases[] = {
        {"AC=2,3;AF=0.1", 5},
        {"AC=4", 4},
        {"MLEAC=7;AC=2", 2},
        {"DP=10;AC=1,1,1", 3},
        {"AF=0.1;MLEAC=3", 0},
        {".", 0},
        {"", 0},
        {"AC=", 0},
        {"AC=x,2", 2},
        {"AC=1;AC=5", 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TNsnv::Engine::observedInNormals(c.info), c.count) << c.info;
}

// Elements of reads named by letter; base 'D' is a deletion element.
struct Mate {
    char name;
    char base;
    int qual;
};

std::string kept(const std::vector<Mate>& mates, int ref, bool retain)
{
    std::vector<Read> reads(mates.size());
    std::vector<std::string> names(mates.size());
    std::vector<PileupElement> pileup;
    for (size_t k = 0; k < mates.size(); ++k) {
        names[k] = std::string(1, mates[k].name);
        reads[k].name = names[k].c_str();
        const bool del = mates[k].base == 'D';
        PileupElement e{};
        e.flags = del ? PILEUP_TUMOR : PILEUP_TUMOR | PILEUP_BASE;
        e.read = &reads[k];
        e.base = del ? 0 : baseIndexTable[static_cast<uint8_t>(mates[k].base)];
        e.qual = static_cast<uint8_t>(mates[k].qual);
        pileup.push_back(e);
    }
    TNsnv::Engine::MateIndex index;
    TNsnv::Engine::resolveOverlappingMates(pileup, ref, retain, index);
    std::string out;
    for (const PileupElement& e : pileup)
        out += e.flags & PILEUP_KEPT ? '1' : '0';
    return out;
}

TEST(TNsnvMates, OneElementPerNameStandsForThePair)
{
    const int A = 0;
    struct Case {
        const char* what;
        std::vector<Mate> mates;
        bool retain;
        std::string kept;
    };
    const Case cases[] = {
        {"single reads", {{'x', 'A', 30}, {'y', 'C', 30}}, false, "11"},
        {"equal bases: the better quality", {{'x', 'C', 20}, {'x', 'C', 30}}, false, "01"},
        {"equal bases and qualities: the first", {{'x', 'C', 30}, {'x', 'C', 30}}, false, "10"},
        {"differ, no retain: neither", {{'x', 'A', 30}, {'x', 'C', 30}}, false, "00"},
        {"differ, retain: the second unless it is the reference", {{'x', 'C', 30}, {'x', 'A', 30}}, true, "10"},
        {"differ, retain: the non-reference second", {{'x', 'A', 30}, {'x', 'C', 30}}, true, "01"},
        {"differ, retain, neither the reference: the second", {{'x', 'G', 30}, {'x', 'C', 30}}, true, "01"},
        {"a deletion is no base of the reference", {{'x', 'A', 30}, {'x', 'D', 60}}, true, "01"},
        {"two deletions are equal", {{'x', 'D', 60}, {'x', 'D', 60}}, false, "10"},
        // After a disagreement the name starts afresh.
        {"a third read after a disagreement", {{'x', 'A', 30}, {'x', 'C', 30}, {'x', 'G', 30}}, false, "001"},
        {"a third read after a pick", {{'x', 'C', 20}, {'x', 'C', 30}, {'x', 'C', 25}}, false, "010"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kept(c.mates, A, c.retain), c.kept) << c.what;
}

} // namespace
