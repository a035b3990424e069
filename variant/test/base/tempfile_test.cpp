#include "base/tempfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/Exception.h"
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
    unlink(t.c_str());
    unlink(t2.c_str());
    rmdir(dir.c_str());
}

TEST(Tempfile, EmptyDirectoryKeepsTheName)
{
    EXPECT_EQ(tempfile("", "dir/out.vcf", 4), "dir/out.vcf");
}

TEST(Tempfile, UncreatableIsAnError)
{
    EXPECT_THROW(tempfile("/nonexistent-dir-for-test", "out.vcf", 4), RuntimeError);
}

TEST(TempfileDeathTest, NameNotLongerThanSuffix)
{
    EXPECT_DEATH(tempfile("/tmp", "a/.vcf", 4), "base.size\\(\\) > \\(size_t\\)slen");
}
