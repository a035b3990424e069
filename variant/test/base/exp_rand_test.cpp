#include "base/exp_rand.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

// Values from an independent transcription of the method and of the 48-bit
// generator.
TEST(ExpRand, PinnedVariatesAndStates)
{
    exp_rand_init();
    exp_rand_init(); // a second call changes nothing
    struct Case {
        uint64_t start;
        double expect[3];
        uint64_t end;
    };
    const Case cases[] = {
        {0x1234ABCD330E, {1.2790062909442526, 1.106491590418138, 0.9679182681127568}, 0xe2ecf94aeffc},
        {0, {24.269192152117597, 3.1047807505918708, 1.1515561377630124}, 0x17617168255e},
        {42, {5.830830707157893, 2.059637926777725, 0.26815049687871584}, 0x9d001ed5e980},
    };
    for (const Case& c : cases) {
        uint64_t state = c.start;
        for (double expect : c.expect)
            EXPECT_EQ(exp_rand(1.0, &state), expect);
        EXPECT_EQ(state, c.end);
    }
}

TEST(ExpRand, ScaleAndRepeatability)
{
    uint64_t a = 87, b = 87; // 87 goes through the table search
    const double unit = exp_rand(1.0, &a);
    EXPECT_EQ(exp_rand(2.5, &b), 2.5 * unit);
    EXPECT_EQ(a, b);

    uint64_t state = 0x1234ABCD330E;
    double sum = 0;
    for (int i = 0; i < 1000; ++i) {
        const double v = exp_rand(2.5, &state);
        EXPECT_GT(v, 0);
        sum += v;
    }
    EXPECT_NEAR(sum / 1000, 2.5, 0.25);
}

// The state whose next step is 0 draws exactly 0 (both halves of the draw
// are 0). That draw is discarded and the next one used.
TEST(ExpRand, ZeroDrawIsRedrawn)
{
    uint64_t zero = 0x615c0e462aa9, after = 11;
    EXPECT_EQ(exp_rand(1.0, &zero), 6.2473584634031285);
    EXPECT_EQ(exp_rand(1.0, &after), 6.2473584634031285);
    EXPECT_EQ(zero, after);
    EXPECT_EQ(zero, 0xaa8544e593dull);
}

} // namespace
