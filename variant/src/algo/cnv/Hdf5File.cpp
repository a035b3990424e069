#include "algo/cnv/Hdf5File.h"

#include <H5Cpp.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "algo/cnv/PanelOfNormals.h"
#include "base/Exception.h"
#include "base/errmsg.h"

Hdf5File::Hdf5File(const std::string& p, unsigned flags)
{
    H5::Exception::dontPrint();
    errno = 0;
    try {
        file = std::make_unique<H5::H5File>(p.c_str(), flags);
    } catch (const H5::FileIException& e) {
        if (errno != 0)
            throw InvalidArgument(ERRMSG_FORMAT("%s: Failed to open file %s: %s\n", "CNV", p.c_str(), strerror(errno)));
        throw InvalidArgument(e.getDetailMsg());
    }
    path = p;
}

Hdf5File::~Hdf5File() = default;

void Hdf5File::checkLibraryVersion()
{
    unsigned major = 0, minor = 0, release = 0;
    H5get_libversion(&major, &minor, &release);
    auto packed = [](unsigned a, unsigned b, unsigned c) { return (a * 1000ull + b) * 100000ull + c; };
    unsigned long long have = packed(major, minor, release);
    if (have < packed(1, 8, 14) || have < packed(H5_VERS_MAJOR, H5_VERS_MINOR, H5_VERS_RELEASE))
        throw InvalidArgument(ERRMSG_FORMAT("%s: HDF5 library %u.%u.%u is too old (need %u.%u.%u or newer)\n", "CNV",
                                            major, minor, release, unsigned(H5_VERS_MAJOR), unsigned(H5_VERS_MINOR),
                                            unsigned(H5_VERS_RELEASE)));
}

void Hdf5File::close()
{
    if (file)
        file->close();
    file.reset();
}

void panelFileDamaged(const std::string& path, const char* dataset, const std::string& what)
{
    throw RuntimeError(ERRMSG_FORMAT("%s: Panel of Normals input file %s is damaged: %s %s\n", "CNV", path.c_str(),
                                     dataset, what.c_str()));
}

namespace {

std::optional<H5::DataSet> openDataset(const H5::H5File& f, const char* name)
{
    try {
        return f.openDataSet(name);
    } catch (const H5::Exception&) {
        return std::nullopt;
    }
}

// The extent of a dataset of the given rank, each dimension fitting 32 bits
// and the whole held by the file: a length read from a file is checked
// before anything is allocated for it.
std::vector<hsize_t> extentOf(const H5::DataSet& ds, int rank, const std::string& path, const char* name)
{
    H5::DataSpace space = ds.getSpace();
    if (!space.isSimple() || space.getSimpleExtentNdims() != rank)
        panelFileDamaged(path, name, rank == 1 ? "is not one-dimensional" : "is not two-dimensional");
    std::vector<hsize_t> dims(size_t(rank), 0);
    space.getSimpleExtentDims(dims.data());
    hsize_t count = 1;
    for (hsize_t d : dims) {
        if (d > hsize_t(INT32_MAX))
            panelFileDamaged(path, name, "is too large");
        count *= d;
    }
    // A contiguous or compact dataset keeps all its elements in the file;
    // chunked ones may be compressed and are sized by their chunks.
    H5::DSetCreatPropList plist = ds.getCreatePlist();
    if (plist.getLayout() != H5D_CHUNKED) {
        const size_t elementSize = ds.getDataType().getSize();
        if (elementSize == 0 || count > ds.getStorageSize() / elementSize)
            panelFileDamaged(path, name, "is larger than its stored data");
    }
    return dims;
}

bool isNumeric(const H5::DataSet& ds)
{
    const H5T_class_t c = ds.getTypeClass();
    return c == H5T_FLOAT || c == H5T_INTEGER;
}

bool exists(const H5::H5File& f, const char* name)
{
    return H5Lexists(f.getId(), name, H5P_DEFAULT) > 0;
}

void writeDataset(H5::H5File& f, const PanelDataset& d, const H5::DataType& type, const void* buf,
                  const std::vector<hsize_t>& dims)
{
    H5::DataSpace space(int(dims.size()), dims.data());
    if (!exists(f, d.group))
        f.createGroup(d.group);
    if (exists(f, d.path))
        return;
    H5::DataSet ds = f.createDataSet(d.path, type, space);
    if (space.getSimpleExtentNpoints() > 0)
        ds.write(buf, type);
}

H5::StrType stringType()
{
    return H5::StrType(H5::PredType::C_S1, H5T_VARIABLE);
}

} // namespace

