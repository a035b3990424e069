#ifndef VARIANT_BASE_CPU_FEATURES_H
#define VARIANT_BASE_CPU_FEATURES_H

#include <xmmintrin.h>

// What the processor, and for AVX the operating system, let vector kernels
// use. Each call asks the processor again; nothing is cached.

// CPUID: a standard leaf above 0 and SSE4.1 (leaf 1, ECX bit 19).
bool cpuHasSSE41();
// CPUID: a standard leaf above 0, OSXSAVE and AVX (leaf 1, ECX bits 27 and
// 28), and XCR0 with both the SSE and the AVX register state enabled.
bool cpuHasAVX();

// AVX as above and AVX2 (leaf 7, EBX bit 5).
bool cpuHasAVX2();

// OSXSAVE, AVX-512 F and VL (leaf 7, EBX bits 16 and 31), and XCR0 with the
// SSE, AVX, opmask and ZMM register state enabled.
bool cpuHasAVX512();

enum : unsigned {
    CPU_FEATURE_SSE41 = 1,
    CPU_FEATURE_AVX = 2,
    CPU_FEATURE_AVX512 = 4,
    CPU_FEATURE_AVX2 = 8,
};
// Makes the queries above report the given features as absent from now
// on (0 shows them again), so that tests can act out an older processor.
void cpuHideFeatures(unsigned features);

// Flush-to-zero (MXCSR bit 15) on the calling thread for the scope's life;
// the previous control word comes back at its end. The other bits,
// denormals-are-zero included, keep their values.
class FlushToZeroScope {
public:
    FlushToZeroScope() : saved_(_mm_getcsr())
    {
        if (!(saved_ & kFlushToZero))
            _mm_setcsr(saved_ | kFlushToZero);
    }
    ~FlushToZeroScope()
    {
        if (!(saved_ & kFlushToZero))
            _mm_setcsr(saved_);
    }
    FlushToZeroScope(const FlushToZeroScope&) = delete;
    FlushToZeroScope& operator=(const FlushToZeroScope&) = delete;

private:
    static constexpr unsigned kFlushToZero = 0x8000;
    unsigned saved_;
};

#endif
