/*
 * Finds the extremum of a function of one variable by Brent's method. optimize keeps a bracket [a,
 * b] and three points: x, the lowest so far, with w and v as runners-up. Each pass evaluates one
 * new point, from a parabola through the three or from a golden-section step, then narrows the
 * bracket around x. Maximising runs as minimising the negated function, while the answer is
 * tracked separately in the caller's own sign.
 */
#include "base/BrentOptimizer.h"

#include <bit>
#include <cmath>
#include <cstdint>

namespace {

// Single-precision 0.381966; callers' results were fitted with it, not with
// the exact (3 - sqrt(5)) / 2.
constexpr double kGoldenSection = 0.3819659948348999;

// Equal to within one unit in the last place, across zero included.
bool equalsUlp(double x, double y)
{
    if (std::isnan(x) || std::isnan(y))
        return false;
    // Maps the bits to integers in the order of the doubles: neighbours differ by 1, and -0.0 and
    // +0.0 both give 0.
    const auto ordered = [](double d) {
        const int64_t bits = std::bit_cast<int64_t>(d);
        return bits < 0 ? -(bits & INT64_MAX) : bits;
    };
    const int64_t dx = ordered(x), dy = ordered(y);
    return (dx > dy ? dx - dy : dy - dx) <= 1;
}

struct Point {
    double x;
    double value;
};

// The better of two points; on a tie the first.
Point better(const Point& p, const Point& q, bool minimize)
{
    if (minimize)
        return p.value <= q.value ? p : q;
    return p.value >= q.value ? p : q;
}

} // namespace

BrentOptimizer::~BrentOptimizer() = default;

std::pair<double, double> BrentOptimizer::optimize(const std::function<double(double)>& f,
                                                   bool minimize, double lo, double hi,
                                                   double start) const
{
    // Search for the minimum of the (negated when maximising) function.
    const auto eval = [&](double at) {
        const double v = f(at);
        return minimize ? v : -v;
    };
    double a = lo < hi ? lo : hi;
    double b = lo < hi ? hi : lo;
    double x = start, v = x, w = x;
    double d = 0, e = 0;
    double fx = eval(x);
    double fv = fx, fw = fx;

    Point current{x, minimize ? fx : -fx};
    Point best = current;
    for (int iter = 0;;) {
        const double m = 0.5 * (a + b);
        const double tol1 = relative_threshold_ * std::fabs(x) + absolute_threshold_;
        const double tol2 = 2 * tol1;
        // |x - m| + (b - a) / 2 is the distance from x to the farther end, so the search stops
        // once both ends lie within tol2 of x.
        if (std::fabs(x - m) <= tol2 - 0.5 * (b - a))
            break;

        double u;
        bool golden = true;
        // e starts at 0, so the first pass is a golden step.
        if (std::fabs(e) > tol1) {
            // Parabola through x, w and v.
            double r = (x - w) * (fx - fv);
            double q = (x - v) * (fx - fw);
            double p = (x - v) * q - (x - w) * r;
            q = 2 * (q - r);
            if (q > 0)
                p = -p;
            else
                q = -q;
            r = e;
            e = d;
            // The parabola is used only if its point falls inside the bracket and the move is
            // under half of the earlier step r. With q = 0 the first two tests cannot both hold,
            // so p / q never divides by zero.
            if (p > q * (a - x) && p < q * (b - x) && std::fabs(p) < std::fabs(0.5 * q * r)) {
                golden = false;
                d = p / q;
                u = x + d;
                if (u - a < tol2 || b - u < tol2)
                    d = x <= m ? tol1 : -tol1;
            }
        }
        if (golden) {
            e = x < m ? b - x : a - x;
            // On [0, 1] with x = 0.5, e is -0.5 and d about -0.191, so u is about 0.309.
            d = kGoldenSection * e;
        }
        if (std::fabs(d) < tol1)
            u = d >= 0 ? x + tol1 : x - tol1;
        else
            u = x + d;
        const double fu = eval(u);

        const Point previous = current;
        current = Point{u, minimize ? fu : -fu};
        best = better(best, better(previous, current, minimize), minimize);

        if (fu <= fx) {
            if (u < x)
                b = x;
            else
                a = x;
            v = w;
            fv = fw;
            w = x;
            fw = fx;
            x = u;
            fx = fu;
        } else {
            if (u < x)
                a = u;
            else
                b = u;
            // While w still coincides with x it holds no information of its own, so u replaces it
            // even when u is worse.
            if (fu <= fw || equalsUlp(w, x)) {
                v = w;
                fv = fw;
                w = u;
                fw = fu;
            } else if (fu <= fv || equalsUlp(v, x) || equalsUlp(v, w)) {
                v = u;
                fv = fu;
            }
        }
        if (++iter == max_iterations_)
            break;
    }
    return {best.x, best.value};
}
