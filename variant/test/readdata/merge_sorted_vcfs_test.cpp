/*
 * Merges generated and hand-written runs of VCF lines and compares the output with a plain
 * in-memory sort, then checks with tabix and bcftools that the index finds the same lines.
 * makeLines() produces the input, joined() turns it into both the sorted runs and the expected
 * result, and dataOf() strips the header from an output before the comparison. Other tests feed
 * damaged, unsorted or missing files and look for the error text, leave an asynchronous stream
 * early, or start the test binary again with an environment variable set.
 */
#include "readdata/merge_sorted_vcfs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>

#include "base/Exception.h"
#include "base/coop.h"
#include "readdata/Tabix.h"
#include "readdata/VCFHeader.h"
#include "readdata/VcfRecordStream.h"
#include "scratch.h"
#include "vcf_test_util.h"
#include "test_util.h"

namespace {

using vcftest::capture;

// The order here is the sort order of the contigs, and Line::contig is an index into it: chr10
// comes after chr2, which a comparison of the names as text would reverse.
const char* const kNames[] = {"chr1", "chr2", "chr10", "chrX"};

std::vector<Contig> contigList()
{
    std::vector<Contig> v;
    for (const char* n : kNames)
        v.push_back({n, 0, 1000000});
    return v;
}

struct Line {
    int contig;
    int pos;
    std::string text; // newline included
};

// Ties on contig and position fall back to the bytes of the whole line, so the expected output has
// exactly one order and can be compared as a single string.
bool before(const Line& a, const Line& b)
{
    if (a.contig != b.contig)
        return a.contig < b.contig;
    if (a.pos != b.pos)
        return a.pos < b.pos;
    return a.text < b.text;
}

// SNP-like lines; about one in eight shares its position with another.
std::vector<Line> makeLines(size_t n, std::mt19937& rng)
{
    std::vector<Line> v;
    for (size_t i = 0; i < n; i++) {
        Line l;
        l.contig = static_cast<int>(rng() % 4);
        // The position and the contig are copied from the previous line by separate draws, so a
        // repeated position may land on another contig. New positions run from 1 to 900000, inside
        // the contig length of 1000000.
        l.pos = rng() % 8 == 0 && !v.empty() ? v.back().pos : static_cast<int>(1 + rng() % 900000);
        if (rng() % 8 == 0 && !v.empty())
            l.contig = v.back().contig;
        l.text = std::string(kNames[l.contig]) + "\t" + std::to_string(l.pos) + "\t.\t" + "ACGT"[rng() % 4] +
                 "\t" + "ACGT"[rng() % 4] + "\t" + std::to_string(rng() % 99) + "\t.\tDP=" +
                 std::to_string(rng() % 1000) + "\n";
        v.push_back(l);
    }
    return v;
}

// Takes its argument by value: the caller's vector keeps its order, and only the copy is sorted.
std::string joined(std::vector<Line> lines)
{
    std::sort(lines.begin(), lines.end(), before);
    std::string s;
    for (const Line& l : lines)
        s += l.text;
    return s;
}

VCFHeader makeHeader()
{
    VCFHeader h;
    std::vector<Contig> c = contigList();
    h.setContigs(c, nullptr);
    h.addInfo("DP", "1", "Integer", "\"Depth\"");
    return h;
}

std::string dataOf(const std::string& path)
{
    std::string all = path.size() > 3 && path.compare(path.size() - 3, 3, ".gz") == 0
                          ? capture("bgzip -dc " + testutil::quoted(path))
                          : slurp(path);
    // Searching with the leading newline finds the column line only below other header lines. The
    // data begins after the end of that line; a text without such a line is returned whole.
    size_t p = all.find("\n#CHROM");
    return p == std::string::npos ? all : all.substr(all.find('\n', p + 1) + 1);
}

TEST(MergeSortedVcfs, RunsOfManyFilesMergeInLineOrder)
{
    ScratchDir dir("mergevcf");
    std::mt19937 rng(12);
    std::vector<Line> all;
    VcfRunMap runs;
    // Five files, each with several sorted runs back to back; the last run
    // of a file is open-ended.
    for (int f = 0; f < 5; f++) {
        std::string path = dir.file("runs" + std::to_string(f) + ".txt");
        // Only the first file starts with a header, so its run begins at the header's length and
        // not at 0. The offsets below are taken from the text as it grows.
        std::string text = f == 0 ? makeHeader().text() : "";
        int nruns = 1 + f;
        for (int r = 0; r < nruns; r++) {
            std::vector<Line> lines = makeLines(300 + rng() % 300, rng);
            // The first 50 lines in all belong to the first file. They go into this run as well
            // and are added to all a second time, so the expected output holds both copies and a
            // merge that dropped duplicates would fail.
            if (f == 3 && r == 0) // the same lines in two runs
                lines.insert(lines.end(), all.begin(), all.begin() + 50);
            all.insert(all.end(), lines.begin(), lines.end());
            int64_t begin = text.size();
            text += joined(lines);
            // The offsets form a half-open byte range, and each run begins where the previous one
            // ended. The last run has -1 in place of its end.
            runs[path].emplace_back(begin, r + 1 == nruns ? -1 : static_cast<int64_t>(text.size()));
        }
        spit(path, text);
    }
    std::string want = joined(all);
    std::vector<Contig> contigs = contigList();
    thread_coop pool;
    pool.addThread();
    pool.addThread();
    // Six merges of the same runs must give the same lines whatever the thread count and output
    // format. Only the merges with 8 threads are handed the pool, so merged8.vcf.gz, checked
    // below, comes from one of these.
    for (int threads : {0, 3, 8}) {
        for (const char* ext : {".vcf.gz", ".vcf"}) {
            std::string out = dir.file("merged" + std::to_string(threads) + ext);
            merge_sorted_vcfs("merge", contigs, runs, out, nullptr, threads, threads == 8 ? &pool : nullptr);
            ASSERT_EQ(dataOf(out), want) << threads << ext;
        }
    }
    // The header came from the first file; the index answers like tabix.
    std::string gz = dir.file("merged8.vcf.gz");
    EXPECT_EQ(shell("bgzip -t " + testutil::quoted(gz)), 0);
    EXPECT_EQ(capture("bgzip -dc " + testutil::quoted(gz) + " | grep '^#'"), makeHeader().text());
    std::vector<Line> sel;
    // Contig 2 is chr10 in kNames. Both bounds are inclusive, as they are in a tabix region.
    for (const Line& l : all)
        if (l.contig == 2 && l.pos >= 300000 && l.pos <= 420000)
            sel.push_back(l);
    EXPECT_EQ(capture("tabix " + testutil::quoted(gz) + " chr10:300000-420000"), joined(sel));
    // Only contig and position are compared here, so the test does not depend on how bcftools
    // prints the other columns.
    EXPECT_EQ(capture("bcftools view -H -r chr10:300000-420000 " + testutil::quoted(gz) + " | cut -f1,2"),
              capture("tabix " + testutil::quoted(gz) + " chr10:300000-420000 | cut -f1,2"));
}

TEST(MergeSortedVcfs, RangesEmptyInputsAndOtherContigs)
{
    ScratchDir dir("mergevcf2");
    std::vector<Contig> contigs = contigList();
    // A run [b, e) stops at the first line at or after e.
    std::string text = "chr1\t5\t.\tA\tC\t.\t.\t.\nchr1\t9\t.\tA\tC\t.\t.\t.\nchr2\t1\t.\tA\tC\t.\t.\t.\n";
    spit(dir.file("r.txt"), text);
    VcfRunMap runs;
    // Each line is 19 bytes long, so they start at 0, 19 and 38. Byte 25 falls inside the second
    // line, which is still written whole because it starts before the end of the run; the third
    // starts after it.
    runs[dir.file("r.txt")].emplace_back(0, 25);
    merge_sorted_vcfs("merge", contigs, runs, dir.file("a.vcf"), nullptr, 2, nullptr);
    EXPECT_EQ(dataOf(dir.file("a.vcf")), "chr1\t5\t.\tA\tC\t.\t.\t.\nchr1\t9\t.\tA\tC\t.\t.\t.\n");

    // No runs and no header: neither header nor lines.
    merge_sorted_vcfs("merge", contigs, VcfRunMap(), dir.file("empty.vcf"), nullptr, 4, nullptr);
    EXPECT_EQ(slurp(dir.file("empty.vcf")), "");

    // Lines on other contigs are left out with a warning; when nothing else
    // is left the merge fails.
    spit(dir.file("other.txt"), "chr1\t5\t.\tA\tC\t.\t.\t.\nchrUn\t7\t.\tA\tC\t.\t.\t.\n");
    ::testing::internal::CaptureStderr();
    // One of the two lines is on a listed contig, so the merge succeeds and the count in the
    // warning is 1.
    merge_sorted_vcfs("merge", contigs, std::vector<std::string>{dir.file("other.txt")}, dir.file("o.vcf"),
                      nullptr, 0, nullptr);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(dataOf(dir.file("o.vcf")), "chr1\t5\t.\tA\tC\t.\t.\t.\n");
    EXPECT_NE(err.find("1 lines on contigs outside the contig list"), std::string::npos) << err;
    spit(dir.file("none.txt"), "chrUn\t7\t.\tA\tC\t.\t.\t.\n");
    try {
        merge_sorted_vcfs("merge", contigs, std::vector<std::string>{dir.file("none.txt")}, dir.file("n.vcf"),
                          nullptr, 0, nullptr);
        ADD_FAILURE() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("None of the 1 lines"), std::string::npos) << e.what();
    }

