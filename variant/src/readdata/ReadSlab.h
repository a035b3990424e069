#ifndef VARIANT_READDATA_READSLAB_H
#define VARIANT_READDATA_READSLAB_H

#include <cstddef>
#include <cstdint>

// Memory for a batch of reads that all go at once: one address range,
// handed out front to back and taken back whole. The range is mapped on the
// first request and asks for large pages, so that filling it with a batch of
// 100,000 reads costs a few page faults rather than one per 4 KiB.
class ReadSlab {
public:
    explicit ReadSlab(size_t capacity) : capacity_(capacity) {}
    ~ReadSlab();
    ReadSlab(const ReadSlab&) = delete;
    ReadSlab& operator=(const ReadSlab&) = delete;

    // n bytes aligned to 16; null once the range is used up or cannot be
    // mapped (callers then use the heap).
    void* allocate(size_t n);
    bool contains(const void* p) const
    {
        const auto* b = static_cast<const uint8_t*>(p);
        return base_ && b >= base_ && b < base_ + capacity_;
    }
    // Takes back everything handed out; the pages stay for the next batch.
    void reset() { used_ = 0; }
    size_t used() const { return used_; }

private:
    uint8_t* base_ = nullptr;
    size_t capacity_; // 0 once mapping it failed
    size_t used_ = 0;
};

#endif
