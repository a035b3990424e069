// Matching breakends: the inserted bases of one breakend reappear, reverse
// complemented, in the aligned part of its partner's haplotype. A seed next
// to the anchor is searched near the partner's anchor (Knuth-Morris-Pratt);
// a find counts when both haplotypes agree over their whole overlap on that
// diagonal. The best joins by overlap then pair the breakends greedily.
#include <algorithm>
#include <cstdio>
#include <future>

#include "algo/assembler/CigarUtils.h"
#include "algo/sv/SVSolver.h"
#include "base/Assert.h"
#include "base/coop.h"
#include "readdata/bam_record.h"

namespace {

// Failure table of pattern: fail[i] is the length of the longest proper
// border of pattern[0, i].
void buildFailure(const std::string& pattern, std::vector<int32_t>& fail)
{
    fail.assign(pattern.size(), 0);
    int32_t k = 0;
    for (size_t i = 1; i < pattern.size(); ++i) {
        while (k > 0 && pattern[i] != pattern[static_cast<size_t>(k)])
            k = fail[static_cast<size_t>(k) - 1];
        if (pattern[i] == pattern[static_cast<size_t>(k)])
            ++k;
        fail[i] = k;
    }
}

// Calls found(p) for every start p in [lo, hi - |pattern|] where pattern
// occurs in text[lo, hi), left to right, overlapping finds included; found
// returns false to stop. An empty pattern occurs at every start.
template <class Found>
void findAll(const std::string& text, int64_t lo, int64_t hi, const std::string& pattern,
             const std::vector<int32_t>& fail, Found&& found)
{
    const int64_t m = static_cast<int64_t>(pattern.size());
    if (m == 0) {
        for (int64_t p = lo; p <= hi; ++p)
            if (!found(p))
                return;
        return;
    }
    int64_t k = 0;
    for (int64_t i = lo; i < hi; ++i) {
        const char c = text[static_cast<size_t>(i)];
        while (k > 0 && c != pattern[static_cast<size_t>(k)])
            k = fail[static_cast<size_t>(k) - 1];
        if (c == pattern[static_cast<size_t>(k)])
            ++k;
        if (k == m) {
            if (!found(i + 1 - m))
                return;
            k = fail[static_cast<size_t>(k) - 1];
        }
    }
}

} // namespace

int32_t SVSolver::referenceOffset(const Breakend& b, int32_t n)
{
    if (n <= 0)
        return 0;
    const Cigar ops = parseCigar(b.cigar);
    int64_t left = n;
    int64_t result = 0;
    const size_t count = ops.size();
    // From the junction end outward, leaving out the operation there.
    for (size_t j = 1; j < count; ++j) {
        const CigarOp op = b.side == 0 ? ops[j] : ops[count - 1 - j];
        const int64_t len = cigarOpLength(op);
        const uint32_t code = cigarOpCode(op);
        if (left < len && cigarConsumesRead(code)) {
            if (cigarConsumesRef(code))
                result += left;
            break;
        }
        if (cigarConsumesRead(code))
            left -= len;
        if (cigarConsumesRef(code))
            result += len;
    }
    const int32_t r = static_cast<int32_t>(std::min<int64_t>(result, INT32_MAX));
    return b.side == 0 ? r : -r;
}

