#include "base/tempfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/Exception.h"
#include "base/temp_files.h"
#include "test_util.h"

TEST(Tempfile, UniqueEmptyFileInTheDirectory)
{
    const std::string dir = testutil::scratchDir("tempfile");
    const std::string t = tempfile(dir, "/some/where/out.vcf", 4);
    ASSERT_EQ(t.size(), dir.size() + std::string("/out_XXXXXX.vcf").size());
    EXPECT_EQ(t.rfind(dir + "/out_", 0), 0u);
    EXPECT_EQ(t.substr(t.size() - 4), ".vcf");
    struct stat st;
    ASSERT_EQ(stat(t.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    const std::string t2 = tempfile(dir, "noslash", 0);
    EXPECT_EQ(t2.rfind(dir + "/noslash_", 0), 0u);
    EXPECT_NE(t, t2);
    EXPECT_EQ(removeTempFile(t), 0);
    EXPECT_EQ(removeTempFile(t2), 0);
    rmdir(dir.c_str());
}

TEST(Tempfile, EmptyDirectoryMeansBesideTheFileOrTheSystemsForADevice)
{
    const std::string dir = testutil::scratchDir("tempfile_beside");
    const std::string beside = tempfile("", dir + "/out.vcf", 4);
    EXPECT_EQ(beside.rfind(dir + "/out_", 0), 0u) << beside;
    EXPECT_EQ(removeTempFile(beside), 0);
    // Nothing can be made beside /dev/null: the part goes to TMPDIR.
    const char* old = std::getenv("TMPDIR");
    const std::string saved = old ? old : "";
    setenv("TMPDIR", dir.c_str(), 1);
    const std::string device = tempfile("", "/dev/null", 0);
    if (old)
        setenv("TMPDIR", saved.c_str(), 1);
    else
        unsetenv("TMPDIR");
    EXPECT_EQ(device.rfind(dir + "/null_", 0), 0u) << device;
    EXPECT_EQ(removeTempFile(device), 0);
    rmdir(dir.c_str());
}

TEST(Tempfile, UncreatableIsAnError)
{
    EXPECT_THROW(tempfile("/nonexistent-dir-for-test", "out.vcf", 4), RuntimeError);
}

// Runs of the same process number in different containers or hosts share
// one run directory; the first to end removes it while it is empty.
TEST(Tempfile, ARunDirectoryRemovedByAnotherRunIsMadeAgain)
{
    const std::string parent = testutil::scratchDir("tempfile_shared");
    const std::string run = parent + "/job1";
    ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
    registerTempDir(run);
    ASSERT_EQ(rmdir(run.c_str()), 0); // the other run ended
    std::string part;
    EXPECT_NO_THROW(part = tempfile(run, "out.bam", 0));
    EXPECT_EQ(part.rfind(run + "/out.bam_", 0), 0u) << part;
    EXPECT_EQ(removeTempFile(part), 0);
    forgetTempDir(run);
    rmdir(run.c_str());
    // A directory the run did not make is not made for it.
    EXPECT_THROW(tempfile(run, "out.bam", 0), RuntimeError);
    rmdir(parent.c_str());
}

TEST(TempfileDeathTest, NameNotLongerThanSuffix)
{
    EXPECT_DEATH(tempfile("/tmp", "a/.vcf", 4), "base.size\\(\\) > \\(size_t\\)slen");
}
