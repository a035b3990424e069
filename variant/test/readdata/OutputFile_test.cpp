/*
 * Checks that an output file shows up under its final name only once it is committed. An
 * OutputFile is written through a stream on its writePath, usually a temporary, and commit renames
 * that into place; destroying it uncommitted discards it. While an OutputCommits object lives,
 * commits are held back and commitAll carries them out as a group or undoes them. The tests
 * compare file contents and count directory entries, so leftover temporaries are noticed too.
 */
#include "readdata/OutputFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "base/temp_files.h"
#include "readdata/IOHandle.h"
#include "scratch.h"

namespace {

// Writes the text and closes the stream but leaves the commit to the caller. It returns void
// because googletest's ASSERT macros return from the function they stand in; a failure here
// therefore does not stop the calling test.
void writeThrough(OutputFile& f, const std::string& text)
{
    std::unique_ptr<IOHandle> s(f.openStream());
    ASSERT_TRUE(s);
    ASSERT_EQ(s->write(text.data(), text.size()), static_cast<int64_t>(text.size()));
    // Buffered data may reach the file only on close, so its result counts as much as that of
    // write.
    ASSERT_EQ(s->close(), 0);
}

// Counts the direct entries of a directory, temporaries included, without descending into
// subdirectories.
size_t entries(const std::string& dir)
{
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        (void)e;
        ++n;
    }
    return n;
}

TEST(OutputFile, AppearsOnlyWhenCommitted)
{
    ScratchDir dir("outfile");
    const std::string out = dir.file("o.txt");
    spit(out, "previous");
    // An unusual mode, so that the check after the commit can tell a kept mode from a default one.
    chmod(out.c_str(), 0640);
    {
        OutputFile f(out, "test");
        EXPECT_FALSE(f.inPlace());
        EXPECT_NE(f.writePath(), out);
        writeThrough(f, "new");
        EXPECT_EQ(slurp(out), "previous");
        f.commit();
    }
    EXPECT_EQ(slurp(out), "new");
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u); // the mode it had
    {
        OutputFile f(out, "test");
        writeThrough(f, "unfinished");
    } // gone uncommitted: a failed run
    EXPECT_EQ(slurp(out), "new");
    // Only o.txt is left: neither the committed nor the abandoned run leaves its temporary behind.
    EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(OutputFile, ALinkIsFollowedAndStays)
{
    ScratchDir dir("outfile");
    std::filesystem::create_directory(dir.file("real"));
    // The target is relative to the link's own directory and does not exist yet, so the path has
    // to be resolved by reading the link rather than by opening it.
    ASSERT_EQ(symlink("real/target.txt", dir.file("link.txt").c_str()), 0); // dangling
    OutputFile f(dir.file("link.txt"), "test");
    writeThrough(f, "data");
    f.commit();
    // A rename onto the link's own path would have replaced the link with a plain file.
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("link.txt")));
    EXPECT_EQ(slurp(dir.file("real/target.txt")), "data");
}

TEST(OutputFile, DevicesAreWrittenInPlaceAndDirectoriesRefused)
{
    // Renaming a temporary over a device would replace the device node, so the path itself is
    // opened and commit has nothing to move.
    OutputFile null("/dev/null", "test");
    EXPECT_TRUE(null.inPlace());
    EXPECT_EQ(null.writePath(), "/dev/null");
    writeThrough(null, "discarded");
    null.commit();

    OutputFile out("-", "test");
    EXPECT_TRUE(out.inPlace());
    EXPECT_TRUE(out.isStdout());

    ScratchDir dir("outfile");
    try {
        OutputFile d(dir.path(), "test");
        ADD_FAILURE() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()), "Error: test: Failed to create output file " +
                                             dir.path() + ": Is a directory\n");
    }
    // A missing parent directory is reported by the constructor, before any output has been
    // produced.
    EXPECT_THROW(OutputFile(dir.file("no/such/o.txt"), "test"), RuntimeError);
}

TEST(OutputFile, HeldCommitsReplaceEarlierFilesTogetherOrNotAtAll)
{
    ScratchDir dir("outfile");
    const std::string data = dir.file("o.bam"), index = dir.file("o.bam.bai"), stale = dir.file("o.bai");
    // Each OutputFile is gone by the end of its round, before commitAll runs, so the pending
    // renames must be kept by the hold and not by the file object. The removal of the stale index
    // is held in the same way.
    auto writeBoth = [&] {
        for (const std::string& path : {data, index}) {
            OutputFile f(path, "test");
            writeThrough(f, "new " + path);
            f.commit();
        }
        removeStaleIndex(stale);
    };
    // The abandoned round comes first, so the second also shows that nothing of a dropped hold
    // carries over.
    for (bool succeeds : {false, true}) {
        SCOPED_TRACE(succeeds);
        for (const std::string& path : {data, index, stale})
            spit(path, "earlier");
        {
            OutputCommits commits;
            writeBoth();
            // Ready, and nothing replaced yet.
            for (const std::string& path : {data, index, stale})
                EXPECT_EQ(slurp(path), "earlier");
            // The three earlier files and the two temporaries waiting for their rename.
            EXPECT_EQ(entries(dir.path()), 5u);
            if (succeeds)
                commits.commitAll();
        }
        EXPECT_EQ(slurp(data), succeeds ? "new " + data : "earlier");
        EXPECT_EQ(slurp(index), succeeds ? "new " + index : "earlier");
        EXPECT_EQ(std::filesystem::exists(stale), !succeeds);
        // After success the data and its index remain and the stale index is gone; otherwise the
        // three earlier files remain and both temporaries are removed.
        EXPECT_EQ(entries(dir.path()), succeeds ? 2u : 3u);
    }
    // The hold is over: a commit renames at once again.
    OutputFile f(data, "test");
    writeThrough(f, "now");
    f.commit();
    EXPECT_EQ(slurp(data), "now");
}

