/*
 * Stores matrices in three layouts, flat by row, flat by column and as separate row vectors,
 * behind a common interface, so multiply() and subtract() accept any mix of them.
 * TargetWeightMatrix adds targets, sample names and cached medians; methods that change values or
 * shape clear the validity flags their change affects, and calcMedians() recomputes only what is
 * stale. PanelOfNormals holds the factor matrices column by column and can write its contents as
 * text.
 */
#include "algo/cnv/PanelOfNormals.h"

#include <algorithm>
#include <cstddef>
#include <unordered_map>
#include <utility>

#include "algo/cnv/cnv_stats.h"
#include "algo/cnv/cnv_text.h"
#include "base/Assert.h"

// Element (i, j) sits at i + j * nRows in the column-major array, which is row j, column i of the
// result, so the array can be adopted as it is.
RowMajorMatrix Matrix::transpose() const
{
    return RowMajorMatrix(nCols, nRows, toColumnMajorArray());
}

namespace {

// Column-major array of a row-major one (or the reverse with the counts
// exchanged).
std::vector<double> transposed(const std::vector<double>& data, int32_t rows, int32_t cols)
{
    std::vector<double> out(data.size());
    for (int32_t i = 0; i < rows; ++i)
        for (int32_t j = 0; j < cols; ++j)
            out[size_t(i) + size_t(j) * size_t(rows)] = data[size_t(i) * size_t(cols) + size_t(j)];
    return out;
}

size_t cells(int32_t rows, int32_t cols)
{
    // Negative counts become 0 instead of wrapping to a huge size, and multiplying as size_t
    // avoids 32-bit overflow for something like 100000 x 50000.
    return size_t(std::max(rows, 0)) * size_t(std::max(cols, 0));
}

} // namespace

RowMajorMatrix::RowMajorMatrix(int32_t rows, int32_t cols) : Matrix(rows, cols), data(cells(rows, cols), 0.0) {}

// Takes over the caller's array, which must already be row-major with exactly rows x cols values;
// the layout itself cannot be checked.
RowMajorMatrix::RowMajorMatrix(int32_t rows, int32_t cols, std::vector<double> d)
    : Matrix(rows, cols), data(std::move(d))
{
    VASSERT(data.size() == cells(rows, cols));
}

double RowMajorMatrix::get(int32_t i, int32_t j) const
{
    // Each index is checked by itself because in a flat array a column one too large would quietly
    // land on the next row.
    VASSERT_TEXT(i >= 0 && j >= 0 && i < nRows && j < nCols, "i< nRows && j < nCols");
    return data[size_t(i) * size_t(nCols) + size_t(j)];
}

void RowMajorMatrix::set(int32_t i, int32_t j, double x)
{
    VASSERT_TEXT(i >= 0 && j >= 0 && i < nRows && j < nCols, "i< nRows && j < nCols");
    data[size_t(i) * size_t(nCols) + size_t(j)] = x;
}

std::vector<std::vector<double>> RowMajorMatrix::toRowArrays() const
{
    std::vector<std::vector<double>> out(static_cast<size_t>(nRows));
    // Widening before the multiplication keeps the offset from overflowing 32 bits on large
    // matrices.
    for (int32_t i = 0; i < nRows; ++i)
        out[size_t(i)].assign(data.begin() + std::ptrdiff_t(i) * nCols, data.begin() + std::ptrdiff_t(i + 1) * nCols);
    return out;
}

std::vector<double> RowMajorMatrix::toColumnMajorArray() const
{
    return transposed(data, nRows, nCols);
}

ColumnMajorMatrix::ColumnMajorMatrix(int32_t rows, int32_t cols) : Matrix(rows, cols), data(cells(rows, cols), 0.0) {}

ColumnMajorMatrix::ColumnMajorMatrix(int32_t rows, int32_t cols, std::vector<double> d)
    : Matrix(rows, cols), data(std::move(d))
{
    VASSERT(data.size() == cells(rows, cols));
}

// Copies cell by cell through get(), so the source may have any layout.
ColumnMajorMatrix::ColumnMajorMatrix(const Matrix& m) : ColumnMajorMatrix(m.nRows, m.nCols)
{
    for (int32_t i = 0; i < nRows; ++i)
        for (int32_t j = 0; j < nCols; ++j)
            set(i, j, m.get(i, j));
}

