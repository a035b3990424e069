// End-to-end runs of the driver that try to hurt the user's files or lose
// reads: outputs naming inputs or each other, corrupt and cut inputs,
// failures and signals half-way, hostile files where part files go. Every
// case runs the real driver on a copy of the bundled example data and
// checks what is left on disk.

#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/crc32.h"
#include "driver/run_process.h"
#include "loopback.h"
#include "test_util.h"

using testutil::listDir;
using testutil::readFile;
using testutil::runProcess;
using testutil::shellOut;

namespace {

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

void writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// Where each BGZF block of a file ends; the last is the end-of-file block's.
std::vector<size_t> blockEnds(const std::string& data)
{
    std::vector<size_t> ends;
    size_t off = 0;
    while (off + 18 <= data.size()) {
        off += (uint8_t(data[off + 16]) | size_t(uint8_t(data[off + 17])) << 8) + 1;
        ends.push_back(off);
    }
    return ends;
}

// An uncompressed BGZF file (samtools view -u) as one byte string, with the
// file offset of every byte, so that record fields can be patched in place
// and the blocks' CRCs mended.
class StoredBgzf {
public:
    explicit StoredBgzf(std::string file) : file_(std::move(file))
    {
        size_t off = 0;
        while (off + 26 <= file_.size()) {
            const size_t size = get16(off + 16) + 1;
            const uint32_t isize = get32(off + size - 4);
            // A stored deflate block: one header byte, LEN, NLEN, the bytes.
            blocks_.push_back({data_.size(), off + 23, isize, off, size});
            data_.append(file_, off + 23, isize);
            off += size;
        }
    }

    // Offset of the k-th record's block_size field in the data.
    size_t record(int k) const
    {
        size_t p = 4;
        p += 4 + get32d(p);
        const uint32_t nRef = get32d(p);
        p += 4;
        for (uint32_t i = 0; i < nRef; ++i)
            p += 4 + get32d(p) + 4;
        for (int i = 0; i < k; ++i)
            p += 4 + get32d(p);
        return p;
    }
    std::string name(size_t rec) const { return std::string(&data_[rec + 36]); }
    void set32(size_t at, uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            file_[fileOffset(at + i)] = static_cast<char>(v >> (8 * i));
    }
    std::string bytes()
    {
        for (const Block& b : blocks_) {
            const uint32_t crc = crc32_update(0, &file_[b.fileData], b.length);
            for (int i = 0; i < 4; ++i)
                file_[b.fileStart + b.fileSize - 8 + i] = static_cast<char>(crc >> (8 * i));
        }
        return file_;
    }

private:
    struct Block {
        size_t dataStart, fileData, length, fileStart, fileSize;
    };
    uint32_t get16(size_t at) const
    {
        return uint8_t(file_[at]) | uint32_t(uint8_t(file_[at + 1])) << 8;
    }
    uint32_t get32(size_t at) const { return get16(at) | get16(at + 2) << 16; }
    uint32_t get32d(size_t at) const
    {
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i)
            v = v << 8 | uint8_t(data_[at + size_t(i)]);
        return v;
    }
    size_t fileOffset(size_t at) const
    {
        for (const Block& b : blocks_)
            if (at >= b.dataStart && at < b.dataStart + b.length)
                return b.fileData + at - b.dataStart;
        return std::string::npos;
    }

    std::string file_;
    std::string data_;
    std::vector<Block> blocks_;
};

class RunSafety : public testing::Test {
protected:
    void SetUp() override
    {
        int st = -1;
        shellOut("samtools --version >/dev/null 2>&1", &st);
        if (st != 0)
            GTEST_SKIP() << "samtools not installed";
        dir_ = testutil::scratchDir("run_safety");
        const std::string ex = testutil::sourceDir() + "/example";
        for (const char* f : {"ref.fa", "ref.fa.fai", "reads.bam", "reads.bam.bai"})
            writeFile(dir_ + "/" + f, readFile(ex + "/" + f));
        ref_ = dir_ + "/ref.fa";
        in_ = dir_ + "/reads.bam";
        snapshot_ = snapshot();
    }
    void TearDown() override
    {
        if (!dir_.empty())
            shellOut("rm -rf " + testutil::quoted(dir_));
    }

