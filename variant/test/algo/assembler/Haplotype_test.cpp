/*
 * Checks the haplotype types without running an assembler. Most tests give a haplotype a CIGAR and
 * let getEvents walk it against the reference, then compare the events as text. The others cover
 * printed forms and AssemblyResultSet, which stores its own copies and drops repeated sequences.
 */
#include "algo/assembler/Haplotype.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/GraphSequence.h"

namespace {

const char* kContig = "chr1";

// An event as "type:start-end/alt" (0-based, end exclusive).
std::string describe(const HaplotypeEvent& e)
{
    // The alternative bases are a slice of the haplotype's bases without a terminator of their
    // own, hence the explicit length.
    return std::to_string(e.type) + ":" + std::to_string(e.loc.start) + "-" + std::to_string(e.loc.end) +
           "/" + std::string(e.haplotype->bases + e.altOffset, static_cast<size_t>(e.altLength));
}

// Builds both haplotypes on a window starting at 1000 and returns the events as text. The events
// point back to the local h, so they must be turned into text before it goes out of scope.
std::string events(const char* ref, const char* hap, const char* cigar, int maxMnp = 0,
                   int hapStart = 1000)
{
    Haplotype r(ref, std::strlen(ref), GenomeLoc{1000, 1000 + static_cast<int32_t>(std::strlen(ref)), kContig},
                true);
    Haplotype h(hap, std::strlen(hap), GenomeLoc{hapStart, 1000 + static_cast<int32_t>(std::strlen(ref)), kContig});
    h.cigar = parseCigar(cigar);
    EventMap m;
    h.getEvents(r, m, maxMnp);
    std::string s;
    for (const HaplotypeEvent& e : m) {
        EXPECT_EQ(e.haplotype, &h);
        EXPECT_STREQ(e.loc.contigName, kContig);
        s += describe(e) + " ";
    }
    return s;
}

TEST(GenomeLocText, IsOneBasedInclusive)
{
    // Only the start moves by one: the half-open range [99,100) is the single base 100 in
    // one-based inclusive form.
    EXPECT_EQ((GenomeLoc{99, 100, "chr1"}.toString()), "chr1:100-100");
    EXPECT_EQ((GenomeLoc{0, 1, "chrM"}.toString()), "chrM:1-1");
    // The text is cut at 1023 characters.
    const std::string longName(2000, 'c');
    EXPECT_EQ((GenomeLoc{0, 1, longName.c_str()}.toString()).size(), 1023u);
}

TEST(HaplotypeEvents, FollowTheCigar)
{
    // Positions in want are 1000 plus the reference offset. For 5M2I5M the anchor is the fifth
    // base, at 1004, and AGG is that base with the two inserted ones. For 5M2D5M the range
    // 1004-1007 covers the anchor and two deleted bases. Insertions at either end and a deletion
    // at the start give no event. In 2M4N4M the skip passes 1002 to 1005, so the haplotype's
    // fourth base is compared at 1007.
    struct Case {
        const char* ref;
        const char* hap;
        const char* cigar;
        int maxMnp;
        const char* want;
    } cases[] = {
        {"ACGTACGTAC", "ACGTACGTAC", "10M", 0, ""},
        {"ACGTACGTAC", "ACGTTCGTAC", "10M", 0, "0:1004-1005/T "},
        // Mismatches against or with irregular bases are no events.
        {"ACGTNCGTAC", "ACGTTCGTAC", "10M", 0, ""},
        {"ACGTACGTAC", "ACGTRCGTAC", "10M", 0, ""},
        // Lower case is regular.
        {"ACGTACGTAC", "ACGTtCGTAC", "10M", 0, "0:1004-1005/t "},
        // Insertion: anchor plus inserted bases.
        {"ACGTACGTAC", "ACGTAGGCGTAC", "5M2I5M", 0, "1:1004-1005/AGG "},
        {"ACGTACGTAC", "ACGTANGCGTAC", "5M2I5M", 0, ""},
        {"ACGTACGTAC", "GGACGTACGTAC", "2I10M", 0, ""},
        {"ACGTACGTAC", "ACGTACGTACGG", "10M2I", 0, ""},
        // Deletion: the anchor and the deleted bases; alt is the anchor.
        {"ACGTACGTAC", "ACGTCGTAC", "4M1D5M", 0, "2:1003-1005/T "},
        {"ACGTACGTACGT", "ACGTATACGT", "5M2D5M", 0, "2:1004-1007/A "},
        {"ACGTANGTACGT", "ACGTATACGT", "5M2D5M", 0, ""},
        {"ACGTACGTAC", "CGTACGTAC", "1D9M", 0, ""},
        // Soft clips: a leading clip's allele ends with the first aligned
        // base, a trailing one's starts with the last.
        {"ACGTACGTAC", "TTACGTACGTAC", "2S10M", 0, "3:1000-1001/TTA "},
        {"ACGTACGTAC", "ACGTACGTACTT", "10M2S", 0, "3:1009-1010/CTT "},
        {"ACGTACGTAC", "NTACGTACGTAC", "2S10M", 0, ""},
        // An N operation moves along the reference only.
        {"ACGTACGTAC", "ACGAAC", "2M4N4M", 0, "0:1007-1008/A "},
    };
    for (const Case& c : cases)
        EXPECT_EQ(events(c.ref, c.hap, c.cigar, c.maxMnp), c.want) << c.hap << " " << c.cigar;
}

TEST(HaplotypeEvents, MergeNearbyMismatchesIntoMnps)
{
    const char* ref = "AAAAAAAAAAAA";
    struct Case {
        const char* hap;
        // The largest distance between neighbouring mismatches that still joins them; 0 joins
        // nothing. Mismatches at 1003 and 1005 are 2 apart, so they stay separate at 1 and become
        // CAC at 2, with the matching base between them included.
        int maxMnp;
        const char* want;
    } cases[] = {
        {"AAACCAAAAAAA", 0, "0:1003-1004/C 0:1004-1005/C "},
        {"AAACCAAAAAAA", 1, "0:1003-1005/CC "},
        {"AAACACAAAAAA", 1, "0:1003-1004/C 0:1005-1006/C "},
        {"AAACACAAAAAA", 2, "0:1003-1006/CAC "},
        // A run closes at the end of the element.
        {"AAAAAAAAAACC", 3, "0:1010-1012/CC "},
    };
    for (const Case& c : cases)
        EXPECT_EQ(events(ref, c.hap, "12M", c.maxMnp), c.want) << c.hap << " d=" << c.maxMnp;
    // A run never crosses into the next element.
    EXPECT_EQ(events(ref, "AAACCAAAAAAA", "4M8=", 5), "0:1003-1004/C 0:1004-1005/C ");
}

TEST(HaplotypeEvents, AppendAndStartAtTheHaplotypesWindow)
{
    const char* ref = "ACGTACGTAC";
    Haplotype r(ref, 10, GenomeLoc{1000, 1010, kContig}, true);
    // A haplotype over the window's last six bases.
    Haplotype h("ACTTAC", 6, GenomeLoc{1004, 1010, kContig});
    // The walk starts at the haplotype's own start, 1004, so its third base meets the reference at
    // 1006, where T stands against G.
    h.cigar = parseCigar("6M");
    // The map already holds one entry, and the new event must come after it.
    EventMap m(1);
    h.getEvents(r, m, 0);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(describe(m[1]), "0:1006-1007/T");
}

TEST(HaplotypeEventsDeathTest, RejectsInteriorSoftClips)
{
    const char* ref = "ACGTACGTAC";
    Haplotype r(ref, 10, GenomeLoc{0, 10, kContig}, true);
    Haplotype h("ACGTACGTAC", 10, GenomeLoc{0, 10, kContig});
    // The clip is neither the first nor the last CIGAR element, which getEvents answers by
    // aborting.
    h.cigar = parseCigar("4M2S4M");
    EventMap m;
    // The expected text is a regular expression, so the bars and brackets are escaped.
    EXPECT_DEATH(h.getEvents(r, m, 0), "iC == 0 \\|\\| iC == cigar.size\\(\\) - 1");
}

std::string printed(const Haplotype& h, const Haplotype& ref, bool withScore)
{
    char* buf = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&buf, &size);
    h.printEvents(f, ref, withScore);
    // Closing the stream brings buf and size up to date; the buffer is then copied and has to be
    // freed here.
    std::fclose(f);
    std::string s(buf, size);
    std::free(buf);
    return s;
}

