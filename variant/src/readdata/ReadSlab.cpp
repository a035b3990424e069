#include "readdata/ReadSlab.h"

#include <sys/mman.h>

ReadSlab::~ReadSlab()
{
    if (base_)
        munmap(base_, capacity_);
}

void* ReadSlab::allocate(size_t n)
{
    if (!base_) {
        if (capacity_ == 0)
            return nullptr;
        // Only the pages a batch touches cost memory.
        void* p = mmap(nullptr, capacity_, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) {
            capacity_ = 0;
            return nullptr;
        }
        // Advice only: without large pages the slab still works.
        (void)madvise(p, capacity_, MADV_HUGEPAGE);
        base_ = static_cast<uint8_t*>(p);
    }
    const size_t rounded = (n + 15) & ~size_t{15};
    if (rounded < n || rounded > capacity_ - used_)
        return nullptr;
    void* r = base_ + used_;
    used_ += rounded;
    return r;
}
