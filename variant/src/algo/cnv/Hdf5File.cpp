#include "algo/cnv/Hdf5File.h"

#include <H5Cpp.h>

#include <cerrno>
#include <cstring>
#include <string>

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
