#include "algo/vcall/PairHMMEngine.h"

#include <gtest/gtest.h>

#include <xmmintrin.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/Exception.h"
#include "base/cpu_features.h"
#include "phmm_fixture.h"

namespace {

using namespace phmmfix;

// Reads scored against candidates on one engine: every result in order.
struct Scenario {
    std::vector<ScoredRead> reads;
    std::vector<std::string> candidates;
};

std::vector<double> run(PairHMM::Engine& engine, const Scenario& s)
{
    int maxR = 0, maxH = 0;
    for (const auto& r : s.reads)
        maxR = std::max(maxR, static_cast<int>(r.bases.size()));
    for (const auto& h : s.candidates)
        maxH = std::max(maxH, static_cast<int>(h.size()));
    engine.init(maxR, maxH, 0);
    std::vector<double> out;
    for (const auto& r : s.reads) {
        setRead(engine, r);
        for (const auto& h : s.candidates)
            out.push_back(engine.computeLikelihood(static_cast<int>(r.bases.size()), bytes(r.bases),
                                                   static_cast<int>(h.size()), bytes(h), false));
    }
    return out;
}

std::vector<double> run(const std::string& name, const Scenario& s)
{
    auto engine = PairHMM::makeEngine(name);
    // The vector engines flush subnormal results to zero; the scalar ones
    // compare with them under the same control word.
    FlushToZeroScope ftz;
    return run(*engine, s);
}

// Families of candidates with reads drawn from them, at lengths around every
// vector width, with N and with bases outside ACGTN.
std::vector<Scenario> scenarios()
{
    std::mt19937 rng(20240611);
    std::vector<Scenario> out;
    for (int hapLength : {1, 2, 3, 5, 8, 9, 17, 40, 97}) {
        for (int readLength : {1, 2, 3, 4, 5, 7, 8, 9, 16, 17, 33, 60}) {
            Scenario s;
            s.candidates = hapLength < 4 ? std::vector<std::string>{randomBases(rng, hapLength),
                                                                     randomBases(rng, hapLength + 1)}
                                         : variantFamily(rng, hapLength);
            for (int i = 0; i < 3; ++i)
                s.reads.push_back(readFrom(rng, s.candidates[rng() % s.candidates.size()], readLength));
            out.push_back(s);
        }
    }
    // N on both sides, a candidate repeated, lowercase and IUPAC bytes.
    Scenario odd;
    odd.candidates = {"ACGTNACGTACGGTACCA", "ACGTNACGTACGGTACCA", "ACGTAACGTACGGTACCA",
                      "ACGTTACGTACgGTACCA", "ACGRTACGTACGGTACCATT", "A"};
    for (const char* r : {"CGTNACGTAC", "CGTAACGTACGG", "acgtacgtacgg", "NNNNNNNNN", "T"}) {
        std::string b = r;
        odd.reads.push_back({b, randomQuals(rng, static_cast<int>(b.size()))});
    }
    out.push_back(odd);
    return out;
}

TEST(PairHMMEngine, ScaleConstants)
{
    EXPECT_EQ(EngineCore<double>::initialScale, std::ldexp(1.0, 120));
    EXPECT_DOUBLE_EQ(EngineCore<double>::log10InitialScale, 36.12359947967774);
    EXPECT_EQ(EngineCore<float>::initialScale, std::ldexp(1.0f, 120));
    EXPECT_EQ(static_cast<double>(EngineCore<float>::log10InitialScale), 36.123600006103516);
}

// Every engine against the plain forward algorithm in long double, whatever
// the split and the columns kept from the previous candidate: the double
// engines to 1e-10 relative, the float ones (above -30, where single
// precision keeps its digits) to 1e-4.
TEST(PairHMMEngine, EnginesMatchLongDoubleForward)
{
    const struct {
        char precision;
        double relative, absolute, above;
    } cases[] = {{'d', 1e-10, 1e-12, -INFINITY}, {'f', 1e-4, 1e-4, -30}};
    for (const auto& tol : cases)
        for (const std::string& name : runnableEngines(tol.precision)) {
            SCOPED_TRACE(name);
            for (const Scenario& s : scenarios()) {
                const std::vector<double> got = run(name, s);
                size_t i = 0;
                for (const auto& r : s.reads)
                    for (const auto& h : s.candidates) {
                        const double want = static_cast<double>(referenceLog10(r, h));
                        if (want > tol.above) {
                            EXPECT_NEAR(got[i], want, tol.relative * std::fabs(want) + tol.absolute)
                                << r.bases << " vs " << h;
                        }
                        ++i;
                    }
            }
        }
}

// Read-outer, candidate-outer and vector engines of one precision compute
// the same operations: their results agree bit for bit.
TEST(PairHMMEngine, EnginesOfOnePrecisionAreBitIdentical)
{
    for (const char precision : {'d', 'f'}) {
        const std::vector<std::string> names = runnableEngines(precision);
        for (const Scenario& s : scenarios()) {
            const std::vector<double> want = run(names[0], s);
            for (size_t e = 1; e < names.size(); ++e) {
                const std::vector<double> got = run(names[e], s);
                ASSERT_EQ(got.size(), want.size());
                EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(double)), 0)
                    << names[e] << " vs " << names[0] << " on " << s.reads[0].bases;
            }
        }
    }
}

