/*
 * Measures how much of the input each haplotype contains verbatim and ranks the haplotypes so that
 * redundant ones fall behind. A first pass fills a haplotype-by-sequence table and counts the
 * holders of each sequence. The rounds that follow strip the weakest haplotype, pass on support
 * that has one holder left, and record the figures in order of removal. Reversing that order and
 * summing gives the final ranking.
 */
#include "algo/assembler/HaplotypeCoverage.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "algo/assembler/GraphSequenceSet.h"
#include "base/Assert.h"

void evaluateHaps(const GraphSequenceSet& input, const std::vector<const char*>& haplotypeBases,
                  std::vector<HapCoverInfo>& orderedHapCoverInfo)
{
    orderedHapCoverInfo.clear();
    const int nHap = static_cast<int>(haplotypeBases.size());
    const int nR = static_cast<int>(input.entries.size());
    VASSERT(nHap >= 1);
    std::vector<std::string_view> haps;
    haps.reserve(haplotypeBases.size());
    for (const char* h : haplotypeBases)
        haps.emplace_back(h, std::strlen(h));

    std::vector<int32_t> matrix(static_cast<size_t>(nHap) * nR, 0);
    // A zero cell means the haplotype does not hold the sequence; onlyHolder and the removal
    // rounds rely on that.
    auto cell = [&](int h, int r) -> int32_t& { return matrix[static_cast<size_t>(h) * nR + r]; };
    std::vector<int> readCovCnt(nR, 0);
    std::vector<int32_t> oCover(nHap, 0), distinct(nHap, 0);
    for (int r = 0; r < nR; ++r) {
        const GraphSequence& s = input.entries[r].sequence;
        const std::string_view read(s.bases + s.start, static_cast<size_t>(s.stop - s.start));
        for (int h = 0; h < nHap; ++h) {
            if (haps[h].find(read) != std::string_view::npos) {
                cell(h, r) = s.count;
                ++readCovCnt[r];
                oCover[h] += s.count;
            }
        }
    }
    auto onlyHolder = [&](int r, const std::vector<char>& removed) {
        for (int h = 0; h < nHap; ++h)
            if (!removed[h] && cell(h, r) != 0)
                return h;
        return -1;
    };
    std::vector<char> removed(nHap, 0);
    for (int r = 0; r < nR; ++r)
        if (readCovCnt[r] == 1) {
            const int h = onlyHolder(r, removed);
            distinct[h] += cell(h, r);
        }
    // Kept aside because the rounds below raise distinct as haplotypes drop out.
    const std::vector<int32_t> oDistinct = distinct;

    for (int round = 0; round < nHap; ++round) {
        int worst_iH = -1;
        for (int h = 0; h < nHap; ++h) {
            if (removed[h])
                continue;
            // Ties go to the smaller total support, then to the lower index.
            if (worst_iH < 0 || distinct[h] < distinct[worst_iH] ||
                (distinct[h] == distinct[worst_iH] && oCover[h] < oCover[worst_iH]))
                worst_iH = h;
        }
        VASSERT(worst_iH >= 0);
        removed[worst_iH] = 1;
        orderedHapCoverInfo.push_back({worst_iH, oCover[worst_iH], oDistinct[worst_iH], distinct[worst_iH], 0});
        for (int r = 0; r < nR; ++r) {
            if (cell(worst_iH, r) == 0)
                continue;
            // Two identical haplotypes sharing a sequence of count 5 both start with distinct 0.
            // The first is removed with 0, the second then inherits the 5 and ranks ahead. The
            // removed flag must already be set, or onlyHolder could return the haplotype just
            // dropped.
            if (--readCovCnt[r] == 1) {
                const int h = onlyHolder(r, removed);
                distinct[h] += cell(h, r);
            }
        }
    }
    VASSERT((int)orderedHapCoverInfo.size() == nHap);
    for (int iR = 0; iR < nR; ++iR)
        VASSERT(readCovCnt[iR] < 2);
    std::reverse(orderedHapCoverInfo.begin(), orderedHapCoverInfo.end());
    int32_t cover = 0;
    for (HapCoverInfo& info : orderedHapCoverInfo) {
        cover += info.p_distinct;
        info.p_cover = cover;
    }
}
