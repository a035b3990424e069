/*
 * Tests how reads and alleles are weighed as evidence at a site. The first test pins down which
 * part of a read adapterClippedSpan keeps, and the second piles a read whose site base lies past
 * its fragment and runs four annotators over the same record to see that their counts and
 * statistics ignore it. The last covers bestAllele, which picks the highest entry of a score row
 * and reports its lead over the runner-up.
 */
#include "algo/annotator/site_evidence.h"

#include <gtest/gtest.h>

#include <string>

#include "algo/annotator/CoverageAnnotator.h"
#include "algo/annotator/MQZeroAnnotator.h"
#include "algo/annotator/RankSumAnnotator.h"
#include "algo/annotator/StrandBiasAnnotator.h"
#include "annotator_fixture.h"

using annotest::makeAnnotator;
using annotest::ReadSpec;
using annotest::Site;

namespace {

TEST(AdapterClippedSpan, CutsShortFragmentsOfNormalPairs)
{
    // A forward read is cut at pos + |isize|: an insert of 6 ends it at 106, and -4 at 104 rather
    // than at 105 - 4 = 101. A reverse read starts at its mate's position, 104, but a mate on the
    // last base, 109, leaves it whole.
    const struct {
        const char* name;
        uint32_t pos;
        uint16_t flag;
        int32_t mpos, isize;
        uint32_t from, to;
    } cases[] = {
        // 10-base reads (pos .. pos + 10).
        {"forward, short insert", 100, 0x1 | 0x20, 100, 6, 100, 106},
        {"forward, insert longer than the read", 100, 0x1 | 0x20, 100, 40, 100, 110},
        {"forward, insert of 101", 100, 0x1 | 0x20, 100, 101, 100, 110},
        {"forward, mate + insert before the read", 100, 0x1 | 0x20, 80, 6, 100, 110},
        {"forward, negative insert reaching the read", 100, 0x1 | 0x20, 105, -4, 100, 104},
        {"reverse, mate inside", 100, 0x1 | 0x10, 104, -6, 104, 110},
        {"reverse, mate at the last base", 100, 0x1 | 0x10, 109, -1, 100, 110},
        {"reverse, mate before the read", 100, 0x1 | 0x10, 90, -20, 100, 110},
        {"same strands", 100, 0x1 | 0x10 | 0x20, 104, -6, 100, 110},
        {"not paired", 100, 0x20, 100, 6, 100, 110},
        {"mate unmapped", 100, 0x1 | 0x8 | 0x20, 100, 6, 100, 110},
        {"unmapped", 100, 0x1 | 0x4 | 0x20, 100, 6, 100, 110},
        {"no insert size", 100, 0x1 | 0x20, 100, 0, 100, 110},
    };
    Site site("A", {"C"});
    for (const auto& c : cases) {
        ReadSpec r;
        r.pos = c.pos;
        r.flag = c.flag;
        r.mpos = c.mpos;
        r.isize = c.isize;
        const ReadSpan span = adapterClippedSpan(*site.read(r));
        EXPECT_EQ(span.from, c.from) << c.name;
        EXPECT_EQ(span.to, c.to) << c.name;
    }
}

// One rule serves every annotator that counts pileup reads: a read that
// reaches the site only through its mate's adapter is left out by each.
TEST(AdapterClippedSpan, EveryPileupAnnotatorLeavesAdapterBasesOut)
{
    Site site("A", {"C"}, 1, 104);
    site.call(0, {1, 1});
    ReadSpec ref;
    ref.pos = 100;
    ref.seq = "AAAAAAAAAA";
    site.pile(ref);
    ReadSpec adapter = ref;
    adapter.seq = "AAAACAAAAA"; // C at 104, past the 3-base fragment
    adapter.flag = 0x1 | 0x20;
    adapter.mpos = 100;
    // The kept span is 100 to 103, so it stops short of the site at 104.
    adapter.isize = 3;
    adapter.mapq = 1;
    site.pile(adapter);
    auto cov = makeAnnotator<CoverageAnnotator>({"DP", "UDP", "MQ"});
    auto mq0 = makeAnnotator<MQZeroAnnotator>({"MQ0"});
    auto sb = makeAnnotator<StrandBiasAnnotator>({"FS", "SOR"});
    auto rs = makeAnnotator<RankSumAnnotator>({"MQRankSum", "ReadPosEndDist"});
    cov->annotate(site.rec, site.ctx);
    mq0->annotate(site.rec, site.ctx);
    sb->annotate(site.rec, site.ctx);
    rs->annotate(site.rec, site.ctx);
    // UDP still counts both reads; DP drops the clipped one.
    EXPECT_EQ(site.info("UDP"), "2");
    EXPECT_EQ(site.info("DP"), "1");
    EXPECT_EQ(site.info("MQ"), "60.00");
    EXPECT_EQ(site.info("MQ0"), "0");
    // Only the reference read: ln(1.25). With the C it would be ln(2).
    EXPECT_EQ(site.info("SOR"), "0.223");
    // Without the clipped read no C is left to rank against the reference.
    EXPECT_EQ(site.info("MQRankSum"), "-");
    // Position 104 is 4 bases from the read's first base and 5 from its last; the nearer end
    // counts.
    EXPECT_EQ(site.info("ReadPosEndDist"), "4.000");
}

TEST(BestAllele, FirstWinsTiesAndDroppedAllelesCanBeLeftOut)
{
    const std::string c = "C", g = "G";
    // The spans point into c and g, which must outlive them. Row entry 0 is the reference and
    // entry i + 1 belongs to alts[i], so the empty allele is entry 2.
    const std::vector<AlleleSpan> alts = {{c.c_str(), 1}, {"", 0}, {g.c_str(), 1}};
    const struct {
        std::vector<double> row;
        bool keptOnly;
        int best;
        // With keptOnly, {-1, -2, 0, -3} skips the 0 at entry 2, so entry 0 wins by -1 - (-2) = 1.
        // A tie leads by 0, and a lone entry by infinity.
        double lead;
    } cases[] = {
        {{0, -1, -2, -3}, false, 0, 1}, {{-1, 0, 0, -3}, false, 1, 0},
        {{-1, -2, 0, -3}, false, 2, 1}, {{-1, -2, 0, -3}, true, 0, 1},
        {{-1, -1, -5, -1}, true, 0, 0}, {{-2}, false, 0, INFINITY},
    };
    for (const auto& t : cases) {
        double lead;
        EXPECT_EQ(bestAllele(t.row.data(), t.row.size(), alts, t.keptOnly, lead), t.best);
        EXPECT_EQ(lead, t.lead);
    }
}

} // namespace
