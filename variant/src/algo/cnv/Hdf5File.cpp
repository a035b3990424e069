/*
 * Reads and writes number, string and matrix datasets in one HDF5 file, turning the C library's
 * error codes into exceptions. The object owns the file identifier, while a Handle owns each
 * shorter-lived one. Reads open the dataset, check its element type and extent, and only then
 * allocate and transfer; an unopenable dataset returns false, a malformed one throws. Writes
 * flatten their input into one buffer and meet in writeDataset, which leaves an existing dataset
 * as it is. Call close after writing, since the destructor cannot report a failed flush.
 */
#include "algo/cnv/Hdf5File.h"

#include <hdf5.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "algo/cnv/PanelOfNormals.h"
#include "base/Exception.h"
#include "base/errmsg.h"

namespace {

// An identifier of the library, closed with its own kind's close call.
class Handle {
public:
    // Throwing here skips the destructor, so an invalid identifier is not passed to the close
    // call.
    Handle(hid_t id, herr_t (*closer)(hid_t), const char* failure) : id_(id), close_(closer)
    {
        if (id_ < 0)
            throw Hdf5Failure(failure);
    }
    // The source gives up its identifier, so it is closed once. openDataset depends on this to
    // return a Handle inside an optional.
    Handle(Handle&& o) noexcept : id_(std::exchange(o.id_, H5I_INVALID_HID)), close_(o.close_) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle& operator=(Handle&&) = delete;
    ~Handle()
    {
        if (id_ >= 0)
            close_(id_);
    }
    // Lets a Handle go straight into library calls. A temporary one stays open until the end of
    // the full expression, long enough for the call it is passed to.
    operator hid_t() const { return id_; }

private:
    hid_t id_;
    herr_t (*close_)(hid_t);
};

void check(herr_t status, const char* failure)
{
    if (status < 0)
        throw Hdf5Failure(failure);
}

Handle simpleSpace(const std::vector<hsize_t>& dims)
{
    // The null maximum fixes the dimensions at their current size.
    return Handle(H5Screate_simple(int(dims.size()), dims.data(), nullptr), H5Sclose, "H5Screate_simple failed");
}

Handle typeOf(hid_t ds)
{
    return Handle(H5Dget_type(ds), H5Tclose, "H5Dget_type failed");
}

H5T_class_t typeClass(hid_t ds)
{
    const H5T_class_t c = H5Tget_class(typeOf(ds));
    if (c == H5T_NO_CLASS)
        throw Hdf5Failure("H5Tget_class returns H5T_NO_CLASS");
    return c;
}

} // namespace

Hdf5File::Hdf5File(const std::string& p, unsigned flags)
{
    // Stops the library from printing its own error stack; failures are reported by the exceptions
    // thrown here.
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    // Cleared so that a non-zero value after a failed open comes from this attempt. If it stays 0,
    // the system gave no reason and the message names the library call instead.
    errno = 0;
    // Either flag asks for a new file; any other combination opens an existing one.
    const bool create = (flags & (H5F_ACC_EXCL | H5F_ACC_TRUNC)) != 0;
    file_ = create ? H5Fcreate(p.c_str(), flags, H5P_DEFAULT, H5P_DEFAULT) : H5Fopen(p.c_str(), flags, H5P_DEFAULT);
    if (file_ < 0) {
        file_ = H5I_INVALID_HID;
        if (errno != 0)
            throw InvalidArgument(ERRMSG_FORMAT("%s: Failed to open file %s: %s\n", "CNV", p.c_str(), strerror(errno)));
        throw InvalidArgument(create ? "H5Fcreate failed" : "H5Fopen failed");
    }
    path = p;
}

Hdf5File::~Hdf5File()
{
    // The result is dropped because a destructor must not throw. After close the identifier is
    // invalid and nothing happens here.
    if (file_ >= 0)
        H5Fclose(file_);
}

