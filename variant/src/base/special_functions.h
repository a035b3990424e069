#ifndef VARIANT_BASE_SPECIAL_FUNCTIONS_H
#define VARIANT_BASE_SPECIAL_FUNCTIONS_H

// Digamma after SLATEC's DPSI with its Chebyshev machinery, and the inverse
// complementary error function after Strecok's expansions. Problems are
// reported through math_error.h; x = 0 or a negative integer in DPSI is fatal
// and throws RuntimeError.

// psi(x), the logarithmic derivative of the gamma function.
double DPSI(double x);

// psi(x) for x >= 0.5 within a few ulp, near its positive root too, at a
// fraction of DPSI's cost; other x (and NaN) go to DPSI.
double fastDigamma(double x);

// psi(x) = ln(logArg) + the value returned, as accurate as fastDigamma; for
// x below 6 logArg is 1. A sum of several psi then takes one logarithm, of
// the product of their logArgs.
double digammaSplit(double x, double& logArg);

// digammaSplit of up to eight arguments at once: lane i < count of `rest`
// and `logArg` is what digammaSplit(x[i], logArg[i]) gives, to the bit. The
// lanes from `count` on may be computed too: their x must be set.
struct DigammaLanes {
    alignas(64) double x[8];
    alignas(64) double rest[8];
    alignas(64) double logArg[8];
    int count = 8;
};
using DigammaLanesFn = void (*)(DigammaLanes&);
// The AVX-512 kernel where the processor has it, else one lane after
// another; asked again on every call.
DigammaLanesFn digammaLanesKernel();

// Sum of the first n terms of a Chebyshev series at y, the first coefficient
// counted half.
double DCSEVL(const double* cs, int n, double y);

// Number of terms of a Chebyshev series needed for accuracy eta.
int DINITS(const double* cs, int n, double eta);

// The y with erfc(y) = x, for 0 < x < 2.
double erfcinv(double x);

// ln|gamma(x)|. Unlike std::lgamma it writes no global sign, so any number
// of threads may call it.
double logGamma(double x);

#endif