TEST(HaplotypePrint, WritesTextAndEvents)
{
    const char* ref = "ACGTACGTAC";
    Haplotype r(ref, 10, GenomeLoc{1000, 1010, kContig}, true, -1.5);
    r.cigar = parseCigar("10M");
    Haplotype h("ACGTTCGTAC", 10, GenomeLoc{1000, 1010, kContig}, false, -2.3456);
    h.cigar = parseCigar("10M");
    // The score is printed in rounded thousandths: -2.3456 becomes -2346. The event location is
    // one-based and inclusive, so offset 4 shows as 1005-1005.
    EXPECT_EQ(printed(h, r, true),
              "bases=ACGTTCGTAC,len=10,GenomeLoc=chr1:1001-1010,isRef=f,score=-2346*.001,cigar=10M,"
              "events=EventMap{chr1:1005-1005/T,}");
    // Without withScore the text shows 0, although r has a score of -1.5. Compared with itself the
    // reference has no events.
    EXPECT_EQ(printed(r, r, false),
              "bases=ACGTACGTAC,len=10,GenomeLoc=chr1:1001-1010,isRef=t,score=0*.001,cigar=10M,"
              "events=EventMap{}");
    Haplotype d("ACGTCGTAC", 9, GenomeLoc{1000, 1010, kContig});
    d.cigar = parseCigar("4M1D5M");
    // The range covers the anchor at 1004 and the deleted base at 1005, while the text after the
    // slash is the anchor alone.
    EXPECT_EQ(printed(d, r, false),
              "bases=ACGTCGTAC,len=9,GenomeLoc=chr1:1001-1010,isRef=f,score=0*.001,cigar=4M1D5M,"
              "events=EventMap{chr1:1004-1005/T,}");
}

