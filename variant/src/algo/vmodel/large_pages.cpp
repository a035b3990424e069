#include "algo/vmodel/large_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace {

constexpr uintptr_t kLargePage = kLargePageBytes;
// Below this the advice is not worth its call.
constexpr size_t kWorthAdvising = kLargePageBytes;

} // namespace

void adviseLargePages(void* data, size_t bytes)
{
    if (bytes < kWorthAdvising)
        return;
    const uintptr_t start = reinterpret_cast<uintptr_t>(data);
    const uintptr_t from = (start + kLargePage - 1) & ~(kLargePage - 1);
    const uintptr_t to = (start + bytes) & ~(kLargePage - 1);
    if (to > from)
        (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}