void Hdf5File::checkLibraryVersion()
{
    unsigned major = 0, minor = 0, release = 0;
    H5get_libversion(&major, &minor, &release);
    // Packs a version into one number that sorts like the version: 1.8.14 becomes 100800014 and
    // 1.10.0 becomes 101000000. The running library must reach both 1.8.14 and the version of the
    // headers compiled against.
    auto packed = [](unsigned a, unsigned b, unsigned c) { return (a * 1000ull + b) * 100000ull + c; };
    unsigned long long have = packed(major, minor, release);
    if (have < packed(1, 8, 14) || have < packed(H5_VERS_MAJOR, H5_VERS_MINOR, H5_VERS_RELEASE))
        throw InvalidArgument(ERRMSG_FORMAT("%s: HDF5 library %u.%u.%u is too old (need %u.%u.%u or newer)\n", "CNV",
                                            major, minor, release, unsigned(H5_VERS_MAJOR), unsigned(H5_VERS_MINOR),
                                            unsigned(H5_VERS_RELEASE)));
}

void Hdf5File::close()
{
    if (file_ < 0)
        return;
    // A failed close has already released the identifier (the closing
    // flush hit a full disk): the destructor must not close it again.
    const hid_t id = std::exchange(file_, H5I_INVALID_HID);
    check(H5Fclose(id), "H5Fclose failed");
}

// Does not return. Callers carry on after it as if their check had passed, so it must keep
// throwing.
void panelFileDamaged(const std::string& path, const char* dataset, const std::string& what)
{
    throw RuntimeError(ERRMSG_FORMAT("%s: Panel of Normals input file %s is damaged: %s %s\n", "CNV", path.c_str(),
                                     dataset, what.c_str()));
}

