/*
 * Tests the step that sends uncertain candidates and unexplained clip records to an external
 * mapper and turns the answer into calls. The small tests cover how the command text is split and
 * how two ends become a span. The fixture then runs the whole step against a stub script: reads go
 * out as FASTQ, a prepared SAM comes back, and the tests look at the written lines, the counter,
 * the record states and the files left over. A last test does the same with the project's wrapper
 * script and minimap2, and is skipped where that is not installed.
 */
#include "algo/onco/sv/SvRealign.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algo/onco/sv/ClipRealign.h"
#include "algo/onco/sv/MapperProcess.h"
#include "algo/onco/sv/SvPairingScans.h"
#include "algo/onco/sv/SvTables.h"
#include "base/Exception.h"
#include "driver/run_process.h"
#include "sv_test_util.h"
#include "test_util.h"

namespace {

using testutil::listDir;

using svtest::makeRecord;

// Runs of spaces and tabs count as one separator, and blanks at either end give no empty word, so
// a blank text yields no words at all.
TEST(CommandWords, SplitAtBlanksOnly)
{
    const struct {
        const char* text;
        std::vector<std::string> words;
    } cases[] = {
        {"", {}},
        {"  \t ", {}},
        {"scripts/sv-map.sh", {"scripts/sv-map.sh"}},
        {" bwa  mem\t-t 4 ", {"bwa", "mem", "-t", "4"}},
        // Shell syntax is not interpreted: it reaches the program as words.
        {"map.sh;rm -rf x $(id) >out", {"map.sh;rm", "-rf", "x", "$(id)", ">out"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(commandWords(c.text), c.words) << c.text;
}

// One row for both span tests. The inversion rows leave len1, kind and deletion at neutral values,
// and lo and hi count only where written is true.
struct SpanCase {
    int32_t pos1, pos2, len1, kind;
    uint32_t maxSize;
    bool written;
    uint32_t lo, hi;
    bool deletion;
};

// Both ends count towards the length: 1000 to 1149 is 150 bases and just reaches the minimum,
// while 1148 gives 149 and is refused. The upper limit uses the same count, so 150 bases fail a
// limit of 149. The ends may come in either order.
TEST(RealignedSpans, InversionLengths)
{
    const SpanCase cases[] = {
        {1000, 1150, 0, 0, 1000000, true, 1000, 1150, false},
        {1150, 1000, 0, 0, 1000000, true, 1000, 1150, false},
        {1000, 1148, 0, 0, 1000000, false, 0, 0, false},
        {1000, 1149, 0, 0, 1000000, true, 1000, 1149, false},
        {1000, 1149, 0, 0, 149, false, 0, 0, false},
    };
    for (const auto& c : cases) {
        EventCandidate e;
        e.pos1 = c.pos1;
        e.pos2 = c.pos2;
        uint32_t lo = 0, hi = 0;
        ASSERT_EQ(realignedInversionSpan(e, 150, c.maxSize, lo, hi), c.written) << c.pos1 << " " << c.pos2;
        if (c.written) {
            EXPECT_EQ(lo, c.lo);
            EXPECT_EQ(hi, c.hi);
        }
    }
}

// For kind 0, a first end above the second means a deletion, and one below it a duplication whose
// span is drawn in by one base at both ends: 100 and 1000 give 101 to 999. The length is hi - lo +
// 1, so 4001 to 4999 is 999 bases, which passes a limit of 999 and fails 998. The join shift is
// subtracted: 5000 - (-3) = 5003.
TEST(RealignedSpans, DeletionAndDuplicationLengths)
{
    const SpanCase cases[] = {
        // first 5,000, second 4,000: e 5,001, POS 4,000, END 5,001
        {5000, 4000, 0, 0, 1000000, true, 4000, 5000, true},
        // orientation 1 takes the ends the other way round
        {4000, 5000, 0, 1, 1000000, true, 4000, 5000, true},
        // the join shift moves the first end out
        {5000, 4000, -3, 0, 1000000, true, 4000, 5003, true},
        {100, 1000, 0, 0, 1000000, true, 101, 999, false},
        {5000, 4851, 0, 0, 1000000, true, 4851, 5000, true},
        {5000, 4852, 0, 0, 1000000, false, 0, 0, false},
        {4000, 5000, 0, 0, 998, false, 0, 0, false},
        {4000, 5000, 0, 0, 999, true, 4001, 4999, false},
    };
    for (const auto& c : cases) {
        EventCandidate e;
        e.pos1 = c.pos1;
        e.pos2 = c.pos2;
        e.len1 = c.len1;
        e.kind = c.kind;
        uint32_t lo = 0, hi = 0;
        bool deletion = false;
        ASSERT_EQ(realignedDelDupSpan(e, 150, c.maxSize, lo, hi, deletion), c.written) << c.pos1 << " " << c.pos2;
        if (c.written) {
            EXPECT_EQ(lo, c.lo) << c.pos1 << " " << c.pos2;
            EXPECT_EQ(hi, c.hi) << c.pos1 << " " << c.pos2;
            EXPECT_EQ(deletion, c.deletion) << c.pos1 << " " << c.pos2;
        }
    }
}

// "@name" lines of a FASTQ.
std::vector<std::string> readNames(const std::string& fastq)
{
    // Goes by line number because a quality line may begin with '@' too, so the first character
    // doesn't identify a name.
    std::vector<std::string> names;
    std::istringstream lines(fastq);
    int n = 0;
    for (std::string line; std::getline(lines, line); ++n)
        if (n % 4 == 0)
            names.push_back(line);
    return names;
}

// "TYPE CHROM POS END" of each written line.
std::vector<std::string> calls(const std::string& vcf)
{
    std::vector<std::string> out;
    std::istringstream lines(vcf);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream f(line);
        std::string contig, pos, id, ref, alt;
        f >> contig >> pos >> id >> ref >> alt;
        // The leading semicolon keeps the search from stopping at CIEND=. The value starts 5
        // characters on and runs to the tab that ends the INFO column, so this serves only lines
        // that have END as their last INFO key.
        const size_t end = line.find(";END=");
        out.push_back(alt + " " + contig + " " + pos + " " + line.substr(end + 5, line.find('\t', end) - end - 5));
    }
    return out;
}

// A stub mapper: copies the FASTQ to a capture file and prints a fixed SAM;
// the mode word makes it fail in one of the ways a mapper can.
const char* const kStub = R"sh(#!/bin/sh
capture=$1 sam=$2 mode=$3
[ $# -eq 4 ] || { echo "reference missing" >&2; exit 9; }
cat > "$capture"
case $mode in
  ok) cat "$sam" ;;
  fail) cat "$sam"; exit 3 ;;
  signal) kill -9 $$ ;;
  nosam) rm -f "$(readlink /proc/$$/fd/1)" ;;
