#ifndef VARIANT_TEST_ALGO_SV_BREAKEND_FIXTURE_H
#define VARIANT_TEST_ALGO_SV_BREAKEND_FIXTURE_H

#include <cstdint>
#include <random>
#include <string>

#include "algo/sv/SVSolver.h"

// Single breakends made from a junction of known sequence, for the solver's
// tests.
namespace svtest {

inline std::string randomBases(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::string s(n, 'A');
    for (char& c : s)
        c = "ACGT"[rng() % 4];
    return s;
}

inline std::string revcomp(const std::string& s)
{
    return reverseComplementIupac(s);
}

// Two single breakends of one junction: x of side R whose aligned part is
// left (40 bases ending in 'A'), y of side L whose aligned part is right
// (40 bases starting with 'C'), and novel bases between them. x has insX
// inserted bases (those after the junction), y has insY (those before it).
// Positions are 0-based; both CIGARs are "40M".
struct Junction {
    std::string left, novel, right;
    SVSolver::Breakend x, y;
};

inline Junction junction(uint32_t seed, const std::string& novel, size_t insX, size_t insY,
                         const std::string& xChrom, uint32_t xPos, const std::string& yChrom, uint32_t yPos)
{
    Junction j;
    j.left = randomBases(39, seed) + "A";
    j.novel = novel;
    j.right = "C" + randomBases(39, seed + 1000);
    const std::string after = novel + j.right;
    const std::string before = j.left + novel;
    j.x.chrom = xChrom;
    j.x.pos = xPos;
    j.x.end = xPos + 1;
    j.x.alt = "A" + after.substr(0, insX) + ".";
    j.x.hap = revcomp(j.left + after.substr(0, insX));
    j.x.cigar = "40M";
    j.x.side = 1;
    j.x.support = 5;
    j.y.chrom = yChrom;
    j.y.pos = yPos;
    j.y.end = yPos + 1;
    j.y.alt = "." + before.substr(before.size() - insY) + "C";
    j.y.hap = before.substr(before.size() - insY) + j.right;
    j.y.cigar = "40M";
    j.y.side = 0;
    j.y.support = 5;
    return j;
}

} // namespace svtest

#endif
