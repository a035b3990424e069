#include "algo/vcall/BaseLikelihoodTable.h"

#include <sys/mman.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <vector>

#include "algo/vcall/AlleleCount.h"
#include "base/Assert.h"
#include "base/Exception.h"
#include "base/errmsg.h"
#include "base/log10_tables.h"

namespace {

constexpr std::array<uint8_t, 256> makeBaseIndex()
{
    std::array<uint8_t, 256> t{};
    for (auto& v : t)
        v = 4;
    t['A'] = 0;
    t['C'] = 1;
    t['G'] = 2;
    t['T'] = 3;
    return t;
}

constexpr size_t kHugePage = size_t{2} << 20;

// Chance that the sequenced fragment carries another base than the
// chromosome: diploid callers allow for library errors, the others do not.
constexpr double kPcrErrorRate = 1e-4;

// What one sample's four-base mixture gives each genotype: log10 of the
// copy-weighted base probabilities over the ploidy, as the entry's values.
struct EntryFiller {
    std::vector<std::array<int, 4>> genotypes;
    double log10Ploidy;
    double frag[4][4]; // P(fragment base x | chromosome base a), [a][x]

    explicit EntryFiller(int ploidy) : log10Ploidy(std::log10(static_cast<double>(ploidy)))
    {
        AlleleCount ac;
        for (ac.init(3, ploidy); ac.index >= 0; ac.next())
            genotypes.push_back({ac.counts[0], ac.counts[1], ac.counts[2], ac.counts[3]});
        for (int a = 0; a < 4; a++)
            for (int x = 0; x < 4; x++)
                frag[a][x] = ploidy == 2 ? (a == x ? 1 - kPcrErrorRate : kPcrErrorRate / 3) : (a == x ? 1.0 : 0.0);
    }

    // obs[x]: probability of what was read given fragment base x.
    void fill(double* entry, const double obs[4]) const
    {
        double p[4];
        for (int a = 0; a < 4; a++) {
            double s = 0;
            for (int x = 0; x < 4; x++)
                s += frag[a][x] * obs[x];
            p[a] = s;
        }
        size_t g = 0;
        for (const auto& n : genotypes) {
            const double mix = n[0] * p[0] + n[1] * p[1] + n[2] * p[2] + n[3] * p[3];
            entry[g++] = std::log10(mix) - log10Ploidy;
        }
        if (g % 2)
            entry[g] = 0;
    }
};

// P(read base b | fragment base x) at quality q >= 1.
void observation(int q, int b, double obs[4])
{
    const double e = pow10_d(-q / 10.0);
    for (int x = 0; x < 4; x++)
        obs[x] = x == b ? 1 - e : e / 3;
}

[[noreturn]] void outOfMemory(int ploidy)
{
    throw RuntimeError(
        ERRMSG_FORMAT("Out of memory for the base likelihood table of ploidy %d", ploidy));
}

} // namespace

const std::array<uint8_t, 256> kBaseIndex = makeBaseIndex();
const char kBaseChars[5] = "ACGT";

int64_t BaseLikelihoodTable::genotypeCount(int ploidy)
{
    // C(p + 3, 3) built up one factor at a time, each step a whole number.
    const int64_t p = ploidy;
    if (p < 0 || p > 4096)
        return p < 0 ? 0 : -1;
    const int64_t c = (p + 1) * (p + 2) / 2 * (p + 3) / 3;
    return c > INT32_MAX ? -1 : c;
}

void BaseLikelihoodTable::init(int ploidy)
{
    VASSERT(ploidy >= 1);
    const int64_t count = genotypeCount(ploidy);
    if (count < 0)
        outOfMemory(ploidy);
    const size_t width = static_cast<size_t>((count + 1) / 2 * 2);
    const size_t entries = kSingleEntries + (ploidy == 2 ? kPairEntries : 0);
    if (width > SIZE_MAX / sizeof(double) / entries)
        outOfMemory(ploidy);
    block_.reset();
    // The diploid table is 40 MB written once: on huge pages it takes a
    // fraction of the page faults.
    const size_t bytes = (entries * width * sizeof(double) + kHugePage - 1) / kHugePage * kHugePage;
    block_.reset(static_cast<double*>(std::aligned_alloc(kHugePage, bytes)));
    if (!block_)
        outOfMemory(ploidy);
    madvise(block_.get(), bytes, MADV_HUGEPAGE);
    ploidy_ = ploidy;
    width_ = static_cast<int>(width);

    const EntryFiller filler(ploidy);
    double obs[4][256][4]; // [b][q][x]
    for (int b = 0; b < 4; b++)
        for (int q = 1; q < 256; q++)
            observation(q, b, obs[b][q]);

    std::fill_n(entry(singleIndex(0, 0)), 4 * width, 0.0);
    for (int q = 1; q < 256; q++)
        for (int b = 0; b < 4; b++)
            filler.fill(entry(singleIndex(q, b)), obs[b][q]);
    if (ploidy != 2)
        return;

    // Swapping the mates swaps two factors of one product: each entry with
    // q1 <= q2 also serves its mirror image exactly.
    for (int q1 = 0; q1 < 256; q1++) {
        for (int q2 = q1; q2 < 256; q2++) {
            for (int b1 = 0; b1 < 4; b1++) {
                for (int b2 = 0; b2 < 4; b2++) {
                    double* e = entry(pairIndex(q1, q2, b1, b2));
                    if (q1 == 0) {
                        std::memcpy(e, single(q2, b2), width * sizeof(double));
                    } else {
                        double both[4];
                        for (int x = 0; x < 4; x++)
                            both[x] = obs[b1][q1][x] * obs[b2][q2][x];
                        filler.fill(e, both);
                    }
                }
            }
        }
    }
}