    // Errors of the producers reach the caller.
    spit(dir.file("bad.txt"), "chr1\t5\t.\tA\tC\t.\t.\t.\nchr1 6 broken\n");
    try {
        merge_sorted_vcfs("merge", contigs, std::vector<std::string>{dir.file("bad.txt")}, dir.file("b.vcf"),
                          nullptr, 4, nullptr);
        ADD_FAILURE() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("merge: " + dir.file("bad.txt") + " is corrupted"),
                  std::string::npos)
            << e.what();
    }
    // A position that would wrap when indexed is a damaged run, not an abort.
    for (const char* pos : {"-3", "4294967301"}) {
        spit(dir.file("wrap.txt"), "chr1\t" + std::string(pos) + "\t.\tA\tC\t.\t.\t.\nchr1\t6\t.\tA\tC\t.\t.\t.\n");
        try {
            merge_sorted_vcfs("merge", contigs, std::vector<std::string>{dir.file("wrap.txt")},
                              dir.file("w.vcf"), nullptr, 0, nullptr);
            ADD_FAILURE() << "no error for " << pos;
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find("merge: " + dir.file("wrap.txt") + " is corrupted"),
                      std::string::npos)
                << e.what();
        }
    }
    // A run out of order (a user's partial file) would reopen a finished
    // contig: refused, naming the file and the two places.
    for (const auto& [text, where] : std::vector<std::pair<std::string, std::string>>{
             {"chr2\t1\t.\tA\tC\t.\t.\t.\nchr1\t5\t.\tA\tC\t.\t.\t.\n", "chr1:5 comes after chr2:1"},
             {"chr1\t9\t.\tA\tC\t.\t.\t.\nchr1\t5\t.\tA\tC\t.\t.\t.\n", "chr1:5 comes after chr1:9"}}) {
        spit(dir.file("unsorted.txt"), text);
        try {
            merge_sorted_vcfs("merge", contigs, std::vector<std::string>{dir.file("unsorted.txt")},
                              dir.file("u.vcf"), nullptr, 0, nullptr);
            ADD_FAILURE() << "no error for " << where;
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find("merge: " + dir.file("unsorted.txt") + " is not sorted: " + where),
                      std::string::npos)
                << e.what();
        }
    }
    try {
        merge_sorted_vcfs("merge", contigs, std::vector<std::string>{dir.file("missing.txt")},
                          dir.file("m.vcf"), nullptr, 4, nullptr);
        ADD_FAILURE() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("merge: Cannot not open file"), std::string::npos) << e.what();
    }
}