TEST(AssemblyResults, KeepEachSequenceOnceAndOwnCopies)
{
    AssemblyResultSet set;
    char bases[] = "ACGT";
    Haplotype ref(bases, 4, GenomeLoc{0, 4, kContig}, true, 1.0);
    ref.cigar = parseCigar("4M");
    EXPECT_TRUE(set.add(&ref));
    // Same bases, other score and CIGAR: not added, the first stays.
    Haplotype same(bases, 4, GenomeLoc{0, 4, kContig}, false, 7.0);
    same.cigar = parseCigar("2M2I");
    EXPECT_FALSE(set.add(&same));
    ASSERT_EQ(set.getHaplotypeCount(), 1u);
    Haplotype* stored = set.haplotypes[0];
    // The set holds a copy with bases of its own and a closing zero byte, so the caller may change
    // or release its buffer afterwards. refHaplotype points to the stored copy, not to the
    // caller's object.
    EXPECT_NE(stored, &ref);
    EXPECT_NE(stored->bases, bases);
    EXPECT_TRUE(stored->ownsBases);
    EXPECT_EQ(stored->bases[4], '\0');
    EXPECT_EQ(stored->score, 1.0);
    EXPECT_EQ(cigarOpsToString(stored->cigar), "4M");
    EXPECT_EQ(set.refHaplotype, stored);
    // The copy does not depend on the caller's buffer.
    bases[0] = 'T';
    EXPECT_EQ(std::string(stored->bases), "ACGT");

    // Shorter first, then by bytes; insertion order kept in haplotypes.
    Haplotype aaa("AAA", 3, GenomeLoc{0, 4, kContig});
    Haplotype tt("TT", 2, GenomeLoc{0, 4, kContig});
    // A second haplotype flagged as reference is added like the others, but refHaplotype stays
    // with the first.
    Haplotype ref2("ACGA", 4, GenomeLoc{0, 4, kContig}, true);
    EXPECT_TRUE(set.add(&aaa));
    EXPECT_TRUE(set.add(&tt));
    EXPECT_TRUE(set.add(&ref2));
    EXPECT_EQ(set.refHaplotype, stored);
    // TT comes first as the shortest, then AAA; ACGA and ACGT have equal length and are ordered by
    // their last byte. The haplotypes vector still has AAA at index 1, as it was added right after
    // the reference.
    std::string order;
    for (const Haplotype* h : set.haplotypeSet)
        order += std::string(h->bases, h->length) + " ";
    EXPECT_EQ(order, "TT AAA ACGA ACGT ");
    EXPECT_EQ(std::string(set.haplotypes[1]->bases), "AAA");
    EXPECT_EQ(set.getHaplotypeCount(), 4u);
}

TEST(GraphSequenceText, NamesRangeCountBasesAndKind)
{
    GraphSequence ref{"ref", "ACGTAC", 0, 6, 1, true};
    EXPECT_EQ(ref.toString(), "ref:0-6:1:ACGTAC:r");
    // Only the used range is printed: offsets 2 to 6 of TTACGTAA give ACGT. The last field is r
    // for a reference sequence and a dash otherwise.
    GraphSequence read{"read7", "TTACGTAA", 2, 6, 1, false};
    EXPECT_EQ(read.toString(), "read7:2-6:1:ACGT:-");
}

} // namespace