double ColumnMajorMatrix::get(int32_t i, int32_t j) const
{
    VASSERT_TEXT(i >= 0 && j >= 0 && i < nRows && j < nCols, "i< nRows && j < nCols");
    return data[size_t(i) + size_t(j) * size_t(nRows)];
}

void ColumnMajorMatrix::set(int32_t i, int32_t j, double x)
{
    VASSERT_TEXT(i >= 0 && j >= 0 && i < nRows && j < nCols, "i< nRows && j < nCols");
    data[size_t(i) + size_t(j) * size_t(nRows)] = x;
}

std::vector<std::vector<double>> ColumnMajorMatrix::toRowArrays() const
{
    std::vector<std::vector<double>> out(static_cast<size_t>(nRows), std::vector<double>(size_t(nCols)));
    for (int32_t i = 0; i < nRows; ++i)
        for (int32_t j = 0; j < nCols; ++j)
            out[size_t(i)][size_t(j)] = get(i, j);
    return out;
}

std::vector<double> ColumnMajorMatrix::toRowMajorArray() const
{
    // The column-major array of an n x m matrix is the row-major array of
    // its m x n transpose.
    return transposed(data, nCols, nRows);
}

// A zero matrix has zero medians, so the caches start out valid; the first set() clears both
// flags.
TargetWeightMatrix::TargetWeightMatrix(int32_t r, int32_t c)
    : Matrix(r, c), rows(size_t(r), std::vector<double>(size_t(c), 0.0)), rowMedians(size_t(r), 0.0),
      colMedians(size_t(c), 0.0), rowMediansValid(true), colMediansValid(true)
{
}

// Takes ownership of the rows, which must match the given shape: r rows of exactly c values.
TargetWeightMatrix::TargetWeightMatrix(int32_t r, int32_t c, std::vector<std::vector<double>> rowArrays)
    : Matrix(r, c), rows(std::move(rowArrays)), rowMedians(size_t(r), 0.0), colMedians(size_t(c), 0.0)
{
    VASSERT(rows.size() == size_t(r));
    for (const auto& row : rows)
        VASSERT(row.size() == size_t(c));
}

TargetWeightMatrix::TargetWeightMatrix(const RowMajorMatrix& m)
    : TargetWeightMatrix(m.nRows, m.nCols, m.toRowArrays())
{
    calcMedians("all");
}

// Any write can change the medians of its row and column, so both caches are marked stale. The old
// numbers stay readable until calcMedians() runs, and code that writes to rows directly must clear
// the flags itself.
void TargetWeightMatrix::set(int32_t i, int32_t j, double x)
{
    rows[size_t(i)][size_t(j)] = x;
    rowMediansValid = false;
    colMediansValid = false;
}

std::vector<double> TargetWeightMatrix::toRowMajorArray() const
{
    std::vector<double> out;
    out.reserve(cells(nRows, nCols));
    for (const auto& row : rows)
        out.insert(out.end(), row.begin(), row.end());
    return out;
}

std::vector<double> TargetWeightMatrix::toColumnMajorArray() const
{
    std::vector<double> out(cells(nRows, nCols));
    for (int32_t i = 0; i < nRows; ++i)
        for (int32_t j = 0; j < nCols; ++j)
            out[size_t(i) + size_t(j) * size_t(nRows)] = rows[size_t(i)][size_t(j)];
    return out;
}

// Recomputes just the requested side, and only when stale, so repeated calls cost nothing. Accepts
// "row", "column" or "all"; other text changes nothing.
void TargetWeightMatrix::calcMedians(const std::string& which)
{
    if (!rowMediansValid && (which == "all" || which == "row")) {
        rowMedians.assign(size_t(nRows), 0.0);
        for (int32_t i = 0; i < nRows; ++i)
            rowMedians[size_t(i)] = median(rows[size_t(i)].data(), nCols, false);
        rowMediansValid = true;
    }
    if (!colMediansValid && (which == "all" || which == "column")) {
        colMedians.assign(size_t(nCols), 0.0);
        std::vector<double> column(static_cast<size_t>(nRows));
        for (int32_t j = 0; j < nCols; ++j) {
            // A column is spread over the separate row vectors, so it is gathered into one
            // contiguous buffer first.
            for (int32_t i = 0; i < nRows; ++i)
                column[size_t(i)] = rows[size_t(i)][size_t(j)];
            colMedians[size_t(j)] = median(column.data(), nRows, true);
        }
        colMediansValid = true;
    }
}

