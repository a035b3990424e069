#include "base/exp_rand.h"

#include <cmath>
#include <vector>

namespace {

// q[k] = sum of (ln 2)^i / i! for i = 1..k+1, up to the first sum that
// reaches 1 (16 entries, the last exactly 1.0).
const std::vector<double>& table()
{
    static const std::vector<double> q = [] {
        std::vector<double> t;
        double term = 1, sum = 0;
        for (int i = 1; t.size() < 19 && (t.empty() || t.back() < 1.0); ++i) {
            term = term * M_LN2 / i;
            sum += term;
            t.push_back(sum);
        }
        return t;
    }();
    return q;
}

constexpr uint64_t kMask48 = (uint64_t{1} << 48) - 1;

uint64_t lcgStep(uint64_t s)
{
    return (s * 0x5DEECE66Dull + 0xB) & kMask48;
}

// 26 high bits of one step above 27 high bits of the next, in [0, 1).
double uniform(uint64_t* state)
{
    const uint64_t s1 = lcgStep(*state);
    const uint64_t s2 = lcgStep(s1);
    *state = s2;
    return static_cast<double>((s1 >> 22) << 27 | (s2 >> 21)) * 0x1p-53;
}

} // namespace

void exp_rand_init()
{
    table();
}

double exp_rand(double scale, uint64_t* state)
{
    const std::vector<double>& q = table();
    double u = uniform(state);
    // A zero draw would double forever below: draw again.
    while (u == 0)
        u = uniform(state);
    double s = 0;
    while (u < 0.5) {
        s += q[0];
        u = 2 * u;
    }
    u = 2 * u - 1;
    if (u <= q[0])
        return scale * (s + u);

    double smallest = uniform(state);
    size_t i = 0;
    do {
        const double next = uniform(state);
        if (next < smallest)
            smallest = next;
        ++i;
    } while (u > q[i]);
    return scale * (s + q[0] * smallest);
}
