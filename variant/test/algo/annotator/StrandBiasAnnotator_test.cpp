#include "algo/annotator/StrandBiasAnnotator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "annotator_fixture.h"

using annotest::makeAnnotator;
using annotest::ReadSpec;
using annotest::Site;

namespace {

// A 10-base read from 95 whose base at 100 is `base`.
ReadSpec readWith(char base, bool reverse, int qual = 30, uint8_t mapq = 60, int sample = 0)
{
    ReadSpec r;
    r.pos = 95;
    r.seq = std::string("AAAAA") + base + "AAAA";
    r.quals = std::string(10, static_cast<char>(33 + 30));
    r.quals[5] = static_cast<char>(33 + qual);
    r.flag = reverse ? 0x10 : 0;
    r.mapq = mapq;
    r.sample = sample;
    return r;
}

TEST(StrandBiasAnnotator, RenamesBetweenGvcfAndFinalForms)
{
    VCFHeader header;
    header.addInfo("FS", "1", "Float", "\"from an input\"");
    auto g = makeAnnotator<StrandBiasAnnotator>({"FS", "AS_SOR"}, {"SAC"}, true, &header);
    EXPECT_EQ(g->infoNames, (Annotator::NameSet{"AS_SB_TABLE"}));
    EXPECT_EQ(g->formatNames, (Annotator::NameSet{"SAC", "SB"}));
    const char *number, *type, *description;
    EXPECT_FALSE(header.getInfo("FS", number, type, description));
    ASSERT_TRUE(header.getFormat("SB", number, type, description));
    EXPECT_STREQ(number, "4");

    auto f = makeAnnotator<StrandBiasAnnotator>({"AS_SB_TABLE"}, {"SB"});
    EXPECT_EQ(f->infoNames, (Annotator::NameSet{"AS_FS", "AS_SOR", "FS", "SOR"}));
    EXPECT_TRUE(f->formatNames.empty());
    EXPECT_EQ(f->fisherTableTarget, 200);
}

// Two samples at a site whose middle alternate allele was dropped; the
// rows are (A, C, dropped, G).
struct LikelihoodSite {
    LikelihoodSite() : site("A", {"C", "T", "G"}, 2, 100)
    {
        site.alts[1].length = 0;
        site.call(0, {1, 1, 0, 0});
        site.call(1, {1, 1, 0, 0});
        auto add = [&](int n, bool reverse, std::vector<double> row, int sample = 0) {
            for (int i = 0; i < n; i++)
                site.clipRead(readWith('A', reverse, 30, 60, sample), row);
        };
        add(12, false, {0, -5, -5, -5});
        add(10, true, {0, -5, -5, -5});
        add(3, false, {-5, 0, -5, -5});
        add(4, true, {-5, 0, -5, -5});
        // Leads by exactly 0.2: seen but not counted.
        add(1, false, {0, -0.2, -5, -5});
        // The dropped allele is best: counts for C among the kept alleles
        // only.
        add(1, false, {-5, -1, 0, -5});
        // Without likelihoods here: not seen.
        add(1, false, {annotest::absentNaN(), 0, 0, 0});
        add(1, false, {-5, 0, -5, -5}, 1);
        add(1, true, {-5, 0, -5, -5}, 1);
    }
    Site site;
};

TEST(StrandBiasAnnotator, GvcfWritesTheRawTables)
{
    LikelihoodSite l;
    auto a = makeAnnotator<StrandBiasAnnotator>({"FS", "SOR", "AS_FS"}, {"SAC"}, true);
    a->annotate(l.site.rec, l.site.ctx);
    EXPECT_EQ(l.site.fmt("S1", "SB"), "12,10,3,4");
    EXPECT_EQ(l.site.fmt("S1", "SAC"), "12,10,4,4,0,0");
    EXPECT_EQ(l.site.fmt("S2", "SB"), "0,0,1,1");
    EXPECT_EQ(l.site.fmt("S2", "SAC"), "0,0,1,1,0,0");
    // S2 has only two counted reads: not part of the allele table.
    EXPECT_EQ(l.site.info("AS_SB_TABLE"), "12,10|3,4|0,0");
    EXPECT_EQ(l.site.info("FS"), "-");
    EXPECT_EQ(l.site.info("AS_FS"), "-");
}

TEST(StrandBiasAnnotator, FinalOutputWritesTheTests)
{
    LikelihoodSite l;
    auto a = makeAnnotator<StrandBiasAnnotator>({"AS_SB_TABLE"}, {"SB"});
    a->annotate(l.site.rec, l.site.ctx);
    // Test table: S1 only (S2 has 2 reads); odds table: both samples.
    EXPECT_EQ(l.site.info("FS"), "1.664");
    EXPECT_EQ(l.site.info("SOR"), "0.768");
    EXPECT_EQ(l.site.info("AS_FS"), "1.664,0.000");
    EXPECT_EQ(l.site.info("AS_SOR"), "0.824,0.540");
    EXPECT_EQ(l.site.fmt("S1", "SB"), "-");
}

TEST(StrandBiasAnnotator, NoSeenReadWritesNoTest)
{
    Site site("A", {"C"}, 1, 100);
    site.call(0, {1, 1});
    site.clipRead(readWith('C', false), {annotest::filteredNaN(), 0});
    auto a = makeAnnotator<StrandBiasAnnotator>({"FS", "SOR", "AS_FS"}, {"SAC"});
    a->annotate(site.rec, site.ctx);
    EXPECT_EQ(site.info("FS"), "-");
    EXPECT_EQ(site.info("SOR"), "-");
    EXPECT_EQ(site.info("AS_FS"), "-");
    EXPECT_EQ(site.fmt("S1", "SAC"), "0,0,0,0");
}

TEST(StrandBiasAnnotator, PileupCountsTrustedBasesAtSnps)
{
    for (int qual : {30, 10}) {
        Site site("A", {"C"}, 1, 100);
        site.call(0, {1, 1});
        for (int i = 0; i < 6; i++)
            site.pile(readWith('A', false, qual));
        for (int i = 0; i < 6; i++)
            site.pile(readWith('C', true, qual));
        // Not counted: no or zero mapping quality, a base below quality
        // 6, a base of neither allele, another sample's read.
        site.pile(readWith('C', false, 30, 0));
        site.pile(readWith('C', false, 30, 255));
        site.pile(readWith('C', false, 5));
        site.pile(readWith('G', false, 30));
        site.pile(readWith('C', false, 30, 60, 1));
        auto a = makeAnnotator<StrandBiasAnnotator>({"FS", "SOR"});
        a->annotate(site.rec, site.ctx);
        // Bases of quality 10 leave the filtered table empty, whose p-value
        // of 1 is the larger one.
        EXPECT_EQ(site.info("FS"), qual == 30 ? "26.646" : "0.000");
        EXPECT_EQ(site.info("SOR"), "3.892");

        // Only SNP sites take the pileup way.
        VCFRecord other;
        site.ctx.variantType = 2;
        a->annotate(other, site.ctx);
        EXPECT_TRUE(other.info.empty());
    }
}

TEST(StrandBiasAnnotator, PileupSiteWithoutSampleReadsWritesNothing)
{
    Site site("A", {"C"}, 1, 100);
    site.call(0, {1, 1});
    site.pile(readWith('C', false, 30, 60, 1));
    auto a = makeAnnotator<StrandBiasAnnotator>({"FS", "SOR"});
    a->annotate(site.rec, site.ctx);
    EXPECT_TRUE(site.rec.info.empty());
}

TEST(StrandBiasAnnotator, JointGenotypingConsumesTheRawTables)
{
    auto a = makeAnnotator<StrandBiasAnnotator>({"AS_SB_TABLE"}, {"SB"});
    Site site("A", {"C"}, 3, 100);
    site.call(0, {1, 1});
    site.call(1, {1, 1});
    site.rec.setInfo("AS_SB_TABLE", "%s", "12,10|3,4");
    site.rec.setInfo("AS_FS", "%s", "9.999");
    site.rec.setInfo("FS", "%s", "5.000");
    site.rec.setFormat("S1", "SB", "%s", "12,10,3,4");
    for (int v : {0, 0, 1, 1})
        site.rec.setFormatInt("S2", "SB", v);
    site.rec.setFormat("S3", "SB", "%s", "50,0,0,50"); // no data: dropped unread
    a->annotate(site.rec, site.ctx);
    EXPECT_EQ(site.info("FS"), "1.664");
    EXPECT_EQ(site.info("SOR"), "0.768");
    EXPECT_EQ(site.info("AS_FS"), "1.664");
    EXPECT_EQ(site.info("AS_SOR"), "0.824");
    EXPECT_EQ(site.info("AS_SB_TABLE"), "-");
    for (const char* s : {"S1", "S2", "S3"})
        EXPECT_EQ(site.fmt(s, "SB"), "-") << s;

    // Without any sample table the site tests are left alone.
    Site none("A", {"C"}, 1, 100);
    none.call(0, {1, 1});
    none.rec.setInfo("FS", "%s", "5.000");
    a->annotate(none.rec, none.ctx);
    EXPECT_EQ(none.info("FS"), "5.000");
    EXPECT_EQ(none.info("SOR"), "-");
}

TEST(StrandBiasAnnotator, SymmetricOddsRatio)
{
    const struct {
        int32_t t[4];
        double sor;
    } cases[] = {
        {{0, 0, 0, 0}, 0.693147},
        {{10, 0, 0, 10}, 4.795791},
        {{12, 10, 4, 5}, 0.768},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(symmetricOddsRatio(c.t), c.sor, 1e-3);
}

} // namespace
