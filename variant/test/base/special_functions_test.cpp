#include "base/special_functions.h"

#include <gtest/gtest.h>

#include <boost/math/special_functions/digamma.hpp>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>
#include <algorithm>

#include "base/Exception.h"
#include "base/cpu_features.h"
#include "base/math_error.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

int64_t ulpDistance(double a, double b)
{
    const auto ordered = [](double d) {
        const int64_t bits = std::bit_cast<int64_t>(d);
        return bits < 0 ? -(bits & INT64_MAX) : bits;
    };
    const int64_t d = ordered(a) - ordered(b);
    return d < 0 ? -d : d;
}

const std::string kDollars(72, '$');

struct RefCase {
    double x;
    double expect; // correctly rounded
    int64_t max_ulps;
};

TEST(Digamma, KnownConstants)
{
    EXPECT_EQ(DPSI(1.0), -0.5772156649015329);
    EXPECT_EQ(DPSI(0.5), -1.9635100260214235);
}

// References from 40-digit arithmetic. Positive arguments are accurate to the
// last bit or so on every path (series with the recurrence up to 10, the
// asymptotic series above, nothing but the logarithm past XBIG); negative ones
// lose what pi / tan(pi x) loses.
TEST(Digamma, MatchesReferenceAcrossTheDomain)
{
    const RefCase cases[] = {
        {1e-8, -100000000.57721564, 1},
        {0.25, -4.2274535333762655, 1},
        {1.5, 0.03648997397857652, 1},
        {2.0, 0.42278433509846713, 1},
        {3.7, 1.1671535393615113, 1},
        {9.99, 2.250700372831201, 1},
        {10.0, 2.251752589066721, 1},
        {10.5, 2.3030010342976865, 1},
        {11.0, 2.351752589066721, 1},
        {100.0, 4.600161852738087, 1},
        {12345.678, 9.421020820741761, 1},
        {1e8, 18.420680738952367, 1},
        {1e300, 690.7755278982137, 1},
        {-0.3, 2.113309779635399, 2},
        {-2.5, 1.103156640645243, 2},
        {-9.5, 2.3030010342976865, 2},
        {-10.5, 2.3982391295357814, 8},
        {-20.25, 6.174235633614484, 64},
    };
    for (const RefCase& c : cases)
        EXPECT_LE(ulpDistance(DPSI(c.x), c.expect), c.max_ulps) << "x = " << c.x << " got " << DPSI(c.x);
}

TEST(Digamma, PolesAreFatal)
{
    for (double x : {0.0, -1.0, -3.0, -10.0, -11.0, -1e6}) {
        CaptureStderr();
        EXPECT_THROW(DPSI(x), RuntimeError) << x;
        const std::string err = GetCapturedStderr();
        EXPECT_NE(err.find(" SUBPROGRAM DPSI REPORTS ERROR NO."), std::string::npos) << err;
        EXPECT_NE(err.find("Error: "), std::string::npos) << err;
    }
    CaptureStderr();
    try {
        DPSI(0.0);
        ADD_FAILURE() << "no throw";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Error: DPSI reports error 1: X is 0.0\n");
    }
    EXPECT_EQ(GetCapturedStderr(), " \n" + kDollars + "\n SUBPROGRAM DPSI REPORTS ERROR NO.    1\nError: X is 0.0 \n" + kDollars + "\n \n");
}

TEST(Digamma, PrecisionWarningNearNegativeIntegers)
{
    // -9.5 takes the reflection check without a warning.
    CaptureStderr();
    DPSI(-9.5);
    DPSI(-10.5);
    EXPECT_EQ(GetCapturedStderr(), "");

    CaptureStderr();
    const double psi = DPSI(-3 + 1e-9);
    const std::string err = GetCapturedStderr();
    EXPECT_NEAR(psi, -1e9, 1e3);
    const std::string head = " \n" + kDollars + "\n";
    ASSERT_EQ(err.compare(0, head.size(), head), 0) << err;
    const std::string body = err.substr(head.size());
    EXPECT_EQ(body.substr(0, body.find("TOL")),
              " SUBPROGRAM DPSI REPORTS ERROR NO.   -3\n"
              "Desired precision not achieved because X is too near a negative integer \n"
              "or a zero of PSI(x) \n");
    // Six lines between the two lines of dollar signs, TOL, ERR and X last.
    EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 6 + 2);
    EXPECT_NE(body.find("TOL\t = 1.49012e-08 \nERR\t = "), std::string::npos) << body;
    EXPECT_NE(body.find("X\t = -3 \n" + kDollars + "\n \n"), std::string::npos) << body;
}

