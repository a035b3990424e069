/*
 * Checks the ranking of haplotypes by the input sequences they contain. Each test fills a
 * GraphSequenceSet, calls evaluateHaps and compares the ranked entries as text. The five printed
 * numbers are the haplotype's index, its cover and distinct support at the start, then its
 * distinct support and the joint cover at its place in the ranking.
 */
#include "algo/assembler/HaplotypeCoverage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/assembler/GraphSequenceSet.h"

namespace {

std::string text(const std::vector<HapCoverInfo>& v)
{
    std::string out;
    for (const HapCoverInfo& h : v)
        out += "{" + std::to_string(h.iH) + "," + std::to_string(h.o_cover) + "," + std::to_string(h.o_distinct) +
               "," + std::to_string(h.p_distinct) + "," + std::to_string(h.p_cover) + "}";
    return out;
}

struct Case {
    const char* name;
    std::vector<std::pair<const char*, int>> sequences; // bases, count
    std::vector<const char*> haplotypes;
    const char* expected;
};

TEST(HaplotypeCoverage, RanksByDistinctSupportHandingItOnAsHaplotypesGo)
{
    // In the worked example haplotype 0 starts with cover 2 and distinct 1, haplotype 1 with 4 and
    // 3. The weaker one goes first and ends up last; B then adds 1 to the other's distinct
    // support, making 4. The final number is 4 for haplotype 1 alone and 5 for both.
    const Case cases[] = {
        // A (1) and B (1) in haplotype 0; B and C (3) in haplotype 1. B
        // becomes distinct for haplotype 1 once haplotype 0 is gone.
        {"worked example",
         {{"ACGTA", 1}, {"GGCCT", 1}, {"TTTAA", 3}},
         {"ACGTAGGCCT", "GGCCTTTTAA"},
         "{1,4,3,4,4}{0,2,1,1,5}"},
        {"no sequences: the reverse of the input order", {}, {"AAAA", "CCCC", "GGGG"}, "{2,0,0,0,0}{1,0,0,0,0}{0,0,0,0,0}"},
        {"equal support goes in index order",
         {{"ACG", 1}},
         {"TACGT", "GACGA"},
         "{1,1,0,1,1}{0,1,0,0,1}"},
        {"a given allele outweighs the reads",
         {{"CCCTTT", 1000}, {"AAAC", 1}, {"AAAC", 1}},
         {"AAACCCGGG", "GAAACCCTTT"},
         "{1,1002,1000,1002,1002}{0,2,0,0,1002}"},
        {"a sequence in no haplotype counts nowhere", {{"TTTT", 5}}, {"ACGT"}, "{0,0,0,0,0}"},
    };
    for (const Case& c : cases) {
        GraphSequenceSet input(1, 0);
        for (const auto& [bases, count] : c.sequences)
            input.addSequence("s", UNNAMED_SAMPLE, bases, 0, static_cast<int>(std::string(bases).size()), count,
                              false);
        // Starts with a junk entry, so the test fails if results are appended instead of replacing
        // it.
        std::vector<HapCoverInfo> out{{9, 9, 9, 9, 9}};
        evaluateHaps(input, c.haplotypes, out);
        EXPECT_EQ(text(out), c.expected) << c.name;
    }
}

TEST(HaplotypeCoverage, UsesOnlyTheUsedRangeOfEachSequence)
{
    GraphSequenceSet input(1, 0);
    // The range [2,6) is ACGT; the full text with its Ns occurs in neither haplotype.
    input.addSequence("s", UNNAMED_SAMPLE, "NNACGTNN", 2, 6, 2, false);
    std::vector<HapCoverInfo> out;
    evaluateHaps(input, {"TTACGTTT", "GGGG"}, out);
    EXPECT_EQ(text(out), "{0,2,2,2,2}{1,0,0,0,2}");
}

} // namespace