    std::map<std::string, std::string> snapshot() const
    {
        std::map<std::string, std::string> s;
        for (const std::string& name : listDir(dir_))
            s[name] = readFile(dir_ + "/" + name);
        return s;
    }

    testutil::ProcessResult run(const std::vector<std::string>& args,
                                const std::function<void()>& beforeExec = nullptr,
                                const std::string& program = testutil::driverPath())
    {
        return runProcess(program, args, {}, beforeExec);
    }

    // driver -r ref -i in [extra] --algo ReadWriter out
    testutil::ProcessResult readWriter(const std::string& out,
                                       std::vector<std::string> extra = {"-t", "4"},
                                       const std::string& input = "")
    {
        std::vector<std::string> args = {"-r", ref_, "-i", input.empty() ? in_ : input};
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), {"--algo", "ReadWriter", out});
        return run(args);
    }

    std::string records(const std::string& bam)
    {
        return shellOut("samtools view " + testutil::quoted(bam) + " 2>&1");
    }

    std::string dir_, ref_, in_;
    std::map<std::string, std::string> snapshot_;
};

TEST_F(RunSafety, AnOutputThatIsAnInputIsRefusedBeforeAnythingIsWritten)
{
    ASSERT_EQ(symlink("reads.bam", (dir_ + "/link.bam").c_str()), 0);
    writeFile(dir_ + "/iv.bed", "chr20a\t0\t1000\n");
    writeFile(dir_ + "/calls.vcf.gz", "an earlier call set");
    snapshot_ = snapshot();
    struct Case {
        std::string output;
        std::vector<std::string> driverArgs, algoArgs;
        std::string message;
        std::string algo = "ReadWriter";
    };
    const std::string cwd = dir_;
    const Case cases[] = {
        {in_, {}, {}, "ReadWriter: output " + in_ + " is the input " + in_ + "\n"},
        {dir_ + "/./reads.bam", {}, {}, "is the input " + in_},
        {dir_ + "/link.bam", {}, {}, "is the input " + in_},
        {ref_, {}, {}, "ReadWriter: output " + ref_ + " is the reference " + ref_ + "\n"},
        {in_ + ".bai", {}, {}, "is the input index " + in_ + ".bai"},
        {ref_ + ".fai", {}, {}, "is the reference index " + ref_ + ".fai"},
        {dir_ + "/iv.bed", {"--interval", dir_ + "/iv.bed"}, {}, "is the interval file"},
        // Its index would be written over the input's.
        {dir_ + "/new.bam", {}, {"--cram_write_options", "output_index_file=" + in_ + ".bai"},
         "output " + in_ + ".bai is the input index"},
        // The callers and QualCal declare their outputs the same way.
        {in_, {}, {}, "Haplotyper: output " + in_ + " is the input " + in_ + "\n", "Haplotyper"},
        {dir_ + "/calls.vcf.gz", {}, {"--bam_output", ref_}, "is the reference " + ref_, "Haplotyper"},
        {dir_ + "/calls.vcf.gz", {}, {"--dbsnp", dir_ + "/calls.vcf.gz"}, "is the dbSNP file",
         "Haplotyper"},
        {in_ + ".bai", {}, {}, "QualCal: output " + in_ + ".bai is the input index", "QualCal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        std::vector<std::string> args = {"-r", ref_, "-i", in_, "-t", "2"};
        args.insert(args.end(), c.driverArgs.begin(), c.driverArgs.end());
        args.insert(args.end(), {"--algo", c.algo});
        args.insert(args.end(), c.algoArgs.begin(), c.algoArgs.end());
        args.push_back(c.output);
        const auto r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        EXPECT_TRUE(snapshot() == snapshot_) << testing::PrintToString(listDir(dir_));
    }
    // A relative spelling from another working directory.
    const auto r = run({"-r", "ref.fa", "-i", "reads.bam", "--algo", "ReadWriter", "./reads.bam"},
                       [cwd] { (void)!chdir(cwd.c_str()); });
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "ReadWriter: output ./reads.bam is the input reads.bam")) << r.err;
    EXPECT_TRUE(snapshot() == snapshot_);
}

