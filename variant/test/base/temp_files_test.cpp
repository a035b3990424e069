#include "base/temp_files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "test_util.h"

namespace {

bool exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

TEST(TempFiles, FailureRemovesWhatIsStillRegistered)
{
    const std::string dir = testutil::scratchDir("tempfiles");
    const std::string sub = dir + "/run";
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    registerTempDir(sub);

    std::string kept = sub + "/part_XXXXXX.bam", gone = sub + "/part_XXXXXX.bam";
    const int a = createTempFile(kept, 4), b = createTempFile(gone, 4);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    close(a);
    close(b);
    EXPECT_NE(kept, gone);
    EXPECT_EQ(kept.substr(kept.size() - 4), ".bam");
    // Renamed into place: no longer a temporary.
    const std::string final = dir + "/final.bam";
    ASSERT_EQ(renameTempFile(kept, final), 0);
    removeAllTempFiles();
    EXPECT_TRUE(exists(final));
    EXPECT_FALSE(exists(gone));
    EXPECT_FALSE(exists(sub)); // empty once its files went
    unlink(final.c_str());
    rmdir(dir.c_str());
}

// A signal while a run renames its data and then its index must not end
// the process between the two: new data beside the old index.
TEST(TempFiles, ASignalWaitsForTheOutputsBeingPutInPlace)
{
    const std::string dir = testutil::scratchDir("tempfiles");
    const std::string data = dir + "/out.bam", index = dir + "/out.bam.bai";
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        removeTempFilesOnSignals();
        std::string a = dir + "/out.bam.tmp_XXXXXX", b = dir + "/out.bam.bai.tmp_XXXXXX";
        const int fa = createTempFile(a, 0), fb = createTempFile(b, 0);
        if (fa < 0 || fb < 0)
            _exit(2);
        close(fa);
        close(fb);
        {
            const auto hold = holdSignalCleanup();
            kill(getpid(), SIGTERM);
            usleep(200000); // the cleanup thread is waiting by now
            if (renameTempFile(a, data) != 0)
                _exit(3);
            usleep(100000);
            if (renameTempFile(b, index) != 0)
                _exit(4);
        }
        for (;;)
            pause();
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_TRUE(exists(data));
    EXPECT_TRUE(exists(index));
    EXPECT_EQ(testutil::listDir(dir).size(), 2u); // no temporary left
    unlink(data.c_str());
    unlink(index.c_str());
    rmdir(dir.c_str());
}

// Started under nohup, or as a background job of a script: the ignored
// signal must neither end the run nor remove its files.
TEST(TempFiles, AnInheritedIgnoredSignalStaysIgnored)
{
    for (int sig : {SIGHUP, SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(sig));
        const std::string dir = testutil::scratchDir("tempfiles");
        const std::string part = dir + "/part_XXXXXX";
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            signal(sig, SIG_IGN);
            removeTempFilesOnSignals();
            std::string p = part;
            const int fd = createTempFile(p, 0);
            if (fd < 0)
                _exit(2);
            close(fd);
            kill(getpid(), sig);
            usleep(200000); // time for a cleanup thread to act, if there were one
            _exit(exists(p) ? 0 : 3);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        for (const std::string& f : testutil::listDir(dir))
            unlink((dir + "/" + f).c_str());
        rmdir(dir.c_str());
    }
}

TEST(TempFiles, ADirectoryWithOtherFilesStays)
{
    const std::string dir = testutil::scratchDir("tempfiles");
    const std::string other = dir + "/someone_elses";
    FILE* f = std::fopen(other.c_str(), "w");
    ASSERT_TRUE(f);
    std::fclose(f);
    registerTempDir(dir);
    std::string t = dir + "/t_XXXXXX";
    const int fd = createTempFile(t, 0);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(removeTempFile(t), 0);
    removeAllTempFiles();
    EXPECT_TRUE(exists(other));
    unlink(other.c_str());
    rmdir(dir.c_str());
}

// A failing run cleans up while its other threads still work: a part file
// one of them makes afterwards, or an output it renames into place, must
// not survive the exit.
TEST(TempFiles, NothingIsMadeOrRenamedAfterTheCleanUpForExit)
{
    const std::string dir = testutil::scratchDir("tempfiles");
    const std::string part = dir + "/rw.bam_1_XXXXXX", target = dir + "/rw.bam";
    EXPECT_EXIT(
        {
            std::string before = part;
            const int fd = createTempFile(before, 0);
            if (fd < 0)
                std::_Exit(2);
            close(fd);
            removeAllTempFilesForExit();
            std::string after = dir + "/rw.bam_2_XXXXXX";
            const bool made = createTempFile(after, 0) >= 0 || errno != ECANCELED;
            const bool renamed = renameTempFile(before, target) == 0;
            std::_Exit(made || renamed || exists(before) ? 1 : 0);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_FALSE(exists(target));
    rmdir(dir.c_str());
}

} // namespace