// Worst ulps of fastDigamma and of digammaSplit's sum against extended
// precision, relative to psi itself, and worst gap to DPSI relative to
// max(1, |psi|), over [from, to).
struct DigammaErrors {
    double ulps = 0, worstUlpX = 0;
    double splitUlps = 0, worstSplitX = 0;
    double gap = 0, worstGapX = 0;
};

template <class Next>
DigammaErrors digammaErrors(double from, double to, Next next)
{
    DigammaErrors e;
    for (double x = from; x < to; x = next(x)) {
        const long double ref = boost::math::digamma(static_cast<long double>(x));
        const double got = fastDigamma(x);
        const double r = static_cast<double>(ref);
        const double ulp = std::nextafter(std::fabs(r), INFINITY) - std::fabs(r);
        const double ulps = static_cast<double>(std::fabs(static_cast<long double>(got) - ref)) / ulp;
        if (ulps > e.ulps) {
            e.ulps = ulps;
            e.worstUlpX = x;
        }
        double logArg = 0;
        const double rest = digammaSplit(x, logArg);
        const double split = std::log(logArg) + rest;
        const double splitUlps =
            static_cast<double>(std::fabs(static_cast<long double>(split) - ref)) / ulp;
        if (splitUlps > e.splitUlps) {
            e.splitUlps = splitUlps;
            e.worstSplitX = x;
        }
        const double gap = std::fabs(got - DPSI(x)) / std::max(1.0, std::fabs(r));
        if (gap > e.gap) {
            e.gap = gap;
            e.worstGapX = x;
        }
    }
    return e;
}

TEST(Digamma, FastFormAccurateFromOneHalf)
{
    struct Range {
        double from, to;
        double step; // additive below 20, else a factor
    };
    const Range ranges[] = {
        {0.5, 20, 1e-4},                  // recurrence and the sums near the root
        {20, 1e6, 1.0001},                // series only
        {1.4616321449683622 - 1e-6, 1.4616321449683622 + 1e-6, 1e-9}, // psi near 0
    };
    for (const Range& r : ranges) {
        const DigammaErrors e = digammaErrors(r.from, r.to, [&r](double x) {
            return r.step < 1 ? x + r.step : x * r.step;
        });
        EXPECT_LE(e.ulps, 5.0) << "worst at " << e.worstUlpX;
        EXPECT_LE(e.splitUlps, 5.0) << "worst at " << e.worstSplitX;
        // DPSI keeps only absolute accuracy where psi is near 0.
        if (r.from < 1.4 || r.from > 1.5) {
            EXPECT_LE(e.gap, 1e-15) << "worst at " << e.worstGapX;
        }
    }
    EXPECT_LE(ulpDistance(fastDigamma(1.0), -0.5772156649015329), 4);
    EXPECT_LE(ulpDistance(fastDigamma(0.5), -1.9635100260214235), 4);
    EXPECT_EQ(fastDigamma(INFINITY), INFINITY);
    // Below 6 no logarithm is left to the caller.
    double logArg = 0;
    EXPECT_EQ(digammaSplit(5.99, logArg), fastDigamma(5.99));
    EXPECT_EQ(logArg, 1.0);
    digammaSplit(6.5, logArg);
    EXPECT_EQ(logArg, 10.5);
}