esac
)sh";

// Holds one candidate of each kind, two clip records and the settings for a run. The mapper's
// temporary files get the scratch directory to themselves, while the stub, its capture file and
// its SAM lie one level up. An empty scratch directory therefore shows that the step removed its
// files.
class Realignment : public testing::Test {
protected:
    void SetUp() override
    {
        dir = testutil::scratchDir("sv_realign");
        scratch = dir + "/job";
        mkdir(scratch.c_str(), 0700);
        stub = dir + "/stub.sh";
        std::ofstream(stub) << kStub;
        // The script is started as a program, so it needs the execute bit.
        chmod(stub.c_str(), 0755);
        // The last two numbers of the records below are the support and a total of mapping
        // qualities: 600 over 10 reads is a mean of 60, and 20 over 10 a mean of 2.
        std::mt19937 rng(29);
        clip = svtest::randomBases(rng, 50);
        anchor = svtest::randomBases(rng, 60);
        // A clip record no call explains, on a contig whose name holds '_'.
        records[kContig].push_back(makeRecord(pool, 'L', 5000, clip, anchor, 10, 600));
        // Poorly mapped, never sent.
        records[kContig].push_back(makeRecord(pool, 'L', 7000, clip, anchor, 10, 20));
        EventCandidate e;
        e.contig = "chr1";
        e.refBase = 'G';
        e.seq1 = "ACGTACGTAC";
        e.seq2 = "TTTTGGGGCC";
        // push_back stores a copy, so the one candidate e can be changed and added again.
        auto add = [&](std::vector<EventCandidate>& list, int32_t p1, int32_t p2) {
            e.pos1 = p1;
            e.pos2 = p2;
            list.push_back(e);
        };
        // With the limits in force the four come out as an inversion, a pair that is too short, a
        // deletion and a duplication.
        add(lists.inversionSingles, 1000, 1150);
        add(lists.inversionPairs, 1000, 1148);
        add(lists.delDupSingles, 5000, 4000);
        add(lists.delDupPairs, 100, 1000);
        settings.referencePath = dir + "/ref.fa";
        // A path prefix for temporary files, not a directory. mapCommand stays unset here, which
        // WithoutCommandNothingRuns depends on.
        settings.mapTempBase = scratch + "/map";
    }
    void TearDown() override { testutil::shellOut("rm -rf " + testutil::quoted(dir)); }

