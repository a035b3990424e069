/*
 * Runs two external sorters of VCF lines on generated input and compares what they write with the
 * same lines sorted in memory by sortedText(). Genome supplies the contig list and header,
 * makeLines() the random lines, and dataOf() strips the header from an output so that only data
 * lines are compared. Random generators have fixed seeds, so a failure repeats. The tests work in
 * scratch directories and call bgzip and bcftools through the shell, so both must be installed.
 * The chunk sorter tests share chunkSortAndMerge(), which one of them runs again in a child
 * process under another setting.
 */
#include "readdata/VcfSorter.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <set>

#include "base/Exception.h"
#include "base/coop.h"
#include "readdata/OutputFile.h"
#include "readdata/VCFHeader.h"
#include "readdata/VcfChunkSorter.h"
#include "scratch.h"
#include "vcf_test_util.h"
#include "test_util.h"

namespace {

using testutil::listDir;

using vcftest::capture;

struct Genome {
    std::vector<std::string> names;
    std::vector<Contig> contigs;
    explicit Genome(int n)
    {
        for (int i = 0; i < n; i++)
            names.push_back("ctg" + std::to_string(i));
        // A second loop, so that the c_str() pointers are taken once names has stopped growing.
        // Pointers taken in the first loop would be invalidated when the vector reallocates.
        for (const std::string& s : names)
            contigs.push_back({s.c_str(), 0, 5000000});
    }
    VCFHeader header() const
    {
        VCFHeader h;
        h.setContigs(contigs, nullptr);
        // The lines from makeLines() carry DP=, and bcftools expects INFO keys to be declared in
        // the header.
        h.addInfo("DP", "1", "Integer", "\"Depth\"");
        return h;
    }
};

struct Line {
    int contig, pos;
    std::string text;
};

// Lines in contig-list order, then POS, then text.
std::string sortedText(std::vector<Line> v)
{
    // Contigs compare by index, not by name, so ctg2 comes before ctg10. The text comparison
    // settles equal positions, which makes the expected output independent of the input order.
    std::sort(v.begin(), v.end(), [](const Line& a, const Line& b) {
        if (a.contig != b.contig)
            return a.contig < b.contig;
        if (a.pos != b.pos)
            return a.pos < b.pos;
        return a.text < b.text;
    });
    std::string s;
    for (const Line& l : v)
        s += l.text;
    return s;
}

// With uniquePositions a repeated contig and position is drawn again, so n must stay well below
// 4000000 times the number of contigs. Without it, about one line in five takes the place of the
// line before it, which gives the sorters ties to break.
std::vector<Line> makeLines(const Genome& g, size_t n, std::mt19937& rng, bool uniquePositions)
{
    std::vector<Line> v;
    std::set<std::pair<int, int>> used;
    while (v.size() < n) {
        Line l;
        l.contig = static_cast<int>(rng() % g.contigs.size());
        // Positions run from 1 to 4000000, inside the 5000000 given as contig length.
        l.pos = 1 + static_cast<int>(rng() % 4000000);
        if (!uniquePositions && !v.empty() && rng() % 5 == 0) {
            l.contig = v.back().contig;
            l.pos = v.back().pos;
        }
        if (uniquePositions && !used.insert({l.contig, l.pos}).second)
            continue;
        l.text = g.names[l.contig] + "\t" + std::to_string(l.pos) + "\t.\t" + "ACGT"[rng() % 4] + "\t" +
                 "ACGT"[rng() % 4] + "\t.\t.\tDP=" + std::to_string(rng() % 500) + "\n";
        v.push_back(l);
    }
    return v;
}

std::string dataOf(const std::string& path)
{
    std::string all = path.size() > 3 && path.compare(path.size() - 3, 3, ".gz") == 0
                          ? capture("bgzip -dc " + testutil::quoted(path))
                          : slurp(path);
    // The newline in the pattern ties the match to a line start, and p + 1 steps over it so that
    // the next search finds the end of the #CHROM line. Text without such a line comes back whole.
    size_t p = all.find("\n#CHROM");
    return p == std::string::npos ? all : all.substr(all.find('\n', p + 1) + 1);
}

TEST(VcfSorter, BucketsTakeConsecutiveContigs)
{
    // Covers fewer contigs than buckets, uneven divisions, a single contig and an empty contig
    // list.
    struct Case {
        int contigs, buckets;
    } cases[] = {{100, 256}, {1000, 256}, {7, 3}, {1, 1}, {0, 4}};
    for (const Case& c : cases) {
        Genome g(c.contigs);
        // Nothing can be created below /dev/null, as it is no directory; only the contig mapping
        // made by the constructor is used here.
        VcfSorter s("sort", &g.contigs, "/dev/null/out.vcf", 10, c.buckets);
        const std::vector<int>& b = s.bucketOfContig();
        ASSERT_EQ(b.size(), static_cast<size_t>(c.contigs));
        std::vector<int> sizes(c.buckets);
        for (int i = 0; i < c.contigs; i++) {
            if (i) {
                EXPECT_LE(b[i - 1], b[i]);
            }
            sizes[b[i]]++;
        }
        // The first r buckets take one contig more than the others. For 7 contigs in 3 buckets q
        // is 2 and r is 1, giving sizes 3, 2, 2; for 100 in 256 the first 100 buckets hold one
        // each and the rest none.
        int q = c.contigs / c.buckets, r = c.contigs % c.buckets;
        for (int k = 0; k < c.buckets; k++)
            EXPECT_EQ(sizes[k], k < r ? q + 1 : q) << c.contigs << "/" << c.buckets << " bucket " << k;
    }
    Genome g(1000);
    VcfSorter s("sort", &g.contigs, "/dev/null/out.vcf", 10, 256);
    // 1000 contigs in 256 buckets give q = 3 and r = 232. Buckets 0 to 231 hold four contigs each,
    // up to index 927, and bucket 232 begins at 928 with three.
    EXPECT_EQ(s.bucketOfContig()[4 * 232 - 1], 231);
    EXPECT_EQ(s.bucketOfContig()[4 * 232], 232);
    EXPECT_EQ(s.bucketOfContig()[999], 255);
}

TEST(VcfSorter, ShuffledFileSortsLikeBcftoolsSort)
{
    ScratchDir dir("vcfsort");
    std::string tmp = dir.file("tmp");
    ASSERT_EQ(shell("mkdir " + testutil::quoted(tmp)), 0);
    Genome g(12);
    std::mt19937 rng(31);
    // Positions are unique so that the comparison with bcftools below does not depend on how it
    // orders ties.
    std::vector<Line> lines = makeLines(g, 6000, rng, true);
    std::string input = dir.file("in.vcf");
    std::string text = g.header().text();
    for (const Line& l : lines)
        text += l.text;
    spit(input, text);

    thread_coop pool;
    pool.addThread();
    pool.addThread();
    std::string out = dir.file("sorted.vcf.gz");
    // No header is passed, so the one at the top of the input has to reach the output, which the
    // grep for '#' lines checks below.
    sort_vcf("sort", &g.contigs, {input}, out, tmp, nullptr, &pool);
    pool.shutdown();
    EXPECT_EQ(listDir(tmp), std::vector<std::string>{});
    EXPECT_EQ(shell("bgzip -t " + testutil::quoted(out)), 0);
    EXPECT_EQ(dataOf(out), sortedText(lines));
    EXPECT_EQ(dataOf(out),
              capture("bcftools sort " + testutil::quoted(input) + " 2>/dev/null | grep -v '^#'"));
    EXPECT_EQ(capture("bgzip -dc " + testutil::quoted(out) + " | grep '^#'"), g.header().text());
    // The index answers like a peer's region query.
    std::vector<Line> sel;
    // The region is 1-based with both ends included, and each REF is a single base, so POS alone
    // decides whether a line overlaps it.
    for (const Line& l : lines)
        if (l.contig == 5 && l.pos >= 1000000 && l.pos <= 1500000)
            sel.push_back(l);
    EXPECT_EQ(capture("bcftools view -H -r ctg5:1000000-1500000 " + testutil::quoted(out)), sortedText(sel));
    // Without this, an empty query result would match an empty selection and prove nothing about
    // the index.
    EXPECT_FALSE(sel.empty());
}

TEST(VcfSorter, SmallChunksSpillAndAreRemoved)
{
    ScratchDir dir("vcfsortchunks");
    std::string tmp = dir.file("tmp");
    ASSERT_EQ(shell("mkdir " + testutil::quoted(tmp)), 0);
    Genome g(5);
    std::mt19937 rng(4);
    std::vector<Line> lines = makeLines(g, 700, rng, false);
    // Header lines in the middle of the input and lines on unknown
    // contigs do not reach the output.
    std::string text = "##fileformat=VCFv4.2\n";
    for (size_t i = 0; i < lines.size(); i++) {
        text += lines[i].text;
        if (i == 300)
            text += "#CHROM\tPOS\n##late=header\nchrUn\t5\t.\tA\tC\t.\t.\t.\nno tab here\n";
    }
    spit(dir.file("in.vcf"), text);
    for (const char* ext : {".vcf", ".vcf.gz"}) {
        std::string out = dir.file(std::string("out") + ext);
        // Five contigs in two buckets split three to two, so bucket 0 receives about 420 of the
        // 700 lines.
        VcfSorter s("sort", &g.contigs, out, 40, 2);
        s.setHeader(g.header());
        s.tmpdir = tmp;
        s.addFile(dir.file("in.vcf"));
        // Each of the two buckets spread over many chunk files, numbered in
        // their names; closed ones already on disk.
        std::vector<std::string> chunks = listDir(tmp);
        // The listing is taken before close(), which removes these files. More than ten files for
        // two buckets shows that buckets were written out repeatedly.
        EXPECT_GT(chunks.size(), 10u);
        EXPECT_NE(std::find_if(chunks.begin(), chunks.end(),
                               [](const std::string& n) { return n.find("_tmp_0_7_") != std::string::npos; }),
                  chunks.end());
        ::testing::internal::CaptureStderr();
        s.close();
        std::string err = ::testing::internal::GetCapturedStderr();
        // The two counted lines are the chrUn one and the one without a tab; the late header lines
        // are dropped without being counted.
        EXPECT_NE(err.find("2 lines on contigs outside the contig list"), std::string::npos) << err;
        EXPECT_EQ(listDir(tmp), std::vector<std::string>{});
        EXPECT_EQ(dataOf(out), sortedText(lines)) << ext;
        bool gz = std::string(ext) == ".vcf.gz";
        // A compressed output gets a .tbi index and a plain one an .idx, never both.
        EXPECT_EQ(access((out + ".tbi").c_str(), F_OK) == 0, gz);
        EXPECT_EQ(access((out + ".idx").c_str(), F_OK) == 0, !gz);
    }
}

// Inside a run, whose outputs are put in place at its end: the bucket files
// and their indexes are gone before that, and only the output is left.
TEST(VcfSorter, RunLeavesOnlyTheOutput)
{
    ScratchDir dir("vcfsortrun");
    Genome g(3);
    std::mt19937 rng(8);
    std::vector<Line> lines = makeLines(g, 300, rng, true);
    std::string text;
    for (const Line& l : lines)
        text += l.text;
    spit(dir.file("in.vcf"), text);
    for (const char* ext : {".vcf", ".vcf.gz"}) {
        const std::string out = dir.file(std::string("out") + ext);
        {
            // Declared before the sorter, so it is destroyed after it. commitAll() has to follow
            // close(), since the output is complete only then.
            OutputCommits run;
            VcfSorter s("sort", &g.contigs, out, 1000, 3);
            s.setHeader(g.header());
            s.addFile(dir.file("in.vcf"));
            s.close();
            run.commitAll();
        }
        EXPECT_EQ(dataOf(out), sortedText(lines)) << ext;
        const bool gz = std::string(ext) == ".vcf.gz";
        std::vector<std::string> expected = {"in.vcf", std::string("out") + ext,
                                             std::string("out") + ext + (gz ? ".tbi" : ".idx")};
        // Compares the whole directory, so a leftover bucket file or bucket index fails the test.
        EXPECT_EQ(listDir(dir.path()), expected) << ext;
        // The star stands outside the quotes so that the shell expands it and removes the index as
        // well. Otherwise the second pass would find the first one's files in its listing.
        ASSERT_EQ(shell("rm " + testutil::quoted(out) + "*"), 0);
    }
}

TEST(VcfSorter, EqualPositionsComeInByteOrder)
{
    ScratchDir dir("vcfsortties");
    Genome g(2);
    // Position 7 must precede 10, which a comparison as text would reverse. The last line has no
    // newline, yet the expected output ends with one.
    std::string in = "ctg1\t7\t.\tG\tT\t.\t.\t.\nctg1\t7\t.\tC\tT\t.\t.\t.\nctg0\t9\t.\tA\tC\t.\t.\t.\n"
                     "ctg1\t7\t.\tC\tA\t.\t.\t.\nctg1\t10\t.\tA\tC\t.\t.\t.";
    spit(dir.file("in.vcf"), in);
    VCFHeader h = g.header();
    sort_vcf("sort", &g.contigs, {dir.file("in.vcf")}, dir.file("out.vcf"), "", &h, nullptr);
    EXPECT_EQ(dataOf(dir.file("out.vcf")), "ctg0\t9\t.\tA\tC\t.\t.\t.\nctg1\t7\t.\tC\tA\t.\t.\t.\n"
                                           "ctg1\t7\t.\tC\tT\t.\t.\t.\nctg1\t7\t.\tG\tT\t.\t.\t.\n"
                                           "ctg1\t10\t.\tA\tC\t.\t.\t.\n");
}

TEST(VcfSorter, PositionsThatWouldWrapAreRefused)
{
    ScratchDir dir("vcfsortpos");
    Genome g(1);
    // Sorted as signed numbers but indexed unsigned, these would reach the
    // index out of order.
    for (const char* pos : {"-5", "2147483648", "99999999999999999999"}) {
        SCOPED_TRACE(pos);
        spit(dir.file("in.vcf"), "ctg0\t10\t.\tA\tC\t.\t.\t.\nctg0\t" + std::string(pos) + "\t.\tA\tC\t.\t.\t.\n");
        VcfSorter s("sort", &g.contigs, dir.file("out.vcf"), 10, 1);
        try {
            s.addFile(dir.file("in.vcf"));
            ADD_FAILURE() << "accepted";
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find(std::string("Position ") + pos + " on contig ctg0"),
                      std::string::npos)
                << e.what();
        }
    }
    // A failed run leaves no sorted output behind.
    EXPECT_NE(access(dir.file("out.vcf").c_str(), F_OK), 0);
    // The largest position still sorts.
    spit(dir.file("in.vcf"), "ctg0\t2147483647\t.\tA\tC\t.\t.\t.\nctg0\t10\t.\tA\tC\t.\t.\t.\n");
    sort_vcf("sort", &g.contigs, {dir.file("in.vcf")}, dir.file("max.vcf"), "", nullptr, nullptr);
    EXPECT_EQ(dataOf(dir.file("max.vcf")), "ctg0\t10\t.\tA\tC\t.\t.\t.\nctg0\t2147483647\t.\tA\tC\t.\t.\t.\n");
}

