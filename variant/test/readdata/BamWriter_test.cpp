// BAM writers: whole files with their on-the-fly index, part files merged
// in shard order, pool-compressed output against serial output, standard
// output, and the failures a run must not survive silently. samtools is the
// independent reader throughout.

#include "readdata/BamWriter.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "bamfile_fixture.h"
#include "base/Exception.h"
#include "base/coop.h"
#include "readdata/BamIndex.h"
#include "readdata/CramWriter.h"
#include "readdata/BAMImpl.h"
#include "readdata/FAHandle.h"
#include "readdata/bam_record.h"
#include "readdata/cram/CramRef.h"
#include "readdata/cram/cram_files_fixture.h"
#include "scratch.h"
#include "test_util.h"

using namespace bamfix;

namespace {

struct HeaderDel {
    void operator()(bam_hdr_t* h) const
    {
        bam_hdr_destroy(h);
        std::free(h);
    }
};
using Header = std::unique_ptr<bam_hdr_t, HeaderDel>;

// The records of a BAM in file order, and its header.
struct Records {
    Header header;
    std::vector<Rec> recs;
};

// Reads the file back through BAMImpl. The loop ends on 0 and on a negative return alike, so a
// read error in the middle looks like a short file, which callers notice only by counting or
// comparing records. The checks here are EXPECT because gtest's ASSERT macros work only in
// functions that return void.
Records readAll(const std::string& path)
{
    Records out;
    BAMImpl in(path.c_str());
    in.open("r");
    EXPECT_EQ(in.readHeader(), 0) << in.errorMessage();
    // The reader is a local that ends with this function, so the caller gets a duplicate of its
    // header.
    out.header.reset(bam_hdr_dup(in.header()));
    bam1_t* r = nullptr;
    while (in.readRecord(r) > 0) {
        out.recs.emplace_back(r);
        // The pointer is dropped once the record has gone into recs, so the next read cannot write
        // into the record just stored.
        r = nullptr;
    }
    bam1_destroy(r);
    return out;
}

// A pool of n workers, shut down however the test ends.
struct Pool {
    explicit Pool(int n)
    {
        for (int i = 0; i < n; ++i)
            pool.addThread();
    }
    // Runs before the pool member itself is destroyed. In the tests a Pool is declared ahead of
    // the writer that uses it, so the writer goes first and its blocks never meet a stopped pool.
    ~Pool() { pool.shutdown(); }
    thread_coop pool;
};

// Writes every record as one file.
void writeFull(const std::string& path, bam_hdr_t* header, const std::vector<Rec>& recs,
               const ReadWriter::Options& options, thread_coop* pool, bool index)
{
    // The null first argument of open leaves the writer on the path given to create; a shard
    // passes its part path there instead. The pool is handed over only after open. Since the
    // asserts sit in a helper, a failing one leaves writeFull but not the test that called it,
    // which goes on to compare an incomplete file.
    std::unique_ptr<ReadWriter> w(ReadWriter::create(path.c_str(), nullptr, options, "bam"));
    w->open(nullptr, header, true, index);
    if (pool)
        w->setThreadPool(pool);
    for (const Rec& r : recs)
        ASSERT_EQ(w->write(r.get()), 0) << w->errorMessage();
    ASSERT_EQ(w->close(), 0) << w->errorMessage();
}

// A shard: the records of one contig starting in [beg, end), or the
// records without coordinate (tid -1).
struct TestShard {
    // beg and end are 0-based and half-open. With tid -1 they are ignored.
    int tid;
    int beg, end;
};

// Cuts each contig into windows of the given width, in header order. The last window may run past
// the contig: length 100000 and width 30000 give starts 0, 30000, 60000 and 90000, the last ending
// at 120000. A contig shorter than the width still gets one shard, even when it has no reads.
std::vector<TestShard> shardsOf(const bam_hdr_t* h, int width)
{
    std::vector<TestShard> out;
    for (int t = 0; t < h->n_targets; ++t)
        for (int b = 0; b < int(h->target_len[t]); b += width)
            out.push_back({t, b, b + width});
    // Reads without coordinate come last in a sorted BAM, so their shard must be last too, because
    // the parts are merged in this order.
    out.push_back({-1, 0, 0});
    return out;
}

// Chooses by start position alone, so a read that crosses a shard edge belongs only to the shard
// it starts in and is not written twice. File order is kept. The pointers refer into recs, which
// must outlive the result.
std::vector<const bam1_t*> recordsOf(const TestShard& s, const std::vector<Rec>& recs)
{
    std::vector<const bam1_t*> out;
    for (const Rec& r : recs) {
        const bam1_core_t& c = r->core;
        if (s.tid < 0 ? c.tid < 0 : (c.tid == s.tid && c.pos >= s.beg && c.pos < s.end))
            out.push_back(r.get());
    }
    return out;
}

// The sharded road: each shard is written as a part by a pool task (which
// compresses on the same pool when compress is set), then the parts are
// merged in shard order on this thread.
void writeSharded(const std::string& path, bam_hdr_t* header, const std::vector<Rec>& recs,
                  const std::vector<TestShard>& shards, const ReadWriter::Options& options,
                  thread_coop& pool, bool compress, std::vector<int64_t>* partSizes = nullptr)
{
    // The output is opened before the first job is submitted, and merging starts only when the
    // jobs are done. The parts may finish in any order, since each result is filed under its shard
    // number.
    std::unique_ptr<ParallelReadWriter> out(
        ParallelReadWriter::create(path.c_str(), nullptr, options, "BAM"));
    out->open(header);
    // Sized up front and never resized, so each task can store into its own slot without a lock.
    std::vector<ParallelReadWriter::Result*> results(shards.size(), nullptr);
    std::vector<std::future<void>> jobs;
    for (size_t i = 0; i < shards.size(); ++i) {
        // The index is captured by value because the loop variable changes while tasks run.
        // Everything else is captured by reference and stays valid because this function waits for
        // the jobs.
        jobs.push_back(pool.submit([&, i] {
            std::vector<const bam1_t*> mine = recordsOf(shards[i], recs);
            // Parts are named after the output: shard 4 of "sharded.bam" becomes "sharded.bam_4".
            // Tests search for this prefix afterwards to see that the parts are gone.
            std::string part = path + "_" + std::to_string(i);
            std::unique_ptr<ReadWriter> w(ReadWriter::create(path.c_str(), nullptr, options, "bam"));
            w->open(part.c_str(), header, false, true);
            if (compress)
                w->setThreadPool(&pool);
            // gtest's ASSERT would only return from the lambda and leave a null result behind, so
            // a failure is thrown instead and travels through the job's future.
            for (const bam1_t* r : mine)
                if (w->write(r) != 0)
                    throw RuntimeError(w->errorMessage());
            if (w->close() != 0)
                throw RuntimeError(w->errorMessage());
            // The data is taken after close, when the part is complete, and travels with the path
            // of the part it describes, so merge gets both together.
            results[i] = new ParallelReadWriter::Result(w->openedPath(), w->takeData());
        }));
    }
    pool.wait(jobs);
    for (ParallelReadWriter::Result* r : results) {
        // The size has to be read before merge, which uses up the part file.
        if (partSizes)
            partSizes->push_back(int64_t(std::filesystem::file_size(r->partPath)));
        out->merge(r);
    }
    out->close();
}

const std::vector<bamfix::Contig> kContigs = {{"chr1", 100000}, {"chr2", 60000}, {"chr3", 9000}};

// A sorted BAM with an empty contig between chr1 and chr2 and unplaced reads
// at the end.
std::string sourceBam(const ScratchDir& dir, unsigned seed, int perContig)
{
    // The extra @SQ line is inserted before chr2, and contig numbers follow the order of these
    // lines. So chr1 is 0, empty is 1, chr2 is 2 and chr3 is 3. The records name their contig, so
    // none of them needs changing.
    std::string sam = randomSam(seed, kContigs, perContig, 40);
    size_t at = sam.find("@SQ\tSN:chr2");
    sam.insert(at, "@SQ\tSN:empty\tLN:5000\n");
    std::string raw = makeBam(dir, "raw" + std::to_string(seed), sam, false);
    std::string sorted = dir.file("src" + std::to_string(seed) + ".bam");
    capture("samtools sort -o " + testutil::quoted(sorted) + " " + testutil::quoted(raw) + " 2>/dev/null");
    return sorted;
}

// Regions are 1-based. chr1:29990-30010 straddles the shard edge at 30000 that the sharded index
// test uses, "empty" must yield nothing, and "*" asks for the reads without coordinate.
const std::vector<std::string> kRegions = {"chr1",         "chr1:1-20000",      "chr1:29990-30010",
                                           "chr1:60000-100000", "empty",        "chr2:16000-17000",
                                           "chr2:1-60000",  "chr3:8990-9000",    "*"};

// The contig counts are asserted first because the loop indexes both sides by a's count.
void expectSameIndex(const BamIndex& a, const BamIndex& b)
{
    ASSERT_EQ(a.n_ref, b.n_ref);
    EXPECT_EQ(a.n_no_coor, b.n_no_coor);
    for (int i = 0; i < a.n_ref; ++i) {
        SCOPED_TRACE("contig " + std::to_string(i));
        EXPECT_EQ(a.bins[i], b.bins[i]);
        EXPECT_EQ(a.linear[i], b.linear[i]);
    }
}

// Our index answers like the one samtools builds for a copy of the same
// file; returns ours loaded, and the one our reader builds from the records.
std::pair<std::unique_ptr<BamIndex>, std::unique_ptr<BamIndex>>
checkIndex(const ScratchDir& dir, const std::string& bam, const std::string& bai,
           const std::string& tag)
{
    // Each call needs a tag of its own within a test: the directory keeps its files apart, and
    // copy_file without options throws if the target already exists.
    std::filesystem::create_directories(dir.file(tag));
    std::string theirs = dir.file(tag + "/theirs.bam");
    std::filesystem::copy_file(bam, theirs);
    capture("samtools index " + testutil::quoted(theirs));
    // The file read through our index file, wherever it is.
    std::string x = bam + "##idx##" + bai;
    // idxstats takes its per-contig counts from the index, so this compares the counts stored
    // there, not just the places it points to.
    EXPECT_EQ(capture("samtools idxstats " + testutil::quoted(x)),
              capture("samtools idxstats " + testutil::quoted(theirs)));
    // Every region through both indexes at once: samtools starts slowly.
    std::string cmd;
    for (size_t i = 0; i < kRegions.size(); ++i) {
        // The region is put in single quotes so that the shell does not expand "*" into file
        // names.
        std::string reg = " '" + kRegions[i] + "'", n = std::to_string(i);
        cmd += "samtools view " + testutil::quoted(x) + reg + " > " +
               testutil::quoted(dir.file(tag + "/o" + n)) + " & ";
        cmd += "samtools view " + testutil::quoted(theirs) + reg + " > " +
               testutil::quoted(dir.file(tag + "/t" + n)) + " & ";
    }
    // Nine regions through two indexes make 18 processes in the background. The closing wait keeps
    // the shell from returning before their output files are complete.
    capture(cmd + "wait");
    for (size_t i = 0; i < kRegions.size(); ++i) {
        std::string n = std::to_string(i);
        std::vector<std::string> o = lines(slurp(dir.file(tag + "/o" + n)));
        EXPECT_EQ(o, lines(slurp(dir.file(tag + "/t" + n)))) << kRegions[i];
        // Two empty outputs would also be equal, so each region that has reads must return some.
        // Otherwise an index that finds nothing could pass against a source with nothing in it.
        if (kRegions[i] != "empty") {
            EXPECT_FALSE(o.empty()) << kRegions[i];
        }
    }
    std::string ours = dir.file(tag + "/ours.bam");
    // The index is copied to the default name beside a copy of the BAM, so a custom index path can
    // be loaded the same way as a default one.
    std::filesystem::copy_file(bam, ours);
    std::filesystem::copy_file(bai, ours + ".bai");
    std::unique_ptr<BamIndex> loaded(new BamIndex(ours.c_str(), "0"));
    // theirs.bam is a byte copy of the file under test, so file offsets in the rebuilt index can
    // be compared directly with those in ours.
    std::unique_ptr<BamIndex> built(new BamIndex(theirs.c_str(), "2"));
    return {std::move(loaded), std::move(built)};
}

class BamWriterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp also keeps the test body from running, so the tests of this fixture need
        // no samtools check of their own.
        if (!haveSamtools())
            GTEST_SKIP() << "samtools not installed";
        src = sourceBam(dir, 7, 2500);
        in = readAll(src);
        // Later tests address records by fixed numbers up to 5000, and a reading error in readAll
        // would show up here as a low count.
        ASSERT_GT(in.recs.size(), 7000u);
        srcView = samtoolsView(src);
    }

    ScratchDir dir{"bamwriter"};
    std::string src;
    Records in;
    std::vector<std::string> srcView;
};

} // namespace