// Walks the rows once with a cursor into the list, so the indexes must be ascending and distinct:
// {1, 3} of five rows leaves 0, 2 and 4, whereas {3, 1} would drop only row 3. Both targets and
// rowMedians need an entry for each row.
void TargetWeightMatrix::removeTargets(const std::vector<int32_t>& indexes)
{
    size_t cursor = 0;
    size_t kept = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (cursor < indexes.size() && size_t(indexes[cursor]) == i) {
            ++cursor;
            continue;
        }
        // Skips moving a row onto itself, which could lose its contents.
        if (kept != i) {
            rows[kept] = std::move(rows[i]);
            targets[kept] = std::move(targets[i]);
            rowMedians[kept] = rowMedians[i];
        }
        ++kept;
    }
    rows.resize(kept);
    targets.resize(kept);
    rowMedians.resize(kept);
    nRows = int32_t(kept);
    // Row medians move along with their rows and stay as valid as they were; column medians are
    // stale because each column may have lost values.
    colMediansValid = false;
}

// Removes the first column with this name; an unknown name leaves the matrix unchanged.
void TargetWeightMatrix::removeSample(const std::string& name)
{
    auto it = std::find(sampleNames.begin(), sampleNames.end(), name);
    if (it == sampleNames.end())
        return;
    auto col = it - sampleNames.begin();
    for (auto& row : rows)
        row.erase(row.begin() + col);
    // The other columns keep their values, so their medians are kept and only this entry goes.
    if (size_t(col) < colMedians.size())
        colMedians.erase(colMedians.begin() + col);
    // Erasing the name comes last, as the column position was derived from this iterator.
    sampleNames.erase(it);
    rowMediansValid = false;
    --nCols;
}

// Joins rows by position, not by target name, so both matrices must list their targets in the same
// order, for instance after alignTargets(). Surplus rows in the other matrix are ignored.
void TargetWeightMatrix::appendSamples(const TargetWeightMatrix& other)
{
    VASSERT(other.nRows >= nRows);
    sampleNames.insert(sampleNames.end(), other.sampleNames.begin(), other.sampleNames.end());
    for (size_t i = 0; i < rows.size(); ++i)
        rows[i].insert(rows[i].end(), other.rows[i].begin(), other.rows[i].begin() + other.nCols);
    nCols += other.nCols;
    // New entries are zero placeholders until the medians are recomputed.
    colMedians.resize(size_t(nCols));
    rowMediansValid = false;
    colMediansValid = false;
}

// Reorders the rows to follow the list and takes over its targets. With rows A, B, C and the list
// C, X, A the result is C, a zero row, A; B is discarded.
void TargetWeightMatrix::alignTargets(const std::vector<Target>& list)
{
    std::unordered_map<std::string, size_t> byName;
    for (size_t i = 0; i < targets.size(); ++i)
        byName.emplace(targets[i].name, i);
    std::vector<std::vector<double>> aligned;
    aligned.reserve(list.size());
    for (const auto& t : list) {
        auto it = byName.find(t.name);
        if (it != byName.end()) {
            aligned.push_back(std::move(rows[it->second]));
            // The row has been moved out, so its entry must go: a name repeated in the list then
            // gets a zero row instead of an emptied one.
            byName.erase(it);
        } else {
            aligned.emplace_back(size_t(nCols), 0.0);
        }
    }
    rows = std::move(aligned);
    targets = list;
    nRows = int32_t(list.size());
    rowMedians.resize(list.size());
    rowMediansValid = false;
    colMediansValid = false;
}

std::vector<double> TargetWeightMatrix::columnMeans() const
{
    std::vector<double> means(static_cast<size_t>(nCols));
    for (int32_t j = 0; j < nCols; ++j) {
        double sum = 0.0;
        for (int32_t i = 0; i < nRows; ++i)
            sum += get(i, j);
        // Zero cells count towards the mean. Without rows this is 0 / 0, giving NaN.
        means[size_t(j)] = sum / nRows;
    }
    return means;
}

