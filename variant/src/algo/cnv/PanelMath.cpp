/*
 * Turns a targets x samples matrix into a reduced panel of normals and measures other samples
 * against that panel. calcTargetFactors() and filterAndNormalize() edit the matrix in place, and
 * because the second ends in log2 ratios it has to come after the first. buildPanel() then
 * factorises the matrix twice, and tangentNormalize() uses the two small matrices this yields to
 * subtract from a sample what the panel can explain. findSuspiciousSamples() and
 * writeTangentNormalization() just read the resulting TangentResult. Targets are matched by row
 * position throughout, not by name.
 */
#include "algo/cnv/PanelMath.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>

#include "algo/cnv/ReadCountTable.h"
#include "algo/cnv/cnv_stats.h"
#include "algo/cnv/cnv_text.h"
#include "algo/onco/contamination/svd.h"
#include "base/Exception.h"
#include "base/errmsg.h"

namespace {

// Floor for ratios to the mean and for the mean itself; the leading singular value of a usable
// panel must also exceed it.
constexpr double kEps = 1e-9;
constexpr double kZero = 1e-10;
// log2 of the floor of ratios to the mean, and one above it: values at or
// below the latter had no coverage and do not pull the projection.
constexpr double kLogFloor = -29.897352853986263;
constexpr double kNoCoverage = -28.897352853986263;
// Compared on the linear copy ratio, not on log2: with a block median of 1.0, a quarter with
// median 1.15 or 0.85 is flagged.
constexpr double kSuspiciousDrift = 0.12;

bool isZero(double v)
{
    return std::fabs(v) < kZero;
}

const char kNoTargets[] = "All target probes are removed. Cannot perform CNV PoN creation. Exiting.";
const char kNoSamples[] = "All samples are removed. Cannot perform CNV PoN creation. Exiting.";

// Removes the columns at the ascending indexes.
void removeColumns(TargetWeightMatrix& m, const std::vector<int32_t>& cols)
{
    if (cols.empty())
        return;
    std::vector<bool> drop(static_cast<size_t>(m.nCols), false);
    for (int32_t c : cols)
        drop[size_t(c)] = true;
    // Compacts a vector in place, preserving order: dropping index 1 from {a, b, c} moves c to
    // slot 1 and shrinks the size to 2. Entries beyond the old column count are kept.
    auto keep = [&](auto& v) {
        size_t kept = 0;
        for (size_t j = 0; j < v.size(); ++j)
            if (j >= drop.size() || !drop[j]) {
                // Guards against moving an element onto itself, which could leave a sample name in
                // an unspecified state.
                if (kept != j)
                    v[kept] = std::move(v[j]);
                ++kept;
            }
        v.resize(kept);
    };
    for (auto& row : m.rows)
        keep(row);
    // Medians of the surviving columns stay correct because their values do not change, so they
    // are compacted and colMediansValid is left alone.
    if (m.colMedians.size() == drop.size())
        keep(m.colMedians);
    keep(m.sampleNames);
    // Relies on distinct indexes: a repeated one would drop one column but be subtracted twice.
    m.nCols -= static_cast<int32_t>(cols.size());
    // Every row has just lost values, so the cached row medians no longer describe them.
    m.rowMediansValid = false;
}

// Both decompositions of buildPanel() pass through here, so neither goes on with factors from a
// failed call or with a leading singular value of zero.
void decompose(svd& d, double* a, bool keep)
{
    if (!d.compute('S', 'S', a, keep))
        throw RuntimeError("CNV: singular value decomposition of the panel failed");
    // The negated comparison also rejects NaN, which a plain "<= kEps" would let through.
    if (d.s.empty() || !(std::fabs(d.s[0]) > kEps))
        throw RuntimeError("CNV: the panel matrix is all zero: no panel can be built from it");
}

} // namespace

// The cutoff scales with the matrix size and the largest value: for 1000 x 50 and s[0] = 10 it is
// 1000 x 2.22e-16 x 10, about 2.2e-12. It reads s[0] as the largest, so s must be in descending
// order.
double singularCutoff(const std::vector<double>& s, int32_t m, int32_t n)
{
    if (s.empty())
        return 0;
    return static_cast<double>(std::max(m, n)) * DBL_EPSILON * std::fabs(s[0]);
}

