#ifndef VARIANT_TEST_ALGO_ONCO_SV_SV_TEST_UTIL_H
#define VARIANT_TEST_ALGO_ONCO_SV_SV_TEST_UTIL_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "algo/onco/sv/BreakpointRecord.h"
#include "algo/onco/sv/EventCandidate.h"
#include "algo/onco/sv/SvTables.h"

namespace svtest {

inline std::string randomBases(std::mt19937& rng, int n)
{
    std::string s(static_cast<size_t>(n), 'A');
    for (char& c : s)
        c = "ACGT"[rng() % 4];
    return s;
}

// Packs the letters from base offset on, with no word to spare.
inline std::vector<uint64_t> packAt(const std::string& s, int offset)
{
    const size_t bases = s.size() + static_cast<size_t>(offset);
    std::vector<uint64_t> w((bases + 31) / 32, 0);
    for (size_t i = 0; i < s.size(); ++i) {
        const size_t p = i + static_cast<size_t>(offset);
        const uint64_t code = s[i] == 'A' ? 0 : s[i] == 'C' ? 1 : s[i] == 'G' ? 2 : 3;
        w[p / 32] |= code << (2 * (p % 32));
    }
    return w;
}

// A record at pos holding the two parts (reference strand), with support
// reads of the given total mapping quality.
inline BreakpointRecord makeRecord(SequencePool& pool, char side, uint32_t pos, const std::string& clipped,
                                   const std::string& anchored, uint32_t support = 10, uint32_t mapqSum = 600)
{
    BreakpointRecord r;
    r.side = side;
    r.pos = pos;
    r.endPos = pos + 1;
    r.supportReads = support;
    r.mapqSum = mapqSum;
    packRecordSequence(r, clipped, anchored, pool);
    return r;
}

// The four lists the event tests queue for realignment.
struct CandidateLists {
    std::vector<EventCandidate> inversionSingles;
    std::vector<EventCandidate> inversionPairs;
    std::vector<EventCandidate> delDupSingles;
    std::vector<EventCandidate> delDupPairs;
};

// Sets the sample-column flag of the record writers for one test and puts
// it back.
class SampleColumns {
public:
    explicit SampleColumns(bool single) : saved_(singleSampleOutput) { singleSampleOutput = single; }
    ~SampleColumns() { singleSampleOutput = saved_; }
    SampleColumns(const SampleColumns&) = delete;
    SampleColumns& operator=(const SampleColumns&) = delete;

private:
    bool saved_;
};

// What a writer put into a FILE*.
inline std::string written(const std::function<void(FILE*)>& write)
{
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    try {
        write(f);
    } catch (...) {
        std::fclose(f);
        std::free(buf);
        throw;
    }
    std::fclose(f);
    std::string s(buf, len);
    std::free(buf);
    return s;
}

// Writes counts for positions 1 .. counts.size() in the coverage file layout.
inline void writeCoverage(const std::string& path, const std::vector<uint32_t>& counts)
{
    std::ofstream out(path, std::ios::binary);
    for (uint32_t c : counts) {
        const char b[4] = {char(c & 0xff), char((c >> 8) & 0xff), char((c >> 16) & 0xff), char(c >> 24)};
        out.write(b, 4);
    }
}

} // namespace svtest

#endif
