// The tumor-normal caller's site annotators on hand-built sites: S1 is the
// tumor, S2 the normal; reads are 10 bases from 95, the site at 100.

#include "algo/onco/VIdevurizidaAnnotators.h"

#include <gtest/gtest.h>

#include <typeinfo>
#include <string>
#include <vector>

#include "../annotator/annotator_fixture.h"
#include "algo/onco/AnnotationContextTNnovo.h"

using annotest::makeAnnotator;
using annotest::ReadSpec;
using annotest::Site;

namespace {

constexpr uint16_t kPaired = 0x1, kReverse = 0x10, kFirst = 0x40;

ReadSpec readOf(uint16_t flag, int mapq = 60, int qual = 30, uint32_t pos = 95)
{
    ReadSpec r;
    r.flag = flag;
    r.mapq = static_cast<uint8_t>(mapq);
    r.qual = qual;
    r.pos = pos;
    return r;
}

struct TNSite {
    TNSite(const std::string& ref, std::vector<std::string> alts, int called = 0)
        : site(ref, std::move(alts), 2, 100), called(called)
    {
        for (const AlleleSpan& a : site.alts)
            origins.push_back({site.ref, a});
        site.rec.end = site.rec.position + site.rec.refLength;
    }

    // A read of sample s whose row leads for cell `best` by 1.
    void add(int s, int best, ReadSpec r = {})
    {
        r.sample = s;
        if (r.pos == 100)
            r.pos = 95;
        std::vector<double> row(site.alts.size() + 1, -2.0);
        row[static_cast<size_t>(best)] = -1.0;
        addRow(r, row);
    }
    void addRow(const ReadSpec& r, const std::vector<double>& row)
    {
        site.clipRead(r, row);
        status.push_back(0x80);
    }

    TNAnnotationResults run()
    {
        static_cast<AnnotationContext&>(ctx) = site.ctx;
        ctx.readLikelihoods = nullptr;
        flat.clear();
        for (const auto& row : site.rows)
            flat.insert(flat.end(), row.begin(), row.end());
        ctx.alleleLikelihoods = &flat;
        ctx.readStatus = &status;
        ctx.statusMask = 0x80;
        ctx.calledAllele = called;
        ctx.tumorSampleIndex = 0;
        ctx.normalSampleIndex = 1;
        ctx.locusRef = &site.ref;
        ctx.alleleOrigins = &origins;
        makeAnnotator<videvurizida::PositionInReadAnnotator>(
            {"MEDIAN_LEFT_OFFSET", "MEDIAN_RIGHT_OFFSET", "MAD_LEFT_OFFSET", "MAD_RIGHT_OFFSET"})
            ->annotate(site.rec, ctx);
        makeAnnotator<videvurizida::OxoGReadCountsAnnotator>({}, {"ALT_F1R2", "ALT_F2R1", "FOXOG", "REF_F1R2",
                                                                  "REF_F2R1"})
            ->annotate(site.rec, ctx);
        makeAnnotator<videvurizida::RankSumPerSampleAnnotator>(
            {}, {"BaseQRankSumPS", "ClippingRankSumPS", "MQRankSumPS", "ReadPosRankSumPS", "ReadPosEndDistPS",
                 "NBQPS"})
            ->annotate(site.rec, ctx);
        makeAnnotator<videvurizida::BaseQualSumPerAlleleAnnotator>({}, {"QSS"})->annotate(site.rec, ctx);
        makeAnnotator<videvurizida::DepthPerAlleleAnnotator>({}, {"AD"})->annotate(site.rec, ctx);
        makeAnnotator<videvurizida::TandemRepeatAnnotator>({"RPA", "RU", "STR"})->annotate(site.rec, ctx);
        return ctx.results;
    }
    std::string fmt(const char* sample, const char* key) const { return site.fmt(sample, key); }
    std::string info(const char* key) const { return site.info(key); }

