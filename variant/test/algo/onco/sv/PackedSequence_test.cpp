/*
 * Checks complementing, splitting and the match-length functions on packed bases. The main tests
 * pack random related sequences, run the packed code and compare it with letter-by-letter versions
 * kept here. naivePartialMatch builds on naiveForward and naiveBackward and has to agree with
 * checkPartialMatch2 on rejected input too, because start points and lengths are compared along
 * with the verdict. Fixed examples then pin down values that can be worked out by hand.
 */
#include "algo/onco/sv/PackedSequence.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "sv_test_util.h"

namespace {

using svtest::packAt;
using svtest::randomBases;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

TEST(PackedSequence, Complements)
{
    // Messages come from the last base to the first: acg reports g, c, a. An unrecognized base is
    // kept while its neighbours are complemented, so AXT turns into AXT again.
    const struct {
        const char* in;
        const char* out;
        const char* message;
    } cases[] = {
        {"ACGTN", "NACGT", ""},
        {"", "", ""},
        {"acg", "gca", "unrecognized base g\nunrecognized base c\nunrecognized base a\n"},
        {"AXT", "AXT", "unrecognized base X\n"},
    };
    for (const auto& c : cases) {
        CaptureStderr();
        EXPECT_EQ(reverseComplement(c.in), c.out);
        EXPECT_EQ(GetCapturedStderr(), c.message) << c.in;
        CaptureStderr();
        auto copy = reverseComplementCopy(c.in, std::strlen(c.in));
        // The comparison reads up to a NUL, so the copy has to be terminated, even at length 0.
        EXPECT_STREQ(copy.get(), c.out);
        EXPECT_EQ(GetCapturedStderr(), c.message) << c.in;
    }
    for (auto [in, out] : {std::pair{'A', 'T'}, {'C', 'G'}, {'G', 'C'}, {'T', 'A'}, {'N', 'N'}})
        EXPECT_EQ(complementBase(in), out);
    CaptureStderr();
    // A single unrecognized base gives N, whereas the sequence functions keep the letter.
    EXPECT_EQ(complementBase('R'), 'N');
    EXPECT_EQ(GetCapturedStderr(), "unrecognized base R\n");
}

TEST(PackedSequence, SplitInPlace)
{
    // Empty fields are kept, so n separators give n + 1 tokens: a trailing tab adds an empty last
    // token, and an empty text is one empty token.
    const struct {
        const char* text;
        std::vector<std::string> tokens;
    } cases[] = {
        {"a\tb\t\tc\t", {"a", "b", "", "c", ""}},
        {"whole", {"whole"}},
        {"", {""}},
        {"\tx", {"", "x"}},
    };
    for (const auto& c : cases) {
        // Splitting needs a writable text, and the tokens point into buf, which has to outlive
        // them.
        std::string buf = c.text;
        std::vector<std::string> got;
        for (char* t : splitInPlace(buf.data(), '\t'))
            got.emplace_back(t);
        EXPECT_EQ(got, c.tokens) << c.text;
    }
}

// Counts equal bases upwards from p1 and p2, at most n. With n zero or negative no letter is read;
// otherwise the caller must keep both ranges inside the strings.
int naiveForward(const std::string& s1, int p1, const std::string& s2, int p2, int n)
{
    int i = 0;
    while (i < n && s1[p1 + i] == s2[p2 + i])
        ++i;
    return i;
}

// Counts downwards, including the bases at p1 and p2, so n may be at most the smaller position
// plus one. A position of -1 is fine while n is not positive, which naivePartialMatch relies on.
int naiveBackward(const std::string& s1, int p1, const std::string& s2, int p2, int n)
{
    int i = 0;
    while (i < n && s1[p1 - i] == s2[p2 - i])
        ++i;
    return i;
}

// Sequence 2 copies a stretch of sequence 1 with a few changed bases, so
// runs of agreement cross word borders.
struct Pair {
    std::string s1, s2;
};

// from1 is where the first base of s2 falls in s1 and may be negative: with -3, s2[3] copies s1[0]
// and the first three bases stay random. A change may write the letter already there.
Pair relatedPair(std::mt19937& rng, int len1, int len2, int from1)
{
    // Braces evaluate left to right, so the two draws have a fixed order and a round can be
    // repeated from the seed.
    Pair p{randomBases(rng, len1), randomBases(rng, len2)};
    for (int i = 0; i < len2 && from1 + i < len1; ++i)
        if (from1 + i >= 0)
            p.s2[i] = p.s1[from1 + i];
    const int changes = static_cast<int>(rng() % 3);
    for (int c = 0; c < changes && len2 > 0; ++c)
        p.s2[rng() % len2] = "ACGT"[rng() % 4];
    return p;
}

TEST(PackedSequence, MatchLengthsEqualStringVersions)
{
    std::mt19937 rng(4711);
    for (int round = 0; round < 4000; ++round) {
        const int len1 = 1 + static_cast<int>(rng() % 300), len2 = 1 + static_cast<int>(rng() % 300);
        const int offset1 = static_cast<int>(rng() % 64); // the sequence may start inside a word
        const int extra1 = static_cast<int>(rng() % len1), start2 = static_cast<int>(rng() % len2);
        // Lines up s1[extra1] with s2[start2], the points where both runs start.
        const Pair p = relatedPair(rng, len1, len2, extra1 - start2);
        const auto w1 = packAt(p.s1, offset1), w2 = packAt(p.s2, 0);

        // With len1 100, extra1 90, len2 50 and start2 5 this is min(10, 45) = 10; the backward
        // limit below is min(90, 5) + 1 = 6, bases 5 down to 0.
        const int fmax = std::min(len1 - extra1, len2 - start2);
        const int fn = static_cast<int>(rng() % (fmax + 1));
        EXPECT_EQ(forwardMatchLength(w1.data(), offset1, extra1, w2.data(), start2, fn),
                  naiveForward(p.s1, extra1, p.s2, start2, fn))
            << round;

        // backward from the same bases: the copy agrees below them too
        const int bmax = std::min(extra1, start2) + 1;
        const int bn = static_cast<int>(rng() % (bmax + 1));
        EXPECT_EQ(backwardMatchLength(w1.data(), offset1, extra1, w2.data(), start2, bn),
                  naiveBackward(p.s1, extra1, p.s2, start2, bn))
            << round;
    }
    // A length of zero or less must return before the arrays are touched.
    EXPECT_EQ(forwardMatchLength(nullptr, 0, 0, nullptr, 0, 0), 0);
    EXPECT_EQ(backwardMatchLength(nullptr, 0, 0, nullptr, 0, -3), 0);
}

TEST(PackedSequence, MatchLengthExamples)
{
    std::mt19937 rng(12);
    const std::string s = randomBases(rng, 70);
    std::string t = s;
    t[32] = t[32] == 'A' ? 'C' : 'A'; // the 33rd base
    const auto ws = packAt(s, 0), wt = packAt(t, 0);
    EXPECT_EQ(forwardMatchLength(ws.data(), 0, 0, ws.data(), 0, 70), 70);
    EXPECT_EQ(forwardMatchLength(ws.data(), 0, 0, wt.data(), 0, 70), 32);
    EXPECT_EQ(backwardMatchLength(ws.data(), 0, 69, wt.data(), 69, 70), 69 - 32);
    EXPECT_EQ(backwardMatchLength(ws.data(), 0, 69, ws.data(), 69, 70), 70);
    // a run asked to go past the arrays' start stops there
    EXPECT_EQ(backwardMatchLength(ws.data(), 0, 10, ws.data(), 10, 500), 11);
}

struct MatchResult {
    bool reject;
    // -7 marks an output that was not set, so comparing results also compares which outputs were
    // reached.
    int start1 = -7, start2 = -7, overlap = -7, forwardLen = -7, backwardLen = -7;
    bool operator==(const MatchResult& o) const
    {
        return reject == o.reject && start1 == o.start1 && start2 == o.start2 && overlap == o.overlap &&
               forwardLen == o.forwardLen && backwardLen == o.backwardLen;
    }
};

std::ostream& operator<<(std::ostream& os, const MatchResult& r)
{
    return os << "reject " << r.reject << " starts " << r.start1 << "," << r.start2 << " overlap " << r.overlap
              << " forward " << r.forwardLen << " backward " << r.backwardLen;
}

// The overlap test on letters, base by base.
MatchResult naivePartialMatch(const std::string& s1, const std::string& s2, int shift, int minOverlap, int mark1,
                              int mark2, int minFlank)
{
    MatchResult r;
    const int len1 = static_cast<int>(s1.size()), len2 = static_cast<int>(s2.size());
    // shift is the position in s1 of the first base of s2: 5 starts the overlap at s1[5] and
    // s2[0], -5 at s1[0] and s2[5].
    r.start1 = std::max(shift, 0);
    r.start2 = std::max(-shift, 0);
    r.overlap = std::min(len2 - r.start2, len1 - r.start1);
    r.reject = true;
    if (r.overlap < minOverlap || r.start1 >= len1 || r.start2 >= len2)
        return r;
    // The forward run starts at mark2 in s2, or at the first overlapping base if mark2 lies before
    // it. With shift -10 and mark2 4 it starts at s1[0] and s2[10].
    const int b1 = shift + mark2 > 0 ? shift + mark2 : 0;
    const int b2 = shift + mark2 > 0 ? mark2 : -shift;
    const int n = shift + mark2 > 0 ? std::min(len2 - mark2, len1 - b1) : std::min(len2 + shift, len1);
    r.forwardLen = naiveForward(s1, b1, s2, b2, n);
    r.backwardLen = 0;
    // A difference with too little flank settles the outcome, so the backward run is skipped and
    // backwardLen has to stay 0.
    if (n > 0 && r.forwardLen < n &&
        (r.forwardLen < minFlank || r.start2 + minFlank > mark2 || mark2 + minFlank > r.start2 + r.overlap))
        return r;
    // mark2 may fall beyond the end of s1. The backward run then starts at the last base of s1 and
    // the s2 base opposite; n is negative here, so forwardLen is 0.
    const bool past = b1 > len1;
    const int f1 = past ? len1 - 1 : b1 - 1;
    const int f2 = past ? b2 - 1 + (len1 - b1) : b2 - 1;
    const int m = past ? b2 + (len1 - b1) - r.start2 : mark2 - r.start2;
    const int w = naiveBackward(s1, f1, s2, f2, m);
    // One more than the run itself, so the final test's backwardLen <= minFlank rejects when w is
    // below minFlank.
    r.backwardLen = w + 1;
    // The whole overlap agrees, so the flank rules are skipped and both lengths are measured anew
    // from mark1. With start1 0 and overlap 100, mark1 30 gives 70 and 30, and mark1 130 gives 0
    // and 130.
    if (r.forwardLen + w == r.overlap) {
        r.forwardLen = std::max(r.overlap + r.start1, mark1) - mark1;
        r.backwardLen = std::max(mark1, r.start1) - r.start1;
        r.reject = false;
        return r;
    }
    r.reject = r.start2 + minFlank > mark2 || r.forwardLen < minFlank || mark2 + minFlank > r.start2 + r.overlap ||
               r.backwardLen <= minFlank || r.forwardLen + r.backwardLen < minOverlap;
    return r;
}

MatchResult packedPartialMatch(const std::string& s1, int offset1, const std::string& s2, int shift, int minOverlap,
                               int mark1, int mark2, int minFlank)
{
    const auto w1 = packAt(s1, offset1), w2 = packAt(s2, 0);
    MatchResult r;
    r.reject = checkPartialMatch2(w1.data(), static_cast<int>(s1.size()), offset1, w2.data(),
                                  static_cast<int>(s2.size()), shift, r.start1, r.start2, r.overlap, minOverlap,
                                  mark1, mark2, minFlank, r.forwardLen, r.backwardLen);
    if (r.reject && r.overlap < minOverlap) // outputs past the overlap step are not set
        r.forwardLen = r.backwardLen = -7;
    return r;
}

TEST(PackedSequence, PartialMatchEqualsStringVersion)
{
    std::mt19937 rng(2024);
    int matches = 0;
    for (int round = 0; round < 6000; ++round) {
        // lengths from under one word (overlaps under 32 bases are compared
        // too) to 300
        const int len1 = 1 + static_cast<int>(rng() % 300), len2 = 1 + static_cast<int>(rng() % 300);
        // Ranges from -(len2 - 1) to len1 - 1, so at least one base overlaps: lengths 5 and 3 give
        // -2 to 4.
        const int shift = static_cast<int>(rng() % (len1 + len2 - 1)) - (len2 - 1);
        const Pair p = relatedPair(rng, len1, len2, shift);
        const int offset1 = static_cast<int>(rng() % 40);
        const int mark2 = static_cast<int>(rng() % (len2 + 1)), mark1 = static_cast<int>(rng() % (len1 + 1));
        const int minOverlap = static_cast<int>(rng() % 50), minFlank = static_cast<int>(rng() % 15);
        MatchResult want = naivePartialMatch(p.s1, p.s2, shift, minOverlap, mark1, mark2, minFlank);
        if (want.reject && want.overlap < minOverlap)
            want.forwardLen = want.backwardLen = -7;
        if (!want.reject)
            ++matches;
        ASSERT_EQ(packedPartialMatch(p.s1, offset1, p.s2, shift, minOverlap, mark1, mark2, minFlank), want)
            << "round " << round << " len " << len1 << "," << len2 << " shift " << shift << " marks " << mark1
            << "," << mark2;
    }
    EXPECT_GT(matches, 500); // both outcomes were exercised
}

TEST(PackedSequence, PartialMatchExamples)
{
    std::mt19937 rng(5);
    const std::string s = randomBases(rng, 100);
    for (int mark1 : {0, 30, 100, 130}) {
        MatchResult r = packedPartialMatch(s, 3, s, 0, 32, mark1, 40, 10);
        EXPECT_FALSE(r.reject);
        EXPECT_EQ(r.start1, 0);
        EXPECT_EQ(r.start2, 0);
        EXPECT_EQ(r.overlap, 100);
        EXPECT_EQ(r.forwardLen, std::max(100, mark1) - mark1);
        EXPECT_EQ(r.backwardLen, mark1);
    }
    // One difference 20 bases after mark2: enough flank on both sides.
    std::string t = s;
    // Forward from 40, bases 40 to 59 agree, which is 20. Backward, bases 39 to 0 agree, which is
    // 40 and is reported as 41.
    t[60] = t[60] == 'G' ? 'T' : 'G';
    MatchResult r = packedPartialMatch(s, 0, t, 0, 32, 40, 40, 10);
    EXPECT_FALSE(r.reject);
    EXPECT_EQ(r.forwardLen, 20);
    EXPECT_EQ(r.backwardLen, 41);
    // a flank of 20 is not reached after mark2
    EXPECT_TRUE(packedPartialMatch(s, 0, t, 0, 32, 40, 40, 21).reject);
    // too little overlap
    EXPECT_TRUE(packedPartialMatch(s, 0, s, 80, 32, 0, 0, 0).reject);
}

} // namespace