// Runs the writer serially with the default index name, on a pool with a custom index name, and on
// a pool without an index. Contents and header are compared through samtools, then the index is
// checked twice: by its answers and by its stored bins and offsets.
TEST_F(BamWriterTest, WholeFileReadsBackAndItsIndexAnswersLikeSamtools)
{
    struct Case {
        const char* name;
        int threads;
        bool index;
        bool customIndex;
    };
    const Case cases[] = {
        {"serial", 0, true, false},
        {"pool", 3, true, true},
        {"noindex", 2, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = dir.file(std::string(c.name) + ".bam");
        std::string bai = c.customIndex ? dir.file(std::string(c.name) + "_custom.bai") : out + ".bai";
        ReadWriter::Options opts;
        if (c.customIndex)
            opts["output_index_file"] = bai;
        {
            // The block shuts the pool down before the file is examined, so no worker is still
            // running during the checks.
            std::unique_ptr<Pool> pool(c.threads ? new Pool(c.threads) : nullptr);
            writeFull(out, in.header.get(), in.recs, opts, pool ? &pool->pool : nullptr, c.index);
        }
        EXPECT_EQ(shell("samtools quickcheck " + testutil::quoted(out)), 0);
        EXPECT_EQ(samtoolsView(out), srcView);
        EXPECT_EQ(capture("samtools view --no-PG -H " + testutil::quoted(out)),
                  capture("samtools view --no-PG -H " + testutil::quoted(src)));
        // The default index file may exist only in the serial case: the pool case wrote its index
        // elsewhere, and noindex wrote none.
        EXPECT_EQ(std::filesystem::exists(out + ".bai"), c.index && !c.customIndex);
        if (!c.index)
            continue;
        ASSERT_TRUE(std::filesystem::exists(bai));
        auto [ours, rebuilt] = checkIndex(dir, out, bai, c.name);
        // Built while writing, it is the index of the file's records.
        expectSameIndex(*ours, *rebuilt);
    }
}

// The serial file is the reference for both BAM and index. The index holds positions in the
// compressed file, so it can match only if the pool cuts and places the blocks exactly as the
// serial writer does. 32 blocks of 64 KiB, the BGZF limit, make up the 2097152 bytes of the last
// case.
TEST_F(BamWriterTest, PoolCompressionGivesTheSerialBytes)
{
    std::string serial = dir.file("serial.bam");
    writeFull(serial, in.header.get(), in.recs, {}, nullptr, true);
    struct Case {
        int threads;
        const char* budget;  // async_pool_mem, or null
    };
    // 2 MiB over 4 workers: 32 blocks in flight instead of 4.
    for (const Case& c : {Case{1, nullptr}, Case{4, nullptr}, Case{4, "2097152"}}) {
        SCOPED_TRACE(std::to_string(c.threads) + " threads, budget " + (c.budget ? c.budget : "-"));
        // The same name is used for each case, so opening must replace the longer-lived file and
        // its index from the round before.
        std::string out = dir.file("pool.bam");
        ReadWriter::Options opts;
        if (c.budget)
            opts["async_pool_mem"] = c.budget;
        Pool pool(c.threads);
        writeFull(out, in.header.get(), in.recs, opts, &pool.pool, true);
        // Compared inside EXPECT_TRUE so that a mismatch does not print two whole binary files.
        EXPECT_TRUE(slurp(out) == slurp(serial)) << "BAM bytes differ";
        EXPECT_TRUE(slurp(out + ".bai") == slurp(serial + ".bai")) << "BAI bytes differ";
    }
}

TEST_F(BamWriterTest, PoolCanBeTurnedOffMidStream)
{
    // The entries recorded in blocks are translated before the writer goes
    // back to real positions.
    std::string serial = dir.file("serial.bam");
    writeFull(serial, in.header.get(), in.recs, {}, nullptr, true);
    std::string out = dir.file("mixed.bam");
    // Declared before the writer, which is therefore destroyed first, while the workers are still
    // there.
    Pool pool(3);
    std::unique_ptr<ReadWriter> w(ReadWriter::create(out.c_str(), nullptr, {}, "bam"));
    w->open(nullptr, in.header.get(), true, true);
    for (size_t i = 0; i < in.recs.size(); ++i) {
        // The switch happens before record i is written. Records 0 to 99 go out serially, 100 to
        // 2999 through the pool, 3000 to 4999 serially again, and the rest through the pool, which
        // is still set at close. Nothing lines these numbers up with block edges, so a partly
        // filled block has to carry over between the two modes.
        if (i == 100 || i == 5000)
            w->setThreadPool(&pool.pool);
        if (i == 3000)
            w->setThreadPool(nullptr);
        ASSERT_EQ(w->write(in.recs[i].get()), 0);
    }
    ASSERT_EQ(w->close(), 0);
    EXPECT_TRUE(slurp(out) == slurp(serial));
    EXPECT_TRUE(slurp(out + ".bai") == slurp(serial + ".bai"));
}

// Checks that the option reaches the compressor by file size, since the records read back the same
// at each level. Level 0 only stores and level 1 compresses lightly, so the sizes must fall
// strictly from stored to fast to default.
TEST_F(BamWriterTest, CompressionLevelIsHonoured)
{
    std::string def = dir.file("default.bam"), stored = dir.file("l0.bam"), fast = dir.file("l1.bam");
    writeFull(def, in.header.get(), in.recs, {}, nullptr, false);
    writeFull(stored, in.header.get(), in.recs, {{"bam_compression", "0"}}, nullptr, false);
    writeFull(fast, in.header.get(), in.recs, {{"bam_compression", "1"}}, nullptr, false);
    for (const std::string& f : {stored, fast}) {
        EXPECT_EQ(shell("samtools quickcheck " + testutil::quoted(f)), 0);
        EXPECT_EQ(samtoolsView(f), srcView);
    }
    int64_t sDef = int64_t(std::filesystem::file_size(def));
    int64_t sStored = int64_t(std::filesystem::file_size(stored));
    int64_t sFast = int64_t(std::filesystem::file_size(fast));
    EXPECT_GT(sStored, sFast);
    EXPECT_GT(sFast, sDef);
}

TEST_F(BamWriterTest, ShardedOutputHoldsTheRecordsInOrderWithAValidIndex)
{
    // Width 30000 gives nine shards: four for chr1, one for empty, two for chr2, one for chr3 and
    // one for the reads without coordinate.
    std::vector<TestShard> shards = shardsOf(in.header.get(), 30000);
    size_t emptyShard = 0;
    // Contig 1 is the one without reads. Its only shard comes after chr1's four, so the search
    // stops at index 4, and sizes uses the same numbering because it is filled in shard order.
    while (shards[emptyShard].tid != 1)
        ++emptyShard;
    std::string out = dir.file("sharded.bam");
    std::vector<int64_t> sizes;
    {
        Pool pool(3);
        writeSharded(out, in.header.get(), in.recs, shards, {}, pool.pool, true, &sizes);
    }
    // A shard without records leaves only the end-of-file block.
    EXPECT_EQ(sizes[emptyShard], 28);
    EXPECT_EQ(shell("samtools quickcheck " + testutil::quoted(out)), 0);
    EXPECT_EQ(samtoolsView(out), srcView);
    EXPECT_EQ(capture("samtools view --no-PG -H " + testutil::quoted(out)),
              capture("samtools view --no-PG -H " + testutil::quoted(src)));
    // Parts and the header part are gone.
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(e.path().string().find("sharded.bam_"), std::string::npos) << e.path();
    // Runs after the directory scan, because it adds files of its own.
    auto [ours, rebuilt] = checkIndex(dir, out, out + ".bai", "sharded");
    // Merged part indexes describe the file as one pass over it would.
    expectSameIndex(*ours, *rebuilt);
}

// Both runs use the same eleven shards, so the part boundaries agree and only the way blocks are
// compressed differs.
TEST_F(BamWriterTest, ShardedPoolOutputGivesTheSerialBytes)
{
    std::vector<TestShard> shards = shardsOf(in.header.get(), 20000);
    std::string serial = dir.file("serial.bam"), parallel = dir.file("parallel.bam");
    {
        Pool pool(1);
        // The pool of one still runs the shard tasks; with compress off, each task compresses its
        // own blocks.
        writeSharded(serial, in.header.get(), in.recs, shards, {}, pool.pool, false);
    }
    {
        Pool pool(4);
        // The other run leaves the level unset, so equal bytes also show that "-1" means the
        // default level.
        writeSharded(parallel, in.header.get(), in.recs, shards, {{"bam_compression", "-1"}},
                     pool.pool, true);
    }
    EXPECT_TRUE(slurp(parallel) == slurp(serial)) << "BAM bytes differ";
    EXPECT_TRUE(slurp(parallel + ".bai") == slurp(serial + ".bai")) << "BAI bytes differ";
}

// Standard output sent into a shell command for the duration.
class StdoutTo {
public:
    // Redirects file descriptor 1 itself, so output that bypasses stdio is caught too. The flush
    // comes first, or text gtest has already buffered would end up in the BAM stream. Until finish
    // is called, whatever is printed to standard output goes to the command, gtest's failure
    // messages included.
    explicit StdoutTo(const std::string& cmd)
    {
        std::fflush(stdout);
        pipe_ = popen(cmd.c_str(), "w");
        saved_ = dup(1);
        dup2(fileno(pipe_), 1);
    }
    // The command's exit status.
    int finish()
    {
        std::fflush(stdout);
        dup2(saved_, 1);
        ::close(saved_);
        int st = pclose(pipe_);
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

private:
    FILE* pipe_;
    int saved_;
};

TEST_F(BamWriterTest, DashWritesToStandardOutput)
{
    {
        SCOPED_TRACE("whole file");
        std::string copy = dir.file("whole_stdout.bam"), text = dir.file("whole.txt");
        std::string bai = dir.file("whole_stdout.bai");
        // tee keeps a copy of the stream for quickcheck and the index check, while samtools reads
        // the same bytes from a pipe, where it cannot seek.
        StdoutTo sink("tee " + testutil::quoted(copy) + " | samtools view - > " + testutil::quoted(text));
        writeFull("-", in.header.get(), in.recs, {{"output_index_file", bai}}, nullptr, true);
        ASSERT_EQ(sink.finish(), 0);
        EXPECT_EQ(lines(slurp(text)), srcView);
        EXPECT_EQ(shell("samtools quickcheck " + testutil::quoted(copy)), 0);
        // Only the comparison with samtools inside checkIndex is wanted here, so the returned
        // indexes are dropped.
        checkIndex(dir, copy, bai, "whole");
    }
    {
        SCOPED_TRACE("sharded");
        // No header part file, and no index beside standard output: no
        // "-_-1" and no "-.bai" in the working directory.
        std::filesystem::path cwd = std::filesystem::current_path();
        // The part names derive from "-", so they are relative, such as "-_0". Moving into the
        // scratch directory keeps them there and gives the two checks at the end a known place to
        // look.
        std::filesystem::current_path(dir.path());
        std::string copy = dir.file("sharded_stdout.bam"), text = dir.file("sharded.txt");
        StdoutTo sink("tee " + testutil::quoted(copy) + " | samtools view - > " + testutil::quoted(text));
        {
            Pool pool(2);
            writeSharded("-", in.header.get(), in.recs, shardsOf(in.header.get(), 40000), {},
                         pool.pool, true);
        }
        int st = sink.finish();
        // Standard output and the working directory are both restored before the assert, which
        // would otherwise leave the test with later tests still redirected or in the wrong
        // directory.
        std::filesystem::current_path(cwd);
        ASSERT_EQ(st, 0);
        EXPECT_EQ(lines(slurp(text)), srcView);
        EXPECT_FALSE(std::filesystem::exists(dir.file("-_-1")));
        EXPECT_FALSE(std::filesystem::exists(dir.file("-.bai")));
    }
}

TEST_F(BamWriterTest, BadPartsAreRefused)
{
    std::vector<Rec> none;
    struct Case {
        const char* name;
        std::function<std::string()> makePart;  // the part path
        const char* error;
    };
    // A sysfs file reports a fixed size, usually a whole page, but yields only its text. Here that
    // is "always madvise never" with brackets around the current choice and a newline, 23 bytes
    // whichever word is chosen, which is where the offset in the expected message comes from.
    std::string sysfs = "/sys/kernel/mm/transparent_hugepage/enabled";
    const Case cases[] = {
        {"27 bytes",
         [&] {
             std::string p = dir.file("short_part");
             // One byte less than the 28-byte end-of-file block that even an empty part has, so no
             // valid part can be this short.
             spit(p, std::string(27, '\0'));
             return p;
         },
         "Corrupted file "},
        {"missing", [&] { return dir.file("no_such_part"); }, "Failed to open file "},
        // A file that yields fewer bytes than its size says.
        {"shorter than it claims",
         [&] {
             std::string p = dir.file("lying_part");
             // The link gives the file a name inside the scratch directory, and the error must
             // quote this name, the one passed to merge.
             std::filesystem::create_symlink(sysfs, p);
             return p;
         },
         ", corrupted/truncated file at offset 23\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Needs a system that has the file and reports it larger than 51 bytes. With 51, taking
        // off a 28-byte end block leaves 23, exactly what can be read, and there would be no
        // shortfall to detect.
        if (std::string(c.name) == "shorter than it claims" &&
            (!std::filesystem::exists(sysfs) || std::filesystem::file_size(sysfs) <= 51))
            continue;
        std::string out = dir.file("bad.bam");
        ParallelBamWriter w(out.c_str(), {});
        w.open(in.header.get());
        std::string part = c.makePart();
        try {
            w.merge(new ParallelReadWriter::Result(part, nullptr));
            ADD_FAILURE() << "no error";
        } catch (const RuntimeError& e) {
            // The message must give both the cause and the part's path, since a run has many
            // parts.
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
        }
    }
}

TEST_F(BamWriterTest, UnsortedRecordsFailTheIndexNamingTheRead)
{
    std::vector<const bam1_t*> sorted;
    for (const Rec& r : in.recs)
        sorted.push_back(r.get());
    // Finds the first record of the next contig that has reads. The scan goes from chr1 straight
    // to chr2, contig 2, because empty has none. The assert below makes sure it did not land on
    // the reads without coordinate.
    size_t nextContig = 1;
    while (sorted[nextContig]->core.tid == sorted[0]->core.tid)
        ++nextContig;
    ASSERT_GE(sorted[nextContig]->core.tid, 0);
    struct Case {
        const char* what;
        // After swapping 1500 and 1900, slot 1500 holds a later read, which is still in order
        // after 1499. The first violation is therefore at 1501, whose start is smaller. After
        // swapping the neighbours at a contig edge, the violation is at nextContig itself, where a
        // chr1 read follows a chr2 read and the message says "refID 2 > refID 0".
        size_t a, b; // swapped
        size_t bad;  // the first record out of order after the swap
        bool contig; // the refID form of the message
    } cases[] = {
        // Far apart, deep enough that the pool meets them inside a block
        // callback.
        {"two records of one contig", 1500, 1900, 1501, false},
        {"a contig's first record before the last of the one before", nextContig - 1, nextContig,
         nextContig, true},
    };
    for (const Case& c : cases) {
        std::vector<const bam1_t*> order = sorted;
        std::swap(order[c.a], order[c.b]);
        const bam1_core_t& prev = order[c.bad - 1]->core;
        const bam1_core_t& bad = order[c.bad]->core;
        // The source is random, and reads with equal starts are not out of order when swapped.
        // This confirms that the swap really broke the order where the table says, before anything
        // is expected of the writer.
        ASSERT_TRUE(c.contig ? prev.tid > bad.tid : prev.tid == bad.tid && prev.pos > bad.pos) << c.what;
        std::string want = "Read " + std::string(bam1_qname(order[c.bad])) + " is not sorted: ";
        want += c.contig ? "refID " + std::to_string(prev.tid) + " > refID " + std::to_string(bad.tid)
                         : std::to_string(prev.pos) + " > " + std::to_string(bad.pos) + " on refID " +
                               std::to_string(bad.tid);
        for (int threads : {0, 3}) {
            SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(threads) + " threads");
            std::unique_ptr<Pool> pool(threads ? new Pool(threads) : nullptr);
            std::string out = dir.file("unsorted.bam");
            std::unique_ptr<ReadWriter> w(ReadWriter::create(out.c_str(), nullptr, {}, "bam"));
            w->open(nullptr, in.header.get(), true, true);
            if (pool)
                w->setThreadPool(&pool->pool);
            size_t written = 0;
            try {
                for (const bam1_t* r : order) {
                    ASSERT_EQ(w->write(r), 0);
                    ++written;
                }
                (void)w->close(); // expected to throw
                ADD_FAILURE() << "no error";
            } catch (const RuntimeError& e) {
                // The newline closes the match, so a number that merely begins with the expected
                // digits does not pass.
                EXPECT_NE(std::string(e.what()).find(want + "\n"), std::string::npos) << e.what();
                // The failing write is not counted, so written equals the index of the bad read
                // only if that very call threw. An error held back until a later write or until
                // close would give a larger number, with the pool as well as without.
                EXPECT_EQ(written, c.bad) << "fails at the read it names";
            }
            // The writer is destroyed without a successful close, and this must not throw. The
            // check after it expects the unfinished output to be gone by then.
            w.reset(); // an abandoned writer goes quietly
            EXPECT_FALSE(std::filesystem::exists(out));
        }
    }
}

TEST_F(BamWriterTest, ContigTooLongForTheIndex)
{
    // The header is changed in a copy, leaving the fixture's own intact.
    Header h(bam_hdr_dup(in.header.get()));
    // 536870912 is 2 to the power 29, the number of positions the BAI binning scheme covers, and
    // the writer already refuses this length.
    h->target_len[0] = 536870912;
    std::string out = dir.file("long.bam");
    std::unique_ptr<ReadWriter> w(ReadWriter::create(out.c_str(), nullptr, {}, "bam"));
    // Keeps what the failing open prints to stderr out of the test log. The text is discarded,
    // since only the exception is checked.
    testing::internal::CaptureStderr();
    try {
        w->open(nullptr, h.get(), true, true);
        ADD_FAILURE() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find(
                      "Failed to create bam index, contig length out of range"),
                  std::string::npos);
    }
    testing::internal::GetCapturedStderr();
    // Without an index the file is fine.
    std::unique_ptr<ReadWriter> plain(ReadWriter::create(out.c_str(), nullptr, {}, "bam"));
    // Reuses the path of the failed attempt, so that attempt must not leave anything that blocks a
    // new file. With no records written, the result is the header and the end block.
    plain->open(nullptr, h.get(), true, false);
    EXPECT_EQ(plain->close(), 0);
    EXPECT_EQ(shell("samtools quickcheck " + testutil::quoted(out)), 0);
}

// Writes to /dev/full fail with "no space left", but buffering and the pool decide when that is
// noticed. So the error may come from open, a write or close, and as a return code or an
// exception. What matters is that one of them reports it, and that a return code comes with a
// message.
TEST_F(BamWriterTest, AFullDiskIsReported)
{
    if (!std::filesystem::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    for (int threads : {0, 2}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        std::unique_ptr<Pool> pool(threads ? new Pool(threads) : nullptr);
        std::unique_ptr<ReadWriter> w(ReadWriter::create("/dev/full", nullptr, {}, "bam"));
        bool reported = false;
        try {
            w->open(nullptr, in.header.get(), true, false);
            if (pool)
                w->setThreadPool(&pool->pool);
            for (const Rec& r : in.recs)
                if (w->write(r.get()) != 0) {
                    reported = true;
                    break;
                }
            if (!reported && w->close() != 0)
                reported = true;
            if (reported) {
                EXPECT_NE(std::string(w->errorMessage()), "");
            }
        } catch (const RuntimeError&) {
            reported = true;
        }
        EXPECT_TRUE(reported);
    }
    {
        SCOPED_TRACE("sharded");
        std::string part = dir.file("part0.bam");
        // Written without a header, as a part has to be, and onto the real disk, so that only the
        // merged output meets the full device.
        writeFull(part, nullptr, in.recs, {}, nullptr, false);
        ParallelBamWriter w("/dev/full", {});
        // open, merge and close share one try block because the failure may surface in each of
        // them. The message must name the output, not the part.
        try {
            w.open(in.header.get());
            w.merge(new ParallelReadWriter::Result(part, nullptr));
            w.close();
            ADD_FAILURE() << "no error";
        } catch (const Exception& e) {
            EXPECT_NE(std::string(e.what()).find("Failed to write to file /dev/full"),
                      std::string::npos)
                << e.what();
        }
    }
}

// The case of the name does not matter, and "sam" also leads to the CRAM writer. Nothing is opened
// here, so create has to accept a missing reference even for CRAM; the lack is reported by open,
// as the next test shows.
TEST(ReadWriterFactory, FormatNameChoosesTheWriter)
{
    for (const char* f : {"bam", "BAM", "Bam"}) {
        std::unique_ptr<ReadWriter> w(ReadWriter::create("x", nullptr, {}, f));
        EXPECT_NE(dynamic_cast<BamWriter*>(w.get()), nullptr) << f;
        std::unique_ptr<ParallelReadWriter> p(ParallelReadWriter::create("x", nullptr, {}, f));
        EXPECT_NE(dynamic_cast<ParallelBamWriter*>(p.get()), nullptr) << f;
    }
    for (const char* f : {"cram", "CRAM", "sam"}) {
        std::unique_ptr<ReadWriter> w(ReadWriter::create("x", nullptr, {}, f));
        EXPECT_NE(dynamic_cast<CramWriter*>(w.get()), nullptr) << f;
        std::unique_ptr<ParallelReadWriter> p(ParallelReadWriter::create("x", nullptr, {}, f));
        EXPECT_NE(dynamic_cast<ParallelCramWriter*>(p.get()), nullptr) << f;
    }
}

TEST(CramWriter, SetUpFailuresAreClear)
{
    ScratchDir dir("cramwriter");
    std::string out = dir.file("out.cram");
    std::unique_ptr<ParallelReadWriter> p(ParallelReadWriter::create(out.c_str(), nullptr, {}, "cram"));
    try {
        p->open(nullptr);
        ADD_FAILURE() << "no error";
    } catch (const InvalidArgument& e) {
        EXPECT_NE(std::string(e.what()).find("CramWriter: cram output requires reference"),
                  std::string::npos)
            << e.what();
    }
    std::unique_ptr<ReadWriter> w(
        ReadWriter::create(out.c_str(), nullptr, {{"output_index_file", dir.file("out.idx")}}, "cram"));
    try {
        // This writer has no reference either, so the index name must be checked before the
        // reference for the expected message to appear.
        w->open(nullptr, nullptr, true, true);
        ADD_FAILURE() << "no error";
    } catch (const InvalidArgument& e) {
        EXPECT_NE(std::string(e.what()).find("Invalid cram index file name " + dir.file("out.idx")),
                  std::string::npos)
            << e.what();
    }
}

// Containers seeded by the first one's compression trials, whoever encodes
// them: the same bytes without a pool, with one worker and with four.
TEST(CramWriter, BytesDoNotDependOnThePool)
{
    REQUIRE_SAMTOOLS();
    cramfix::DataSet data({{"chr1", 40000}, {"chr2", 30000}}, 500, 11);
    ASSERT_TRUE(data.ok);
    Records in = readAll(data.bam);
    std::unique_ptr<FAHandle> fa = FAHandle::open(data.ref.c_str());
    // Returns the path, so its checks are EXPECT. The inner block destroys the writer before the
    // pool, and the file is complete before it is read.
    auto write = [&](int workers) {
        const std::string out = data.dir.file("pool" + std::to_string(workers) + ".cram");
        std::unique_ptr<Pool> pool(workers ? new Pool(workers) : nullptr);
        {
            // Small containers, so that there are many after the first.
            CramWriter w(out.c_str(), fa.get(), {{"bases_per_container", "4000"}});
            w.open(nullptr, in.header.get(), true, false);
            if (pool)
                w.setThreadPool(&pool->pool);
            for (const Rec& r : in.recs)
                EXPECT_EQ(w.write(r.get()), 0) << w.errorMessage();
            EXPECT_EQ(w.close(), 0) << w.errorMessage();
        }
        return out;
    };
    // The serial file is first checked against the source records through samtools; the pool runs
    // then need only match its bytes.
    const std::string serial = write(0);
    // decode_md=0: the records as stored, without the MD and NM a reader
    // would add to those that have none.
    EXPECT_EQ(cramfix::canonicalAll(lines(capture("samtools view --no-PG --input-fmt-option decode_md=0 -T " +
                                                  testutil::quoted(data.ref) + " " + testutil::quoted(serial)))),
              cramfix::canonicalAll(lines(capture("samtools view --no-PG " + testutil::quoted(data.bam)))));
    for (int workers : {1, 4})
        EXPECT_TRUE(slurp(write(workers)) == slurp(serial)) << workers << " workers";
    dropCramRefCache(fa.get());
    fa->release();
}

// A writer that goes on to another part (a walker's next shard) starts it
// as a new writer would: no trials carried from the part before.
TEST(CramWriter, EachPartStartsAfresh)
{
    REQUIRE_SAMTOOLS();
    cramfix::DataSet data({{"chr1", 40000}, {"chr2", 30000}}, 500, 13);
    ASSERT_TRUE(data.ok);
    Records in = readAll(data.bam);
    const size_t half = in.recs.size() / 2;
    std::unique_ptr<FAHandle> fa = FAHandle::open(data.ref.c_str());
    const ReadWriter::Options options = {{"bases_per_container", "4000"}};
    // Writes records from up to but not including to as one part, on a writer that the caller
    // keeps, and returns the part's bytes.
    auto writePart = [&](CramWriter& w, const std::string& name, size_t from, size_t to) {
        const std::string part = data.dir.file(name);
        w.open(part.c_str(), in.header.get(), false, true);
        for (size_t i = from; i < to; ++i)
            EXPECT_EQ(w.write(in.recs[i].get()), 0) << w.errorMessage();
        EXPECT_EQ(w.close(), 0) << w.errorMessage();
        return slurp(part);
    };
    const std::string out = data.dir.file("out.cram");
    CramWriter walker(out.c_str(), fa.get(), options);
    // Only run for the state it leaves in the walker; its bytes are not needed.
    writePart(walker, "first.part", 0, half);
    const std::string second = writePart(walker, "second.part", half, in.recs.size());
    // Same output path, options and records as the walker's second part, so only the walker's
    // earlier work could make the bytes differ.
    CramWriter fresh(out.c_str(), fa.get(), options);
    EXPECT_TRUE(second == writePart(fresh, "alone.part", half, in.recs.size()));
    dropCramRefCache(fa.get());
    fa->release();
}

TEST_F(BamWriterTest, ShardedOutputThatCannotBeCreatedLeavesNothingBehind)
{
    // A directory in the output's place: the error names the output, and
    // nothing is made next to it.
    std::string out = dir.file("out.bam");
    std::filesystem::create_directory(out);
    {
        ParallelBamWriter w(out.c_str(), {});
        try {
            w.open(in.header.get());
            ADD_FAILURE() << "no error";
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find("Failed to create output file " + out +
                                                 ": Is a directory"),
                      std::string::npos)
                << e.what();
        }
        // close after a failed open must not throw, as an exception here would fail the test. The
        // block then ends the writer before the directory is listed, so whatever its destructor
        // does is covered too.
        w.close();
    }
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        // rfind with position 0 matches only at the start, so npos means the path does not begin
        // with this prefix. The directory "out.bam" itself passes, while names such as
        // "out.bam.bai" or "out.bam_0" would fail.
        EXPECT_EQ(e.path().string().rfind(out + ".", 0), std::string::npos) << e.path();
        EXPECT_EQ(e.path().string().rfind(out + "_", 0), std::string::npos) << e.path();
    }
}
