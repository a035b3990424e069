// Per-locus depth and base counts of reads and of overlapping mates: quality
// limits, deletions, the mate-overlap counting types and the short-fragment
// clip.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/metrics/LocusDepthCounter.h"
#include "metrics_fixture.h"

namespace {

using metricstest::Reads;

RecordFields fields(int32_t pos, const std::string& cigar, const std::string& seq,
                    const std::string& qual = "")
{
    RecordFields f;
    f.pos = pos;
    f.cigar = cigar;
    f.seq = seq;
    f.qual = qual.empty() ? std::string(seq.size(), 'I') : qual;
    return f;
}

// One slot of the window [from, to) as a text of digits (counts below 10).
std::string slot(const LocusDepthCounter& c, int s, uint32_t from, uint32_t to)
{
    std::string out;
    for (uint32_t p = from; p < to; ++p)
        out += static_cast<char>('0' + c.at(0, p)[s]);
    return out;
}

TEST(LocusDepthCounter, BaseSlotsOfLetters)
{
    const std::pair<char, int> cases[] = {{'A', 0}, {'c', 1}, {'G', 2}, {'t', 3}, {'N', 4},
                                          {'n', 4}, {'D', 5}, {'d', 5}, {'R', 4}, {'*', 4}};
    for (const auto& [letter, want] : cases)
        EXPECT_EQ(baseCountSlot(letter), want) << letter;
}

TEST(LocusDepthCounter, SingleReadsInTheWindow)
{
    Reads reads;
    // Starts before the window, ends inside it.
    Read* a = reads.add(fields(95, "10M", "ACGTNACGTA"));
    // A base of quality 0 counts under the default limits.
    Read* b = reads.add(fields(102, "4M", "CCCC", "I!II"));
    LocusDepthCounter c{DepthCountOptions{}};
    c.reset(100, 110, 1);
    c.countSingleReads({a, b});
    EXPECT_EQ(slot(c, SLOT_DEPTH, 100, 110), "1122210000");
    EXPECT_EQ(slot(c, SLOT_C, 100, 110), "0111110000");
    EXPECT_EQ(slot(c, SLOT_A, 100, 110), "1000100000");
    EXPECT_EQ(slot(c, SLOT_N, 100, 110), "0000000000");
    EXPECT_EQ(slot(c, SLOT_T, 100, 110), "0001000000");
    // The N of the first read sits at 99, before the window.
    EXPECT_EQ(slot(c, SLOT_G, 100, 110), "0010000000");

    // Depths alone: the same depths, no base counted.
    DepthCountOptions depthOnly;
    depthOnly.baseCounts = false;
    LocusDepthCounter d(depthOnly);
    d.reset(100, 110, 1);
    d.countSingleReads({a, b});
    EXPECT_EQ(slot(d, SLOT_DEPTH, 100, 110), "1122210000");
    EXPECT_EQ(slot(d, SLOT_C, 100, 110), "0000000000");
}

// Read groups counted in a shared slot, or in none.
TEST(LocusDepthCounter, ReadGroupSlots)
{
    Reads reads;
    Read* a = reads.add(fields(100, "3M", "ACG")); // read group 0
    const struct {
        std::vector<int32_t> slotOf;
        size_t slots;
        std::string depths; // of each slot over [100, 103)
    } cases[] = {
        {{}, 1, "111"},
        {{1}, 2, "000111"},
        {{-1}, 1, "000"},
        {{2}, 2, "000000"}, // a slot beyond the window's
    };
    for (const auto& k : cases) {
        LocusDepthCounter c{DepthCountOptions{}};
        c.mapReadGroups(k.slotOf);
        c.reset(100, 103, k.slots);
        c.countSingleReads({a});
        std::string depths;
        for (size_t s = 0; s < k.slots; ++s)
            for (uint32_t p = 100; p < 103; ++p)
                depths += static_cast<char>('0' + c.at(s, p)[SLOT_DEPTH]);
        EXPECT_EQ(depths, k.depths) << k.slots;
    }
}

TEST(LocusDepthCounter, QualityLimits)
{
    const struct {
        DepthCountOptions o;
        std::string depth;
    } cases[] = {
        {{}, "11111"},
        {{20, 30, -1, 127, 0, false, false}, "11111"},  // mapping quality 25 passes
        {{26, INT32_MAX, -1, 127, 0, false, false}, "00000"},
        {{-1, 24, -1, 127, 0, false, false}, "00000"},
        {{-1, INT32_MAX, 10, 127, 0, false, false}, "10111"},  // the base of quality 5 drops
        {{-1, INT32_MAX, -1, 30, 0, false, false}, "11101"},   // the base of quality 40 drops
    };
    for (const auto& k : cases) {
        Reads reads;
        RecordFields f = fields(10, "5M", "ANGTA", "5&5I5"); // qualities 20 5 20 40 20
        f.mapq = 25;
        Read* r = reads.add(f);
        LocusDepthCounter c(k.o);
        c.reset(10, 15, 1);
        c.countSingleReads({r});
        EXPECT_EQ(slot(c, SLOT_DEPTH, 10, 15), k.depth) << k.o.minMapQual << " " << k.o.maxBaseQual;
    }
}

TEST(LocusDepthCounter, ReadBaseNCountsAsN)
{
    Reads reads;
    Read* r = reads.add(fields(10, "3M", "NNA"));
    LocusDepthCounter c{DepthCountOptions{}};
    c.reset(10, 13, 1);
    c.countSingleReads({r});
    EXPECT_EQ(slot(c, SLOT_DEPTH, 10, 13), "111");
    EXPECT_EQ(slot(c, SLOT_N, 10, 13), "110");
}

TEST(LocusDepthCounter, Deletions)
{
    const struct {
        bool ignoreDelSites, includeDel;
        std::string depth, deleted;
    } cases[] = {
        {false, false, "11001", "00110"},
        {false, true, "11111", "00110"},
        {true, false, "11001", "00000"},
        {true, true, "11001", "00000"},
    };
    for (const auto& k : cases) {
        Reads reads;
        Read* r = reads.add(fields(20, "2M2D1M", "ACG"));
        DepthCountOptions o;
        o.ignoreDelSites = k.ignoreDelSites;
        o.includeDel = k.includeDel;
        LocusDepthCounter c(o);
        c.reset(20, 25, 1);
        c.countSingleReads({r});
        EXPECT_EQ(slot(c, SLOT_DEPTH, 20, 25), k.depth) << k.ignoreDelSites << k.includeDel;
        EXPECT_EQ(slot(c, SLOT_D, 20, 25), k.deleted) << k.ignoreDelSites << k.includeDel;
    }
}

// Two mates of one read group: A at 100 with 8 bases, B at 104 with 8; they
// overlap on 104-107, where B reads a different base at 106.
TEST(LocusDepthCounter, OverlappingMatesByCountType)
{
    const struct {
        int countType;
        std::string depth;
    } cases[] = {
        {0, "111122221111"},
        {1, "111111111111"},
        {2, "111111011111"},
        {7, "111111011111"},
    };
    for (const auto& k : cases) {
        Reads reads;
        RecordFields fa = fields(100, "8M", "AAAACCGG");
        fa.name = "p";
        fa.flag = 0x63;
        RecordFields fb = fields(104, "8M", "CCTGTTTT");
        fb.name = "p";
        fb.flag = 0x93;
        Read* a = reads.add(fa);
        Read* b = reads.add(fb);
        DepthCountOptions o;
        o.countType = k.countType;
        LocusDepthCounter c(o);
        c.reset(100, 112, 1);
        if (k.countType == 0)
            c.countSingleReads({a, b});
        else
            c.countMatePairs({{a, b}});
        EXPECT_EQ(slot(c, SLOT_DEPTH, 100, 112), k.depth) << k.countType;
    }
}

TEST(LocusDepthCounter, MatePairsAroundDeletionsAndQualities)
{
    Reads reads;
    // A: 2M 1D 5M from 100 (deletion at 102); B from 101 with a base of
    // quality 2 at 104, where A's base is taken; both read the same bases.
    RecordFields fa = fields(100, "2M1D5M", "ACGTACG");
    RecordFields fb = fields(101, "6M", "CAGTAC", "III#II");
    fa.name = fb.name = "p";
    fa.flag = 0x63;
    fb.flag = 0x93;
    Read* a = reads.add(fa);
    Read* b = reads.add(fb);
    DepthCountOptions o;
    o.countType = 2;
    o.minBaseQual = 5;
    o.includeDel = true;
    LocusDepthCounter c(o);
    c.reset(100, 108, 1);
    c.countMatePairs({{a, b}});
    // 101: A reads C, B reads C: once. 102: A's deletion and B's A. 103-106
    // once each; 107: A alone.
    EXPECT_EQ(slot(c, SLOT_DEPTH, 100, 108), "11211111");
    EXPECT_EQ(slot(c, SLOT_D, 100, 108), "00100000");

    // Where A's base is below the limit, B's counts.
    RecordFields fc = fields(200, "4M", "ACGT", "I#II");
    RecordFields fd = fields(201, "4M", "CGTA");
    fc.name = fd.name = "q";
    Read* cA = reads.add(fc);
    Read* cB = reads.add(fd);
    c.reset(200, 206, 1);
    c.countMatePairs({{cA, cB}});
    EXPECT_EQ(slot(c, SLOT_DEPTH, 200, 206), "111110");

    // Mates that start together: the earlier alone, whatever the bases.
    RecordFields fe = fields(300, "3M", "AAA");
    RecordFields ff = fields(300, "4M", "CCCC");
    fe.name = ff.name = "r";
    Read* e = reads.add(fe);
    Read* f = reads.add(ff);
    c.reset(300, 305, 1);
    c.countMatePairs({{e, f}});
    EXPECT_EQ(slot(c, SLOT_DEPTH, 300, 305), "11110");
    EXPECT_EQ(slot(c, SLOT_A, 300, 305), "11100");
}

TEST(LocusDepthCounter, ShortFragmentsCutAtTheMate)
{
    const struct {
        uint16_t flag;
        int32_t mpos, isize;
        std::string depth; // over 100-110 of a read at 100 with 10 bases
    } cases[] = {
        // Forward read, mate reverse at its own start, fragment of 6.
        {0x21, 100, 6, "1111110000"},
        // Negative lengths count as short too.
        {0x21, 110, -6, "1111110000"},
        {0x21, 100, -6, "1111111111"},
        // Mate start plus length before the read: no cut.
        {0x21, 90, 6, "1111111111"},
        // Reverse read, mate forward at 104: starts at the mate.
        {0x11, 104, -6, "0000111111"},
        // Not short, zero, both strands alike, mate unmapped, unpaired.
        {0x21, 100, 101, "1111111111"},
        {0x21, 100, 0, "1111111111"},
        {0x31, 100, 6, "1111111111"},
        {0x29, 100, 6, "1111111111"},
        {0x20, 100, 6, "1111111111"},
    };
    for (const auto& k : cases) {
        Reads reads;
        RecordFields f = fields(100, "10M", "ACGTACGTAC");
        f.flag = k.flag;
        f.mtid = 0;
        f.mpos = k.mpos;
        f.isize = k.isize;
        Read* r = reads.add(f);
        LocusDepthCounter c{DepthCountOptions{}};
        c.reset(100, 110, 1);
        c.countSingleReads({r});
        EXPECT_EQ(slot(c, SLOT_DEPTH, 100, 110), k.depth)
            << std::hex << k.flag << std::dec << " " << k.mpos << " " << k.isize;
    }
}

} // namespace