TEST_F(RunSafety, TwoOutputsThatAreOneFileAreRefusedNamingBothAlgos)
{
    const std::string out = dir_ + "/out.bam";
    ASSERT_EQ(symlink("out.bam", (dir_ + "/to_out.bam").c_str()), 0); // dangling for now
    snapshot_ = snapshot();
    const std::vector<std::string> seconds = {dir_ + "/./out.bam", dir_ + "/to_out.bam",
                                              out + ".bai"};
    for (const std::string& second : seconds) {
        SCOPED_TRACE(second);
        const auto r = run({"-r", ref_, "-i", in_, "--algo", "ReadWriter", out, "--algo",
                            "ReadWriter", second});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, " of ReadWriter and output ")) << r.err;
        EXPECT_TRUE(contains(r.err, " of ReadWriter are the same file\n")) << r.err;
        EXPECT_TRUE(snapshot() == snapshot_) << testing::PrintToString(listDir(dir_));
    }
}

TEST_F(RunSafety, OutputsThatAreNotRegularFilesGetNoIndex)
{
    // A device: written in place, no index beside it, no part file left in
    // /dev or in the temporary directory.
    const std::string tmp = dir_ + "/tmp";
    mkdir(tmp.c_str(), 0700);
    auto r = runProcess(testutil::driverPath(),
                        {"-r", ref_, "-i", in_, "-t", "4", "--algo", "ReadWriter", "/dev/null"},
                        {{"TMPDIR", tmp}});
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st;
    EXPECT_NE(lstat("/dev/null.bai", &st), 0);
    EXPECT_TRUE(listDir(tmp).empty());

    // A pipe: a reader downstream gets the whole BAM.
    const std::string fifo = dir_ + "/pipe.bam";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string copy = dir_ + "/copy.bam";
    const pid_t reader = fork();
    if (reader == 0) {
        const int in = open(fifo.c_str(), O_RDONLY);
        const int out = open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        char buf[65536];
        ssize_t n;
        while ((n = read(in, buf, sizeof buf)) > 0)
            if (write(out, buf, size_t(n)) != n)
                _exit(1);
        _exit(0);
    }
    r = runProcess(testutil::driverPath(),
                   {"-r", ref_, "-i", in_, "-t", "4", "--algo", "ReadWriter", fifo},
                   {{"TMPDIR", tmp}});
    int st2 = 0;
    waitpid(reader, &st2, 0);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(records(copy), records(in_));
    EXPECT_NE(lstat((fifo + ".bai").c_str(), &st), 0);
    EXPECT_TRUE(listDir(tmp).empty());
}

TEST_F(RunSafety, AnOutputThatCannotBeCreatedIsNamed)
{
    const std::string out = dir_ + "/no/such/dir/out.bam";
    auto r = readWriter(out);
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(contains(r.err, "ReadWriter: Failed to create output file " + out +
                                    ": No such file or directory\n"))
        << r.err;
    EXPECT_FALSE(contains(r.err, "_-1")) << r.err;
    mkdir((dir_ + "/out.bam").c_str(), 0700);
    r = readWriter(dir_ + "/out.bam");
    EXPECT_TRUE(contains(r.err, "ReadWriter: Failed to create output file " + dir_ +
                                    "/out.bam: Is a directory\n"))
        << r.err;
}

