/*
 * Checks the rank-sum annotations, which compare reads supporting an alternate with reads
 * supporting the reference by base quality, mapping quality, clipping and position in the read.
 * Reads enter a Site either as pileup reads, whose base decides the allele, or as clips with one
 * likelihood per allele. A site with neither is treated as joint genotyping, where per-allele
 * histograms already in INFO are turned into final values. Small groups have exact expected
 * values: the z-score is the normal quantile of a mid-p value, such as -0.674 for 1/4.
 */
#include "algo/annotator/RankSumAnnotator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "annotator_fixture.h"

using annotest::makeAnnotator;
using annotest::ReadSpec;
using annotest::Site;

namespace {

// A namespace-scope initializer_list keeps its backing array for the whole run, so every test can
// pass it on.
const std::initializer_list<const char*> kSiteNames = {
    "BaseQRankSum", "ClippingRankSum", "MQRankSum", "ReadPosRankSum", "ReadPosEndDist", "NBQ"};

// A 10-base read from 95 with base `base` of quality `qual` at 100 (offset
// 5), every other base of quality 30.
ReadSpec readWith(char base, int qual, uint8_t mapq = 60)
{
    ReadSpec r;
    r.pos = 95;
    r.seq = std::string("AAAAA") + base + "AAAA";
    // Qualities are text with an offset of 33, as in FASTQ. Only offset 5 is then changed, which
    // is position 95 + 5 = 100, the site used throughout.
    r.quals = std::string(10, static_cast<char>(33 + 30));
    r.quals[5] = static_cast<char>(33 + qual);
    r.mapq = mapq;
    return r;
}

// One value per allele, reference first. The lead of 5 assigns the read clearly; a lead of 0.2 is
// shown below to be too small.
const std::vector<double> kRef = {0, -5};
const std::vector<double> kAlt = {-5, 0};

TEST(RankSumAnnotator, OneAgainstOneGivesTheExactQuantile)
{
    auto a = makeAnnotator<RankSumAnnotator>(kSiteNames);
    const struct {
        int altQual, refQual;
        // One read against one has two equally likely orders. The lower one counts half, so p =
        // 1/4 and z = -0.674; the higher one mirrors it, and a tie gives p = 1/2 and z = 0.
        const char* z;
    } cases[] = {{10, 20, "-0.674"}, {20, 10, "0.674"}, {20, 20, "0.000"}};
    for (const auto& c : cases) {
        Site site("A", {"C"}, 1, 100);
        site.clipRead(readWith('C', c.altQual), kAlt);
        site.clipRead(readWith('A', c.refQual), kRef);
        a->annotate(site.rec, site.ctx);
        EXPECT_EQ(site.info("BaseQRankSum"), c.z);
        EXPECT_EQ(site.info("MQRankSum"), "0.000");
        EXPECT_EQ(site.info("ReadPosRankSum"), "0.000");
        EXPECT_EQ(site.info("ClippingRankSum"), "0.000");
        // At offset 5 of 10 bases, 5 bases lie before the site and 4 after it; the shorter side
        // counts.
        EXPECT_EQ(site.info("ReadPosEndDist"), "4.000");
        char nbq[16];
        // NBQ averages the qualities around the site in the alternate read alone. For altQual 10
        // that is (270 + 10) / 10 = 28; the reference read's quality does not enter.
        snprintf(nbq, sizeof nbq, "%.3f", (9 * 30 + c.altQual) / 10.0);
        EXPECT_EQ(site.info("NBQ"), nbq);
    }
}

TEST(RankSumAnnotator, AllValuesTiedGiveZero)
{
    auto a = makeAnnotator<RankSumAnnotator>({"BaseQRankSum", "MQRankSum"});
    // With all values equal a tie-corrected variance is 0, so the larger group also checks that no
    // nan comes out of a division by it.
    for (int n : {3, 12}) { // exact and normal approximation
        Site site("A", {"C"}, 1, 100);
        for (int i = 0; i < n; i++) {
            site.clipRead(readWith('C', 30), kAlt);
            site.clipRead(readWith('A', 30), kRef);
        }
        a->annotate(site.rec, site.ctx);
        EXPECT_EQ(site.info("BaseQRankSum"), "0.000") << n;
        EXPECT_EQ(site.info("MQRankSum"), "0.000") << n;
    }
}

TEST(RankSumAnnotator, ReferenceReadsAloneGiveOnlyTheEndDistance)
{
    auto a = makeAnnotator<RankSumAnnotator>(kSiteNames);
    Site site("A", {"C"}, 1, 100);
    site.clipRead(readWith('A', 30), kRef);
    site.clipRead(readWith('A', 20), kRef);
    a->annotate(site.rec, site.ctx);
    EXPECT_EQ(site.info("ReadPosEndDist"), "4.000");
    // A rank sum needs both groups and NBQ needs alternate reads, so these stay absent while the
    // end distance also takes reference reads.
    for (const char* key :
         {"BaseQRankSum", "ClippingRankSum", "MQRankSum", "ReadPosRankSum", "NBQ"})
        EXPECT_EQ(site.info(key), "-") << key;
}

TEST(RankSumAnnotator, ReadFilteringDiffersBetweenPileupAndLikelihoods)
{
    auto a = makeAnnotator<RankSumAnnotator>(kSiteNames);
    Site pile("A", {"C"}, 1, 100);
    pile.pile(readWith('A', 20));
    pile.pile(readWith('C', 10));
    pile.pile(readWith('C', 5));       // below quality 6
    pile.pile(readWith('G', 30));      // not an allele of the site
    pile.pile(readWith('C', 30, 0));   // mapping quality 0
    pile.pile(readWith('C', 30, 255)); // no mapping quality
    a->annotate(pile.rec, pile.ctx);
    // Only the first two reads remain, giving one against one. The C of quality 30 would otherwise
    // pull the alternate group above the reference.
    EXPECT_EQ(pile.info("BaseQRankSum"), "-0.674");
    EXPECT_EQ(pile.info("MQRankSum"), "0.000");
    EXPECT_EQ(pile.info("ClippingRankSum"), "-"); // not collected here

    Site lk("A", {"C"}, 1, 100);
    lk.clipRead(readWith('A', 20), kRef);
    lk.clipRead(readWith('C', 10), kAlt);
    // Quality 5 is kept here, since the likelihoods and not the base itself pick the allele.
    // Dropping it would give -0.674 again.
    lk.clipRead(readWith('C', 5), kAlt);
    lk.clipRead(readWith('C', 30, 0), kAlt);
    lk.clipRead(readWith('C', 30, 255), kAlt);
    lk.clipRead(readWith('C', 30), {-1, -0.8});                   // leads by 0.2
    lk.clipRead(readWith('C', 30), {annotest::filteredNaN(), 0}); // no likelihoods
    a->annotate(lk.rec, lk.ctx);
    // Alt qualities 10 and 5 against 20: mid-p 1/6.
    EXPECT_EQ(lk.info("BaseQRankSum"), "-0.967");
}

TEST(RankSumAnnotator, NeighbourQualityAndClipping)
{
    auto a = makeAnnotator<RankSumAnnotator>(kSiteNames);
    Site site("A", {"C"}, 1, 100);
    ReadSpec alt;
    alt.pos = 98; // the site is the read's third base
    alt.cigar = "100M";
    alt.seq = std::string(100, 'A');
    alt.seq[2] = 'C';
    // Each quality equals its offset at the start of the read, so the expected NBQ shows which
    // bases were averaged.
    for (int i = 0; i < 100; i++)
        alt.quals += static_cast<char>(33 + i % 40);
    ReadClip& c = site.clipRead(alt, kAlt);
    // The clip leaves out offsets 0 and 1 and the last two bases. The site at offset 2 is the
    // first base inside it.
    c.qstart = 2; // 4 read bases outside the clip
    c.qstop = 98;
    site.clipRead(readWith('A', 30), kRef);
    a->annotate(site.rec, site.ctx);
    // The window reaches 5 bases to each side and is cut at the read start: offsets 2 - 5 to 2 + 5
    // become 0 to 7, with mean 3.5.
    EXPECT_EQ(site.info("NBQ"), "3.500");            // offsets 0 to 7
    // The alternate's distance of 2 is counted from the end of the read. Counted from the clip it
    // would be 0.
    EXPECT_EQ(site.info("ReadPosEndDist"), "3.000"); // (2 + 4) / 2
    // The alternate has more clipped bases than the reference but lies nearer to a read end, hence
    // the opposite signs.
    EXPECT_EQ(site.info("ClippingRankSum"), "0.674");
    EXPECT_EQ(site.info("ReadPosRankSum"), "-0.674");
}

TEST(RankSumAnnotator, RenamesBetweenGvcfAndFinalForms)
{
    auto g =
        makeAnnotator<RankSumAnnotator>({"AS_MQRankSum", "AS_BaseQRankSum", "MQRankSum"}, {}, true);
    // Only the allele-specific names gain RAW in GVCF mode; plain MQRankSum keeps its name.
    EXPECT_EQ(g->infoNames,
              (Annotator::NameSet{"AS_RAW_BaseQRankSum", "AS_RAW_MQRankSum", "MQRankSum"}));
    auto f = makeAnnotator<RankSumAnnotator>({"AS_RAW_ReadPosRankSum"});
    EXPECT_EQ(f->infoNames, (Annotator::NameSet{"AS_ReadPosRankSum"}));
    EXPECT_EQ(f->rankSumMode, -1);
}

// Two reference reads (mapping quality 60, quality 20) and one C read
// (50, 10); G was dropped... or has no reads.
void addAlleleReads(Site& site)
{
    site.clipRead(readWith('A', 20, 60), {0, -5, -5});
    site.clipRead(readWith('A', 20, 60), {0, -5, -5});
    site.clipRead(readWith('C', 10, 50), {-5, 0, -5});
}

TEST(RankSumAnnotator, GvcfWritesPerAlleleHistograms)
{
    auto a = makeAnnotator<RankSumAnnotator>(
        {"AS_MQRankSum", "AS_BaseQRankSum", "AS_ReadPosRankSum"}, {}, true);
    Site site("A", {"C", "G"}, 1, 100);
    addAlleleReads(site);
    a->annotate(site.rec, site.ctx);
    // Each allele, reference first, lists value,count pairs, and | separates the alleles. G has no
    // reads, so its part is empty and the text ends in a separator.
    EXPECT_EQ(site.info("AS_RAW_MQRankSum"), "60,2|50,1|");
    EXPECT_EQ(site.info("AS_RAW_BaseQRankSum"), "20,2|10,1|");
    EXPECT_EQ(site.info("AS_RAW_ReadPosRankSum"), "4,2|4,1|");
    EXPECT_EQ(site.info("AS_MQRankSum"), "-");
}

TEST(RankSumAnnotator, FinalOutputWritesOneValuePerAlleleNanWhenMissing)
{
    auto a = makeAnnotator<RankSumAnnotator>({"AS_MQRankSum", "AS_BaseQRankSum"});
    Site site("A", {"C", "T", "G"}, 1, 100);
    // Zero length marks the allele as dropped, but it keeps its column in the likelihood rows
    // below.
    site.alts[1].length = 0; // T dropped
    site.clipRead(readWith('A', 20, 60), {0, -5, -5, -5});
    site.clipRead(readWith('A', 20, 60), {0, -5, -5, -5});
    site.clipRead(readWith('C', 10, 50), {-5, 0, -5, -5});
    site.clipRead(readWith('T', 10, 50), {-5, -5, 0, -5}); // best is dropped
    a->annotate(site.rec, site.ctx);
    // C has 50 against 60 and 60, so p = 1/6 and z = -0.967. G has no reads and writes nan to hold
    // its place, while the dropped T gets no value at all.
    EXPECT_EQ(site.info("AS_MQRankSum"), "-0.967,nan");
    EXPECT_EQ(site.info("AS_BaseQRankSum"), "-0.967,nan");
}

TEST(RankSumAnnotator, JointGenotypingConsumesTheHistograms)
{
    auto a = makeAnnotator<RankSumAnnotator>({"AS_MQRankSum", "AS_ReadPosRankSum", "MQRankSum"});
    Site site("A", {"C"}, 1, 100);
    site.rec.setInfo("AS_RAW_MQRankSum", "%s", "20,1|10,1");
    // The pair 9,0 has a count of zero and must add nothing: what remains is 3 against 3 and 3, a
    // complete tie. Counted once, the 9 would make the result positive.
    site.rec.setInfo("AS_RAW_ReadPosRankSum", "%s", "3,2|3,1,9,0");
    site.rec.setInfo("MQRankSum", "%s", "1.500"); // the merged median stays
    a->annotate(site.rec, site.ctx);
    EXPECT_EQ(site.info("AS_MQRankSum"), "-0.674");
    EXPECT_EQ(site.info("AS_ReadPosRankSum"), "0.000");
    // The histograms are consumed: once the final values are written, the raw keys leave the
    // record.
    EXPECT_EQ(site.info("AS_RAW_MQRankSum"), "-");
    EXPECT_EQ(site.info("AS_RAW_ReadPosRankSum"), "-");
    EXPECT_EQ(site.info("MQRankSum"), "1.500");
}

TEST(RankSumAnnotator, ReferenceSitesInJointGenotypingLoseTheirValues)
{
    auto a = makeAnnotator<RankSumAnnotator>({"MQRankSum"});
    // Only MQRankSum is enabled above, yet all of these keys have to go, so the removal does not
    // depend on the enabled names.
    const char* keys[] = {"BaseQRankSum",          "ClippingRankSum",     "MQRankSum",
                          "ReadPosRankSum",        "AS_RAW_BaseQRankSum", "AS_RAW_MQRankSum",
                          "AS_RAW_ReadPosRankSum", "ReadPosEndDist",      "NBQ"};
    Site site("A", {}, 1, 100);
    site.ctx.variantType = 0;
    for (const char* k : keys)
        site.rec.setInfo(k, "%s", "1");
    site.rec.setInfo("DP", "%s", "7");
    a->annotate(site.rec, site.ctx);
    // DP is the one key left, which shows that the removal is limited to the annotator's own keys.
    EXPECT_EQ(site.rec.info.size(), 1u);
    EXPECT_EQ(site.info("DP"), "7");

    // With reads a reference site is left alone.
    Site reads("A", {}, 1, 100);
    reads.ctx.variantType = 0;
    reads.rec.setInfo("MQRankSum", "%s", "1");
    // A single read is enough to take the site out of the joint genotyping path, so the existing
    // value survives.
    reads.clipRead(readWith('A', 20), {0});
    a->annotate(reads.rec, reads.ctx);
    EXPECT_EQ(reads.info("MQRankSum"), "1");
}

} // namespace
