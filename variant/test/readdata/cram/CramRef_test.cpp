/*
 * Checks how reference bases are fetched, cached and given back, on a small random FASTA file.
 * get_ref takes a contig name with a 1-based inclusive range and returns a pointer into a cached
 * window or a whole contig; free_ref gives that pointer back, and the tests then look at the
 * bases, the windows and the counters. The settings are one object shared by all caches, so the
 * fixture resets them before a test and restores them afterwards. Later tests go through the
 * codec's calls, whole contigs loaded in the background, clones on several threads and caches that
 * end with their reader.
 */
#include "readdata/cram/CramRef.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "base/Exception.h"
#include "readdata/FAHandle.h"
#include "readdata/cram/cram_api.h"
#include "readdata/cram/cram_files_fixture.h"
#include "readdata/cram/cram_io.h"

namespace {

// A reference of two contigs with its registered cache; the settings are
// restored afterwards.
class CramRefTest : public ::testing::Test {
protected:
    // The settings are reset before the cache is made, so that no test starts with values left by
    // another. The contigs stay in memory as the truth that bases() cuts from.
    void SetUp() override
    {
        saved = cramRefSettings();
        cramRefSettings() = CramRefSettings{};
        contigs = cramfix::randomContigs({{"one", 20000}, {"two", 50000}}, 3);
        path = dir.file("ref.fa");
        cramfix::writeFasta(path, contigs);
        fa = FAHandle::open(path.c_str());
        ref = getCramRef(fa.get());
    }
    void TearDown() override
    {
        // Tests that end the reader themselves also reset fa, so it is not released a second time
        // here.
        if (fa)
            fa->release();
        cramRefSettings() = saved;
    }
    // Takes a 0-based half-open range, so only the start differs from a get_ref call: 1001 to 1100
    // there is 1000 to 1100 here.
    std::string bases(int contig, int64_t start, int64_t end) const
    {
        return contigs[contig].bases.substr(start, end - start);
    }

