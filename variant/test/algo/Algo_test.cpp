/*
 * Tests the registry of algos, the life of an algo and its engine, and the making of temporary
 * files, using stub algos that do no work. The stubs are registered during static initialisation,
 * so they can be looked up by name when the tests run. An engine is made by its algo and refers to
 * it and to the context, so both must outlive it; the tests declare them in that order. The file
 * tests work in scratch directories and remove what they made.
 */
#include "algo/Algo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "base/temp_files.h"
#include "readdata/scratch.h"
#include "test_util.h"

namespace {

// A minimal algo that supports sharded mode. In help mode the constructor itself prints the usage,
// and it adds that mode so that a later init() accepts it.
class TestAlgo : public Algo {
public:
    static inline int made = 0;
    TestAlgo(AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc > 0 ? argv[0] : "")
    {
        ++made;
        addMode(MODE_SHARDED);
        if (ctx.mode == MODE_HELP) {
            addMode(MODE_HELP);
            std::fprintf(stderr, "usage of %s\n", name_.c_str());
        }
    }
    // The result is passed with its ownership, so merging must free it even when there is nothing
    // to merge.
    void merge(const ShardRecord*, Result* r) override { delete r; }
    Engine* createEngine(AlgoContext& ctx) override;
};

// Does no work but makes the fetch range visible to the tests. finish() gives a new result that
// the caller must free.
class TestEngine : public Algo::Engine {
public:
    using Engine::Engine;
    void exec(uint32_t, uint32_t) override {}
    Algo::Result* finish() override { return new Algo::Result; }
    uint32_t start() const { return fetch_start_; }
    uint32_t end() const { return fetch_end_; }
};

// Defined out of the class because TestEngine has to be complete here.
Algo::Engine* TestAlgo::createEngine(AlgoContext& ctx)
{
    return new TestEngine(ctx, *this);
}

class HiddenAlgo : public TestAlgo {
public:
    using TestAlgo::TestAlgo;
};

// Two names that differ in case alone show that lookup and sorting are case-sensitive. The third
// argument "_hidden" keeps the last one out of the listing.
REGISTER_ALGO(TestAlgo, "zzTestAlgo", "", nullptr);
REGISTER_ALGO(TestAlgo, "ZZTestAlgo", "", nullptr);
REGISTER_ALGO(HiddenAlgo, "zzHidden", "_hidden", nullptr);

} // namespace

TEST(AlgoRegistry, ListingIsSortedAndSkipsHidden)
{
    auto names = listAlgos();
    auto upper = std::find(names.begin(), names.end(), "ZZTestAlgo");
    auto lower = std::find(names.begin(), names.end(), "zzTestAlgo");
    ASSERT_NE(upper, names.end());
    ASSERT_NE(lower, names.end());
    // Compares places in the list: 'Z' (90) sorts before 'z' (122) by character code.
    EXPECT_LT(upper, lower);
    EXPECT_EQ(std::find(names.begin(), names.end(), "zzHidden"), names.end());
    // Hidden from the listing, yet still registered and so open to creation by name.
    EXPECT_TRUE(algoRegistry().count("zzHidden"));
}

TEST(AlgoRegistry, CreateKnownAndUnknown)
{
    AlgoContext ctx;
    char name[] = "zzHidden";
    char* argv[] = {name, nullptr};
    std::unique_ptr<Algo> a(createAlgo(ctx, 1, argv));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->name(), "zzHidden");

    char bad[] = "NoSuchAlgo";
    char* argv2[] = {bad, nullptr};
    testing::internal::CaptureStderr();
    // An unknown name gives null and a message on stderr, not an exception.
    EXPECT_EQ(createAlgo(ctx, 1, argv2), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unknown algo NoSuchAlgo\n");
}

TEST(AlgoRegistry, ReRegisterReplaces)
{
    // The registry keeps the builder's address, so the builders are static: a local one would
    // leave a dangling entry behind for later tests.
    static TemplateAlgoBuilder<TestAlgo> first("zzReplace", "", nullptr);
    static TemplateAlgoBuilder<TestAlgo> second("zzReplace", "_x", nullptr);
    EXPECT_EQ(algoRegistry().at("zzReplace"), &second);
}