TEST(Digamma, FastFormLeavesOtherArgumentsToDPSI)
{
    for (double x : {0.4999, 0.25, 1e-8, -0.3, -2.5})
        EXPECT_EQ(fastDigamma(x), DPSI(x)) << x;
    EXPECT_TRUE(std::isnan(fastDigamma(NAN)));
    CaptureStderr();
    EXPECT_THROW(fastDigamma(0.0), RuntimeError);
    GetCapturedStderr();
}

// The arguments the lanes are checked on: a dense grid through the
// recurrence ranges, integers and half-integers, every branch point with its
// neighbouring doubles, a geometric sweep to 1e6 and random fractions.
std::vector<double> digammaLaneArguments()
{
    std::vector<double> xs;
    for (double x = 0.5; x < 12; x += 0.000937)
        xs.push_back(x);
    for (int i = 1; i <= 2000; ++i) {
        xs.push_back(i);
        xs.push_back(i + 0.5);
    }
    for (double at : {0.5, 1.0, 1.4616321449683622, 2.0, 3.0, 6.0, 7.0, 10.0, 11.0}) {
        double below = at, above = at;
        for (int k = 0; k < 4; ++k) {
            xs.push_back(below);
            xs.push_back(above);
            below = std::nextafter(below, 0.0);
            above = std::nextafter(above, INFINITY);
        }
        xs.push_back(at - 1e-9);
        xs.push_back(at + 1e-9);
    }
    for (double x = 12; x < 1e6; x *= 1.000731)
        xs.push_back(x);
    xs.push_back(1e6);
    // Full-precision fractions, where a rounding in the recurrence would
    // show: from 7 to 9 the steps up cross to a coarser grid at 8.
    std::mt19937_64 random(88);
    std::uniform_real_distribution<double> wide(0.5, 12), nearEight(7, 9);
    for (int i = 0; i < 20000; ++i) {
        xs.push_back(wide(random));
        xs.push_back(nearEight(random));
    }
    xs.push_back(INFINITY);
    return xs;
}

// Every kernel the processor offers (AVX-512, one lane at a time) gives
// digammaSplit's bits in every lane; a lane it does not take (below 0.5,
// NaN) sends the eight to the scalar form.
TEST(Digamma, LanesMatchTheScalarFormBitForBit)
{
    struct Unhide {
        ~Unhide() { cpuHideFeatures(0); }
    } unhide;
    const std::vector<double> xs = digammaLaneArguments();
    struct Kind {
        const char* name;
        unsigned hide;
        bool present;
    };
    const Kind kinds[] = {
        {"AVX-512", 0, cpuHasAVX512()},
        {"scalar", CPU_FEATURE_AVX512, true},
    };
    const auto bits = [](double v) { return std::bit_cast<uint64_t>(v); };
    for (const Kind& kind : kinds) {
        if (!kind.present) {
            std::printf("no %s on this processor: not checked\n", kind.name);
            continue;
        }
        cpuHideFeatures(kind.hide);
        const DigammaLanesFn kernel = digammaLanesKernel();
        size_t mismatches = 0;
        // Each argument visits every lane, beside different neighbours.
        for (size_t shift = 0; shift < 8; ++shift) {
            for (size_t from = 0; from < xs.size(); from += 8) {
                DigammaLanes l;
                for (size_t i = 0; i < 8; ++i)
                    l.x[i] = xs[(from + i + shift) % xs.size()];
                // Every other call with the last two lanes idle.
                l.count = from / 8 % 2 ? 8 : 6;
                kernel(l);
                for (size_t i = 0; i < static_cast<size_t>(l.count); ++i) {
                    double logArg = 0;
                    const double rest = digammaSplit(l.x[i], logArg);
                    if (bits(rest) != bits(l.rest[i]) || bits(logArg) != bits(l.logArg[i])) {
                        if (++mismatches <= 5) {
                            ADD_FAILURE() << kind.name << " lane " << i << " x = " << l.x[i] << ": "
                                          << l.rest[i] << ", " << l.logArg[i] << " against "
                                          << rest << ", " << logArg;
                        }
                    }
                }
            }
        }
        EXPECT_EQ(mismatches, 0u) << kind.name;

        for (double odd : {0.4999, 1e-3, -2.5, static_cast<double>(NAN)}) {
            DigammaLanes l;
            for (size_t i = 0; i < 8; ++i)
                l.x[i] = 1.25 + 3 * i;
            l.x[5] = odd;
            kernel(l);
            for (size_t i = 0; i < 8; ++i) {
                double logArg = 0;
                const double rest = digammaSplit(l.x[i], logArg);
                EXPECT_EQ(bits(l.rest[i]), bits(rest))
                    << kind.name << " beside " << odd << " lane " << i;
                EXPECT_EQ(bits(l.logArg[i]), bits(logArg)) << kind.name << " beside " << odd;
            }
        }
    }
}

