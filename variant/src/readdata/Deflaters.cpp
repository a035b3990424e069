/*
 * Hands each thread its own lazily filled table of compressors, indexed by level.
 */
#include "readdata/Deflaters.h"

#include <libdeflate.h>

#include <memory>

libdeflate_compressor* threadDeflater(int level)
{
    struct Free {
        void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
    };
    thread_local std::unique_ptr<libdeflate_compressor, Free> byLevel[10];
    if (level == -1)
        level = 6;
    if (level < 0 || level > 9)
        return nullptr;
    auto& c = byLevel[level];
    // A failed allocation leaves null, so the next call tries again.
    if (!c)
        c.reset(libdeflate_alloc_compressor(level));
    return c.get();
}
