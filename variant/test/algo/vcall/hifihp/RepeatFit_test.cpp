/*
 * Checks how repeat histograms become a gap-quality model, using small histograms whose results
 * can be worked out by hand. A histogram belongs to a key of unit and count, and its element k is
 * the number of reads that show k copies. From it a range around the key's count is chosen,
 * insertion and deletion qualities are estimated, and a scorer's simulated distribution is used to
 * refine them toward a target. The text writers are run into memory and compared as strings. The
 * tests share helpers but no state.
 */
#include "algo/vcall/hifihp/RepeatFit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "algo/vcall/hifihp/RepeatKey.h"
#include "algo/vcall/hifihp/RepeatScorer.h"

namespace {

// Runs a writer that wants a FILE* and returns what it wrote. The buffer and size of
// open_memstream are dependable only after a flush or close, so the string is made after fclose;
// the buffer then belongs to the caller and must be freed.
std::string capture(const std::function<void(FILE*)>& write)
{
    char* buffer = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&buffer, &size);
    write(f);
    std::fclose(f);
    std::string s(buffer, size);
    std::free(buffer);
    return s;
}

// Counts that are not listed stay 0. The index is not checked, so size must be larger than the
// highest k given.
std::vector<uint32_t> histogram(size_t size, std::initializer_list<std::pair<int, uint32_t>> counts)
{
    std::vector<uint32_t> c(size, 0);
    for (const auto& [k, n] : counts)
        c[static_cast<size_t>(k)] = n;
    return c;
}

TEST(RepeatKey, PacksUnitLengthAndCount)
{
    // The count sits in the low 8 bits, the unit length starts at bit 8, and the bases follow from
    // bit 12 with two bits each, the first base lowest and A, C, G, T as 0 to 3. So A at 10 is
    // 0x100 + 0x0a, and TG puts T (3) at bit 12 and G (2) at bit 14.
    EXPECT_EQ(makeRepeatKey("A", 1, 10), 0x10au);
    EXPECT_EQ(makeRepeatKey("AC", 2, 6), (1u << 14) | 0x200u | 6u);
    EXPECT_EQ(makeRepeatKey("TG", 2, 255), (3u << 12) | (2u << 14) | 0x200u | 255u);
    // One base outside A, C, G, T turns the whole key into 0, which decodes to an empty unit.
    EXPECT_EQ(makeRepeatKey("AN", 2, 6), 0u);
    // Ten bases take bits 12 to 31, so this is the longest unit that fits into 32 bits.
    const RepeatKey k = makeRepeatKey("ACGTACGTAC", 10, 7);
    EXPECT_EQ(repeatKeyUnit(k), "ACGTACGTAC");
    EXPECT_EQ(repeatKeyCount(k), 7);
    EXPECT_EQ(repeatKeyUnitLength(k), 10);
    EXPECT_EQ(repeatKeyUnit(0), "");
}

TEST(RepeatKey, ClassesHoldRotationsAndReverseComplements)
{
    // A class is sorted, free of duplicates and the same whichever member is asked for. AC has two
    // rotations on each strand, so four units; AT is its own reverse complement and keeps two; AAG
    // has three rotations on each strand, so six.
    EXPECT_EQ(repeatUnitClass("AC"), (std::vector<std::string>{"AC", "CA", "GT", "TG"}));
    EXPECT_EQ(repeatUnitClass("TG"), (std::vector<std::string>{"AC", "CA", "GT", "TG"}));
    EXPECT_EQ(repeatUnitClass("AT"), (std::vector<std::string>{"AT", "TA"}));
    EXPECT_EQ(repeatUnitClass("T"), (std::vector<std::string>{"A", "T"}));
    EXPECT_EQ(repeatUnitClass("AAG"),
              (std::vector<std::string>{"AAG", "AGA", "CTT", "GAA", "TCT", "TTC"}));
}

