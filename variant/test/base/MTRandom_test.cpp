#include "base/MTRandom.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>

namespace {

// Sequences cross-checked against an independent MT19937 given the same
// scrambled state.
TEST(MTRandom, SeedPinsTheSequence)
{
    MTRandom r(25);
    const double first[] = {0.4161184262484312, 0.6947636536788195, 0.1488006366416812, 0.8973850468173623,
                            0.12439208407886326};
    for (double expect : first)
        EXPECT_EQ(r.genrand(), expect);
    double d = 0;
    for (int i = 5; i <= 700; ++i)
        d = r.genrand();
    EXPECT_EQ(d, 0.7789535694755614); // draw 700: after one regeneration
    for (int i = 701; i <= 1299; ++i)
        d = r.genrand();
    EXPECT_EQ(d, 0.9103205774445087); // draw 1299: after two

    EXPECT_EQ(MTRandom(-7).genrand(), 0.32649485557340086);
}

TEST(MTRandom, ReseedKeepsThePosition)
{
    MTRandom fresh(25), reseeded(25);
    reseeded.seed(-1); // right after construction: no change
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(reseeded.genrand(), fresh.genrand());

    // After 10 draws a re-seed goes on at word 10 of the refilled (not yet
    // regenerated) state.
    MTRandom r(25);
    for (int i = 0; i < 10; ++i)
        r.genrand();
    r.seed(-1);
    EXPECT_EQ(r.genrand(), 0.4309412974398583);
    EXPECT_EQ(r.genrand(), 0.8510034908540547);

    MTRandom s(25);
    for (int i = 0; i < 10; ++i)
        s.genrand();
    s.seed(99);
    EXPECT_EQ(s.genrand(), 0.5065037913154811);

    // -1 reuses the last seed given, not the first.
    MTRandom a(5), b(99);
    a.seed(99);
    a.seed(-1);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(a.genrand(), b.genrand());
}

TEST(MTRandom, ZeroOutputIsNeverReturned)
{
    // The scramble of this seed puts 0 in state word 1; after one draw and a
    // re-seed that word is tempered next, and tempering keeps 0 at 0.
    MTRandom r(1815982447);
    r.genrand();
    r.seed(-1);
    const double d = r.genrand();
    EXPECT_EQ(d, 1.1641532185403984e-10);
    EXPECT_EQ(std::bit_cast<uint64_t>(d), 0x3DE00000000FFFFFull);
}

} // namespace
