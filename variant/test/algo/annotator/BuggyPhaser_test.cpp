/*
 * Checks which calls of a region are phased together, judged by the haplotypes that carry them,
 * and what is then written to their records. A Region collects records and hands each call to the
 * phaser as it is added; phase() then writes PGT, PID and, on request, PS for one sample. Calls
 * must be added before phase(), which can be repeated for other samples. The last test covers the
 * header definitions of the annotator that declares these fields.
 */
#include "algo/annotator/BuggyPhaser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "algo/annotator/PhaserAnnotator.h"
#include "readdata/VCFHeader.h"

namespace {

// A region's records and its phaser over haplotypes 0 (reference) to 3.
struct Region {
    // The phaser gets the address of records, which is declared before it and so is built first
    // and destroyed last. A copied Region would have a phaser that still points at the original's
    // records.
    explicit Region(int haplotypes = 4, int refHaplotype = 0)
        : phaser(haplotypes, refHaplotype, &records)
    {
        records.reserve(16);
    }

    // A call at pos (0-based) whose first alternate allele is carried by
    // the haplotypes listed; more alternates may follow.
    void call(int32_t pos, const char* ref, std::vector<const char*> alts,
              std::vector<int> carriers)
    {
        VCFRecord r;
        r.position = pos;
        r.ref = ref;
        r.refLength = static_cast<int32_t>(strlen(ref));
        std::vector<VCFRecord::Allele> alleles;
        for (const char* a : alts) {
            // The symbolic allele must be the shared constant, not an ordinary allele with the
            // same text.
            if (std::string(a) == "<NON_REF>")
                alleles.push_back(VCFRecord::nonRefAllele);
            else
                alleles.push_back({a, static_cast<int32_t>(strlen(a))});
        }
        r.alts = alleles;
        records.push_back(r);
        // One carrier list per allele with the reference at index 0. Only the first alternate gets
        // carriers; the lists of the reference and of further alternates stay empty.
        std::vector<std::vector<int>> haps(alleles.size() + 1);
        haps[1] = std::move(carriers);
        phaser.add(alleles, haps);
    }

    // The values joined by commas, or "-" when the sample or the key is missing, so that one
    // comparison covers both absent and present fields.
    std::string fmt(size_t i, const char* key, const char* sample = "S1") const
    {
        auto s = records[i].format.find(sample);
        if (s == records[i].format.end())
            return "-";
        auto k = s->second.find(key);
        if (k == s->second.end())
            return "-";
        std::string out;
        for (const std::string& v : k->second)
            out += (out.empty() ? "" : ",") + v;
        return out;
    }

    std::vector<VCFRecord> records;
    BuggyPhaser phaser;
};

TEST(BuggyPhaser, CallsOnTheSameHaplotypesAreInPhase)
{
    Region r;
    r.call(10436, "C", {"T"}, {1, 2});
    r.call(10440, "G", {"A", "<NON_REF>"}, {1, 2});
    r.phaser.phase("S1");
    for (size_t i = 0; i < 2; i++) {
        // The ID is built from the group's first call with a 1-based position: 10436 becomes
        // 10437. Both records share it.
        EXPECT_EQ(r.fmt(i, "PID"), "10437_C_T");
        EXPECT_EQ(r.fmt(i, "PGT"), "0|1");
        EXPECT_EQ(r.fmt(i, "PS"), "-");
    }
    // The distance from the first call to the last: 10440 - 10436.
    EXPECT_EQ(r.phaser.phasedSpan, 4);
}

TEST(BuggyPhaser, ComplementaryCallsAreInOppositePhase)
{
    Region r;
    r.call(100, "A", {"C"}, {1, 2});
    // Together {1, 2} and {3} cover the non-reference haplotypes without overlap, so the second
    // call lies on the opposite side and gets 1|0.
    r.call(120, "G", {"T"}, {3});
    r.phaser.setWritePhaseSet(true);
    r.phaser.phase("S1");
    EXPECT_EQ(r.fmt(0, "PGT"), "0|1");
    EXPECT_EQ(r.fmt(1, "PGT"), "1|0");
    EXPECT_EQ(r.fmt(1, "PID"), "101_A_C");
    EXPECT_EQ(r.fmt(1, "PS"), "101");

    // Another sample gets the same groups; the span grows again.
    r.phaser.phase("S2");
    EXPECT_EQ(r.fmt(1, "PGT", "S2"), "1|0");
    // Each phase() adds its span: 20 for S1 and 20 for S2.
    EXPECT_EQ(r.phaser.phasedSpan, 40);
}

TEST(BuggyPhaser, ACallOnEveryHaplotypeLinksWithAnyOther)
{
    Region r;
    r.call(100, "A", {"C"}, {1, 2, 3}); // every non-reference haplotype
    // Haplotypes 2 and 3 are neither equal nor complementary, since 1 is left over. These two
    // calls share a group only through the first one.
    r.call(110, "G", {"T"}, {2});
    r.call(120, "T", {"A"}, {3});
    r.phaser.phase("S1");
    EXPECT_EQ(r.fmt(0, "PGT"), "0|1");
    EXPECT_EQ(r.fmt(1, "PGT"), "0|1");
    EXPECT_EQ(r.fmt(2, "PGT"), "0|1");
    EXPECT_EQ(r.fmt(2, "PID"), "101_A_C");
}

TEST(BuggyPhaser, AnUngroupedCallMeetingALaterGroupAbandonsTheRegion)
{
    // The first and third calls link (the third is on every haplotype);
    // the second links with the third when the third already has a group.
    Region r;
    r.call(100, "A", {"C"}, {1, 2});
    r.call(110, "G", {"T"}, {1, 3});
    r.call(120, "T", {"A"}, {1, 2, 3});
    r.phaser.phase("S1");
    // The whole region is given up, so even the first and third calls, which do link, get no
    // fields.
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(r.fmt(i, "PGT"), "-") << i;
        EXPECT_EQ(r.fmt(i, "PID"), "-") << i;
    }
    EXPECT_EQ(r.phaser.phasedSpan, 0);
}