// A candidate equal to the previous one reuses all of its columns; a new
// read forgets them; a smaller init lays the arrays out again.
TEST(PairHMMEngine, ReuseAcrossCandidatesAndReads)
{
    std::mt19937 rng(5);
    const std::vector<std::string> family = variantFamily(rng, 80);
    const ScoredRead r1 = readFrom(rng, family[1], 50), r2 = readFrom(rng, family[3], 30);
    for (const std::string& name : runnableEngines('d')) {
        SCOPED_TRACE(name);
        auto engine = PairHMM::makeEngine(name);
        engine->init(60, 90, 0);
        setRead(*engine, r1);
        const double first = engine->computeLikelihood(50, bytes(r1.bases), 80, bytes(family[0]), false);
        const double again = engine->computeLikelihood(50, bytes(r1.bases), 80, bytes(family[0]), false);
        EXPECT_EQ(first, again);
        const double other = engine->computeLikelihood(50, bytes(r1.bases), static_cast<int>(family[2].size()),
                                                       bytes(family[2]), false);
        // The same pair on a fresh read gives what the reused columns gave.
        setRead(*engine, r1);
        EXPECT_EQ(engine->computeLikelihood(50, bytes(r1.bases), static_cast<int>(family[2].size()),
                                            bytes(family[2]), false),
                  other);
        engine->init(30, static_cast<int>(family[3].size()), 0);
        setRead(*engine, r2);
        EXPECT_NEAR(engine->computeLikelihood(30, bytes(r2.bases), static_cast<int>(family[3].size()),
                                              bytes(family[3]), false),
                    static_cast<double>(referenceLog10(r2, family[3])), 1e-10);
    }
}

// With freshSplit each candidate gets the result of a freshly prepared read,
// though the engine keeps the columns it shares with the one before.
TEST(PairHMMEngine, FreshSplitGivesTheResultsOfFreshReads)
{
    for (const char precision : {'d', 'f'})
        for (const std::string& name : runnableEngines(precision)) {
            SCOPED_TRACE(name);
            for (const Scenario& s : scenarios()) {
                auto engine = PairHMM::makeEngine(name);
                FlushToZeroScope ftz;
                run(*engine, s); // sizes the engine as the run below
                // The same read prepared again before every candidate.
                std::vector<double> want;
                for (const auto& r : s.reads)
                    for (const auto& h : s.candidates) {
                        setRead(*engine, r);
                        want.push_back(engine->computeLikelihood(static_cast<int>(r.bases.size()), bytes(r.bases),
                                                                 static_cast<int>(h.size()), bytes(h), false));
                    }
                engine->freshSplit = true;
                EXPECT_EQ(run(*engine, s), want);
            }
        }
}