TEST(MergeSortedVcfs, IndexEntriesSpanTheThirdColumn)
{
    ScratchDir dir("mergevcf3");
    std::vector<Contig> contigs = contigList();
    // A score-file shape: the third column's length is the extent.
    spit(dir.file("r.txt"), "chr1\t100\tABCDEFGHIJ\tx\nchr1\t40000\t.\ty\n");
    merge_sorted_vcfs("merge", contigs, std::vector<std::string>{dir.file("r.txt")}, dir.file("s.vcf.gz"),
                      nullptr, 0, nullptr);
    Tabix t{GenomeIndex::Param()};
    ASSERT_TRUE(t.load(dir.file("s.vcf.gz")));
    auto* ci = static_cast<Tabix::Index*>(t.getContigIndex("chr1"));
    ASSERT_NE(ci, nullptr);
    // The linear index has one entry per window of 16384 bases. Position 40000 lies in window 2,
    // since 40000 / 16384 is 2, so windows 0 to 2 make three entries.
    EXPECT_EQ(ci->linear.size(), 40000u / 16384 + 1);
}

TEST(AsyncAggregateVcfRecordStream, LeftEarlyItStopsItsProducer)
{
    ScratchDir dir("asyncstream");
    std::mt19937 rng(2);
    std::vector<Line> lines = makeLines(40000, rng);
    spit(dir.file("big.txt"), joined(lines));
    std::vector<Contig> contigs = contigList();
    // The rounds take 0, 6000 and 12000 lines before the stream is destroyed. The file has 40000,
    // so even the last round leaves with input still unread.
    for (int round = 0; round < 3; round++) {
        VcfHandle h("s", &contigs, dir.file("big.txt"));
        // Both handles read the same file, so the stream has two sources to aggregate.
        std::vector<VcfHandle*> handles = {h.clone(), h.clone()};
        handles[1]->setRange(0, -1);
        AsyncAggregateVcfRecordStream s(handles);
        VcfLine* line = nullptr;
        for (int i = 0; i < round * 6000; i++)
            ASSERT_EQ(s.next(line), 1);
        // The first round never calls next(), so line is still null. Otherwise the line last
        // handed out belongs to this test, which frees its contents and then the object.
        if (line) {
            vcfLineFree(*line);
            delete line;
        }
    }
}

