/*
 * Checks a fixed-size buffer that hands out 16-byte aligned pieces one after another, returns null
 * when a request does not fit, and takes everything back at once on reset.
 */
#include "readdata/ReadSlab.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

TEST(ReadSlab, HandsOutAlignedBytesUntilFullAndTakesThemBackWhole)
{
    ReadSlab slab(4096);
    auto* a = static_cast<uint8_t*>(slab.allocate(1));
    auto* b = static_cast<uint8_t*>(slab.allocate(17));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 16, 0u);
    EXPECT_EQ(b - a, 16);
    // Each size is rounded up to a multiple of 16: 1 takes 16 and 17 takes 32, 48 in all.
    EXPECT_EQ(slab.used(), 48u);
    std::memset(b, 0xab, 17);
    EXPECT_TRUE(slab.contains(a));
    EXPECT_TRUE(slab.contains(b + 16));
    int elsewhere = 0;
    EXPECT_FALSE(slab.contains(&elsewhere));

    EXPECT_EQ(slab.allocate(4096 - 47), nullptr); // one byte more than is left
    EXPECT_NE(slab.allocate(4096 - 48), nullptr);
    EXPECT_EQ(slab.allocate(1), nullptr);
    EXPECT_EQ(slab.allocate(SIZE_MAX), nullptr); // the rounding must not wrap

    slab.reset();
    EXPECT_EQ(slab.used(), 0u);
    EXPECT_EQ(slab.allocate(1), a); // the same pages serve the next batch
}

TEST(ReadSlab, WithoutRoomHandsOutNothing)
{
    ReadSlab slab(0);
    EXPECT_EQ(slab.allocate(1), nullptr);
    // A slab without room claims no address as its own.
    EXPECT_FALSE(slab.contains(&slab));
}

} // namespace
