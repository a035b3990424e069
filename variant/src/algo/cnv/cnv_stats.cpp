#include "algo/cnv/cnv_stats.h"

#include <algorithm>
#include <cstddef>
#include <cmath>

#include "algo/cnv/PanelOfNormals.h"

namespace {

// Sorted values: the caller's array, or a sorted copy kept in scratch.
const double* sortedValues(double* values, int32_t count, bool inPlace, std::vector<double>& scratch)
{
    double* v = values;
    if (!inPlace) {
        scratch.assign(values, values + count);
        v = scratch.data();
    }
    std::sort(v, v + count);
    return v;
}

} // namespace

double median(double* values, int32_t count, bool inPlace)
{
    if (count <= 0)
        return 0.0;
    std::vector<double> scratch;
    const double* v = sortedValues(values, count, inPlace, scratch);
    if (count % 2 == 1)
        return v[(count - 1) / 2];
    return (v[count / 2] + v[count / 2 - 1]) * 0.5;
}

double percentile(double* values, int32_t count, bool inPlace, double p)
{
    if (count <= 0)
        return 0.0;
    double position;
    if (p <= 0)
        position = 0;
    else if (p >= 100)
        position = count;
    else
        position = (count + 1) * p / 100;
    int64_t d = int64_t(std::floor(position));
    std::vector<double> scratch;
    const double* v = sortedValues(values, count, inPlace, scratch);
    if (d < 1)
        return v[0];
    if (d >= count)
        return v[count - 1];
    return v[d - 1] + (position - double(d)) * (v[d] - v[d - 1]);
}

double percentile(const std::vector<double>& values, int32_t count, double p)
{
    std::vector<double> copy(values.begin(), values.begin() + std::clamp<std::ptrdiff_t>(count, 0, std::ptrdiff_t(values.size())));
    return percentile(copy.data(), int32_t(copy.size()), true, p);
}

double standardDeviation(const double* values, int32_t count)
{
    double sum = 0.0;
    for (int32_t i = 0; i < count; ++i)
        sum += values[i];
    double mean = sum / count;
    double squares = 0.0;
    for (int32_t i = 0; i < count; ++i)
        squares += (values[i] - mean) * (values[i] - mean);
    return std::sqrt(squares / (count - 1));
}

std::vector<double> rowVariances(const RowMajorMatrix& m, bool asStdDev)
{
    std::vector<double> out(size_t(std::max(m.nRows, 0)));
    for (int32_t i = 0; i < m.nRows; ++i) {
        const double* row = m.data.data() + size_t(i) * size_t(m.nCols);
        double spread = standardDeviation(row, m.nCols);
        out[size_t(i)] = asStdDev ? spread : spread * spread;
    }
    return out;
}