TEST_F(RunSafety, CorruptInputRecordsEndTheRunNamingFileAndRead)
{
    // The input again, uncompressed so that fields can be patched in place,
    // with the index of the intact copy: the cursor goes where a stale or
    // hand-made index would send it.
    const std::string twin = dir_ + "/twin.bam";
    int st = -1;
    shellOut("samtools view -h -u -o " + testutil::quoted(twin) + " " + testutil::quoted(in_) + " && samtools index " + testutil::quoted(twin), &st);
    ASSERT_EQ(st, 0);
    const std::string original = readFile(twin);
    const int k = 3000; // a mapped read in the middle of chr20a
    struct Case {
        const char* what;
        size_t field; // offset in the record
        uint32_t value;
        std::string message; // %s: the read's name
    };
    StoredBgzf probe(original);
    const size_t rec = probe.record(k);
    const std::string name = probe.name(rec);
    const Case cases[] = {
        {"later position", 8, 90000, "is not sorted by coordinate: read "},
        {"earlier position", 8, 1000, "is not sorted by coordinate: read " + name},
        {"past the contig end", 8, 200000,
         "read " + name + " has position 200001 outside contig chr20a"},
        {"negative position", 8, uint32_t(-5), "read " + name + " has position -4 outside"},
        {"contig not in header", 4, 7, "read " + name + " has out of bound tid 7"},
        // 101M over 100 bases: a record samtools refuses to read.
        {"CIGAR longer than the read", 36 + name.size() + 1, 101u << 4,
         "read " + name + ": CIGAR and query sequence lengths differ"},
    };
    const std::string bad = dir_ + "/bad.bam";
    writeFile(bad + ".bai", readFile(twin + ".bai"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StoredBgzf f(original);
        f.set32(rec + c.field, c.value);
        writeFile(bad, f.bytes());
        const std::string out = dir_ + "/out.bam";
        const auto r = readWriter(out, {"-t", "4"}, bad);
        EXPECT_NE(r.status, 0);
        EXPECT_TRUE(contains(r.err, bad)) << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        struct stat s;
        EXPECT_NE(stat(out.c_str(), &s), 0);
    }
    // The intact twin reads in full.
    const std::string out = dir_ + "/twin_out.bam";
    const auto r = readWriter(out, {"-t", "4"}, twin);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(records(out), records(in_));
}

TEST_F(RunSafety, CutInputsAndStaleIndexesAreNamed)
{
    // Cut at a block boundary: every block reads, the end-of-file block is
    // missing; the index still points past the cut.
    const std::string data = readFile(in_);
    const std::vector<size_t> ends = blockEnds(data);
    const size_t half = ends[ends.size() / 2];
    const std::string cut = dir_ + "/cut.bam";
    writeFile(cut, data.substr(0, half));
    writeFile(cut + ".bai", readFile(in_ + ".bai"));
    auto r = readWriter(dir_ + "/out.bam", {"-t", "2"}, cut);
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(contains(r.err, "Warning: EOF marker is absent in " + cut +
                                    ". The input is probably truncated\n"))
        << r.err;
    EXPECT_TRUE(contains(r.err, "where its index " + cut + ".bai points; the index may be stale"))
        << r.err;

    // An index made for another file, older than the data.
    const std::string other = dir_ + "/other.bam";
    int st = -1;
    shellOut("samtools view -h -u -o " + testutil::quoted(other) + " " + testutil::quoted(in_) + " && samtools index " + testutil::quoted(other), &st);
    ASSERT_EQ(st, 0);
    const std::string stale = dir_ + "/stale.bam";
    writeFile(stale, data);
    writeFile(stale + ".bai", readFile(other + ".bai"));
    shellOut("touch -d 2020-01-01 " + testutil::quoted(stale) + ".bai");
    r = readWriter(dir_ + "/out.bam", {"-t", "2"}, stale);
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(contains(r.err, "Warning: the index file " + stale +
                                    ".bai is older than the data file " + stale + "\n"))
        << r.err;
    EXPECT_TRUE(contains(r.err, "the index may be stale")) << r.err;

    // An index that is there but cannot be read is reported as such, not as
    // the other name that does not exist.
    const std::string x = dir_ + "/x.bam";
    writeFile(x, data);
    mkdir((x + ".bai").c_str(), 0700);
    r = readWriter(dir_ + "/out.bam", {"-t", "2"}, x);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "Failed to read index file " + x + ".bai: Is a directory\n"))
        << r.err;
    EXPECT_FALSE(contains(r.err, dir_ + "/x.bai")) << r.err;
}

