// Main alignment per read name and the combination of one read's ends.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "algo/sv/SvClipPair.h"
#include "sv_test_read.h"

namespace {

// The stream must be closed before buf and size are read, because open_memstream only brings them
// up to date on a flush or close. The buffer then belongs to the caller, who copies and frees it.
std::string pairText(const ClipPair& p)
{
    char* buf = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&buf, &size);
    printClipPair(p, f);
    std::fclose(f);
    std::string text(buf, size);
    std::free(buf);
    return text;
}

// Sets one end (0 left, 1 right) of the pair that belongs to this alignment and leaves the other
// end as it was. Two calls with the same read therefore fill a single pair, while another
// alignment of the same name gets its own.
void hit(ClipPairs& pairs, Read& r, int side, int32_t pos, int32_t off)
{
    pairs.pairOf(&r).bnds[side] = ClipBoundary{&r, false, pos, off};
}

TEST(SvClipPair, DistanceAndText)
{
    // Flag 0x810 is reverse strand plus supplementary. The text gives stored bases over full read
    // length, so 20H30M prints as 30/50 with a minus sign.
    TestRead a("r1", 1000, "100M"), b("r1", 5000, "20H30M", 0x810);
    ClipPair p;
    // An empty pair has distance 0, and its text leaves out the dist field, which appears only
    // when both ends are set.
    EXPECT_EQ(p.getDist(), 0);
    EXPECT_EQ(pairText(p), "NULL0/0(P0/O0)<===>NULL0/0(P0/O0)");
    p.bnds[0] = {&a.read, false, 1010, 10};
    p.bnds[1] = {&a.read, false, 1070, 70};
    // The distance is the difference of the read offsets, 70 - 10, when both ends lie on one
    // record.
    EXPECT_EQ(p.getDist(), 60);
    EXPECT_EQ(pairText(p), "r1+100/100(P1010/O10)<===>r1+100/100(P1070/O70) dist=60");
    // A reversed end negates the distance, 60 to -60, and is marked with a star after the strand
    // sign in the text.
    p.bnds[0].reversed = true;
    EXPECT_EQ(p.getDist(), -60);
    p.bnds[1] = {&b.read, false, 5010, 30};
    EXPECT_EQ(p.getDist(), 0); // two records
    EXPECT_EQ(pairText(p), "r1+*100/100(P1010/O10)<===>r1-30/50(P5010/O30) dist=0");
}

// A primary alignment reaching the left end and a supplementary one on the
// other strand reaching the right end: one pair on the primary's bases.
TEST(SvClipPair, OtherStrandSupplementaryIsMirrored)
{
    TestRead primary("q", 1000, "100M40S"), supp("q", 8000, "100S40M", 0x810);
    ClipPairs pairs;
    // Offsets count from the first base of the read including soft clips: position 1050 is 50
    // bases into the primary, and 8010 is 10 bases into the supplementary after its 100 clipped
    // bases, so 110.
    hit(pairs, primary.read, 0, 1050, 50);
    hit(pairs, supp.read, 1, 8010, 110);
    std::map<std::string, ClipPair> combined;
    combineClipPairs(pairs, 0, combined);
    ASSERT_EQ(combined.size(), 1u);
    const ClipPair& c = combined.at("q");
    EXPECT_EQ(c.bnds[0].read, &primary.read);
    EXPECT_FALSE(c.bnds[0].reversed);
    EXPECT_EQ(c.bnds[1].read, &primary.read);
    EXPECT_TRUE(c.bnds[1].reversed);
    // The supplementary was aligned on the other strand, so its offset is counted from the other
    // end of the 140-base read: 140 - 110 = 30. The reference position stays as it was.
    EXPECT_EQ(c.bnds[1].off, 140 - 110);
    EXPECT_EQ(c.bnds[1].pos, 8010);
    // A same-strand supplementary keeps its offset.
    TestRead same("s", 1000, "100M40S"), sameSupp("s", 8000, "100S40M", 0x800);
    // The pairs are fresh but the combined map is reused. Entries are keyed by read name, so the
    // one for "q" does not disturb the lookups of "s".
    ClipPairs pairs2;
    hit(pairs2, same.read, 0, 1050, 50);
    hit(pairs2, sameSupp.read, 1, 8010, 110);
    combineClipPairs(pairs2, 0, combined);
    EXPECT_FALSE(combined.at("s").bnds[1].reversed);
    EXPECT_EQ(combined.at("s").bnds[1].off, 110);
    // Both ends now sit on the primary, which makes their offsets comparable: 110 - 50 = 60. Left
    // on two records the distance would be 0.
    EXPECT_EQ(combined.at("s").getDist(), 60);
}

