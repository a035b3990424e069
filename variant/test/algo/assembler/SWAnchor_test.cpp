// The anchored alignment front end and the tie-marking alignment.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "sw_test_util.h"

namespace {

using namespace swtest;

const SWParameters kPath = params(200, -150, -260, -11);
const std::string N10(10, 'N');

struct Anchored {
    Outcome o;
    bool pathTie, shiftable;
};

Anchored anchored(const std::string& ref, const std::string& alt, int32_t mode, bool ties, bool fallback,
                  bool backOff, const SWParameters& p = kPath)
{
    SWAnchorOptions opt;
    opt.mode = mode;
    opt.markTies[0] = opt.markTies[1] = opt.markTies[2] = ties;
    opt.fallback = fallback;
    opt.backOffPrefix = backOff;
    Cigar cigar;
    SWResult r;
    r.cigar = &cigar;
    align(&opt, r, ref.data(), static_cast<int32_t>(ref.size()), alt.data(), static_cast<int32_t>(alt.size()), &p);
    return {{cigarOpsToString(cigar), r.score, r.offset, r.refEnd, r.altEnd}, r.pathTie, r.shiftableIndel};
}

Outcome engine(const std::string& ref, const std::string& alt, int32_t mode, const SWParameters& p = kPath)
{
    return run(*create(), ref, alt, p, mode);
}

TEST(SWAnchor, PeelsExactFlanks)
{
    struct Case {
        const char* what;
        std::string ref, alt;
        Outcome want;
        bool shiftable;
    } cases[] = {
        // P = 14, backed off to 13; S = 15; the reference middle is empty.
        {"insertion between flanks", N10 + "ACGTACGT" + N10, N10 + "ACGTTACGT" + N10, {"13M1I15M", 0, 0, -1, -1}, true},
        {"deletion between flanks", N10 + "ACGTTACGT" + N10, N10 + "ACGTACGT" + N10, {"13M1D15M", 0, 0, -1, -1}, true},
        {"alternative is a prefix", N10 + "ACGTACGT", N10 + "ACGT", {"14M", 0, 0, -1, -1}, false},
        {"reference is a prefix", N10 + "ACGT", N10 + "ACGTTT", {"14M2I", 0, 0, -1, -1}, true},
        {"reference is a prefix, no shift", N10 + "ACGT", N10 + "ACGTAC", {"14M2I", 0, 0, -1, -1}, false},
        // A mismatch in the middle: the middle is aligned and scored.
        {"aligned middle", N10 + "ACGTACGTAC" + N10, N10 + "ACGTTCGTAC" + N10, {"30M", 5650, 0, 1, 1}, false},
    };
    for (const Case& c : cases) {
        const Anchored a = anchored(c.ref, c.alt, SW_MODE_CLIP, true, false, true);
        EXPECT_EQ(a.o, c.want) << c.what << ": " << show(a.o);
        EXPECT_EQ(a.shiftable, c.shiftable) << c.what;
        EXPECT_FALSE(a.pathTie) << c.what;
    }
}

// An indel at the very start of one sequence has nothing before it to shift
// into: the flank test stays inside both sequences (the bytes before them
// here are equal, so a read past the start would call it shiftable).
TEST(SWAnchor, IndelAtTheStartIsNotShiftable)
{
    // The alternative is a suffix of the reference, after a common first base.
    const std::string refHeld = "GAAACGT", altHeld = "GACGT";
    SWAnchorOptions opt;
    opt.mode = SW_MODE_GLOBAL;
    Cigar cigar;
    SWResult r;
    r.cigar = &cigar;
    align(&opt, r, refHeld.data() + 1, 6, altHeld.data() + 1, 4, &kPath);
    EXPECT_EQ(cigarOpsToString(cigar), "2D4M");
    EXPECT_FALSE(r.shiftableIndel);
}

TEST(SWAnchor, UnanchoredReferencesGoToTheEngine)
{
    std::mt19937 rng(8);
    for (int i = 0; i < 40; ++i) {
        const std::string ref = "A" + randomBases(rng, 60), alt = mutate(rng, ref, 3);
        for (bool ties : {false, true}) {
            const Anchored a = anchored(ref, alt, SW_MODE_CLIP, ties, false, true);
            EXPECT_EQ(a.o, engine(ref, alt, SW_MODE_CLIP));
            EXPECT_FALSE(a.pathTie || a.shiftable);
        }
    }
}

TEST(SWAnchor, PrefixThenAnchoredStartWithoutSuffix)
{
    // Anchor-start mode is never anchored: after the common prefix the rest
    // is aligned with its start fixed, and the prefix's matches are added.
    const std::string ref = "ACGTACGTAAGGT", alt = "ACGTACGTCCGGT";
    const Anchored a = anchored(ref, alt, SW_MODE_ANCHOR_START, false, false, false);
    EXPECT_EQ(a.o.cigar, "13M");
    EXPECT_EQ(a.o.score, engine(ref, alt, SW_MODE_ANCHOR_START).score);
    // The same through the tie-marking alignment.
    const Anchored t = anchored(ref, alt, SW_MODE_ANCHOR_START, true, false, false);
    EXPECT_EQ(t.o, a.o);
}

TEST(SWAnchor, FallbackRedoesTiedOrShiftableAlignments)
{
    // Global: anchored; both middles ("ACG" and "ACCGT") are non-empty, and
    // the insertion in the middle marks a tie.
    const std::string ref = "TTTTTACGTAGGGGG", alt = "TTTTTACCGTTAGGGGG";
    const Anchored noFallback = anchored(ref, alt, SW_MODE_GLOBAL, true, false, true);
    EXPECT_TRUE(noFallback.pathTie);
    EXPECT_EQ(parseCigar(noFallback.o.cigar).getReferenceLength(), 15);
    EXPECT_EQ(parseCigar(noFallback.o.cigar).getReadLength(), 17);
    const Anchored withFallback = anchored(ref, alt, SW_MODE_GLOBAL, true, true, true);
    EXPECT_EQ(withFallback.o, engine(ref, alt, SW_MODE_GLOBAL));
    EXPECT_FALSE(withFallback.pathTie || withFallback.shiftable);
    // A shiftable indel falls back too.
    const Anchored shifted =
        anchored(N10 + "ACGTACGT" + N10, N10 + "ACGTTACGT" + N10, SW_MODE_CLIP, true, true, true);
    EXPECT_EQ(shifted.o, engine(N10 + "ACGTACGT" + N10, N10 + "ACGTTACGT" + N10, SW_MODE_CLIP));
    EXPECT_FALSE(shifted.shiftable);
}

TEST(SWAnchor, TieMarkingAlignmentMarksOnlyAmbiguousPaths)
{
    const SWParameters p = params(25, -50, -110, -6);
    struct Case {
        const char *ref, *alt;
        int32_t mode;
        bool tie;
    } cases[] = {
        {"ACGTACGT", "ACGTACGT", SW_MODE_ANCHOR_START, false},
        {"ACGTACGT", "ACGTTACGT", SW_MODE_GLOBAL, true},  // an insertion
        {"ACGTGACGT", "ACGTACGT", SW_MODE_GLOBAL, false}, // a deletion with one place
        {"ACGTTACGT", "ACGTACGT", SW_MODE_GLOBAL, true},  // either T may go
        {"ACGTACGTAA", "ACGTACGT", SW_MODE_ANCHOR_START, false},
    };
    for (const Case& c : cases) {
        Cigar cigar;
        SWResult r;
        r.cigar = &cigar;
        align(c.mode, r, c.ref, static_cast<int32_t>(std::strlen(c.ref)), c.alt,
              static_cast<int32_t>(std::strlen(c.alt)), &p);
        EXPECT_EQ(r.pathTie, c.tie) << c.ref << " " << c.alt;
        // Otherwise the full-matrix engine's result.
        std::unique_ptr<SWEngine> orig = makeEngine("orig");
        EXPECT_EQ((Outcome{cigarOpsToString(cigar), r.score, r.offset, r.refEnd, r.altEnd}),
                  run(*orig, c.ref, c.alt, p, c.mode));
    }
    // With scores where a mismatch ties with a gap pair, the diagonal tie
    // is marked.
    const SWParameters q = params(2, -2, -1, -1);
    Cigar cigar;
    SWResult r;
    r.cigar = &cigar;
    align(SW_MODE_GLOBAL, r, "AAGAA", 5, "AACAA", 5, &q);
    EXPECT_TRUE(r.pathTie);
}

TEST(SWAnchorDeathTest, RejectsSubstitutionMatrices)
{
    static const int32_t m[25] = {};
    SWParameters p = params(1, -1, -2, -1);
    p.w_matrix = m;
    EXPECT_DEATH(anchored("ACGT", "ACGT", SW_MODE_CLIP, true, false, true, p), "!param.w_matrix");
}

} // namespace
