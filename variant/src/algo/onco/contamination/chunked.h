#ifndef VARIANT_ALGO_ONCO_CONTAMINATION_CHUNKED_H
#define VARIANT_ALGO_ONCO_CONTAMINATION_CHUNKED_H

#include <cstddef>
#include <functional>

class thread_coop;

// Calls fn(from, to) for consecutive runs of [0, n), `chunk` long (the
// last may be shorter): on the pool when it has more than one worker, else
// in order on the caller. Each call must write only its own outputs, so the
// result does not depend on the threads.
void forEachChunk(thread_coop* pool, size_t n, size_t chunk, const std::function<void(size_t, size_t)>& fn);

#endif
