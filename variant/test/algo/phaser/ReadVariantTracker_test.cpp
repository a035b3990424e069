/*
 * Shows by example how pileup counts make a position a candidate, what a tracker keeps once its
 * start moves forward, and where a queue of pending loci is cut into regions. Small helpers build
 * the inputs and reduce the results to positions. In the tracker and region tests one object goes
 * through several calls, each starting from what the last one left, so those steps cannot be
 * reordered.
 */
#include "algo/phaser/ReadVariantTracker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Base counts go in the order A, C, G, T. The mismatch count is passed by hand, not derived from
// them, so a row must state one that suits its reference letter.
PileupCounts counts(int depth, int a, int c, int g, int t, int mismatches, int deletions)
{
    PileupCounts pc;
    pc.depth = depth;
    pc.bases[0] = a;
    pc.bases[1] = c;
    pc.bases[2] = g;
    pc.bases[3] = t;
    pc.mismatches = mismatches;
    pc.deletions = deletions;
    return pc;
}

TEST(PileupCandidate, SharesOfDepthDecide)
{
    // Two limits are tried from both sides at depth 20: 3 deletions pass and 4 do not, and 16
    // equal letters pass while 17 do not. In refused rows alts goes unchecked.
    struct Case {
        const char* what;
        PileupCounts counts;
        char ref;
        bool candidate;
        std::string alts;
    } cases[] = {
        {"3 deletions, 4 T against C", counts(20, 0, 16, 0, 4, 4, 3), 'C', true, "T"},
        {"4 deletions", counts(20, 0, 16, 0, 4, 4, 4), 'C', false, ""},
        {"17 of 20 one letter", counts(20, 0, 17, 0, 3, 3, 0), 'C', false, ""},
        {"depth 9", counts(9, 0, 4, 0, 5, 5, 0), 'C', false, ""},
        {"two alternatives in ACGT order", counts(20, 0, 10, 5, 5, 10, 0), 'C', true, "GT"},
        {"lower-case reference letter", counts(20, 0, 16, 0, 4, 20, 0), 'c', true, "CT"},
        {"unread reference letter", counts(20, 0, 16, 0, 4, 20, 0), '\0', false, ""},
    };
    for (const Case& c : cases) {
        PhaseLocus locus;
        EXPECT_EQ(pileupCandidate(c.counts, c.ref, locus), c.candidate) << c.what;
        if (c.candidate) {
            // A lower-case reference letter comes back as '\0' and its base then counts among the
            // alternatives, hence CT for 16 C and 4 T.
            EXPECT_EQ(locus.ref, c.ref == 'C' ? 'C' : '\0') << c.what;
            EXPECT_EQ(locus.alts, c.alts) << c.what;
        }
    }
}

TEST(ReadVariantTracker, TrimDropsWhatLiesBefore)
{
    ReadVariantTracker t;
    t.setStart(100);
    t.coverage.assign(50, 1);
    for (uint32_t p : {100u, 120u, 140u}) {
        PhaseLocus l;
        l.pos = p;
        t.loci.push_back(l);
    }
    // The second span ends early but sits behind one that ends late.
    t.readSpans = {{90, 115}, {95, 200}, {100, 112}, {130, 149}};
    t.trimTo(100); // not beyond the start: nothing
    EXPECT_EQ(t.getStart(), 100u);
    // Coverage starts at 100 with 50 entries, so 20 go and the collected end stays at 150. Spans
    // leave only from the front: {90, 115} goes, while {100, 112} stays behind {95, 200}.
    t.trimTo(120);
    EXPECT_EQ(t.getStart(), 120u);
    EXPECT_EQ(t.collectedEnd(), 150u);
    ASSERT_EQ(t.loci.size(), 2u);
    EXPECT_EQ(t.loci.front().pos, 120u);
    ASSERT_EQ(t.readSpans.size(), 3u);
    EXPECT_EQ(t.readSpans.front().start, 95);

    // Holds a stale entry to show that spansCovering replaces the contents of out.
    std::vector<ReadSpan> out{{1, 2}};
    t.spansCovering(120, 121, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].start, 95);
    t.spansCovering(112, 131, out);
    EXPECT_EQ(out.size(), 2u); // a span ending at a does not cover it

    t.trimTo(151); // past the collected end: empty
    EXPECT_TRUE(t.coverage.empty());
    EXPECT_TRUE(t.loci.empty());
    EXPECT_TRUE(t.readSpans.empty());
    EXPECT_EQ(t.getStart(), 151u);
}

