#ifndef VARIANT_TEST_ALGO_ASSEMBLER_REGION_SIM_H
#define VARIANT_TEST_ALGO_ASSEMBLER_REGION_SIM_H

// Simulated active regions for the assembler tests and benchmark: a random
// reference window, a haplotype with planted events, and reads drawn from
// both with substitution errors. Deterministic for a seed.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/Haplotype.h"
#include "readdata/Read.h"
#include "readdata/ReadClip.h"

namespace asmtest {

// xorshift64: the same numbers on every platform.
struct Rng {
    explicit Rng(uint64_t seed) : state(seed * 2654435761u + 88172645463325252ull) {}
    uint64_t next()
    {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    int below(int n) { return static_cast<int>(next() % static_cast<uint64_t>(n)); }
    double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
    uint64_t state;
};

inline std::string randomBases(Rng& rng, int n)
{
    std::string s;
    for (int i = 0; i < n; ++i)
        s += "ACGT"[rng.below(4)];
    return s;
}

// A base other than b.
inline char otherBase(char b, Rng& rng)
{
    const char* others = b == 'A' ? "CGT" : b == 'C' ? "AGT" : b == 'G' ? "ACT" : "ACG";
    return others[rng.below(3)];
}

// The reference haplotype of a window of bases starting at start on chr1.
inline std::unique_ptr<Haplotype> referenceHaplotype(const std::string& bases, int32_t start)
{
    GenomeLoc loc;
    loc.start = start;
    loc.end = start + static_cast<int>(bases.size());
    loc.contigName = "chr1";
    auto ref = std::make_unique<Haplotype>(bases.data(), bases.size(), loc, true);
    ref->cigar.add(static_cast<uint32_t>(bases.size()), BAM_CMATCH);
    return ref;
}

struct SimRegion {
    std::string ref;
    std::string alt;
    std::deque<std::string> names, bases;
    std::deque<std::vector<uint8_t>> quals;
    std::deque<Read> reads;
    std::vector<ReadClip> clips;

    // A read of the given bases at reference position pos, quality 30.
    void addRead(const std::string& b, uint32_t pos)
    {
        names.push_back("r" + std::to_string(reads.size()));
        bases.push_back(b);
        quals.emplace_back(b.size(), 30);
        Read& r = reads.emplace_back();
        r.name = names.back().c_str();
        r.bases_ = bases.back().data();
        r.quals_ = quals.back().data();
        r.len = static_cast<int32_t>(b.size());
        r.pos = pos;
        r.end = pos + static_cast<uint32_t>(b.size());
        ReadClip c;
        c.read = &r;
        c.qstart = 0;
        c.qstop = r.len;
        c.rstart = pos;
        c.rstop = r.end;
        clips.push_back(c);
    }
};

// The window with a SNP at snpPos and a deletion of delLength bases after
// delPos (delPos itself kept); alt holds both. The deletion cannot move left,
// so its left-aligned place is the planted one.
inline SimRegion plantEvents(Rng& rng, int windowLength, int snpPos, int delPos, int delLength)
{
    SimRegion r;
    r.ref = randomBases(rng, windowLength);
    if (r.ref[delPos] == r.ref[delPos + delLength])
        r.ref[delPos] = otherBase(r.ref[delPos], rng);
    r.alt = r.ref;
    r.alt[snpPos] = otherBase(r.ref[snpPos], rng);
    r.alt.erase(static_cast<size_t>(delPos + 1), static_cast<size_t>(delLength));
    return r;
}

// Reads of readLength from hap, one every step bases from its start.
inline void tileReads(SimRegion& r, const std::string& hap, int readLength, int step)
{
    for (int start = 0; start + readLength <= static_cast<int>(hap.size()); start += step)
        r.addRead(hap.substr(static_cast<size_t>(start), static_cast<size_t>(readLength)),
                  static_cast<uint32_t>(start));
}

// Reads of readLength at random starts to the given depth, a fraction from
// alt and the rest from ref, each base wrong with probability errorRate.
inline void sampleReads(SimRegion& r, Rng& rng, int readLength, double depth, double altFraction, double errorRate)
{
    const int n = static_cast<int>(depth * static_cast<double>(r.ref.size()) / readLength + 0.5);
    for (int i = 0; i < n; ++i) {
        const std::string& hap = rng.unit() < altFraction ? r.alt : r.ref;
        const int start = rng.below(static_cast<int>(hap.size()) - readLength + 1);
        std::string b = hap.substr(static_cast<size_t>(start), static_cast<size_t>(readLength));
        for (char& c : b)
            if (rng.unit() < errorRate)
                c = otherBase(c, rng);
        r.addRead(b, static_cast<uint32_t>(start));
    }
}

} // namespace asmtest

#endif
