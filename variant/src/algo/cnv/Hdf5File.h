#ifndef VARIANT_ALGO_CNV_HDF5FILE_H
#define VARIANT_ALGO_CNV_HDF5FILE_H

#include <memory>
#include <string>

namespace H5 {
class H5File;
}

// An opened HDF5 file of the panel of normals.
class Hdf5File {
public:
    // flags: HDF5 access flags (read-only, or create-and-truncate). The
    // library's own error printing is switched off; a failure throws
    // InvalidArgument with the system error when there is one.
    Hdf5File(const std::string& path, unsigned flags);
    ~Hdf5File();

    // The linked library is at least 1.8.14 and not older than the headers
    // we were built with; throws InvalidArgument otherwise.
    static void checkLibraryVersion();

    void close();

    std::string path;
    std::unique_ptr<H5::H5File> file;
};

#endif