TEST(AlgoRegistry, HelpListingAndPerAlgoUsage)
{
    // The first argument is the help topic. Alone it gives the listing; names after it give the
    // usage of each algo in turn.
    char topic[] = "algo", a1[] = "zzTestAlgo", bad[] = "Nope", a2[] = "zzHidden";
    char* one[] = {topic};
    testing::internal::CaptureStderr();
    printAlgoHelp(1, one);
    std::string list = testing::internal::GetCapturedStderr();
    EXPECT_EQ(list.rfind("\nAvailable algos:\n", 0), 0u);
    EXPECT_NE(list.find("  zzTestAlgo\n"), std::string::npos);
    EXPECT_NE(list.find("\nFor specific algo help information, type\n  driver --help algo algo_name\n"),
              std::string::npos);

    char* many[] = {topic, a1, bad, a2};
    testing::internal::CaptureStderr();
    // The unknown name in the middle must not stop the loop, so the usage of zzHidden still
    // follows.
    printAlgoHelp(4, many);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "usage of zzTestAlgo\nUnknown algo Nope\nusage of zzHidden\n");
}

TEST(Algo, ModeCheck)
{
    struct Case { uint32_t mode; const char* msg; };
    const Case cases[] = {
        {0, nullptr},
        {1, nullptr},
        {2, "Algo zzTestAlgo does not support non-traversal mode"},
        {3, "Algo zzTestAlgo unknown mode 3"},
        {31, "Algo zzTestAlgo unknown mode 31"},
    };
    for (const Case& c : cases) {
        AlgoContext ctx;
        char name[] = "zzTestAlgo";
        char* argv[] = {name, nullptr};
        std::unique_ptr<Algo> a(createAlgo(ctx, 1, argv));
        // Set after creation, so the constructor sees the default mode and init() meets the one
        // under test through the shared context.
        ctx.mode = c.mode;
        if (!c.msg) {
            EXPECT_NO_THROW(a->init());
            continue;
        }
        try {
            a->init();
            ADD_FAILURE() << "mode " << c.mode;
        } catch (const RuntimeError& e) {
            EXPECT_STREQ(e.what(), c.msg);
        }
    }
    AlgoContext help;
    // Here the mode is set before creation, because the constructor decides by it whether to print
    // and to add help mode.
    help.mode = MODE_HELP;
    char name[] = "zzTestAlgo";
    char* argv[] = {name, nullptr};
    testing::internal::CaptureStderr();
    std::unique_ptr<Algo> a(createAlgo(help, 1, argv));
    testing::internal::GetCapturedStderr();
    EXPECT_NO_THROW(a->init());
}

TEST(Algo, EngineLifecycle)
{
    AlgoContext ctx;
    char name[] = "zzTestAlgo";
    char* argv[] = {name, nullptr};
    std::unique_ptr<Algo> a(createAlgo(ctx, 1, argv));
    // The shard's bounds go into the context before the engine exists, and after init() they must
    // show up as its fetch range.
    ctx.shard_start = 1000;
    ctx.shard_end = 2000;
    auto* e = static_cast<TestEngine*>(a->createEngine(ctx));
    e->init();
    EXPECT_EQ(e->start(), 1000u);
    EXPECT_EQ(e->end(), 2000u);
    std::unique_ptr<Algo::Result> r(e->finish());
    EXPECT_EQ(r->size(), 1024u);
    // The engine goes back to its algo instead of being deleted here. The result is separate and
    // is freed by its own pointer.
    a->destroyEngine(e);
    EXPECT_TRUE(a->ignoreNoCoor());
}

TEST(AlgoDeathTest, ExecNoCoorAssertsForAlgosIgnoringUnmapped)
{
    AlgoContext ctx;
    char name[] = "zzTestAlgo";
    char* argv[] = {name, nullptr};
    std::unique_ptr<Algo> a(createAlgo(ctx, 1, argv));
    std::unique_ptr<Algo::Engine> e(a->createEngine(ctx));
    // The pattern leaves the line number open, so edits to the asserting source do not break the
    // test.
    EXPECT_DEATH(e->exec_no_coor(), "exec_no_coor: variant/src/algo/Algo:[0-9]+: Assertion `!algo.ignoreNoCoor\\(\\)' failed");
}

