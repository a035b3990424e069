#ifndef VARIANT_ALGO_CNV_PANELOFNORMALS_H
#define VARIANT_ALGO_CNV_PANELOFNORMALS_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Dense matrices of the panel-of-normals maths. One interface, three layouts:
// two contiguous ones for factors and products, and the per-target matrix of
// read counts, one array per target so that dropping or re-ordering targets
// moves arrays, not values.

// One named target interval: start 0-based, end exclusive.
struct Target {
    std::string contig;
    uint32_t start = 0;
    uint32_t end = 0;
    std::string name;
};

class RowMajorMatrix;

class Matrix {
public:
    Matrix(int32_t rows, int32_t cols) : nRows(rows), nCols(cols) {}
    virtual ~Matrix() = default;

    virtual double get(int32_t i, int32_t j) const = 0;
    virtual void set(int32_t i, int32_t j, double x) = 0;
    // One vector per row.
    virtual std::vector<std::vector<double>> toRowArrays() const = 0;
    // Element (i, j) at i * nCols + j.
    virtual std::vector<double> toRowMajorArray() const = 0;
    // Element (i, j) at i + j * nRows.
    virtual std::vector<double> toColumnMajorArray() const = 0;

    // The transpose, row-major: exactly this matrix's column-major array.
    RowMajorMatrix transpose() const;

    int32_t nRows;
    int32_t nCols;
};

class RowMajorMatrix : public Matrix {
public:
    // Zero-filled.
    RowMajorMatrix(int32_t rows, int32_t cols);
    // Adopts data, which holds rows * cols values.
    RowMajorMatrix(int32_t rows, int32_t cols, std::vector<double> data);

    double get(int32_t i, int32_t j) const override;
    void set(int32_t i, int32_t j, double x) override;
    std::vector<std::vector<double>> toRowArrays() const override;
    std::vector<double> toRowMajorArray() const override { return data; }
    std::vector<double> toColumnMajorArray() const override;

    std::vector<double> data;
};

class ColumnMajorMatrix : public Matrix {
public:
    ColumnMajorMatrix(int32_t rows, int32_t cols);
    ColumnMajorMatrix(int32_t rows, int32_t cols, std::vector<double> data);
    // The same shape and values as m.
    explicit ColumnMajorMatrix(const Matrix& m);

    double get(int32_t i, int32_t j) const override;
    void set(int32_t i, int32_t j, double x) override;
    std::vector<std::vector<double>> toRowArrays() const override;
    std::vector<double> toRowMajorArray() const override;
    std::vector<double> toColumnMajorArray() const override { return data; }

    std::vector<double> data;
};

// Rows are targets, columns are samples.
class TargetWeightMatrix : public Matrix {
public:
    // Zero-filled, with zero medians marked valid.
    TargetWeightMatrix(int32_t rows, int32_t cols);
    // Adopts the rows (each of cols values); medians not yet computed.
    TargetWeightMatrix(int32_t rows, int32_t cols, std::vector<std::vector<double>> rowArrays);
    // A copy of m, medians computed.
    explicit TargetWeightMatrix(const RowMajorMatrix& m);

    // No range check: callers stay inside the shape.
    double get(int32_t i, int32_t j) const override { return rows[i][j]; }
    void set(int32_t i, int32_t j, double x) override;
    std::vector<std::vector<double>> toRowArrays() const override { return rows; }
    std::vector<double> toRowMajorArray() const override;
    std::vector<double> toColumnMajorArray() const override;

    // Fills the invalid caches that which ("all", "row" or "column") names.
    void calcMedians(const std::string& which);
    TargetWeightMatrix clone() const { return *this; }
    // indexes ascending.
    void removeTargets(const std::vector<int32_t>& indexes);
    void removeSample(const std::string& name);
    void appendSamples(const TargetWeightMatrix& other);
    // Re-orders the rows to list: a target the matrix lacks, or a repeat of
    // one already placed, gets a row of zeros.
    void alignTargets(const std::vector<Target>& list);
    std::vector<double> columnMeans() const;

    std::vector<std::string> sampleNames;
    std::vector<Target> targets;
    std::vector<std::vector<double>> rows;
    std::vector<double> rowMedians;
    std::vector<double> colMedians;
    bool rowMediansValid = false;
    bool colMediansValid = false;
};

// The panel of normals: the factorisation of the log-normal panel and the
// matrices it was made from. Built by the factorisation step, the panel
// borrows its two target matrices from its creator, which sets them (and
// the factors and variances) before dumping or saving it; loaded from a
// file, it owns them.
class PanelOfNormals {
public:
    // pinv: numSamples x numTargets, reduced: numTargets x numEigenSamples,
    // reducedPinv: numEigenSamples x numTargets, all column-major; an empty
    // array stands for zeros. singular holds numSingularValues values.
    PanelOfNormals(int32_t numTargets, int32_t numSamples, int32_t numSingularValues, int32_t numEigenSamples,
                   std::vector<double> pinv, std::vector<double> singular, std::vector<double> reduced,
                   std::vector<double> reducedPinv, std::vector<Target> rawTargets);
    // Loads a panel file; throws RuntimeError naming what is missing or
    // does not fit, InvalidArgument when the file cannot be opened.
    explicit PanelOfNormals(const std::string& path);
    PanelOfNormals(const PanelOfNormals&) = delete;
    PanelOfNormals& operator=(const PanelOfNormals&) = delete;
    ~PanelOfNormals();

    // Writes the panel file at path, replacing any file there; the panel
    // must be complete.
    void save(const std::string& path) const;
    // Writes the nine text files <prefix>_<content>.txt.
    void dump(const std::string& prefix) const;

    int32_t numTargets = 0;
    int32_t numSamples = 0;
    // -1 for a loaded panel whose file holds none.
    int32_t numSingularValues = 0;
    int32_t numEigenSamples = 0;
    ColumnMajorMatrix logNormalsPinv;
    std::vector<double> singularValues;
    ColumnMajorMatrix reducedPon;
    ColumnMajorMatrix reducedPonPinv;
    std::vector<double> targetVariances;
    std::vector<Target> rawTargets;
    // Per target of fntControlMatrix: the median of its raw counts.
    std::vector<double> targetFactors;
    TargetWeightMatrix* fntControlMatrix = nullptr;
    TargetWeightMatrix* logNormals = nullptr;
    bool loadedFromFile = false;

private:
    void load(const std::string& path);

    std::unique_ptr<TargetWeightMatrix> ownedControl_;
    std::unique_ptr<TargetWeightMatrix> ownedLogNormals_;
};

// r := a x y; r must be neither a nor y.
void multiply(const Matrix& a, const Matrix& y, Matrix& r);
// r := x - y element by element; r may be y.
void subtract(const Matrix& x, const Matrix& y, Matrix& r);

#endif