// A reference cut short under an intact .fai: every window past the cut
// fails its read and is skipped, so no output may pass for complete.
TEST_F(RunSafety, AReferenceShorterThanItsIndexFailsTheRun)
{
    const std::string cut = dir_ + "/cut.fa";
    const std::string ref = readFile(ref_);
    writeFile(cut, ref.substr(0, ref.size() / 2));
    writeFile(cut + ".fai", readFile(ref_ + ".fai"));
    snapshot_ = snapshot();
    const std::vector<std::vector<std::string>> algos = {
        {"Haplotyper", dir_ + "/out.vcf.gz"},
        {"MeanQualityByCycle", dir_ + "/mq.txt"},
    };
    for (const std::vector<std::string>& algo : algos) {
        SCOPED_TRACE(algo[0]);
        std::vector<std::string> args = {"-r", cut, "-i", in_, "-t", "4", "--algo"};
        args.insert(args.end(), algo.begin(), algo.end());
        auto r = run(args);
        EXPECT_NE(r.status, 0);
        EXPECT_TRUE(contains(r.err, "in FASTA file " + cut)) << r.err;
        EXPECT_TRUE(contains(r.err, "Failed to read reference " + cut)) << r.err;
        EXPECT_TRUE(snapshot() == snapshot_) << testing::PrintToString(listDir(dir_));
    }
}

TEST_F(RunSafety, ACutInsideTheUnplacedTailIsAnErrorNotALoss)
{
    // The last data block holds only unplaced reads: cut off, every block
    // left reads whole and only the index's count tells what is missing.
    const std::string data = readFile(in_);
    const std::vector<size_t> ends = blockEnds(data);
    ASSERT_GE(ends.size(), 3u);
    auto unplaced = [](const std::string& bam) {
        return std::stoul(shellOut("samtools view " + testutil::quoted(bam) +
                                   " 2>/dev/null | awk '$3 == \"*\"' | wc -l"));
    };
    auto placed = [](const std::string& bam) {
        return shellOut("samtools view " + testutil::quoted(bam) + " 2>/dev/null | awk '$3 != \"*\"'");
    };
    const unsigned long all = unplaced(in_);
    struct Case {
        const char* what;
        size_t length; // bytes kept
        const char* threads;
        bool fails;
    };
    const Case cases[] = {
        {"last data block cut off, one thread", ends[ends.size() - 3], "1", true},
        {"last data block cut off, eight threads", ends[ends.size() - 3], "8", true},
        {"only the end-of-file block cut off", ends[ends.size() - 2], "4", false},
    };
    const std::string cut = dir_ + "/cut.bam", out = dir_ + "/out.bam";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(cut, data.substr(0, c.length));
        writeFile(cut + ".bai", readFile(in_ + ".bai"));
        snapshot_ = snapshot();
        const unsigned long kept = unplaced(cut);
        ASSERT_EQ(placed(cut), placed(in_));
        const auto r = readWriter(out, {"-t", c.threads}, cut);
        EXPECT_TRUE(contains(r.err, "Warning: EOF marker is absent in " + cut)) << r.err;
        if (!c.fails) {
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(kept, all);
            EXPECT_EQ(records(out), records(in_));
            continue;
        }
        ASSERT_GT(kept, 0u);
        ASSERT_LT(kept, all);
        EXPECT_NE(r.status, 0);
        EXPECT_TRUE(contains(r.err, "Failed to read " + cut + ": the file ends after " +
                                        std::to_string(kept) + " of the " + std::to_string(all) +
                                        " unplaced reads its index " + cut +
                                        ".bai lists; it is probably truncated\n"))
            << r.err;
        EXPECT_TRUE(snapshot() == snapshot_) << testing::PrintToString(listDir(dir_));
    }
}

