// The alignment every engine computes: the case table, a textbook score,
// and agreement between engines on random sequences.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <string>

#include "sw_test_util.h"

namespace {

using namespace swtest;

const SWParameters kPath = params(200, -150, -260, -11);

struct Case {
    const char* what;
    const char* ref;
    const char* alt;
    SWParameters p;
    int32_t mode;
    Outcome want;
};

std::vector<Case> caseTable()
{
    std::vector<Case> t;
    for (int32_t mode = 0; mode <= SW_MODE_LOCAL; ++mode)
        t.push_back({"identical", "ACGT", "ACGT", params(200, -150, -260, -11), mode, {"4M", 800, 0, 4, 4}});
    t.push_back({"clip inside", "TTACGTTT", "ACGT", params(200, -150, -260, -11), SW_MODE_CLIP, {"4M", 800, 2, 6, 4}});
    t.push_back({"global leading deletion", "TTACGT", "ACGT", params(200, -150, -260, -11), SW_MODE_GLOBAL,
                 {"2D4M", 800 - 260 - 11, 0, 6, 4}});
    t.push_back({"anchored leading deletion", "TTACGT", "ACGT", params(200, -150, -260, -11),
                 SW_MODE_ANCHOR_START, {"2D4M", 800 - 271, 0, 6, 4}});
    t.push_back({"local, nothing positive", "A", "C", params(1, -4, -6, -1), SW_MODE_LOCAL, {"1S", 0, 0, 0, 0}});
    t.push_back({"local inside", "GGGACGTGGG", "TTACGTTT", params(1, -4, -6, -1), SW_MODE_LOCAL,
                 {"2S4M2S", 4, 3, 7, 6}});
    // Equal scores in the last column: the later row wins.
    t.push_back({"last column tie", "ACGTACGT", "ACGT", params(200, -150, -260, -11), SW_MODE_CLIP,
                 {"4M", 800, 4, 8, 4}});
    // Insertion and deletion of equal score at one cell: the insertion.
    t.push_back({"insertion before deletion", "AT", "TA", params(2, -10, -3, -1), SW_MODE_GLOBAL,
                 {"1D1M1I", -4, 0, 2, 2}});
    // Opening and extending of equal score: the gap extends.
    t.push_back({"gap extends on ties", "AAC", "A", params(2, -5, -1, -1), SW_MODE_GLOBAL, {"1M2D", 0, 0, 3, 1}});
    // The deletion takes the leftmost base of the TT run.
    t.push_back({"deletion in a run", "ACGTTACGT", "ACGTACGT", params(200, -150, -260, -11), SW_MODE_CLIP,
                 {"3M1D5M", 1340, 0, 9, 8}});
    t.push_back({"insertion in a run", "ACGTACGT", "ACGTTACGT", params(200, -150, -260, -11), SW_MODE_CLIP,
                 {"3M1I5M", 1340, 0, 8, 9}});
    t.push_back({"global insertion", "AAAACCCC", "AAAAGGCCCC", params(200, -150, -260, -11), SW_MODE_GLOBAL,
                 {"4M2I4M", 1329, 0, 8, 10}});
    // An alternative hanging over the reference start by two bases.
    t.push_back({"overhang at the start", "ACGTTGCA", "GGACGTTGCA", params(200, -150, -260, -11),
                 SW_MODE_OVERHANG_MATCH, {"10M", 1600, -2, 8, 10}});
    t.push_back({"clip at the start", "ACGTTGCA", "GGACGTTGCA", params(200, -150, -260, -11), SW_MODE_CLIP,
                 {"2S8M", 1600, 0, 8, 10}});
    // Past the reference end: clipped, or counted into the M run.
    t.push_back({"clip at the end", "GGACGTTGCA", "TTGCATT", params(200, -150, -260, -11), SW_MODE_CLIP,
                 {"5M2S", 1000, 5, 10, 5}});
    t.push_back({"overhang at the end", "GGACGTTGCA", "TTGCATT", params(200, -150, -260, -11),
                 SW_MODE_OVERHANG_MATCH, {"7M", 1000, 5, 10, 5}});
    // Nothing scores better than inserting the whole alternative: the end
    // is the boundary cell (0, altLen).
    t.push_back({"anchored, all inserted", "A", "CCC", params(1, -4, -6, -1), SW_MODE_ANCHOR_START,
                 {"3I", -8, 0, 0, 3}});
    return t;
}

TEST(SWScalarEngines, CaseTable)
{
    for (const char* name : kScalarEngines) {
        std::unique_ptr<SWEngine> e = makeEngine(name);
        for (const Case& c : caseTable()) {
            const Outcome got = run(*e, c.ref, c.alt, c.p, c.mode);
            EXPECT_EQ(got, c.want) << name << ": " << c.what << " (" << kModeNames[c.mode] << ") got "
                                   << show(got) << ", want " << show(c.want);
        }
    }
}

TEST(SWScalarEngines, ScoreEqualsTextbookGotoh)
{
    std::mt19937 rng(11);
    std::uniform_int_distribution<size_t> len(1, 40);
    const SWParameters ps[] = {params(200, -150, -260, -11), params(1, -4, -6, -1), params(2, -3, -5, -5)};
    for (int iter = 0; iter < 300; ++iter) {
        const std::string ref = randomBases(rng, len(rng)), alt = randomBases(rng, len(rng));
        const SWParameters& p = ps[iter % 3];
        for (const char* name : kScalarEngines) {
            std::unique_ptr<SWEngine> e = makeEngine(name);
            const Outcome g = run(*e, ref, alt, p, SW_MODE_GLOBAL);
            ASSERT_EQ(g.score, textbookScore(ref, alt, p, true)) << name << " " << ref << " " << alt;
            ASSERT_EQ(cigarScore(g.cigar, ref, alt, g.offset, p), g.score) << name << " " << show(g);
            const Outcome l = run(*e, ref, alt, p, SW_MODE_LOCAL);
            ASSERT_EQ(l.score, textbookScore(ref, alt, p, false)) << name << " " << ref << " " << alt;
            ASSERT_EQ(cigarScore(l.cigar, ref, alt, l.offset, p), l.score) << name << " " << show(l);
        }
    }
}

// The full-matrix engine against the row-wise ones on random pairs of
// lengths 1 to 300 in every mode. The reference-major engines leave the
// boundary cell (refLen, 0) out of the bottom-row scan, so they differ
// exactly where the others end there.
TEST(SWScalarEngines, AgreeOnRandomPairs)
{
    std::mt19937 rng(5);
    std::uniform_int_distribution<size_t> len(1, 300), edits(0, 8);
    std::unique_ptr<SWEngine> orig = makeEngine("orig"), ra = makeEngine("base-ra"), ar = makeEngine("base-ar");
    const SWParameters ps[] = {params(200, -150, -260, -11), params(1, -4, -6, -1), params(25, -50, -110, -6),
                               params(4, -3, -50, -1)};
    int exceptions = 0;
    for (int iter = 0; iter < 200; ++iter) {
        const std::string ref = randomBases(rng, len(rng), iter % 7 == 0);
        const std::string alt = iter % 3 == 0 ? randomBases(rng, len(rng)) : mutate(rng, ref, static_cast<int>(edits(rng)));
        const SWParameters& p = ps[iter % 4];
        for (int32_t mode = 0; mode <= SW_MODE_LOCAL; ++mode) {
            const Outcome o = run(*orig, ref, alt, p, mode);
            EXPECT_EQ(cigarScore(o.cigar, ref, alt, o.offset, p), o.score) << show(o);
            const Outcome b = run(*ar, ref, alt, p, mode);
            ASSERT_EQ(b, o) << "base-ar " << kModeNames[mode] << "\n" << ref << "\n" << alt << "\n" << show(b)
                            << "\n" << show(o);
            const Outcome a = run(*ra, ref, alt, p, mode);
            if (o.refEnd == static_cast<int32_t>(ref.size()) && o.altEnd == 0 &&
                (mode == SW_MODE_CLIP || mode == SW_MODE_OVERHANG_MATCH)) {
                ++exceptions;
                continue;
            }
            ASSERT_EQ(a, o) << "base-ra " << kModeNames[mode] << "\n" << ref << "\n" << alt << "\n" << show(a)
                            << "\n" << show(o);
        }
    }
    // The boundary case does occur with short references.
    const Outcome o = run(*orig, "A", "CCCC", kPath, SW_MODE_CLIP);
    const Outcome a = run(*ra, "A", "CCCC", kPath, SW_MODE_CLIP);
    EXPECT_EQ(o, (Outcome{"4S", 0, 1, 1, 0}));
    EXPECT_EQ(a, (Outcome{"4S", 0, 0, 0, 4}));
    (void)exceptions;
}

TEST(SWScalarEngines, AlphabetAndMatrixScoring)
{
    // A matrix that scores purine pairs as matches.
    static const int32_t m[25] = {
        5, -4, 5, -4, 0,  // A
        -4, 5, -4, 5, 0,  // C
        5, -4, 5, -4, 0,  // G
        -4, 5, -4, 5, 0,  // T
        0, 0, 0, 0, 0,    // N
    };
    SWParameters p = params(0, 0, -10, -1);
    p.w_matrix = m;
    p.alphabet = "ACGTN";
    p.alphabetSize = 5;
    p.alphabetIndex.reset(new uint8_t[256]);
    std::copy(baseIndexTable, baseIndexTable + 256, p.alphabetIndex.get());
    for (const char* name : kScalarEngines) {
        std::unique_ptr<SWEngine> e = makeEngine(name);
        EXPECT_EQ(run(*e, "AACC", "GGTT", p, SW_MODE_GLOBAL), (Outcome{"4M", 20, 0, 4, 4})) << name;
    }
}

TEST(SWScalarEnginesDeathTest, RejectEmptySequences)
{
    std::unique_ptr<SWEngine> e = makeEngine("orig");
    EXPECT_DEATH(run(*e, "", "A", kPath, SW_MODE_CLIP), "ref_len > 0");
    EXPECT_DEATH(run(*e, "A", "", kPath, SW_MODE_CLIP), "alt_len > 0");
}

} // namespace

