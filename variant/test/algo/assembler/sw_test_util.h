#ifndef VARIANT_TEST_ALGO_ASSEMBLER_SW_TEST_UTIL_H
#define VARIANT_TEST_ALGO_ASSEMBLER_SW_TEST_UTIL_H

// Helpers for the Smith-Waterman tests: running one engine, random
// sequences, and a textbook affine-gap score to check the engines against.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/assembler/CigarUtils.h"
#include "algo/assembler/SWEngines.h"
#include "algo/assembler/smithwaterman.h"

namespace swtest {

using namespace SMITHWATERMAN;

struct Outcome {
    std::string cigar;
    int32_t score, offset, refEnd, altEnd;
    bool operator==(const Outcome& o) const
    {
        return cigar == o.cigar && score == o.score && offset == o.offset && refEnd == o.refEnd &&
               altEnd == o.altEnd;
    }
};

inline std::string show(const Outcome& o)
{
    return o.cigar + " score=" + std::to_string(o.score) + " offset=" + std::to_string(o.offset) +
           " refEnd=" + std::to_string(o.refEnd) + " altEnd=" + std::to_string(o.altEnd);
}

inline SWParameters params(int32_t match, int32_t mismatch, int32_t open, int32_t extend)
{
    SWParameters p;
    p.w_match = match, p.w_mismatch = mismatch, p.w_open = open, p.w_extend = extend;
    return p;
}

inline Outcome run(SWEngine& e, const std::string& ref, const std::string& alt, const SWParameters& p,
                   int32_t mode)
{
    Cigar cigar;
    SWResult r;
    r.cigar = &cigar;
    e.align(r, ref.data(), static_cast<int32_t>(ref.size()), alt.data(), static_cast<int32_t>(alt.size()), &p,
            mode);
    return {cigarOpsToString(cigar), r.score, r.offset, r.refEnd, r.altEnd};
}

inline const char* const kScalarEngines[] = {"orig", "base-ra", "base-ar"};
inline const char* const kModeNames[] = {"clip", "global", "anchor_start", "overhang_match", "local"};

inline std::string randomBases(std::mt19937& rng, size_t n, bool withN = false)
{
    const char* letters = withN ? "ACGTN" : "ACGT";
    std::uniform_int_distribution<int> d(0, withN ? 4 : 3);
    std::string s(n, 'A');
    for (char& c : s)
        c = letters[d(rng)];
    return s;
}

// alt as a copy of ref with a few substitutions and indels, so that
// alignments have long matching runs as assembled haplotypes do.
inline std::string mutate(std::mt19937& rng, const std::string& ref, int edits)
{
    std::string s = ref;
    std::uniform_int_distribution<int> kind(0, 2), len(1, 6);
    for (int e = 0; e < edits && !s.empty(); ++e) {
        std::uniform_int_distribution<size_t> at(0, s.size() - 1);
        const size_t pos = at(rng);
        switch (kind(rng)) {
        case 0:
            s[pos] = "ACGT"[(std::string("ACGT").find(s[pos]) + 1) % 4];
            break;
        case 1:
            s.insert(pos, randomBases(rng, static_cast<size_t>(len(rng))));
            break;
        default:
            if (s.size() > 8)
                s.erase(pos, std::min(s.size() - pos, static_cast<size_t>(len(rng))));
        }
    }
    return s.empty() ? std::string("A") : s;
}

// The optimal score by the textbook recurrences: three matrices, gaps
// opened from H and extended from themselves, minus infinity off the table.
// global: both sequences end to end (leading gaps as gaps); otherwise local
// (floored at 0, best cell anywhere).
inline int64_t textbookScore(const std::string& ref, const std::string& alt, const SWParameters& p, bool global)
{
    const int64_t NEG = INT64_MIN / 4;
    const size_t R = ref.size(), C = alt.size();
    std::vector<std::vector<int64_t>> H(R + 1, std::vector<int64_t>(C + 1, NEG)), I = H, D = H;
    H[0][0] = 0;
    int64_t best = 0;
    for (size_t r = 0; r <= R; ++r)
        for (size_t c = 0; c <= C; ++c) {
            if (r == 0 && c == 0)
                continue;
            if (c > 0)
                I[r][c] = std::max(H[r][c - 1] + p.w_open, I[r][c - 1] + p.w_extend);
            if (r > 0)
                D[r][c] = std::max(H[r - 1][c] + p.w_open, D[r - 1][c] + p.w_extend);
            int64_t h = std::max(I[r][c], D[r][c]);
            if (r > 0 && c > 0)
                h = std::max(h, H[r - 1][c - 1] + (ref[r - 1] == alt[c - 1] ? p.w_match : p.w_mismatch));
            if (!global)
                h = std::max<int64_t>(h, 0);
            H[r][c] = h;
            best = std::max(best, h);
        }
    return global ? H[R][C] : best;
}

// The score a CIGAR earns over ref from offset, overhangs and clips free.
inline int64_t cigarScore(const std::string& cigar, const std::string& ref, const std::string& alt, int offset,
                          const SWParameters& p)
{
    int64_t s = 0;
    int r = offset, a = 0;
    for (CigarOp op : parseCigar(cigar)) {
        const int n = static_cast<int>(cigarOpLength(op));
        switch (cigarOpCode(op)) {
        case 0:
            for (int k = 0; k < n; ++k, ++r, ++a)
                if (r >= 0 && r < static_cast<int>(ref.size()))
                    s += ref[static_cast<size_t>(r)] == alt[static_cast<size_t>(a)] ? p.w_match : p.w_mismatch;
            break;
        case 1:
            s += p.w_open + (n - 1) * p.w_extend, a += n;
            break;
        case 2:
            s += p.w_open + (n - 1) * p.w_extend, r += n;
            break;
        case 4:
            a += n;
            break;
        }
    }
    return s;
}

// Runs a shell command; its standard output, and its wait status in *status.
inline std::string runCommand(const std::string& cmd, int* status)
{
    FILE* f = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    *status = pclose(f);
    return out;
}

} // namespace swtest

#endif