TEST(VcfSorter, NothingToSortAndNothingKnown)
{
    ScratchDir dir("vcfsortempty");
    Genome g(3);
    // No line at all: the output still has its header.
    {
        VcfSorter s("sort", &g.contigs, dir.file("empty.vcf.gz"), 10, 4);
        s.setHeader(g.header());
        s.close();
        EXPECT_EQ(capture("bgzip -dc " + testutil::quoted(dir.file("empty.vcf.gz"))), g.header().text());
    }
    // Only lines of unknown contigs: an error, not an empty success.
    spit(dir.file("other.vcf"), "chrZ\t1\t.\tA\tC\t.\t.\t.\n");
    // addFile() accepts a file whose lines all lie on unknown contigs; the error comes from
    // close(), when it is clear that nothing was kept.
    VcfSorter s("sort", &g.contigs, dir.file("none.vcf"), 10, 4);
    s.addFile(dir.file("other.vcf"));
    EXPECT_THROW(s.close(), RuntimeError);
    EXPECT_THROW(s.addFile(dir.file("missing.vcf")), RuntimeError);
    // A line too long to be sorted is refused when it is added.
    spit(dir.file("long.vcf"), "ctg0\t1\t.\tA\tC\t.\t.\tX=" + std::string(1 << 20, 'a') + "\n");
    VcfSorter l("sort", &g.contigs, dir.file("long.out.vcf"), 10, 4);
    try {
        l.addFile(dir.file("long.vcf"));
        ADD_FAILURE() << "accepted";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("longer than VCF_MAX_LEN"), std::string::npos) << e.what();
    }
}