    void useStub(const std::string& mode, const std::string& sam)
    {
        std::ofstream(dir + "/hits.sam") << sam;
        // Three arguments are given here, and the stub insists on four: the step has to add the
        // reference path as the last. The command is split at blanks, so the scratch path must not
        // contain any.
        settings.mapCommand = stub + " " + dir + "/capture.fq " + dir + "/hits.sam " + mode;
    }
    // Runs the step; the lines it wrote and what it printed to standard error.
    bool run(std::string& out, std::string& err)
    {
        // The output file isn't known yet; it is set inside written() before the step runs.
        EventCallContext ctx{nullptr, called, groups, records, counter, coverage, stems};
        bool ok = false;
        testing::internal::CaptureStderr();
        try {
            out = svtest::written([&](FILE* f) {
                ctx.out = f;
                ok = realignCandidates(settings, ctx, lists.inversionSingles, lists.inversionPairs,
                                       lists.delDupSingles, lists.delDupPairs);
            });
        } catch (...) {
            // The capture has to end on this path as well, because googletest allows one stderr
            // capture at a time and the next one would abort.
            err = testing::internal::GetCapturedStderr();
            throw;
        }
        err = testing::internal::GetCapturedStderr();
        return ok;
    }

    // The underscore makes the read names harder to take apart: in RS_chrUn_gl000220_0 only the
    // last '_' separates the record index from the contig.
    static constexpr const char* kContig = "chrUn_gl000220";
    std::string dir, scratch, stub, clip, anchor;
    SequencePool pool;
    RecordLists records;
    std::vector<MergeGroup> groups;
    std::vector<JunctionSequence> called;
    std::vector<CoverageFileMap> coverage;
    std::vector<std::string> stems;
    // Shared by all runs within a test, so a count from an earlier run would still show at the
    // end.
    uint32_t counter = 0;
    svtest::CandidateLists lists;
    RealignSettings settings;
    // Being a member, it covers every line written during a test.
    svtest::SampleColumns columns{true};
};

