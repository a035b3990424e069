// LongReadSV through the real driver: its command line and messages, the
// signatures of small SAM fixtures made into indexed BAMs with samtools,
// and clustering them into candidates, the same whatever the thread count
// and shard size.
#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "driver/run_process.h"
#include "test_util.h"

using testutil::contains;
using testutil::readFile;
using testutil::runProcess;

namespace {

// A multiple of 60, so the last FASTA line of each contig is full and ends in a newline before the
// next header.
constexpr int kContigLength = 60000;

// The fields of a SAM line that differ between fixtures. bam() fills in the rest, such as mapping
// quality 60 and the read group.
struct Row {
    std::string name;
    int flag;
    std::string contig;
    int pos; // 1-based
    std::string cigar;
};

// Counts the read bases a CIGAR takes up, which the length of SEQ must equal. Deletions and hard
// clips add nothing: 1100S1000M1100S gives 3200 and 100M10H gives 100.
int queryLength(const std::string& cigar)
{
    int n = 0, len = 0;
    for (char c : cigar) {
        if (c >= '0' && c <= '9') {
            n = n * 10 + (c - '0');
            continue;
        }
        if (c == 'M' || c == 'I' || c == 'S' || c == '=' || c == 'X')
            len += n;
        // Reset after each operation, counted or not, so that a skipped length doesn't run into
        // the digits of the next one.
        n = 0;
    }
    return len;
}

// Holds one random reference of two contigs for all tests. Each test makes its own reads and
// output files in the shared directory, so file names must not clash between tests.
class LongReadSvRun : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new std::string(testutil::scratchDir("longreadsv"));
        std::mt19937 rng(24101);
        std::ostringstream fa;
        for (const char* name : {"1", "2"}) {
            fa << ">" << name << "\n";
            for (int i = 0; i < kContigLength; ++i) {
                fa << "ACGT"[rng() % 4];
                if (i % 60 == 59)
                    fa << "\n";
            }
        }
        spit(ref(), fa.str());
        testutil::shellOk("samtools faidx " + testutil::quoted(ref()));
    }
    static void TearDownTestSuite()
    {
        testutil::shellOut("rm -rf " + testutil::quoted(*dir_));
        delete dir_;
    }

    static std::string file(const std::string& name) { return *dir_ + "/" + name; }
    static std::string ref() { return file("ref.fa"); }
    static void spit(const std::string& path, const std::string& text)
    {
        FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr) << path;
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }

    // An indexed BAM of the rows, sorted by samtools.
    static std::string bam(const std::string& name, const std::vector<Row>& rows)
    {
        // The rows may come in any order, since the file is sorted afterwards. The bases are all
        // A: these fixtures carry their events in positions, flags and CIGARs, not in the
        // sequence.
        std::ostringstream sam;
        sam << "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:1\tLN:" << kContigLength << "\n@SQ\tSN:2\tLN:" << kContigLength
            << "\n@RG\tID:g\tSM:s\n";
        for (const Row& r : rows)
            sam << r.name << "\t" << r.flag << "\t" << r.contig << "\t" << r.pos << "\t60\t" << r.cigar
                << "\t*\t0\t0\t" << std::string(static_cast<size_t>(queryLength(r.cigar)), 'A') << "\t*\tRG:Z:g\n";
        const std::string samPath = file(name + ".sam"), bamPath = file(name + ".bam");
        spit(samPath, sam.str());
        testutil::shellOk("samtools sort -o " + testutil::quoted(bamPath) + " " + testutil::quoted(samPath) +
                          " 2>&1 && samtools index " + testutil::quoted(bamPath));
        return bamPath;
    }

    // Driver options must stand before --algo and algorithm options after it. The output file
    // belongs at the end of the second list, because it is a positional argument.
    static testutil::ProcessResult run(const std::vector<std::string>& driver, const std::vector<std::string>& algo)
    {
        std::vector<std::string> args = driver;
        args.insert(args.end(), {"--algo", "LongReadSV"});
        args.insert(args.end(), algo.begin(), algo.end());
        return runProcess(testutil::driverPath(), args);
    }

    // Stage 0 of reads into name.sig (and name.sig.align).
    static testutil::ProcessResult stage0(const std::string& reads, const std::string& name,
                                          std::vector<std::string> extra = {},
                                          std::vector<std::string> driver = {"-t", "1"})
    {
        // Appends to the caller's options, so a test can replace the default single thread with
        // its own thread count and shard setting and still get the shared reference.
        driver.insert(driver.end(), {"-r", ref(), "-i", reads});
        std::vector<std::string> algo = {"--stage", "0", "--signature", file(name + ".sig")};
        algo.insert(algo.end(), extra.begin(), extra.end());
        // Added after the extra options, so the output path stays last.
        algo.push_back(file(name + ".vcf"));
        return run(driver, algo);
    }

    inline static std::string* dir_ = nullptr;
};

