/*
 * Checks the bookkeeping that keeps a run from writing over its own inputs or writing one file
 * twice. Paths are compared by the file they lead to, not by spelling, and this also has to work
 * for files that do not exist yet. Conflicts surface in two ways: claimOutput() throws at the
 * first one, while declared outputs are gathered and checked together, with the conflicts written
 * to stderr. The tests use real files and links in a scratch directory.
 */
#include "base/RunFiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/Exception.h"
#include "test_util.h"

namespace {

class RunFilesTest : public testing::Test {
protected:
    void SetUp() override
    {
        dir_ = testutil::scratchDir("runfiles");
        touch(dir_ + "/a.bam");
        // Gives the tests a real directory for spellings such as sub/../a.bam, which resolve only
        // if sub exists.
        mkdir((dir_ + "/sub").c_str(), 0700);
        files_.clear();
    }
    void TearDown() override
    {
        (void)!std::system(("rm -rf " + testutil::quoted(dir_)).c_str());
    }
    // Makes an empty file; one that is already there is cut to zero length.
    static void touch(const std::string& path)
    {
        if (FILE* f = std::fopen(path.c_str(), "w"))
            std::fclose(f);
    }
    std::string dir_;
    RunFiles files_;
};

TEST_F(RunFilesTest, OneFileUnderManyNames)
{
    const std::string a = dir_ + "/a.bam";
    ASSERT_EQ(symlink("a.bam", (dir_ + "/link.bam").c_str()), 0);
    ASSERT_EQ(link(a.c_str(), (dir_ + "/hard.bam").c_str()), 0);
    // The target new.bam is not created in this test. Link targets are relative to the link's own
    // directory, so chain.bam leads through dangling.bam to new.bam beside them.
    ASSERT_EQ(symlink("new.bam", (dir_ + "/dangling.bam").c_str()), 0);
    ASSERT_EQ(symlink("dangling.bam", (dir_ + "/chain.bam").c_str()), 0);
    struct Case {
        std::string a, b;
        bool same;
    };
    const Case cases[] = {
        {a, dir_ + "/./a.bam", true},
        {a, dir_ + "/sub/../a.bam", true},
        {a, dir_ + "/link.bam", true},
        {a, dir_ + "/hard.bam", true},
        {a, "mmap://" + a, true},
        // Files still to be made: by directory and name, links followed.
        {dir_ + "/new.bam", dir_ + "/dangling.bam", true},
        {dir_ + "/new.bam", dir_ + "/chain.bam", true},
        {dir_ + "/new.bam", dir_ + "/sub/../new.bam", true},
        {a, dir_ + "/new.bam", false},
        {dir_ + "/new.bam", dir_ + "/sub/new.bam", false},
        {a, "http://host/a.bam", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.a + " vs " + c.b);
        // Existing files must match through symbolic and hard links alike; a hard link has its own
        // path, so comparing resolved names would not be enough.
        EXPECT_EQ(fileIdentity(c.a) == fileIdentity(c.b), c.same);
    }
    EXPECT_EQ(resolveLinks(dir_ + "/chain.bam"), dir_ + "/new.bam");
    // With the parent directory missing there is nothing to identify the file by, so the identity
    // is marked as not known.
    EXPECT_FALSE(fileIdentity(dir_ + "/no/such/dir/x").known);
}

TEST_F(RunFilesTest, ClaimsRefuseInputsAndOutputsOpenAtOnce)
{
    const std::string a = dir_ + "/a.bam";
    files_.addInput(a, "input");
    files_.addInput(dir_ + "/missing.bam", "input"); // fails when opened, not here
    try {
        // The message quotes both paths as they were given, the output with its "./" and the input
        // without.
        files_.claimOutput(dir_ + "/./a.bam", "Writer");
        ADD_FAILURE() << "no error";
    } catch (const InvalidArgument& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Error: Writer: output " + dir_ + "/./a.bam is the input " + a + "\n");
    }
    const std::string out = dir_ + "/out.bam";
    files_.claimOutput(out, "One");
    // The first claim is still held, and the other spelling names the same file. Releasing it
    // below makes the path free to claim again.
    EXPECT_THROW(files_.claimOutput(dir_ + "/sub/../out.bam", "Two"), InvalidArgument);
    files_.releaseOutput(out);
    EXPECT_NO_THROW(files_.claimOutput(out, "Two"));
}

TEST_F(RunFilesTest, AnInputBringsEveryIndexBesideIt)
{
    struct Case {
        std::string input, index;
        bool guarded;
    };
    // An index is named either by adding its suffix to the whole file name or by putting it in
    // place of the last suffix: x.bam has x.bam.bai and x.bai. In the last case the only dot
    // belongs to the directory; cutting there would turn sub.d/table into sub and wrongly guard
    // sub.bai.
    const Case cases[] = {
        {"x.bam", "x.bam.bai", true},
        {"x.bam", "x.bai", true},
        {"x.bam", "x.bam.csi", true},
        {"x.bam", "x.csi", true},
        {"x.cram", "x.cram.crai", true},
        {"x.cram", "x.crai", true},
        {"x.cram", "x.cram.bai", true},
        {"x.cram", "x.bai", true},
        {"k.vcf.gz", "k.vcf.gz.tbi", true},
        {"k.vcf.gz", "k.vcf.gz.csi", true},
        {"k.vcf", "k.vcf.idx", true},
        {"r.fa", "r.fa.fai", true},
        {"r.fa", "r.fai", true},
        {"r.fa.gz", "r.fa.gz.gzi", true},
        // Not an index of it, and no stem for a name without a suffix.
        {"x.bam", "x.bam.txt", false},
        {"x.bam", "y.bai", false},
        {"sub.d/table", "sub.bai", false},
    };
    mkdir((dir_ + "/sub.d").c_str(), 0700);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input + " " + c.index);
        // Separate bookkeeping for each case, so inputs of earlier cases cannot cause a refusal.
        RunFiles files;
        touch(dir_ + "/" + c.input);
        touch(dir_ + "/" + c.index);
        files.addInput(dir_ + "/" + c.input, "known sites");
        const std::string out = dir_ + "/" + c.index;
        if (c.guarded) {
            try {
                files.claimOutput(out, "Writer");
                ADD_FAILURE() << "no error";
            } catch (const InvalidArgument& e) {
                // The role given to addInput() reappears in the message, followed by "index".
                EXPECT_EQ(std::string(e.what()), "Error: Writer: output " + out +
                                                     " is the known sites index " + out + "\n");
            }
        } else {
            EXPECT_NO_THROW(files.claimOutput(out, "Writer"));
        }
        // Removes the index so that later cases start without it; x.bai, for one, is used for both
        // x.bam and x.cram.
        unlink(out.c_str());
    }
}

