/*
 * Answers each feature query by first testing a process-wide mask of hidden features and then
 * reading CPUID, plus XCR0 where the operating system must save wider registers. cpuHasAVX2 builds
 * on cpuHasAVX, while cpuHasAVX512 makes its own checks. The mask is a relaxed atomic because no
 * other data is published through it.
 */
#include "base/cpu_features.h"

#include <cpuid.h>

#include <atomic>

namespace {

std::atomic<unsigned> g_hidden{0};

bool leaf1(unsigned& ecx)
{
    if (__get_cpuid_max(0, nullptr) == 0)
        return false;
    unsigned a, b, d;
    __cpuid(1, a, b, ecx, d);
    return true;
}

// XGETBV with index 0; only valid once OSXSAVE is known to be set.
unsigned long long xcr0()
{
    unsigned lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return static_cast<unsigned long long>(hi) << 32 | lo;
}

} // namespace

bool cpuHasSSE41()
{
    if (g_hidden.load(std::memory_order_relaxed) & CPU_FEATURE_SSE41)
        return false;
    unsigned ecx;
    return leaf1(ecx) && (ecx & 1u << 19);
}

bool cpuHasAVX()
{
    if (g_hidden.load(std::memory_order_relaxed) & CPU_FEATURE_AVX)
        return false;
    unsigned ecx;
    if (!leaf1(ecx) || !(ecx & 1u << 27))
        return false;
    // The order matters: XGETBV raises an illegal-instruction fault unless OSXSAVE, tested just
    // above, is set. Mask 6 is bits 1 (SSE) and 2 (AVX).
    return (ecx & 1u << 28) && (xcr0() & 6) == 6;
}

bool cpuHasAVX2()
{
    if ((g_hidden.load(std::memory_order_relaxed) & CPU_FEATURE_AVX2) || !cpuHasAVX() ||
        __get_cpuid_max(0, nullptr) < 7)
        return false;
    unsigned a, b, c, d;
    __cpuid_count(7, 0, a, b, c, d);
    return b & 1u << 5;
}

bool cpuHasAVX512()
{
    // A processor shown without AVX has no AVX-512 either.
    if (g_hidden.load(std::memory_order_relaxed) & (CPU_FEATURE_AVX512 | CPU_FEATURE_AVX))
        return false;
    unsigned ecx;
    if (!leaf1(ecx) || !(ecx & 1u << 27) || __get_cpuid_max(0, nullptr) < 7)
        return false;
    unsigned a, b, c, d;
    __cpuid_count(7, 0, a, b, c, d);
    const bool f = b & 1u << 16;
    const bool vl = b & 1u << 31;
    // SSE, AVX, opmask and both halves of the ZMM state.
    return f && vl && (xcr0() & 0xe6) == 0xe6;
}

void cpuHideFeatures(unsigned features)
{
    // Replaces the whole mask: hiding AVX and then AVX-512 leaves only AVX-512 hidden.
    g_hidden.store(features, std::memory_order_relaxed);
}