TEST(Tempfile, Names)
{
    AlgoContext ctx;
    char name[] = "zzTestAlgo";
    char* argv[] = {name, nullptr};
    std::unique_ptr<Algo> a(createAlgo(ctx, 1, argv));
    std::unique_ptr<Algo::Engine> e(a->createEngine(ctx));
    const std::string out = testutil::scratchDir("tempfile_out");
    struct Case {
        std::string dir;
        int32_t shard;
        std::string file;
        size_t slen;
        std::string prefix, suffix; // of the name made
    };
    ctx.tmpdir = testutil::scratchDir("tempfile");
    // The suffix length splits the name: with 4, "out.vcf" gives "out_12_", six varying characters
    // and ".vcf"; with 0 the extension stays in front of the shard number. A temporary directory
    // replaces the directory of the file.
    const Case cases[] = {
        // Without a temporary directory: beside the output, never the
        // predictable name itself.
        {"", 12, out + "/out.vcf", 4, out + "/out_12_", ".vcf"},
        {"", 12, out + "/out.vcf", 0, out + "/out.vcf_12_", ""},
        {"", -3, out + "/out.vcf", 4, out + "/out_-3_", ".vcf"},
        {ctx.tmpdir, 12, "/some/where/out.vcf", 4, ctx.tmpdir + "/out_12_", ".vcf"},
    };
    std::vector<std::string> made;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // The engine was made earlier but refers to this context, so the change reaches
        // tempfile().
        ctx.tmpdir = c.dir;
        ctx.shard_number = c.shard;
        const std::string t = tempfile(*e, c.file, c.slen);
        EXPECT_EQ(t.size(), c.prefix.size() + 6 + c.suffix.size());
        EXPECT_EQ(t.rfind(c.prefix, 0), 0u) << t;
        EXPECT_EQ(t.substr(t.size() - c.suffix.size()), c.suffix);
        struct stat st;
        // lstat() does not follow links, so a link to a regular file would fail the next check.
        // The file must already exist, empty, when the name is returned.
        EXPECT_EQ(lstat(t.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_size, 0);
        // The same arguments again must give another name, since the first file is still there.
        const std::string again = tempfile(*e, c.file, c.slen);
        EXPECT_NE(t, again);
        made.push_back(t);
        made.push_back(again);
    }
    // A name without a directory part lies in the working directory.
    const std::string dot = tempfile("", "noslash", 0);
    EXPECT_EQ(dot.rfind("./noslash_", 0), 0u);
    made.push_back(dot);
    // Files go first, because rmdir() removes empty directories only.
    for (const std::string& t : made)
        EXPECT_EQ(removeTempFile(t), 0) << t;
    rmdir(cases[3].dir.c_str());
    rmdir(out.c_str());
}

TEST(Tempfile, NeverReusesAnExistingFileOrLink)
{
    // A link planted where the old predictable part name was is left alone.
    const std::string dir = testutil::scratchDir("tempfile_link");
    const std::string target = dir + "/target";
    FILE* f = std::fopen(target.c_str(), "w");
    ASSERT_TRUE(f);
    std::fputs("precious", f);
    std::fclose(f);
    ASSERT_EQ(symlink(target.c_str(), (dir + "/out.bam_0").c_str()), 0);
    AlgoContext ctx;
    char name[] = "zzTestAlgo";
    char* argv[] = {name, nullptr};
    std::unique_ptr<Algo> a(createAlgo(ctx, 1, argv));
    std::unique_ptr<Algo::Engine> e(a->createEngine(ctx));
    const std::string t = tempfile(*e, dir + "/out.bam", 0);
    EXPECT_NE(t, dir + "/out.bam_0");
    struct stat st;
    // Looks at the link itself, to show that it was not replaced by a file. The target's text then
    // shows that nothing was written through it.
    ASSERT_EQ(lstat((dir + "/out.bam_0").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(slurp(target), "precious");
    removeTempFile(t);
    unlink((dir + "/out.bam_0").c_str());
    unlink(target.c_str());
    rmdir(dir.c_str());
}
