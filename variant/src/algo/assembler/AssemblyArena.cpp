/*
 * Serves the assembly blocks that the inline paths in the header cannot, and manages the chunks
 * and the arena's lifetime. A request tries its free list, then the current chunk, then a new
 * chunk; oversized blocks bypass all of these. The count of blocks in use governs the rest:
 * release rewinds only at zero, and an arena whose thread has ended deletes itself at zero.
 */
#include "algo/assembler/AssemblyArena.h"

#include <algorithm>
#include <bit>

#include "base/Assert.h"

// The thread's arena, made on first use; the thread's end hands it over to
// whoever gives back its last block.
struct ArenaOwner {
    // A plain pointer, not a member object, because the arena may have to outlive the thread.
    AssemblyArena* arena = nullptr;
    ~ArenaOwner()
    {
        if (arena)
            arena->orphan();
    }
};

namespace {
thread_local ArenaOwner t_owner;
} // namespace

AssemblyArena& AssemblyArena::local()
{
    if (!t_owner.arena)
        t_owner.arena = new AssemblyArena();
    return *t_owner.arena;
}

AssemblyArena::~AssemblyArena()
{
    // Only chunks are freed here; blocks taken directly from the system are freed by their own
    // deallocate.
    for (const Chunk& c : chunks_)
        ::operator delete(c.base);
}

void AssemblyArena::orphan()
{
    // With blocks still out, the flag leaves the deletion to the deallocate call that returns the
    // last one.
    orphaned_ = true;
    if (stats_.inUse == 0)
        delete this;
}

int AssemblyArena::largeClassOf(size_t bytes, size_t& rounded)
{
    if (bytes > kLarge)
        return -1;
    // 1025 bytes round up to 2048 = 2^11 and get class 64, the first after the 64 small ones; 4
    // MiB = 2^22 gets class 75, the last.
    rounded = std::bit_ceil(bytes);
    return kSmallClasses + std::countr_zero(rounded) - 11;
}

// Expects bytes already rounded to a multiple of kAlignment, which keeps used_ and so every later
// block aligned. A chunk too full for the request is passed over, and its tail stays unused until
// release.
void* AssemblyArena::carve(size_t bytes)
{
    for (; chunk_ < chunks_.size(); ++chunk_, used_ = 0)
        if (chunks_[chunk_].size - used_ >= bytes) {
            void* p = chunks_[chunk_].base + used_;
            used_ += bytes;
            return p;
        }
    const size_t size = std::max(kChunk, bytes);
    chunks_.push_back(Chunk{static_cast<char*>(::operator new(size)), size});
    ++stats_.systemAllocations;
    stats_.reserved += size;
    chunk_ = chunks_.size() - 1;
    used_ = bytes;
    return chunks_.back().base;
}

// Blocks above the small sizes, and every block in pass-through mode.
void* AssemblyArena::allocateOther(size_t bytes)
{
    ++stats_.allocations;
    size_t rounded = 0;
    const int c = passThrough_ ? -1 : largeClassOf(bytes, rounded);
    void* p;
    if (c < 0) {
        p = ::operator new(bytes);
        ++stats_.systemAllocations;
    } else if (free_[c]) {
        p = free_[c];
        free_[c] = free_[c]->next;
    } else {
        p = carve(rounded);
    }
    ++stats_.inUse;
    return p;
}

// bytes must be the size given to allocate, since it alone decides between the system and a free
// list, and which list.
void AssemblyArena::deallocateOther(void* p, size_t bytes) noexcept
{
    size_t rounded = 0;
    const int c = passThrough_ ? -1 : largeClassOf(bytes, rounded);
    if (c < 0) {
        ::operator delete(p);
    } else {
        auto* b = static_cast<FreeBlock*>(p);
        b->next = free_[c];
        free_[c] = b;
    }
    // The last step, because dropOrphan destroys the arena and no member may be touched
    // afterwards.
    if (--stats_.inUse == 0 && orphaned_)
        dropOrphan();
}

void AssemblyArena::dropOrphan() noexcept
{
    delete this;
}

void AssemblyArena::release()
{
    if (stats_.inUse != 0)
        return;
    // The free lists point into chunks about to be carved again; keeping them would hand out the
    // same memory twice.
    std::fill(std::begin(free_), std::end(free_), nullptr);
    // A region far larger than most leaves its extra chunks to the system.
    size_t kept = 0, n = 0;
    while (n < chunks_.size() && kept + chunks_[n].size <= kKeep)
        kept += chunks_[n++].size;
    // Keeps the leading chunks that total at most 32 MiB, which is 128 chunks of 256 KiB, and at
    // least one chunk if there is one.
    for (size_t i = std::max<size_t>(n, 1); i < chunks_.size(); ++i) {
        stats_.reserved -= chunks_[i].size;
        ::operator delete(chunks_[i].base);
    }
    chunks_.resize(std::min(chunks_.size(), std::max<size_t>(n, 1)));
    chunk_ = 0;
    used_ = 0;
}

void AssemblyArena::setPassThrough(bool on)
{
    // A block must go back the way it came, so the mode may not change while any is out.
    VASSERT(stats_.inUse == 0);
    passThrough_ = on;
}