TEST(RepeatKey, MergingAddsCountsAndGrowsKeyZero)
{
    const RepeatKey a = makeRepeatKey("A", 1, 2);
    RepeatHistograms total;
    // The merge takes a histogram set it may alter, so it is handed a copy, refilled before the
    // second merge, and shard stays intact for the comparison.
    RepeatHistograms shard = {{a, {{1, 2, 3, 0, 0, 0}}}, {0, {{5, 5, 5}}}};
    RepeatHistograms copy = shard;
    mergeRepeatHistograms(total, copy);
    EXPECT_EQ(total.at(a).counters, shard.at(a).counters);
    copy = shard;
    mergeRepeatHistograms(total, copy);
    EXPECT_EQ(total.at(a).counters, (std::vector<uint32_t>{2, 4, 6, 0, 0, 0}));
    // Key 0 had three elements and now meets six: the first becomes 5 + 5 + 1 = 11, and the
    // missing ones count as 0, so the last is 7.
    RepeatHistograms longer = {{0, {{1, 0, 0, 0, 0, 7}}}};
    mergeRepeatHistograms(total, longer);
    EXPECT_EQ(total.at(0).counters, (std::vector<uint32_t>{11, 10, 10, 0, 0, 7}));
}

TEST(RepeatFit, DetailLinesListTheNonZeroCounts)
{
    // Lines come in key order, key 0 first with its empty unit. An item for 0 copies follows a tab
    // and the others a comma, which is why the line for A has a comma right after its 10.
    RepeatHistograms h;
    h[makeRepeatKey("A", 1, 10)].counters = histogram(30, {{9, 3}, {10, 50}, {11, 2}});
    h[makeRepeatKey("AC", 2, 1)].counters = histogram(6, {{0, 4}, {2, 1}});
    h[0].counters = histogram(6, {{0, 1}});
    EXPECT_EQ(capture([&](FILE* f) { writeRepeatDetail(f, h); }),
              "\t0\t0:1\n"
              "A\t10,9:3,10:50,11:2\n"
              "AC\t1\t0:4,2:1\n");
}

TEST(RepeatFit, TheRangeGrowsWhileNeighboursDecay)
{
    // A neighbour joins the range with at least 10 reads and a large enough drop from the count
    // nearer the centre. With 15 reads at 9 and 12 at 8 the ratio is 1.25, below 1.5, so the range
    // starts at 9 and t is 15 + 500 + 60 = 575. A fit also needs a neighbour on both sides and
    // minCount reads: 600 fails against 601.
    struct Case {
        const char* what;
        std::vector<uint32_t> c;
        double decay;
        int64_t minCount;
        bool fitted;
        int lo, hi;
        uint64_t t;
    } cases[] = {
        {"both sides", histogram(30, {{9, 40}, {10, 500}, {11, 60}}), 1.5, 100, true, 9, 11, 600},
        {"right side below 10", histogram(30, {{9, 40}, {10, 500}, {11, 9}}), 1.5, 100, false, 9, 10, 540},
        {"slow decay stops the left edge", histogram(30, {{8, 12}, {9, 15}, {10, 500}, {11, 60}}), 1.5, 100, true, 9,
         11, 575},
        {"too few reads", histogram(30, {{9, 40}, {10, 500}, {11, 60}}), 1.5, 601, false, 9, 11, 600},
        {"wider", histogram(30, {{7, 10}, {8, 20}, {9, 40}, {10, 500}, {11, 60}, {12, 30}}), 1.5, 0, true, 7, 12,
         660},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int32_t lo, hi;
        uint64_t t;
        // lo, hi and t are checked for refused fits too, as the function fills them in either
        // case.
        EXPECT_EQ(fitRepeatRange(c.c, 10, c.decay, c.minCount, lo, hi, t), c.fitted);
        EXPECT_EQ(lo, c.lo);
        EXPECT_EQ(hi, c.hi);
        EXPECT_EQ(t, c.t);
    }
    // Key 0 sits at count 0: never fitted.
    int32_t lo, hi;
    uint64_t t;
    EXPECT_FALSE(fitRepeatRange(histogram(3, {{0, 100}, {1, 50}}), 0, 1.5, 0, lo, hi, t));
}

