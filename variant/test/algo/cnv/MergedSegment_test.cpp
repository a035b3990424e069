/*
 * Tests how copy-ratio and allele-fraction segments are combined into joint segments. The helpers
 * build small inputs by hand: ProbeSet lays out targets or sites and cuts them into segments, and
 * piece makes a joint segment from bare coordinates and counts. The first tests pin down the
 * scores that tell which neighbour a middle segment resembles; later ones run mergeSegments and
 * mergeSmallSegments and compare the result as text written by spans. Index ranges are half-open,
 * and a site index means the same site in AllelicFraction and in the site ProbeSet, so both are
 * filled in the same order.
 */
#include "algo/cnv/MergedSegment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <tuple>
#include <memory>
#include <string>
#include <vector>

#include "algo/cnv/AllelicFraction.h"
#include "algo/cnv/Segments.h"
#include "base/Exception.h"
#include "base/JavaRandom.h"

namespace {

// Probes (targets or site pseudo-targets) of one contig name pool, with
// segments set by hand.
struct ProbeSet {
    std::vector<std::string> names;
    std::vector<Probe> probes;
    std::unique_ptr<Segments> seg;

    // Each probe: contig, start, end. Values one per probe.
    ProbeSet(const std::vector<std::tuple<std::string, uint32_t, uint32_t>>& list, std::vector<double> values = {})
    {
        names.reserve(list.size());
        for (const auto& [c, s, e] : list) {
            names.push_back(c);
            probes.push_back({nullptr, s, e});
        }
        // The pointers are taken once names is full: growing the vector would move the strings
        // and, for short ones, the characters with them.
        for (size_t i = 0; i < list.size(); ++i)
            probes[i].contig = names[i].c_str();
        // An empty list stands for a value of 1.0 on every probe, which keeps the values from
        // favouring a side.
        if (values.empty())
            values.assign(list.size(), 1.0);
        seg = std::make_unique<Segments>(probes, nullptr);
        seg->setValues(std::move(values));
    }
    // Marker ranges [a, b).
    ProbeSet& cut(const std::vector<std::pair<int32_t, int32_t>>& ranges)
    {
        // Each range needs at least one probe, as the segment takes its contig from names[a]. The
        // ranges are appended to segments already present.
        for (const auto& [a, b] : ranges)
            seg->segments().push_back(std::make_unique<Segment>(names[a], a, b, seg.get()));
        return *this;
    }
    const Segment* at(size_t i) const { return seg->segments()[i].get(); }
};

// Sites are pseudo-targets [pos, pos + 1).
std::vector<std::tuple<std::string, uint32_t, uint32_t>> sitesAt(const std::string& c, std::vector<uint32_t> pos)
{
    std::vector<std::tuple<std::string, uint32_t, uint32_t>> out;
    for (uint32_t p : pos)
        out.emplace_back(c, p, p + 1);
    return out;
}

// Only coordinates and counts are set here. A test whose scores look at copy ratios must fill in
// the source and the target range itself, as the small-segment cases do.
MergedSegment piece(const std::string& contig, uint32_t start, uint32_t end, int32_t targets = 0, int32_t sites = 0)
{
    MergedSegment m;
    m.contig = contig;
    m.start = start;
    m.end = end;
    m.length = end - start;
    m.numTargets = targets;
    m.numSites = sites;
    return m;
}

TEST(MergedSegmentScores, ShiftSharesKsAndAltFraction)
{
    struct Case {
        std::vector<double> a, b, c;
        double left, right;
    } cases[] = {
        {{0.2}, {0}, {0.1}, 0, 1},           // d1 0.2, d2 -0.1: the middle lies beyond the right
        {{0.1}, {0}, {-0.3}, 0.75, 0.25},    // d1 0.1, d2 0.3
        {{1, 2}, {1, 2}, {1, 2}, 0.5, 0.5},  // no shift at all
        {{-0.1}, {0}, {-0.2}, 1, 0},         // d1 -0.1, d2 0.2: beyond the left
    };
    for (const Case& c : cases) {
        // d1 is a minus b and d2 is b minus c. With both positive each side gets the other's shift
        // as its share, 0.3 / 0.4 = 0.75 on the left in the second case. A negative shift puts the
        // middle beyond that side, which then takes the whole share.
        const auto [l, r] = shiftShares(c.a, c.b, c.c);
        EXPECT_DOUBLE_EQ(l, c.left);
        EXPECT_DOUBLE_EQ(r, c.right);
    }
    EXPECT_DOUBLE_EQ(ksStatistic({1, 2}, {1, 2}), 0);
    EXPECT_DOUBLE_EQ(ksStatistic({1, 2}, {3, 4}), 1);
    // The search hits the first of the equal values.
    EXPECT_DOUBLE_EQ(ksStatistic({1, 1}, {1, 1}), 0.5);
    // The input need not be sorted. At 1.5 one of three values of the first sample has been
    // passed, against all of the second, so the distance is 1 - 1/3.
    EXPECT_DOUBLE_EQ(ksStatistic({2, 1, 3}, {1.5}), 2.0 / 3);

    EXPECT_DOUBLE_EQ(altFraction(3, 1), 0.25);
    try {
        altFraction(0, 0);
        FAIL() << "no reads accepted";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Failed to estimate Alt allele fraction.");
    }
}

TEST(MergedSegmentScores, GapSharesFavourTheNearerSideAndNeverWrap)
{
    // Adjacent on both sides.
    auto s = gapShares(piece("c", 0, 100), piece("c", 100, 200), piece("c", 200, 300));
    EXPECT_DOUBLE_EQ(s.first, 0.5);
    EXPECT_DOUBLE_EQ(s.second, 0.5);
    // Left gap 11, right gap 1: right wins.
    s = gapShares(piece("c", 0, 90), piece("c", 100, 200), piece("c", 200, 300));
    // A gap is the distance plus one, 100 - 90 + 1 = 11 on the left and 1 for touching pieces, so
    // two touching sides still have a sum to divide by. Each side's share is the other side's gap
    // over that sum.
    EXPECT_DOUBLE_EQ(s.first, 1.0 / 12);
    EXPECT_DOUBLE_EQ(s.second, 11.0 / 12);
    // An overlapping left neighbour is the nearest, not a wrap to 2^32.
    s = gapShares(piece("c", 0, 150), piece("c", 100, 200), piece("c", 300, 400));
    // Subtracting 150 from 100 in uint32_t would give 4294967246 and make the left side look
    // farthest.
    EXPECT_DOUBLE_EQ(s.first, 1);
    EXPECT_DOUBLE_EQ(s.second, 0);
    // A middle without sites or targets falls to the gaps.
    AllelicFraction af;
    s = af.mergeSideScores(piece("c", 0, 90), piece("c", 100, 200), piece("c", 200, 300));
    EXPECT_DOUBLE_EQ(s.second, 11.0 / 12);
}

TEST(MergedSegmentScores, SiteFractionsDecideBeforeCopyRatios)
{
    AllelicFraction af;
    // L and R around 0.2, M around 0.5.
    for (int i = 0; i < 60; ++i) {
        const bool middle = i >= 20 && i < 40;
        // The outer sites switch between 16/4 and 17/3 reads, so their fractions are 0.2 and 0.15,
        // clear of the middle's 0.5. Left and right have the same counts and differ only in the
        // cached fraction.
        af.sites.push_back({"c", uint32_t(i * 10), middle ? 10 : 16 + i % 2, middle ? 10 : 4 - i % 2});
        af.siteFractionCache.push_back(middle ? 0.5 : (i < 20 ? 0.2 : 0.8));
    }
    ProbeSet sites(sitesAt("c", [] {
        std::vector<uint32_t> p;
        for (uint32_t i = 0; i < 60; ++i)
            p.push_back(i * 10);
        return p;
    }()));
    sites.cut({{0, 60}});
    // All three are cut out of the one site segment by position: each takes the sites that lie in
    // its own range, twenty apiece.
    const MergedSegment l("c", 0, 200, nullptr, sites.at(0));
    const MergedSegment m("c", 200, 400, nullptr, sites.at(0));
    const MergedSegment r("c", 400, 600, nullptr, sites.at(0));
    ASSERT_EQ(m.numSites, 20);
    // KS distances both 1: the reciprocal cached fractions decide (5, 2,
    // 1.25: shifts 3 and 0.75).
    const auto [sl, sr] = af.mergeSideScores(l, m, r);
    EXPECT_DOUBLE_EQ(sl, 0.2);
    EXPECT_DOUBLE_EQ(sr, 0.8);
    // A zero cached fraction is floored, not inverted to infinity.
    af.siteFractionCache[25] = 0;
    const auto z = af.alleleFractionSimilarity(l, m, r);
    EXPECT_TRUE(std::isfinite(z.first) && std::isfinite(z.second));
}

TEST(MergedSegment, BuildJoinAndBoundsAtTheEdges)
{
    ProbeSet targets({{"c", 100, 200}, {"c", 200, 300}});
    targets.cut({{0, 2}});
    ProbeSet sites(sitesAt("c", {50, 200, 299}));
    sites.cut({{0, 3}});
    struct Case {
        uint32_t start, end;
        int32_t firstTarget, endTarget, firstSite, endSite;
    } cases[] = {
        {150, 200, -1, -1, 1, 1}, // target 0 starts before, target 1 at the end; site 200 is outside
        {199, 201, 1, 2, 1, 2},   // only target 1 starts inside; site 200 inside
        {200, 300, 1, 2, 1, 3},   // target 0 starts before the start
        {300, 400, -1, -1, -1, -1},
        {0, 100, -1, -1, 0, 1},
    };
    for (const Case& c : cases) {
        // A probe belongs to the range its start lies in, so a target is not counted in two
        // adjacent segments.
        const MergedSegment m("c", c.start, c.end, targets.at(0), sites.at(0));
        EXPECT_EQ(m.firstTarget, c.firstTarget) << c.start;
        EXPECT_EQ(m.endTarget, c.endTarget) << c.start;
        EXPECT_EQ(m.numTargets, c.endTarget - c.firstTarget) << c.start;
        // An empty range such as 1 to 1 is expected as -1 to -1, so that the difference still
        // gives a count of 0.
        const int32_t firstSite = c.endSite > c.firstSite ? c.firstSite : -1;
        const int32_t endSite = c.endSite > c.firstSite ? c.endSite : -1;
        EXPECT_EQ(m.firstSite, firstSite) << c.start;
        EXPECT_EQ(m.endSite, endSite) << c.start;
        EXPECT_EQ(m.numSites, endSite - firstSite) << c.start;
        EXPECT_EQ(m.length, c.end - c.start);
    }

    // Join: each range from the side that has it, both spanned otherwise.
    const MergedSegment a("c", 0, 100, targets.at(0), sites.at(0));   // site 50 only
    const MergedSegment b("c", 100, 300, targets.at(0), sites.at(0)); // both targets, sites 200, 299
    const MergedSegment j = joinSegments(a, b);
    EXPECT_EQ(j.start, 0u);
    EXPECT_EQ(j.end, 300u);
    EXPECT_EQ(j.length, 300u);
    // a has no targets, so b's range is taken as it is; the site ranges 0 to 1 and 1 to 3 span 0
    // to 3.
    EXPECT_EQ(j.firstTarget, 0);
    EXPECT_EQ(j.numTargets, 2);
    EXPECT_EQ(j.firstSite, 0);
    EXPECT_EQ(j.endSite, 3);
    EXPECT_EQ(j.numSites, 3);
    EXPECT_EQ(j.copyRatioSource, targets.seg.get());
    try {
        joinSegments(a, piece("d", 300, 400));
        FAIL() << "joined two contigs";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Cannot merge two segements on two contigs.");
    }

    // Bounds: snap to the targets, then widen to the sites.
    MergedSegment both = joinSegments(a, b);
    both.start = 120;
    both.end = 280;
    fitSegmentBounds(both);
    // The targets give 100 to 300, whatever start and end held before. Site 50 then pulls the
    // start down, and site 299 ends at 300, which changes nothing.
    EXPECT_EQ(both.start, 50u);
    EXPECT_EQ(both.end, 300u);
    MergedSegment targetsOnly("c", 150, 250, targets.at(0), nullptr); // target 1 alone starts inside
    fitSegmentBounds(targetsOnly);
    EXPECT_EQ(targetsOnly.start, 200u);
    EXPECT_EQ(targetsOnly.end, 300u);
    MergedSegment sitesOnly("c", 150, 300, nullptr, sites.at(0));
    fitSegmentBounds(sitesOnly);
    EXPECT_EQ(sitesOnly.start, 200u);
    EXPECT_EQ(sitesOnly.end, 300u);
    MergedSegment neither = piece("c", 7, 9);
    fitSegmentBounds(neither);
    EXPECT_EQ(neither.start, 7u);
    EXPECT_EQ(neither.end, 9u);

    // The site segmentation rebuilt from the joint segments' site ranges.
    sites.seg->setSegments({a, b});
    ASSERT_EQ(sites.seg->segments().size(), 2u);
    EXPECT_EQ(sites.seg->segments()[1]->start, 1);
    EXPECT_EQ(sites.seg->segments()[1]->end, 3);
    EXPECT_EQ(sites.seg->segments()[1]->values.size(), 2u);
}

// Writes each piece as contig:start-end/targets/sites with a trailing space, so one string
// comparison covers order, bounds and counts.
std::string spans(const std::vector<MergedSegment>& pieces)
{
    std::string out;
    for (const MergedSegment& m : pieces)
        out += m.contig + ":" + std::to_string(m.start) + "-" + std::to_string(m.end) + "/" +
               std::to_string(m.numTargets) + "/" + std::to_string(m.numSites) + " ";
    return out;
}

// Targets of 1000 bases from 0 on one contig.
std::vector<std::tuple<std::string, uint32_t, uint32_t>> targetsOf(const std::string& c, uint32_t n)
{
    std::vector<std::tuple<std::string, uint32_t, uint32_t>> out;
    for (uint32_t i = 0; i < n; ++i)
        out.emplace_back(c, i * 1000, (i + 1) * 1000);
    return out;
}

TEST(JointSegmentation, SweepCases)
{
    struct Case {
        const char* what;
        std::vector<std::pair<int32_t, int32_t>> copyRatio; // target ranges of 6 targets
        std::vector<uint32_t> sites;
        std::vector<std::pair<int32_t, int32_t>> snp; // site ranges
        // One value per target, or none for 1.0 throughout. With 1, 1, 1, 1, 3, 3 the gap of
        // targets 2 and 3 is level with the left side, so it joins 0-2000 and not 4000-6000.
        std::vector<double> values;
        const char* expected;
    } cases[] = {
        {"shared breakpoint", {{0, 2}, {2, 4}}, {0, 1999, 2000, 3999}, {{0, 4}}, {},
         "c:0-2000/2/2 c:2000-4000/2/2 "},
        {"SNP segment starting 1000 bases in", {{0, 5}}, {1000, 2000, 4999}, {{0, 3}}, {}, "c:0-5000/5/3 "},
        {"tail folded back", {{0, 5}}, {0, 1000, 2999}, {{0, 3}}, {}, "c:0-5000/5/3 "},
        {"site-less gap absorbed by the nearer level", {{0, 6}}, {0, 1000, 1999, 4000, 5000, 5999}, {{0, 3}, {3, 6}},
         {1, 1, 1, 1, 3, 3}, "c:0-4000/4/3 c:4000-6000/2/3 "},
        {"site-less gap that is a copy-ratio segment stays", {{0, 2}, {2, 4}, {4, 6}},
         {0, 1000, 1999, 4000, 5000, 5999}, {{0, 3}, {3, 6}}, {1, 1, 1, 1, 3, 3},
         "c:0-2000/2/3 c:2000-4000/2/0 c:4000-6000/2/3 "},
        {"uncovered stretch", {{0, 1}, {3, 4}}, {}, {}, {}, "c:0-1000/1/0 c:3000-4000/1/0 "},
        // Both SNP segments end inside target 3: it counts once, in the
        // segment its start lies in, not in the gap between them as well.
        {"target across a SNP-segment boundary counts once", {{0, 6}},
         {500, 1500, 2500, 3500, 3700, 4500, 5500}, {{0, 4}, {4, 7}}, {1, 1, 1, 1, 3, 3},
         "c:0-3501/4/4 c:3700-5501/2/3 "},
        {"no segments", {}, {}, {}, {}, ""},
    };
    for (const Case& c : cases) {
        ProbeSet targets(targetsOf("c", 6), c.values);
        targets.cut(c.copyRatio);
        ProbeSet sites(sitesAt("c", c.sites));
        sites.cut(c.snp);
        AllelicFraction af;
        for (uint32_t p : c.sites) {
            af.sites.push_back({"c", p, 10, 10});
            af.siteFractionCache.push_back(0.5);
        }
        EXPECT_EQ(spans(af.mergeSegments(*targets.seg, *sites.seg)), c.expected) << c.what;
    }
}

TEST(JointSegmentation, PiecesOfOtherContigsAreNeverAMiddle)
{
    ProbeSet targets({{"a", 0, 1000}, {"b", 0, 1000}, {"c", 0, 1000}});
    targets.cut({{0, 1}, {1, 2}, {2, 3}});
    // Contig b has a target but no site. Lying between two SNP segments it looks like a site-less
    // gap, yet its neighbours are on other contigs, so it has to come out on its own.
    ProbeSet sites({{"a", 10, 11}, {"c", 10, 11}});
    sites.cut({{0, 1}, {1, 2}});
    AllelicFraction af;
    af.sites = {{"a", 10, 5, 5}, {"c", 10, 5, 5}};
    af.siteFractionCache = {0.5, 0.5};
    // Each target goes to the segment its start lies in; TNcnv then fits
    // the bounds to it.
    EXPECT_EQ(spans(af.mergeSegments(*targets.seg, *sites.seg)), "a:0-11/1/1 b:0-1000/1/0 c:0-11/1/1 ");
}

TEST(SmallSegmentMerging, Cases)
{
    struct Case {
        const char* what;
        std::vector<MergedSegment> pieces;
        // A piece counts as small with fewer targets than this: at 3, a piece of 2 still merges;
        // at 0, even a piece without targets is kept.
        int32_t minWidth;
        const char* expected;
    } cases[] = {
        {"width 0 keeps every piece", {piece("a", 0, 10, 0), piece("a", 10, 20, 1)}, 0, "a:0-10/0/0 a:10-20/1/0 "},
        {"1, 1, 5 targets at width 3", {piece("a", 0, 10, 1), piece("a", 10, 20, 1), piece("a", 20, 30, 5)}, 3,
         "a:0-30/7/0 "},
        {"a lone small piece stays", {piece("a", 0, 10, 1), piece("b", 0, 10, 5)}, 3, "a:0-10/1/0 b:0-10/5/0 "},
        {"a small piece ending a contig that is not the last stays",
         {piece("a", 0, 10, 5), piece("a", 10, 20, 1), piece("b", 0, 10, 5)}, 3,
         "a:0-10/5/0 a:10-20/1/0 b:0-10/5/0 "},
        {"the last piece folds into its predecessor", {piece("a", 0, 10, 5), piece("a", 10, 20, 1)}, 3,
         "a:0-20/6/0 "},
        {"two small pieces ending the list", {piece("a", 0, 10, 5), piece("b", 0, 10, 1), piece("b", 10, 20, 1)}, 3,
         "a:0-10/5/0 b:0-20/2/0 "},
        {"the nearer side wins", {piece("a", 0, 10, 5), piece("a", 15, 20, 1), piece("a", 20, 30, 5)}, 3,
         "a:0-10/5/0 a:15-30/6/0 "},
    };
    for (Case& c : cases) {
        // Equal copy ratios everywhere: only the gaps tell the sides apart.
        ProbeSet targets(targetsOf("a", 20));
        // Hands out consecutive target ranges, so that joined pieces span exactly the sum of their
        // counts: 1, 1 and 5 targets become 0-1, 1-2 and 2-7. Pieces without targets get no
        // source.
        int32_t next = 0;
        for (MergedSegment& m : c.pieces)
            if (m.numTargets > 0) {
                m.copyRatioSource = targets.seg.get();
                m.firstTarget = next;
                m.endTarget = next += m.numTargets;
            }
        AllelicFraction af;
        EXPECT_EQ(spans(af.mergeSmallSegments(c.pieces, c.minWidth)), c.expected) << c.what;
    }
}

TEST(SmallSegmentMerging, TiesDrawFromTheTieBreakerInOrder)
{
    // Adjacent joint segments without sites or targets score (0.5, 0.5) every time.
    std::vector<MergedSegment> pieces;
    for (uint32_t i = 0; i < 8; ++i)
        pieces.push_back(piece("a", i * 10, (i + 1) * 10));
    pieces.push_back(piece("b", 0, 10));
    // The tie breaker keeps its state between calls, so it is seeded here, and a second generator
    // with the same seed runs beside it.
    alleleFractionTieBreaker().setSeed(42);
    JavaUtil::Random expected(42);
    std::vector<MergedSegment> want = pieces;
    // Replays the rule with the same draws.
    for (size_t i = 0; i < want.size();) {
        const bool left = i > 0 && want[i - 1].contig == want[i].contig;
        const bool right = i + 1 < want.size() && want[i + 1].contig == want[i].contig;
        if (!left && right) {
            want[i + 1] = joinSegments(want[i], want[i + 1]);
            want.erase(want.begin() + std::ptrdiff_t(i));
        } else if (left && i + 1 == want.size()) {
            want[i - 1] = joinSegments(want[i - 1], want[i]);
            want.pop_back();
            break;
        } else if (left && right) {
            // Only a piece with a neighbour on both sides costs a draw: true sends it left, false
            // right.
            if (expected.nextBoolean()) {
                want[i - 1] = joinSegments(want[i - 1], want[i]);
                want.erase(want.begin() + std::ptrdiff_t(i));
                // The joined piece now sits one place back and has to be judged again.
                --i;
            } else {
                want[i + 1] = joinSegments(want[i], want[i + 1]);
                want.erase(want.begin() + std::ptrdiff_t(i));
            }
        } else {
            // A contig's last piece, when another contig follows, and a piece alone on its contig
            // stay as they are.
            ++i;
        }
    }
    AllelicFraction af;
    EXPECT_EQ(spans(af.mergeSmallSegments(pieces, 1)), spans(want));
    // Equal next values show that mergeSmallSegments has drawn as often as the replay.
    EXPECT_EQ(alleleFractionTieBreaker().nextInt(1 << 30), expected.nextInt(1 << 30));
}

} // namespace
