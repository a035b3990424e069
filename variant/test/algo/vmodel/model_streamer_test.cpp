// Scoring a VCF stream: the same records whatever the ring's depth, the
// windows it skips, the inputs it refuses, and errors raised while windows
// are in flight.
#include "algo/vmodel/DNAModelApply.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "algo/vmodel/model_file.h"
#include "algo/vmodel/model_test_util.h"
#include "base/Exception.h"
#include "base/coop.h"
#include "driver/run_process.h"
#include "readdata/scratch.h"
#include "test_util.h"

namespace {

using testing::HasSubstr;

// Feeds VCF text through DNAModelApply::Streamer and checks what comes out, either the output file
// or the message of the error. The fixture first writes a model whose one feature is QUAL and
// starts three pool threads. A test then joins kHeader and record() lines into an input, and
// stream() or failure() builds a Streamer on it and calls run() with a ring depth. The descriptor
// test builds its Streamers directly, since it passes an open descriptor and a path that does not
// exist.
const std::string kAlgo = "DNAModelApply";
const std::string kHeader = "##fileformat=VCFv4.2\n"
                            "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
                            "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                            "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS\n";

std::string record(const std::string& contig, uint64_t pos, const std::string& ref, int qual,
                   const std::string& gt = "0/1")
{
    // The ALT follows from the REF's length: one base gives a SNP to C, a longer REF a deletion
    // down to A. A longer REF therefore has to start with A, and a single base must not be C.
    return contig + "\t" + std::to_string(pos) + "\t.\t" + ref + "\t" + (ref.size() > 1 ? "A" : "C") + "\t" +
           std::to_string(qual) + "\tPASS\tDP=7\tGT\t" + gt + "\n";
}

class StreamerTest : public testing::Test {
protected:
    void SetUp() override
    {
        testutil::useRepositoryModelKeys();
        unsetenv("dbgloc");
        // The two boosters differ in the middle bands, so a record scored with the wrong one
        // shows: QUAL 15 is class 1 for a SNP and class 2 for an indel.
        nlohmann::json doc = {{"model_ID", ""},
                              {"algo_name", "Haplotyper"},
                              {"algo_param", ""},
                              {"model_version", 20220301},
                              {"SNP_features", {"QUAL"}},
                              {"INDEL_features", {"QUAL"}},
                              {"SNP_model", modeltest::qualBooster({0, 1, 2, 3})},
                              {"INDEL_model", modeltest::qualBooster({0, 2, 1, 3})}};
        model = dir.file("q.model");
        ASSERT_TRUE(writeModelFile(model, "##Created on 2022-03-01 by Quorvane Inc\n", doc.dump()));
        for (int i = 0; i < 3; i++)
            pool.addThread();
    }
    // The threads are stopped here, before the fixture's members are destroyed.
    void TearDown() override { pool.shutdown(); }

    std::string input(const std::string& text)
    {
        // One counter numbers inputs and outputs alike, so a test can stream many texts without
        // one run writing over another's file.
        const std::string path = dir.file("in" + std::to_string(count++) + ".vcf");
        spit(path, text);
        return path;
    }

    // The output of one run on the input text; windows scored into *windows.
    std::string stream(const std::string& text, int depth, size_t* windows = nullptr)
    {
        const std::string out = dir.file("out" + std::to_string(count++) + ".vcf");
        {
            // The inner block destroys the streamer before the output is read back, so anything
            // its destructor still writes is in the file by then.
            DNAModelApply::Streamer s(input(text), out, model, kAlgo, "");
            s.run(pool, depth);
            if (windows)
                *windows = s.windowsScored();
        }
        return testutil::readFile(out);
    }

    // The message of the run's error, "" when it succeeds.
    std::string failure(const std::string& text, int depth = 8)
    {
        const std::string out = dir.file("out" + std::to_string(count++) + ".vcf");
        try {
            // Construction and run share the try block, so an error counts wherever it is raised.
            // Unwinding has destroyed the streamer by the time the handler looks for the output.
            DNAModelApply::Streamer s(input(text), out, model, kAlgo, "");
            s.run(pool, depth);
        } catch (const Exception& e) {
            EXPECT_NE(access(out.c_str(), F_OK), 0) << "a failed run leaves no output";
            return e.what();
        }
        // A run that wrongly succeeds fails the caller's test too, since an empty text contains
        // none of the expected messages.
        return "";
    }

    // Declared before the pool and so destroyed after it: the directory outlives the threads'
    // owner.
    ScratchDir dir{"model_streamer"};
    std::string model;
    thread_coop pool;
    int count = 0;
};

std::vector<std::string> dataLines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#')
            out.push_back(line);
    return out;
}