TEST_F(LongReadSvRun, ConstructorMessages)
{
    const std::string reads = bam("plain", {{"a", 0, "1", 1001, "100M"}});
    const std::string out = file("msg.vcf"), sig = file("msg.sig"), cand = file("msg.cand");
    const std::vector<std::string> both = {"-r", ref(), "-i", reads};
    struct Case {
        const char* what;
        std::vector<std::string> driver, algo;
        std::string message;
    };
    // The cases using both have reference and reads, so they fail on the algorithm options alone;
    // the last three take away one or both inputs. Stage 0 needs a signature path, stage 1 both
    // paths and stage 2 a candidate path, while a debug run of all stages needs both.
    const Case cases[] = {
        {"unknown option", both, {"--no_such", "1", out}, "LongReadSV: unknown option"},
        {"missing output", both, {"--stage", "0", "--signature", sig}, "LongReadSV: missing output file"},
        {"stage 3", both, {"--stage", "3", out}, "LongReadSV: invaid stage"},
        {"stage -2", both, {"--stage", "-2", out}, "LongReadSV: invaid stage"},
        {"stage 0 without signature", both, {"--stage", "0", out}, "LongReadSV: missing candidate file"},
        {"stage 1 without signature", both, {"--stage", "1", "--candidate", cand, out},
         "LongReadSV: missing candidate file"},
        {"stage 1 without candidate", both, {"--stage", "1", "--signature", sig, out},
         "LongReadSV: missing candidate file"},
        {"stage 2 without candidate", both, {"--stage", "2", out}, "LongReadSV: missing candidate file"},
        {"all stages with debug, no stage files", both, {"--debug", "1", "--signature", sig, out},
         "LongReadSV: missing candidate file"},
        {"min_map_qual 256", both, {"--min_map_qual", "256", out}, "svcollect: invalid min_map_qual 256"},
        {"min_map_qual -1", both, {"--min_map_qual", "-1", out}, "svcollect: invalid min_map_qual -1"},
        {"a value that is no number", both, {"--min_sv_size", "ten", out}, "min_sv_size"},
        {"no reference", {"-i", reads}, {"--stage", "0", "--signature", sig, out}, "LongReadSV: Missing reference"},
        {"no reads", {"-r", ref()}, {"--stage", "0", "--signature", sig, out}, "LongReadSV: Missing bam input"},
        {"neither", {}, {"--stage", "0", "--signature", sig, out}, "LongReadSV: Missing reference and bam input"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each refusal ends with status 1, unlike the errors met later while a stage is working,
        // which end with 255 in the tests below.
        const auto r = run(c.driver, c.algo);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        // Signature columns are separated by tabs, so a file without a tab holds no signature.
        EXPECT_FALSE(contains(readFile(sig), "\t")) << "a stage file was written";
    }
    // Stage 0 needs no candidate path.
    auto r = run(both, {"--stage", "0", "--signature", sig, out});
    EXPECT_EQ(r.status, 0) << r.err;
    // Calling writes one sample column: reads of two samples are refused.
    const std::string twoSamples = file("two.bam");
    spit(file("two.sam"), "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:1\tLN:" + std::to_string(kContigLength) +
                              "\n@SQ\tSN:2\tLN:" + std::to_string(kContigLength) +
                              "\n@RG\tID:g\tSM:s\n@RG\tID:h\tSM:t\n");
    testutil::shellOk("samtools view -b -o " + testutil::quoted(twoSamples) + " " + testutil::quoted(file("two.sam")) +
                      " && samtools index " + testutil::quoted(twoSamples));
    // The candidate file exists but is empty, so a missing file can't be what stops stage 2.
    spit(cand, "");
    r = run({"-r", ref(), "-i", twoSamples}, {"--stage", "2", "--candidate", cand, out});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "LongReadSV: calling takes the reads of one sample only")) << r.err;
    // The same BAM is accepted by stage 0, which shows that the one-sample rule belongs to calling
    // and not to reading.
    r = run({"-r", ref(), "-i", twoSamples}, {"--stage", "0", "--signature", sig, out});
    EXPECT_EQ(r.status, 0) << r.err;
}

