#ifndef VARIANT_BASE_MTRANDOM_H
#define VARIANT_BASE_MTRANDOM_H

#include <cstdint>

// Mersenne Twister (MT19937) giving doubles in (0, 1), with the state filled
// from the seed by a linear congruential scramble. Callers depend on the
// exact sequence. Not thread-safe: one user at a time.
class MTRandom {
public:
    explicit MTRandom(int seed);
    virtual ~MTRandom();

    // Refills the state from seed, or from the stored seed when seed is -1.
    // The position is kept, so the draws go on from it over the new words.
    void seed(int seed);

    // The next draw: a tempered 32-bit output y as y * 2^-32, never 0.
    double genrand();

private:
    static constexpr uint32_t kN = 624;

    void fill();

    uint32_t mag01_[2] = {0, 0x9908B0DF};
    uint32_t mt_[kN];
    uint32_t mti_;
    int32_t seed_;
};

#endif
