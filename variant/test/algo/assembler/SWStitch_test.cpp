// The stitched multiple alignment of the alternative-major engines.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "sw_test_util.h"

namespace {

using namespace swtest;

// Under these parameters each matching base adds 200, so the four-base matches further down score
// 800.
const SWParameters kPath = params(200, -150, -260, -11);

// Sets the stitch value for one test.
class StitchGuard {
public:
    // Guards do not nest: the destructor sets -1, not the value that was in force before.
    explicit StitchGuard(int v) { overrideStitchForTest(v); }
    ~StitchGuard() { overrideStitchForTest(-1); }
};

// Aligns against the reference last given to setReference, which must have been called first.
// Because it does not set the reference again, rows kept from the previous alternative can be used
// by the next call.
Outcome runStitched(SWEngine& e, const std::string& alt, int32_t splitHint)
{
    Cigar cigar;
    SWResult r;
    r.cigar = &cigar;
    e.align(alt.data(), static_cast<int32_t>(alt.size()), r, splitHint);
    return {cigarOpsToString(cigar), r.score, r.offset, r.refEnd, r.altEnd};
}

// The hint the path alignment passes: the part of each alternative before
// the suffix it shares with the next one.
std::vector<int32_t> splitHints(const std::vector<std::string>& alts)
{
    std::vector<int32_t> hints;
    for (size_t i = 0; i < alts.size(); ++i) {
        // The last alternative has no successor to share a suffix with, which -1 expresses.
        if (i + 1 == alts.size()) {
            hints.push_back(-1);
            break;
        }
        const std::string &x = alts[i], &y = alts[i + 1];
        // The cap is one less than the shorter length, so at least one base of each stays outside
        // the shared suffix, even for equal neighbours. Alternatives must not be empty, since the
        // unsigned subtraction would wrap.
        const size_t cap = std::min(x.size(), y.size()) - 1;
        size_t s = 0;
        while (s < cap && x[x.size() - 1 - s] == y[y.size() - 1 - s])
            ++s;
        // For ACGGT followed by ACTGT the suffix GT is shared and G differs from T, so s is 2 and
        // the hint is 5 - 2 = 3.
        hints.push_back(static_cast<int32_t>(x.size() - s));
    }
    return hints;
}

struct Batch {
    std::string ref;
    std::vector<std::string> alts;
};

// The alternatives come back sorted, which puts those with common prefixes next to each other and
// so gives the stitched alignment rows to reuse.
Batch randomBatch(std::mt19937& rng, bool padded)
{
    std::uniform_int_distribution<size_t> len(20, 160), count(2, 14), edits(0, 4);
    Batch b;
    b.ref = randomBases(rng, len(rng));
    const size_t n = count(rng);
    // Indices 4 and 9 get unrelated sequences; the others are copies of the reference with up to
    // four edits.
    for (size_t i = 0; i < n; ++i)
        b.alts.push_back(i % 5 == 4 ? randomBases(rng, len(rng) / 2 + 1) : mutate(rng, b.ref, static_cast<int>(edits(rng))));
    // Repeats and neighbours that differ in the middle only.
    b.alts.push_back(b.alts[0]);
    if (b.alts[0].size() > 10) {
        std::string m = b.alts[0];
        // Picks a base that is certain to differ: A becomes C, and anything else becomes A.
        m[m.size() / 2] = m[m.size() / 2] == 'A' ? 'C' : 'A';
        b.alts.push_back(m);
    }
    if (padded) {
        // The same run of N on both sides of the reference and of each alternative gives all of
        // them a common prefix and suffix.
        const std::string pad(10, 'N');
        b.ref = pad + b.ref + pad;
        for (std::string& a : b.alts)
            a = pad + a + pad;
    }
    std::sort(b.alts.begin(), b.alts.end());
    return b;
}

// With a positive score, each stitched result equals the single alignment.
TEST(SWStitch, BatchesEqualSingleAlignments)
{
    std::mt19937 rng(21);
    const SWParameters ps[] = {params(200, -150, -260, -11), params(1, -4, -6, -1), params(25, -50, -110, -6)};
    // The expected results come from a separate engine, so computing them leaves the rows kept in
    // e untouched.
    std::unique_ptr<SWEngine> single = makeEngine("base-ar");
    int compared = 0;
    for (int iter = 0; iter < 50; ++iter) {
        // Padding alternates with period 2 and the parameters with period 3, so six iterations
        // cover each pairing.
        const Batch b = randomBatch(rng, iter % 2 == 0);
        const SWParameters& p = ps[iter % 3];
        const std::vector<int32_t> hints = splitHints(b.alts);
        size_t maxLen = 0;
        for (const std::string& a : b.alts)
            maxLen = std::max(maxLen, a.size());
        for (const char* name : {"base-ar", "sse2-ar", "sse4-ar"}) {
            if (std::string(name) == "sse4-ar" && !cpuHasSse41())
                continue;
            // One engine serves all four modes of a batch, so each later setReference must also
            // clear what the previous mode left behind.
            std::unique_ptr<SWEngine> e = makeEngine(name);
            for (int32_t mode : {SW_MODE_CLIP, SW_MODE_GLOBAL, SW_MODE_ANCHOR_START, SW_MODE_OVERHANG_MATCH}) {
                // The announced maximum is three more than the longest alternative, so the limit
                // need not be exact.
                e->setReference(b.ref.data(), static_cast<int32_t>(b.ref.size()), static_cast<int32_t>(maxLen + 3),
                                &p, mode);
                for (size_t i = 0; i < b.alts.size(); ++i) {
                    const Outcome want = run(*single, b.ref, b.alts[i], p, mode);
                    const Outcome got = runStitched(*e, b.alts[i], hints[i]);
                    // Equality is promised for positive scores only. The skip comes after the
                    // stitched call, so the alternative still takes its place in the sequence of
                    // kept rows.
                    if (want.score <= 0)
                        continue;
                    ++compared;
                    ASSERT_EQ(got, want) << name << " " << kModeNames[mode] << " alt " << i << "\nref " << b.ref
                                         << "\nalt " << b.alts[i] << "\ngot  " << show(got) << "\nwant "
                                         << show(want);
                }
            }
        }
    }
    // Without this floor the test would pass even if nearly all pairs were skipped above.
    EXPECT_GT(compared, 400);
}

// Tiny references and alternatives with any split hint (junctions at either
// end included). Equal bottom-row ends on both sides of the diagonal, one
// above the junction and one below, are the one place where the stitched
// end may differ: it takes the one below.
TEST(SWStitch, TinySequencesAndAnyHint)
{
    std::mt19937 rng(3);
    const SWParameters ps[] = {params(200, -150, -260, -11), params(1, -4, -6, -1), params(2, -5, -1, -1)};
    std::unique_ptr<SWEngine> single = makeEngine("base-ar");
    std::unique_ptr<SWEngine> e = makeEngine("base-ar");
    int ties = 0;
    for (int iter = 0; iter < 3000; ++iter) {
        std::uniform_int_distribution<size_t> len(1, 8), count(1, 6);
        const std::string ref = randomBases(rng, len(rng));
        std::vector<std::string> alts(count(rng));
        size_t maxLen = 0;
        for (std::string& a : alts) {
            a = randomBases(rng, len(rng));
            maxLen = std::max(maxLen, a.size());
        }
        // Sorting brings equal and similar alternatives together, although the hints below are
        // random and need not fit the next one.
        std::sort(alts.begin(), alts.end());
        const SWParameters& p = ps[iter % 3];
        for (int32_t mode : {SW_MODE_CLIP, SW_MODE_GLOBAL, SW_MODE_ANCHOR_START, SW_MODE_OVERHANG_MATCH}) {
            // Here the limit is exactly the longest alternative, with no room to spare.
            e->setReference(ref.data(), static_cast<int32_t>(ref.size()), static_cast<int32_t>(maxLen), &p, mode);
            for (const std::string& alt : alts) {
                // The remainder runs from 0 to size + 1, so the hint runs from -1 to size. For a
                // three-base alternative it is one of -1, 0, 1, 2 and 3, which puts the junction
                // at both ends too.
                const int32_t hint = static_cast<int32_t>(rng() % (alt.size() + 2)) - 1;
                const Outcome got = runStitched(*e, alt, hint);
                const Outcome want = run(*single, ref, alt, p, mode);
                if (want.score <= 0)
                    continue;
                // Checked before the exemption below, so a tie may move the end but never change
                // the score.
                ASSERT_EQ(got.score, want.score);
                const int32_t n = static_cast<int32_t>(ref.size());
                // Excused only if both ends lie in the bottom row at equal distance from the
                // diagonal and the stitched one is further along the alternative. With n = 8, ends
                // at 10 and 6 are both 2 away, and 10 is accepted in place of 6.
                if (!(got == want) && got.refEnd == n && want.refEnd == n &&
                    std::abs(n - got.altEnd) == std::abs(n - want.altEnd) && got.altEnd > want.altEnd) {
                    ++ties;
                    continue;
                }
                ASSERT_EQ(got, want) << kModeNames[mode] << " ref " << ref << " alt " << alt << " hint " << hint
                                     << "\ngot  " << show(got) << "\nwant " << show(want);
            }
        }
    }
    // Keeps the exemption rare, so that it cannot hide a general disagreement about ends.
    EXPECT_LT(ties, 10);
}

TEST(SWStitch, ReusesTheRowsOfSharedPrefixesAndSuffixes)
{
    const std::string ref = "ACGTTGCATTGACCGATAGGCTAACGTTAGC";
    std::unique_ptr<SWEngine> e = makeEngine("base-ar");
    // The row count is read through SWEngineAR, hence the cast from the base pointer.
    auto* ar = dynamic_cast<SWEngineAR*>(e.get());
    std::unique_ptr<SWEngine> single = makeEngine("base-ar");
    // Two alternatives differing only in bases 12-13.
    const std::string x = "ACGTTGCATTGAGGGATAGGCTAACGTTAGC", y = "ACGTTGCATTGATTGATAGGCTAACGTTAGC";
    e->setReference(ref.data(), static_cast<int32_t>(ref.size()), 40, &kPath, SW_MODE_CLIP);
    // x is aligned with the hint that the next one shares its suffix from 14.
    EXPECT_EQ(runStitched(*e, x, 14), run(*single, ref, x, kPath, SW_MODE_CLIP));
    // The first alternative after setReference finds nothing to reuse, so all 31 rows are
    // computed.
    EXPECT_EQ(ar->rowsComputed(), static_cast<int32_t>(x.size()));
    // y: the rows of its first 12 bases and its last 17 are kept.
    EXPECT_EQ(runStitched(*e, y, -1), run(*single, ref, y, kPath, SW_MODE_CLIP));
    // Of 31 rows, 12 come from the common prefix and 17 from the common suffix, which leaves 31 -
    // 12 - 17 = 2.
    EXPECT_EQ(ar->rowsComputed(), 2);
    // The same alternative again: nothing to compute.
    EXPECT_EQ(runStitched(*e, y, -1), run(*single, ref, y, kPath, SW_MODE_CLIP));
    EXPECT_EQ(ar->rowsComputed(), 0);
    // A new reference forgets every row.
    e->setReference(ref.data(), static_cast<int32_t>(ref.size()), 40, &kPath, SW_MODE_CLIP);
    EXPECT_EQ(runStitched(*e, y, -1), run(*single, ref, y, kPath, SW_MODE_CLIP));
    EXPECT_EQ(ar->rowsComputed(), static_cast<int32_t>(y.size()));
    {
        // stitch values other than 0 and 1 compute every row each time.
        StitchGuard g(2);
        e->setReference(ref.data(), static_cast<int32_t>(ref.size()), 40, &kPath, SW_MODE_CLIP);
        // Only there to fill the rows: with reuse, the identical call that follows would compute
        // none, as shown above.
        runStitched(*e, y, -1);
        EXPECT_EQ(runStitched(*e, y, -1), run(*single, ref, y, kPath, SW_MODE_CLIP));
        EXPECT_EQ(ar->rowsComputed(), static_cast<int32_t>(y.size()));
    }
}

TEST(SWStitch, StitchZeroAndLocalModeAlignEachAlternativeSingly)
{
    std::mt19937 rng(4);
    const std::string ref = randomBases(rng, 80);
    std::unique_ptr<SWEngine> e = makeEngine("base-ar");
    std::unique_ptr<SWEngine> single = makeEngine("base-ar");
    for (int stitch : {0, 1}) {
        StitchGuard g(stitch);
        for (int32_t mode = 0; mode <= SW_MODE_LOCAL; ++mode) {
            // With stitch 1 only the local mode is tried here; with stitch 0 each mode is.
            if (stitch == 1 && mode != SW_MODE_LOCAL)
                continue;
            e->setReference(ref.data(), 80, 100, &kPath, mode);
            for (int i = 0; i < 10; ++i) {
                // Random alternatives: scores that are not positive too.
                const std::string alt = i % 2 ? randomBases(rng, 30) : mutate(rng, ref, 3);
                // The hint of 5 is arbitrary and must not affect the result. Unlike in the batch
                // test, scores that are not positive are compared as well.
                EXPECT_EQ(runStitched(*e, alt, 5), run(*single, ref, alt, kPath, mode)) << kModeNames[mode];
            }
        }
    }
}

TEST(SWStitch, EqualEndsPreferTheLastColumnUnlessTheBottomRowIsCloser)
{
    // The outcomes read cigar, score, offset, reference end, alternative end. In the first case
    // the ends (4, 8) and (8, 4) are both 4 off the diagonal. In the second the longer alternative
    // moves the column end to (4, 9), 5 off, so (8, 4) wins.
    struct Case {
        const char *ref, *alt;
        Outcome want;
    } cases[] = {
        // Both ends 800 at distance 4 from the diagonal: the last column.
        {"GGGGAAAA", "AAAAGGGG", {"4S4M", 800, 0, 4, 8}},
        // The bottom-row end (8, 4) is closer than (4, 9).
        {"GGGGAAAA", "AAAATGGGG", {"4M5S", 800, 4, 8, 4}},
    };
    std::unique_ptr<SWEngine> e = makeEngine("base-ar");
    for (const Case& c : cases) {
        // Both routes are checked against the same fixed outcome, so an error they had in common
        // would still be noticed.
        EXPECT_EQ(run(*e, c.ref, c.alt, kPath, SW_MODE_CLIP), c.want) << c.alt;
        e->setReference(c.ref, 8, 9, &kPath, SW_MODE_CLIP);
        EXPECT_EQ(runStitched(*e, c.alt, -1), c.want) << c.alt;
    }
}

TEST(SWStitchDeathTest, RejectsAlternativesLongerThanAnnounced)
{
    std::unique_ptr<SWEngine> e = makeEngine("base-ar");
    // Four bases are announced and five are passed, one beyond the limit. The death test runs the
    // call in a child process and matches the failed condition in its error output.
    e->setReference("ACGTACGT", 8, 4, &kPath, SW_MODE_CLIP);
    EXPECT_DEATH(runStitched(*e, "ACGTA", -1), "alt_len <= max_len");
}

} // namespace
