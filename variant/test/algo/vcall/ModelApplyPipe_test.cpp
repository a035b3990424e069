// The pipe that feeds a caller's growing output to the model applier: what
// the pump forwards and when it stops, and how failures of either side end
// the run instead of hanging it.
#include "algo/vcall/ModelApplyPipe.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "algo/vmodel/model_file.h"
#include "algo/vmodel/model_test_util.h"
#include "base/Exception.h"
#include "base/coop.h"
#include "driver/run_process.h"
#include "readdata/scratch.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;

// Deterministic text of n bytes.
std::string bytes(size_t n, unsigned seed)
{
    // A linear congruential generator whose unsigned state wraps modulo 2^32, so a given n and
    // seed give the same text on each run. Letters come from the bits above 16, as the low bits of
    // such a generator repeat with short periods. Seed 0 first becomes 12345, whose upper bits are
    // 0, so the text starts with 'a'.
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1103515245u + 12345u;
        s[i] = static_cast<char>('a' + (seed >> 16) % 26);
    }
    return s;
}

void append(const std::string& path, const std::string& text)
{
    // The stream is closed on return, so the text has reached the file by then and a pipe
    // following it can read it. Append mode also creates a missing file, which an empty text
    // relies on.
    std::ofstream out(path, std::ios::app | std::ios::binary);
    out << text;
}

// What a fake applier saw.
struct Seen {
    std::string input;
    std::string text;
    // Stays false unless the applier drained its input and was then told that the pump had
    // completed.
    bool complete = false;
};

// Reads the whole stream of the descriptor the name gives, as the real
// applier would, and closes it.
void readAll(const std::string& input, Seen& seen)
{
    seen.input = input;
    // Skips the leading '&'; atoi stops at the first non-digit, so "&7.gz" gives 7.
    const int fd = std::atoi(input.c_str() + 1);
    char buf[4096];
    // A read of 0 at the end of the stream and a failed read of -1 both end the loop.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        seen.text.append(buf, static_cast<size_t>(n));
    ::close(fd);
}

class ModelApplyPipeTest : public testing::Test {
protected:
    void SetUp() override
    {
        for (int i = 0; i < 2; i++)
            pool.addThread();
        output = dir.file("calls.vcf");
        // The followed file has to exist before start: a missing one is reported as an error by
        // stop.
        append(output, "");
    }
    void TearDown() override { pool.shutdown(); }

    // The applier keeps a reference to seen, so the caller must declare seen before the pipe and
    // let it outlive the pipe. outputPath is not opened here; the file to follow is given to
    // start.
    std::unique_ptr<ModelApplyPipe> pipe(const std::string& outputPath, Seen& seen)
    {
        auto p = std::make_unique<ModelApplyPipe>(outputPath, dir.file("applied.vcf"), dir.file("m.model"), "Algo");
        p->setApplier([&seen](const std::string& input, thread_coop&, const std::function<bool()>& pumpCompleted) {
            readAll(input, seen);
            // Asked only after the stream has been drained, since an applier that asks early gets
            // false.
            seen.complete = pumpCompleted();
        });
        return p;
    }

    // stop's message, "" when it succeeds.
    static std::string stopError(ModelApplyPipe& p)
    {
        // Only RuntimeError and types derived from it are turned into text; another exception
        // escapes and fails the test.
        try {
            p.stop();
        } catch (const RuntimeError& e) {
            return e.what();
        }
        return "";
    }

    // Declared first and so destroyed last, after the pool that runs work on its files.
    ScratchDir dir{"model_apply_pipe"};
    thread_coop pool;
    std::string output;
};

TEST_F(ModelApplyPipeTest, ForwardsAGrowingFileWholeAndInOrder)
{
    Seen seen;
    auto p = pipe(output, seen);
    p->start(pool, output);
    std::string written;
    for (unsigned piece = 0; piece < 6; piece++) {
        // Sizes grow from 1000 to 40595 bytes, and each piece has its own seed, so lost, repeated
        // or swapped pieces change the text.
        const std::string text = bytes(1000 + 7919 * piece, piece);
        append(output, text);
        written += text;
        std::this_thread::sleep_for(25ms); // the pump finds the end of the file between pieces
    }
    // Far more than a socket holds, written just before the end signal:
    // still unread when it arrives.
    const std::string last = bytes(3 << 20, 99);
    append(output, last);
    written += last;
    EXPECT_EQ(stopError(*p), "");
    EXPECT_EQ(seen.text.size(), written.size());
    // Compared as a bool so that a mismatch does not print megabytes of text.
    EXPECT_TRUE(seen.text == written);
    EXPECT_TRUE(seen.complete);
}