// ------------------------------------------------------------ chunk sorter

void chunkSortAndMerge(const std::string& dirPath, const std::string& tmp, size_t* files, size_t* runs)
{
    // Spreads lines with ties over two sorters, merges all their runs into one output and reports
    // the number of temporary files and runs to the caller, whose expectations depend on the
    // setting in force.
    Genome g(4);
    std::mt19937 rng(8);
    std::vector<Line> lines = makeLines(g, 3000, rng, false);
    // Both sorters get the same output path and temporary directory, so their temporary file names
    // must differ.
    VcfChunkSorter a("collect", dirPath + "/scores.vcf.gz", tmp, 8000);
    VcfChunkSorter b("collect", dirPath + "/scores.vcf.gz", tmp, 8000);
    // Sorter b takes every third line and a the rest, so each holds lines from all over the genome
    // and the merge has to interleave them.
    for (size_t i = 0; i < lines.size(); i++)
        (i % 3 ? a : b).add(lines[i].contig, lines[i].pos, lines[i].text.c_str(),
                            static_cast<int>(lines[i].text.size()));
    a.close();
    b.close();
    VcfRunMap all = a.runs;
    // The map is keyed by file path and insert() keeps an existing entry, so a path used by both
    // sorters would lose runs and show up as missing lines.
    all.insert(b.runs.begin(), b.runs.end());
    *files = all.size();
    *runs = 0;
    for (auto& f : all)
        *runs += f.second.size();
    VCFHeader h = g.header();
    thread_coop pool;
    pool.addThread();
    merge_sorted_vcfs("collect", g.contigs, all, dirPath + "/scores.vcf.gz", &h, 4, &pool);
    pool.shutdown();
    // The temporary files are deleted here, after the pool has stopped, so no merge work can still
    // need them.
    for (auto& f : all)
        unlink(f.first.c_str());
    EXPECT_EQ(dataOf(dirPath + "/scores.vcf.gz"), sortedText(lines));
    EXPECT_EQ(shell("bgzip -t " + testutil::quoted(dirPath) + "/scores.vcf.gz"), 0);
}

