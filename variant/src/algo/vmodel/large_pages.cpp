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
    const uintptr_t from = (start + kLargePage - 1) & ~(kLargePage - 1);
    const uintptr_t to = (start + bytes) & ~(kLargePage - 1);
    if (to > from)
        (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

void* allocateLarge(size_t bytes)
{
    void* p = bytes >= kLargePageBytes
                  ? std::aligned_alloc(kLargePageBytes, (bytes + kLargePageBytes - 1) & ~(kLargePageBytes - 1))
                  : std::malloc(std::max<size_t>(bytes, 1));
    if (!p)
        throw std::bad_alloc();
    if (bytes >= kLargePageBytes)
        adviseLargePages(p, bytes);
    return p;
}

void freeLarge(void* p)
{
    std::free(p);
}

LargeBuffer::LargeBuffer(size_t capacity)
{
    const size_t align = capacity >= kLargePageBytes ? kLargePageBytes : 64;
    capacity_ = (std::max<size_t>(capacity, 1) + align - 1) & ~(align - 1);
    data_.reset(static_cast<unsigned char*>(std::aligned_alloc(align, capacity_)));
    if (!data_)
        throw std::bad_alloc();
    if (align == kLargePageBytes)
        adviseLargePages(data_.get(), capacity_);
}

void LargeBuffer::Free::operator()(unsigned char* p) const
{
    std::free(p);
}