void SVSolver::solveChunk(std::vector<Adjacency>& out, BreakendMap::const_iterator first,
                          BreakendMap::const_iterator last) const
{
    const int64_t seedLen = std::min(param.minMatch, param.maxSeedLength);
    std::string pattern;
    std::vector<int32_t> fail;
    for (auto it1 = first; it1 != last; ++it1) {
        const Breakend& b1 = it1->first;
        const int64_t hap1 = static_cast<int64_t>(b1.hap.size());
        VASSERT_TEXT(hap1 >= seedLen, "b1.hap.size() >= seed_len");
        const int64_t ins1 = b1.ins();
        const int64_t seedStart = std::max<int64_t>(0, ins1 - seedLen);
        const int64_t seedEnd = seedStart + seedLen;
        const int64_t lack = std::max<int64_t>(0, seedLen - ins1);
        pattern.assign(b1.hap, static_cast<size_t>(seedStart), static_cast<size_t>(seedLen));
        std::reverse(pattern.begin(), pattern.end());
        for (char& c : pattern)
            c = bam_complement_base(c);
        buildFailure(pattern, fail);

        const int64_t tail1 = hap1 - seedEnd;
        for (auto it2 = it1; it2 != breakends.end(); ++it2) {
            const Breakend& b2 = it2->first;
            const std::string& h2 = b2.hap;
            const int64_t hap2 = static_cast<int64_t>(h2.size());
            const int64_t ins2 = b2.ins();
            const int64_t lo = std::max<int64_t>(0, std::max<int64_t>(0, ins2 - param.maxInsertion) - lack);
            const int64_t hi =
                std::min(hap2, std::max<int64_t>(0, std::min(hap2, ins2 + param.maxOverlap) - lack) + seedLen);
            if (hi - lo < seedLen)
                continue;
            findAll(h2, lo, hi, pattern, fail, [&](int64_t p) {
                const int64_t delta = p - tail1;
                const int64_t start2 = std::max<int64_t>(0, delta);
                const int64_t len1 = hap1 + std::min<int64_t>(0, delta);
                // Position start2 + k of b2 faces len1 - 1 - k of b1.
                int64_t k = 0;
                while (start2 + k < hap2 && len1 - 1 - k >= 0 &&
                       h2[static_cast<size_t>(start2 + k)] ==
                           bam_complement_base(b1.hap[static_cast<size_t>(len1 - 1 - k)]))
                    ++k;
                if (start2 + k < hap2 && len1 - 1 - k >= 0)
                    return true; // a mismatch
                const int64_t overlap = std::min(hap2 - start2, len1);
                if (overlap < param.minMatch)
                    return true;
                const int32_t homology = static_cast<int32_t>(start2 + len1 - ins1 - ins2);
                const int32_t offset1 = referenceOffset(b1, homology);
                const int32_t offset2 = referenceOffset(b2, homology);
                // A side R breakend at P joined to a side L one at P + 1
                // only gives the reference back.
                if (b1.chrom == b2.chrom && b1.side != b2.side && offset1 + offset2 == 0 &&
                    int64_t{b1.pos} + offset1 == int64_t{b2.pos} + 2 * b2.side - 1)
                    return false;
                out.push_back({static_cast<int32_t>(overlap), homology, offset1, offset2, &b1, &b2});
                return true;
            });
        }
    }
}

void SVSolver::matchBreakends()
{
    const size_t chunk = static_cast<size_t>(param.chunkSize);
    thread_coop* pool = ctx_->pool;
    if (chunk != 0 && pool && pool->numThreads() > 0 && breakends.size() > chunk) {
        std::vector<std::vector<Adjacency>> results((breakends.size() + chunk - 1) / chunk);
        std::vector<std::future<void>> futures;
        auto first = breakends.cbegin();
        for (auto& result : results) {
            auto last = first;
            for (size_t i = 0; i < chunk && last != breakends.cend(); ++i)
                ++last;
            futures.push_back(pool->submit([this, &result, first, last] { solveChunk(result, first, last); }));
            first = last;
        }
        pool->wait(futures);
        for (auto& result : results)
            adjacencies.insert(adjacencies.end(), result.begin(), result.end());
    } else {
        solveChunk(adjacencies, breakends.cbegin(), breakends.cend());
    }

    const BreakendOrder less;
    std::stable_sort(adjacencies.begin(), adjacencies.end(), [&less](const Adjacency& a, const Adjacency& b) {
        if (a.overlap != b.overlap)
            return a.overlap > b.overlap;
        if (less(*a.b1, *b.b1) || less(*b.b1, *a.b1))
            return less(*a.b1, *b.b1);
        return less(*a.b2, *b.b2);
    });

    for (const Adjacency& a : adjacencies) {
        if (param.dumpMatches)
            std::fprintf(stderr, "%d\t%d\t%s:%u:%c\t%d\t%s:%u:%c\t%d\n", a.overlap, a.homology, a.b1->chrom.c_str(),
                         a.b1->pos + 1, a.b1->side ? 'R' : 'L', a.b1->support, a.b2->chrom.c_str(), a.b2->pos + 1,
                         a.b2->side ? 'R' : 'L', a.b2->support);
        // Keys are never changed: the values are found through them.
        auto it1 = breakends.find(*a.b1);
        auto it2 = breakends.find(*a.b2);
        if (!it1->second && !it2->second) {
            it2->second = &a;
            it1->second = &a;
        }
    }
}