TEST(VcfChunkSorter, SpilledRunsMergeIntoOneSortedOutput)
{
    ScratchDir dir("chunksort");
    std::string tmp = dir.file("tmp");
    ASSERT_EQ(shell("mkdir " + testutil::quoted(tmp)), 0);
    size_t files = 0, runs = 0;
    chunkSortAndMerge(dir.path(), tmp, &files, &runs);
    // One temporary file per sorter, holding all its runs.
    EXPECT_EQ(files, 2u);
    EXPECT_GT(runs, 6u);
    EXPECT_EQ(listDir(tmp), std::vector<std::string>{});
}

// Runs in a child process with vcf_merge_one_file_per_worker=0.
TEST(VcfChunkSorter, FilePerSpillChild)
{
    // In an ordinary run the variable is unset and the test passes without doing anything;
    // OneFilePerSpillWhenAsked sets it for the child.
    const char* d = getenv("CHUNK_CHILD_DIR");
    if (!d)
        return;
    size_t files = 0, runs = 0;
    chunkSortAndMerge(d, std::string(d) + "/tmp", &files, &runs);
    printf("files %zu runs %zu\n", files, runs);
}

TEST(VcfChunkSorter, OneFilePerSpillWhenAsked)
{
    ScratchDir dir("chunksort0");
    ASSERT_EQ(shell("mkdir " + testutil::quoted(dir.file("tmp"))), 0);
    int status = -1;
    // The path names this process by its number because the command goes through a shell, where
    // /proc/self/exe would mean the shell itself.
    std::string out = capture("CHUNK_CHILD_DIR=" + testutil::quoted(dir.path()) +
                                  " vcf_merge_one_file_per_worker=0 /proc/" + std::to_string(getpid()) +
                                  "/exe --gtest_filter=VcfChunkSorter.FilePerSpillChild",
                              &status);
    ASSERT_EQ(status, 0) << out;
    // The child's test framework prints its own lines around the result, so the counts are
    // searched for instead of read from the start.
    size_t p = out.find("files ");
    ASSERT_NE(p, std::string::npos) << out;
    size_t files = 0, runs = 0;
    sscanf(out.c_str() + p, "files %zu runs %zu", &files, &runs);
    EXPECT_EQ(files, runs);
    EXPECT_GT(files, 6u);
}

TEST(VcfChunkSorter, TooLongLinesAndUnwritableDirectories)
{
    // Construction succeeds although the directory does not exist. The limit of 10 is low enough
    // for one short line to make add() write, so the failure appears there and not at close().
    VcfChunkSorter s("collect", "/nonexistent/dir/out.vcf", "", 10);
    std::string big(1 << 20, 'x');
    EXPECT_THROW(s.add(0, 1, big.c_str(), static_cast<int>(big.size())), RuntimeError);
    std::string line = "ctg0\t1\t.\tA\tC\t.\t.\t.\n";
    EXPECT_THROW(s.add(0, 1, line.c_str(), static_cast<int>(line.size())), RuntimeError);
}

} // namespace