TEST_F(ModelApplyPipeTest, InputNameTellsTheApplierWhetherToDecodeBgzf)
{
    // Only a final ".gz" counts: "gz" lacks the dot and "calls.gz.vcf" has it in the middle. The
    // followed file is calls.vcf in each case, so the suffix can only come from the constructor's
    // path.
    for (const auto& [path, gz] : {std::pair<std::string, bool>{"calls.vcf.gz", true}, {"calls.vcf", false},
                                   {"gz", false}, {"calls.gz.vcf", false}}) {
        Seen seen;
        auto p = pipe(dir.file(path), seen);
        p->start(pool, output);
        EXPECT_EQ(stopError(*p), "");
        ASSERT_GT(seen.input.size(), 1u);
        EXPECT_EQ(seen.input[0], '&');
        EXPECT_EQ(seen.input.size() > 3 && seen.input.ends_with(".gz"), gz) << path << " " << seen.input;
    }
}

TEST_F(ModelApplyPipeTest, ApplierFailuresEndTheRunWithTheirMessage)
{
    struct Case {
        const char* name;
        // The applier owns the descriptor in its input name, so each one here closes it before it
        // ends.
        ModelApplyPipe::Applier applier;
        std::string error;
    };
    const Case cases[] = {
        {"throws at once",
         [](const std::string& input, thread_coop&, const std::function<bool()>&) {
             ::close(std::atoi(input.c_str() + 1));
             throw RuntimeError("Algo: Failed to load model");
         },
         "Algo: Failed to load model"},
        {"throws midway",
         [](const std::string& input, thread_coop&, const std::function<bool()>&) {
             char buf[100];
             const int fd = std::atoi(input.c_str() + 1);
             // The file already holds 1000 bytes when the pipe starts, enough to fill this read.
             EXPECT_EQ(::read(fd, buf, sizeof buf), 100);
             ::close(fd);
             throw InvalidArgument("Algo: Corrupted vcf input");
         },
         "Algo: Corrupted vcf input"},
        {"returns before the end",
         [](const std::string& input, thread_coop&, const std::function<bool()>& pumpCompleted) {
             ::close(std::atoi(input.c_str() + 1));
             // stop has not been called yet, so the pump is still following the file. Returning
             // normally at this point counts as a failure, with a message made by the pipe itself.
             EXPECT_FALSE(pumpCompleted());
         },
         "Algo: the model applier stopped reading its input"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One file per case, so no case reads what an earlier one appended.
        const std::string path = dir.file(std::string("o") + c.name + ".vcf");
        append(path, bytes(1000, 1));
        ModelApplyPipe p(path, dir.file("a.vcf"), dir.file("m.model"), "Algo");
        p.setApplier(c.applier);
        p.start(pool, path);
        // Gives the applier time to be gone before the large write below.
        std::this_thread::sleep_for(20ms);
        // The caller keeps writing more than the socket holds after the
        // applier has gone: the pump must not block on it.
        append(path, bytes(4 << 20, 2));
        EXPECT_EQ(stopError(p), c.error);
    }
}

TEST_F(ModelApplyPipeTest, TheFollowedFileMustBeReadable)
{
    Seen seen;
    {
        auto p = pipe(output, seen);
        p->start(pool, dir.file("missing.vcf"));
        // The failure surfaces at stop; start itself must not throw, as nothing here would catch
        // it.
        EXPECT_EQ(stopError(*p), "Algo: Failed to open " + dir.file("missing.vcf") + ": No such file or directory");
        EXPECT_FALSE(seen.complete);
    }
    {
        Seen other;
        auto p = pipe(output, other);
        // A directory can be opened for reading, so this reaches the error of the read and not
        // that of the open.
        p->start(pool, dir.path());
        EXPECT_EQ(stopError(*p), "Algo: Failed to read " + dir.path() + ": Is a directory");
        EXPECT_FALSE(other.complete);
    }
}

TEST_F(ModelApplyPipeTest, APipeNeverStoppedEndsWithoutKeepingTheOutput)
{
    // Outlives the block, because the applier may write to it until the pipe's destructor has
    // finished.
    Seen seen;
    {
        auto p = pipe(output, seen);
        p->start(pool, output);
        append(output, bytes(5000, 3));
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(seen.complete);
}

// The real applier behind the pipe: the records of the followed file
// scored into the apply path, or nothing there when it fails.
class ModelApplyPipeStreamerTest : public ModelApplyPipeTest {
protected:
    void SetUp() override
    {
        ModelApplyPipeTest::SetUp();
        testutil::useRepositoryModelKeys();
        unsetenv("dbgloc");
        // Both models score on QUAL alone, and algo_name equals the name the tests pass to the
        // pipe.
        nlohmann::json doc = {{"model_ID", ""},
                              {"algo_name", "Dravolin"},
                              {"algo_param", ""},
                              {"model_version", 20220301},
                              {"SNP_features", {"QUAL"}},
                              {"INDEL_features", {"QUAL"}},
                              {"SNP_model", modeltest::qualBooster({0, 1, 2, 3})},
                              {"INDEL_model", modeltest::qualBooster({0, 2, 1, 3})}};
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs without its
        // model.
        ASSERT_TRUE(writeModelFile(dir.file("m.model"), "##model\n", doc.dump()));
    }

    std::string applied() const { return dir.file("applied.vcf"); }

    static constexpr const char* kHeader = "##fileformat=VCFv4.2\n"
                                           "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                                           "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS\n";
};

TEST_F(ModelApplyPipeStreamerTest, ScoresTheRecordsAsTheyArrive)
{
    ModelApplyPipe p(output, applied(), dir.file("m.model"), "Dravolin");
    p.start(pool, output);
    append(output, kHeader);
    // The pauses let the header and each record arrive as separate pieces.
    std::this_thread::sleep_for(20ms);
    append(output, "c1\t100\t.\tA\tC\t5\tPASS\t.\tGT\t0/1\n");
    std::this_thread::sleep_for(20ms);
    append(output, "c1\t200\t.\tA\tC\t25\tPASS\t.\tGT\t0/1\n");
    // Must come before the output is read: the file is only complete once stop has succeeded.
    ASSERT_EQ(stopError(p), "");
    const std::string text = testutil::readFile(applied());
    // QUAL 5 is rejected with probability 1.00 and keeps its genotype, while QUAL 25 passes with
    // 0.00 and goes from 0/1 to 1/1. QUAL is rewritten with two decimals.
    EXPECT_NE(text.find("c1\t100\t.\tA\tC\t5.00\tMLrejected\tML_PROB=1.00\tGT\t0/1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("c1\t200\t.\tA\tC\t25.00\tPASS\tML_PROB=0.00\tGT\t1/1\n"), std::string::npos) << text;
}

TEST_F(ModelApplyPipeStreamerTest, AFailingApplierLeavesNoOutput)
{
    struct Case {
        const char* name;
        std::string text;
        std::string model;
        std::string error;
    };
    const std::string corrupt = dir.file("corrupt.model");
    spit(corrupt, "not a model");
    const Case cases[] = {
        {"malformed record", std::string(kHeader) + "c1\tx\t.\tA\tC\t5\tPASS\t.\tGT\t0/1\n", dir.file("m.model"),
         "Dravolin: Corrupted vcf input"},
        {"corrupt model", kHeader, corrupt, "Dravolin: Failed to load model file " + corrupt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(std::string(c.name) + ".vcf");
        append(path, "");
        ModelApplyPipe p(path, applied(), c.model, "Dravolin");
        p.start(pool, path);
        append(path, c.text);
        const std::string error = stopError(p);
        // A substring search, so the applier may add detail around the expected text.
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        // Both cases share the apply path, so a file left by the first would also fail the second.
        EXPECT_NE(access(applied().c_str(), F_OK), 0);
    }
}

} // namespace
