#ifndef VARIANT_ALGO_ASSEMBLER_ASSEMBLYARENA_H
#define VARIANT_ALGO_ASSEMBLER_ASSEMBLYARENA_H

// The memory of local assembly. The graphs, k-mer tables and scratch of a
// region take their blocks from the arena of the thread that builds them:
// freed blocks wait on free lists by size for the next request, and when a
// region ends with none of its blocks in use the arena starts over from its
// first chunk. Chunks are kept from region to region, so a thread that has
// assembled a few regions no longer calls the system allocator.
//
// An allocator remembers its arena, so a block always goes back where it
// came from; an arena is used by its own thread only (a graph is built and
// dropped by the task that assembles its region). An arena whose thread has
// ended lives on until its last block comes back.

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

class AssemblyArena {
public:
    // The calling thread's arena.
    static AssemblyArena& local();

    // A block of at least bytes, aligned for any type up to kAlignment.
    // Small blocks are served inline: a free list, else the current chunk.
    void* allocate(size_t bytes)
    {
        if (bytes > kSmall || passThrough_)
            return allocateOther(bytes);
        const size_t rounded = smallSize(bytes);
        ++stats_.allocations;
        ++stats_.inUse;
        FreeBlock*& list = free_[rounded / kAlignment - 1];
        if (FreeBlock* b = list) {
            list = b->next;
            return b;
        }
        if (chunk_ < chunks_.size() && chunks_[chunk_].size - used_ >= rounded) {
            void* p = chunks_[chunk_].base + used_;
            used_ += rounded;
            return p;
        }
        return carve(rounded);
    }
    void deallocate(void* p, size_t bytes) noexcept
    {
        if (!p)
            return;
        if (bytes > kSmall || passThrough_) {
            deallocateOther(p, bytes);
            return;
        }
        FreeBlock*& list = free_[smallSize(bytes) / kAlignment - 1];
        auto* b = static_cast<FreeBlock*>(p);
        b->next = list;
        list = b;
        if (--stats_.inUse == 0 && orphaned_)
            dropOrphan();
    }

    // Starts over from the first chunk when no block is in use; frees the
    // chunks beyond what a typical region needs.
    void release();

    struct Stats {
        uint64_t allocations = 0;     // blocks handed out
        uint64_t systemAllocations = 0; // chunks and oversized blocks from the system
        size_t inUse = 0;             // blocks not yet given back
        size_t reserved = 0;          // bytes of chunks held
    };
    const Stats& stats() const { return stats_; }

    // For comparisons: every block straight from the system allocator.
    // Only while no block is in use.
    void setPassThrough(bool on);

    // A region's scope on the calling thread: its arena starts over at the
    // end when every block of the region has come back.
    class Scope {
    public:
        Scope() : arena_(local()) {}
        ~Scope() { arena_.release(); }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        AssemblyArena& arena_;
    };

    static constexpr size_t kAlignment = 16;

private:
    friend struct ArenaOwner;
    AssemblyArena() = default;
    ~AssemblyArena();
    AssemblyArena(const AssemblyArena&) = delete;
    AssemblyArena& operator=(const AssemblyArena&) = delete;

    // Size classes: multiples of 16 up to kSmall, then powers of two up to
    // kLarge; larger blocks come from the system.
    static constexpr size_t kSmall = 1024;
    static constexpr int kSmallClasses = static_cast<int>(kSmall / kAlignment);
    static constexpr int kLargeBits = 22;
    static constexpr size_t kLarge = size_t{1} << kLargeBits;
    static constexpr int kClasses = kSmallClasses + (kLargeBits - 10);
    static constexpr size_t kChunk = size_t{256} << 10;
    static constexpr size_t kKeep = size_t{32} << 20;

    static size_t smallSize(size_t bytes)
    {
        return bytes <= kAlignment ? kAlignment : (bytes + kAlignment - 1) & ~(kAlignment - 1);
    }
    // The class of a block above kSmall (the small ones are served inline),
    // -1 above kLarge.
    static int largeClassOf(size_t bytes, size_t& rounded);
    void* carve(size_t bytes);
    void* allocateOther(size_t bytes);
    void deallocateOther(void* p, size_t bytes) noexcept;
    // The thread ended: the arena goes once nothing is in use.
    void orphan();
    void dropOrphan() noexcept;

    struct Chunk {
        char* base;
        size_t size;
    };
    struct FreeBlock {
        FreeBlock* next;
    };
    FreeBlock* free_[kClasses] = {};
    std::vector<Chunk> chunks_;
    size_t chunk_ = 0; // the chunk being carved
    size_t used_ = 0;  // bytes carved from it
    bool passThrough_ = false;
    bool orphaned_ = false;
    Stats stats_;
};

// A standard allocator over the arena of the thread that makes it.
template <class T> class ArenaAllocator {
public:
    typedef T value_type;
    static_assert(alignof(T) <= AssemblyArena::kAlignment, "over-aligned type");

    ArenaAllocator() noexcept : arena_(&AssemblyArena::local()) {}
    template <class U> ArenaAllocator(const ArenaAllocator<U>& other) noexcept : arena_(other.arena()) {}

    T* allocate(size_t n)
    {
        if (n > SIZE_MAX / sizeof(T))
            throw std::bad_array_new_length();
        return static_cast<T*>(arena_->allocate(n * sizeof(T)));
    }
    void deallocate(T* p, size_t n) noexcept { arena_->deallocate(p, n * sizeof(T)); }

    AssemblyArena* arena() const { return arena_; }
    template <class U> bool operator==(const ArenaAllocator<U>& other) const { return arena_ == other.arena(); }
    template <class U> bool operator!=(const ArenaAllocator<U>& other) const { return arena_ != other.arena(); }

private:
    AssemblyArena* arena_;
};

template <class T> using ArenaVector = std::vector<T, ArenaAllocator<T>>;
using ArenaString = std::basic_string<char, std::char_traits<char>, ArenaAllocator<char>>;

#endif
