#ifndef VARIANT_TEST_ALGO_VCALL_PHMM_FIXTURE_H
#define VARIANT_TEST_ALGO_VCALL_PHMM_FIXTURE_H

// Reads, candidates and a reference forward algorithm for the pair-HMM tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/vcall/PairHMM.h"
#include "base/cpu_features.h"
#include "readdata/Read.h"
#include "readdata/ReadClip.h"

namespace phmmfix {

// Per-position phred values of a read as an engine receives them.
struct Quals {
    std::vector<uint8_t> base, ins, del, gcp;
};

struct ScoredRead {
    std::string bases;
    Quals quals;
};

inline void setRead(PairHMM::Engine& engine, const ScoredRead& r)
{
    const int n = static_cast<int>(r.bases.size());
    for (int i = 0; i < n; ++i)
        engine.setReadPosition(n, i, r.quals.base[i], r.quals.ins[i], r.quals.del[i], r.quals.gcp[i]);
}

inline const uint8_t* bytes(const std::string& s)
{
    return reinterpret_cast<const uint8_t*>(s.data());
}

inline std::string randomBases(std::mt19937& rng, int n)
{
    std::string s;
    for (int i = 0; i < n; ++i)
        s += "ACGT"[rng() % 4];
    return s;
}

inline Quals randomQuals(std::mt19937& rng, int n)
{
    Quals q;
    for (int i = 0; i < n; ++i) {
        q.base.push_back(static_cast<uint8_t>(6 + rng() % 35));
        q.ins.push_back(static_cast<uint8_t>(10 + rng() % 36));
        q.del.push_back(static_cast<uint8_t>(10 + rng() % 36));
        q.gcp.push_back(static_cast<uint8_t>(rng() % 3 ? 10 : 5 + rng() % 20));
    }
    return q;
}

// A haplotype and variants of it sharing long prefixes and suffixes: SNPs,
// an insertion and a deletion, sorted in byte order as the scorer sorts them.
inline std::vector<std::string> variantFamily(std::mt19937& rng, int length)
{
    const std::string base = randomBases(rng, length);
    std::vector<std::string> out{base};
    for (int v = 0; v < 4; ++v) {
        std::string s = base;
        const size_t at = rng() % s.size();
        switch (v) {
        case 0:
        case 1:
            s[at] = "ACGT"[(std::string("ACGT").find(s[at]) + 1 + rng() % 3) % 4];
            break;
        case 2:
            s.insert(at, randomBases(rng, 1 + static_cast<int>(rng() % 4)));
            break;
        default:
            s.erase(at, std::min<size_t>(1 + rng() % 4, s.size() - 1));
        }
        out.push_back(s);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A read drawn from a candidate, with a few substitutions.
inline ScoredRead readFrom(std::mt19937& rng, const std::string& hap, int length)
{
    length = std::min<int>(length, static_cast<int>(hap.size()));
    const size_t start = rng() % (hap.size() - static_cast<size_t>(length) + 1);
    ScoredRead r{hap.substr(start, static_cast<size_t>(length)), randomQuals(rng, length)};
    for (int e = 0; e < length / 30 + 1; ++e)
        r.bases[rng() % r.bases.size()] = "ACGT"[rng() % 4];
    return r;
}

// The plain forward algorithm in long double over the whole candidate, with
// the engines' conventions: a path starts before any candidate base with
// weight 1/H and ends after the read's last base in a match state, or in an
// insertion, also one past the candidate's last base. log10 P(read | candidate).
inline long double referenceLog10(const ScoredRead& r, const std::string& h)
{
    const int R = static_cast<int>(r.bases.size()), H = static_cast<int>(h.size());
    auto err = [](int q) { return std::pow(10.0L, -q / 10.0L); };
    std::vector<std::vector<long double>> fm(R + 1, std::vector<long double>(H + 1, 0)),
        fx = fm, fy = fm;
    for (int c = 0; c <= H; ++c)
        fy[0][c] = 1;
    for (int k = 1; k <= R; ++k) {
        const int p = k - 1;
        const long double mi = err(r.quals.ins[p]), md = err(r.quals.del[p]), gc = err(r.quals.gcp[p]);
        const long double mm = 1 - (mi + md), im = 1 - gc, e = err(r.quals.base[p]);
        for (int c = 0; c <= H; ++c) {
            fx[k][c] = fx[k - 1][c] * gc + fm[k - 1][c] * mi;
            if (c == H)
                break;
            const bool match = r.bases[p] == h[c] || r.bases[p] == 'N' || h[c] == 'N';
            const long double emit = match ? 1 - e : e / 3;
            fm[k][c + 1] = ((fx[k - 1][c] + fy[k - 1][c]) * im + fm[k - 1][c] * mm) * emit;
            fy[k][c + 1] = fy[k][c] * gc + fm[k][c] * md;
        }
    }
    long double total = fx[R][H];
    for (int c = 0; c < H; ++c)
        total += fm[R][c + 1] + fx[R][c];
    return std::log10(total / H);
}

// The engines this processor can run, of one precision ('d' or 'f').
inline std::vector<std::string> runnableEngines(char precision)
{
    std::vector<std::string> out;
    for (const std::string& name : PairHMM::engineNames()) {
        if (name[0] != precision)
            continue;
        if (name.find("sse") != std::string::npos && !cpuHasSSE41())
            continue;
        if (name.find("avx") != std::string::npos && !cpuHasAVX())
            continue;
        out.push_back(name);
    }
    return out;
}

// A read with its own bases, qualities and, optionally, BI and BD texts.
class TestRead : public Read {
public:
    TestRead(std::string bases, std::vector<uint8_t> quals, uint8_t mapQuality = 60)
        : seq_(std::move(bases)), qual_(std::move(quals))
    {
        name = "read1";
        len = static_cast<int32_t>(seq_.size());
        mapq = mapQuality;
        pos = 1000;
        end = pos + static_cast<uint32_t>(len);
    }
    const char* bases() override { return seq_.c_str(); }
    const uint8_t* quals() override { return qual_.data(); }
    const char* insQuals() override { return bi_.empty() ? nullptr : bi_.c_str(); }
    const char* delQuals() override { return bd_.empty() ? nullptr : bd_.c_str(); }

    std::string seq_;
    std::vector<uint8_t> qual_;
    std::string bi_, bd_;
};

// The whole read as a clip.
inline ReadClip wholeClip(Read* read)
{
    ReadClip c;
    c.read = read;
    c.qstart = 0;
    c.qstop = read->len;
    c.rstart = read->pos;
    c.rstop = read->end;
    return c;
}

inline std::vector<uint8_t> flatQuals(size_t n, uint8_t q)
{
    return std::vector<uint8_t>(n, q);
}

} // namespace phmmfix

#endif