// Runs in a child process with VcfMergeSkipWrite set (see below).
TEST(MergeSortedVcfs, SkipWriteChild)
{
    // In an ordinary run of the suite the variable is not set and this test passes without doing
    // anything. The parent test below sets it to its own scratch directory.
    const char* d = getenv("MERGE_CHILD_DIR");
    if (!d)
        return;
    std::vector<Contig> contigs = contigList();
    VCFHeader h = makeHeader();
    merge_sorted_vcfs("merge", contigs, std::vector<std::string>{std::string(d) + "/r.txt"},
                      std::string(d) + "/skip.vcf.gz", &h, 2, nullptr);
}

// The variable is set only for a child process, so it cannot affect the other merges run by this
// process.
TEST(MergeSortedVcfs, SkipWriteKeepsOnlyTheHeader)
{
    ScratchDir dir("mergeskip");
    spit(dir.file("r.txt"), "chr1\t5\t.\tA\tC\t.\t.\t.\nchr2\t9\t.\tA\tC\t.\t.\t.\n");
    int status = -1;
    // The process id is filled in here, before the shell starts, so the path leads to this test
    // binary; /proc/self/exe would name whichever program opened it.
    capture("MERGE_CHILD_DIR=" + testutil::quoted(dir.path()) + " VcfMergeSkipWrite=1 /proc/" +
                std::to_string(getpid()) + "/exe --gtest_filter=MergeSortedVcfs.SkipWriteChild",
            &status);
    ASSERT_EQ(status, 0);
    std::string text = capture("bgzip -dc " + testutil::quoted(dir.file("skip.vcf.gz")));
    EXPECT_EQ(text, makeHeader().text());
    // The index must exist and not be empty even though no lines were written.
    EXPECT_EQ(shell("test -s " + testutil::quoted(dir.file("skip.vcf.gz.tbi"))), 0);
}

} // namespace