bool Hdf5File::readDoubles(const char* name, std::vector<double>& values)
{
    auto ds = openDataset(*file, name);
    if (!ds)
        return false;
    if (!isNumeric(*ds))
        panelFileDamaged(path, name, "does not hold numbers");
    const std::vector<hsize_t> dims = extentOf(*ds, 1, path, name);
    values.assign(size_t(dims[0]), 0.0);
    if (!values.empty())
        ds->read(values.data(), H5::PredType::NATIVE_DOUBLE, H5::DataSpace(1, dims.data()));
    return true;
}

bool Hdf5File::readStrings(const char* name, std::vector<std::string>& values)
{
    auto ds = openDataset(*file, name);
    if (!ds) {
        fprintf(stderr, "Dataset at %s is not found.\n", name);
        return false;
    }
    if (ds->getTypeClass() != H5T_STRING || !ds->getStrType().isVariableStr())
        panelFileDamaged(path, name, "does not hold variable-length strings");
    const std::vector<hsize_t> dims = extentOf(*ds, 1, path, name);
    values.clear();
    if (dims[0] == 0)
        return true;
    std::vector<char*> raw(size_t(dims[0]), nullptr);
    const H5::StrType type = stringType();
    const H5::DataSpace memory(1, dims.data());
    ds->read(raw.data(), type, memory);
    try {
        values.reserve(raw.size());
        for (const char* s : raw)
            values.emplace_back(s ? s : "");
    } catch (...) {
        H5::DataSet::vlenReclaim(raw.data(), type, memory);
        throw;
    }
    H5::DataSet::vlenReclaim(raw.data(), type, memory);
    return true;
}

bool Hdf5File::readMatrix(const char* name, RowMajorMatrix& out)
{
    auto ds = openDataset(*file, name);
    if (!ds) {
        fprintf(stderr, "Dataset at %s is not found.\n", name);
        return false;
    }
    if (!isNumeric(*ds))
        panelFileDamaged(path, name, "does not hold numbers");
    const std::vector<hsize_t> dims = extentOf(*ds, 2, path, name);
    std::vector<double> data(size_t(dims[0] * dims[1]), 0.0);
    if (!data.empty())
        ds->read(data.data(), H5::PredType::NATIVE_DOUBLE, H5::DataSpace(2, dims.data()));
    out = RowMajorMatrix(int32_t(dims[0]), int32_t(dims[1]), std::move(data));
    return true;
}

void Hdf5File::writeDoubles(const PanelDataset& d, const double* values, size_t n)
{
    if (!values || n == 0)
        return;
    writeDataset(*file, d, H5::PredType::NATIVE_DOUBLE, values, {hsize_t(n)});
}

void Hdf5File::writeStrings(const PanelDataset& d, const std::vector<std::string>& values)
{
    if (values.empty())
        return;
    std::vector<const char*> raw;
    raw.reserve(values.size());
    for (const std::string& s : values)
        raw.push_back(s.c_str());
    writeDataset(*file, d, stringType(), raw.data(), {hsize_t(raw.size())});
}

void Hdf5File::writeTargetTable(const PanelDataset& d, const std::vector<Target>& targets)
{
    if (targets.empty())
        return;
    std::vector<std::string> table;
    table.reserve(targets.size() * 3);
    for (const Target& t : targets) {
        table.push_back(t.contig);
        table.push_back(std::to_string(uint64_t(t.start) + 1));
        table.push_back(std::to_string(t.end));
    }
    writeDoubles(panel_file::kNumTargetCols, &panel_file::kTargetTableColumns, 1);
    writeStrings(d, table);
}

void Hdf5File::writeTargetNames(const PanelDataset& d, const std::vector<Target>& targets)
{
    std::vector<std::string> names;
    names.reserve(targets.size());
    for (const Target& t : targets)
        names.push_back(t.name);
    writeStrings(d, names);
}

void Hdf5File::writeMatrix(const PanelDataset& d, const Matrix& m)
{
    const std::vector<double> data = m.toRowMajorArray();
    writeDataset(*file, d, H5::PredType::NATIVE_DOUBLE, data.data(), {hsize_t(m.nRows), hsize_t(m.nCols)});
}

void Hdf5File::writeMatrixTransposed(const PanelDataset& d, const Matrix& m)
{
    const std::vector<double> data = m.toColumnMajorArray();
    writeDataset(*file, d, H5::PredType::NATIVE_DOUBLE, data.data(), {hsize_t(m.nCols), hsize_t(m.nRows)});
}
