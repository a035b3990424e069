#ifndef VARIANT_BASE_JAVARANDOM_H
#define VARIANT_BASE_JAVARANDOM_H

#include <cstdint>

namespace JavaUtil {

// The 48-bit linear congruential generator of java.util.Random: the same
// seed gives the same draws on every machine, so sampled statistics are
// reproducible bit for bit.
class Random {
public:
    explicit Random(int64_t seed) { setSeed(seed); }

    void setSeed(int64_t seed) { state_ = (static_cast<uint64_t>(seed) ^ kMultiplier) & kMask; }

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

private:
    static constexpr uint64_t kMultiplier = 0x5DEECE66DULL;
    static constexpr uint64_t kAddend = 0xBULL;
    static constexpr uint64_t kMask = (1ULL << 48) - 1;

    uint64_t state_ = 0;
};

} // namespace JavaUtil

#endif