// A candidate file whose ranges run past the contig end (another reference,
// a hand edit, a corrupted number) must not make stage 2 allocate a break
// cost array as long as the bogus range: under a 2 GB address-space limit
// each of these lines ran out of memory before the fix. (The sanitizer
// build reserves its shadow memory up front and cannot run under the cap.)
#if defined(__SANITIZE_ADDRESS__)
constexpr const char* kMemoryCap = "";
#else
// ulimit counts in units of 1024 bytes. The semicolon makes this a prefix of a shell command, so
// the limit is set in that shell and inherited by the driver it starts.
constexpr const char* kMemoryCap = "ulimit -v 2000000; ";
#endif
TEST_F(LongReadSvRun, CandidateRangesPastTheContigEndStayBounded)
{
    const std::string reads = bam("range", {{"a", 0, "1", 1001, "100M"}, {"b", 0, "1", 2001, "100M"}});
    struct Case {
        const char* what;
        // The columns are contig, position and strand of each end, then gap length, type and read
        // count, then the lowest and highest position of the first end and of the second.
        const char* line; // 13 columns, read names added below
    };
    // The contigs are 60000 bases long, so each line has at least one value outside them. The
    // number 99999999999 doesn't fit in 32 bits; its low 32 bits are 1215752191, still far beyond
    // the end. The last case has a valid first end and only the second out of range.
    const std::vector<Case> cases = {
        {"pos1Max at INT32_MAX", "1\t1000\t+\t1\t1000\t-\t60\tS\t5\t990\t2147483647\t990\t1010"},
        {"pos2Max negative (read as 2^31)", "1\t1000\t+\t1\t1000\t-\t60\tS\t5\t990\t1010\t990\t-2147483648"},
        {"end1 position wrapped from 64 bits", "1\t99999999999\t+\t1\t1000\t-\t60\tS\t5\t990\t1010\t990\t1010"},
        {"whole range beyond the contig", "1\t70000\t+\t1\t70000\t-\t60\tS\t5\t69990\t70010\t69990\t70010"},
        {"deletion ending past the contig", "1\t59000\t+\t1\t1500000000\t-\t0\tS\t5\t59000\t59010\t1500000000\t1500000010"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        const std::string cand = file("range" + std::to_string(i) + ".tsv");
        const std::string out = file("range" + std::to_string(i) + ".vcf.gz");
        // Five names match the read count of 5 in the ninth column.
        spit(cand, std::string(cases[i].line) + "\tr1,r2,r3,r4,r5\n");
        int status = 0;
        // The driver runs through a shell because the memory limit is a shell builtin. timeout
        // turns a hanging run into a failing status, and standard error joins the output so that
        // the message can be searched.
        const std::string err = testutil::shellOut(
            std::string(kMemoryCap) + "timeout 60 " + testutil::quoted(testutil::driverPath()) + " -t 2 -r " +
                testutil::quoted(ref()) + " -i " + testutil::quoted(reads) +
                " --algo LongReadSV --stage 2 --candidate " + testutil::quoted(cand) + " " + testutil::quoted(out) +
                " 2>&1",
            &status);
        ASSERT_EQ(status, 0) << err;
        EXPECT_FALSE(contains(err, "out of memory")) << err;
        // The records themselves are left open; the output only has to be a VCF that bcftools can
        // read to its end.
        testutil::shellOut("bcftools view -H " + testutil::quoted(out) + " >/dev/null", &status);
        EXPECT_EQ(status, 0);
    }
}

// Help goes to standard error with status 0. The hidden options are still accepted, as the other
// tests use several of them, so a newly shown option has to be moved from one list to the other.
TEST_F(LongReadSvRun, HelpListsFourOptions)
{
    const auto r = runProcess(testutil::driverPath(), {"--help", "algo", "LongReadSV"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.err, "Usage for LongReadSV:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                                "         --algo LongReadSV [algo_options] output.vcf[.gz]\n\n"))
        << r.err;
    EXPECT_TRUE(contains(r.err, "Options for LongReadSV:\n")) << r.err;
    for (const char* shown : {"min_map_qual", "min_sv_size", "min_dp", "min_af"})
        EXPECT_TRUE(contains(r.err, shown)) << shown;
    for (const char* hidden : {"max_sv_size", "stage", "signature", "candidate", "debug", "bam_output", "bnd_vcf",
                               "read_flag_mask", "ignore_bnd", "group_shard_size"})
        EXPECT_FALSE(contains(r.err, hidden)) << hidden;
}

TEST_F(LongReadSvRun, HardClippedReadStopsStageZeroOnly)
{
    // The second read has the hard clip and the first is plain, so the run has to stop at a read
    // that isn't the first one.
    const std::string reads = bam("hard", {{"a", 0, "1", 1001, "100M"}, {"h", 0, "1", 30001, "100M10H"}});
    auto r = stage0(reads, "hard");
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(contains(r.err, "LongReadSV: can't support read with hardclip")) << r.err;
    EXPECT_FALSE(contains(readFile(file("hard.sig")), "\t"));
    // Stage 1 takes no read.
    spit(file("hard1.sig"), "");
    // The same BAM is given again with an empty signature file: stage 1 works from that file, so
    // the hard clip doesn't stop it.
    r = run({"-r", ref(), "-i", reads},
            {"--stage", "1", "--signature", file("hard1.sig"), "--candidate", file("hard1.cand"), file("h.vcf")});
    EXPECT_EQ(r.status, 0) << r.err;
}

// Each case runs stage 0 on a few hand-made alignments and compares the whole signature file, so
// the order of the lines counts as well. Positions in the rows are 1-based and those in the
// signatures 0-based.
TEST_F(LongReadSvRun, SignaturesOfReads)
{
    struct Case {
        const char* what;
        std::vector<Row> rows;
        // For instance, --min_map_qual 61 lies just above the quality 60 that bam() writes, so the
        // read is left out.
        std::vector<std::string> options;
        // Columns are contig, position and strand of both ends, then the length, the type and the
        // read name. In these cases an S line joins two ends and its length is the number of read
        // bases between them; an R line gives an aligned block and its reference span.
        std::string signatures;
    };
    // One read in three pieces, 100 read bases apart: 1000M at 10001,
    // 1000M at 20001 and 1000M at 30001 of a read of 3200 bases.
    const std::vector<Row> split = {{"s", 0, "1", 10001, "1000M2200S"},
                                    {"s", 2048, "1", 20001, "1100S1000M1100S"},
                                    {"s", 2048, "1", 30001, "2200S1000M"}};
    // The middle piece is clipped on both sides and gives the R line, 20000 to 21000. The S line
    // joins the end of the first piece, 10000 + 1000 = 11000, to the start of the second at 20000,
    // with 1100 - 1000 = 100 read bases between.
    const std::string pieces = "1\t20000\t-\t1\t21000\t+\t1000\tR\ts\n"
                               "1\t11000\t+\t1\t20000\t-\t100\tS\ts\n";
    // A deletion in 10M30D10M from 1000 runs from 1010 to 1040. The block with two indels spans
    // 100 + 20 + 3 + 100 = 223. First to third split piece leaves 2200 - 1000 = 1200 read bases,
    // so a limit of 1199 drops just that pair. Pieces sharing read bases give a negative length,
    // 900 - 1000 = -100. The reverse piece on contig 2 is entered from its right end, hence 6000
    // and a plus.
    const Case cases[] = {
        {"clips of 24 and 30", {{"r", 0, "1", 1001, "24S100M30S"}}, {}, ""},
        {"clips of 25 and 25", {{"r", 0, "1", 1001, "25S100M25S"}}, {}, "1\t1000\t-\t1\t1100\t+\t100\tR\tr\n"},
        {"30-base deletion", {{"r", 0, "1", 1001, "10M30D10M"}}, {}, "1\t1010\t+\t1\t1040\t-\t0\tS\tr\n"},
        {"24-base deletion", {{"r", 0, "1", 1001, "10M24D10M"}}, {}, ""},
        {"a smaller min_sv_size", {{"r", 0, "1", 1001, "10M24D10M"}}, {"--min_sv_size", "20"},
         "1\t1010\t+\t1\t1034\t-\t0\tS\tr\n"},
        {"two nearby indels in one block", {{"r", 0, "1", 1001, "30S100M20D3M20I100M30S"}}, {},
         "1\t1000\t-\t1\t1223\t+\t223\tR\tr\n"},
        {"an insertion", {{"r", 0, "1", 1001, "100M40I100M"}}, {}, "1\t1100\t+\t1\t1100\t-\t40\tS\tr\n"},
        {"a deletion on both strands",
         {{"f", 0, "1", 4001, "100M50D100M"}, {"v", 16, "1", 4001, "100M50D100M"}},
         {},
         "1\t4100\t+\t1\t4150\t-\t0\tS\tf\n1\t4100\t+\t1\t4150\t-\t0\tS\tv\n"},
        {"an insertion on both strands",
         {{"f", 0, "1", 4001, "100M40I100M"}, {"v", 16, "1", 4001, "100M40I100M"}},
         {},
         "1\t4100\t+\t1\t4100\t-\t40\tS\tf\n1\t4100\t+\t1\t4100\t-\t40\tS\tv\n"},
        {"split read, all pairs", split, {},
         pieces + "1\t11000\t+\t1\t30000\t-\t1200\tS\ts\n1\t21000\t+\t1\t30000\t-\t100\tS\ts\n"},
        {"split read, near pairs", split, {"--max_bnd_off_dist", "1199"},
         pieces + "1\t21000\t+\t1\t30000\t-\t100\tS\ts\n"},
        {"overlapping alignments", {{"o", 0, "1", 10001, "1000M1000S"}, {"o", 2048, "1", 20001, "900S1100M"}}, {},
         "1\t11000\t+\t1\t20000\t-\t-100\tS\to\n"},
        {"a reverse piece on another contig",
         {{"x", 0, "1", 10001, "1000M1000S"}, {"x", 2064, "2", 5001, "1000M1000S"}},
         {},
         "1\t11000\t+\t2\t6000\t+\t0\tS\tx\n"},
        {"low mapping quality taken when asked", {{"r", 0, "1", 1001, "25S100M25S"}}, {"--min_map_qual", "61"}, ""},
        {"secondary alignments are not read", {{"r", 256, "1", 1001, "25S100M25S"}}, {}, ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A name of its own for each case keeps the signatures of an earlier case from being read
        // by mistake.
        const std::string name = "case" + std::to_string(n++);
        const auto r = stage0(bam(name, c.rows), name, c.options);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(readFile(file(name + ".sig")), c.signatures);
    }
}

// Besides the signatures, stage 0 writes where each alignment lies, as reference range and read
// range. Read s has two records here, numbered 0 and 1 in the second column.
TEST_F(LongReadSvRun, AlignmentFileHoldsEachRecordWithItsSpan)
{
    const std::string reads = bam("align", {{"d", 16, "1", 4001, "100M50D100M"},
                                            {"s", 0, "1", 10001, "1000M2200S"},
                                            {"s", 2048, "1", 20001, "1100S1000M1100S"},
                                            {"c", 0, "1", 3001, "10M30D10M"}});
    const auto r = stage0(reads, "align");
    ASSERT_EQ(r.status, 0) << r.err;
    // After the whole span comes the block beyond the deletion: 3040-3050 holds read bases 10-20
    // of c. Read d is on the reverse strand, so its reference ranges run downwards, and the block
    // beyond its deletion in read order is the lower one, 4100-4000. Read c comes first although
    // its row was given last, because the BAM is sorted.
    EXPECT_EQ(readFile(file("align.sig.align")), "c\t0\t0:3000-3050:0-20 \t0:3040-3050:10-20 \n"
                                                 "d\t0\t0:4250-4000:0-200 \t0:4100-4000:100-200 \n"
                                                 "s\t0\t0:10000-11000:0-1000 \n"
                                                 "s\t1\t0:20000-21000:1100-2100 \n");
}

TEST_F(LongReadSvRun, UnwritableSignatureFileStopsTheRun)
{
    const std::string reads = bam("nowrite", {{"r", 0, "1", 1001, "25S100M25S"}});
    // The parent directories don't exist, so opening the file fails whatever the user's
    // permissions.
    const std::string bad = file("no/such/dir/x.sig");
    const auto r = run({"-t", "1", "-r", ref(), "-i", reads},
                       {"--stage", "0", "--signature", bad, file("nowrite.vcf")});
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(contains(r.err, "LongReadSV: can't open signature file " + bad)) << r.err;
}

// Reads of several events, some long enough to cross many windows and
// shards: deletions, insertions and copies of a segment to contig 2.
std::vector<Row> eventReads()
{
    // A fixed seed, because the reads must be identical each time: one test compares runs, and
    // both users of this function count on the same events.
    std::mt19937 rng(24103);
    std::vector<Row> rows;
    int id = 0;
    // Event reads become read0 to read29, and the four split reads below go on from read30.
    auto name = [&] { return "read" + std::to_string(id++); };
    for (int e = 0; e < 6; ++e) {
        // Sites run from 3000 to 48000 in steps of 9000. A read reaches at most 1899 bases to the
        // left and about 2200 to the right, so reads of neighbouring events never overlap and all
        // stay inside the contig.
        const int site = 3000 + e * 9000;
        for (int k = 0; k < 5; ++k) {
            const int before = 1500 + static_cast<int>(rng() % 400);
            // Moves the breakpoint and changes the event length by 0 to 4 bases, so the five reads
            // of an event don't all agree exactly and have to be clustered.
            const int jitter = static_cast<int>(rng() % 5);
            const int flag = (rng() % 2) ? 16 : 0;
            // Odd events are deletions of 200 to 204 bases and even ones insertions of 300 to 304.
            // The start position is site minus before, so the 0-based breakpoint is site - 1 +
            // jitter whatever the read's start.
            const std::string cigar = e % 2 ? std::to_string(before + jitter) + "M" +
                                                  std::to_string(200 + jitter) + "D2000M"
                                            : std::to_string(before + jitter) + "M" +
                                                  std::to_string(300 + jitter) + "I2000M";
            rows.push_back({name(), flag, "1", site - before, cigar});
        }
    }
    // A 1000-base segment at 40001 on contig 1 inserted between 20000 and
    // 20001 of contig 2: reads align on 2, then 1, then 2.
    for (int k = 0; k < 4; ++k) {
        // One name for three rows makes them pieces of a single 5000-base read. On contig 2 the
        // first piece ends where the third begins, at 20000, with 1000 read bases between them.
        const std::string n = name();
        rows.push_back({n, 0, "2", 18001, "2000M3000S"});
        rows.push_back({n, 2048, "1", 40001, "2000S1000M2000S"});
        rows.push_back({n, 2048, "2", 20001, "3000S2000M"});
    }
    return rows;
}

TEST_F(LongReadSvRun, StageFilesSameWhateverThreadsAndShards)
{
    const std::string reads = bam("events", eventReads());
    // The first run, with one thread and the default shards, is the reference for the others. The
    // event reads align over 3500 bases or more, so small shards make them cross several borders.
    const std::vector<std::vector<std::string>> drivers = {
        {"-t", "1"},
        {"-t", "8", "--traverse_param", "1000/100"},
        {"-t", "3", "--traverse_param", "2500/300"},
    };
    std::string sig0, align0, cand0;
    for (size_t i = 0; i < drivers.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string name = "ev" + std::to_string(i);
        auto r = stage0(reads, name, {}, drivers[i]);
        ASSERT_EQ(r.status, 0) << r.err;
        // Stage 1 gets the same thread and shard settings as stage 0, so the clustering is tested
        // with them as well as the reading.
        std::vector<std::string> driver = drivers[i];
        driver.insert(driver.end(), {"-r", ref(), "-i", reads});
        r = run(driver, {"--stage", "1", "--signature", file(name + ".sig"), "--candidate", file(name + ".cand"),
                         file(name + ".vcf")});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string sig = readFile(file(name + ".sig")), align = readFile(file(name + ".sig.align"));
        const std::string cand = readFile(file(name + ".cand"));
        if (i == 0) {
            sig0 = sig;
            align0 = align;
            cand0 = cand;
            // Every read taken once, in one window, however many it crosses.
            EXPECT_EQ(std::count(align.begin(), align.end(), '\n'), 30 + 12);
            // The progress lines come whatever the debug level.
            const std::regex progress(
                "Loaded signatures \\.\\.\\.\n Cluster \\d+ signatures , peakmem = \\d+\n"
                "After cluster, candidates count : \\d+  , peakmem = \\d+\nRecovered sv : 1\n"
                "After generate high-level candiates from Bnds, candidates count : \\d+   , peakmem = \\d+\n"
                "Filter \\d+ weak clusters, remain \\d+ clusters\nSave candidates \\.\\.\\.\n");
            EXPECT_TRUE(std::regex_search(r.err, progress)) << r.err;
        } else {
            EXPECT_EQ(sig, sig0);
            EXPECT_EQ(align, align0);
            EXPECT_EQ(cand, cand0);
        }
    }
    // Six events and the copied segment's insertion on contig 2, each with
    // its reads; the segment itself and its two junctions too.
    const std::regex lines("([^\t\n]*\t){13}[^\t\n]*\n");
    EXPECT_EQ(std::distance(std::sregex_iterator(cand0.begin(), cand0.end(), lines), std::sregex_iterator()), 10)
        << cand0;
    // The gap between the pieces on contig 2 is seen as a 1000-base insertion at 20000, supported
    // by the four split reads.
    EXPECT_TRUE(contains(cand0, "2\t20000\t+\t2\t20000\t-\t1000\tS\t4\t")) << cand0;
    // The same four reads give the copied segment itself as an R candidate from 40000 to 41000 on
    // contig 1.
    EXPECT_TRUE(contains(cand0, "1\t40000\t-\t1\t41000\t+\t1000\tR\t4\t")) << cand0;
}

// An empty candidate file is valid input: stage 2 still writes a complete VCF with its index and
// an empty call file. Only a file that can't be opened is an error.
TEST_F(LongReadSvRun, CallingWithoutCandidates)
{
    const std::string reads = bam("nocand", {{"a", 0, "1", 1001, "100M"}});
    spit(file("nocand.tsv"), "");
    const std::string out = file("nocand.vcf.gz");
    auto r = run({"-t", "2", "-r", ref(), "-i", reads}, {"--stage", "2", "--candidate", file("nocand.tsv"), out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "Cluster candidates ...\nTotal 0 Clusters shards\nCalling candidates ...\n")) << r.err;
    int status = 0;
    EXPECT_EQ(testutil::shellOut("bcftools view -H " + testutil::quoted(out), &status), "");
    EXPECT_EQ(status, 0);
    const std::string header = testutil::shellOut("bcftools view -h " + testutil::quoted(out), &status);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(contains(header, "##INFO=<ID=SVTYPE,")) << header;
    // The single sample column is named after the SM value of the read group, and nothing follows
    // it.
    EXPECT_TRUE(contains(header, "\tFORMAT\ts\n")) << header;
    // tabix lists the contigs that have records. An empty list with status 0 shows that the index
    // was written even though there is nothing to index.
    EXPECT_EQ(testutil::shellOut("tabix -l " + testutil::quoted(out), &status), "");
    EXPECT_EQ(status, 0);
    // The file's existence is checked separately from its being empty. The && makes sure that
    // status is read only after the command has set it.
    EXPECT_TRUE(testutil::shellOut("ls " + testutil::quoted(file("nocand.tsv.call")), &status) != "" && status == 0);
    EXPECT_EQ(readFile(file("nocand.tsv.call")), "");

    r = run({"-r", ref(), "-i", reads}, {"--stage", "2", "--candidate", file("none.tsv"), file("none.vcf.gz")});
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(contains(r.err, "LongReadSV: Failed to open candidate file " + file("none.tsv"))) << r.err;
}

TEST_F(LongReadSvRun, CallFileListsTheCandidatesKept)
{
    // A reference of primary, long-named and secondary sequences.
    const std::vector<std::string> names = {"chr1", "chr1_KI270706v1_random", "chrUn_KI270442v1", "chromosomeA"};
    std::ostringstream fa, sam;
    // The BAM has sequences and a read group but no reads. It needs no sorting, so the header can
    // state coordinate order directly.
    sam << "@HD\tVN:1.6\tSO:coordinate\n";
    for (const std::string& n : names) {
        fa << ">" << n << "\n" << std::string(5000, 'C') << "\n";
        sam << "@SQ\tSN:" << n << "\tLN:5000\n";
    }
    sam << "@RG\tID:g\tSM:s\n";
    const std::string refPath = file("names.fa"), bamPath = file("names.bam");
    spit(refPath, fa.str());
    spit(file("names.sam"), sam.str());
    testutil::shellOk("samtools faidx " + testutil::quoted(refPath) + " && samtools view -b -o " +
                      testutil::quoted(bamPath) + " " + testutil::quoted(file("names.sam")) + " && samtools index " +
                      testutil::quoted(bamPath));
    // Both ends lie on secondary sequences, so this candidate is left out of the call file; the
    // next one has just one such end and is kept.
    const std::string secondaryPair = "chr1_KI270706v1_random\t100\t+\tchrUn_KI270442v1\t200\t-\t0\tS\t3\t100\t100\t200\t200";
    const std::string primaryAndSecondary = "chr1\t100\t+\tchr1_KI270706v1_random\t200\t-\t0\tS\t3\t100\t100\t200\t200";
    const std::string longNames = "chromosomeA\t1000\t+\tchromosomeA\t1200\t-\t0\tS\t4\t990\t1000\t1200\t1210";
    const std::string segment = "chr1\t1000\t-\tchr1\t2000\t+\t1000\tR\t5\t1000\t1000\t2000\t2000";
    // Candidates are counted from 0, so the unknown contig chrZ is candidate 2 in the message
    // below. It is skipped, and the lines after it are still read.
    spit(file("names.tsv"), secondaryPair + "\tr1,r2,r3\n" + primaryAndSecondary + "\tr1,r2,r3\n" +
                                "chrZ\t1\t+\tchr1\t2\t-\t0\tS\t3\t1\t1\t2\t2\tr\n" + longNames + "\tr\n" + segment +
                                "\tr\n");
    const auto r = run({"-r", refPath, "-i", bamPath},
                       {"--stage", "2", "--candidate", file("names.tsv"), "--ignore_bnd", "0", file("names.vcf")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "Failed to parse tid0 for candidate 2\n")) << r.err;
    // The join to a secondary sequence and the linear candidate: two shards.
    EXPECT_TRUE(contains(r.err, "Total 2 Clusters shards\n")) << r.err;
    // The kept candidates appear in their input order, with the column of read names replaced by a
    // status of 0.
    EXPECT_EQ(readFile(file("names.tsv.call")),
              primaryAndSecondary + "\t0\n" + longNames + "\t0\n" + segment + "\t0\n");
}

// Without --stage the driver runs all three stages in one go. The VCF is written at both debug
// levels, the call file and the shard messages only with debug on.
TEST_F(LongReadSvRun, AllStagesWriteTheCallFileWithDebugOnly)
{
    const std::string reads = bam("allstages", eventReads());
    for (const char* debug : {"0", "1"}) {
        SCOPED_TRACE(debug);
        const std::string name = std::string("all") + debug;
        const auto r = run({"-t", "2", "-r", ref(), "-i", reads},
                           {"--debug", debug, "--signature", file(name + ".sig"), "--candidate", file(name + ".cand"),
                            file(name + ".vcf.gz")});
        ASSERT_EQ(r.status, 0) << r.err;
        int status = 0;
        testutil::shellOut("bcftools view -h " + testutil::quoted(file(name + ".vcf.gz")), &status);
        EXPECT_EQ(status, 0);
        const std::string calls = readFile(file(name + ".cand.call"));
        if (*debug == '0') {
            EXPECT_EQ(calls, "");
            EXPECT_FALSE(contains(r.err, "Candiates shard")) << r.err;
            continue;
        }
        // One line per candidate, in candidate order, with its status.
        std::string expected = readFile(file(name + ".cand"));
        // Only the last column is directly followed by a newline, so this replaces the read names
        // and leaves the 13 columns before them as they are.
        expected = std::regex_replace(expected, std::regex("\t[^\t\n]*\n"), "\t0\n");
        EXPECT_EQ(calls, expected);
        // Guards against two empty files, which would also compare equal.
        EXPECT_FALSE(calls.empty());
        EXPECT_TRUE(contains(r.err, "Candiates shard 0 contains ")) << r.err;
    }
}

TEST_F(LongReadSvRun, StageOneSkipsBadSignatureLines)
{
    spit(file("bad.sig"), "1\t1000\t+\t1\t1500\t-\t0\tS\ta\n"
                          "chrZ\t1000\t+\t1\t1500\t-\t0\tS\tb\n"
                          "1\t1002\t+\t1\t1502\t-\t0\tS\tc\n"
                          "1\t1004\t+\t1\t1504\t-\t0\tS\n"
                          "1\t1001\t+\t1\t1501\t-\t0\tS\td\n"
                          "1\t1003\t+\t1\t1503\t-\t0\tS\te");
    const std::string reads = bam("plain2", {{"a", 0, "1", 1001, "100M"}});
    const auto r = run({"-r", ref(), "-i", reads},
                       {"--stage", "1", "--signature", file("bad.sig"), "--candidate", file("bad.cand"), file("b.vcf")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "Failed to parse tid0 for candidate 1\n")) << r.err;
    EXPECT_TRUE(contains(r.err, "parse candidate 3 failed due to columen size 8\n")) << r.err;
    EXPECT_TRUE(contains(r.err, "Incomplete line (without EOL) for line 5 ")) << r.err;
    EXPECT_TRUE(contains(r.err, " Cluster 3 signatures")) << r.err;
    // The remaining first ends are 1000, 1002 and 1001, giving the range 1000 to 1002, and the
    // second ends give 1500 to 1502 in the same way. The read count is 3, and had the unterminated
    // line been taken, e would be listed and the upper limits would be 1003 and 1503.
    EXPECT_EQ(readFile(file("bad.cand")), "1\t1000\t+\t1\t1500\t-\t0\tS\t3\t1000\t1002\t1500\t1502\ta,c,d\n");

    // A bad line is skipped with a message, but a signature file that can't be opened ends the
    // run.
    const auto missing = run({"-r", ref(), "-i", reads}, {"--stage", "1", "--signature", file("none.sig"),
                                                           "--candidate", file("none.cand"), file("b.vcf")});
    EXPECT_EQ(missing.status, 255);
    EXPECT_TRUE(contains(missing.err, "LongReadSV: can't open signature align file " + file("none.sig"))) << missing.err;
}

// Stage 0 and stage 1

} // namespace
