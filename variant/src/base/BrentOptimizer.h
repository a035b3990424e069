#ifndef VARIANT_BASE_BRENTOPTIMIZER_H
#define VARIANT_BASE_BRENTOPTIMIZER_H

#include <functional>
#include <utility>

// Brent's one-dimensional search (golden section with parabolic steps) for
// the extremum of a function on an interval. Callers' results depend on its
// exact steps, so it must not be changed to another variant.
class BrentOptimizer {
public:
    BrentOptimizer(int max_iterations, double relative_threshold, double absolute_threshold)
        : max_iterations_(max_iterations), relative_threshold_(relative_threshold),
          absolute_threshold_(absolute_threshold)
    {
    }
    virtual ~BrentOptimizer();

    // The best evaluated (point, value) of f between the bounds (either
    // order), starting at start, which lies between them. Stops when the
    // bracket is within the thresholds or after max_iterations steps. An
    // empty f throws std::bad_function_call.
    std::pair<double, double> optimize(const std::function<double(double)>& f, bool minimize,
                                       double a, double b, double start) const;

private:
    int max_iterations_;
    double relative_threshold_;
    double absolute_threshold_;
};

#endif