// Computes V diag(1/s) U^T cell by cell, leaving out components at or below the cutoff. With no
// singular values the result is all zeros.
std::vector<double> pseudoInverse(const std::vector<double>& u, const std::vector<double>& s,
                                  const std::vector<double>& vt, int32_t m, int32_t n)
{
    const size_t mm = size_t(m), nn = size_t(n), k = s.size();
    const double cutoff = singularCutoff(s, m, n);
    std::vector<double> pinv(mm * nn, 0.0);
    for (size_t i = 0; i < mm; ++i)
        for (size_t j = 0; j < nn; ++j) {
            double sum = 0.0;
            // A component at or below the cutoff adds nothing; dividing by its near-zero value
            // would let rounding noise swamp the sum.
            for (size_t c = 0; c < k; ++c)
                if (s[c] > cutoff)
                    sum += vt[c + j * k] / s[c] * u[i + c * mm];
            // This is element (j, i) of the n x m result: column i starts at i * n, so the indexes
            // are swapped relative to the m x n input.
            pinv[i * nn + j] = sum;
        }
    return pinv;
}

// For s = {10, 5, 1} and requested = 0 the threshold is 16 / 3 x 0.7 = 3.73, so two components are
// kept. A request of 5 would be capped at 3.
int32_t eigenSampleCount(const std::vector<double>& s, int32_t requested)
{
    const auto k = static_cast<int32_t>(s.size());
    if (requested >= 1)
        return std::min(requested, k);
    if (k == 0)
        return 0;
    double sum = 0;
    for (double v : s)
        sum += v;
    const double threshold = sum / k * 0.7;
    int32_t kept = 0;
    // Stops at the first value not above the threshold, so it counts correctly only for values in
    // descending order.
    while (kept < k && s[size_t(kept)] > threshold)
        ++kept;
    return kept;
}

// The first decomposition yields the full pseudo-inverse and the leading r components. The second
// runs on the m x r matrix made of those components, to get the pseudo-inverse that
// tangentNormalize() multiplies with. The matrix itself is left untouched.
std::unique_ptr<PanelOfNormals> buildPanel(const TargetWeightMatrix& matrix, int32_t numEigen)
{
    const int32_t m = matrix.nRows, n = matrix.nCols;
    if (m < 1 || n < 1)
        throw RuntimeError("CNV: the panel matrix is empty: no panel can be built from it");
    std::vector<double> a = matrix.toColumnMajorArray();
    svd first(m, n);
    decompose(first, a.data(), false);
    std::vector<double> pinv = pseudoInverse(first.U, first.s, first.VT, m, n);
    const int32_t r = eigenSampleCount(first.s, numEigen);
    // Column i is the i-th left singular vector scaled by its singular value. These r columns
    // replace the n samples as the basis for projection.
    std::vector<double> lowRank(size_t(m) * size_t(r));
    for (size_t i = 0; i < size_t(r); ++i)
        for (size_t c = 0; c < size_t(m); ++c)
            lowRank[c + i * size_t(m)] = first.U[c + i * size_t(m)] * first.s[i];
    svd second(m, r);
    // Unlike the first input array, lowRank is needed after the call: it is moved into the panel
    // below.
    decompose(second, lowRank.data(), true);
    std::vector<double> reducedPinv = pseudoInverse(second.U, second.s, second.VT, m, r);
    return std::make_unique<PanelOfNormals>(m, n, first.k, r, std::move(pinv), std::move(first.s),
                                            std::move(lowRank), std::move(reducedPinv), matrix.targets);
}

double roundCount(double v)
{
    // Zero and negative values can never reach 1 by multiplying, so they must stay out of the
    // loop.
    if (v > kZero && v < 1) {
        double scale = 1;
        while (v * scale < 1)
            scale *= 10;
        return std::round(v * scale * 1000) / 1000 / scale;
    }
    return std::round(v * 1000) / 1000;
}

