/*
 * Cuts a range into runs and executes them inline or as pool jobs.
 */
#include "algo/onco/contamination/chunked.h"

#include <algorithm>
#include <future>
#include <vector>

#include "base/coop.h"

void forEachChunk(thread_coop* pool, size_t n, size_t chunk, const std::function<void(size_t, size_t)>& fn)
{
    // A chunk of 0 would never advance the loops.
    chunk = std::max<size_t>(chunk, 1);
    if (!pool || pool->numThreads() <= 1 || n <= chunk) {
        for (size_t from = 0; from < n; from += chunk)
            fn(from, std::min(n, from + chunk));
        return;
    }
    std::vector<std::future<void>> jobs;
    for (size_t from = 0; from < n; from += chunk)
        jobs.push_back(pool->submit([&fn, from, n, chunk] { fn(from, std::min(n, from + chunk)); }));
    // The jobs refer to fn, so they must finish before this returns.
    pool->wait(jobs);
}
