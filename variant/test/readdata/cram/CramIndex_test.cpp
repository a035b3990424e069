// The .crai table and CramIndex queries on hand-made index files, and the
// index files CramIndexHelper writes against samtools' .crai of the same
// CRAM file.

#include "readdata/cram/CramIndex.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "readdata/bamfile_fixture.h"
#include "readdata/cram/crai_fixture.h"
#include "readdata/cram/cram_files_fixture.h"
#include "readdata/cram/cram_index.h"
#include "readdata/scratch.h"

namespace {

using craifix::readGz;
using cramfix::q;

// The ASSERT macros return from this function only, so a failed write does not stop the calling
// test. The result of gzclose is checked as well, because zlib may not write the last compressed
// bytes before then.
void writeGz(const std::string& path, const std::string& text)
{
    gzFile gz = gzopen(path.c_str(), "wb");
    ASSERT_TRUE(gz);
    ASSERT_EQ(gzwrite(gz, text.data(), static_cast<unsigned>(text.size())), static_cast<int>(text.size()));
    ASSERT_EQ(gzclose(gz), Z_OK);
}

// Packs a position as the .crai queries report it: the container's file offset above the low 16
// bits, and below it the number of the slice within the container, not its byte offset. vo(5000,
// 1) is 5000 * 65536 + 1 = 327680001. Chunk ends are exclusive, so {vo(5000, 0), vo(5000, 1)} is
// the first slice alone.
constexpr uint64_t vo(uint64_t container, uint64_t slice) { return container << 16 | slice; }

// Holds the name of a CRAM file that is never written, since the index is found from the name
// alone. dir has to stay declared before cram, whose initializer uses it. A second call of crai
// replaces the earlier index.
struct IndexFiles {
    ScratchDir dir{"craiidx"};
    std::string cram = dir.file("x.cram");
    void crai(const std::string& text) { writeGz(cram + ".crai", text); }
};

// beg and end are 0-based and half-open, while the .crai text has 1-based starts: a line with
// start 301 and span 400 covers 300 to 700 here. A tid of -1 asks for the unmapped reads.
struct QueryCase {
    const char* what;
    int tid, beg, end;
    std::vector<Chunk> chunks;
};

// Runs each case with a fresh vector and checks that the return value is the number of chunks as
// well as the chunks themselves. N is deduced from the array, so a case can be added without
// keeping a count.
template <size_t N>
void expectQueries(CramIndex& index, const QueryCase (&cases)[N])
{
    for (const QueryCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Chunk> got;
        EXPECT_EQ(index.query2(c.tid, c.beg, c.end, got), static_cast<int>(c.chunks.size()));
        EXPECT_EQ(got, c.chunks);
    }
}

TEST(CramIndex, QueriesAnswerSliceChunksMerged)
{
    IndexFiles f;
    // Container 5000 holds a multi-reference slice (runs of references 0
    // and 1 at slice offset 100) and a second slice at 900; container 9000
    // one slice of reference 1 and, nested in the one before it, a short
    // slice; container 12000 reference 3 twice; then the unmapped slices.
    f.crai("0\t1\t500\t5000\t100\t800\n"
           "1\t1\t300\t5000\t100\t800\n"
           "1\t301\t400\t5000\t900\t700\n"
           "1\t701\t1000\t9000\t100\t800\n"
           "1\t800\t10\t9000\t900\t100\n"
           "not an index line\n"
           "3\t1\t100\t12000\t100\t300\n"
           "3\t101\t100\t12000\t400\t300\n"
           "-1\t0\t1\t20000\t100\t300\n"
           "-1\t0\t1\t21000\t100\t300\n");
    // The load has to get past the line of plain words: text that does not parse as an entry is
    // skipped, while an impossible number in a parsed line fails the load, as LoadFailuresAreClear
    // shows.
    CramIndex index(f.cram.c_str(), nullptr, "0");
    ASSERT_TRUE(index.hasCrai());
    // Slices are numbered by their distinct offsets in a container: the two lines at 5000 with
    // offset 100 are both slice 0, and offset 900 is slice 1. For 600 to 780, slice 1 of 5000 (300
    // to 700) and slice 0 of 9000 (700 to 1700) overlap, but the nested slice (799 to 809) does
    // not, so the last chunk ends at vo(9000, 1).
    const QueryCase cases[] = {
        {"the first run of the multi-reference slice", 0, 0, 100, {{vo(5000, 0), vo(5000, 1)}}},
        {"the second run shares its slice number", 1, 0, 10, {{vo(5000, 0), vo(5000, 1)}}},
        {"consecutive slices of one container join", 1, 250, 350, {{vo(5000, 0), vo(5000, 2)}}},
        {"slices of another container do not", 1, 600, 780,
         {{vo(5000, 1), vo(5000, 2)}, {vo(9000, 0), vo(9000, 1)}}},
        {"a nested slice is found through its parent", 1, 805, 806, {{vo(9000, 0), vo(9000, 2)}}},
        {"a region past every slice", 1, 5000, 6000, {}},
        {"a reference without slices", 2, 0, 100, {}},
        {"a reference beyond the table", 7, 0, 100, {}},
        {"two slices of one container", 3, 50, 150, {{vo(12000, 0), vo(12000, 2)}}},
        {"the unmapped tail reads to the end", -1, -1, -1, {{vo(20000, 0), CHUNK_TO_EOF}}},
    };
    expectQueries(index, cases);
}

TEST(CramIndex, SlicesEndingJustBeforeTheWindowAreRead)
{
    IndexFiles f;
    // Reads without reference bases end one before their start: a slice of
    // only such reads at 1001 has span 0, and a slice that ends in one at
    // 1001 ends at 1000.
    f.crai("0\t1001\t0\t5000\t100\t300\n"
           "1\t1\t1000\t6000\t100\t300\n"
           "1\t1001\t500\t7000\t100\t300\n");
    CramIndex index(f.cram.c_str(), nullptr, "0");
    // The cases pin both edges: a slice is read when its start is below the window's end and its
    // end is at or above the window's begin. The slice of span 0 lies at 1000 to 1000, so begin
    // 1000 finds it and end 1000 does not. The slice ending at 1000 is found from 1000 but no
    // longer from 1001.
    const QueryCase cases[] = {
        {"a slice of span 0 at the window start", 0, 1000, 2000, {{vo(5000, 0), vo(5000, 1)}}},
        {"a slice of span 0 inside the window", 0, 500, 2000, {{vo(5000, 0), vo(5000, 1)}}},
        {"a slice of span 0 after the window", 0, 0, 1000, {}},
        {"a slice ending one before the window", 1, 1000, 1100,
         {{vo(6000, 0), vo(6000, 1)}, {vo(7000, 0), vo(7000, 1)}}},
        {"a slice ending two before the window", 1, 1001, 1100, {{vo(7000, 0), vo(7000, 1)}}},
    };
    expectQueries(index, cases);
}

TEST(CramIndex, AReferenceInTwoGroupsKeepsBoth)
{
    IndexFiles f;
    // The lines of reference 0 resume after one of reference 1, and within that second group the
    // starts go backwards, 500 before 101. Neither may lose an entry or upset the search.
    f.crai("0\t1\t100\t1000\t100\t50\n"
           "1\t1\t100\t2000\t100\t50\n"
           "0\t500\t100\t3000\t100\t50\n"
           "0\t101\t100\t4000\t100\t50\n");
    CramIndex index(f.cram.c_str(), nullptr, "0");
    std::vector<Chunk> got;
    index.query2(0, 0, 1000, got);
    EXPECT_EQ(got, (std::vector<Chunk>{{vo(1000, 0), vo(1000, 1)},
                                       {vo(3000, 0), vo(3000, 1)},
                                       {vo(4000, 0), vo(4000, 1)}}));
    // got still holds three chunks from the query before, so this also checks that query2 replaces
    // the contents of its output and does not append to them.
    index.query2(0, 520, 530, got);
    EXPECT_EQ(got, (std::vector<Chunk>{{vo(3000, 0), vo(3000, 1)}}));
}

TEST(CramIndex, IdsFarFromZeroCostOneListHeadEach)
{
    IndexFiles f;
    f.crai("2000000000\t1\t100\t5000\t100\t50\n"
           "-1\t0\t1\t9000\t100\t50\n"
           "7\t1\t100\t1000\t100\t50\n");
    cram_index* table = nullptr;
    int size = 0;
    ASSERT_EQ(cram_index_read(&table, &size, f.cram.c_str()), 0);
    // One list for each of the ids 2000000000, -1 and 7. A table indexed directly by id would need
    // two thousand million entries for this small file.
    EXPECT_EQ(size, 3);
    // The caller owns the table that cram_index_read allocates, and has to pass the size back to
    // free it.
    cram_index_free(table, size);

    CramIndex index(f.cram.c_str(), nullptr, "0");
    const QueryCase cases[] = {
        {"the far reference", 2000000000, 0, 50, {{vo(5000, 0), vo(5000, 1)}}},
        {"a near one", 7, 0, 50, {{vo(1000, 0), vo(1000, 1)}}},
        {"an id between them", 8, 0, 50, {}},
        {"the unmapped tail", -1, -1, -1, {{vo(9000, 0), CHUNK_TO_EOF}}},
    };
    for (const QueryCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Chunk> got;
        index.query2(c.tid, c.beg, c.end, got);
        EXPECT_EQ(got, c.chunks);
    }
}

TEST(CramIndex, LoadFailuresAreClear)
{
    IndexFiles f;
    const std::string cram = f.cram;
    // No index of either kind exists yet, so the message has to name both kinds that were looked
    // for.
    try {
        CramIndex index(cram.c_str(), nullptr, "0");
        FAIL();
    } catch (const InvalidArgument& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Error: Failed to find index file for " + cram + ", either .crai or .bai\n");
    }
    // The first line is a good entry; the negative id in the second still rejects the whole file.
    // Only -1 is a valid negative id.
    f.crai("0\t1\t100\t1000\t100\t50\n-2\t1\t100\t2000\t100\t50\n");
    testing::internal::CaptureStderr();
    try {
        CramIndex index(cram.c_str(), nullptr, "0");
        FAIL();
    } catch (const InvalidArgument& e) {
        EXPECT_EQ(std::string(e.what()), "Error: Failed to load index file " + cram + ".crai\n");
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Malformed index file, refid -2\n");
    // Numbers past the range of their field are damage, not wrapped.
    const struct {
        // Cut to 32 bits, 4294967296 would become reference 0 and the span 4294967396 would become
        // 100, both plausible entries that would give wrong answers without an error. A bad id is
        // reported by its value, and a bad span by the whole line.
        const char* line;
        const char* message;
    } damaged[] = {
        {"-5555555555551\t11\t99949\t2991\t92\t0\n", "Malformed index file, refid -5555555555551\n"},
        {"4294967296\t1\t100\t1000\t100\t50\n", "Malformed index file, refid 4294967296\n"},
        {"0\t1\t4294967396\t1000\t100\t50\n", "Malformed index file, line 0\t1\t4294967396\t1000\t100\t50\n"},
    };
    for (const auto& d : damaged) {
        SCOPED_TRACE(d.line);
        f.crai(d.line);
        testing::internal::CaptureStderr();
        EXPECT_THROW(CramIndex(cram.c_str(), nullptr, "0"), InvalidArgument);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), d.message);
    }
    // Not gzip at all.
    spit(cram + ".crai", "0\t1\t100\t1000\t100\t50\n");
    // The same text loads when it is compressed, as the first line in
    // AReferenceInTwoGroupsKeepsBoth, so only the missing compression can cause the error here.
    EXPECT_THROW(CramIndex(cram.c_str(), nullptr, "0"), InvalidArgument);
}

