#include "base/large_pages.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

constexpr uintptr_t kLargePage = kLargePageBytes;
// Below this the advice is not worth its call.
constexpr size_t kWorthAdvising = kLargePageBytes;

constexpr uintptr_t upToLargePage(uintptr_t n) { return (n + kLargePage - 1) & ~(kLargePage - 1); }

} // namespace

void adviseLargePages(void* data, size_t bytes)
{
    if (bytes < kWorthAdvising)
        return;
    const uintptr_t start = reinterpret_cast<uintptr_t>(data);
    const uintptr_t from = upToLargePage(start);
    const uintptr_t to = (start + bytes) & ~(kLargePage - 1);
    if (to > from)
        (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

namespace {

// What a request takes: whole large pages from one up, else at least a byte.
size_t largeAllocationBytes(size_t bytes)
{
    return bytes >= kLargePageBytes ? upToLargePage(bytes) : std::max<size_t>(bytes, 1);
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

namespace {

// Mapped areas from a quarter of a large page up take whole large pages:
// one fault instead of the hundreds a nearly used one would take.
size_t mappedBytes(size_t bytes)
{
    return largeAllocationBytes(bytes >= kLargePageBytes / 4 ? std::max(bytes, kLargePageBytes) : bytes);
}

} // namespace

void* mapLarge(size_t bytes)
{
    const size_t n = mappedBytes(bytes);
    // A large page more than asked, so that an aligned start fits; the
    // ends beyond it go back at once.
    const size_t slack = n >= kLargePageBytes ? kLargePageBytes : 0;
    void* m = mmap(nullptr, n + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED)
        throw std::bad_alloc();
    if (slack == 0)
        return m;
    const uintptr_t start = reinterpret_cast<uintptr_t>(m);
    const uintptr_t aligned = upToLargePage(start);
    if (aligned > start)
        munmap(m, aligned - start);
    if (aligned + n < start + n + slack)
        munmap(reinterpret_cast<void*>(aligned + n), start + slack - aligned);
    adviseLargePages(reinterpret_cast<void*>(aligned), n);
    return reinterpret_cast<void*>(aligned);
}

void unmapLarge(void* p, size_t bytes)
{
    if (p)
        munmap(p, mappedBytes(bytes));
}

LargeBuffer::LargeBuffer(size_t capacity)
    : capacity_(largeAllocationBytes(capacity)), data_(static_cast<unsigned char*>(allocateLarge(capacity_)))
{
}

void LargeBuffer::Free::operator()(unsigned char* p) const
{
    freeLarge(p);
}