// Edits the matrix in place, and the returned factors line up with the targets that remain, not
// with the original rows. Throws when no target is left.
std::vector<double> calcTargetFactors(TargetWeightMatrix& matrix, double p)
{
    for (int32_t i = 0; i < matrix.nRows; ++i)
        for (int32_t j = 0; j < matrix.nCols; ++j)
            matrix.set(i, j, roundCount(matrix.get(i, j)));
    matrix.calcMedians("all");
    const double threshold = percentile(matrix.rowMedians, matrix.nRows, p);
    if (cnvDebugLevel) {
        std::fputs("Column medians: ", stderr);
        for (double v : matrix.colMedians)
            std::fprintf(stderr, "%g, ", v);
        std::fprintf(stderr, "\nRemoving targets with low medians (threshold = %g).\n", threshold);
    }
    std::vector<int32_t> low;
    for (int32_t t = 0; t < matrix.nRows; ++t) {
        const double med = matrix.rowMedians[size_t(t)];
        // A relative tolerance keeps medians that differ from the threshold only by rounding: at
        // threshold 100, 99.9995 stays and 99.99 goes. With a threshold of 0, non-negative medians
        // give NaN or +inf here, so none is dropped.
        if ((med - threshold) / threshold < -1e-5) {
            low.push_back(t);
            if (cnvDebugLevel >= 2)
                std::fprintf(stderr, "Remove target #%d with median = %g.\n", t, med);
        }
    }
    const size_t before = size_t(matrix.nRows);
    // The indexes were collected in ascending order, as removeTargets() needs, and it compacts
    // rowMedians along with the rows.
    matrix.removeTargets(low);
    std::fprintf(stderr, "Removed %lu out of %lu targets with low medians below threshold %g.\n",
                 static_cast<unsigned long>(low.size()), static_cast<unsigned long>(before), threshold);
    if (matrix.nRows == 0)
        throw RuntimeError(kNoTargets);
    // Copied before the division, since the set() calls below mark the cached medians as stale.
    std::vector<double> factors = matrix.rowMedians;
    for (int32_t i = 0; i < matrix.nRows; ++i)
        for (int32_t j = 0; j < matrix.nCols; ++j) {
            const double f = factors[size_t(i)];
            // A target with median 0 becomes a row of zeros instead of inf or NaN.
            matrix.set(i, j, f == 0 ? 0.0 : matrix.get(i, j) / f);
        }
    return factors;
}