TEST_F(Realignment, RoundTripThroughStubMapper)
{
    // The clipped part lands 2,000 bases before the record: a deletion.
    const std::string sam = "@HD\tVN:1.6\n"
                            "RS_chrUn_gl000220_0\t0\tchrUn_gl000220\t2950\t60\t50M\t*\t0\t0\t" + clip + "\t" + clip +
                            "\n"
                            "RS_chrUn_gl000220_1\t4\t*\t0\t0\t*\t*\t0\t0\tA\tA\n";
    // The first hit covers 2950 to 2999, so the base after it is 3000, the POS expected for the
    // new deletion. The second has flag 4, unmapped, and must lead to no call. The candidates' own
    // reads have no hit in this SAM, yet three of them are written.
    useStub("ok", sam);
    std::string out, err;
    ASSERT_TRUE(run(out, err)) << err;
    const std::vector<std::string> names = readNames(testutil::readFile(dir + "/capture.fq"));
    // A single candidate sends one read and a pair sends two, marked L and R, with the index
    // counted within its own list. The inversion pair that is too short is sent as well, so its
    // length is judged only after mapping. The poorly mapped record 1 is absent.
    const std::vector<std::string> expectedNames = {"@IS_chr1_0", "@ID_L_0", "@ID_R_0", "@DS_chr1_0",
                                                    "@DD_L_0",    "@DD_R_0", "@RS_chrUn_gl000220_0"};
    EXPECT_EQ(names, expectedNames);
    // For the three spans taken from candidates END is hi + 1: the inversion 1000 to 1150 prints
    // 1151 and the duplication 101 to 999 prints 1000.
    const std::vector<std::string> expected = {
        "<INV> chr1 1000 1151",   // the 1,000-1,148 pair is too short
        "<DEL> chr1 4000 5001",
        "<DUP> chr1 101 1000",
        "<DEL> chrUn_gl000220 3000 5000",
    };
    EXPECT_EQ(calls(out), expected) << out << err;
    // 1150 - 1000 + 1 = 151, with both ends counted.
    EXPECT_NE(out.find(";SVLEN=151;"), std::string::npos);
    EXPECT_EQ(counter, 4u); // the short inversion is not counted
    // The record that led to a call is retired, while the one never sent stays active for others
    // to use.
    EXPECT_FALSE(isActive(records[kContig][0], groups));
    EXPECT_TRUE(isActive(records[kContig][1], groups));
    EXPECT_EQ(listDir(scratch), std::vector<std::string>{});
}

// In each case the step must return false, write no line, explain itself on standard error and
// clear its files. That includes "fail", where a complete SAM was printed before the bad exit
// status, and "nosam", where the stub exits normally after deleting the file behind its own
// standard output.
TEST_F(Realignment, FailuresWriteNothingAndLeaveNoFiles)
{
    const std::string good = "RS_chrUn_gl000220_0\t0\tchrUn_gl000220\t2950\t60\t50M\t*\t0\t0\tA\tA\n";
    const struct {
        const char* mode;
        std::string sam;
        const char* message;
    } cases[] = {
        {"fail", good, "exited with status 3"},
        {"signal", good, "killed by signal 9"},
        {"nosam", good, "Unable to open realignment file"},
        {"ok", "RS_chrUn_gl000220_0\t0\tchrUn_gl000220\t2950\n", "Wrong line from: "},
        {"ok", "RS-chr1-0\t0\tchr1\t2950\t60\t50M\t*\t0\t0\tA\tA\n", "Wrong Qname: RS-chr1-0"},
    };
    for (const auto& c : cases) {
        useStub(c.mode, c.sam);
        std::string out, err;
        EXPECT_FALSE(run(out, err)) << c.mode;
        EXPECT_EQ(out, "") << c.mode;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.mode << ": " << err;
        EXPECT_NE(err.find("Error in realigning"), std::string::npos) << err;
        EXPECT_EQ(listDir(scratch), std::vector<std::string>{}) << c.mode;
        // A failed run leaves the record active, so the next case starts from the same state.
        EXPECT_TRUE(isActive(records[kContig][0], groups));
    }
    // A program that doesn't exist is reported like any other mapper failure, not thrown.
    settings.mapCommand = dir + "/no-such-mapper";
    std::string out, err;
    EXPECT_FALSE(run(out, err));
    EXPECT_NE(err.find("Error in realigning"), std::string::npos) << err;
    EXPECT_EQ(out, "");
    EXPECT_EQ(listDir(scratch), std::vector<std::string>{});
    // Nothing reset the counter between the runs, so zero covers all of them.
    EXPECT_EQ(counter, 0u);
}

// Without a command the step also returns false, but the empty error text tells this apart from a
// failure.
TEST_F(Realignment, WithoutCommandNothingRuns)
{
    std::string out, err;
    EXPECT_FALSE(run(out, err));
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
    EXPECT_EQ(listDir(scratch), std::vector<std::string>{});
    EXPECT_EQ(counter, 0u);
}

