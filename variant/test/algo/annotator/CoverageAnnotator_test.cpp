#include "algo/annotator/CoverageAnnotator.h"

#include <gtest/gtest.h>

#include <string>

#include "algo/annotator/MQZeroAnnotator.h"
#include "annotator_fixture.h"

using annotest::absentNaN;
using annotest::filteredNaN;
using annotest::makeAnnotator;
using annotest::ReadSpec;
using annotest::Site;

namespace {

ReadSpec at(uint32_t pos, uint8_t mapq, int sample = 0)
{
    ReadSpec r;
    r.pos = pos;
    r.mapq = mapq;
    r.sample = sample;
    return r;
}

// A forward read of a 3-base fragment starting at 95: past 97 it reads its
// mate's adapter.
ReadSpec adapterRead(uint8_t mapq)
{
    ReadSpec r = at(95, mapq);
    r.flag = 0x1 | 0x20;
    r.mpos = 95;
    r.isize = 3;
    return r;
}

TEST(CoverageAnnotator, PileupCountsReadsInsideTheirAdapterClippedSpan)
{
    Site site("A", {"C"}, 1, 100);
    site.call(0, {1, 1});
    site.pile(at(80, 60));     // ends at 90: skipped
    site.pile(adapterRead(0)); // covers 100 only with adapter
    site.pile(at(92, 255));    // no mapping quality
    site.pile(at(95, 40));
    site.pile(at(100, 20));
    site.pile(at(101, 60)); // starts after the site: the walk stops
    auto cov = makeAnnotator<CoverageAnnotator>({"DP", "UDP", "MQ"});
    auto mq0 = makeAnnotator<MQZeroAnnotator>({"MQ0"});
    cov->annotate(site.rec, site.ctx);
    mq0->annotate(site.rec, site.ctx);
    EXPECT_EQ(site.info("UDP"), "4");
    EXPECT_EQ(site.info("DP"), "3");
    EXPECT_EQ(site.info("MQ"), "31.62"); // sqrt((40^2 + 20^2) / 2)
    EXPECT_EQ(site.info("MQ0"), "0");
}

TEST(CoverageAnnotator, PileupWithoutCountedReadsWritesNothing)
{
    Site site("A", {"C"}, 1, 100);
    site.call(0, {1, 1});
    site.rec.setFormat("S1", "AD", "%s", "2,5");
    site.pile(at(80, 60));
    site.pile(adapterRead(0));
    auto cov = makeAnnotator<CoverageAnnotator>({"DP", "UDP", "MQ", "QD"});
    auto mq0 = makeAnnotator<MQZeroAnnotator>({"MQ0"});
    cov->annotate(site.rec, site.ctx);
    mq0->annotate(site.rec, site.ctx);
    EXPECT_TRUE(site.rec.info.empty());
}

TEST(CoverageAnnotator, ReadLikelihoodsHonourOnlyTheSignOfAbsentClips)
{
    Site site("A", {"C"}, 1, 100);
    site.call(0, {1, 1});
    site.clipRead(at(95, 50), {0, -5});
    site.clipRead(at(96, 0), {filteredNaN(), filteredNaN()}); // filtered: still depth
    site.clipRead(at(97, 10), {absentNaN(), absentNaN()});    // no likelihoods here
    site.clipRead(at(150, 30), {0, -1});                      // outside: no UDP, but DP
    auto cov = makeAnnotator<CoverageAnnotator>({"DP", "UDP", "MQ"});
    auto mq0 = makeAnnotator<MQZeroAnnotator>({"MQ0"});
    cov->annotate(site.rec, site.ctx);
    mq0->annotate(site.rec, site.ctx);
    EXPECT_EQ(site.info("UDP"), "3");
    EXPECT_EQ(site.info("DP"), "3");
    EXPECT_EQ(site.info("MQ"), "33.67"); // sqrt((2500 + 0 + 900) / 3)
    EXPECT_EQ(site.info("MQ0"), "1");
}

TEST(CoverageAnnotator, EmptyClipsGiveZeroDepthAndMq)
{
    Site site("A", {"C"}, 1, 100);
    site.call(0, {1, 1});
    std::vector<ReadClip> none;
    std::vector<std::vector<double>> noRows;
    site.ctx.reads = &none;
    site.ctx.readLikelihoods = &noRows;
    auto cov = makeAnnotator<CoverageAnnotator>({"DP", "UDP", "MQ"});
    auto mq0 = makeAnnotator<MQZeroAnnotator>({"MQ0"});
    cov->annotate(site.rec, site.ctx);
    mq0->annotate(site.rec, site.ctx);
    EXPECT_EQ(site.info("UDP"), "0");
    EXPECT_EQ(site.info("DP"), "0");
    EXPECT_EQ(site.info("MQ"), "0.00");
    EXPECT_EQ(site.info("MQ0"), "-");
}

TEST(CoverageAnnotator, RenamesBetweenGvcfAndFinalForms)
{
    VCFHeader header;
    header.addInfo("MQ", "1", "Float", "\"from an input\"");
    auto g = makeAnnotator<CoverageAnnotator>({"DP", "MQ", "AS_MQ"}, {}, true, &header);
    EXPECT_EQ(g->infoNames, (Annotator::NameSet{"AS_RAW_MQ", "DP", "RAW_MQ"}));
    EXPECT_EQ(g->formatNames, (Annotator::NameSet{"MIN_DP"}));
    const char *number, *type, *description;
    EXPECT_FALSE(header.getInfo("MQ", number, type, description));
    ASSERT_TRUE(header.getInfo("RAW_MQ", number, type, description));
    EXPECT_STREQ(description, "\"Raw data for RMS mapping quality\"");
    EXPECT_TRUE(header.getFormat("MIN_DP", number, type, description));

    auto f = makeAnnotator<CoverageAnnotator>({"RAW_MQ", "AS_RAW_MQ"}, {"MIN_DP"});
    EXPECT_EQ(f->infoNames, (Annotator::NameSet{"AS_MQ", "MQ", "QD"}));
    EXPECT_TRUE(f->formatNames.empty());
    auto q = makeAnnotator<CoverageAnnotator>({"QD"}, {"MIN_DP"});
    EXPECT_EQ(q->infoNames, (Annotator::NameSet{"QD"}));
    EXPECT_TRUE(q->formatNames.empty());
}

TEST(CoverageAnnotator, GvcfWritesRawMappingQualitySums)
{
    Site site("A", {"C"}, 1, 100);
    site.call(0, {1, 1});
    for (int i = 0; i < 4; i++)
        site.clipRead(at(95, 60), {0, -3});
    for (int i = 0; i < 2; i++)
        site.clipRead(at(95, 60), {-3, 0});
    site.clipRead(at(95, 60), {-1, -0.9}); // leads by 0.1: no allele
    site.clipRead(at(95, 255), {-3, 0});   // no mapping quality
    auto cov = makeAnnotator<CoverageAnnotator>({"DP", "MQ", "AS_MQ"}, {}, true);
    cov->annotate(site.rec, site.ctx);
    EXPECT_EQ(site.info("DP"), "8");
    EXPECT_EQ(site.info("RAW_MQ"), "25200.00");
    EXPECT_EQ(site.info("AS_RAW_MQ"), "14400.000|7200.000");
    EXPECT_EQ(site.info("MQ"), "-");
}

TEST(CoverageAnnotator, JointGenotypingTakesMqFromRawSums)
{
    auto cov = makeAnnotator<CoverageAnnotator>({"DP", "MQ", "AS_MQ", "QD"}, {"MIN_DP"});
    Site site("A", {"C"}, 2, 100);
    site.call(0, {2, 0});
    site.call(1, {1, 1});
    site.rec.setInfo("DP", "%s", "10");
    site.rec.setInfo("RAW_MQ", "%s", "36000.00");
    site.rec.setInfo("AS_RAW_MQ", "%s", "14400.000|7200.000");
    site.rec.setFormat("S1", "AD", "%s", "5,0");
    site.rec.setFormat("S1", "MIN_DP", "%s", "4");
    site.rec.setFormat("S2", "AD", "%s", "3,2");
    site.rec.setFormat("S2", "MIN_DP", "%s", "7");
    site.ctx.qual = 50;
    cov->annotate(site.rec, site.ctx);
    EXPECT_EQ(site.info("MQ"), "77.46");    // sqrt(36000 / (10 - 4))
    EXPECT_EQ(site.info("AS_MQ"), "60.00"); // sqrt(7200 / AD 2)
    EXPECT_EQ(site.info("RAW_MQ"), "-");
    EXPECT_EQ(site.info("AS_RAW_MQ"), "-");
    EXPECT_EQ(site.info("DP"), "10"); // the merged value stays
    EXPECT_EQ(site.fmt("S1", "MIN_DP"), "-");
    EXPECT_EQ(site.fmt("S2", "MIN_DP"), "-");
    EXPECT_EQ(site.info("QD"), "10.00"); // 50 / AD sum 5

    // A merged MQ stays; RAW_MQ is dropped all the same.
    Site merged("A", {"C"}, 1, 100);
    merged.call(0, {2, 0});
    merged.rec.setInfo("MQ", "%s", "55.00");
    merged.rec.setInfo("DP", "%s", "10");
    merged.rec.setInfo("RAW_MQ", "%s", "36000.00");
    merged.rec.setFormat("S1", "MIN_DP", "%s", "4");
    cov->annotate(merged.rec, merged.ctx);
    EXPECT_EQ(merged.info("MQ"), "55.00");
    EXPECT_EQ(merged.info("RAW_MQ"), "-");
}

// A jointly genotyped site of many deep samples sums DP, AD and RAW_MQ past
// 2^31; MQ, AS_MQ and QD must come from the whole sums, not drop out.
TEST(CoverageAnnotator, JointSumsBeyondThirtyTwoBits)
{
    auto cov = makeAnnotator<CoverageAnnotator>({"DP", "MQ", "AS_MQ", "QD"}, {"MIN_DP"});
    struct Case {
        const char* name;
        const char* dp;     // merged INFO DP
        const char* rawMq;  // merged RAW_MQ
        const char* asRaw;  // merged AS_RAW_MQ
        const char* ad;     // AD of each of the two het samples
        double qual;
        const char* mq, *asMq, *qd;
    } cases[] = {
        {"in range", "2000", "7200000.00", "3600000.000|3600000.000", "500,500", 4000, "60.00", "60.00",
         "2.00"},
        // 2 x 2e9 reads: every sum is past 2^31 (and DP past 2^32).
        {"past 2^32", "4000000000", "14400000000000.00", "7200000000000.000|7200000000000.000",
         "1000000000,1000000000", 8e9, "60.00", "60.00", "2.00"},
    };
    for (const Case& c : cases) {
        Site site("A", {"C"}, 2, 100);
        site.call(0, {1, 1});
        site.call(1, {1, 1});
        site.ctx.qual = c.qual;
        site.rec.setInfo("DP", "%s", c.dp);
        site.rec.setInfo("RAW_MQ", "%s", c.rawMq);
        site.rec.setInfo("AS_RAW_MQ", "%s", c.asRaw);
        site.rec.setFormat("S1", "AD", "%s", c.ad);
        site.rec.setFormat("S2", "AD", "%s", c.ad);
        cov->annotate(site.rec, site.ctx);
        EXPECT_EQ(site.info("MQ"), c.mq) << c.name;
        EXPECT_EQ(site.info("AS_MQ"), c.asMq) << c.name; // sqrt(AS_RAW_MQ[1] / summed AD[1])
        EXPECT_EQ(site.info("QD"), c.qd) << c.name;      // qual / summed variant depth
    }
}

TEST(CoverageAnnotator, QdDepthComesFromCalledSamples)
{
    auto cov = makeAnnotator<CoverageAnnotator>({"QD"});
    struct Case {
        const char* name;
        const char* ad1; // AD of S1 (het), null for none
        const char* ad2; // AD of S2 (het)
        int s1Reads;     // pileup reads of S1
        const char* qd;
    } cases[] = {
        // Both samples have alternate support: their AD sums.
        {"variant depth", "4,6", "2,8", 0, "4.50"},
        // One alternate read does not count as variant depth, but the AD
        // sum still stands for the sample.
        {"single alt read", "5,1", nullptr, 0, "15.00"},
        {"single alt read beside variant depth", "5,1", "2,8", 0, "9.00"},
        // Without AD each covering read of the sample counts.
        {"reads without AD", nullptr, nullptr, 3, "30.00"},
    };
    for (const Case& c : cases) {
        Site site("A", {"C"}, 2, 100);
        site.call(0, {1, 1});
        site.call(1, {1, 1});
        site.ctx.qual = 90;
        if (c.ad1)
            site.rec.setFormat("S1", "AD", "%s", c.ad1);
        if (c.ad2)
            site.rec.setFormat("S2", "AD", "%s", c.ad2);
        for (int i = 0; i < c.s1Reads; i++)
            site.pile(at(95, 60, 0));
        if (c.s1Reads == 0)
            site.pile(at(95, 60, 2)); // a sample not written: depth only
        cov->annotate(site.rec, site.ctx);
        EXPECT_EQ(site.info("QD"), c.qd) << c.name;
    }
}

TEST(CoverageAnnotator, QdOfPileupIndelsIsDividedByTheIndelWeight)
{
    auto cov = makeAnnotator<CoverageAnnotator>({"QD"});
    for (bool pileupCaller : {true, false}) {
        Site site("A", {"ACCCCCCCCC"}, 1, 100); // 9 bases longer
        site.ctx.variantType = 2;
        site.ctx.qual = 90;
        site.call(0, {1, 1});
        site.rec.setFormat("S1", "AD", "%s", "4,6");
        if (pileupCaller)
            site.pile(at(95, 60));
        site.clipRead(at(95, 60), {-5, 0});
        cov->annotate(site.rec, site.ctx);
        EXPECT_EQ(site.info("QD"), pileupCaller ? "3.00" : "9.00");
    }
}

TEST(CoverageAnnotator, AlleleSpecificMqAndQd)
{
    auto cov = makeAnnotator<CoverageAnnotator>({"AS_MQ", "AS_QD"});
    Site site("A", {"C", "", "G"}, 2, 100);
    site.call(0, {0, 1, 0, 1});
    site.call(1, {2, 0, 0, 0});
    site.rec.setFormat("S1", "AD", "%s", "2,3,0");
    site.rec.setFormat("S2", "AD", "%s", "6,0,0");
    site.af.log10PAbsent = {-3.0, -9.0, -5.0};
    for (int i = 0; i < 3; i++)
        site.clipRead(at(95, 40), {-5, 0, -5, -5});
    cov->annotate(site.rec, site.ctx);
    EXPECT_EQ(site.info("AS_MQ"), "40.00,0.00"); // G has AD 0
    // -10 log10 P(absent) / (variant-sample AD of the allele + of the ref)
    EXPECT_EQ(site.info("AS_QD"), "6.00,25.00");

    // One absent-probability value stands for every allele.
    Site one("A", {"C", "G"}, 1, 100);
    one.call(0, {0, 1, 1});
    one.rec.setFormat("S1", "AD", "%s", "2,3,4");
    one.af.log10PAbsent = {-3.0};
    one.af.log10PosteriorAC0 = -12;
    one.clipRead(at(95, 40), {-5, 0, -5});
    cov->annotate(one.rec, one.ctx);
    EXPECT_EQ(one.info("AS_QD"), "24.00,20.00");
}

} // namespace