// Each step works on what the previous one left, so their order affects the result: zero limits
// and percentiles are taken from the samples and targets still present. Throws as soon as no
// sample or no target remains.
void filterAndNormalize(TargetWeightMatrix& matrix, double zs, double zt, double em, double tr)
{
    // 1. Samples with too many zeros.
    int32_t maxZeros = static_cast<int32_t>(std::ceil(zs * matrix.nRows / 100));
    if (cnvDebugLevel)
        std::fprintf(stderr, "Remove samples with too many zeros. Max # of zeros = %d.\n", maxZeros);
    std::vector<int32_t> drop;
    for (int32_t j = 0; j < matrix.nCols; ++j) {
        int32_t zeros = 0;
        for (int32_t i = 0; i < matrix.nRows; ++i)
            zeros += isZero(matrix.get(i, j));
        // The limit is rounded up and is itself allowed: with zs = 5 and 150 targets it is
        // ceil(7.5) = 8, so a sample with 8 zeros stays and one with 9 goes.
        if (zeros > maxZeros) {
            drop.push_back(j);
            if (cnvDebugLevel >= 2)
                std::fprintf(stderr, "Remove sample #%d with # of zeros = %d.\n", j, zeros);
        }
    }
    int32_t examined = matrix.nCols;
    removeColumns(matrix, drop);
    std::fprintf(stderr, "Removed %d out of %d samples with too many zeros (>%d).\n", int(drop.size()), examined,
                 maxZeros);
    if (matrix.nCols == 0)
        throw RuntimeError(kNoSamples);

    // 2. Targets with too many zeros.
    maxZeros = static_cast<int32_t>(std::ceil(matrix.nCols * zt / 100));
    if (cnvDebugLevel)
        std::fprintf(stderr, "Remove targets with too many zeros. Max # of zeros = %d.\n", maxZeros);
    drop.clear();
    for (int32_t i = 0; i < matrix.nRows; ++i) {
        int32_t zeros = 0;
        for (int32_t j = 0; j < matrix.nCols; ++j)
            zeros += isZero(matrix.get(i, j));
        if (zeros > maxZeros) {
            drop.push_back(i);
            if (cnvDebugLevel >= 2)
                std::fprintf(stderr, "Remove target #%d with # of zeros = %d.\n", i, zeros);
        }
    }
    examined = matrix.nRows;
    // removeTargets() moves rowMedians entries in step with the rows, so the vector needs one
    // entry per row even if the medians are stale.
    matrix.rowMedians.resize(size_t(matrix.nRows));
    matrix.removeTargets(drop);
    std::fprintf(stderr, "Removed %d out of %d targets with too many zeros (>%d).\n", int(drop.size()), examined,
                 maxZeros);
    if (matrix.nRows == 0)
        throw RuntimeError(kNoTargets);

    // 3. Samples with extreme medians.
    matrix.calcMedians("column");
    const double upper = percentile(matrix.colMedians, matrix.nCols, 100 - em);
    const double lower = percentile(matrix.colMedians, matrix.nCols, em);
    if (cnvDebugLevel)
        std::fprintf(stderr, "Remove samples with extreme median (%g - %g).\n", lower, upper);
    drop.clear();
    for (int32_t j = 0; j < matrix.nCols; ++j) {
        const double med = matrix.colMedians[size_t(j)];
        // Strict comparisons keep samples lying exactly on a bound, so identical medians remove no
        // one.
        if (med < lower || med > upper) {
            drop.push_back(j);
            if (cnvDebugLevel >= 2)
                std::fprintf(stderr, "Remove sample #%d (%s) with median = %g.\n", j,
                             matrix.sampleNames[size_t(j)].c_str(), med);
        }
    }
    examined = matrix.nCols;
    removeColumns(matrix, drop);
    std::fprintf(stderr, "Removed %d out of %d samples with extreme medians (>%g or <%g).\n", int(drop.size()),
                 examined, upper, lower);
    if (matrix.nCols == 0)
        throw RuntimeError(kNoSamples);

    // 4. Zero imputation from the target's other values. A target with no
    // other value takes the median of all non-zero values, so that no
    // zero reaches the log below.
    if (cnvDebugLevel)
        std::fputs("Impute the elements of zero values with non-zero sample median.\n", stderr);
    std::vector<double> nonZero;
    // NaN marks the overall median as not yet computed; it is worked out at most once, when the
    // first row without any non-zero value turns up.
    double overall = NAN;
    int32_t imputed = 0;
    for (int32_t i = 0; i < matrix.nRows; ++i) {
        nonZero.clear();
        for (int32_t j = 0; j < matrix.nCols; ++j)
            if (!isZero(matrix.get(i, j)))
                nonZero.push_back(matrix.get(i, j));
        if (nonZero.size() == size_t(matrix.nCols))
            continue;
        double fill;
        if (!nonZero.empty()) {
            fill = median(nonZero.data(), int32_t(nonZero.size()), true);
        } else {
            if (std::isnan(overall)) {
                std::vector<double> all;
                // Rows above the current one have already been imputed, so their filled values
                // count towards this median.
                for (const auto& row : matrix.rows)
                    for (double v : row)
                        if (!isZero(v))
                            all.push_back(v);
                overall = all.empty() ? 0.0 : median(all.data(), int32_t(all.size()), true);
            }
            fill = overall;
        }
        for (int32_t j = 0; j < matrix.nCols; ++j) {
            const double v = matrix.get(i, j);
            if (!isZero(v))
                continue;
            if (cnvDebugLevel >= 2)
                std::fprintf(stderr, "Set element (%d, %d) %g -> %g.\n", i, j, v, fill);
            matrix.set(i, j, fill);
            ++imputed;
        }
    }
    std::fprintf(stderr, "Imputed %d elements with row medians.\n", imputed);

    // 5. Outlier truncation.
    const std::vector<double> all = matrix.toRowMajorArray();
    const auto n = static_cast<int32_t>(all.size());
    const double lo = percentile(all, n, tr);
    const double hi = percentile(all, n, 100 - tr);
    if (cnvDebugLevel)
        std::fprintf(stderr, "Truncate outlier elements (%g - %g).\n", lo, hi);
    int32_t truncated = 0;
    for (int32_t i = 0; i < matrix.nRows; ++i)
        for (int32_t j = 0; j < matrix.nCols; ++j) {
            const double v = matrix.get(i, j);
            const double to = v > hi ? hi : v < lo ? lo : v;
            if (to == v)
                continue;
            if (cnvDebugLevel >= 2)
                std::fprintf(stderr, "Truncate element (%d, %d) %g -> %g\n", i, j, v, to);
            matrix.set(i, j, to);
            ++truncated;
        }
    std::fprintf(stderr, "Truncated %d elements outside the bound [%g, %g].\n", truncated, lo, hi);

    // 6. Log2 ratios to the column medians.
    matrix.calcMedians("column");
    if (cnvDebugLevel)
        std::fputs("Normalize by column median and apply log_2.\n", stderr);
    const std::vector<double> colMedians = matrix.colMedians;
    for (int32_t i = 0; i < matrix.nRows; ++i)
        for (int32_t j = 0; j < matrix.nCols; ++j)
            matrix.set(i, j, std::log2(matrix.get(i, j) / colMedians[size_t(j)]));

    // 7. Centred on the median of the column medians.
    matrix.calcMedians("column");
    std::vector<double> medians = matrix.colMedians;
    const double centre = median(medians.data(), int32_t(medians.size()), true);
    if (cnvDebugLevel)
        std::fprintf(stderr, "subtract all matrix values with median of colMedians %g.\n", centre);
    // One number is subtracted from the whole matrix, so differences between samples and between
    // targets are preserved.
    for (int32_t i = 0; i < matrix.nRows; ++i)
        for (int32_t j = 0; j < matrix.nCols; ++j)
            matrix.set(i, j, matrix.get(i, j) - centre);
}

