// Mate fixing during duplicate marking: the entries of the mate-fix map and
// the counters they move when applied.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "algo/demo/DedupMateFix.h"
#include "algo/demo/DupMetrics.h"
#include "algo/demo/MateInfo.h"
#include "dedup_fixture.h"

using deduptest::Reads;

namespace {

constexpr uint16_t P = BAM_FPAIRED, R = BAM_FREVERSE, MR = BAM_FMREVERSE, R1 = BAM_FREAD1, R2 = BAM_FREAD2,
                   U = BAM_FUNMAP, MU = BAM_FMUNMAP;

const MarkingWindow kAll{0, 0, 1000000};

// Far mates' records by (read start, read name).
struct StubInfo : MateInfoBase {
    std::map<std::pair<uint32_t, std::string>, ScoreRecord> records;
    const ScoreRecord* lookup(const Read& r) const override
    {
        auto it = records.find({r.pos, r.name});
        return it == records.end() ? nullptr : &it->second;
    }
};

// Applies the read's fix to its packed record; the counters it moved.
LibraryDupCounters apply(const MateFixMap& fixes, Read* r, bool fixisize, bam1_t* rec)
{
    LibraryDupCounters c;
    r->toBam(rec);
    applyMateFix(fixes, *r, rec, fixisize, c);
    return c;
}

struct Scratch {
    bam1_t rec{};
    ~Scratch() { std::free(rec.data); }
};

TEST(DedupMateFix, PairsAtHand)
{
    // A reverse at 1000, B forward at 800 (first of pair) lacking 0x20; the
    // template lengths are right: only B's flag changes.
    Reads reads;
    Read* a = reads.add({"p", P | R2 | R, 0, 1000, "50M", 0, 800, 30, 0, -250});
    Read* b = reads.add({"p", P | R1, 0, 800, "50M", 0, 1000, 30, 0, 250});
    MateFixMap fixes;
    fixMatePair(fixes, *a, *b, kAll);
    ASSERT_EQ(fixes.size(), 1u);
    ASSERT_EQ(fixes.count(b), 1u);
    EXPECT_EQ(fixes[b].flag, P | R1 | MR);
    Scratch s;
    LibraryDupCounters c = apply(fixes, b, true, &s.rec);
    EXPECT_EQ(s.rec.core.flag, P | R1 | MR);
    EXPECT_EQ(c[DUP_R_ERRORS], 1);
    EXPECT_EQ(c[DUP_U_ERRORS] + c[DUP_ISIZE_ERRORS], 0);
    EXPECT_EQ(apply(fixes, a, true, &s.rec)[DUP_R_ERRORS], 0);

    // Wrong template lengths: entries, changed only with fixisize.
    Read* a2 = reads.add({"q", P | R2 | R, 0, 1000, "50M", 0, 800, 30, 0, 7});
    Read* b2 = reads.add({"q", P | R1 | MR, 0, 800, "50M", 0, 1000, 30, 0, 7});
    fixes.clear();
    fixMatePair(fixes, *a2, *b2, kAll);
    ASSERT_EQ(fixes.size(), 2u);
    EXPECT_EQ(fixes[b2].isize, 250);
    EXPECT_EQ(fixes[a2].isize, -250);
    c = apply(fixes, a2, false, &s.rec);
    EXPECT_EQ(s.rec.core.isize, 7);
    EXPECT_EQ(c[DUP_ISIZE_ERRORS], 0);
    c = apply(fixes, a2, true, &s.rec);
    EXPECT_EQ(s.rec.core.isize, -250);
    EXPECT_EQ(c[DUP_ISIZE_ERRORS], 1);

    // A mapped read whose unmapped mate it does not know about.
    Read* m = reads.add({"u", P | R1, 0, 500, "50M", 0, 500});
    Read* un = reads.add({"u", P | R2 | U, 0, 500, "*", 0, 500});
    fixes.clear();
    fixMatePair(fixes, *m, *un, kAll);
    ASSERT_EQ(fixes.count(m), 1u);
    c = apply(fixes, m, true, &s.rec);
    EXPECT_EQ(s.rec.core.flag & MU, MU);
    EXPECT_EQ(c[DUP_U_ERRORS], 1);

    // Only reads of the window get entries.
    fixes.clear();
    fixMatePair(fixes, *a, *b, {0, 900, 2000});
    EXPECT_TRUE(fixes.empty()); // b starts before the window and ends before its start
}

TEST(DedupMateFix, FarMatesFromTheirRecords)
{
    Reads reads;
    // Mate at 9000, reverse and 100 long by its record; this read thinks it
    // is forward and its template length is off.
    Read* r = reads.add({"f", P | R1, 0, 1000, "50M", 0, 9000, 30, 0, 3});
    Read* nomate = reads.add({"g", P | R1, 0, 1000, "50M", 0, 9000});
    Read* near = reads.add({"h", P | R1, 0, 1000, "50M", 0, 1300});
    StubInfo info;
    ScoreRecord m;
    m.flags = P | R2 | R;
    m.end = 9100;
    info.records[{1000, "f"}] = m;
    info.records[{1000, "h"}] = m;
    MateFixMap fixes;
    std::vector<Read*> cands;
    ReadPairs pairs;
    DedupParams params;
    collectMateFixes(params, info, kAll, reads.list, 0x900, fixes, cands, pairs);
    ASSERT_EQ(fixes.size(), 1u); // g has no record, h's mate is near
    EXPECT_EQ(fixes[r].flag, P | R1 | MR);
    EXPECT_EQ(fixes[r].isize, 9099 - 1000 + 1);
    (void)nomate;
    (void)near;
    // Masked reads take no part.
    fixes.clear();
    collectMateFixes(params, info, kAll, reads.list, R1, fixes, cands, pairs);
    EXPECT_TRUE(fixes.empty());
}

} // namespace
