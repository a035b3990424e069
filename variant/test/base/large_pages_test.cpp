#include "base/large_pages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

bool allZero(const unsigned char* p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (p[i] != 0)
            return false;
    return true;
}

} // namespace

// Mapped areas come zeroed, whatever was mapped and written before; from a
// quarter of a large page up they start on a large page, so that all of
// their pages can be large ones.
TEST(LargePages, MappedAreasAreZeroAndAligned)
{
    const struct {
        size_t bytes;
        bool aligned;
    } cases[] = {
        {1, false},
        {4096, false},
        {kLargePageBytes / 4 - 1, false},
        {kLargePageBytes / 4, true},
        {kLargePageBytes, true},
        {3 * kLargePageBytes + 12345, true},
    };
    for (int round = 0; round < 2; ++round) {
        for (const auto& c : cases) {
            auto* p = static_cast<unsigned char*>(mapLarge(c.bytes));
            ASSERT_NE(p, nullptr) << c.bytes;
            if (c.aligned) {
                EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % kLargePageBytes, 0u) << c.bytes;
            }
            EXPECT_TRUE(allZero(p, c.bytes)) << c.bytes;
            std::memset(p, 0xa5, c.bytes);
            unmapLarge(p, c.bytes);
        }
    }
    unmapLarge(nullptr, kLargePageBytes);
}