// Once a called junction matches one of the record's own sequences, the record needs no mapping.
// An empty SAM from a mapper that exits normally still counts as success.
TEST_F(Realignment, ExplainedJunctionsAreNotSent)
{
    const auto own = clipJunctionSequences(records[kContig][0]);
    called.push_back(own[1]);
    useStub("ok", "");
    std::string out, err;
    ASSERT_TRUE(run(out, err)) << err;
    const std::vector<std::string> names = readNames(testutil::readFile(dir + "/capture.fq"));
    EXPECT_EQ(std::count(names.begin(), names.end(), "@RS_chrUn_gl000220_0"), 0);
    // The seven reads of the round trip less the one for the clip record; the candidates' reads
    // are still sent.
    EXPECT_EQ(names.size(), 6u);
}

// A FASTQ that can't be opened raises an exception, unlike a mapper failure, which only makes the
// step return false.
TEST_F(Realignment, FastqThatCannotBeCreatedThrows)
{
    settings.mapTempBase = dir + "/missing/map";
    useStub("ok", "");
    std::string out, err;
    EXPECT_THROW(run(out, err), RuntimeError);
}

// The project's wrapper as the mapper: a deletion whose clip reads map
// poorly is queued by the deletion walk and confirmed by minimap2.
TEST(RealignmentWithWrapper, PoorlyMappedDeletionBecomesImpreciseRecord)
{
    int status = 0;
    testutil::shellOut("minimap2 --version >/dev/null 2>&1", &status);
    if (status != 0)
        GTEST_SKIP() << "minimap2 not installed";
    // Two sample columns, which is why the expected line ends with two "./." entries.
    svtest::SampleColumns columns(false);
    const std::string dir = testutil::scratchDir("sv_wrapper");
    std::mt19937 rng(101);
    const std::string ref = svtest::randomBases(rng, 20000);
    {
        std::ofstream fa(dir + "/ref.fa");
        fa << ">chr1\n";
        for (size_t i = 0; i < ref.size(); i += 60)
            fa << ref.substr(i, 60) << "\n";
    }
    auto r = [&](int from, int to) { return ref.substr(static_cast<size_t>(from), static_cast<size_t>(to - from)); };
    // ref[8000, 9000) deleted; both clip records have mean mapping quality 2.
    SequencePool pool;
    RecordLists records;
    records["chr1"].push_back(makeRecord(pool, 'R', 8001, r(9000, 9040), r(7940, 8000), 10, 20));
    records["chr1"].push_back(makeRecord(pool, 'L', 9001, r(7960, 8000), r(9000, 9060), 10, 20));
    std::vector<MergeGroup> groups;
    std::vector<JunctionSequence> called;
    std::vector<CoverageFileMap> coverage;
    std::vector<std::string> stems;
    uint32_t counter = 0;
    svtest::CandidateLists lists;
    RealignSettings settings;
    settings.mapCommand = testutil::sourceDir() + "/scripts/sv-map.sh minimap2";
    settings.referencePath = dir + "/ref.fa";
    settings.mapTempBase = dir + "/map";
    bool ok = false;
    const std::string out = svtest::written([&](FILE* f) {
        EventCallContext ctx{f, called, groups, records, counter, coverage, stems};
        scanDeletionsAndDuplications(ctx, lists.delDupSingles, lists.delDupPairs, 150, 1000000);
        // The scan alone made no call: the low mapping quality sent the pair to the candidate
        // list.
        EXPECT_EQ(counter, 0u);
        ok = realignCandidates(settings, ctx, lists.inversionSingles, lists.inversionPairs, lists.delDupSingles,
                               lists.delDupPairs);
    });
    EXPECT_TRUE(ok);
    // The candidate remains in its list after being written; the step does not empty it.
    EXPECT_EQ(lists.delDupPairs.size(), 1u);
    // The span 8001 to 9001 gives SVLEN 9001 - 8001 + 1 = 1001 and END 9002.
    EXPECT_EQ(out, "chr1\t8001\t.\t" + r(9000, 9001) +
                       "\t<DEL>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=DEL;SVLEN=1001;SOMATIC;"
                       "CIEND=-100,100;END=9002\tGT\t./.\t./.\n");
    // The temporary files shared this directory with the reference, and only the reference may
    // remain.
    EXPECT_EQ(listDir(dir), (std::vector<std::string>{"ref.fa"}));
    testutil::shellOut("rm -rf " + testutil::quoted(dir));
}

} // namespace
