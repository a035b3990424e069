/*
 * Checks the processor feature queries against raw CPUID bits, and the scope that flushes tiny
 * float results to zero. Hidden features are shared state: each cpuHideFeatures call replaces the
 * earlier set and 0 hides nothing, so tests that hide features must undo it.
 */
#include "base/cpu_features.h"

#include <gtest/gtest.h>

#include <cpuid.h>

#include <thread>

namespace {

// Runs on every way out of a test, so a hidden feature does not leak into the next one.
struct Unhide {
    ~Unhide() { cpuHideFeatures(0); }
};

// AVX implies SSE4.1 on every processor that has it; hiding a feature
// hides only that one.
TEST(CpuFeatures, HiddenFeaturesReadAsAbsent)
{
    Unhide unhide;
    unsigned a, b, c, d;
    __cpuid(1, a, b, c, d);
    EXPECT_EQ(cpuHasSSE41(), (c >> 19 & 1) != 0);
    const bool sse41 = cpuHasSSE41();
    cpuHideFeatures(CPU_FEATURE_AVX);
    EXPECT_FALSE(cpuHasAVX());
    EXPECT_EQ(cpuHasSSE41(), sse41);
    cpuHideFeatures(CPU_FEATURE_SSE41);
    EXPECT_FALSE(cpuHasSSE41());
    cpuHideFeatures(0);
    EXPECT_EQ(cpuHasSSE41(), sse41);
}

// AVX2 and AVX-512 go with AVX: hiding AVX or the feature hides it, and
// hiding it leaves AVX.
TEST(CpuFeatures, AVX2AndAVX512GoWithAVX)
{
    Unhide unhide;
    const bool avx = cpuHasAVX();
    unsigned a, b, c, d;
    __cpuid_count(7, 0, a, b, c, d);
    EXPECT_EQ(cpuHasAVX2(), avx && (b >> 5 & 1) != 0);
    if (cpuHasAVX512()) {
        EXPECT_TRUE(avx);
    }
    for (const unsigned feature : {CPU_FEATURE_AVX2, CPU_FEATURE_AVX512}) {
        // Read before hiding, to show that hiding one of the pair leaves the other unchanged.
        const bool other = feature == CPU_FEATURE_AVX2 ? cpuHasAVX512() : cpuHasAVX2();
        cpuHideFeatures(feature);
        EXPECT_FALSE(feature == CPU_FEATURE_AVX2 ? cpuHasAVX2() : cpuHasAVX512());
        EXPECT_EQ(feature == CPU_FEATURE_AVX2 ? cpuHasAVX512() : cpuHasAVX2(), other);
        EXPECT_EQ(cpuHasAVX(), avx);
        cpuHideFeatures(0);
    }
    cpuHideFeatures(CPU_FEATURE_AVX);
    EXPECT_FALSE(cpuHasAVX2());
    EXPECT_FALSE(cpuHasAVX512());
}

TEST(CpuFeatures, FlushToZeroLastsForTheScope)
{
    // The control register belongs to the thread, so the bit set below disappears with this one.
    std::thread([] {
        // volatile forces the multiplication to happen at run time. 1e-40 is below the smallest
        // normal float, so it is either denormal or flushed.
        volatile float tiny = 1e-30f;
        ASSERT_EQ(_mm_getcsr() & 0x8000, 0u);
        {
            FlushToZeroScope ftz;
            EXPECT_EQ(tiny * 1e-10f, 0.0f);
            EXPECT_EQ(_mm_getcsr() & 0x40, 0u); // denormals-are-zero untouched
        }
        EXPECT_NE(tiny * 1e-10f, 0.0f);
        _mm_setcsr(_mm_getcsr() | 0x8000);
        {
            // With the bit already set on entry, leaving must restore it rather than clear it.
            FlushToZeroScope ftz;
        }
        EXPECT_EQ(_mm_getcsr() & 0x8000, 0x8000u);
    }).join();
}

} // namespace