std::deque<PendingLocus> queue(const std::vector<std::vector<int32_t>>& rows)
{
    // pos, spanStart, spanEnd, linkCount
    std::deque<PendingLocus> q;
    for (const auto& r : rows) {
        PendingLocus p;
        p.pos = static_cast<uint32_t>(r[0]);
        p.ref = 'A';
        p.alts = "C";
        // Not zero, so that the test can see the tag come back as 0 in a finished region.
        p.tag = 2;
        p.spanStart = r[1];
        p.spanEnd = r[2];
        p.linkCount = r[3];
        q.push_back(p);
    }
    return q;
}

std::vector<uint32_t> positions(const std::vector<PhaseLocus>& loci)
{
    std::vector<uint32_t> out;
    for (const PhaseLocus& l : loci)
        out.push_back(l.pos);
    return out;
}

TEST(NextRegion, CutsAtWeakLinksOnceComplete)
{
    // Each linkCount ties a row to the one before it, so with a minimum of 1 the only weak link
    // lies between 150 and 300.
    const std::vector<std::vector<int32_t>> linked = {
        {100, 50, 200, 0}, {150, 60, 250, 5}, {300, 260, 400, 0}, {350, 280, 450, 3}};
    const int32_t big = 100000000, vars = 50000000;
    std::vector<PhaseLocus> loci;
    int32_t s = 0, e = 0;

    auto q = queue(linked);
    EXPECT_FALSE(nextRegion(q, 249, big, vars, 1, false, loci, s, e)); // entry 1 not complete
    EXPECT_EQ(q.size(), 4u);
    ASSERT_TRUE(nextRegion(q, 249, big, vars, 1, true, loci, s, e)); // final takes it
    EXPECT_EQ(positions(loci), (std::vector<uint32_t>{100, 150}));

    q = queue(linked);
    ASSERT_TRUE(nextRegion(q, 450, big, vars, 1, false, loci, s, e));
    EXPECT_EQ(positions(loci), (std::vector<uint32_t>{100, 150}));
    EXPECT_EQ(loci[0].tag, 0);
    // The bounds are the smallest span start and the largest span end of the region's loci: 50
    // from 50 and 60, 250 from 200 and 250.
    EXPECT_EQ(s, 50);
    EXPECT_EQ(e, 250);
    ASSERT_TRUE(nextRegion(q, 450, big, vars, 1, false, loci, s, e));
    EXPECT_EQ(positions(loci), (std::vector<uint32_t>{300, 350}));
    EXPECT_EQ(s, 260);
    EXPECT_EQ(e, 450);
    EXPECT_TRUE(q.empty());
    EXPECT_FALSE(nextRegion(q, 450, big, vars, 1, true, loci, s, e));

    q = queue(linked); // with K = 0 no link is weak
    EXPECT_FALSE(nextRegion(q, 449, big, vars, 0, false, loci, s, e));
    ASSERT_TRUE(nextRegion(q, 450, big, vars, 0, false, loci, s, e));
    EXPECT_EQ(loci.size(), 4u);

    // The size limit cuts at once at the weakest link, the earliest of
    // equal minima, collected or not.
    q = queue({{100, 50, 200, 0}, {150, 60, 250, 4}, {200, 60, 300, 2}, {250, 60, 350, 2}, {320, 60, 400, 9}});
    // The links are 4, 2, 2 and 9, so the cut falls before 200, the first 2, though the collected
    // end is still 0.
    ASSERT_TRUE(nextRegion(q, 0, 200, vars, 1, false, loci, s, e));
    EXPECT_EQ(positions(loci), (std::vector<uint32_t>{100, 150}));
    EXPECT_EQ(e, 250);
    // ... and so does the locus limit.
    q = queue({{100, 50, 200, 0}, {150, 60, 250, 4}, {200, 60, 300, 2}, {250, 60, 350, 2}});
    ASSERT_TRUE(nextRegion(q, 0, big, 3, 1, false, loci, s, e));
    EXPECT_EQ(positions(loci), (std::vector<uint32_t>{100, 150}));

    q = queue({{100, 40, 180, 0}}); // a single locus
    EXPECT_FALSE(nextRegion(q, 179, big, vars, 1, false, loci, s, e));
    ASSERT_TRUE(nextRegion(q, 180, big, vars, 1, false, loci, s, e));
    EXPECT_EQ(positions(loci), (std::vector<uint32_t>{100}));
    EXPECT_EQ(s, 40);
    // The span of 140 is over the size limit of 2, but a lone locus has no link to cut at and
    // still makes a region.
    q = queue({{100, 40, 180, 0}});
    EXPECT_TRUE(nextRegion(q, 0, 2, 2, 1, true, loci, s, e));
}

} // namespace