TEST(Erfcinv, MatchesReferenceOnEveryRange)
{
    const RefCase cases[] = {
        {1.0, 0.0, 0},
        {0.5, 0.4769362762044699, 0},
        {1.5, -0.4769362762044699, 0},
        {0.9, 0.08885599049425767, 1},  // A
        {1.3, -0.2724627147267544, 1},  // A
        {0.2, 0.9061938024368232, 1},   // A at its end
        {1.8, -0.9061938024368233, 1},  // A at its end
        {0.1, 1.163087153676674, 1},    // B
        {0.01, 1.8213863677184496, 1},  // B
        {1.99, -1.8213863677184494, 1}, // B
        {0.0025, 2.1378252338818506, 1}, // B at its end
        {0.001, 2.3267537655135246, 1},  // C
        {1e-10, 4.572824967389486, 1},   // C
        {1.9999999999, -4.572824958544925, 1},
        {4e-16, 5.754832421874781, 1},   // C at its end
        {1.9999999999999998, -5.805018683193453, 1},
        {1e-20, 6.601580622355143, 1},   // D
        {1e-100, 15.065574702592645, 1}, // D
        {1e-300, 26.209469960516124, 1}, // D at its end
    };
    for (const RefCase& c : cases)
        EXPECT_LE(ulpDistance(erfcinv(c.x), c.expect), c.max_ulps) << "x = " << c.x << " got " << erfcinv(c.x);
}

TEST(Erfcinv, InvertsErfc)
{
    for (double x = 0.005; x < 2; x += 0.0173)
        EXPECT_NEAR(std::erfc(erfcinv(x)), x, 4e-16 * std::max(1.0, x)) << x;
}

// Callers run on every walker thread at once; std::lgamma would race on
// its global sign there.
TEST(LogGamma, FactorialsAndNegativeArgumentsFromManyThreads)
{
    const struct {
        double x, expected;
    } cases[] = {{1, 0}, {2, 0}, {5, std::log(24.0)}, {11, std::log(3628800.0)},
                 {0.5, 0.5 * std::log(M_PI)}, {-0.5, std::log(2 * std::sqrt(M_PI))}};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&cases] {
            for (int round = 0; round < 200; ++round)
                for (const auto& c : cases)
                    EXPECT_NEAR(logGamma(c.x), c.expected, 1e-12) << c.x;
        });
    for (auto& t : threads)
        t.join();
}

TEST(ChebyshevSeries, EvaluatesWithHalfFirstCoefficient)
{
    const double cs[] = {0.5, -0.25, 0.125, 1.0 / 16};
    for (double y : {-1.0, -0.3, 0.0, 0.7, 1.0}) {
        const double t2 = 2 * y * y - 1, t3 = 4 * y * y * y - 3 * y;
        EXPECT_NEAR(DCSEVL(cs, 4, y), 0.25 - 0.25 * y + 0.125 * t2 + t3 / 16, 1e-15) << y;
        EXPECT_NEAR(DCSEVL(cs, 2, y), 0.25 - 0.25 * y, 1e-15) << y;
    }
}