    Site site;
    int called;
    std::vector<TNAlleleOrigin> origins;
    std::vector<int> status;
    std::vector<double> flat;
    AnnotationContextTNnovo ctx;
};

TEST(VIdevurizidaAnnotators, MappingQualityRuleSparesNormalReadsAndTumorDepth)
{
    TNSite t("A", {"C"});
    // Tumor alternate reads of mapping quality 0 and 255: only AD counts them.
    t.add(0, 1, readOf(kPaired | kFirst, 0));
    t.add(0, 1, readOf(kPaired | kFirst, 255));
    // A normal alternate read of mapping quality 0 counts everywhere.
    t.add(1, 1, readOf(kPaired | kFirst, 0, 25));
    // A normal reference read, mapped well, reverse first mate: F2R1.
    t.add(1, 0, readOf(kPaired | kFirst | kReverse));
    const TNAnnotationResults out = t.run();

    const struct {
        const char* sample;
        const char* key;
        const char* want;
    } cases[] = {
        {"S1", "AD", "0,2"},       {"S1", "QSS", "0,0"},        {"S1", "ALT_F1R2", "0"},
        {"S1", "FOXOG", "."},      {"S1", "ReadPosEndDistPS", "-"}, {"S2", "AD", "1,1"},
        {"S2", "QSS", "30,25"},    {"S2", "ALT_F1R2", "1"},     {"S2", "ALT_F2R1", "0"},
        {"S2", "REF_F1R2", "0"},   {"S2", "REF_F2R1", "1"},     {"S2", "FOXOG", "0.000"},
        {"S2", "ReadPosEndDistPS", "4.000"}, {"S2", "NBQPS", "25.000"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(t.fmt(c.sample, c.key), c.want) << c.sample << " " << c.key;
    EXPECT_EQ(out.normalAltCount, 1);
    EXPECT_EQ(out.normalAltQualSum, 25);
    // No tumor read passes the mapping-quality rule: no offsets.
    EXPECT_EQ(t.info("MEDIAN_LEFT_OFFSET"), "-");
    EXPECT_EQ(out.positionMedian[0], -1);
    EXPECT_EQ(out.positionMad[1], -1);
}

TEST(VIdevurizidaAnnotators, OxoGFractionFollowsTheReferenceBaseAndSkipsIndels)
{
    const struct {
        std::string ref, alt, want;
    } cases[] = {
        {"A", "T", "0.250"},  // A or C: the F2R1 share
        {"C", "A", "0.250"},
        {"G", "T", "0.750"},  // otherwise the F1R2 share
        {"T", "G", "0.750"},
        {"AT", "A", "."},     // indels get none
        {"A", "AT", "."},
    };
    for (const auto& c : cases) {
        TNSite t(c.ref, {c.alt});
        for (int i = 0; i < 3; i++)
            t.add(0, 1, readOf(kPaired | kFirst)); // F1R2
        t.add(0, 1, readOf(kPaired));               // second mate forward: F2R1
        t.add(0, 1, {});                              // unpaired: not counted
        t.run();
        EXPECT_EQ(t.fmt("S1", "FOXOG"), c.want) << c.ref << ">" << c.alt;
        EXPECT_EQ(t.fmt("S1", "ALT_F1R2"), "3");
        EXPECT_EQ(t.fmt("S1", "ALT_F2R1"), "1");
    }
}

TEST(VIdevurizidaAnnotators, RankSumsNeedBothSides)
{
    TNSite oneSided("A", {"C"});
    oneSided.add(0, 1);
    oneSided.add(0, 1, readOf(0, 50));
    oneSided.run();
    for (const char* key : {"BaseQRankSumPS", "ClippingRankSumPS", "MQRankSumPS", "ReadPosRankSumPS"})
        EXPECT_EQ(oneSided.fmt("S1", key), "-") << key;
    EXPECT_EQ(oneSided.fmt("S1", "ReadPosEndDistPS"), "4.000");
    EXPECT_EQ(oneSided.fmt("S1", "NBQPS"), "30.000");

    TNSite both("A", {"C"});
    both.add(0, 1, readOf(0, 50));
    both.add(0, 0, readOf(0, 60));
    both.run();
    for (const char* key : {"BaseQRankSumPS", "ClippingRankSumPS", "MQRankSumPS", "ReadPosRankSumPS"})
        EXPECT_NE(both.fmt("S1", key), "-") << key;
    // The normal has no reads: nothing but its zero counts.
    EXPECT_EQ(both.fmt("S2", "MQRankSumPS"), "-");
    EXPECT_EQ(both.fmt("S2", "AD"), "0,0");
}

TEST(VIdevurizidaAnnotators, OnlyTheCalledAlleleCountsExceptForOffsets)
{
    TNSite t("A", {"C", "G"}, 0);
    // Best is the uncalled G: it gives offsets, no counts.
    t.add(0, 2);
    t.add(0, 2, readOf(0, 60, 30, 97));
    // A tie within 1e-6 keeps the earlier cell: not informative.
    t.addRow(readOf(0), {-1.0, -1.0 + 5e-7, -3.0});
    // Not marked for annotation.
    t.add(0, 1);
    t.status.back() = 0x40;
    const TNAnnotationResults out = t.run();
    EXPECT_EQ(t.fmt("S1", "AD"), "0,0");
    EXPECT_EQ(t.fmt("S1", "QSS"), "0,0");
    EXPECT_EQ(t.fmt("S1", "ALT_F1R2"), "0");
    // Offsets 5 and 3 from the left, 4 and 6 from the right.
    EXPECT_EQ(t.info("MEDIAN_LEFT_OFFSET"), "4.00");
    EXPECT_EQ(t.info("MAD_LEFT_OFFSET"), "1.00");
    EXPECT_EQ(t.info("MEDIAN_RIGHT_OFFSET"), "5.00");
    EXPECT_EQ(out.positionMedian[1], 5.0);
}

// The small-variant detector counts AD of a triallelic site by each read's
// best allele: a read best for the third allele that still leads the
// reference on the called one counts for neither.
TEST(VIdevurizidaAnnotators, NovoTriallelicDepthCountsBestAlleles)
{
    const struct Case {
        bool novo, triallelic;
        const char* ad;
    } cases[] = {
        {false, false, "1,2"},
        {false, true, "1,2"},
        {true, false, "1,2"},
        {true, true, "1,1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "novo " << c.novo << " triallelic " << c.triallelic);
        TNSite t("A", {"C", "G"}, 0);
        t.add(0, 0);
        t.add(0, 1);
        t.addRow(readOf(0), {-3.0, -1.5, -1.0}); // best G, C ahead of A
        if (c.triallelic)
            t.site.rec.filters.insert("triallelic_site");
        t.ctx.novo = c.novo;
        t.run();
        EXPECT_EQ(t.fmt("S1", "AD"), c.ad);
    }
}

TEST(VIdevurizidaAnnotators, OffsetsComeFromReadsOverTheRecordsOwnSpan)
{
    // Locus REF ACT at 100: the SNV's record ends at 101, the deletion's at
    // 103. A read starting at 101 lies inside the deletion only.
    const struct {
        int called;
        int32_t end;
        const char* median;
    } cases[] = {{0, 101, "5.00"}, {1, 103, "2.50"}};
    for (const auto& c : cases) {
        TNSite t("ACT", {"GCT", "A"}, c.called);
        t.site.rec.end = c.end;
        t.add(0, c.called + 1);
        t.add(0, c.called + 1, readOf(0, 60, 30, 101));
        t.run();
        EXPECT_EQ(t.info("MEDIAN_LEFT_OFFSET"), c.median) << "record end " << c.end;
    }
}

TEST(VIdevurizidaAnnotators, TandemRepeatOfTheCalledAllele)
{
    TNSite del("ATT", {"AT"});
    // T run of five from 101.
    del.site.setWindow(90, "CCCCCCCCCCATTTTTGCCCCCCCCC");
    const TNAnnotationResults out = del.run();
    EXPECT_EQ(del.info("RU"), "T");
    EXPECT_EQ(del.info("RPA"), "5,4");
    EXPECT_NE(del.info("STR"), "-");
    EXPECT_EQ(out.repeatUnit, "T");
    EXPECT_EQ(out.repeatUnitLength, 1);
    EXPECT_EQ(out.repeatCounts[0], 5);
    EXPECT_EQ(out.repeatCounts[1], 4);

    TNSite snv("A", {"C"});
    snv.site.setWindow(90, "CCCCCCCCCCATTTTTGCCCCCCCCC");
    snv.run();
    for (const char* key : {"RU", "RPA", "STR"})
        EXPECT_EQ(snv.info(key), "-") << key;
}

TEST(VIdevurizidaAnnotators, OtherContextsAreRefused)
{
    Site plain("A", {"C"}, 1);
    plain.clipRead(readOf(0), {-2.0, -1.0});
    auto ad = makeAnnotator<videvurizida::DepthPerAlleleAnnotator>({}, {"AD"});
    EXPECT_THROW(ad->annotate(plain.rec, plain.ctx), std::bad_cast);
}

} // namespace