// The diagnostic lines: term 1 per left column, term 2 per read row, term 3
// per right column, then the sum; all engines print the same text.
TEST(PairHMMEngine, DebugLines)
{
    const ScoredRead r{"ACG", {{30, 30, 30}, {45, 45, 45}, {45, 45, 45}, {10, 10, 10}}};
    const std::string h = "ACGT";
    std::string first;
    for (const std::string& name : runnableEngines('d')) {
        auto engine = PairHMM::makeEngine(name);
        engine->init(3, 4, 0);
        setRead(*engine, r);
        testing::internal::CaptureStderr();
        engine->computeLikelihood(3, bytes(r.bases), 4, bytes(h), true);
        const std::string out = testing::internal::GetCapturedStderr();
        if (first.empty()) {
            first = out;
            // n = 2: two columns left, two read rows crossing, two right.
            std::vector<std::string> prefixes = {"fx[3,0] = ", "fm[3,1] = ", "fx[3,1] = ", "fm[3,2] = ",
                                                 "fm[2,2] = ", "fy[2,2] = ", "fm[1,2] = ", "fy[1,2] = ",
                                                 "by[3,1] = ", "by[3,2] = ", "sum = "};
            size_t at = 0;
            for (const std::string& p : prefixes) {
                ASSERT_EQ(out.compare(at, p.size(), p), 0) << out;
                at = out.find('\n', at) + 1;
            }
            EXPECT_EQ(at, out.size());
            EXPECT_NE(out.find("\tbm[1,2] = "), std::string::npos);
            EXPECT_NE(out.find("\tby[2,2] = "), std::string::npos);
        } else {
            EXPECT_EQ(out, first) << name;
        }
    }
}

// A long read against an unrelated candidate drives single-precision values
// into the subnormal range, where flush-to-zero changes them: the vector
// engines flush, and only while they compute.
TEST(PairHMMEngine, VectorEnginesFlushSubnormalsOnlyWhileComputing)
{
    if (!cpuHasSSE41())
        GTEST_SKIP() << "no SSE4.1";
    std::mt19937 rng(11);
    Scenario s;
    s.candidates = {randomBases(rng, 120)};
    s.reads = {{randomBases(rng, 100), randomQuals(rng, 100)}};
    for (const std::string& name : runnableEngines('f')) {
        if (name.size() == 3)
            continue;
        SCOPED_TRACE(name);
        std::thread([&] {
            ASSERT_EQ(_mm_getcsr() & 0x8000, 0u);
            auto engine = PairHMM::makeEngine(name);
            const std::vector<double> got = run(*engine, s);
            EXPECT_EQ(got, run("frh", s)); // the scalar engine under flush-to-zero
            EXPECT_EQ(_mm_getcsr() & 0x8000, 0u);
            volatile float tiny = 1e-30f;
            EXPECT_NE(tiny * 1e-10f, 0.0f);
            // A thread that flushes already keeps flushing.
            _mm_setcsr(_mm_getcsr() | 0x8000);
            run(*engine, s);
            EXPECT_EQ(_mm_getcsr() & 0x8000, 0x8000u);
        }).join();
    }
    // Without flush-to-zero the scalar engine keeps the subnormal values.
    auto scalar = PairHMM::makeEngine("frh");
    EXPECT_NE(run(*scalar, s), run("frh", s));
}

// An older processor, acted out: the vector engines refuse to be made.
TEST(PairHMMEngine, VectorEnginesCheckTheInstructionSet)
{
    struct Unhide {
        ~Unhide() { cpuHideFeatures(0); }
    } unhide;
    const struct {
        unsigned hidden;
        std::vector<std::string> refused;
        const char* message;
    } cases[] = {
        {CPU_FEATURE_AVX, {"drhavx", "frhavx", "dhravx", "fhravx"}, "AVX instructions are not supported"},
        {CPU_FEATURE_AVX | CPU_FEATURE_SSE41, {"drhsse", "frhsse", "dhrsse", "fhrsse"},
         "SSE4.1 instructions are not supported"},
    };
    for (const auto& c : cases) {
        cpuHideFeatures(c.hidden);
        for (const std::string& name : c.refused) {
            try {
                PairHMM::makeEngine(name);
                ADD_FAILURE() << name;
            } catch (const RuntimeError& e) {
                EXPECT_STREQ(e.what(), c.message);
            }
        }
    }
    // Hiding AVX leaves the SSE engines.
    cpuHideFeatures(CPU_FEATURE_AVX);
    if (cpuHasSSE41()) {
        EXPECT_NE(PairHMM::makeEngine("fhrsse"), nullptr);
    }
}

} // namespace