TEST(ChebyshevSeries, BadTermCountsAreReportedNotFatal)
{
    std::vector<double> many(1001, 0.0);
    many[0] = 2.0;
    CaptureStderr();
    EXPECT_EQ(DCSEVL(many.data(), 1001, 0.5), 1.0);
    EXPECT_EQ(DCSEVL(many.data(), 0, 0.5), 0.0);
    const std::string err = GetCapturedStderr();
    EXPECT_NE(err.find(" SUBPROGRAM DCSEVL REPORTS ERROR NO.    2\nNUMBER OF TERMS .GT. 1000 \nARG\t = 0.5 \n"), std::string::npos) << err;
    EXPECT_NE(err.find(" SUBPROGRAM DCSEVL REPORTS ERROR NO.    1\nNUMBER OF TERMS .LE. 0 \nARG\t = 0.5 \n"), std::string::npos) << err;
}

TEST(ChebyshevSeries, TermsForAccuracy)
{
    const double cs[] = {1.0, 0.5, 0.1, 1e-3, 1e-20};
    struct Case {
        int n;
        double eta;
        int expect;
        bool reported;
    };
    const Case cases[] = {
        {5, 1e-2, 3, false},  // 1e-20 + 1e-3 <= eta, + 0.1 exceeds it
        {5, 1e-4, 4, false},
        {5, 1e-30, 5, true},  // already the last term exceeds eta
        {5, 10.0, 1, false},  // never exceeds
        {1, 10.0, 1, true},
        {0, 1e-2, 0, true},
    };
    for (const Case& c : cases) {
        CaptureStderr();
        EXPECT_EQ(DINITS(cs, c.n, c.eta), c.expect) << c.n << " " << c.eta;
        const std::string err = GetCapturedStderr();
        EXPECT_EQ(err.find("Requested accuracy ETA is too small.") != std::string::npos, c.reported) << err;
    }
    CaptureStderr();
    DINITS(cs, -1, 1e-2);
    const std::string err = GetCapturedStderr();
    EXPECT_NE(err.find(" SUBPROGRAM DINITS REPORTS ERROR NO.    1\nNumber of coefficients < 1 \n\tNOS =    -1\n"), std::string::npos) << err;
    EXPECT_NE(err.find(" SUBPROGRAM DINITS REPORTS ERROR NO.    2\nRequested accuracy ETA is too small. \nETA\t = 0.01 \n"), std::string::npos) << err;
}

TEST(MathErrorReport, LevelsDecideFormatAndOutcome)
{
    const std::string open = " \n" + kDollars + "\n SUBPROGRAM TESTR REPORTS ERROR NO.    7\n";
    const std::string close = kDollars + "\n \n";

    CaptureStderr();
    reportMathErrorInt("TESTR", 7, 0, "Something odd", "N", 42, '.');
    EXPECT_EQ(GetCapturedStderr(), open + "Something odd \n\tN =    42\n" + close);

    CaptureStderr();
    reportMathError("TESTR", 7, 1, "Something odd", ',');
    mathErrorText("more", ',');
    mathErrorRealValue("V", 0.25, '.');
    EXPECT_EQ(GetCapturedStderr(), open + "Something odd \nmore \nV\t = 0.25 \n" + close);

    // Below -1: silent, including the lines that follow the head.
    CaptureStderr();
    reportMathErrorReal("TESTR", 7, -2, "Something odd", "V", 1.0, ',');
    mathErrorText("more", '.');
    EXPECT_EQ(GetCapturedStderr(), "");

    // 2 and above: catalogue formats, and the run fails.
    CaptureStderr();
    reportMathError("TESTR", 7, 2, "Something bad", ',');
    mathErrorText("more", ',');
    mathErrorIntValue("N", 3, ',');
    try {
        mathErrorRealValue("V", 0.5, '.');
        ADD_FAILURE() << "no throw";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Error: TESTR reports error 7: Something bad\n");
    }
    EXPECT_EQ(GetCapturedStderr(), open + "Error: Something bad \nError: more \nError: N =     3\nError: V\t = 0.5 \n" + close);
}

} // namespace