TEST(CramIndexHelper, IndexPathRules)
{
    ScratchDir dir("craihelper");
    const std::string cram = dir.file("out.cram");
    try {
        // The suffix of the index name selects the format, and any suffix other than the known
        // ones is refused in the constructor, before an entry is queued.
        CramIndexHelper h(cram.c_str(), 2, dir.file("out.idx").c_str());
        FAIL();
    } catch (const InvalidArgument& e) {
        EXPECT_EQ(std::string(e.what()), "Error: Invalid cram index file name " + dir.file("out.idx") + "\n");
    }
    {
        CramIndexHelper h(cram.c_str(), 2, dir.file("named.bai").c_str());
        EXPECT_EQ(h.baiPath(), dir.file("named.bai"));
        EXPECT_TRUE(h.craiPath().empty());
        h.addEntry({0, 10, 100, 5000, 100, 50});
        h.close();
    }
    // The full directory listing is compared, so a leftover temporary file or an unrequested .crai
    // would fail the test too.
    EXPECT_TRUE(bamfix::lines(bamfix::capture("ls " + q(dir.path()))) == std::vector<std::string>{"named.bai"});
    {
        // An empty name means that no index is wanted. addEntry and close must still be allowed,
        // so that a writer can call them without asking first.
        CramIndexHelper h(cram.c_str(), 2, "");
        EXPECT_TRUE(h.craiPath().empty() && h.baiPath().empty());
        h.addEntry({0, 10, 100, 5000, 100, 50});
        h.close();
    }
    {
        // A run that never closes its index leaves no .crai behind.
        CramIndexHelper h(cram.c_str(), 2, dir.file("gone.crai").c_str());
        h.addEntry({0, 10, 100, 5000, 100, 50});
        h.flush();
    }
    // The block above has ended, so the helper is already destroyed when the directory is listed.
    // Entries that were flushed but not closed must not survive under any name.
    EXPECT_TRUE(bamfix::lines(bamfix::capture("ls " + q(dir.path()))) == std::vector<std::string>{"named.bai"});
}