TEST(BuggyPhaser, CallsWithSeveralAllelesAreNotAddedAndBreakNothing)
{
    Region r;
    r.call(100, "A", {"C"}, {1, 2});
    r.call(105, "A", {"C", "G", "<NON_REF>"}, {1, 2});
    r.call(110, "G", {"T"}, {1, 2});
    r.call(115, "G", {"<NON_REF>"}, {1, 2});
    // The ids are record numbers counted from 1, and skipped records still use up a number. Record
    // 2 has two real alternates and record 4 has none, so neither takes part.
    EXPECT_EQ(r.phaser.callIds, (std::vector<int>{1, 3}));
    r.phaser.phase("S1");
    EXPECT_EQ(r.fmt(0, "PGT"), "0|1");
    EXPECT_EQ(r.fmt(1, "PGT"), "-");
    EXPECT_EQ(r.fmt(2, "PGT"), "0|1");
    EXPECT_EQ(r.fmt(2, "PID"), "101_A_C");
    EXPECT_EQ(r.fmt(3, "PGT"), "-");
}

TEST(BuggyPhaser, UnlinkedCallsFormSeparateGroupsOrNone)
{
    Region r(5, 2); // reference haplotype 2: haplotype 0 decides the sign
    r.call(100, "A", {"C"}, {0, 1});
    r.call(110, "G", {"T"}, {3, 4}); // complementary to the first
    r.call(120, "T", {"A"}, {1});    // unrelated
    r.phaser.phase("S1");
    // The sign tells whether the deciding haplotype carries the call and says nothing about
    // grouping: the third is negative too, yet stays unphased.
    EXPECT_EQ(r.phaser.callIds, (std::vector<int>{1, -2, -3}));
    EXPECT_EQ(r.fmt(0, "PGT"), "0|1");
    EXPECT_EQ(r.fmt(1, "PGT"), "1|0");
    EXPECT_EQ(r.fmt(2, "PGT"), "-");
}

TEST(PhaserAnnotator, DeclaresTheFormatFieldsOnly)
{
    VCFHeader header;
    // A definition left from an input. PID is in the annotator's table but not enabled, so
    // addHeaders must remove it.
    header.addFormat("PID", "1", "String", "\"old\"");
    PhaserAnnotator a(PhaserAnnotator::fieldTable, false);
    a.formatNames.insert("PGT");
    a.addHeaders(header);
    const char *number, *type, *description;
    ASSERT_TRUE(header.getFormat("PGT", number, type, description));
    EXPECT_STREQ(type, "String");
    EXPECT_FALSE(header.getFormat("PID", number, type, description));
}

} // namespace