TEST_F(RunSafety, AMissingIndexIsSoughtUnderEveryNameAndAllAreNamed)
{
    struct Case {
        const char* input;
        std::string indexes; // the names tried, as the message lists them
    };
    const Case cases[] = {
        {"bare.bam", dir_ + "/bare.bam.bai or " + dir_ + "/bare.bai"},
        {"bare.data", dir_ + "/bare.data.bai"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        const std::string input = dir_ + "/" + c.input;
        writeFile(input, readFile(in_));
        snapshot_ = snapshot();
        const auto r = readWriter(dir_ + "/out.bam", {"-t", "2"}, input);
        EXPECT_NE(r.status, 0);
        EXPECT_TRUE(contains(r.err, "Error: Failed to load index file " + c.indexes +
                                        ", No such file or directory"))
            << r.err;
        EXPECT_TRUE(snapshot() == snapshot_) << testing::PrintToString(listDir(dir_));
        unlink(input.c_str());
    }
}

TEST_F(RunSafety, IntervalMistakesAreNamed)
{
    writeFile(dir_ + "/two.bed", "chr20a\t100\n");
    writeFile(dir_ + "/empty.bed", "");
    struct Case {
        std::string interval;
        std::string message;
    };
    const Case cases[] = {
        {dir_ + "/two.bed",
         "Error: Failed to parse line 1\nError: Failed to load BED file " + dir_ + "/two.bed\n"},
        {dir_ + "/missing.bed",
         "Failed to open interval file " + dir_ + "/missing.bed: No such file or directory\n"},
        {"chrQ:1-100", "contigs that are not in the contig list: chrQ\n"},
        {dir_ + "/empty.bed", "No interval of the interval list lies on a contig of the run\n"},
    };
    snapshot_ = snapshot();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.interval);
        const auto r = readWriter(dir_ + "/out.bam", {"-t", "2", "--interval", c.interval});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        // Nothing that looks like an output, not even an empty one.
        EXPECT_TRUE(snapshot() == snapshot_) << testing::PrintToString(listDir(dir_));
    }
}

TEST_F(RunSafety, WalkSetUpFailureWithCompressedOutputsEnds)
{
    // Callers open their bgzipped outputs in init; a failure found after
    // that, while building the walk, must still end the run.
    writeFile(dir_ + "/zero.bed", "chr20a\t100\t100\n");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"--interval", dir_ + "/zero.bed", "--algo", "Haplotyper", dir_ + "/h.vcf.gz"},
         "No interval of the interval list lies on a contig of the run\n"},
        {{"--interval", "chr20a:101-150", "--interval_padding", "-30", "--algo", "Genotyper",
          dir_ + "/g.vcf.gz"},
         "No interval of the interval list lies on a contig of the run\n"},
        {{"--shard", "chr20a:1-100,chr20a:201-300", "--algo", "Haplotyper", "--emit_mode", "gvcf",
          dir_ + "/h.g.vcf.gz"},
         "Discontinuity between shard chr20a:1-100 and chr20a:201-300\n"},
    };
    snapshot_ = snapshot();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        std::vector<std::string> args = {"-t", "4", "-r", ref_, "-i", in_};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // A hang shows as death by SIGALRM instead of a stuck suite.
        const auto r = run(args, [] { alarm(60); });
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        EXPECT_TRUE(snapshot() == snapshot_) << testing::PrintToString(listDir(dir_));
    }
}