// A part file (a registered temporary the run reads back later) and its
// index stay temporaries once written: a run that fails before reading them
// back removes both.
TEST(OutputFile, APartFileAndItsIndexStayTemporaries)
{
    ScratchDir dir("outfile");
    std::string part = dir.file("part_XXXXXX.vcf.gz");
    // The 7 is the length of the suffix ".vcf.gz" that follows the X characters. The call rewrites
    // part with the name it chose, so the index path can be built only afterwards.
    const int fd = createTempFile(part, 7);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::string index = part + ".tbi";
    {
        OutputFile data(part, "test");
        writeThrough(data, "records");
        data.commit();
        OutputFile idx(index, "test");
        writeThrough(idx, "index");
        // Takes the data file along so that the index shares its standing: as the data is a
        // registered temporary, the index becomes one too.
        idx.commitIndexOf(data);
    }
    EXPECT_EQ(slurp(part), "records");
    EXPECT_EQ(slurp(index), "index");
    EXPECT_TRUE(isTempFile(part));
    EXPECT_TRUE(isTempFile(index));
    removeAllTempFiles(); // the failing run's clean-up
    EXPECT_EQ(entries(dir.path()), 0u);
}

TEST(OutputFile, AHeldOutputThatCannotBePutInPlaceIsNamed)
{
    ScratchDir dir("outfile");
    std::filesystem::create_directory(dir.file("sub"));
    OutputCommits commits;
    OutputFile first(dir.file("sub/a.txt"), "test");
    OutputFile second(dir.file("b.txt"), "test");
    writeThrough(first, "a");
    writeThrough(second, "b");
    first.commit();
    second.commit();
    // The directory of the first goes before the renames.
    std::filesystem::remove_all(dir.file("sub"));
    try {
        commits.commitAll();
        ADD_FAILURE() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Error: Failed to write to file " + dir.file("sub/a.txt") + ", No such file or directory\n");
    }
    // The second is not put in place without the first.
    EXPECT_EQ(entries(dir.path()), 0u);
}

// A rename that fails after others were done puts those back: the earlier
// files stay as they were and the new ones that had none go again.
TEST(OutputFile, AFailingHeldRenameUndoesTheEarlierOnes)
{
    struct Case {
        const char* name;
        size_t failing; // the output whose directory goes before commitAll
        bool earlier;   // the outputs had files from a previous run
    };
    const Case cases[] = {
        {"last fails, files replaced", 2, true},
        {"last fails, files new", 2, false},
        {"middle fails, files replaced", 1, true},
        {"first fails", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir("outfile");
        std::vector<std::string> paths;
        // Each directory gets a data file and its index, so paths i with the same i / 2 belong
        // together: 0 and 1 to d0, 4 and 5 to d2.
        for (const char* sub : {"d0", "d1", "d2"}) {
            std::filesystem::create_directory(dir.file(sub));
            paths.push_back(dir.file(std::string(sub) + "/o.vcf.gz"));
            paths.push_back(paths.back() + ".tbi");
        }
        if (c.earlier)
            for (const std::string& p : paths)
                spit(p, "earlier");
        {
            OutputCommits commits;
            for (const std::string& p : paths) {
                OutputFile f(p, "test");
                writeThrough(f, "new");
                f.commit();
            }
            std::filesystem::remove_all(dir.file("d" + std::to_string(c.failing)));
            EXPECT_THROW(commits.commitAll(), RuntimeError);
        }
        for (size_t i = 0; i < paths.size(); ++i) {
            // The directory of the failing output was deleted together with its earlier files, so
            // there is nothing left to compare.
            if (i / 2 == c.failing)
                continue;
            SCOPED_TRACE(paths[i]);
            EXPECT_EQ(std::filesystem::exists(paths[i]), c.earlier);
            if (c.earlier) {
                EXPECT_EQ(slurp(paths[i]), "earlier");
            }
            // Exactly the two earlier files, or none: neither backups nor temporaries may remain
            // after the undo.
            EXPECT_EQ(entries(std::filesystem::path(paths[i]).parent_path()), c.earlier ? 2u : 0u);
        }
    }
}

// An output that rename cannot replace (here immutable; also one of
// another user in a sticky directory) fails the commit before any other
// output is replaced.
TEST(OutputFile, AnIndexThatCannotBeReplacedLeavesTheDataAsItWas)
{
    ScratchDir dir("outfile");
    const std::string data = dir.file("o.vcf.gz"), index = data + ".tbi";
    spit(data, "earlier");
    spit(index, "earlier");
    // Setting the immutable flag needs privileges and a file system that supports it, so the test
    // is skipped where chattr fails.
    if (std::system(("chattr +i '" + index + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "no immutable files here";
    {
        OutputCommits commits;
        // The data comes before the index, so renaming one after the other without a check would
        // already have replaced the data when the index fails.
        for (const std::string& p : {data, index}) {
            OutputFile f(p, "test");
            writeThrough(f, "new");
            f.commit();
        }
        // EXPECT rather than ASSERT, because the test must go on to clear the immutable flag;
        // otherwise the scratch directory could not be removed.
        EXPECT_THROW(commits.commitAll(), RuntimeError);
    }
    if (std::system(("chattr -i '" + index + "'").c_str()) != 0)
        ADD_FAILURE() << "chattr -i";
    EXPECT_EQ(slurp(data), "earlier");
    EXPECT_EQ(slurp(index), "earlier");
    EXPECT_EQ(entries(dir.path()), 2u);
}

} // namespace
