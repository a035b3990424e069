#ifndef VARIANT_BASE_LARGE_PAGES_H
#define VARIANT_BASE_LARGE_PAGES_H

#include <cstddef>
#include <memory>
#include <vector>

// Buffers of megabytes filled from their start (a model's document, texts
// and trees; a thread's dynamic-programming matrices): on 2 MiB pages they
// take a fraction of the page faults of 4 KiB ones, which cost more than
// the work on the bytes. Advice only: the whole 2 MiB pages within
// [data, data + bytes).
void adviseLargePages(void* data, size_t bytes);

// The large page's size, which a buffer meant for them is aligned to.
constexpr size_t kLargePageBytes = size_t(2) << 20;

// reserve(n) of a string or vector whose new room is advised so. Call it
// before the room is written.
template <class Container>
void reserveLarge(Container& c, size_t n)
{
    c.reserve(n);
    adviseLargePages(c.data(), c.capacity() * sizeof(*c.data()));
}

// Blocks of a large page or more aligned to large pages and advised so, all
// of whose pages can then be large; smaller ones from malloc.
void* allocateLarge(size_t bytes);
void freeLarge(void* p);

template <class T>
struct LargePageAllocator {
    using value_type = T;
    LargePageAllocator() = default;
    template <class U>
    LargePageAllocator(const LargePageAllocator<U>&) noexcept
    {
    }
    T* allocate(size_t n) { return static_cast<T*>(allocateLarge(n * sizeof(T))); }
    void deallocate(T* p, size_t) noexcept { freeLarge(p); }
    template <class U>
    bool operator==(const LargePageAllocator<U>&) const noexcept
    {
        return true;
    }
};

// A vector of megabytes that faults in a few large pages, not a page at a
// time.
template <class T>
using LargeVector = std::vector<T, LargePageAllocator<T>>;

// Fresh zero pages from the system; from a quarter of a large page up,
// whole large pages, aligned and advised so. Nothing is faulted in until
// written or read.
// Throws std::bad_alloc. Given back with unmapLarge and the same size.
void* mapLarge(size_t bytes);
void unmapLarge(void* p, size_t bytes);

// Uninitialised bytes; a buffer of a large page or more is aligned to them
// and advised so. Throws std::bad_alloc.
class LargeBuffer {
public:
    explicit LargeBuffer(size_t capacity);
    unsigned char* data() { return data_.get(); }
    const unsigned char* data() const { return data_.get(); }
    size_t capacity() const { return capacity_; }

private:
    struct Free {
        void operator()(unsigned char* p) const;
    };
    size_t capacity_ = 0;
    std::unique_ptr<unsigned char, Free> data_;
};

#endif