// Scales each sample by its mean, takes log2, centres it on its median, then removes its
// projection onto the reduced panel. What remains is the signal the normals do not share. The
// input is not modified; the result holds a copy of it.
TangentResult tangentNormalize(const TargetWeightMatrix& input, const PanelOfNormals& panel)
{
    if (input.nRows != panel.numTargets || panel.reducedPon.nRows != input.nRows)
        throw RuntimeError(errmsg_format("CNV: the sample has %d targets, the panel of normals %d", input.nRows,
                                         panel.numTargets));
    TargetWeightMatrix pre = input.clone();
    const std::vector<double> means = pre.columnMeans();
    for (int32_t i = 0; i < pre.nRows; ++i)
        for (int32_t j = 0; j < pre.nCols; ++j) {
            const double mean = means[size_t(j)];
            // Flooring the mean avoids dividing by zero. A sample without coverage gets kLogFloor
            // in each cell, and the median step then turns them all into 0.
            const double x = pre.get(i, j) / (mean > kEps ? mean : kEps);
            pre.set(i, j, x < kEps ? kLogFloor : std::log2(x));
        }
    pre.calcMedians("column");
    const std::vector<double> medians = pre.colMedians;
    for (int32_t i = 0; i < pre.nRows; ++i)
        for (int32_t j = 0; j < pre.nCols; ++j)
            pre.set(i, j, pre.get(i, j) - medians[size_t(j)]);
    // Uncovered cells are neutralised only in this copy, which feeds the projection; pre keeps
    // their very low values, so they still show in the output.
    TargetWeightMatrix q = pre.clone();
    for (int32_t i = 0; i < q.nRows; ++i)
        for (int32_t j = 0; j < q.nCols; ++j)
            if (q.get(i, j) <= kNoCoverage)
                q.set(i, j, 0.0);
    RowMajorMatrix betaHats(panel.numEigenSamples, input.nCols);
    // Gives one coefficient per component and sample, (r x targets) times (targets x samples).
    // Multiplying these by the reduced panel next rebuilds the part of each sample that the panel
    // explains.
    multiply(panel.reducedPonPinv, q, betaHats);
    RowMajorMatrix projection(input.nRows, input.nCols);
    multiply(panel.reducedPon, betaHats, projection);
    // Writing the result over an operand works because subtract() reads each cell before setting
    // it.
    subtract(pre, projection, projection);
    return TangentResult{std::move(projection), std::move(betaHats), input.clone(), std::move(pre)};
}

