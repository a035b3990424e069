#include "readdata/ReadClip.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bam_record_builder.h"
#include "readdata/Read.h"

namespace {

struct ReadSpec {
    std::string name = "r";
    uint16_t flag = 0;
    int32_t pos = 1000;
    std::string cigar = "";
    std::string seq = "";  // default: A for each base the CIGAR reads
    std::string qual = ""; // default: quality 30 for each base
    int32_t mpos = -1;
    int32_t isize = 0;
};

std::unique_ptr<BAMRead> makeRead(const ReadSpec& s)
{
    RecordFields f;
    f.name = s.name;
    f.flag = s.flag;
    f.pos = s.pos;
    f.cigar = s.cigar;
    f.mtid = s.mpos >= 0 ? 0 : -1;
    f.mpos = s.mpos;
    f.isize = s.isize;
    int n = 0;
    for (uint32_t w : cigarWords(s.cigar))
        if (bam_cigar_type(bam_cigar_op(w)) & 1)
            n += static_cast<int>(bam_cigar_oplen(w));
    f.seq = s.seq.empty() ? std::string(n, 'A') : s.seq;
    f.qual = s.qual.empty() ? std::string(f.seq.size(), '?') : s.qual;
    BamPtr b = makeRecord(f);
    return std::make_unique<BAMRead>(b.get(), nullptr, 0);
}

struct ClipCase {
    std::string cigar;
    uint32_t beg, end;
    bool ok;
    int32_t qstart, qstop;
    uint32_t rstart, rstop;
};

TEST(ReadClip, ClipToWindow)
{
    const ClipCase cases[] = {
        {"100M", 1050, 1060, true, 50, 60, 1050, 1060},
        {"100M", 900, 1000, false, 0, 0, 0, 0},
        {"100M", 1100, 1200, false, 0, 0, 0, 0},
        // Leading soft clip belongs to a clip that starts at or before pos.
        {"5S100M", 990, 1200, true, 0, 105, 1000, 1100},
        {"5S100M", 1001, 1200, true, 6, 105, 1001, 1100},
        // A trailing soft clip is taken when the window reaches the end.
        {"5S100M5S", 990, 1200, true, 0, 110, 1000, 1100},
        {"100M5S", 1000, 1050, true, 0, 50, 1000, 1050},
        // Starting at a deletion moves the start to its end.
        {"50M10D50M", 1050, 1100, true, 50, 90, 1060, 1100},
        {"50M10D50M", 1052, 1058, false, 0, 0, 0, 0},
        // Ending inside, or exactly at the end of, a deletion.
        {"50M10D50M", 1000, 1055, true, 0, 50, 1000, 1050},
        {"50M10D50M", 1000, 1060, true, 0, 50, 1000, 1050},
        // An insertion at the window start belongs to the clip.
        {"10M5I10M", 1010, 1020, true, 10, 25, 1010, 1020},
        // One right after the window's last base does too.
        {"10M5I10M", 1000, 1010, true, 0, 15, 1000, 1010},
        {"10M5I10M", 1000, 1005, true, 0, 5, 1000, 1005},
    };
    for (const ClipCase& c : cases) {
        auto r = makeRead({.cigar = c.cigar});
        ReadClip clip;
        const bool ok = ReadClip::clipToWindow(r.get(), c.beg, c.end, clip);
        SCOPED_TRACE(c.cigar + " [" + std::to_string(c.beg) + "," + std::to_string(c.end) + ")");
        ASSERT_EQ(ok, c.ok);
        if (!ok)
            continue;
        EXPECT_EQ(clip.qstart, c.qstart);
        EXPECT_EQ(clip.qstop, c.qstop);
        EXPECT_EQ(clip.rstart, c.rstart);
        EXPECT_EQ(clip.rstop, c.rstop);
        EXPECT_EQ(clip.alignStart, 1000u);
        EXPECT_EQ(clip.alignEnd, r->end);
        EXPECT_EQ(clip.mate, nullptr);
        EXPECT_EQ(clip.matchCap, 20);
        EXPECT_EQ(clip.mismatchCap, 0);
        EXPECT_EQ(clip.indelCap, 255);
    }
}

TEST(ReadClip, ClipToWindowMinQual)
{
    // Quality 10 ('+') on the first three bases and the last one.
    const std::string q = "+++" + std::string(21, '?') + "+";
    struct Case {
        std::string cigar, qual;
        uint32_t beg, end;
        int flags;
        bool ok;
        int32_t qstart, qstop;
        uint32_t rstart, rstop, alignStart;
    } cases[] = {
        // Soft clips count as aligned next to the alignment.
        {"5S20M", q, 0, 2000, 0, true, 3, 24, 998, 1019, 1000},
        {"5S20M", q, 1010, 2000, 0, true, 15, 24, 1010, 1019, 1000},
        {"5S20M", q, 0, 2000, ReadClip::ALIGNED_ONLY, true, 5, 24, 1000, 1019, 1000},
        // Good bases only in the leading clip: the read moves right so they
        // end at pos.
        {"10S5M", std::string(5, '?') + std::string(10, '+'), 0, 2000, 0, true, 0, 5, 995, 1000,
         1005},
        {"10S5M", std::string(5, '?') + std::string(10, '+'), 0, 2000, ReadClip::NO_SHIFT, true, 0,
         5, 990, 995, 1000},
        {"20M", std::string(20, '+'), 0, 2000, 0, false, 0, 0, 0, 0, 0},
        {"20M", std::string(20, '?'), 1020, 2000, 0, false, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        auto r = makeRead({.cigar = c.cigar, .qual = c.qual});
        ReadClip clip;
        SCOPED_TRACE(c.cigar + " flags " + std::to_string(c.flags));
        const bool ok = ReadClip::clipToWindowMinQual(r.get(), c.beg, c.end, 20, clip, c.flags);
        ASSERT_EQ(ok, c.ok);
        if (!ok)
            continue;
        EXPECT_EQ(clip.qstart, c.qstart);
        EXPECT_EQ(clip.qstop, c.qstop);
        EXPECT_EQ(clip.rstart, c.rstart);
        EXPECT_EQ(clip.rstop, c.rstop);
        EXPECT_EQ(clip.alignStart, c.alignStart);
    }
}

TEST(ReadClip, MinQualFragmentLimitsNormalPairs)
{
    // Forward read of a 12-base fragment: its clip stops at pos + 12.
    auto fwd = makeRead({.flag = 0x1 | 0x2 | 0x20, .cigar = "20M5S", .mpos = 992, .isize = 12});
    ReadClip clip;
    ASSERT_TRUE(ReadClip::clipToWindowMinQual(fwd.get(), 0, 2000, 20, clip,
                                              ReadClip::FRAGMENT_ONLY));
    EXPECT_EQ(clip.rstart, 1000u);
    EXPECT_EQ(clip.rstop, 1012u);
    EXPECT_EQ(clip.qstop, 12);
    // Without the flag the trailing soft clip counts.
    ASSERT_TRUE(ReadClip::clipToWindowMinQual(fwd.get(), 0, 2000, 20, clip, 0));
    EXPECT_EQ(clip.rstop, 1025u);
    // Reverse read whose leading clip reaches before its mate: cut at mpos.
    auto rev = makeRead({.flag = 0x1 | 0x10, .cigar = "5S20M", .mpos = 998, .isize = -22});
    ASSERT_TRUE(ReadClip::clipToWindowMinQual(rev.get(), 0, 2000, 20, clip,
                                              ReadClip::FRAGMENT_ONLY));
    EXPECT_EQ(clip.rstart, 998u);
    EXPECT_EQ(clip.qstart, 3);
    // Not a normal pair (same strand): aligned part only.
    auto same = makeRead({.flag = 0x1, .cigar = "5S20M", .mpos = 998, .isize = -22});
    ASSERT_TRUE(ReadClip::clipToWindowMinQual(same.get(), 0, 2000, 20, clip,
                                              ReadClip::FRAGMENT_ONLY));
    EXPECT_EQ(clip.rstart, 1000u);
    EXPECT_EQ(clip.qstart, 5);
}

struct Mates {
    std::unique_ptr<BAMRead> a, b;
    std::vector<Read*> list() const { return {a.get(), b.get()}; }
};

// p/1 at 1000 (50M, forward), p/2 at 1020 (50M, reverse): 30 shared bases.
// The mates disagree at the second shared base.
Mates overlappingMates(const std::string& qual = "")
{
    std::string seqB(50, 'A');
    seqB[1] = 'C';
    return {makeRead({.name = "p", .flag = 0x1 | 0x2 | 0x20 | 0x40, .pos = 1000, .cigar = "50M",
                      .qual = qual, .mpos = 1020, .isize = 70}),
            makeRead({.name = "p", .flag = 0x1 | 0x2 | 0x10 | 0x80, .pos = 1020, .cigar = "50M",
                      .seq = seqB, .qual = qual, .mpos = 1000, .isize = -70})};
}

TEST(ReadClip, LinkedMatesCapOverlapQualities)
{
    Mates m = overlappingMates();
    std::vector<ReadClip> clips;
    makeReadClips(900, 1200, m.list(), clips);
    ASSERT_EQ(clips.size(), 2u);
    pairOverlappingClipsByName(clips, 20, 0, 255);
    ReadClip& A = clips[0];
    ReadClip& B = clips[1];
    ASSERT_EQ(A.read, m.a.get());
    ASSERT_EQ(A.mate, &B);
    ASSERT_EQ(B.mate, &A);
    EXPECT_EQ(A.mateOffset, 20);
    EXPECT_EQ(B.mateOffset, 0);
    EXPECT_EQ(A.mateLen, 30);
    EXPECT_EQ(B.mateLen, 30);

    uint8_t buf[64];
    const uint8_t* qa = ReadClip::getQuals(buf, A);
    for (int i = 0; i < 50; ++i) {
        const int want = i < 20 ? 30 : i == 21 ? 0 : 20;
        EXPECT_EQ(qa[i], want) << i;
        EXPECT_EQ(ReadClip::getQual(A, i), want) << i;
    }
    const uint8_t* qb = ReadClip::getQuals(buf, B);
    EXPECT_EQ(qb[0], 20);
    EXPECT_EQ(qb[1], 0);
    EXPECT_EQ(qb[29], 20);
    EXPECT_EQ(qb[30], 30);
    EXPECT_EQ(ReadClip::getQual(B, 1), 0);

    // Without BI the insertion qualities read N; the indel cap applies only
    // to the overlap and only below 222.
    char text[64];
    A.indelCap = 222;
    EXPECT_EQ(std::string(ReadClip::getInsQuals(text, A), 50), std::string(50, 'N'));
    A.indelCap = 30;
    const std::string ins(ReadClip::getInsQuals(text, A), 50);
    EXPECT_EQ(ins, std::string(20, 'N') + std::string(30, '?'));
    EXPECT_EQ(std::string(ReadClip::getDelQuals(text, A), 50), ins);
}

TEST(ReadClip, UnlinkedClipReadsQualitiesInPlace)
{
    Mates m = overlappingMates();
    ReadClip clip;
    ASSERT_TRUE(ReadClip::clipToWindow(m.a.get(), 1010, 1020, clip));
    uint8_t buf[16];
    EXPECT_EQ(ReadClip::getQuals(buf, clip), m.a->quals() + 10);
    char text[16];
    EXPECT_EQ(std::string(ReadClip::getInsQuals(text, clip), 10), std::string(10, 'N'));
}

TEST(ReadClip, PairOverlappingClipsGivesMateIndices)
{
    Mates m = overlappingMates();
    auto other = makeRead({.name = "q", .pos = 1010, .cigar = "20M"});
    std::vector<Read*> reads = {m.b.get(), other.get(), m.a.get()};
    std::vector<ReadClip> clips;
    std::vector<int> mates;
    pairOverlappingClips(900, 1200, reads, clips, mates);
    ASSERT_EQ(clips.size(), 3u);
    // Clip order: rstart.
    EXPECT_EQ(clips[0].read, m.a.get());
    EXPECT_EQ(clips[1].read, other.get());
    EXPECT_EQ(clips[2].read, m.b.get());
    EXPECT_EQ(mates, (std::vector<int>{2, -1, 0}));
}

TEST(ReadClip, PairedReadClipsLinkRegionClipsToWholeMates)
{
    Mates m = overlappingMates();
    std::vector<ReadClip> region, mates;
    makeReadClips(1000, 1100, m.list(), region);
    makePairedReadClips(region, m.list(), mates, 20, 255, 20);
    ASSERT_EQ(mates.size(), 2u);
    EXPECT_EQ(mates[0].read, m.b.get());
    EXPECT_EQ(mates[0].qstart, 0);
    EXPECT_EQ(mates[0].qstop, 50);
    EXPECT_EQ(region[0].mate, &mates[0]);
    EXPECT_EQ(region[0].mateOffset, 20);
    EXPECT_EQ(mates[0].mateOffset, 0);
    EXPECT_EQ(region[0].mateLen, 30);
    EXPECT_EQ(region[1].mate, &mates[1]);
    EXPECT_EQ(mates[1].read, m.a.get());
    EXPECT_EQ(mates[1].mateOffset, 20);
    EXPECT_EQ(region[0].mismatchCap, 255);
    EXPECT_EQ(region[0].indelCap, 20);
}

TEST(ReadClip, ClipReadWithSoftClipsKeepsTrimOnlyNearTheSite)
{
    // Quality 10 on the last 20 bases.
    const std::string qual = std::string(80, '?') + std::string(20, '+');
    auto r = makeRead({.cigar = "100M", .qual = qual});
    ReadClip clip;
    // Far from the site the trimming is undone, then padded.
    ASSERT_TRUE(clipReadWithSoftClips(r.get(), 1010, 1090, 1050, 5, 20, clip));
    EXPECT_EQ(clip.qstart, 10);
    EXPECT_EQ(clip.qstop, 90);
    EXPECT_EQ(clip.rstart, 1005u);
    EXPECT_EQ(clip.rstop, 1095u);
    // The untrimmed end lies just after the site: the trim stands.
    ASSERT_TRUE(clipReadWithSoftClips(r.get(), 1010, 1090, 1085, 5, 20, clip));
    EXPECT_EQ(clip.qstart, 10);
    EXPECT_EQ(clip.qstop, 80);
    EXPECT_EQ(clip.rstart, 1005u);
    EXPECT_EQ(clip.rstop, 1085u);
    // Nothing above the quality floor.
    auto low = makeRead({.cigar = "100M", .qual = std::string(100, '+')});
    EXPECT_FALSE(clipReadWithSoftClips(low.get(), 1010, 1090, 1050, 5, 20, clip));
    // Soft clips count as aligned; a leading insertion widens the padding.
    auto ins = makeRead({.cigar = "3I10M"});
    ASSERT_TRUE(clipReadWithSoftClips(ins.get(), 900, 1100, 1000, 2, 20, clip));
    EXPECT_EQ(clip.qstart, 0);
    EXPECT_EQ(clip.qstop, 13);
    EXPECT_EQ(clip.rstart, 995u);
    EXPECT_EQ(clip.rstop, 1012u);
}

TEST(ReadClip, MatePairingByName)
{
    auto a1 = makeRead({.name = "a", .flag = 0x1, .pos = 1000, .cigar = "50M", .mpos = 1020});
    auto b1 = makeRead({.name = "b", .flag = 0x1, .pos = 1005, .cigar = "50M", .mpos = 1200});
    auto a2 = makeRead({.name = "a", .flag = 0x1 | 0x400, .pos = 1020, .cigar = "50M", .mpos = 1000});
    auto c = makeRead({.name = "c", .pos = 1030, .cigar = "50M"});
    auto b2 = makeRead({.name = "b", .flag = 0x1, .pos = 1200, .cigar = "50M", .mpos = 1005});

    {
        // b's mate lies beyond b/1's end: not an overlapping pair.
        std::vector<Read*> reads = {a1.get(), b1.get(), a2.get(), c.get(), b2.get()};
        ReadPairs pairs;
        pairOverlappingMates(reads, pairs);
        ASSERT_EQ(pairs.size(), 1u);
        EXPECT_EQ(pairs[0], (std::pair<Read*, Read*>(a1.get(), a2.get())));
        EXPECT_EQ(reads, (std::vector<Read*>{b1.get(), c.get(), b2.get()}));
    }
    {
        // b/1 ends before b/2 starts: no pileup pair.
        std::vector<Read*> reads = {a1.get(), b1.get(), a2.get(), c.get(), b2.get()};
        ReadPairs pairs;
        pairMatesForPileup(reads, pairs);
        ASSERT_EQ(pairs.size(), 1u);
        EXPECT_EQ(pairs[0].first, a1.get());
        EXPECT_EQ(reads, (std::vector<Read*>{b1.get(), c.get(), b2.get()}));
    }
    {
        // Any mates pair up, except those with a masked flag.
        std::vector<Read*> reads = {a1.get(), b1.get(), a2.get(), c.get(), b2.get()};
        ReadPairs pairs;
        collectMatePairs(reads, pairs, 0x400);
        ASSERT_EQ(pairs.size(), 1u);
        EXPECT_EQ(pairs[0], (std::pair<Read*, Read*>(b1.get(), b2.get())));
        EXPECT_EQ(reads, (std::vector<Read*>{a1.get(), a2.get(), c.get()}));
    }
}

TEST(ReadClip, ReadOrder)
{
    auto fwd = makeRead({.name = "z", .cigar = "10M"});
    auto rev = makeRead({.name = "a", .flag = 0x10, .cigar = "10M"});
    auto fwdA = makeRead({.name = "a", .cigar = "10M"});
    EXPECT_LT(compareReads(fwd.get(), rev.get()), 0);
    EXPECT_LT(compareReads(fwdA.get(), fwd.get()), 0);
    EXPECT_EQ(compareReads(fwd.get(), fwd.get()), 0);
    ReadClip x, y;
    ASSERT_TRUE(ReadClip::clipToWindow(fwd.get(), 1002, 1010, x));
    ASSERT_TRUE(ReadClip::clipToWindow(fwdA.get(), 1001, 1010, y));
    EXPECT_TRUE(readClipLess(y, x));
    EXPECT_FALSE(readClipLess(x, y));
}

} // namespace