    CramRefSettings saved;
    ScratchDir dir{"cramref"};
    std::vector<cramfix::Contig> contigs;
    std::string path;
    std::unique_ptr<FAHandle> fa;
    // Not owned by the fixture: the cache goes when fa is released, and the pointer must not be
    // used after that.
    CramRef* ref = nullptr;
};

TEST_F(CramRefTest, RegisteredOncePerReader)
{
    EXPECT_EQ(getCramRef(fa.get()), ref);
    EXPECT_EQ(ref->name, path);
    EXPECT_FALSE(ref->ownsReader);
}

TEST_F(CramRefTest, SecondRequestInsideACachedWindowReadsNoFastaAgain)
{
    char* a = get_ref(ref, "one", 1001, 1100, 0, nullptr);
    ASSERT_TRUE(a);
    EXPECT_EQ(std::string(a, 100), bases(0, 1000, 1100));
    ASSERT_EQ(ref->windows.size(), 1u);
    // The key is contig index, 0-based start and exclusive end. The request for 100 bases was
    // widened to a window of 16384, hence 1000 + 16384 = 17384.
    EXPECT_EQ(ref->windows.begin()->first, std::make_tuple(0, int64_t{1000}, int64_t{17384}));
    char* b = get_ref(ref, "one", 1051, 1200, 0, nullptr);
    ASSERT_TRUE(b);
    // Both pointers lead into the same window, and 1051 - 1001 = 50.
    EXPECT_EQ(b, a + 50);
    EXPECT_EQ(std::string(b, 150), bases(0, 1050, 1200));
    EXPECT_EQ(ref->reads, 1);
    EXPECT_EQ(ref->gets, 2);
    // Counts the bases asked for, 100 + 150, not the 16384 that were read.
    EXPECT_EQ(ref->getLength, 250);
    EXPECT_EQ(ref->windows.begin()->second->refCount, 2);
    free_ref(ref, a);
    free_ref(ref, b);
    // The window is unused now but still cached; it stays until a later miss purges it.
    EXPECT_EQ(ref->windows.begin()->second->refCount, 0);
    EXPECT_TRUE(ref->handedOut.empty());
}

TEST_F(CramRefTest, WindowsAreCutAtTheContigEndAndWholeOnesGoWithTheirLastUser)
{
    char* end = get_ref(ref, "one", 19991, 20000, 0, nullptr);
    ASSERT_TRUE(end);
    EXPECT_EQ(std::string(end, 10), bases(0, 19990, 20000));
    // Without the cut the window would run to 19990 + 16384 = 36374, past the contig's 20000
    // bases.
    EXPECT_EQ(ref->windows.begin()->first, std::make_tuple(0, int64_t{19990}, int64_t{20000}));
    EXPECT_EQ(ref->totalLength, 10);
    free_ref(ref, end);

    char* all = get_ref(ref, "one", 1, 20000, 0, nullptr);
    ASSERT_TRUE(all);
    EXPECT_EQ(std::string(all, 20000), contigs[0].bases);
    ASSERT_EQ(ref->windows.size(), 1u);  // the miss purged the unused window
    EXPECT_TRUE(ref->windows.begin()->second->whole);
    free_ref(ref, all);
    // Unlike a partial window, which stays cached at a count of 0, one that covers the whole
    // contig is dropped as soon as its last user frees it.
    EXPECT_TRUE(ref->windows.empty());
    EXPECT_EQ(ref->totalLength, 0);

    // A start past the contig's end reads nothing.
    EXPECT_EQ(get_ref(ref, "one", 20001, 20010, 0, nullptr), nullptr);
}

TEST_F(CramRefTest, MissesPurgeUnusedWindowsAndKeepThoseInUse)
{
    // The windows are 100 to 16484 and 30000 to 46384. They do not overlap, so each request reads
    // its own.
    char* held = get_ref(ref, "two", 101, 200, 0, nullptr);
    char* dropped = get_ref(ref, "two", 30001, 30100, 0, nullptr);
    ASSERT_TRUE(held && dropped);
    free_ref(ref, dropped);
    EXPECT_EQ(ref->windows.size(), 2u);
    char* third = get_ref(ref, "one", 5001, 5010, 0, nullptr);
    ASSERT_TRUE(third);
    EXPECT_EQ(ref->windows.size(), 2u);  // the held window and the new one
    EXPECT_EQ(ref->purges, 1);
    EXPECT_EQ(std::string(held, 100), bases(1, 100, 200));

    // With room for bases, a purge stops once they fit.
    cramRefSettings().totalLenMax = 1 << 20;
    free_ref(ref, third);
    char* fourth = get_ref(ref, "two", 40001, 40010, 0, nullptr);
    ASSERT_TRUE(fourth);
    EXPECT_EQ(ref->windows.size(), 3u);
    free_ref(ref, fourth);
    free_ref(ref, held);

    // A pointer never handed out, and null, change nothing.
    const size_t before = ref->windows.size();
    char local = 0;
    free_ref(ref, &local);
    free_ref(ref, nullptr);
    EXPECT_EQ(ref->windows.size(), before);
}

TEST_F(CramRefTest, PartialOverlapIsCopiedNotReadAgain)
{
    // With a minimum of 100 the first window holds exactly the bases asked for, 1000 to 1100, so
    // the second request can overlap it only in part.
    cramRefSettings().lenMin = 100;
    char* a = get_ref(ref, "one", 1001, 1100, 0, nullptr);
    char* b = get_ref(ref, "one", 1051, 1300, 0, nullptr);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(std::string(b, 250), bases(0, 1050, 1300));
    EXPECT_EQ(ref->reads, 2);
    // The second window spans 1050 to 1300, 250 bases. Its first 50 are copied from the window
    // still held by a, and only 1100 to 1300 is read.
    EXPECT_EQ(ref->readLength, 100 + 200);
    free_ref(ref, a);
    free_ref(ref, b);
}

TEST_F(CramRefTest, UnknownContigsAndMissingReadersThrow)
{
    EXPECT_THROW(get_ref(ref, "three", 1, 10, 0, nullptr), RuntimeError);
    EXPECT_THROW(get_ref(ref, "three", 1, 10, 1, nullptr), RuntimeError);
    try {
        get_ref(ref, "three", 1, 10, 0, nullptr);
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Error: CramRef: Unknow reference three\n");
    }
    // A null reader still gives a cache object; the error comes with the first request for bases.
    CramRef* none = getCramRef(nullptr);
    try {
        get_ref(none, "one", 1, 10, 0, nullptr);
        ADD_FAILURE();
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Error: CramRef: Missing reference\n");
    }
    // Removes the cache registered for the null reader, which no release of a reader would end.
    dropCramRefCache(nullptr);
}

TEST_F(CramRefTest, CodecRequestsNeverThrow)
{
    cram_file fd;
    fd.refs = new cram_refs;
    fd.refs->provider = ref;
    // The codec asks by index into this list. The second name is missing from the FASTA file, so a
    // request for id 1 must fail in the provider.
    fd.refs->entries = std::make_shared<const std::vector<cram_ref_entry>>(
        std::vector<cram_ref_entry>{{"one", 20000}, {"nowhere", 100}});
    testing::internal::CaptureStderr();
    EXPECT_EQ(cram_ref_get(&fd, nullptr, 1, 1, 10, 0), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: CramRef: Unknow reference nowhere\n");
    // The codec learns of the failure from the null result and this error bit, as the exception is
    // caught and its text printed.
    EXPECT_NE(fd.err & CRAM_ERR_REFERENCE, 0);
    char* p = cram_ref_get(&fd, nullptr, 0, 11, 20, 0);
    ASSERT_TRUE(p);
    EXPECT_EQ(std::string(p, 10), bases(0, 10, 20));
    cram_ref_release(&fd, nullptr, p);
    // Whole contigs are kept by the file for later requests inside them.
    char* w = cram_ref_get(&fd, nullptr, 0, 101, 200, 1);
    ASSERT_TRUE(w);
    EXPECT_EQ(std::string(w, 100), bases(0, 100, 200));
    EXPECT_EQ(fd.ref_id, 0);
    const int64_t gets = ref->gets;
    // fd.ref points at the first base of the kept contig, so base 51 is at + 50. The unchanged
    // count of gets below shows that the cache was not asked again.
    EXPECT_EQ(cram_ref_get(&fd, nullptr, 0, 51, 60, 1), fd.ref + 50);
    EXPECT_EQ(ref->gets, gets);
    delete fd.refs;
}

TEST_F(CramRefTest, WholeContigsLoadInTheBackgroundAndServeLaterWindows)
{
    int loaded = 0;
    char* w = get_ref(ref, "two", 1001, 2000, 1, &loaded);
    ASSERT_TRUE(w);
    // A lower bound, because the background load may already be past base 2000 when the wait ends.
    EXPECT_GE(loaded, 2000);
    EXPECT_TRUE(ref->wholeMode);
    EXPECT_EQ(std::string(w, 1000), bases(1, 1000, 2000));
    // From now on windows come from the whole contigs.
    char* v = get_ref(ref, "one", 11, 20, 0, nullptr);
    ASSERT_TRUE(v);
    EXPECT_EQ(std::string(v, 10), bases(0, 10, 20));
    EXPECT_TRUE(ref->windows.empty());
    // A wait past the contig's end ends at the end.
    char* past = get_ref(ref, "one", 19991, 20100, 1, &loaded);
    ASSERT_TRUE(past);
    EXPECT_EQ(loaded, 20000);
    EXPECT_EQ(std::string(past, 10), bases(0, 19990, 20000));

    // A clone's whole-contig requests go to the registered cache.
    CramRef* c = ref->clone();
    EXPECT_TRUE(c->ownsReader);
    EXPECT_EQ(c->parent, ref);
    char* cw = get_ref(c, "two", 1, 10, 1, nullptr);
    // w points at base 1001 and cw at base 1, so the difference of 1000 proves that both lie in
    // the same buffer and the clone loaded no copy.
    EXPECT_EQ(cw, w - 1000);
    EXPECT_EQ(c->gets, 0);
}

TEST_F(CramRefTest, AFailedBackgroundReadReachesTheWaitingCaller)
{
    // The index promises more bases than the file holds.
    std::string fa2 = dir.file("short.fa");
    spit(fa2, ">one\nACGT\n");
    // The index claims 20000 bases from byte 5, just after the header line, but only four follow.
    spit(fa2 + ".fai", "one\t20000\t5\t60\t61\n");
    auto shortRef = FAHandle::open(fa2.c_str());
    CramRef* r = getCramRef(shortRef.get());
    try {
        get_ref(r, "one", 1, 100, 1, nullptr);
        ADD_FAILURE() << "no error";
    } catch (const RuntimeError& e) {
        // The message names the range 1-20000 and not the requested 1-100, because the whole
        // contig is what the background thread fetches.
        EXPECT_STREQ(e.what(), "Error: Failed to fetch reference one:1-20000\n");
    }
    shortRef->release();
}

TEST_F(CramRefTest, PreloadReadsEveryContigInOrder)
{
    // This takes effect although the cache already exists, because the preload runs at the first
    // get_ref.
    cramRefSettings().preload = 1;
    testing::internal::CaptureStderr();
    char* p = get_ref(ref, "two", 49991, 50000, 0, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "CramRef preloads all references\n");
    ASSERT_TRUE(p);
    EXPECT_EQ(std::string(p, 10), bases(1, 49990, 50000));
    ASSERT_EQ(ref->wholeTable.size(), 2u);
    EXPECT_TRUE(ref->wholeTable[0] && ref->wholeTable[1]);
}

TEST_F(CramRefTest, StatisticsAddUpPerReferencePath)
{
    CramRef* c = ref->clone();
    char* a = get_ref(ref, "one", 1, 10, 0, nullptr);
    char* b = get_ref(c, "one", 1, 10, 0, nullptr);
    ASSERT_TRUE(a && b);
    free_ref(ref, a);
    free_ref(c, b);
    // Both caches must be gone before the statistics are printed, so that their counts are in the
    // total for the path.
    fa->release();  // the clone goes with it
    fa.reset();
    testing::internal::CaptureStderr();
    printCramRefStats(stderr);
    std::string out = testing::internal::GetCapturedStderr();
    // Other tests' caches of other paths print their own lines.
    const std::string line = "CramRef stat: total 2/20 gets/len 2/32768 reads/len 0 purges, " + path + "\n";
    EXPECT_NE(out.find(line), std::string::npos) << out;
}

TEST_F(CramRefTest, WindowsStillInUseAreReportedWhenTheCacheGoes)
{
    // Deliberately not freed. Base 5 is offset 4, so the reported window ends at 4 + 16384 =
    // 16388.
    char* a = get_ref(ref, "two", 5, 10, 0, nullptr);
    ASSERT_TRUE(a);
    testing::internal::CaptureStderr();
    fa->release();
    fa.reset();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ref 1:4-16388 refcnt 1\n");
}

TEST_F(CramRefTest, ConcurrentClonesReadTheirOwnWindows)
{
    std::vector<CramRef*> clones;
    for (int t = 0; t < 4; ++t)
        clones.push_back(ref->clone());
    std::vector<std::thread> threads;
    // Each thread writes only its own element, so the counts need no lock. The elements must stay
    // separate objects, which those of a vector of bool are not.
    std::vector<int> bad(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int k = 0; k < 200; ++k) {
                // Starts run from 1 to 49000, so the last base asked for is at most 49099, inside
                // the 50000 of the contig. The sequence is fixed, so a failing start can be found
                // again.
                int s = 1 + (k * 997 + t * 131) % 49000;
                // Every third request, including each thread's first, asks for the whole contig,
                // so all four clones meet at the registered cache while it may still be loading.
                char* p = get_ref(clones[t], "two", s, s + 99, k % 3 == 0, nullptr);
                if (!p || std::memcmp(p, contigs[1].bases.data() + s - 1, 100) != 0)
                    ++bad[t];
                free_ref(clones[t], p);
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(bad, std::vector<int>(4, 0));
}

}  // namespace