TEST(SvClipPair, MainReadChoice)
{
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, uint16_t>> alignments; // CIGAR, flag, in number order
        int main;                                                 // index of the main one, -1 none
    };
    // Flag 0 is a primary alignment, 0x100 a secondary and 0x800 a supplementary one. A
    // hard-clipped record lacks some of the read's bases, so it is passed over even when it is the
    // primary. Among the rest a primary wins wherever it stands; without one the first in number
    // order is taken.
    const Case cases[] = {
        {"primary replaces an earlier supplementary", {{"60M", 0x800}, {"60M", 0}}, 1},
        {"supplementary after a primary", {{"60M", 0}, {"60M", 0x800}}, 0},
        {"first of two secondaries", {{"60M", 0x100}, {"60M", 0x100}}, 0},
        {"hard-clipped supplementary passed over", {{"10H50M", 0x800}, {"60M", 0x100}}, 1},
        {"only hard-clipped supplementaries", {{"10H50M", 0x800}, {"50M10H", 0x800}}, -1},
        {"hard-clipped primary skipped", {{"10H50M", 0}, {"60M", 0x800}}, 1},
    };
    for (const Case& c : cases) {
        // Each read is held by pointer because the pairs keep its address and the result is
        // compared by address. Reads stored directly in the vector would move when it grows.
        std::vector<std::unique_ptr<TestRead>> reads;
        ClipPairs pairs;
        for (const auto& [cigar, flag] : c.alignments) {
            reads.push_back(std::make_unique<TestRead>("n", 1000, cigar, flag));
            hit(pairs, reads.back()->read, 0, 1010, 10);
        }
        std::map<std::string, Read*> mainReads;
        chooseMainReads(pairs, mainReads);
        // A name without a main read must also vanish from the combination, since there is no
        // record whose bases its ends could refer to.
        if (c.main < 0) {
            EXPECT_TRUE(mainReads.empty()) << c.what;
            std::map<std::string, ClipPair> combined;
            combineClipPairs(pairs, 0, combined);
            EXPECT_TRUE(combined.empty()) << c.what;
        } else {
            ASSERT_EQ(mainReads.size(), 1u) << c.what;
            EXPECT_EQ(mainReads.at("n"), &reads[static_cast<size_t>(c.main)]->read) << c.what;
        }
    }
}

// Later pairs of one name fill what the name's entry lacks.
TEST(SvClipPair, CombinationRules)
{
    struct Case {
        const char* what;
        bool firstLeft, firstRight, secondLeft, secondRight;
        int32_t left, right; // offsets of the entry's ends, -1 for none
    };
    // First pair's ends have offsets 10 (left) and 20 (right); second's 30 and 40.
    const Case cases[] = {
        {"entry complete stays", true, true, true, true, 10, 20},
        {"complete pair replaces both", false, true, true, true, 30, 40},
        {"left end added", false, true, true, false, 30, 20},
        {"right end added", true, false, false, true, 10, 40},
        {"nothing new", true, false, true, false, 10, -1},
    };
    for (const Case& c : cases) {
        TestRead first("n", 1000, "100M", 0x800), second("n", 1000, "100M");
        ClipPairs pairs;
        // Both reads are registered before any end is set, which fixes their numbers as 0 and 1.
        // The order in which the pairs are combined then does not depend on which ends a row sets.
        pairs.pairOf(&first.read);
        pairs.pairOf(&second.read);
        if (c.firstLeft)
            hit(pairs, first.read, 0, 1010, 10);
        if (c.firstRight)
            hit(pairs, first.read, 1, 1020, 20);
        if (c.secondLeft)
            hit(pairs, second.read, 0, 1030, 30);
        if (c.secondRight)
            hit(pairs, second.read, 1, 1040, 40);
        std::map<std::string, ClipPair> combined;
        combineClipPairs(pairs, 0, combined);
        ASSERT_EQ(combined.size(), 1u) << c.what;
        const ClipPair& e = combined.at("n");
        // An unset end has offset 0, which is also a valid offset, so the null read is what tells
        // it apart and is turned into -1.
        EXPECT_EQ(e.bnds[0].read ? e.bnds[0].off : -1, c.left) << c.what;
        EXPECT_EQ(e.bnds[1].read ? e.bnds[1].off : -1, c.right) << c.what;
        if (e.complete()) {
            // This holds even in the first row, where both offsets come from the supplementary's
            // pair: the ends are moved to the main read while the offsets, on equal strands, stay.
            EXPECT_EQ(e.bnds[0].read, &second.read) << c.what; // the primary is the main read
        }
    }
}

TEST(SvClipPair, CombinationTrace)
{
    TestRead first("n", 1000, "100M", 0x800), second("n", 1000, "100M");
    ClipPairs pairs;
    hit(pairs, first.read, 1, 1020, 20);
    hit(pairs, second.read, 0, 1030, 30);
    hit(pairs, second.read, 1, 1040, 40);
    std::map<std::string, ClipPair> combined;
    testing::internal::CaptureStderr();
    combineClipPairs(pairs, 2, combined);
    const std::string trace = testing::internal::GetCapturedStderr();
    // Each pair is traced as found and again after being moved to the main read. The first pair
    // meets no entry, so it has no "Combine with" line; the second is complete and replaces the
    // half-filled entry, hence replace(t,t). Its distance is 40 - 30 = 10.
    EXPECT_EQ(trace, "Iterate clip NULL0/0(P0/O0)<===>n+100/100(P1020/O20)\n"
                     "adjusted to NULL0/0(P0/O0)<===>n+100/100(P1020/O20)\n"
                     "Iterate clip n+100/100(P1030/O30)<===>n+100/100(P1040/O40) dist=10\n"
                     "adjusted to n+100/100(P1030/O30)<===>n+100/100(P1040/O40) dist=10\n"
                     "Combine with NULL0/0(P0/O0)<===>n+100/100(P1020/O20)\n"
                     "replace(t,t) combined clip n+100/100(P1030/O30)<===>n+100/100(P1040/O40) dist=10\n");
}

TEST(SvClipPair, NumbersInOrderOfFirstSight)
{
    TestRead a("a", 1000, "100M"), b("b", 1000, "100M");
    ClipPairs pairs;
    // Asking for a number registers an unknown read. Asking for b again returns 0 and adds
    // nothing, so two reads are held and reads[n] is the read numbered n.
    EXPECT_EQ(pairs.number(&b.read), 0u);
    EXPECT_EQ(pairs.number(&a.read), 1u);
    EXPECT_EQ(pairs.number(&b.read), 0u);
    ASSERT_EQ(pairs.reads.size(), 2u);
    EXPECT_EQ(pairs.reads[1], &a.read);
}

} // namespace
