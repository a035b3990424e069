/*
 * Allocates memory aligned to large pages when a request is big enough, and asks the kernel to
 * back it with them. LargeBuffer rounds its capacity, takes the memory from allocateLarge and
 * gives it back through freeLarge.
 */
#include "algo/vmodel/large_pages.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>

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
    // Rounds the start up and the end down, so only whole pages inside the range are advised. If a
    // page were 16 bytes, start 20 with 40 bytes would give 32 to 48.
    const uintptr_t from = (start + kLargePage - 1) & ~(kLargePage - 1);
    const uintptr_t to = (start + bytes) & ~(kLargePage - 1);
    // An unaligned range may hold no whole page; the test also keeps to - from from wrapping. A
    // failed madvise is ignored, since the memory works without it.
    if (to > from)
        (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

namespace {

// What a request takes: whole large pages from one up, else at least a byte.
size_t largeAllocationBytes(size_t bytes)
{
    // aligned_alloc wants a multiple of the alignment, and malloc(0) may return null, which would
    // look like a failure.
    return bytes >= kLargePageBytes ? (bytes + kLargePageBytes - 1) & ~(kLargePageBytes - 1)
                                    : std::max<size_t>(bytes, 1);
}

} // namespace

void* allocateLarge(size_t bytes)
{
    const size_t n = largeAllocationBytes(bytes);
    void* p = n >= kLargePageBytes ? std::aligned_alloc(kLargePageBytes, n) : std::malloc(n);
    if (!p)
        throw std::bad_alloc();
    adviseLargePages(p, n);
    return p;
}

void freeLarge(void* p)
{
    std::free(p);
}

LargeBuffer::LargeBuffer(size_t capacity)
    : capacity_(largeAllocationBytes(capacity)), data_(static_cast<unsigned char*>(allocateLarge(capacity_)))
{
}

void LargeBuffer::Free::operator()(unsigned char* p) const
{
    freeLarge(p);
}
