/*
 * Generates the MT19937 sequence as doubles. fill spreads the seed over the 624 state words;
 * genrand hands out one tempered word per call and recomputes the whole block once mti_ reaches
 * the end.
 */
#include "base/MTRandom.h"

namespace {

constexpr uint32_t kM = 397;
constexpr uint32_t kUpperMask = 0x80000000u;
constexpr uint32_t kLowerMask = 0x7FFFFFFFu;
constexpr uint32_t kScrambleMul = 69069;
constexpr int kScrambleSkip = 51;

} // namespace

// Starting mti_ at kN makes the first genrand regenerate the block, so the raw filled words are
// not drawn directly.
MTRandom::MTRandom(int seed) : mti_(kN), seed_(seed)
{
    fill();
}

MTRandom::~MTRandom() = default;

void MTRandom::seed(int seed)
{
    if (seed != -1)
        seed_ = seed;
    fill();
}

void MTRandom::fill()
{
    uint32_t x = static_cast<uint32_t>(seed_);
    for (int i = 0; i < kScrambleSkip; ++i)
        x = kScrambleMul * x + 1;
    for (uint32_t j = 0; j < kN; ++j) {
        x = kScrambleMul * x + 1;
        mt_[j] = x;
    }
}

double MTRandom::genrand()
{
    if (mti_ >= kN) {
        uint32_t kk = 0;
        for (; kk < kN - kM; ++kk) {
            const uint32_t y = (mt_[kk] & kUpperMask) | (mt_[kk + 1] & kLowerMask);
            mt_[kk] = mt_[kk + kM] ^ (y >> 1) ^ mag01_[y & 1];
        }
        // From kk = 227 the partner word wraps to the front: 227 + 397 - 624 = 0. Those words are
        // already renewed, so the loops must run in this order.
        for (; kk < kN - 1; ++kk) {
            const uint32_t y = (mt_[kk] & kUpperMask) | (mt_[kk + 1] & kLowerMask);
            mt_[kk] = mt_[kk + kM - kN] ^ (y >> 1) ^ mag01_[y & 1];
        }
        const uint32_t y = (mt_[kN - 1] & kUpperMask) | (mt_[0] & kLowerMask);
        mt_[kN - 1] = mt_[kM - 1] ^ (y >> 1) ^ mag01_[y & 1];
        mti_ = 0;
    }
    uint32_t y = mt_[mti_++];
    y ^= y >> 11;
    y ^= (y << 7) & 0x9D2C5680u;
    y ^= (y << 15) & 0xEFC60000u;
    y ^= y >> 18;
    const double r = y * 0x1p-32;
    // An output of 0 maps to just above 2^-33: a draw is never 0.
    return r <= 0 ? 1.1641532185403984e-10 : r;
}