TEST(RepeatFit, GapQualitiesFallAsTheRatesRise)
{
    int32_t ins1, del1, ins2, del2;
    // Here 60 of 600 reads gain a copy and 40 lose one. In the next call it is 120 and 80 of 700,
    // so both rates rise and both qualities must fall.
    estimateGapQualities(histogram(30, {{9, 40}, {10, 500}, {11, 60}}), 10, 600, 1, ins1, del1);
    estimateGapQualities(histogram(30, {{9, 80}, {10, 500}, {11, 120}}), 10, 700, 1, ins2, del2);
    EXPECT_LT(ins1, del1); // more reads gain a copy than lose one
    EXPECT_LT(ins2, ins1);
    EXPECT_LT(del2, del1);
    // A dinucleotide's rates are scaled by 100 over a homopolymer's: high
    // ones are held at 10.
    estimateGapQualities(histogram(60, {{9, 5000}, {10, 10}, {11, 5000}}), 10, 10010, 2, ins1, del1);
    EXPECT_EQ(ins1, 10);
    EXPECT_EQ(del1, 10);
}

// A newline at the end of the text adds no empty entry, so the size is the number of lines
// written.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

TEST(RepeatFit, ModelLinesCoverEveryMemberOfTheClass)
{
    RepeatHistograms h;
    // The reads are filed under CA, which is not the first unit of its class, yet a line is
    // expected for each of the four members, equal from the first tab on.
    h[makeRepeatKey("CA", 2, 8)].counters = histogram(48, {{7, 40}, {8, 500}, {9, 60}});
    const std::vector<std::string> out = lines(capture([&](FILE* f) { writeRepeatModel(f, h, 1.5, 100); }));
    ASSERT_EQ(out.size(), 4u);
    const char* units[] = {"AC", "CA", "GT", "TG"};
    const std::string rest = out[0].substr(out[0].find('\t'));
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(out[i].substr(0, out[i].find('\t')), units[i]);
        EXPECT_EQ(out[i].substr(out[i].find('\t')), rest);
    }
    char numbers[200];
    // The list gives each count's share of the 600 reads as -10 log10: 40 reads give 11.76, 500
    // give 0.79 and 60 give 10. Just the end of the line is compared, as the qualities before it
    // are not worked out here.
    std::snprintf(numbers, sizeof numbers, "\t7:%f,8:%f,9:%f", -10 * std::log10(40.0 / 600),
                  -10 * std::log10(500.0 / 600), -10 * std::log10(60.0 / 600));
    EXPECT_EQ(rest.substr(rest.size() - std::string(numbers).size()), numbers);
    EXPECT_EQ(rest.substr(0, 3), "\t8\t");
}

TEST(RepeatFit, ClassesOfOneCountAreFittedTogether)
{
    RepeatHistograms apart, summed;
    // A and T are reverse complements, so their reads are added element by element: 30 + 10, 300 +
    // 200 and 20 + 40 make the 40, 500, 60 of the summed histogram.
    apart[makeRepeatKey("A", 1, 12)].counters = histogram(36, {{11, 30}, {12, 300}, {13, 20}});
    apart[makeRepeatKey("T", 1, 12)].counters = histogram(36, {{11, 10}, {12, 200}, {13, 40}});
    summed[makeRepeatKey("A", 1, 12)].counters = histogram(36, {{11, 40}, {12, 500}, {13, 60}});
    const std::string a = capture([&](FILE* f) { writeRepeatModel(f, apart, 1.5, 100); });
    EXPECT_EQ(a, capture([&](FILE* f) { writeRepeatModel(f, summed, 1.5, 100); }));
    ASSERT_EQ(lines(a).size(), 2u);
    EXPECT_EQ(lines(a)[0].substr(1), lines(a)[1].substr(1));
    EXPECT_EQ(a.substr(0, 5), "A\t12\t");
}

TEST(RepeatFit, NothingQualifyingWritesNothing)
{
    RepeatHistograms h;
    // The 9 reads at 11 copies are one short of the 10 a neighbour needs, so the right side stays
    // empty. Key 0 has plenty of reads but is not fitted, and the output has no header that would
    // remain.
    h[makeRepeatKey("A", 1, 10)].counters = histogram(30, {{9, 40}, {10, 500}, {11, 9}});
    h[0].counters = histogram(3, {{0, 500}, {1, 100}});
    EXPECT_EQ(capture([&](FILE* f) { writeRepeatModel(f, h, 1.5, 100); }), "");
}

