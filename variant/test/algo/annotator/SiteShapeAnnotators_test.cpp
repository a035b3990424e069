/*
 * Checks the annotators for tandem repeats, GC content, haplotype entropy and per-sample read
 * medians. The tests build a Site by hand, pass its record and context to annotate(), and compare
 * the text written under INFO or FORMAT, where "-" stands for a key that was not written. One
 * annotator serves several sites, while each case gets a new Site because the results are stored
 * in its record. Realigned and fragmentRead() prepare the reads for the entropy and median tests.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/annotator/EntropyAnnotator.h"
#include "algo/annotator/GCContentAnnotator.h"
#include "algo/annotator/MedianMetricsAnnotator.h"
#include "algo/annotator/TandemRepeatAnnotator.h"
#include "algo/vcall/RealignedRead.h"
#include "annotator_fixture.h"

using annotest::makeAnnotator;
using annotest::ReadSpec;
using annotest::Site;

namespace {

// The unit is the shortest repeat within the inserted or deleted bases, and RPA lists its copies
// after the site's first base, reference first. For A>AGGCGGC the inserted GGCGGC reduces to GGC;
// the reference has three copies, so the alternate has five. An empty alternate gets no entry.
TEST(TandemRepeatAnnotator, CountsRepeatUnitsOfEveryAllele)
{
    auto a = makeAnnotator<TandemRepeatAnnotator>({"RPA", "RU", "STR"});
    const struct {
        const char* window; // from 100, the site
        const char* ref;
        std::vector<std::string> alts;
        const char* ru;
        const char* rpa;
    } cases[] = {
        {"ACACACAGTT", "A", {"ACA"}, "CA", "3,4"},
        {"ACACACAGTT", "ACA", {"A"}, "CA", "3,2"},
        {"ACACACAGTT", "A", {"ACA", "ACACA"}, "CA", "3,4,5"},
        {"ACACACAGTT", "A", {"ACA", ""}, "CA", "3,4"}, // dropped allele
        {"ATTTTTGG", "A", {"AT"}, "T", "5,6"},
        {"ATTTTTGG", "ATT", {"A"}, "T", "5,3"},
        {"AGGCGGCGGCTT", "A", {"AGGCGGC"}, "GGC", "3,5"},
        // A SNP beside the insertion: nothing at all.
        {"ACACACAGTT", "A", {"C", "ACA"}, "-", "-"},
        // Inserted bases that do not repeat in the reference after them.
        {"ACCCCGTT", "A", {"AGT"}, "-", "-"},
    };
    for (const auto& c : cases) {
        Site site(c.ref, c.alts, 1, 100);
        // Ten bases of padding from 90 make the case's own text start at 100, the site.
        site.setWindow(90, std::string(10, 'T') + c.window);
        a->annotate(site.rec, site.ctx);
        EXPECT_EQ(site.info("RU"), c.ru) << c.ref << ">" << c.alts[0];
        EXPECT_EQ(site.info("RPA"), c.rpa) << c.ref << ">" << c.alts[0];
        // STR must be present exactly when a repeat unit was found.
        EXPECT_EQ(site.rec.info.count("STR"), std::string(c.ru) == "-" ? 0u : 1u);
    }
}

TEST(TandemRepeatAnnotator, RepeatEndsAtTheWindowEnd)
{
    auto a = makeAnnotator<TandemRepeatAnnotator>({"RPA", "RU", "STR"});
    Site site("A", {"AC"}, 1, 100);
    site.setWindow(100, "ACCC"); // the run could go on past the window
    a->annotate(site.rec, site.ctx);
    // The window holds three Cs after the site's A; the count stops there and the insertion adds
    // one.
    EXPECT_EQ(site.info("RPA"), "3,4");
}

// N is left out of the total, so "ACGTNN" is 2 of 4 and "NNNC" is 1 of 1. An empty window gives
// 0.00 instead of dividing by zero.
TEST(GCContentAnnotator, CountsStrongBasesOverTheWindow)
{
    auto a = makeAnnotator<GCContentAnnotator>({"GC"});
    const struct {
        const char* window;
        const char* gc;
    } cases[] = {
        {"ACGTNN", "50.00"}, {"", "0.00"}, {"ATTA", "0.00"}, {"GGCA", "75.00"}, {"NNNC", "100.00"}};
    for (const auto& c : cases) {
        Site site("A", {"C"}, 1, 100);
        // Starting before the site shows that the whole window counts: "GGCA" gives 3 of 4, while
        // from position 100 on it would be 1 of 2.
        site.setWindow(98, c.window);
        a->annotate(site.rec, site.ctx);
        EXPECT_EQ(site.info("GC"), c.gc) << c.window;
    }
}

// Reads realigned to candidate haplotypes, and their clips at the site.
struct Realigned {
    explicit Realigned(Site& site) : site(site) {}
    // A 10-base read placed at pos on haplotype h (-1: a read of its own).
    void add(uint32_t pos, int h, double refCell = 0)
    {
        ReadSpec spec;
        spec.pos = pos;
        Read* read = site.read(spec);
        // A negative h leaves the plain read in the clip, which therefore belongs to no haplotype.
        if (h >= 0) {
            ReadClip source;
            source.read = read;
            source.qstop = read->len;
            source.rstart = read->pos;
            source.rstop = read->end;
            reads.push_back(std::make_unique<RealignedRead>(
                source, pos, std::vector<uint32_t>{bam_cigar_gen(10, BAM_CMATCH)}, h, false));
            // The clip must point at the realigned read, which this struct owns, so the struct has
            // to outlive the call to annotate().
            read = reads.back().get();
        }
        site.clip(read, {refCell, 0});
    }
    Site& site;
    // Held by pointer so that the addresses stored in the clips stay valid when the vector grows.
    std::vector<std::unique_ptr<RealignedRead>> reads;
};

TEST(EntropyAnnotator, EntropyOfTheHaplotypeAssignment)
{
    auto a = makeAnnotator<EntropyAnnotator>({"Entropy"});
    // With all reads on one haplotype the two factorial terms cancel and the entropy is zero.
    Site one("A", {"C"}, 1, 100);
    Realigned onOne(one);
    for (int i = 0; i < 3; i++)
        onOne.add(95, 1);
    a->annotate(one.rec, one.ctx);
    EXPECT_EQ(one.info("Entropy"), "0.00");

    // Five clips count: three on haplotype 0, one on haplotype 1 and one on none. The last one
    // raises the total but has no term of its own, so the result is (2.079 - 0.778 - 0) / 5 =
    // 0.26.
    Site site("A", {"C"}, 1, 100);
    Realigned r(site);
    r.add(95, 0);
    r.add(96, 0);
    r.add(97, 1);
    r.add(95, -1);                         // counted, on no haplotype
    r.add(95, 0, annotest::absentNaN());   // counted
    r.add(95, 1, annotest::filteredNaN()); // filtered: not counted
    r.add(110, 1);                         // does not reach the site
    a->annotate(site.rec, site.ctx);
    // (log10 5! - log10 3! - log10 1!) / 5
    EXPECT_EQ(site.info("Entropy"), "0.26");
}

TEST(EntropyAnnotator, NeedsClipsWithoutAPileup)
{
    auto a = makeAnnotator<EntropyAnnotator>({"Entropy"});
    Site none("A", {"C"}, 1, 100);
    Realigned r(none);
    r.add(110, 1);
    a->annotate(none.rec, none.ctx);
    EXPECT_EQ(none.info("Entropy"), "nan"); // no counted clip: 0 / 0

    Site pileup("A", {"C"}, 1, 100);
    Realigned p(pileup);
    p.add(95, 1);
    // Adding a pileup read makes this a pileup site, and then nothing is written although a usable
    // clip is present.
    pileup.pile(ReadSpec());
    a->annotate(pileup.rec, pileup.ctx);
    EXPECT_EQ(pileup.info("Entropy"), "-");

    Site noReads("A", {"C"}, 1, 100);
    a->annotate(noReads.rec, noReads.ctx);
    EXPECT_EQ(noReads.info("Entropy"), "-");
}

// The input must already be sorted. An even count takes the mean of the middle two with halves
// rounded up, so {3, 4} gives 4 and {3, 4, 5, 9} gives 5; an empty list gives 0.
TEST(MedianMetricsAnnotator, MedianOfSortedValues)
{
    const struct {
        std::vector<int32_t> v;
        int32_t median;
    } cases[] = {{{}, 0}, {{7}, 7}, {{3, 4, 5, 9}, 5}, {{3, 4}, 4}, {{1, 2, 9}, 2}, {{2, 2}, 2}};
    for (const auto& c : cases)
        EXPECT_EQ(sortedMedian(c.v), c.median);
}

ReadSpec fragmentRead(int32_t isize, uint8_t mapq, int siteQual, int sample = 0)
{
    ReadSpec r;
    r.pos = 95;
    r.quals = std::string(10, static_cast<char>(33 + 30));
    // The read covers 95 to 104, so index 5 is the base at site 100.
    r.quals[5] = static_cast<char>(33 + siteQual);
    r.isize = isize;
    // For a positive size the 10-base mate ends where the fragment ends: size 300 puts it at 95 +
    // 290 = 385.
    r.mpos = 95 + (isize > 0 ? isize - 10 : 0);
    r.flag = 0x1;
    r.mapq = mapq;
    r.sample = sample;
    return r;
}

TEST(MedianMetricsAnnotator, WritesPerAlleleMediansPerSample)
{
    auto a = makeAnnotator<MedianMetricsAnnotator>({}, {"MBQ", "MPOS", "MFRL", "MMQ"});
    Site site("A", {"C", "T", "G"}, 3, 100);
    // An empty allele counts as dropped: it keeps its column in the likelihood rows but gets no
    // value in the output.
    site.alts[1].length = 0;
    site.call(0, {1, 1, 0, 0});
    site.call(1, {2, 0, 0, 0});
    site.call(2, {2, 0, 0, 0});
    const std::vector<double> ref = {0, -5, -5, -5}, c = {-5, 0, -5, -5};
    site.clipRead(fragmentRead(-200, 60, 30), ref);
    site.clipRead(fragmentRead(300, 50, 20), c);
    site.clipRead(fragmentRead(-310, 40, 25), c);
    site.clipRead(fragmentRead(290, 30, 35), c);
    site.clipRead(fragmentRead(320, 20, 10), c);
    // Not counted: mapping quality 0 or 255, no clear best allele, no
    // likelihoods, another sample.
    site.clipRead(fragmentRead(999, 0, 40), c);
    site.clipRead(fragmentRead(999, 255, 40), c);
    site.clipRead(fragmentRead(999, 60, 40), {-5, 0, -5, -0.1});
    site.clipRead(fragmentRead(999, 60, 40), {annotest::filteredNaN(), 0, 0, 0});
    site.clipRead(fragmentRead(-150, 60, 40, 1), ref);
    a->annotate(site.rec, site.ctx);
    // The sign of the fragment size is ignored, and only MFRL has a leading reference value.
    // Allele C has 290, 300, 310 and 320, whose middle pair averages 305; its base qualities 10,
    // 20, 25 and 35 give 22.5, rounded to 23.
    EXPECT_EQ(site.fmt("S1", "MFRL"), "200,305,0");
    EXPECT_EQ(site.fmt("S1", "MBQ"), "23,0");
    EXPECT_EQ(site.fmt("S1", "MMQ"), "35,0");
    EXPECT_EQ(site.fmt("S1", "MPOS"), "4,0"); // offset 5 of 10 bases
    // The only read of S2 supports the reference, so it shows in MFRL and leaves the other fields
    // at zero.
    EXPECT_EQ(site.fmt("S2", "MFRL"), "150,0,0");
    EXPECT_EQ(site.fmt("S2", "MBQ"), "0,0");
    // A sample without qualifying reads gets zeros.
    EXPECT_EQ(site.fmt("S3", "MFRL"), "0,0,0");
    EXPECT_EQ(site.fmt("S3", "MPOS"), "0,0");
    EXPECT_EQ(site.fmt("S3", "MMQ"), "0,0");
}

TEST(MedianMetricsAnnotator, MapsTheSiteThroughClipsAndDeletions)
{
    auto a = makeAnnotator<MedianMetricsAnnotator>({}, {"MBQ", "MPOS", "MMQ"});
    const struct {
        const char* name;
        uint32_t pos;
        const char* cigar;
        const char* mbq;
        const char* mpos;
    } cases[] = {
        // Site 100 two bases before the alignment, in the leading clip:
        // offset 1, at the clip's start along the alignment.
        {"soft clip", 102, "3S7M", "11", "0"},
        // In a match after a deletion: offset 5.
        {"after deletion", 94, "2M1D8M", "15", "3"},
        // Inside a deletion: the offset of the base after it.
        {"inside deletion", 99, "1M3D9M", "11", "4"},
        // Block sizes counted off offset 3 end inside the deletion: skipped
        // although the base is aligned.
        {"counted into a deletion", 94, "2M3D8M", "0", "0"},
    };
    for (const auto& c : cases) {
        Site site("A", {"C"}, 1, 100);
        ReadSpec r;
        r.pos = c.pos;
        r.cigar = c.cigar;
        // Each base's quality is 10 plus its offset, so the MBQ value reveals which base was used:
        // 15 means offset 5.
        for (int i = 0; i < 10; i++)
            r.quals += static_cast<char>(33 + 10 + i);
        site.clipRead(r, {-5, 0});
        a->annotate(site.rec, site.ctx);
        EXPECT_EQ(site.fmt("S1", "MBQ"), c.mbq) << c.name;
        EXPECT_EQ(site.fmt("S1", "MPOS"), c.mpos) << c.name;
        // The mapping quality is counted even in the case where the base itself is skipped.
        EXPECT_EQ(site.fmt("S1", "MMQ"), "60") << c.name;
    }
}

} // namespace
