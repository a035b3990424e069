/*
 * Moves a sampler one step along a bounded density: it picks a random height under the curve at
 * the current point, surrounds that point with a window widened on randomly chosen sides, then
 * narrows the window until a draw lies above the height. The draws share the caller's generator,
 * so changing their number or order changes later results.
 */
#include "algo/cnv/SliceSampler.h"

#include <algorithm>
#include <limits>

#include "base/JavaRandom.h"
#include "base/exp_rand.h"

double sliceSample(JavaUtil::Random& random, const std::function<double(double)>& logDensity, double lower,
                   double upper, double start, double width)
{
    constexpr double kMinusInf = -std::numeric_limits<double>::infinity();
    constexpr int kMaxDoublings = 16;
    constexpr int kMaxShrinks = 100;
    const double lo = lower + 1e-10, hi = upper - 1e-10;
    const auto clamp = [&](double v) { return std::min(hi, std::max(lo, v)); };
    const auto density = [&](double v) { return v > lower && v < upper ? logDensity(v) : kMinusInf; };

    const double x = clamp(start);
    // Subtracting a unit exponential from the log density gives the log of a uniform height under
    // the curve, without exponentiating.
    const double level = logDensity(x) - exp_rand(1.0, random.state());
    double left = x - random.nextDouble() * width;
    double right = left + width;
    double fLeft = left > lower ? logDensity(left) : kMinusInf;
    double fRight = right < upper ? logDensity(right) : kMinusInf;
    for (int k = 0; k < kMaxDoublings && (fLeft > level || fRight > level); ++k) {
        if (random.nextBoolean()) {
            left -= right - left;
            fLeft = left > lower ? logDensity(left) : kMinusInf;
        } else {
            right += right - left;
            fRight = right < upper ? logDensity(right) : kMinusInf;
        }
    }
    double candidate = left + random.nextDouble() * (right - left);
    for (int k = 0; k < kMaxShrinks; ++k) {
        if (density(candidate) > level)
            break;
        // The end on the candidate's side of x moves in, so x stays inside the interval.
        if (candidate < x)
            left = candidate;
        else
            right = candidate;
        candidate = left + random.nextDouble() * (right - left);
    }
    return clamp(candidate);
}