// The entries of a samtools-made .crai written again: the same text, and a
// .bai through which every region reads the chunks of the .crai's slices.
TEST(CramIndexHelper, WritesWhatSamtoolsIndexes)
{
    REQUIRE_SAMTOOLS();
    cramfix::DataSet data({{"chr1", 30000}, {"chr2", 20000}, {"chr3", 500}}, 300, 41);
    ASSERT_TRUE(data.ok);
    const std::string cram = data.cram("small.cram", {"seqs_per_slice=100"});
    ASSERT_FALSE(cram.empty());
    ASSERT_EQ(shell("samtools index " + q(cram) + " && samtools index " + q(data.bam)), 0);
    const std::string theirs = readGz(cram + ".crai");
    // readGz returns an empty string for a file it cannot open, so without this check two missing
    // files would compare as equal below.
    ASSERT_FALSE(theirs.empty());

    const std::string ours = data.dir.file("ours.cram");
    // No ours.cram is ever written; only its name is used, and the entries come from the samtools
    // index.
    craifix::rewrite(ours, 3, cram + ".crai", ours + ".crai");
    craifix::rewrite(ours, 3, cram + ".crai", ours + ".bai");
    // The uncompressed text is compared, since the gzip bytes may differ for equal content. The
    // starts make a round trip: entries() turns them into 0-based ones and the helper has to add
    // the 1 again.
    EXPECT_EQ(readGz(ours + ".crai"), theirs);
    // samtools reads its CRAM through our .crai as through its own.
    ASSERT_EQ(shell("cp " + q(ours + ".crai") + " " + q(cram + ".crai")), 0);
    for (const char* region : {"chr1:1-2000", "chr1:15000-15100", "chr2", "chr3:100-200", "*"})
        EXPECT_EQ(bamfix::capture("samtools view -c -T " + q(data.ref) + " " + q(cram) + " '" + region + "'"),
                  bamfix::capture("samtools view -c " + q(data.bam) + " '" + region + "'"))
            << region;

    // The .crai has to go, so that the .bai is the only index left beside the CRAM file.
    ASSERT_EQ(shell("cp " + q(ours + ".bai") + " " + q(cram + ".bai") + " && rm " + q(cram + ".crai")), 0);
    CramIndex viaBai(cram.c_str(), nullptr, "0");
    EXPECT_FALSE(viaBai.hasCrai());
    // Now both kinds lie beside the CRAM file, and the .crai is expected to be taken first.
    ASSERT_EQ(shell("cp " + q(ours + ".crai") + " " + q(cram + ".crai")), 0);
    CramIndex viaCrai(cram.c_str(), nullptr, "0");
    ASSERT_TRUE(viaCrai.hasCrai());
    // Every slice the .crai names for a region lies in a chunk of the .bai.
    for (const auto& [tid, beg, end] : std::vector<std::tuple<int, int, int>>{
             {0, 0, 2000}, {0, 14999, 15100}, {1, 0, 20000}, {2, 99, 200}}) {
        std::vector<Chunk> c, b;
        viaCrai.query2(tid, beg, end, c);
        viaBai.query2(tid, beg, end, b);
        // Without this an empty answer would pass, as the loop below would have nothing to check.
        ASSERT_FALSE(c.empty());
        for (const Chunk& x : c) {
            bool covered = false;
            // Containment is enough, because a .bai may answer with wider chunks than the slices
            // themselves. With the container in the high bits, a plain comparison orders positions
            // by container first and then by slice.
            for (const Chunk& y : b)
                covered = covered || (y.begin <= x.begin && x.end <= y.end);
            EXPECT_TRUE(covered) << tid << ":" << beg << " slice " << std::hex << x.begin;
        }
    }
}

}  // namespace
