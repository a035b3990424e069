#ifndef VARIANT_ALGO_CNV_HDF5FILE_H
#define VARIANT_ALGO_CNV_HDF5FILE_H

#include <H5Ipublic.h>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/cnv/PanelFile.h"

class Matrix;
class RowMajorMatrix;
struct Target;

// A library call that failed, with the library's own short description
// ("H5Dread failed"); the callers turn it into one of our errors.
class Hdf5Failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An opened HDF5 file of the panel of normals, with the dataset readers and
// writers of its few shapes: doubles and variable-length strings in one
// dimension, doubles in two. Only the library's C interface is used: its
// C++ one initialises the whole library before main in every run.
class Hdf5File {
public:
    // flags: HDF5 access flags (read-only, or create-and-truncate). The
    // library's own error printing is switched off; a failure throws
    // InvalidArgument with the system error when there is one.
    Hdf5File(const std::string& path, unsigned flags);
    ~Hdf5File();
    Hdf5File(const Hdf5File&) = delete;
    Hdf5File& operator=(const Hdf5File&) = delete;

    // The linked library is at least 1.8.14 and not older than the headers
    // we were built with; throws InvalidArgument otherwise.
    static void checkLibraryVersion();

    // Throws Hdf5Failure when the library cannot close the file.
    void close();
    // The open file's identifier, for the library's own calls.
    hid_t id() const { return file_; }

    // Readers: false when the dataset cannot be opened (the string and
    // matrix readers then say so on standard error). A dataset of another
    // rank or element kind, or whose size the file cannot hold, throws
    // RuntimeError naming it. Other library failures throw Hdf5Failure.
    bool readDoubles(const char* dataset, std::vector<double>& values);
    bool readStrings(const char* dataset, std::vector<std::string>& values);
    bool readMatrix(const char* dataset, RowMajorMatrix& out);

    // Writers: create the group when missing, then the dataset with the
    // whole buffer; a dataset already present is left as it is, and empty
    // data writes nothing. Library failures throw Hdf5Failure.
    void writeDoubles(const PanelDataset& d, const double* values, size_t n);
    void writeStrings(const PanelDataset& d, const std::vector<std::string>& values);
    // Three strings per target: contig, start + 1, end. The first table of
    // a file also records that width.
    void writeTargetTable(const PanelDataset& d, const std::vector<Target>& targets);
    void writeTargetNames(const PanelDataset& d, const std::vector<Target>& targets);
    // Shape [nRows][nCols], row by row.
    void writeMatrix(const PanelDataset& d, const Matrix& m);
    // Shape [nCols][nRows]: the transpose, row by row.
    void writeMatrixTransposed(const PanelDataset& d, const Matrix& m);

    std::string path;

private:
    hid_t file_ = H5I_INVALID_HID;
};

// Refuses a panel file whose dataset does not fit the format: throws
// RuntimeError "CNV: Panel of Normals input file <path> is damaged:
// <dataset> <what>".
[[noreturn]] void panelFileDamaged(const std::string& path, const char* dataset, const std::string& what);

#endif