void writeTangentNormalization(const TangentResult& result, const std::string& prefix)
{
    std::vector<std::string> labels;
    labels.reserve(result.input.targets.size());
    for (const Target& t : result.input.targets)
        labels.push_back(t.contig + '\t' + std::to_string(uint64_t(t.start) + 1) + '\t' + std::to_string(t.end) +
                         '\t' + t.name);
    // Every sample column is named, so readers find theirs by name.
    std::string header = "contig\tstart\tstop\tname";
    for (const std::string& s : result.input.sampleNames)
        header += '\t' + s;
    writeMatrixText(result.tangentNormals, prefix + ".tn.tsv", header, labels);
    if (cnvDebugLevel) {
        // Rows here are panel components rather than targets, so the target labels and header do
        // not apply.
        writeMatrixText(result.betaHats, prefix + ".betaHats.txt", std::string(), {});
        writeMatrixText(result.preTangent, prefix + ".preTangent.txt", header, labels);
    }
}

// Compares, within a block of targets, the median of each sample's quarters with the median over
// all samples. A sample is dropped from later checks once flagged, so each column is reported at
// most once.
std::vector<std::string> findSuspiciousSamples(const TangentResult& result)
{
    const TargetWeightMatrix& in = result.input;
    const RowMajorMatrix& tn = result.tangentNormals;
    // Names are looked up by column index below, so there must be one per column.
    if (in.sampleNames.size() != size_t(tn.nCols))
        throw InvalidArgument(
            "The number of targets in the input tangent normalization result does not match the number of samples");
    std::vector<int32_t> active(size_t(tn.nCols));
    for (size_t j = 0; j < active.size(); ++j)
        active[j] = int32_t(j);
    std::vector<std::string> flagged;
    std::vector<double> values;
    auto checkBlock = [&](const std::string& contig, int32_t start, int32_t length) {
        values.clear();
        for (int32_t t = start; t < start + length; ++t)
            for (int32_t j = 0; j < tn.nCols; ++j)
                values.push_back(std::exp2(tn.get(t, j)));
        // Taken over all columns, including samples already flagged, and before the shared buffer
        // is reused for the quarters.
        const double blockMedian = median(values.data(), int32_t(values.size()), true);
        const int32_t q = length / 4;
        // Each window holds q targets and starts at a quarter point: for length 10, q is 2 and the
        // windows start at 0, 2, 5 and 7, leaving targets 4 and 9 unread. The last window never
        // runs past the block.
        const int32_t offsets[4] = {0, q, length / 2, 3 * length / 4};
        std::vector<int32_t> still;
        for (int32_t j : active) {
            bool bad = false;
            for (int32_t off : offsets) {
                values.clear();
                for (int32_t t = start + off; t < start + off + q; ++t)
                    values.push_back(std::exp2(tn.get(t, j)));
                const double d = median(values.data(), q, true) - blockMedian;
                if (std::fabs(d) >= kSuspiciousDrift) {
                    std::fprintf(stderr, "Sample #%d %s is suspicious at contig %s with partial median %g larger than %g.\n",
                                 j, in.sampleNames[size_t(j)].c_str(), contig.c_str(), d, kSuspiciousDrift);
                    flagged.push_back(in.sampleNames[size_t(j)]);
                    bad = true;
                    break;
                }
            }
            if (!bad)
                still.push_back(j);
        }
        active = std::move(still);
    };
    const auto T = static_cast<int32_t>(in.targets.size());
    std::string current;
    bool haveCurrent = false;
    int32_t start = 0;
    for (int32_t t = 0; t < T; ++t) {
        const std::string& contig = in.targets[size_t(t)].contig;
        if (!haveCurrent) {
            current = contig;
            haveCurrent = true;
            start = t;
            continue;
        }
        if (t != T - 1 && contig == current)
            continue;
        // The last target is included in the block it closes; otherwise the block ends just before
        // t.
        const int32_t end = t == T - 1 ? t + 1 : t;
        // A block needs at least four targets, or its quarters would be empty and have no median.
        if (end - start < 4)
            continue;
        checkBlock(current, start, end - start);
        current = contig;
        start = t;
    }
    return flagged;
}
