#include "base/JavaRandom.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(JavaRandom, PinnedDrawsForSeedZero)
{
    JavaUtil::Random r(0);
    EXPECT_DOUBLE_EQ(r.nextDouble(), 0.730967787376657);
    JavaUtil::Random g(0);
    EXPECT_EQ(g.nextGaussian(), 0.8025330637390305);
    EXPECT_EQ(g.nextGaussian(), -0.9015460884175122);
}

// The second deviate of a polar step costs no generator steps.
TEST(JavaRandom, SecondGaussianIsCached)
{
    JavaUtil::Random a(7), b(7);
    a.nextGaussian();
    b.nextGaussian();
    b.nextGaussian();
    EXPECT_EQ(a.next(32), b.next(32));
}

TEST(JavaRandom, NextIntBoundsAndSteps)
{
    JavaUtil::Random a(3), b(3);
    EXPECT_EQ(a.nextInt(1), 0); // one step
    b.next(31);
    EXPECT_EQ(a.next(32), b.next(32));
    EXPECT_EQ(a.nextInt(0), 0);

    // Three draws each, computed independently of this code; 2^30 + 1
    // rejects about half of its raw draws.
    struct Case {
        int64_t seed;
        int32_t n;
        int32_t want[3];
    } cases[] = {
        {0, 10, {0, 8, 9}},
        {0, 16, {11, 13, 3}},
        {42, 100, {30, 63, 48}},
        {42, 1 << 20, {762905, 57320, 716411}},
        {5, (1 << 30) + 1, {379250092, 189533474, 1049914506}},
        {123, 1000000007, {553004775, 509477450, 647624789}},
    };
    for (const auto& c : cases) {
        JavaUtil::Random r(c.seed);
        for (int32_t w : c.want)
            EXPECT_EQ(r.nextInt(c.n), w) << c.seed << " " << c.n;
    }
}

TEST(JavaRandom, NegativeBoundStops)
{
    JavaUtil::Random r(1);
    EXPECT_DEATH(r.nextInt(-1), "n >= 0");
}

TEST(JavaRandom, NextLongIsTwoWords)
{
    JavaUtil::Random a(11), b(11);
    const int64_t hi = b.next(32), lo = b.next(32);
    EXPECT_EQ(a.nextLong(), static_cast<int64_t>(static_cast<uint64_t>(hi) << 32) + lo);
}

TEST(JavaRandom, ChunkSeedFormula)
{
    // d XOR (k + 0x9E3779B9 + (d << 6) + (d >> 2)) in 32-bit arithmetic, sign-extended.
    EXPECT_EQ(JavaUtil::chunkSeed(0, 0), static_cast<int32_t>(0x9E3779B9u));
    EXPECT_EQ(JavaUtil::chunkSeed(1, 2), static_cast<int32_t>(1u ^ (2 + 0x9E3779B9u + 64 + 0)));
    EXPECT_LT(JavaUtil::chunkSeed(1, 2), 0); // sign-extended
    // A negative draw shifts in ones from the right shift.
    const int32_t d = -8;
    const uint32_t mix = 5u + 0x9E3779B9u + (static_cast<uint32_t>(d) << 6) + static_cast<uint32_t>(-2);
    EXPECT_EQ(JavaUtil::chunkSeed(d, 5), static_cast<int32_t>(static_cast<uint32_t>(d) ^ mix));
}

TEST(JavaRandom, RandomSeedReadsTheDevice)
{
    // Four random bytes: two reads agree with odds 2^-32.
    EXPECT_NE(JavaUtil::randomSeed(), JavaUtil::randomSeed());
}

} // namespace
