// The score-file line: which reads get one, what it holds, and how it reads
// back.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "algo/demo/ScoreFile.h"
#include "dedup_fixture.h"
#include "readdata/VcfChunkSorter.h"
#include "test_util.h"

using deduptest::Reads;
using deduptest::Spec;

namespace {

constexpr uint16_t P = BAM_FPAIRED, R = BAM_FREVERSE, MR = BAM_FMREVERSE, R1 = BAM_FREAD1, R2 = BAM_FREAD2;
constexpr uint32_t kMask = 0x20B04;

// The lines the writer makes for a window, in file order.
std::vector<std::string> lines(const std::vector<Read*>& reads, uint32_t start, uint32_t end,
                               ScoreWriterParams params = {}, bool fixmate = false,
                               std::vector<Contig> contigs = {{"chr1", 0, 100000}, {"chr2", 0, 100000}})
{
    const std::string dir = testutil::scratchDir("scorefile");
    std::vector<std::string> out;
    {
        VcfChunkSorter sorter("LocusCollector", dir + "/score.txt", dir, 1 << 20);
        ScoreRecordWriter w;
        w.write(contigs, start, end, reads, fixmate ? 0x20900 : kMask, params, fixmate, sorter);
        sorter.close();
        for (const auto& f : sorter.runs) {
            std::ifstream in(f.first);
            std::string line;
            while (std::getline(in, line))
                out.push_back(line);
        }
    }
    std::system(("rm -rf " + testutil::quoted(dir)).c_str());
    return out;
}

TEST(ScoreFile, UnclippedFivePrimeEnds)
{
    struct Case {
        uint16_t flag;
        int32_t pos;
        const char* cigar;
        int32_t want;
    } cases[] = {
        {0, 100, "50M", 100},
        {0, 3, "10S40M", -7},       // before the contig start
        {0, 100, "5H10S40M", 90},   // hard clips do not count
        {R, 1000, "100M5S", 1104},  // reverse: the last base plus the clip
        {R, 1000, "10S100M5S3H", 1104},
        {R, 100, "20M30N20M", 169}, // reference skips are aligned span
    };
    for (const Case& c : cases) {
        Reads reads;
        Read* r = reads.add({"r", c.flag, 0, c.pos, c.cigar});
        EXPECT_EQ(unclipped5(*r), c.want) << c.cigar;
    }
    Reads reads;
    Read* r = reads.add({"r", 0, 0, 0, "4M", -1, -1, 14});
    EXPECT_EQ(qualityScore(*r), 0);
    r = reads.add({"r", 0, 0, 0, "4M", -1, -1, 15});
    EXPECT_EQ(qualityScore(*r), 60);
}

TEST(ScoreFile, ParsesInfoColumns)
{
    struct Case {
        const char* info;
        bool ok;
        ScoreRecord want;
        const char* name;
    } cases[] = {
        {"-7;1100;30;65;3;read/1", true, {-7, 1100, 30, 65, 3}, "read/1"},
        {"1;2;3;4;5;", true, {1, 2, 3, 4, 5}, ""},
        {"1;2;3;4;5;a;b", true, {1, 2, 3, 4, 5}, "a;b"},
        {"-2147483648;2147483647;0;0;0;x", true, {INT32_MIN, INT32_MAX, 0, 0, 0}, "x"},
        {"12;34;56;78", false, {}, nullptr}, // four numbers, no name
        {"12;34;56;78;", false, {}, nullptr},
        {"", false, {}, nullptr},
        {"1;;3;4;5;x", false, {}, nullptr},
        {"1;2a;3;4;5;x", false, {}, nullptr},
        {"-;2;3;4;5;x", false, {}, nullptr},
        {"2147483648;2;3;4;5;x", false, {}, nullptr},
        {"99999999999999999999;2;3;4;5;x", false, {}, nullptr},
        // Blanks and line ends left by an editor: the name would match no read.
        {"1;2;3;4;5;read/1 ", false, {}, nullptr},
        {"1;2;3;4;5;read/1\r", false, {}, nullptr},
        {"1;2;3;4;5;read 1", false, {}, nullptr},
    };
    for (const Case& c : cases) {
        ScoreRecord r;
        ASSERT_EQ(parseScoreInfo(c.info, r), c.ok) << c.info;
        if (!c.ok)
            continue;
        EXPECT_EQ(r.unclipped5, c.want.unclipped5) << c.info;
        EXPECT_EQ(r.end, c.want.end) << c.info;
        EXPECT_EQ(r.score, c.want.score) << c.info;
        EXPECT_EQ(r.flags, c.want.flags) << c.info;
        EXPECT_EQ(r.order, c.want.order) << c.info;
        EXPECT_STREQ(r.name, c.name) << c.info;
    }
}

// One read among others in a window [0, 10000); no reduction unless asked.
struct SelectCase {
    const char* what;
    Spec read;
    std::vector<std::string> want;
};

// Flag words carry the read marks: 0x10000 is "mate on another contig".
TEST(ScoreFile, ChoosesReadsWithFarMates)
{
    ScoreWriterParams noReduce;
    noReduce.scoreInfoReduce = 0;
    const SelectCase cases[] = {
        {"unpaired", {"u", 0, 0, 5000, "50M", 0, 6000}, {}},
        {"mate 599 away", {"a", P | R1, 0, 5000, "50M", 0, 5599}, {}},
        {"mate 599 before", {"a", P | R1, 0, 5000, "50M", 0, 4401}, {}},
        {"mate 600 away", {"a", P | R1, 0, 5000, "50M", 0, 5600},
         {"chr1\t5601\t*\t*\t*\t*\t*\t5000;5050;1500;65;1;a"}},
        {"mate 600 before, reverse", {"a", P | R2 | R, 0, 5000, "50M5S", 0, 4400},
         {"chr1\t4401\t*\t*\t*\t*\t*\t5054;5050;1650;145;1;a"}},
        {"secondary", {"s", P | BAM_FSECONDARY, 0, 5000, "50M", 0, 9000}, {}},
        {"supplementary", {"s", P | BAM_FSUPPLEMENTARY, 0, 5000, "50M", 0, 9000}, {}},
        {"qc fail", {"s", P | BAM_FQCFAIL, 0, 5000, "50M", 0, 9000}, {}},
        {"mate on another contig, near", {"c", P | MR, 0, 5000, "50M", 1, 5010},
         {"chr2\t5011\t*\t*\t*\t*\t*\t5000;5050;1500;65569;1;c"}},
        {"outside the window", {"o", P, 0, 10000, "50M", 1, 10}, {}},
        {"mate contig unknown", {"n", P, 0, 5000, "50M", -1, 9000}, {}},
        {"mate contig out of range", {"n", P, 0, 5000, "50M", 7, 9000}, {}},
    };
    for (const SelectCase& c : cases) {
        Reads reads;
        reads.add(c.read);
        EXPECT_EQ(lines(reads.list, 0, 10000, noReduce), c.want) << c.what;
    }
}

TEST(ScoreFile, OrderCountsEveryReadOfTheList)
{
    ScoreWriterParams noReduce;
    noReduce.scoreInfoReduce = 0;
    Reads reads;
    reads.add({"x", 0, 0, 100});
    reads.add({"y", P, 0, 110, "50M", 0, 150});
    reads.add({"z", P | MR, 0, 120, "50M", 0, 9120});
    EXPECT_EQ(lines(reads.list, 0, 10000, noReduce),
              (std::vector<std::string>{"chr1\t9121\t*\t*\t*\t*\t*\t120;170;1500;33;3;z"}));
}

TEST(ScoreFile, ReducesToReadsWithATwin)
{
    // a and b share 5' end, orientation and mate contig; c has the other
    // orientation; d is c's twin only by 5' end and contig, e its twin but
    // masked: it still makes c a read that can have a duplicate.
    Reads reads;
    reads.add({"a", P, 0, 1000, "50M", 1, 100});
    reads.add({"b", P, 0, 1000, "50M", 1, 300});
    reads.add({"c", P | R, 0, 951, "50M", 1, 500});
    reads.add({"d", P, 0, 1000, "50M", 0, 8000});
    const auto reduced = lines(reads.list, 0, 10000);
    EXPECT_EQ(reduced, (std::vector<std::string>{"chr2\t101\t*\t*\t*\t*\t*\t1000;1050;1500;65537;1;a",
                                                 "chr2\t301\t*\t*\t*\t*\t*\t1000;1050;1500;65537;2;b"}));
    reads.add({"e", P | R | BAM_FSECONDARY, 0, 960, "41M", 1, 700});
    const auto withMasked = lines(reads.list, 0, 10000);
    ASSERT_EQ(withMasked.size(), 3u);
    EXPECT_EQ(withMasked[2], "chr2\t501\t*\t*\t*\t*\t*\t1000;1001;1500;65553;3;c");
    // With fixmate every far read gets its line, twin or not.
    ScoreWriterParams reduce;
    EXPECT_EQ(lines(reads.list, 0, 10000, reduce, true).size(), 4u);
}

TEST(ScoreFile, LongNamesAreNeverCut)
{
    const std::string contig(3000, 'k');
    Reads reads;
    const std::string name(250, 'n');
    reads.add({name, P, 0, 100, "50M", 1, 200});
    ScoreWriterParams noReduce;
    noReduce.scoreInfoReduce = 0;
    const auto out = lines(reads.list, 0, 1000, noReduce, false, {{"chr1", 0, 1000}, {contig.c_str(), 0, 1000}});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], contig + "\t201\t*\t*\t*\t*\t*\t100;150;1500;65537;1;" + name);
}

} // namespace