TEST_F(RunSafety, PartFilesNeverReplaceOrFollowFilesOfOthers)
{
    // Files where the parts of out.bam used to be named: a link to a file
    // of someone else's and a file of the user's.
    writeFile(dir_ + "/victim", "precious");
    ASSERT_EQ(symlink((dir_ + "/victim").c_str(), (dir_ + "/out.bam_0").c_str()), 0);
    writeFile(dir_ + "/out.bam_1", "mine");
    writeFile(dir_ + "/out.bam_-1", "mine too");
    snapshot_ = snapshot();
    const auto r = readWriter(dir_ + "/out.bam", {"-t", "4", "--traverse_param", "20000/1000"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(records(dir_ + "/out.bam"), records(in_));
    auto now = snapshot();
    now.erase("out.bam");
    now.erase("out.bam.bai");
    EXPECT_TRUE(now == snapshot_) << testing::PrintToString(listDir(dir_));
    struct stat st;
    ASSERT_EQ(lstat((dir_ + "/out.bam_0").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(RunSafety, AFailedRunLeavesThePreviousOutputAsItWas)
{
    const std::string out = dir_ + "/out.bam";
    auto r = readWriter(out);
    ASSERT_EQ(r.status, 0) << r.err;
    // The output of an earlier run, with its index: what a failure must
    // leave alone.
    snapshot_ = snapshot();
    const std::string marker = dir_ + "/marker";
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::function<void()> beforeExec;
        std::string message;
    };
    const Case cases[] = {
        // The disk fills up: writes fail as on a full file system.
        {"write error",
         {"-r", ref_, "-i", in_, "-t", "4", "--algo", "ReadWriter", out},
         [] {
             signal(SIGXFSZ, SIG_IGN);
             struct rlimit lim = {200000, 200000};
             setrlimit(RLIMIT_FSIZE, &lim);
         },
         "File too large"},
        // Only the end-of-file block does not fit: the error comes from the
        // writer's close, after every record went out.
        {"write error at close",
         {"-r", ref_, "-i", in_, "-t", "4", "--algo", "ReadWriter", out},
         [full = std::filesystem::file_size(out)] {
             signal(SIGXFSZ, SIG_IGN);
             struct rlimit lim = {static_cast<rlim_t>(full - 1), static_cast<rlim_t>(full - 1)};
             setrlimit(RLIMIT_FSIZE, &lim);
         },
         "File too large"},
        {"failing walker",
         {"-r", ref_, "-i", in_, "-t", "4", "--algo", "ReadWriter", out, "--algo", "Stall",
          "--throw", marker},
         nullptr, "Stall: failing as asked"},
        // Not one of our exceptions: still a message, not an abort.
        {"failed allocation in a walker",
         {"-r", ref_, "-i", in_, "-t", "4", "--algo", "ReadWriter", out, "--algo", "Stall",
          "--throw-oom", marker},
         nullptr, "Error: out of memory"},
        {"second algo refused at init",
         {"-r", ref_, "-i", in_, "-t", "4", "--algo", "ReadWriter", out, "--algo", "ReadWriter",
          "--output_format", "sam", dir_ + "/other.sam"},
         nullptr, "Invalid output_format sam"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        r = run(c.args, c.beforeExec, testutil::testAlgosDriverPath());
        EXPECT_NE(r.status, 0);
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        unlink(marker.c_str());
        EXPECT_TRUE(snapshot() == snapshot_) << testing::PrintToString(listDir(dir_));
    }
}

TEST_F(RunSafety, SignalsLeaveThePreviousOutputAsItWas)
{
    const std::string out = dir_ + "/out.bam";
    auto r = readWriter(out);
    ASSERT_EQ(r.status, 0) << r.err;
    snapshot_ = snapshot();
    const std::string marker = dir_ + "/marker";
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        const std::string err = dir_ + ".err";
        const pid_t pid = fork();
        if (pid == 0) {
            const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(e, 2);
            // A suite started in the background by a shell inherits SIGINT
            // ignored, and an ignored signal never reaches the driver.
            signal(sig, SIG_DFL);
            const std::string p = testutil::testAlgosDriverPath();
            const char* argv[] = {p.c_str(), "-r", ref_.c_str(), "-i", in_.c_str(), "-t", "4",
                                  "--algo", "ReadWriter", out.c_str(), "--algo", "Stall",
                                  marker.c_str(), nullptr};
            execv(p.c_str(), const_cast<char**>(argv));
            _exit(121);
        }
        // The Stall algo holds the walk once ReadWriter's files are open.
        struct stat st;
        for (int i = 0; i < 300 && stat(marker.c_str(), &st) != 0; ++i)
            usleep(50000);
        ASSERT_EQ(stat(marker.c_str(), &st), 0);
        EXPECT_GT(listDir(dir_).size(), snapshot_.size() + 1); // temporaries exist
        kill(pid, sig);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
        EXPECT_TRUE(contains(readFile(err), "temporary files removed")) << readFile(err);
        unlink(err.c_str());
        unlink(marker.c_str());
        EXPECT_TRUE(snapshot() == snapshot_) << testing::PrintToString(listDir(dir_));
    }
}

TEST_F(RunSafety, CredentialsInPathsNeverReachMessages)
{
    // Nothing listens on port 9 of the loopback: every open fails.
    const std::string url = "http://user:secret@127.0.0.1:9/x.bam?X-Amz-Signature=sig123";
    const std::vector<std::vector<std::string>> runs = {
        {"-r", ref_, "-i", url, "--algo", "ReadWriter", dir_ + "/o.bam"},
        {"-r", url, "--algo", "ReadWriter", dir_ + "/o.bam"},
        {"-r", ref_, "-i", in_, "--interval", url, "--algo", "ReadWriter", dir_ + "/o.bam"},
    };
    for (const auto& args : runs) {
        const auto r = run(args);
        EXPECT_NE(r.status, 0);
        EXPECT_TRUE(contains(r.err, "Failed to")) << r.err;
        EXPECT_FALSE(contains(r.err, "secret")) << r.err;
        EXPECT_FALSE(contains(r.err, "sig123")) << r.err;
    }
}

// Remote inputs that open but whose index, table or contigs fail: the
// messages naming them never show the URL's password.
TEST_F(RunSafety, CredentialsInRemoteInputsNeverReachMessages)
{
    loopback::PyServer server(dir_ + "/srv");
    const std::string head = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    server.addFile("noidx.vcf", head); // no .idx beside it
    server.addFile("other.vcf", "##fileformat=VCFv4.2\n##contig=<ID=chrZZ,length=100>\n" + head.substr(head.find("#CHROM")) +
                                    "chrZZ\t10\t.\tA\tC\t.\tPASS\t.\n");
    int st = -1;
    shellOut("cd " + testutil::quoted(server.root()) +
                 " && bgzip -c other.vcf > notbi.vcf.gz && bgzip -c other.vcf > other.vcf.gz && tabix -p vcf other.vcf.gz",
             &st);
    ASSERT_EQ(st, 0);
    const std::string base = "http://user:secret@127.0.0.1:" + std::to_string(server.port()) + "/";
    const std::string out = dir_ + "/o.vcf";
    struct Case {
        const char* what;
        std::vector<std::string> args;
    };
    const std::vector<Case> cases = {
        {"plain VCF without .idx", {"-r", ref_, "-i", in_, "--algo", "Haplotyper", "-d", base + "noidx.vcf", out}},
        {"bgzipped VCF without .tbi", {"-r", ref_, "-i", in_, "--algo", "Haplotyper", "-d", base + "notbi.vcf.gz", out}},
        {"VCF on other contigs", {"-r", ref_, "-i", in_, "--algo", "Haplotyper", "-d", base + "other.vcf.gz", out}},
        {"QualCal table that does not load",
         {"-r", ref_, "-i", in_, "-q", base + "missing.txt", "--algo", "ReadWriter", dir_ + "/o.bam"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = run(c.args);
        EXPECT_TRUE(contains(r.err, "127.0.0.1")) << r.err; // the message names the input
        EXPECT_FALSE(contains(r.err, "secret")) << r.err;
        EXPECT_FALSE(contains(r.out, "secret")) << r.out;
    }
}

TEST_F(RunSafety, AThreadThatCannotStartIsAClearError)
{
    // The eighth thread cannot start. ld.so splits LD_PRELOAD at spaces, so
    // the library goes by name and its folder (which may hold them) is
    // searched through LD_LIBRARY_PATH.
    const std::string lib = testutil::kFailThreadsPreloadPath;
    const std::string libDir = lib.substr(0, lib.rfind('/')), libName = lib.substr(lib.rfind('/') + 1);
    const auto r = run({"-r", ref_, "-i", in_, "-t", "16", "--algo", "ReadWriter",
                        dir_ + "/out.bam"},
                       [&] {
                           setenv("LD_LIBRARY_PATH", libDir.c_str(), 1);
                           setenv("LD_PRELOAD", libName.c_str(), 1);
                           setenv("FAIL_THREADS_AFTER", "7", 1);
                           // Sanitized builds: the preload comes before their runtime.
                           const char* asan = getenv("ASAN_OPTIONS");
                           const std::string opts = std::string(asan ? asan : "") +
                                                    ":verify_asan_link_order=0";
                           setenv("ASAN_OPTIONS", opts.c_str(), 1);
                       });
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(r.err, "Failed to start thread ")) << r.err;
    EXPECT_TRUE(snapshot() == snapshot_) << testing::PrintToString(listDir(dir_));
}

} // namespace
