#ifndef VARIANT_BASE_JAVARANDOM_H
#define VARIANT_BASE_JAVARANDOM_H

#include <cmath>
#include <cstdint>

#include "base/Assert.h"

namespace JavaUtil {

// The 48-bit linear congruential generator of java.util.Random: the same
// seed gives the same draws on every machine, so sampled statistics are
// reproducible bit for bit.
class Random {
public:
    explicit Random(int64_t seed) { setSeed(seed); }

    void setSeed(int64_t seed)
    {
        state_ = (static_cast<uint64_t>(seed) ^ kMultiplier) & kMask;
        haveNextNextGaussian_ = false;
    }

    // The top `bits` bits (1 to 32) of the next state.
    int32_t next(int bits)
    {
        state_ = (state_ * kMultiplier + kAddend) & kMask;
        return static_cast<int32_t>(static_cast<int64_t>(state_) >> (48 - bits));
    }

    // Moves the generator as many steps ahead as that many calls of next
    // would: the step x -> a x + c composed with itself by squaring.
    void advance(uint64_t steps)
    {
        uint64_t a = kMultiplier, c = kAddend;
        uint64_t jumpA = 1, jumpC = 0;
        for (; steps != 0; steps >>= 1) {
            if (steps & 1) {
                jumpA = (jumpA * a) & kMask;
                jumpC = (jumpC * a + c) & kMask;
            }
            c = (c * (a + 1)) & kMask;
            a = (a * a) & kMask;
        }
        state_ = (state_ * jumpA + jumpC) & kMask;
    }

    // Uniform in [0, 1) with 53 random bits.
    double nextDouble()
    {
        const int64_t hi = next(26), lo = next(27);
        return static_cast<double>((hi << 27) + lo) * 0x1.0p-53;
    }

    bool nextBoolean() { return next(1) != 0; }

    // The 48-bit state, for exp_rand: it steps the same recurrence, so its
    // draws continue this generator's sequence.
    uint64_t* state() { return &state_; }

    // Uniform in [0, n); n = 0 gives 0.
    int32_t nextInt(int32_t n)
    {
        VASSERT(n >= 0);
        if ((n & -n) == n) // a power of two, or 0
            return static_cast<int32_t>((static_cast<int64_t>(n) * next(31)) >> 31);
        int32_t b, v;
        do {
            b = next(31);
            v = b % n;
        } while (static_cast<int64_t>(b) - v + (n - 1) > INT32_MAX);
        return v;
    }

    // Two 32-bit draws, high then low.
    int64_t nextLong()
    {
        const int64_t hi = next(32);
        const int64_t lo = next(32);
        return static_cast<int64_t>(static_cast<uint64_t>(hi) << 32) + lo;
    }

    // Standard normal by the polar method; every second call returns the
    // deviate the previous one computed.
    double nextGaussian()
    {
        if (haveNextNextGaussian_) {
            haveNextNextGaussian_ = false;
            return nextNextGaussian_;
        }
        double p, q, s;
        do {
            p = 2 * nextDouble() - 1;
            q = 2 * nextDouble() - 1;
            s = p * p + q * q;
        } while (s >= 1 || s == 0);
        const double f = std::sqrt(-2 * std::log(s) / s);
        nextNextGaussian_ = q * f;
        haveNextNextGaussian_ = true;
        return p * f;
    }

private:
    static constexpr uint64_t kMultiplier = 0x5DEECE66DULL;
    static constexpr uint64_t kAddend = 0xBULL;
    static constexpr uint64_t kMask = (1ULL << 48) - 1;

    uint64_t state_ = 0;
    bool haveNextNextGaussian_ = false;
    double nextNextGaussian_ = 0;
};

// Four bytes of /dev/urandom, for runs that ask for a fresh seed. A device
// that cannot be read is an error: a seed never comes from undefined bytes.
int32_t randomSeed();

// The seed of chunk k's generator when a draw d of the run's generator seeds
// a parallel pass: chunks get distinct, reproducible streams.
inline int64_t chunkSeed(int32_t d, int64_t k)
{
    const uint32_t ud = static_cast<uint32_t>(d);
    const uint32_t mix = static_cast<uint32_t>(k) + 0x9E3779B9u + (ud << 6) + static_cast<uint32_t>(d >> 2);
    return static_cast<int32_t>(ud ^ mix);
}

} // namespace JavaUtil

#endif
