// The per-thread engine, the alignment objects, swimpl and the swcap capture.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <typeinfo>
#include <vector>

#include "base/Exception.h"
#include "sw_test_util.h"
#include "test_util.h"

namespace {

using namespace swtest;

// Runs fn on a fresh thread, so that create() makes a new engine.
template <class Fn>
void onNewThread(Fn fn)
{
    // The join comes before return, so a lambda that captures the caller's locals by reference
    // never outlives them. An exception that leaves fn ends the whole process, and a failed ASSERT
    // inside fn leaves only fn, not the test.
    std::thread t(fn);
    t.join();
}

// Restores an environment variable when it goes out of scope.
class EnvGuard {
public:
    // A null value unsets the variable for the scope; any other value replaces it.
    EnvGuard(const char* name, const char* value) : name_(name)
    {
        // The old value is copied into a string because setenv may invalidate the pointer that
        // getenv returned.
        if (const char* old = std::getenv(name))
            old_ = old, had_ = true;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvGuard()
    {
        if (had_)
            setenv(name_, old_.c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    // Kept as a pointer, so the name must outlive the guard; the tests here pass string literals.
    const char* name_;
    std::string old_;
    // Tells a variable that was unset from one set to an empty text, so the destructor can restore
    // either state.
    bool had_ = false;
};

TEST(SWFactory, DefaultFollowsTheProcessor)
{
    EXPECT_STREQ(defaultEngineName(true), "sse4-ar");
    EXPECT_STREQ(defaultEngineName(false), "sse2-ar");
    __builtin_cpu_init();
    EXPECT_EQ(cpuHasSse41(), __builtin_cpu_supports("sse4.1") != 0);

    // With swimpl unset, create() has to fall back to the default that depends on the processor.
    EnvGuard impl("swimpl", nullptr);
    struct Seen {
        int pretend;
        const std::type_info& want;
    } cases[] = {{0, typeid(SWEngineARSSE2)}, {1, typeid(SWEngineARSSE4)}};
    for (const Seen& c : cases) {
        // The override must be in place before the thread starts, since the engine is chosen when
        // that thread first calls create().
        overrideSse41ForTest(c.pretend);
        onNewThread([&] {
            SWEngine* e = create();
            EXPECT_EQ(typeid(*e), c.want) << "sse4.1=" << c.pretend;
        });
    }
    // Ends the override, so that later tests in the same process do not inherit a pretended
    // processor.
    overrideSse41ForTest(-1);
}

// On a processor without SSE4.1 the default engine aligns as the scalar
// engine of its family does.
TEST(SWFactory, WithoutSse41TheDefaultStillAligns)
{
    EnvGuard impl("swimpl", nullptr);
    overrideSse41ForTest(0);
    onNewThread([] {
        SWEngine* e = create();
        ASSERT_EQ(typeid(*e), typeid(SWEngineARSSE2));
        std::unique_ptr<SWEngine> scalar = makeEngine("base-ar");
        // A fixed seed repeats the same sequences in each run, with reference lengths from 50 to
        // 99.
        std::mt19937 rng(3);
        for (int i = 0; i < 50; ++i) {
            const std::string ref = randomBases(rng, 50 + i), alt = mutate(rng, ref, 3);
            for (int32_t mode = 0; mode <= SW_MODE_LOCAL; ++mode)
                EXPECT_EQ(run(*e, ref, alt, params(200, -150, -260, -11), mode),
                          run(*scalar, ref, alt, params(200, -150, -260, -11), mode));
        }
    });
    // Reached even when the ASSERT above fails, because that returns from the lambda only.
    overrideSse41ForTest(-1);
}

TEST(SWFactory, SwimplNamesTheEngineOfEachNewThread)
{
    const struct {
        const char* name;
        const std::type_info& type;
    } cases[] = {
        {"orig", typeid(SWEngineOrig)},       {"base-ra", typeid(SWEngineRA)},
        {"base-ar", typeid(SWEngineAR)},      {"sse2-ra", typeid(SWEngineRASSE2)},
        {"sse2-ar", typeid(SWEngineARSSE2)},  {"sse4-ra", typeid(SWEngineRASSE4)},
        {"sse4-ar", typeid(SWEngineARSSE4)},
    };
    // The guard is made anew for each name and before the thread, so each engine is created under
    // its own swimpl value.
    for (const auto& c : cases) {
        EnvGuard impl("swimpl", c.name);
        onNewThread([&] {
            SWEngine* e = create();
            EXPECT_EQ(typeid(*e), c.type) << c.name;
            // clone makes a new engine of the same class.
            std::unique_ptr<SWEngine> twin = e->clone();
            EXPECT_NE(twin.get(), e);
            // Applied to a reference to a polymorphic class, typeid gives the class of the object
            // itself, so a clone that fell back to a base class would show up here.
            const SWEngine& made = *twin;
            EXPECT_EQ(typeid(made), c.type) << c.name;
        });
    }
    EnvGuard impl("swimpl", "sse3-ar");
    // EXPECT_THROW has to sit inside the thread function: an exception that crossed the thread's
    // boundary would terminate the process instead of failing the test.
    onNewThread([] { EXPECT_THROW(create(), RuntimeError); });
}

TEST(SWFactory, ObjectsOfAThreadShareItsEngine)
{
    std::set<SWEngine*> engines;
    SWEngine* first = nullptr;
    {
        SWPairwiseAlignment a(SW_MODE_CLIP), b(SW_MODE_GLOBAL);
        EXPECT_EQ(a.engine, b.engine);
        // The pointer is kept past the block to compare it with the engine of an object made after
        // a, b and m are gone.
        first = a.engine;
        SWMultipleAlignment m(SW_MODE_CLIP);
        EXPECT_EQ(m.engine, first);
    }
    // The engine outlives the objects.
    SWPairwiseAlignment c(SW_MODE_CLIP);
    EXPECT_EQ(c.engine, first);
    Cigar cigar;
    SWResult r;
    r.cigar = &cigar;
    const SWParameters p = params(200, -150, -260, -11);
    // ACGT matches the reference from index 2, so the cigar is 4M and the offset 2. This also
    // shows that the engine still works after its earlier users were destroyed.
    c.align(r, "TTACGTTT", 8, "ACGT", 4, &p);
    EXPECT_EQ(cigarOpsToString(cigar), "4M");
    EXPECT_EQ(r.offset, 2);
    // Another thread has an engine of its own.
    onNewThread([&] { EXPECT_NE(create(), first); });
}

// ---- swcap: the children run in a process of their own, since swcap is read
// once; they are disabled in ordinary runs.

std::string runSelf(const std::string& env, const std::string& filter, int* status)
{
    // The process number is written into the command here, so the path names this test binary;
    // /proc/self would name whatever process resolves it. The filter goes in unquoted at the end,
    // which lets callers append further flags to it.
    return runCommand(env + " /proc/" + std::to_string(getpid()) + "/exe --gtest_filter=" + filter + " 2>/dev/null",
                      status);
}

TEST(SWCaptureChild, DISABLED_Pairwise)
{
    // Puts a line end ahead of the first record, as the text expected by the parent begins with
    // one.
    std::fputc('\n', stdout);
    std::string ref130;
    for (int i = 0; i < 130; ++i)
        ref130 += "ACGT"[i % 4];
    const SWParameters p = params(200, -150, -260, -11);
    SWPairwiseAlignment a(SW_MODE_CLIP);
    Cigar cigar;
    SWResult r;
    r.cigar = &cigar;
    a.align(r, ref130.data(), 130, "ACGTACGT", 8, &p);
    // The same Cigar serves all three alignments, so it is emptied between them.
    r.cigar->clear();
    a.align(r, "TTACGTTT", 8, "ACGT", 4, &p);
    r.cigar->clear();
    // The third alignment lies beyond the cap of 2 set by the parent, which checks that neither
    // its number nor its bases are printed.
    a.align(r, "GGGG", 4, "GG", 2, &p);
}

TEST(SWCapture, OrigEnginePrintsUpToTheCap)
{
    int status = 0;
    const std::string out =
        runSelf("swimpl=orig swcap=2", "SWCaptureChild.DISABLED_Pairwise --gtest_also_run_disabled_tests", &status);
    ASSERT_EQ(status, 0) << out;
    std::string ref130;
    for (int i = 0; i < 130; ++i)
        ref130 += "ACGT"[i % 4];
    // The 130 reference bases wrap at 60, giving lines of 60, 60 and 10. The numbers after the
    // cigar are offset, score, reference end and alternative end: eight matches score 1600 and
    // span 120 to 128, the last place where the period-4 pattern fits. The closing bracket is the
    // start of the test runner's next line, so nothing may come between.
    const std::string want = "\n>ref 0 200,-150,-260,-11 8\n" + ref130.substr(0, 60) + "\n" + ref130.substr(60, 60) +
                             "\n" + ref130.substr(120) + "\n>seq1 8M 120,1600,128,8\nACGTACGT\n" +
                             ">ref 0 200,-150,-260,-11 4\nTTACGTTT\n>seq2 4M 2,800,6,4\nACGT\n[";
    EXPECT_NE(out.find(want), std::string::npos) << out;
    EXPECT_EQ(out.find(">seq3"), std::string::npos) << out;
    EXPECT_EQ(out.find("GGGG"), std::string::npos) << out;
}

TEST(SWCaptureChild, DISABLED_ManyThreads)
{
    const SWParameters p = params(200, -150, -260, -11);
    std::vector<std::thread> threads;
    // Eight threads with 50 alignments each make 400, far more than the 37 records the parent
    // allows, so the threads compete for the last numbers.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&p] {
            for (int i = 0; i < 50; ++i) {
                SWMultipleAlignment m(SW_MODE_CLIP);
                m.setReference("ACGTTACGT", 9, 8, &p);
                Cigar cigar;
                SWResult r;
                r.cigar = &cigar;
                m.align("ACGTACGT", 8, r, -1);
            }
        });
    for (std::thread& t : threads)
        t.join();
}

TEST(SWCapture, CounterHoldsAcrossThreads)
{
    int status = 0;
    const std::string out =
        runSelf("swimpl=orig swcap=37", "SWCaptureChild.DISABLED_ManyThreads --gtest_also_run_disabled_tests", &status);
    ASSERT_EQ(status, 0) << out;
    // Each sequence record whole and numbered once, 1 to 37.
    std::set<int> numbers;
    size_t at = 0;
    while ((at = out.find(">seq", at)) != std::string::npos) {
        // atoi starts after the four characters of the tag and stops at the blank before the
        // cigar.
        const int n = std::atoi(out.c_str() + at + 4);
        EXPECT_TRUE(numbers.insert(n).second) << n;
        // Eight matches score 1600 and the one-base deletion costs 260, which leaves 1340; the
        // reference end is 9 and the alternative end 8. Output of another thread inside a record
        // would break this comparison.
        const std::string rest = " 3M1D5M 0,1340,9,8\nACGTACGT\n";
        EXPECT_EQ(out.compare(out.find(' ', at), rest.size(), rest), 0) << out.substr(at, 40);
        ++at;
    }
    // No records at all must fail here, not read past an empty set.
    ASSERT_EQ(numbers.size(), 37u) << out;
    // With 37 distinct numbers counted from 1, a largest value of 37 leaves no gap.
    EXPECT_EQ(*numbers.rbegin(), 37);
}

TEST(SWStartup, UnknownSwimplStopsTheRun)
{
    int status = 0;
    const std::string out = runCommand("swimpl=nonesuch " + testutil::quoted(testutil::kDriverPath) + " 2>&1", &status);
    // WEXITSTATUS has a meaning only for a process that exited by itself, so this is checked first
    // and stops the test.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(out.find("swimpl=nonesuch names no Smith-Waterman engine"), std::string::npos) << out;
}

} // namespace
