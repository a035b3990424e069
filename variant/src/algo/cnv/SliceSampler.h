#ifndef VARIANT_ALGO_CNV_SLICESAMPLER_H
#define VARIANT_ALGO_CNV_SLICESAMPLER_H

#include <functional>

namespace JavaUtil {
class Random;
}

// One step of a univariate slice sampler: the slice level from an
// exponential variate, the interval grown by doubling (at most 16 times),
// a point found by shrinkage (at most 100 draws). logDensity is known up to
// a constant and evaluated only strictly inside (lower, upper); the result
// lies in [lower + 1e-10, upper - 1e-10].
double sliceSample(JavaUtil::Random& random, const std::function<double(double)>& logDensity, double lower,
                   double upper, double start, double width);

#endif
