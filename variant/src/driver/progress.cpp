/*
 * Keeps the level in a relaxed atomic: threads read it without locking, and it orders no other
 * data.
 */
#include "driver/progress.h"

#include <atomic>

namespace {
std::atomic<int> g_level{0};
}

int progressLevel()
{
    return g_level.load(std::memory_order_relaxed);
}

void setProgressLevel(int level)
{
    g_level.store(level, std::memory_order_relaxed);
}
