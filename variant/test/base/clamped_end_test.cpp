/*
 * Pins clampedEnd to start plus length, capped at the largest value of the start's type, even for
 * a 64-bit length added to INT32_MIN.
 */
#include "base/clamped_end.h"

#include <climits>
#include <cstdint>

// Checked at compile time: an overflow in a constant expression does not
// compile.
static_assert(clampedEnd<int32_t>(99, 3) == 102);
static_assert(clampedEnd<int32_t>(-1, 0) == -1);
static_assert(clampedEnd<int32_t>(-1, 5) == 4);
static_assert(clampedEnd<int32_t>(INT32_MAX - 1, 1) == INT32_MAX);
static_assert(clampedEnd<int32_t>(INT32_MAX - 1, 4) == INT32_MAX);
static_assert(clampedEnd<int32_t>(INT32_MIN, UINT64_MAX) == INT32_MAX);
static_assert(clampedEnd<uint32_t>(UINT32_MAX - 1, 1) == UINT32_MAX);
static_assert(clampedEnd<uint32_t>(UINT32_MAX, 4) == UINT32_MAX);
static_assert(clampedEnd<uint32_t>(0, UINT64_MAX) == UINT32_MAX);
// 65530 + 10 is 65540, past the 16-bit limit, so 65535 comes back.
static_assert(clampedEnd<uint16_t>(65530, 10) == 65535);
