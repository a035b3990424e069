#ifndef VARIANT_ALGO_VCALL_BASELIKELIHOODTABLE_H
#define VARIANT_ALGO_VCALL_BASELIKELIHOODTABLE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>

// Base index of a byte: 'A' 0, 'C' 1, 'G' 2, 'T' 3, anything else 4.
extern const std::array<uint8_t, 256> kBaseIndex;
// The one-letter allele of each base index.
extern const char kBaseChars[5];

// The pile-up genotyper's whole base model, computed once per run: for every
// base quality and observed base, the log10 likelihood of every genotype of
// one sample over the four bases; for ploidy 2 also of two overlapping mates
// read together. An entry holds width() doubles, the genotypes in VCF order
// over A, C, G, T (for ploidy 2: AA AC CC AG CG GG AT CT GT TT) and a zero
// pad to an even width, so that a pile-up step is one lookup and a vector
// add on 16-byte aligned pairs. Read-only once built; shared by all engines.
class BaseLikelihoodTable {
public:
    // Genotypes of one sample over four bases, C(ploidy + 3, 3); -1 when that
    // exceeds INT32_MAX.
    static int64_t genotypeCount(int ploidy);

    // Fills the table for a ploidy of at least 1; a table too large to
    // allocate throws RuntimeError.
    void init(int ploidy);

    int ploidy() const { return ploidy_; }
    // Genotypes per entry, rounded up to even.
    int width() const { return width_; }

    // A base of quality q (0-255) read as base index b (0-3). Quality 0
    // carries no weight: its entry is all zeros.
    const double* single(int q, int b) const { return entry(singleIndex(q, b)); }
    // Ploidy 2 only: two mates reading one position, as (quality, base) of
    // the first and of the second; a mate of quality 0 adds nothing.
    const double* pair(int q1, int q2, int b1, int b2) const { return entry(pairIndex(q1, q2, b1, b2)); }

private:
    struct Free {
        void operator()(double* p) const { std::free(p); }
    };
    static constexpr size_t kSingleEntries = 256 * 4;
    // Swapping the mates gives the same entry, so only q1 <= q2 is stored.
    static constexpr size_t kPairEntries = 256 * 257 / 2 * 16;

    static size_t singleIndex(int q, int b) { return static_cast<size_t>(q) * 4 + static_cast<size_t>(b); }
    static size_t pairIndex(int q1, int q2, int b1, int b2)
    {
        if (q1 > q2) {
            std::swap(q1, q2);
            std::swap(b1, b2);
        }
        // Rows q1 of 256 - q1 entries each.
        const size_t row = static_cast<size_t>(q1) * 256 - static_cast<size_t>(q1) * static_cast<size_t>(q1 - 1) / 2;
        return kSingleEntries + ((row + static_cast<size_t>(q2 - q1)) * 4 + static_cast<size_t>(b1)) * 4 +
               static_cast<size_t>(b2);
    }
    double* entry(size_t k) const { return block_.get() + k * static_cast<size_t>(width_); }

    int ploidy_ = 0;
    int width_ = 0;
    std::unique_ptr<double, Free> block_;
};

#endif
