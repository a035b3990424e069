/*
 * Checks that Hdf5File creates a file and reopens it read-only, and that a failed open surfaces as
 * an InvalidArgument whose message openError hands back, with nothing on standard error.
 */
#include "algo/cnv/Hdf5File.h"

#include <hdf5.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "base/Exception.h"
#include "test_util.h"

namespace {

std::string openError(const std::string& path, unsigned flags)
{
    try {
        Hdf5File f(path, flags);
    } catch (const InvalidArgument& e) {
        return e.what();
    }
    return "opened";
}

} // namespace

TEST(Hdf5File, OpensCreatesAndReportsFailuresQuietly)
{
    std::string dir = testutil::scratchDir("hdf5file");
    Hdf5File::checkLibraryVersion();
    {
        Hdf5File created(dir + "/p.h5", H5F_ACC_TRUNC);
        EXPECT_EQ(created.path, dir + "/p.h5");
        created.close();
    }
    Hdf5File reopened(dir + "/p.h5", H5F_ACC_RDONLY);
    EXPECT_EQ(reopened.path, dir + "/p.h5");

    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // open below.
    std::ofstream(dir + "/text.h5") << "not an hdf5 file\n";
    testing::internal::CaptureStderr();
    std::string missing = openError(dir + "/absent.h5", H5F_ACC_RDONLY);
    std::string noDir = openError(dir + "/no/such/p.h5", H5F_ACC_TRUNC);
    std::string foreign = openError(dir + "/text.h5", H5F_ACC_RDONLY);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_NE(missing.find("CNV: Failed to open file " + dir + "/absent.h5: No such file or directory"),
              std::string::npos)
        << missing;
    EXPECT_NE(noDir.find("CNV: Failed to open file " + dir + "/no/such/p.h5: No such file or directory"),
              std::string::npos)
        << noDir;
    // The text file exists, so its refusal has to come from the content and may not use the
    // wording of a file that cannot be opened.
    EXPECT_NE(foreign, "opened");
    EXPECT_EQ(foreign.find("Failed to open file"), std::string::npos) << foreign;
}
