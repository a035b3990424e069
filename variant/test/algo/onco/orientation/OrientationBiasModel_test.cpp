// The read-orientation model: context tables, beta-binomial, posteriors,
// the prior table reader, strand folding and the fit.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <numeric>
#include <random>
#include <string>

#include "algo/onco/orientation/DepthHistograms.h"
#include "algo/onco/orientation/OrientationBiasModel.h"
#include "algo/onco/orientation/trinucleotide_contexts.h"
#include "base/Exception.h"
#include "base/coop.h"
#include "base/log10_tables.h"
#include "driver/run_process.h"
#include "test_util.h"

namespace {

// Each artifact name joins a context, an alternate base and a read orientation. A context and its
// reverse complement stand for the same site seen from either strand, and the canonical one is the
// alphabetically smaller of the two. The middle base cannot be its own complement, so no context
// pairs with itself and the 64 contexts fold to exactly 32.
TEST(TrinucleotideContexts, Tables)
{
    ASSERT_EQ(allContexts().size(), 64u);
    EXPECT_EQ(allContexts()[0], "AAA");
    EXPECT_EQ(allContexts()[1], "AAC");
    EXPECT_EQ(allContexts()[4], "ACA");
    EXPECT_EQ(allContexts()[63], "TTT");
    const std::vector<std::string> canonical = {
        "AAA", "AAC", "AAG", "AAT", "ACA", "ACC", "ACG", "ACT", "AGA", "AGC", "AGG",
        "ATA", "ATC", "ATG", "CAA", "CAC", "CAG", "CCA", "CCC", "CCG", "CGA", "CGC",
        "CTA", "CTC", "GAA", "GAC", "GCA", "GCC", "GGA", "GTA", "TAA", "TCA"};
    EXPECT_EQ(canonicalContexts(), canonical);
    EXPECT_EQ(contextToCanonical().at("ACG"), "ACG");
    EXPECT_EQ(contextToCanonical().at("CGT"), "ACG");
    EXPECT_EQ(contextToCanonical().at("AAT"), "AAT");
    EXPECT_EQ(contextToCanonical().at("ATT"), "AAT");
    EXPECT_EQ(reverseComplement("AAA"), "TTT");

    // Three alternates per context and two orientations: 64 * 3 * 2 = 384 names, and 32 * 3 * 2 =
    // 192 after folding.
    ASSERT_EQ(allArtifactNames().size(), 384u);
    ASSERT_EQ(canonicalArtifactNames().size(), 192u);
    EXPECT_EQ(allArtifactNames()[0], "AAA_C_F1R2");
    EXPECT_EQ(allArtifactNames()[1], "AAA_C_F2R1");
    EXPECT_EQ(allArtifactNames()[2], "AAA_G_F1R2");
    // The partner describes the same event from the other strand: the context is reverse
    // complemented, the alternate complemented and the orientation swapped. Applying it twice
    // returns the first name.
    EXPECT_EQ(partnerArtifactName("ACG_T_F1R2"), "CGT_A_F2R1");
    EXPECT_EQ(partnerArtifactName("CGT_A_F2R1"), "ACG_T_F1R2");
    // The index the engines count by names the same artifact.
    for (int c = 0; c < 64; ++c)
        for (int a = 0; a < 4; ++a) {
            const std::string& ctx = allContexts()[static_cast<size_t>(c)];
            // An alternate equal to the middle base is the reference itself, so it has no artifact
            // name to look up.
            if ("ACGT"[a] == ctx[1])
                continue;
            for (bool f1r2 : {true, false})
                EXPECT_EQ(allArtifactNames()[static_cast<size_t>(artifactIndex(c, a, f1r2))],
                          ctx + "_" + "ACGT"[a] + (f1r2 ? "_F1R2" : "_F2R1"));
        }
    // The index reads the context as a base 4 number with A, C, G, T as 0 to 3: ACG is 0 * 16 + 1
    // * 4 + 2 = 6. A letter outside the four bases gives -1.
    EXPECT_EQ(contextIndex("ACG"), 6);
    EXPECT_EQ(contextIndex("ANG"), -1);
    EXPECT_EQ(contextIndex("aRg"), -1);
    // Letters that are no base share no single fallback code, so a caller has to test for the
    // range 0 to 3 and not for one special value.
    EXPECT_EQ(baseCode('d'), 5);
    EXPECT_EQ(baseCode('R'), 78);
}

TEST(BetaBinomial, LogProb)
{
    // With alpha 1 and beta 9, one success in ten trials is log C(10, 1) + log B(1 + 1, 9 + 9) -
    // log B(1, 9). The three lgamma terms after log(10) are the first beta function, the bracket
    // is the second.
    const BetaBinomial b(1, 9);
    const double want = std::log(10.0) + std::lgamma(2) + std::lgamma(18) - std::lgamma(20) -
                        (std::lgamma(1) + std::lgamma(9) - std::lgamma(10));
    EXPECT_NEAR(b.logProb(10, 1), want, 1e-12);
    // More successes than trials yields NaN and no exception, so a caller that mixes up the two
    // counts gets no other signal.
    EXPECT_TRUE(std::isnan(b.logProb(3, 4)));
}

TEST(OrientationBiasModel, InitAndPosteriors)
{
    OrientationBiasModel m;
    m.init();
    EXPECT_EQ(m.contexts.size(), 32u);
    // States 0 to 3 are F1R2 artifacts towards A, C, G, T, states 4 to 7 the same for F2R1, and 8
    // to 11 the non-artifact genotypes. The middle base of ACA is C, so states 1 and 5 are
    // impossible and the other ten share the mass at 0.1 each.
    const StateValues& p = m.priors.at("ACA");
    for (int s = 0; s < kOrientationStates; ++s)
        EXPECT_EQ(p[s], s == 1 || s == 5 ? 0.0 : 0.1) << s;
    // After init() a zero prior has the finite logarithm -1e6, not minus infinity.
    EXPECT_EQ(m.logPriors.at("ACA")[1], -1e6);
    for (const auto& [c, v] : m.priors)
        EXPECT_NEAR(std::accumulate(v.begin(), v.end(), 0.0), 1.0, 1e-12) << c;

    // The F2R1 index is the F1R2 index plus 4. Characters other than the expected bases map to 13,
    // which lies outside the twelve states and must not be used as a subscript.
    EXPECT_EQ(OrientationBiasModel::f1r2StateIndex('G'), 2);
    EXPECT_EQ(OrientationBiasModel::f2r1StateIndex('G'), 6);
    EXPECT_EQ(OrientationBiasModel::f1r2StateIndex('a'), 13);
    EXPECT_EQ(OrientationBiasModel::f2r1StateIndex('N'), 13);

    // No alternate evidence: no artifact state.
    const StateValues ref = m.logPosteriors("ACA", 'C', 0, 0, 30, false);
    // The alternate equals the reference base here, so the artifact states are never scored and
    // stay at the -1e6 floor. Ten to the power of that score underflows to zero.
    for (int s = 0; s < 8; ++s)
        EXPECT_NEAR(ref[s], 0.0, 1e-300) << s;
    // In spite of the method's name the returned values are plain probabilities that add up to
    // one, not logarithms.
    EXPECT_NEAR(std::accumulate(ref.begin(), ref.end(), 0.0), 1.0, 1e-12);

    const StateValues alt = m.logPosteriors("ACA", 'T', 5, 5, 30, true);
    // Excluding the hom-ref state makes its posterior exactly zero, and the remaining states are
    // normalised without it.
    EXPECT_EQ(alt[OrientationBiasModel::kHomRef], 0.0);
    EXPECT_GT(alt[3], alt[7]); // all alternate reads F1R2
    EXPECT_NEAR(std::accumulate(alt.begin(), alt.end(), 0.0), 1.0, 1e-12);

    // Only canonical contexts have priors after init(). CGT is a valid context but must be folded
    // to ACG before the call, otherwise it is rejected like ANA or an empty string.
    for (const char* unknown : {"ANA", "CGT", ""})
        EXPECT_THROW(
            {
                try {
                    // The inner handler checks the message and rethrows, so that EXPECT_THROW can
                    // still check the type.
                    m.logPosteriors(unknown, 'T', 1, 1, 10, false);
                } catch (const RuntimeError& e) {
                    EXPECT_STREQ(e.what(), "Un-recognized reference encountered.");
                    throw;
                }
            },
            RuntimeError);
}

// The scores of the twelve states as the model defines them, normalised by
// normalize_log10: the model's posteriors must equal these to the bit.
StateValues directPosteriors(const OrientationBiasModel& m, const std::string& context, char alt, int altCount,
                             int altF1r2, int depth, bool excludeHomRef)
{
    const StateValues& lp = m.logPriors.at(context);
    StateValues score;
    // The floor is finite so that normalisation still has something to work with when every scored
    // state is minus infinity. For AAA with alternate G, states 2, 6 and 8 to 11 are scored; the
    // log(0.5) priors of states 0 and 4 never enter, and these two stay at the floor.
    score.fill(-1e6);
    auto scoreState = [&](int s) {
        score[s] = lp[s] + m.alleleFractionDists[s].logProb(depth, altCount) +
                   m.orientationDists[s].logProb(altCount, altF1r2);
    };
    const int a = baseCode(alt);
    if (a != baseCode(context[1])) {
        scoreState(a);
        scoreState(a + 4);
    }
    for (int s = 8; s < 12; ++s)
        scoreState(s);
    // Natural logarithms become base 10 ones through the factor log10(e), because normalize_log10
    // expects base 10. The scaling comes after the sum; scaling each term first could round
    // differently and break the bitwise comparison.
    for (double& v : score)
        v *= 0.4342944819032518;
    if (excludeHomRef)
        score[OrientationBiasModel::kHomRef] = -std::numeric_limits<double>::infinity();
    normalize_log10(score, false);
    return score;
}

TEST(OrientationBiasModel, PosteriorsEqualTheDirectFormula)
{
    OrientationBiasModel m;
    m.init();
    // A context whose scored states have prior 0 leaves only unscored ones.
    m.logPriors["AAA"] = {std::log(0.5), -1e6, -1e6, -1e6, std::log(0.5), -1e6, -1e6, -1e6,
                          -std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
    struct Case {
        const char* context;
        char alt;
        int altCount, altF1r2, depth;
        bool excludeHomRef;
    };
    for (const Case& c : {Case{"ACA", 'C', 0, 0, 30, false}, Case{"ACA", 'T', 5, 5, 30, true},
                          Case{"ACA", 'T', 3, 1, 60, false}, Case{"ACG", 'A', 40, 20, 40, false},
                          Case{"ACG", 'A', 1, 0, 2000, false}, Case{"AAA", 'G', 2, 1, 9, false},
                          Case{"AAA", 'G', 2, 1, 9, true}}) {
        SCOPED_TRACE(std::string(c.context) + " " + c.alt + " " + std::to_string(c.altCount));
        const StateValues got = m.logPosteriors(c.context, c.alt, c.altCount, c.altF1r2, c.depth, c.excludeHomRef);
        const StateValues want = directPosteriors(m, c.context, c.alt, c.altCount, c.altF1r2, c.depth, c.excludeHomRef);
        // Comparing bytes is stricter than ==: it also tells 0.0 from -0.0, and it would accept
        // two NaNs with the same bits.
        for (int s = 0; s < kOrientationStates; ++s)
            EXPECT_EQ(std::memcmp(&got[s], &want[s], sizeof(double)), 0) << s << ": " << got[s] << " " << want[s];
    }
}

std::string writeFile(const std::string& dir, const std::string& name, const std::string& text)
{
    const std::string path = dir + "/" + name;
    FILE* f = std::fopen(path.c_str(), "w");
    EXPECT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
    return path;
}

// The twelve prior columns stand in state order, so the column position after the two contexts is
// the state index.
const char kHeader[] = "context\trev_comp\tf1r2_a\tf1r2_c\tf1r2_g\tf1r2_t\tf2r1_a\tf2r1_c\tf2r1_g\tf2r1_t\t"
                       "hom_ref\tgermline_het\tsomatic_het\thom_var\tnum_examples\tnum_alt_examples\n";

TEST(OrientationBiasModel, ReadPriorTable)
{
    const std::string dir = testutil::scratchDir("orientation_priors");
    const std::string row = "ACG\tCGT\t0.1\t0\t0.1\t0.1\t0.1\t0\t0.1\t0.1\t0.1\t0.1\t0.1\t0.1\t5\t2\n";
    {
        OrientationBiasModel m;
        m.readPriorTable(writeFile(dir, "good.tsv", std::string("#<METADATA>SAMPLE=T\n") + kHeader + row +
                                                        "CGT\tACG\t0\t0.1\t0.1\t0.1\t0.5\t0.1\t0\t0.1\t0.1\t0"
                                                        "\t0\t0\t5\t2\n"),
                         "T");
        // The reader keeps the non-canonical CGT row under its own name; it neither folds nor
        // rejects it.
        ASSERT_EQ(m.priors.size(), 2u);
        EXPECT_EQ(m.priors.at("CGT")[4], 0.5);
        // A zero read from a table becomes minus infinity, unlike the -1e6 that init() stores.
        EXPECT_EQ(m.logPriors.at("ACG")[1], -INFINITY);
        EXPECT_DOUBLE_EQ(m.logPriors.at("ACG")[0], std::log(0.1));
    }
    struct Case {
        const char* what;
        std::string text;
        std::string error; // the message's start
    };
    // A file without the metadata line is reported with the same message as an empty one. The rows
    // with bad numbers follow the metadata directly, so the reader must not skip a second line
    // blindly as a header.
    const Case cases[] = {
        {"foreign sample", std::string("#<METADATA>SAMPLE=N\n") + kHeader + row,
         "Sample name in orientation bias prior table file "},
        {"no metadata", std::string(kHeader) + row, "Empty orientation bias prior table file "},
        {"no line at all", "", "Empty orientation bias prior table file "},
        {"eleven numbers", "#<METADATA>SAMPLE=T\nACG\tCGT\t0.1\t0\t0.1\t0.1\t0.1\t0\t0.1\t0.1\t0.1\t0.1\t0.1\n",
         "Incomplete line in orientation bias prior table file "},
        {"a word", "#<METADATA>SAMPLE=T\nACG\tCGT\t0.1\tx\t0.1\t0.1\t0.1\t0\t0.1\t0.1\t0.1\t0.1\t0.1\t0.1\t5\t2\n",
         "Invalid number \"x\" in orientation bias prior table file "},
        {"not a number", "#<METADATA>SAMPLE=T\nACG\tCGT\t0.1\tnan\t0.1\t0.1\t0.1\t0\t0.1\t0.1\t0.1\t0.1\t0.1\t0.1\t5\t2\n",
         "Invalid number \"nan\" in orientation bias prior table file "},
        {"infinite", "#<METADATA>SAMPLE=T\nACG\tCGT\t0.1\tinf\t0.1\t0.1\t0.1\t0\t0.1\t0.1\t0.1\t0.1\t0.1\t0.1\t5\t2\n",
         "Invalid number \"inf\" in orientation bias prior table file "},
        {"negative", "#<METADATA>SAMPLE=T\nACG\tCGT\t0.1\t-0.1\t0.1\t0.1\t0.1\t0\t0.1\t0.1\t0.1\t0.1\t0.1\t0.1\t5\t2\n",
         "Invalid number \"-0.1\" in orientation bias prior table file "},
        {"above one", "#<METADATA>SAMPLE=T\nACG\tCGT\t0.1\t1.5\t0.1\t0.1\t0.1\t0\t0.1\t0.1\t0.1\t0.1\t0.1\t0.1\t5\t2\n",
         "Invalid number \"1.5\" in orientation bias prior table file "},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const std::string path = writeFile(dir, "bad.tsv", k.text);
        OrientationBiasModel m;
        try {
            m.readPriorTable(path, "T");
            ADD_FAILURE() << "accepted";
        } catch (const std::exception& e) {
            const std::string what = e.what();
            // Searching backwards from position 0 can only match at the start, which makes this a
            // prefix test.
            EXPECT_EQ(what.rfind(k.error, 0), 0u) << what;
            EXPECT_NE(what.find(path), std::string::npos) << what;
            // A content error says nothing of the system's last error.
            EXPECT_EQ(what.find("No such file"), std::string::npos) << what;
        }
    }
    OrientationBiasModel m;
    EXPECT_THROW(m.readPriorTable(dir + "/missing.tsv", "T"), InvalidArgument);
    testutil::shellOut("rm -rf " + testutil::quoted(dir));
}

TEST(SiteCounts, Canonicalize)
{
    SiteCounts s;
    s.context = "CGT";
    s.refCount = 7;
    s.altCount = 3;
    s.refF1r2 = 4;
    s.altF1r2 = 1;
    s.depth = 10;
    s.alt = 'A';
    // On the other strand F1R2 reads count as F2R1, so each F1R2 count becomes its complement: 7 -
    // 4 = 3 for the reference and 3 - 1 = 2 for the alternate. Totals and depth do not change.
    s.canonicalize();
    EXPECT_EQ(s.context, "ACG");
    EXPECT_EQ(s.alt, 'T');
    EXPECT_EQ(s.refCount, 7);
    EXPECT_EQ(s.altCount, 3);
    EXPECT_EQ(s.refF1r2, 3);
    EXPECT_EQ(s.altF1r2, 2);
    EXPECT_EQ(s.depth, 10);
    s.canonicalize(); // already canonical
    EXPECT_EQ(s.altF1r2, 2);
}

TEST(DepthHistograms, BinsAndFolding)
{
    // Bin b holds depth b + 1. Depth 0 is clamped into the first bin, and depths above 200 into
    // the last.
    const DepthBinning bins(200);
    EXPECT_EQ(bins.binOf(0), 0);
    EXPECT_EQ(bins.binOf(1), 0);
    EXPECT_EQ(bins.binOf(199), 198);
    EXPECT_EQ(bins.binOf(200), 199);
    EXPECT_EQ(bins.binOf(500), 199);

    HistogramSet alt(allArtifactNames(), bins);
    alt.add(*alt.find("ACG_T_F1R2"), 10, 3);
    alt.add(*alt.find("CGT_A_F2R1"), 10, 2);
    alt.add(*alt.find("CGT_A_F1R2"), 12, 7);
    // Folding adds each non-canonical histogram to its partner bin by bin. ACG_T_F1R2 gets 3 + 2 =
    // 5 at depth 10 (bin 9), and CGT_A_F1R2 moves its 7 at depth 12 to ACG_T_F2R1 (bin 11).
    alt.foldStrands(canonicalArtifactNames(), partnerArtifactName);
    EXPECT_EQ(alt.names, canonicalArtifactNames());
    EXPECT_EQ(alt.histograms.size(), 192u);
    EXPECT_EQ(alt.find("CGT_A_F2R1"), nullptr);
    EXPECT_EQ(alt.find("ACG_T_F1R2")->counts[9], 5);
    EXPECT_EQ(alt.find("ACG_T_F1R2")->total, 5);
    EXPECT_EQ(alt.find("ACG_T_F2R1")->counts[11], 7);
}

TEST(OrientationBiasModel, Fit)
{
    const DepthBinning bins(50);
    HistogramSet ref(canonicalContexts(), bins), alt(canonicalArtifactNames(), bins);
    // ACG: many reference sites, and C>A seen on F2R1 reads only.
    ref.add(*ref.find("ACG"), 30, 1000);
    alt.add(*alt.find("ACG_A_F2R1"), 30, 200);
    alt.add(*alt.find("ACG_A_F1R2"), 30, 2);
    AltSites sites;
    for (const std::string& c : canonicalContexts())
        sites[c];
    SiteCounts s;
    s.context = "ACG";
    s.refCount = 25;
    s.altCount = 5;
    s.altF1r2 = 0;
    s.depth = 30;
    s.alt = 'A';
    sites["ACG"].assign(20, s);

    OrientationBiasModel m;
    m.init();
    const std::vector<std::string> left = m.learn(ref, alt, sites);
    EXPECT_EQ(m.numRefExamples.at("ACG"), 1000);
    // Alternate examples are the histogram counts plus the listed sites: 200 + 2 + 20 = 222. With
    // the 1000 reference sites that makes 1222.
    EXPECT_EQ(m.numAltExamples.at("ACG"), 222);
    EXPECT_EQ(m.numExamples.at("ACG"), 1222);
    const StateValues& p = m.priors.at("ACG");
    EXPECT_GT(p[4], 10 * p[0]); // F2R1 C>A above F1R2
    EXPECT_GT(p[8], 0.5);
    EXPECT_NEAR(std::accumulate(p.begin(), p.end(), 0.0), 1.0, 1e-12);
    // A context without examples keeps flat priors over its ten states.
    for (int st = 0; st < kOrientationStates; ++st)
        EXPECT_NEAR(m.priors.at("AAA")[st], st == 0 || st == 4 ? 0.0 : 0.1, 1e-12) << st;
    EXPECT_EQ(std::count(left.begin(), left.end(), "AAA"), 0);

    // One iteration allowed: every context with examples is still moving.
    OrientationBiasModel once;
    once.init();
    once.maxIterations = 1;
    const std::vector<std::string> moving = once.learn(ref, alt, sites);
    // learn() returns the contexts whose priors still moved by more than the tolerance. Contexts
    // without examples reproduce their flat priors at once, so only ACG is left.
    EXPECT_EQ(moving, std::vector<std::string>{"ACG"});
    EXPECT_NE(once.priors.at("ACG")[4], 0.1);
}

// The fit against an EM written out per example: the same priors to the
// bit, whatever the fit computes once and reuses between iterations.
TEST(OrientationBiasModel, FitEqualsThePlainIteration)
{
    const DepthBinning bins(60);
    HistogramSet ref(canonicalContexts(), bins), alt(canonicalArtifactNames(), bins);
    std::mt19937 rng(99);
    // Depths are drawn up to 70 against 60 bins, so the clamped last bin is exercised too. The
    // order in which the two draws of a call are evaluated is up to the compiler, but every fit
    // below sees the same data.
    for (const std::string c : {"ACG", "CCG", "AAT"}) {
        for (int i = 0; i < 40; ++i)
            ref.add(*ref.find(c), 1 + rng() % 70, 1 + rng() % 500);
        for (const std::string& n : canonicalArtifactNames())
            if (n.compare(0, 3, c) == 0)
                for (int i = 0; i < 5; ++i)
                    alt.add(*alt.find(n), 1 + rng() % 70, rng() % 30);
    }
    AltSites sites;
    for (const std::string& c : canonicalContexts())
        sites[c];
    for (int i = 0; i < 300; ++i) {
        SiteCounts s;
        s.context = i % 3 ? "CCG" : "ACG";
        s.alt = "AT"[i % 2];
        s.altCount = 2 + static_cast<int>(rng() % 6);
        s.altF1r2 = static_cast<int>(rng() % static_cast<unsigned>(s.altCount + 1));
        s.refCount = static_cast<int>(rng() % 40);
        s.depth = s.refCount + s.altCount;
        sites[s.context].push_back(s); // repeated records included
    }

    OrientationBiasModel fit;
    fit.init();
    const std::vector<std::string> left = fit.learn(ref, alt, sites);
    // The same on a pool of threads.
    OrientationBiasModel pooled;
    pooled.init();
    thread_coop pool;
    for (int i = 0; i < 4; ++i)
        pool.addThread();
    EXPECT_EQ(pooled.learn(ref, alt, sites, &pool), left);
    pool.shutdown();

    OrientationBiasModel plain;
    plain.init();
    for (int iteration = 0; iteration < plain.maxIterations && !plain.contexts.empty(); ++iteration) {
        std::map<std::string, StateValues> v;
        for (const std::string& c : plain.contexts) {
            // The reference, single-alternate and site sums are kept apart and added in this
            // order. Floating-point addition is not associative, so one running sum could differ
            // in the last bits.
            StateValues R{}, S{}, T{};
            auto add = [](StateValues& sum, const StateValues& p, double w) {
                for (int s = 0; s < kOrientationStates; ++s)
                    sum[s] += w * p[s];
            };
            const DepthHistogram& h = *ref.find(c);
            for (size_t b = 0; b < h.counts.size(); ++b)
                if (h.counts[b])
                    add(R, plain.logPosteriors(c, c[1], 0, 0, static_cast<int>(b) + 1, false), double(h.counts[b]));
            // In a name such as ACG_T_F1R2 the alternate is character 4 and the orientation starts
            // at character 6. These histograms hold sites with exactly one alternate read, so the
            // F1R2 count is 1 or 0.
            for (const std::string& n : alt.names)
                if (n.compare(0, 3, c) == 0)
                    for (size_t b = 0; b < alt.find(n)->counts.size(); ++b)
                        if (const int64_t k = alt.find(n)->counts[b])
                            add(S, plain.logPosteriors(c, n[4], 1, n.compare(6, 4, "F1R2") == 0 ? 1 : 0,
                                                       static_cast<int>(b) + 1, false),
                                double(k));
            for (const SiteCounts& r : sites[c])
                add(T, plain.logPosteriors(r.context, r.alt, r.altCount, r.altF1r2, r.depth, false), 1.0);
            for (int s = 0; s < kOrientationStates; ++s)
                v[c][s] = R[s] + S[s] + T[s] + plain.pseudoCounts[c][s];
        }
        std::vector<std::string> changing;
        for (const std::string& c : plain.contexts) {
            double total = 0, change = 0;
            for (double x : v[c])
                total += x;
            // The change is the squared distance to the old priors and must be summed before they
            // are overwritten below.
            for (int s = 0; s < kOrientationStates; ++s) {
                v[c][s] /= total;
                change += (v[c][s] - plain.priors[c][s]) * (v[c][s] - plain.priors[c][s]);
            }
            plain.priors[c] = v[c];
            // No floor is applied here, so a prior of zero gets minus infinity.
            for (int s = 0; s < kOrientationStates; ++s)
                plain.logPriors[c][s] = std::log(v[c][s]);
            if (std::sqrt(change) > plain.tolerance)
                changing.push_back(c);
        }
        // Converged contexts drop out and keep their last priors; later iterations update only
        // those still moving.
        plain.contexts = changing;
    }
    EXPECT_EQ(left, plain.contexts);
    for (const std::string& c : canonicalContexts()) {
        EXPECT_EQ(std::memcmp(fit.priors.at(c).data(), plain.priors.at(c).data(), sizeof(StateValues)), 0) << c;
        EXPECT_EQ(std::memcmp(fit.priors.at(c).data(), pooled.priors.at(c).data(), sizeof(StateValues)), 0) << c;
    }
    // Shows that the sites with alternate T really gave mass to the T artifact states of ACG, so
    // the comparison above does not rest on empty ones.
    EXPECT_GT(fit.priors.at("ACG")[3] + fit.priors.at("ACG")[7], 0.0);
}

} // namespace
