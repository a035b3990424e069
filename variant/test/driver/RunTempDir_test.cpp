/*
 * Takes a run's temporary directory through its life on the real file system, below a scratch
 * directory. One test creates it, uses it again, fails to remove it while it holds a file and
 * removes it once empty; the other expects unsuitable paths to be refused with a reason. Children
 * are deleted before their parent at the end, because rmdir takes only empty directories.
 */
#include "driver/RunTempDir.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "test_util.h"

namespace {

// Returns the permission bits, or -1 when lstat fails, which the tests read as "gone". A link is
// examined itself, not its target.
int modeOf(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

TEST(RunTempDir, PrivateDirectoryCreatedAndRemovedWhenEmpty)
{
    const std::string root = testutil::scratchDir("tmpdir");
    const std::string job = root + "/job42";
    ASSERT_TRUE(createRunTempDir(job));
    // The mask keeps the group and other bits: 0700 gives 0, while 0750 would give 050.
    EXPECT_EQ(modeOf(job) & 077, 0);
    // Ours already: used again.
    EXPECT_TRUE(createRunTempDir(job));

    // A directory that still holds files stays.
    const std::string file = job + "/left";
    ASSERT_EQ(close(creat(file.c_str(), 0600)), 0);
    removeRunTempDir(job);
    EXPECT_NE(modeOf(job), -1);
    unlink(file.c_str());
    removeRunTempDir(job);
    EXPECT_EQ(modeOf(job), -1);
    rmdir(root.c_str());
}

TEST(RunTempDir, UnsafeExistingPathsAreRefused)
{
    const std::string root = testutil::scratchDir("tmpdir");
    const std::string link = root + "/joblink";
    ASSERT_EQ(symlink(root.c_str(), link.c_str()), 0);
    const std::string open = root + "/jobopen";
    ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
    // The umask cuts the mode given to mkdir (022 turns 0777 into 0755), so the open bits are set
    // by chmod.
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    const std::string file = root + "/jobfile";
    ASSERT_EQ(close(creat(file.c_str(), 0600)), 0);

    const struct {
        std::string path;
        std::string why;
    } cases[] = {
        {link, "symbolic link"},
        {open, "other users can write"},
        {file, "File exists"},
        {root + "/missing/job1", "No such file or directory"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_FALSE(createRunTempDir(c.path)) << c.path;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.rfind("Failed to create temporary directory " + c.path + ": ", 0), 0u)
            << err;
        EXPECT_NE(err.find(c.why), std::string::npos) << err;
    }
    unlink(link.c_str());
    rmdir(open.c_str());
    unlink(file.c_str());
    rmdir(root.c_str());
}

} // namespace