namespace {

std::optional<Handle> openDataset(hid_t f, const char* name)
{
    // Any failure to open counts as absent, whatever its cause.
    const hid_t ds = H5Dopen2(f, name, H5P_DEFAULT);
    if (ds < 0)
        return std::nullopt;
    return Handle(ds, H5Dclose, "H5Dopen2 failed");
}

// The extent of a dataset of the given rank, each dimension fitting 32 bits
// and the whole held by the file: a length read from a file is checked
// before anything is allocated for it.
std::vector<hsize_t> extentOf(hid_t ds, int rank, const std::string& path, const char* name)
{
    const Handle space(H5Dget_space(ds), H5Sclose, "H5Dget_space failed");
    // Three-way result: negative is a failed call, 0 is no, positive is yes.
    const htri_t simple = H5Sis_simple(space);
    if (simple < 0)
        throw Hdf5Failure("H5Sis_simple returns negative value");
    if (simple == 0)
        panelFileDamaged(path, name, rank == 1 ? "is not one-dimensional" : "is not two-dimensional");
    const int ndims = H5Sget_simple_extent_ndims(space);
    if (ndims < 0)
        throw Hdf5Failure("H5Sget_simple_extent_ndims returns negative value for dimensionality of the dataspace");
    // Callers index dims by the rank they asked for, so another rank must stop here. A scalar has
    // rank 0 and is refused too.
    if (ndims != rank)
        panelFileDamaged(path, name, rank == 1 ? "is not one-dimensional" : "is not two-dimensional");
    std::vector<hsize_t> dims(size_t(rank), 0);
    if (H5Sget_simple_extent_dims(space, dims.data(), nullptr) < 0)
        throw Hdf5Failure("H5Sget_simple_extent_dims returns negative number of dimensions");
    hsize_t count = 1;
    for (hsize_t d : dims) {
        // With at most two dimensions below 2^31 the product stays under 2^62, so count cannot
        // overflow. readMatrix also needs this limit for its 32-bit casts.
        if (d > hsize_t(INT32_MAX))
            panelFileDamaged(path, name, "is too large");
        count *= d;
    }
    // A contiguous or compact dataset keeps all its elements in the file;
    // chunked ones may be compressed and are sized by their chunks.
    const Handle plist(H5Dget_create_plist(ds), H5Pclose, "H5Dget_create_plist failed");
    const H5D_layout_t layout = H5Pget_layout(plist);
    if (layout == H5D_LAYOUT_ERROR)
        throw Hdf5Failure("H5Pget_layout returns H5D_LAYOUT_ERROR");
    if (layout != H5D_CHUNKED) {
        const size_t elementSize = H5Tget_size(typeOf(ds));
        if (elementSize == 0)
            throw Hdf5Failure("H5Tget_size returns invalid datatype size");
        // Dividing the stored size avoids overflow in count times elementSize. A claim of 1000
        // doubles over 800 stored bytes fails, as 1000 > 100; an empty dataset passes.
        if (count > H5Dget_storage_size(ds) / elementSize)
            panelFileDamaged(path, name, "is larger than its stored data");
    }
    return dims;
}

bool isNumeric(hid_t ds)
{
    const H5T_class_t c = typeClass(ds);
    // Integers are accepted because the library converts them to double while reading.
    return c == H5T_FLOAT || c == H5T_INTEGER;
}

bool isVariableString(hid_t ds)
{
    if (typeClass(ds) != H5T_STRING)
        return false;
    // Fixed-length strings are refused, since readStrings receives its data as an array of char
    // pointers.
    const htri_t variable = H5Tis_variable_str(typeOf(ds));
    if (variable < 0)
        throw Hdf5Failure("H5Tis_variable_str returns negative value");
    return variable > 0;
}

bool exists(hid_t f, const char* name)
{
    // A failed lookup is negative and counts as absent.
    return H5Lexists(f, name, H5P_DEFAULT) > 0;
}

void writeDataset(hid_t f, const PanelDataset& d, hid_t type, const void* buf, const std::vector<hsize_t>& dims)
{
    const Handle space = simpleSpace(dims);
    // The group comes first: with default properties, creating a dataset does not create missing
    // parent groups.
    if (!exists(f, d.group)) {
        const Handle group(H5Gcreate2(f, d.group, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Gclose,
                           "H5Gcreate2 failed");
    }
    if (exists(f, d.path))
        return;
    const Handle ds(H5Dcreate2(f, d.path, type, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Dclose,
                    "H5Dcreate2 failed");
    const hssize_t points = H5Sget_simple_extent_npoints(space);
    if (points < 0)
        throw Hdf5Failure("H5Sget_simple_extent_npoints returns negative value for the number of elements in the "
                          "dataspace");
    // A matrix with no rows or no columns still gets its dataset, with its dimensions but no data.
    if (points > 0)
        check(H5Dwrite(ds, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, buf), "H5Dwrite failed");
}

// Variable-length C strings.
Handle stringType()
{
    // The predefined type is read-only, so the length is set on a copy.
    Handle type(H5Tcopy(H5T_C_S1), H5Tclose, "H5Tcopy failed");
    check(H5Tset_size(type, H5T_VARIABLE), "H5Tset_size failed");
    return type;
}

void readAll(hid_t ds, hid_t type, hid_t memory, void* buf)
{
    // H5S_ALL selects the whole dataset in the file, so memory must describe as many elements and
    // buf must have room for them.
    check(H5Dread(ds, type, memory, H5S_ALL, H5P_DEFAULT, buf), "H5Dread failed");
}

} // namespace

// Unlike the other two readers, it reports a missing dataset only by returning false, with no
// message. values is untouched then.
bool Hdf5File::readDoubles(const char* name, std::vector<double>& values)
{
    auto ds = openDataset(file_, name);
    if (!ds)
        return false;
    if (!isNumeric(*ds))
        panelFileDamaged(path, name, "does not hold numbers");
    const std::vector<hsize_t> dims = extentOf(*ds, 1, path, name);
    values.assign(size_t(dims[0]), 0.0);
    if (!values.empty())
        readAll(*ds, H5T_NATIVE_DOUBLE, simpleSpace(dims), values.data());
    return true;
}

bool Hdf5File::readStrings(const char* name, std::vector<std::string>& values)
{
    auto ds = openDataset(file_, name);
    if (!ds) {
        fprintf(stderr, "Dataset at %s is not found.\n", name);
        return false;
    }
    if (!isVariableString(*ds))
        panelFileDamaged(path, name, "does not hold variable-length strings");
    const std::vector<hsize_t> dims = extentOf(*ds, 1, path, name);
    values.clear();
    if (dims[0] == 0)
        return true;
    std::vector<char*> raw(size_t(dims[0]), nullptr);
    const Handle type = stringType();
    // Type and memory space are named, not temporary, because the reclaim below needs the same two
    // that the read used.
    const Handle memory = simpleSpace(dims);
    readAll(*ds, type, memory, raw.data());
    // The library allocated each string; it frees them whatever happens here.
    auto reclaim = [&] { check(H5Dvlen_reclaim(type, memory, H5P_DEFAULT, raw.data()), "H5Dvlen_reclaim failed"); };
    try {
        values.reserve(raw.size());
        // A null pointer becomes an empty string, so the entry count still equals the dataset's
        // length.
        for (const char* s : raw)
            values.emplace_back(s ? s : "");
    } catch (...) {
        // Copying can run out of memory; the library's strings are released before the exception
        // goes on.
        reclaim();
        throw;
    }
    reclaim();
    return true;
}

bool Hdf5File::readMatrix(const char* name, RowMajorMatrix& out)
{
    auto ds = openDataset(file_, name);
    if (!ds) {
        fprintf(stderr, "Dataset at %s is not found.\n", name);
        return false;
    }
    if (!isNumeric(*ds))
        panelFileDamaged(path, name, "does not hold numbers");
    const std::vector<hsize_t> dims = extentOf(*ds, 2, path, name);
    std::vector<double> data(size_t(dims[0] * dims[1]), 0.0);
    if (!data.empty())
        readAll(*ds, H5T_NATIVE_DOUBLE, simpleSpace(dims), data.data());
    // HDF5 stores the last dimension fastest, so the buffer is already row-major. out is replaced
    // only once the read has succeeded.
    out = RowMajorMatrix(int32_t(dims[0]), int32_t(dims[1]), std::move(data));
    return true;
}

void Hdf5File::writeDoubles(const PanelDataset& d, const double* values, size_t n)
{
    // Empty input creates no dataset at all, so a later read finds it missing rather than empty.
    if (!values || n == 0)
        return;
    writeDataset(file_, d, H5T_NATIVE_DOUBLE, values, {hsize_t(n)});
}

void Hdf5File::writeStrings(const PanelDataset& d, const std::vector<std::string>& values)
{
    if (values.empty())
        return;
    std::vector<const char*> raw;
    raw.reserve(values.size());
    for (const std::string& s : values)
        raw.push_back(s.c_str());
    // The pointers borrow from values, which must stay unchanged until the write returns.
    writeDataset(file_, d, stringType(), raw.data(), {hsize_t(raw.size())});
}

void Hdf5File::writeTargetTable(const PanelDataset& d, const std::vector<Target>& targets)
{
    if (targets.empty())
        return;
    std::vector<std::string> table;
    table.reserve(targets.size() * 3);
    for (const Target& t : targets) {
        table.push_back(t.contig);
        // Starts go out one-based and ends unchanged: start 99 with end 200 is written as "100"
        // and "200".
        table.push_back(std::to_string(uint64_t(t.start) + 1));
        table.push_back(std::to_string(t.end));
    }
    // The table is a flat list of strings, so the column count is stored beside it to allow
    // cutting it back into rows.
    writeDoubles(panel_file::kNumTargetCols, &panel_file::kTargetTableColumns, 1);
    writeStrings(d, table);
}

void Hdf5File::writeTargetNames(const PanelDataset& d, const std::vector<Target>& targets)
{
    std::vector<std::string> names;
    names.reserve(targets.size());
    // Names keep the order of targets, the same order as the rows of writeTargetTable; that
    // position is their only link.
    for (const Target& t : targets)
        names.push_back(t.name);
    writeStrings(d, names);
}

void Hdf5File::writeMatrix(const PanelDataset& d, const Matrix& m)
{
    const std::vector<double> data = m.toRowMajorArray();
    writeDataset(file_, d, H5T_NATIVE_DOUBLE, data.data(), {hsize_t(m.nRows), hsize_t(m.nCols)});
}

void Hdf5File::writeMatrixTransposed(const PanelDataset& d, const Matrix& m)
{
    // The column-major array of m is the row-major array of its transpose, so swapping the
    // dimensions is enough. Rows (1, 2, 3) and (4, 5, 6) flatten to 1 4 2 5 3 6, written as three
    // rows of two.
    const std::vector<double> data = m.toColumnMajorArray();
    writeDataset(file_, d, H5T_NATIVE_DOUBLE, data.data(), {hsize_t(m.nCols), hsize_t(m.nRows)});
}