// Needs r to be a separate matrix from a and y, since cells are written while the operands are
// still being read.
void multiply(const Matrix& a, const Matrix& y, Matrix& r)
{
    VASSERT_TEXT(a.nRows == r.nRows && a.nCols == y.nRows && y.nCols == r.nCols,
                 "nRows == r->nRows && nCols == y->nRows && y->nCols == r->nCols");
    for (int32_t i = 0; i < a.nRows; ++i)
        for (int32_t j = 0; j < y.nCols; ++j) {
            double sum = 0.0;
            for (int32_t k = 0; k < a.nCols; ++k)
                sum += a.get(i, k) * y.get(k, j);
            r.set(i, j, sum);
        }
}

// Each result cell depends only on the same cell of x and y, so r may be either operand, as
// tangentNormalize() uses it.
void subtract(const Matrix& x, const Matrix& y, Matrix& r)
{
    VASSERT_TEXT(x.nRows == y.nRows && y.nRows == r.nRows && x.nCols == y.nCols && y.nCols == r.nCols,
                 "nRows == y->nRows && y->nRows == r->nRows && nCols == y->nCols && y->nCols == r->nCols");
    for (int32_t i = 0; i < x.nRows; ++i)
        for (int32_t j = 0; j < x.nCols; ++j)
            r.set(i, j, x.get(i, j) - y.get(i, j));
}

namespace {

// An empty array stands for a matrix that was not supplied and gives zeros of the right shape;
// other arrays must be column-major and fit that shape.
ColumnMajorMatrix adoptOrZeros(int32_t rows, int32_t cols, std::vector<double> data)
{
    if (data.empty())
        return ColumnMajorMatrix(rows, cols);
    return ColumnMajorMatrix(rows, cols, std::move(data));
}

} // namespace

// Takes the arrays as buildPanel() lays them out, all column-major: pinv is samples x targets,
// reduced is targets x eigenSamples and reducedPinv is eigenSamples x targets.
PanelOfNormals::PanelOfNormals(int32_t targets, int32_t samples, int32_t singularCount, int32_t eigenSamples,
                               std::vector<double> pinv, std::vector<double> singular, std::vector<double> reduced,
                               std::vector<double> reducedPinv, std::vector<Target> raw)
    : numTargets(targets), numSamples(samples), numSingularValues(singularCount), numEigenSamples(eigenSamples),
      logNormalsPinv(adoptOrZeros(samples, targets, std::move(pinv))), singularValues(std::move(singular)),
      reducedPon(adoptOrZeros(targets, eigenSamples, std::move(reduced))),
      reducedPonPinv(adoptOrZeros(eigenSamples, targets, std::move(reducedPinv))), rawTargets(std::move(raw))
{
    // The count is passed separately from the values, so the two must agree.
    VASSERT(singularValues.size() == size_t(std::max(singularCount, 0)));
}

// Starts with 0 x 0 matrices, then hands over to load().
PanelOfNormals::PanelOfNormals(const std::string& path) : logNormalsPinv(0, 0), reducedPon(0, 0), reducedPonPinv(0, 0)
{
    load(path);
}

PanelOfNormals::~PanelOfNormals() = default;

void PanelOfNormals::dump(const std::string& prefix) const
{
    // Stands in for the target list of a matrix the panel does not hold, so the pointers below are
    // never dereferenced when null.
    static const std::vector<Target> kNone;
    writeMatrixText(logNormalsPinv, prefix + "_inverse.txt", {}, {});
    writeMatrixText(reducedPon, prefix + "_reduced_counts.txt", {}, {});
    writeMatrixText(reducedPonPinv, prefix + "_reduced_counts_inverse.txt", {}, {});
    writeValuesText(prefix + "_singular.txt", singularValues);
    writeValuesText(prefix + "_targetVar.txt", targetVariances);
    writeValuesText(prefix + "_targetFactor.txt", targetFactors);
    writeTargetListText(prefix + "_logNormTargetList.txt", logNormals ? logNormals->targets : kNone);
    writeTargetListText(prefix + "_rawTargetList.txt", rawTargets);
    writeTargetListText(prefix + "_targetList.txt", fntControlMatrix ? fntControlMatrix->targets : kNone);
}
