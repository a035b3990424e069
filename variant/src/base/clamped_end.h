#ifndef VARIANT_BASE_CLAMPED_END_H
#define VARIANT_BASE_CLAMPED_END_H

#include <cstdint>
#include <limits>
#include <type_traits>

// The exclusive end pos + length of a span, stopping at the largest value of
// pos's type. Positions read from files may be the largest ones their field
// holds: the sum must neither overflow (signed) nor wrap round to a small
// position (unsigned).
template <class T>
constexpr T clampedEnd(T pos, uint64_t length)
{
    static_assert(std::is_integral_v<T> && sizeof(T) <= 4);
    constexpr int64_t kMax = std::numeric_limits<T>::max();
    // pos is at least -2^31, length at most 2^32 here: the sum fits.
    constexpr uint64_t kLongest = uint64_t{1} << 32;
    const int64_t sum =
        static_cast<int64_t>(pos) + static_cast<int64_t>(length < kLongest ? length : kLongest);
    return static_cast<T>(sum < kMax ? sum : kMax);
}

#endif