TEST_F(StreamerTest, EveryRecordOnceInInputOrderAtAnyDepth)
{
    // Dense records on two contigs, a deletion longer than a window, header
    // lines among the data, records far from the contig's start.
    std::mt19937 rng(17);
    std::string text = kHeader;
    uint64_t pos = 1;
    for (int i = 0; i < 3000; i++) {
        // The step is 1 to 40, so positions strictly rise and none repeats. At about 20 bases a
        // step, record 500 lies near 10,000 and its 25,000 base REF reaches over many of the
        // records after it. QUAL runs from 0 to 39 and so falls into each of the model's four
        // bands.
        pos += 1 + rng() % 40;
        text += record("c1", pos, i == 500 ? std::string(25000, 'A') : "A", static_cast<int>(rng() % 40));
        if (i == 1000)
            text += "##late=header line\n#CHROM\tPOS\n";
    }
    for (uint64_t p : {1000000000ull, 1000000005ull, 1000020000ull})
        text += record("c2", p, "G", 25);
    // Depth 1 gives the reference output that the deeper rings must reproduce byte for byte.
    const std::string one = stream(text, 1);
    size_t windows = 0;
    EXPECT_EQ(stream(text, 64, &windows), one);
    EXPECT_EQ(stream(text, 3), one);
    // c1 spans 7 to 8 windows; c2 only the two that hold its records.
    EXPECT_LE(windows, 8u + 2u);

    std::vector<std::string> in = dataLines(text), out = dataLines(one);
    ASSERT_EQ(out.size(), in.size());
    for (size_t i = 0; i < in.size(); i++) {
        // Compares the text up to the second tab, which is CHROM and POS. Later columns may
        // change: QUAL is printed anew, INFO gains ML_PROB and GT is rewritten.
        EXPECT_EQ(out[i].substr(0, out[i].find('\t', out[i].find('\t') + 1)), in[i].substr(0, in[i].find('\t', in[i].find('\t') + 1)));
    }
    // QUAL 25 lies in the band from 20 to below 30, which the SNP booster gives class 2, so the
    // input's 0/1 comes out as 1/1.
    EXPECT_THAT(one, HasSubstr("c2\t1000000005\t.\tG\tC\t25.00\tPASS\tDP=7;ML_PROB=0.00\tGT\t1/1\n"));
    EXPECT_THAT(one, HasSubstr("##INFO=<ID=ML_PROB,"));
}

TEST_F(StreamerTest, AHeaderAloneWritesTheHeaderAlone)
{
    const std::string out = stream(kHeader, 4);
    EXPECT_TRUE(dataLines(out).empty());
    EXPECT_THAT(out, HasSubstr("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS\n"));
    EXPECT_THAT(out, HasSubstr("##FILTER=<ID=MLrejected,"));
}

TEST_F(StreamerTest, BadInputStopsTheRun)
{
    // Forty diploid records 3000 bases apart, from + 3000 to from + 120000, which surround the
    // faulty record with sound ones.
    auto many = [](uint64_t from) {
        std::string text;
        for (uint64_t i = 1; i <= 40; i++)
            text += record("c1", from + i * 3000, "A", 15);
        return text;
    };
    struct Case {
        const char* what;
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {"a line longer than a chunk", kHeader + record("c1", 10, "A", 5) + "c1\t20\t.\tA\tC\t5\tPASS\tDP=" +
                                           std::string(1100000, '7') + "\tGT\t0/1\n",
         "DNAModelApply: Very long line in vcf input"},
        {"no newline at the end", kHeader + record("c1", 10, "A", 5) + "c1\t20\t.\tA\tC\t5\tPASS\t.\tGT\t0/1",
         "DNAModelApply: Truncated vcf input"},
        {"a POS that is no number", kHeader + record("c1", 10, "A", 5) + "c1\tx\t.\tA\tC\t5\tPASS\t.\tGT\t0/1\n",
         "DNAModelApply: Corrupted vcf input"},
        {"a contig that comes back", kHeader + record("c1", 10, "A", 5) + record("c2", 10, "A", 5) +
                                         record("c1", 20, "A", 5),
         "DNAModelApply: unsorted input: contig c1 comes back after another contig"},
        {"a position going back", kHeader + record("c1", 30, "A", 5) + record("c1", 20, "A", 5),
         "DNAModelApply: unsorted input: c1:20 comes after c1:30"},
        {"no GT in the first record", kHeader + "c1\t10\t.\tA\tC\t5\tPASS\t.\tDP\t3\n",
         "DNAModelApply: missing GT annotation"},
        {"a ploidy that changes in a window", kHeader + many(0) + record("c1", 200000, "A", 5, "1") + many(200000),
         "DNAModelApply: Inconsistent ploidy at c1:200000"},
        {"no column line", "##fileformat=VCFv4.2\n", "DNAModelApply: Failed to load vcf header: incomplete"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_THAT(failure(c.text), HasSubstr(c.message));
    }
    // Every window of the stream in flight when one fails.
    std::string spread = kHeader;
    // Record 150 is the haploid one, at 150 * 5000 = 750000, with 150 more records behind it. The
    // same position must be reported whether one window or 64 may be in flight.
    for (int i = 1; i <= 300; i++)
        spread += record("c1", i * 5000, "A", 15, i == 150 ? "1" : "0/1");
    for (int depth : {1, 2, 64})
        EXPECT_THAT(failure(spread, depth), HasSubstr("Inconsistent ploidy at c1:750000"));
}

TEST_F(StreamerTest, ADescriptorIsReadToItsEndAndClosedOnce)
{
    const std::string path = input(kHeader + record("c1", 10, "A", 25) + record("c1", 20, "A", 5));
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    const std::string out = dir.file("fd.vcf");
    {
        // An ampersand and a number name an open descriptor in place of a path.
        DNAModelApply::Streamer s("&" + std::to_string(fd), out, model, kAlgo, "");
        s.run(pool, 2);
    }
    // Asked before readFile opens anything, because a new file could be given the same number and
    // make the descriptor look open.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(dataLines(testutil::readFile(out)).size(), 2u);

    try {
        DNAModelApply::Streamer s(dir.file("none.vcf"), out, model, kAlgo, "");
        // Reached only if the constructor accepts a missing file; the error is expected there,
        // before any call of run().
        ADD_FAILURE();
    } catch (const RuntimeError& e) {
        EXPECT_THAT(e.what(), HasSubstr("DNAModelApply: Failed to open vcf file " + dir.file("none.vcf") +
                                        ": No such file or directory"));
    }
}

} // namespace