TEST_F(RunFilesTest, DeclaredOutputsAreCheckedTogether)
{
    files_.addInput(dir_ + "/a.bam", "input");
    files_.declareOutput(dir_ + "/out.bam", "First");
    files_.declareOutput(dir_ + "/b.bam", "Second");
    // Two different outputs pass. The check can be repeated after more are declared, and then
    // covers the old and new ones together.
    EXPECT_TRUE(files_.checkDeclaredOutputs());
    files_.declareOutput(dir_ + "/./out.bam", "Third");
    files_.declareOutput(dir_ + "/a.bam", "Fourth");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(files_.checkDeclaredOutputs());
    const std::string err = testing::internal::GetCapturedStderr();
    // Both conflicts are reported in one call, so the user sees them together. A clash of two
    // outputs names both owners; a clash with an input names the input's role.
    EXPECT_EQ(err, "Output " + dir_ + "/out.bam of First and output " + dir_ +
                       "/./out.bam of Third are the same file\n" + "Fourth: output " + dir_ +
                       "/a.bam is the input " + dir_ + "/a.bam\n");
}

// An input named by one algo that another algo of the run writes: the output
// is held under a temporary name until the run ends, so the reader would find
// nothing after the whole walk. Refused up front, whether or not the file is
// there yet; an absent input nobody writes is still left to fail when opened.
TEST_F(RunFilesTest, AnOutputNamedAsAnotherAlgosInputIsRefused)
{
    struct Case {
        const char* what;
        bool exists;
        std::string input, output;
        bool refused;
    };
    const Case cases[] = {
        {"absent, same name", false, "sig.txt", "sig.txt", true},
        {"absent, other spelling", false, "sig.txt", "sub/../sig.txt", true},
        {"present, same name", true, "sig.txt", "sig.txt", true},
        {"absent, other file", false, "sig.txt", "cand.txt", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunFiles files;
        const std::string in = dir_ + "/" + c.input, out = dir_ + "/" + c.output;
        // Each case sets up the input's presence itself, so a file left from an earlier one must
        // go first.
        unlink(in.c_str());
        if (c.exists)
            touch(in);
        // The output is declared before the input is added, so the clash has to be found when the
        // check runs, whichever of the two came first.
        files.declareOutput(out, "LongReadSV");
        files.addInput(in, "signature file");
        testing::internal::CaptureStderr();
        EXPECT_EQ(files.checkDeclaredOutputs(), !c.refused);
        const std::string err = testing::internal::GetCapturedStderr();
        if (c.refused) {
            EXPECT_EQ(err, "LongReadSV: output " + out + " is the signature file " + in + "\n");
        }
        unlink(in.c_str());
    }
}

} // namespace