namespace {

// The SSE engines return what the scalar engine of their family returns.
struct Family {
    const char* vector;
    const char* scalar;
};
const Family kFamilies[] = {
    {"sse2-ra", "base-ra"}, {"sse4-ra", "base-ra"}, {"sse2-ar", "base-ar"}, {"sse4-ar", "base-ar"}};

bool runnable(const char* name) { return std::string(name).rfind("sse4", 0) != 0 || cpuHasSse41(); }

void expectFamilyAgrees(const std::string& ref, const std::string& alt, const SWParameters& p, int32_t mode,
                        const char* what)
{
    // Engines reused across calls, as a thread's engine is.
    static std::map<std::string, std::unique_ptr<SWEngine>> engines;
    auto engine = [](const char* name) -> SWEngine& {
        std::unique_ptr<SWEngine>& e = engines[name];
        if (!e)
            e = makeEngine(name);
        return *e;
    };
    for (const Family& f : kFamilies) {
        if (!runnable(f.vector))
            continue;
        const Outcome got = run(engine(f.vector), ref, alt, p, mode), want = run(engine(f.scalar), ref, alt, p, mode);
        ASSERT_EQ(got, want) << f.vector << " " << kModeNames[mode] << " " << what << "\nref " << ref << "\nalt "
                             << alt << "\ngot  " << show(got) << "\nwant " << show(want);
    }
}

TEST(SWVectorEngines, EqualTheirScalarFamilyOnRandomPairs)
{
    std::mt19937 rng(29);
    std::uniform_int_distribution<size_t> len(1, 300), edits(0, 10);
    const SWParameters ps[] = {params(200, -150, -260, -11), params(1, -4, -6, -1), params(25, -50, -110, -6),
                               params(4, -3, -50, -1)};
    for (int iter = 0; iter < 160; ++iter) {
        const std::string ref = randomBases(rng, len(rng), iter % 5 == 0);
        const std::string alt =
            iter % 3 == 0 ? randomBases(rng, len(rng)) : mutate(rng, ref, static_cast<int>(edits(rng)));
        for (int32_t mode = 0; mode <= SW_MODE_LOCAL; ++mode)
            expectFamilyAgrees(ref, alt, ps[iter % 4], mode, "random");
    }
}

// Inner lengths around the eight-lane blocks: the lanes past the end
// change nothing.
TEST(SWVectorEngines, PartialBlocks)
{
    std::mt19937 rng(31);
    for (size_t n : {1, 2, 7, 8, 9, 15, 16, 17, 23, 25}) {
        for (int rep = 0; rep < 6; ++rep) {
            const std::string inner = randomBases(rng, n), outer = mutate(rng, inner, rep % 3);
            for (int32_t mode = 0; mode <= SW_MODE_LOCAL; ++mode) {
                expectFamilyAgrees(inner, outer, kPath, mode, "ref inner");
                expectFamilyAgrees(outer, inner, kPath, mode, "alt inner");
            }
        }
    }
}

// Only differences live in 16 bits: alignments scoring far above 32767.
TEST(SWVectorEngines, ScoresBeyondSixteenBits)
{
    std::mt19937 rng(37);
    const std::string ref = randomBases(rng, 600);
    const std::string alt = mutate(rng, ref, 6);
    for (int32_t mode = 0; mode <= SW_MODE_LOCAL; ++mode) {
        expectFamilyAgrees(ref, alt, kPath, mode, "long");
        std::unique_ptr<SWEngine> v = makeEngine("sse2-ar");
        EXPECT_GT(run(*v, ref, alt, kPath, mode).score, 100000) << kModeNames[mode];
    }
    // Long leading gaps in the anchored modes: bases far below zero.
    const std::string tail = ref.substr(400);
    for (int32_t mode : {SW_MODE_GLOBAL, SW_MODE_ANCHOR_START}) {
        expectFamilyAgrees(ref, tail, kPath, mode, "tail");
        expectFamilyAgrees(tail, ref, kPath, mode, "tail swapped");
    }
}

} // namespace