TEST(RepeatScorer, SimulatesOneReadPerCountAroundTheTruth)
{
    // The arguments are unit, true count and the lowest and highest count, so 9 to 11 gives three
    // entries with the true 10 at index 1. Six digits flank the repeat on each side; they cannot
    // match a base of the unit, and they make a haplotype 12 longer than its repeat.
    RepeatScorer scorer("A", 10, 9, 11);
    EXPECT_EQ(scorer.size(), 3u);
    EXPECT_EQ(scorer.trueIndex(), 1);
    EXPECT_EQ(scorer.haplotype(10), "012345AAAAAAAAAA543210");
    for (int c = 9; c <= 11; c++)
        EXPECT_EQ(scorer.haplotype(c).size(), static_cast<size_t>(12 + c));
    std::vector<double> out;
    ASSERT_TRUE(scorer.score(30, 30, out));
    ASSERT_EQ(out.size(), 3u);
    EXPECT_NEAR(out[0] + out[1] + out[2], 1.0, 1e-12);
    EXPECT_GT(out[1], out[0]);
    EXPECT_GT(out[1], out[2]);
    // Lower gap qualities spread the counts.
    std::vector<double> wide;
    ASSERT_TRUE(scorer.score(15, 15, wide));
    EXPECT_LT(wide[1], out[1]);
    // Qualities out of range leave out as it was.
    const std::vector<double> kept = out;
    // Both qualities must lie in 10 to 254. One value just outside is enough for a refusal, and
    // the caller's vector must then be untouched.
    for (auto [ins, del] : {std::pair{9, 30}, std::pair{30, 9}, std::pair{255, 30}, std::pair{30, 255}}) {
        EXPECT_FALSE(scorer.score(ins, del, out));
        EXPECT_EQ(out, kept);
    }
    EXPECT_TRUE(scorer.score(10, 254, out));
}

TEST(RepeatScorer, TheWindowedFormLeavesNegativeCountsOut)
{
    // With a true count and a reach of 7 the window has 2 * 7 + 1 = 15 entries, and index i stands
    // for i - 4 copies. Indices 0 to 3 would be -4 to -1 copies, so they hold 0 and the others
    // share the whole sum of 1.
    RepeatScorer scorer("AC", 3, 7);
    EXPECT_EQ(scorer.size(), 15u);
    EXPECT_EQ(scorer.trueIndex(), 7);
    std::vector<double> out;
    ASSERT_TRUE(scorer.score(30, 30, out));
    ASSERT_EQ(out.size(), 15u);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(out[static_cast<size_t>(i)], 0.0);
    double sum = 0;
    for (double x : out)
        sum += x;
    EXPECT_NEAR(sum, 1.0, 1e-12);
}

TEST(RepeatScorer, RefinementMovesTowardTheTarget)
{
    RepeatScorer scorer("A", 10, 9, 11);
    std::vector<double> target;
    // The target is the scorer's own result for 25 and 35, so that pair fits it exactly and the
    // search has a known end point.
    ASSERT_TRUE(scorer.score(25, 35, target));
    // From the target's own pair nothing is strictly closer.
    int32_t ins = 25, del = 35;
    refineGapQualities(scorer, ins, del, target);
    EXPECT_EQ(ins, 25);
    EXPECT_EQ(del, 35);
    // From elsewhere the search walks to it.
    ins = 30;
    del = 30;
    refineGapQualities(scorer, ins, del, target);
    EXPECT_EQ(ins, 25);
    EXPECT_EQ(del, 35);
    // Starting at the floor never tries 9.
    std::vector<double> low;
    ASSERT_TRUE(scorer.score(10, 10, low));
    // ins and del are both the start and the result of the search, so they are set again before
    // each call.
    ins = del = 10;
    refineGapQualities(scorer, ins, del, low);
    EXPECT_EQ(ins, 10);
    EXPECT_EQ(del, 10);
    ins = del = 10;
    refineGapQualities(scorer, ins, del, target);
    EXPECT_EQ(ins, 25);
    EXPECT_EQ(del, 35);
}

} // namespace
