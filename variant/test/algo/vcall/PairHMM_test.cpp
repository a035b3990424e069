/*
 * Scores batches of generated reads against candidate sequences and compares the resulting
 * matrices, mostly bit by bit, with a procedure written out here or with another run of the
 * scorer. Cell (r, a) lies at r times the number of candidates plus a. Engines belong to the
 * thread and follow the environment variable phmm, so a test that needs a certain engine, or fresh
 * ones, scores inside onNewThread. The variable and the hidden processor features outlast a test
 * unless reset, so the tests put them back.
 */
#include "algo/vcall/PairHMM.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <future>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "algo/vcall/PairHMMEngine.h"
#include "algo/vcall/PairHMMModels.h"
#include "base/Exception.h"
#include "base/coop.h"
#include "base/cpu_features.h"
#include "phmm_fixture.h"

namespace {

using namespace phmmfix;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Runs f on a new thread, whose engines follow phmm = name (unset when null).
template <class F>
void onNewThread(const char* name, F&& f)
{
    // The variable is set before the thread starts and removed after it has been joined, so it
    // does not change while f runs. Afterwards phmm is unset, whatever it was before.
    if (name)
        setenv("phmm", name, 1);
    else
        unsetenv("phmm");
    // An exception leaving a thread's function would end the process. It is carried over and
    // rethrown on the calling thread, after the variable has been removed.
    std::exception_ptr error;
    std::thread([&] {
        try {
            f();
        } catch (...) {
            error = std::current_exception();
        }
    }).join();
    unsetenv("phmm");
    if (error)
        std::rethrow_exception(error);
}

// Reads drawn from a family of candidates, plus one unrelated read whose
// single-precision likelihoods underflow.
struct Batch {
    // Clips point to these reads and alleles to the strings in haps. Neither may be changed or
    // reallocated once the constructor has filled clips and alleles.
    std::vector<std::unique_ptr<TestRead>> reads;
    std::vector<ReadClip> clips;
    std::vector<std::string> haps;
    std::vector<Allele> alleles;

    // The last read is unrelated to the candidates and unrelatedLength long.
    Batch(uint32_t seed, int nReads, int readLength, int unrelatedLength = 0)
    {
        // The data depend on the arguments alone, so two batches with the same arguments hold the
        // same reads and candidates.
        std::mt19937 rng(seed);
        haps = variantFamily(rng, 200);
        // Shuffled because the first candidate becomes the reference below; this way it can be any
        // member of the family.
        std::shuffle(haps.begin(), haps.end(), rng);
        for (int i = 0; i < nReads; ++i) {
            // An unrelatedLength of 0 stands for readLength, so the last read is then as long as
            // the others.
            ScoredRead r = i == nReads - 1 ? ScoredRead{randomBases(rng, unrelatedLength ? unrelatedLength : readLength), {}}
                                           : readFrom(rng, haps[rng() % haps.size()], readLength);
            std::vector<uint8_t> q;
            for (size_t k = 0; k < r.bases.size(); ++k)
                q.push_back(static_cast<uint8_t>(20 + rng() % 21));
            // Qualities range from 20 to 40.
            reads.push_back(std::make_unique<TestRead>(r.bases, q));
        }
        for (auto& r : reads)
            clips.push_back(wholeClip(r.get()));
        for (size_t i = 0; i < haps.size(); ++i)
            alleles.push_back({bytes(haps[i]), static_cast<int32_t>(haps[i].size()), i == 0});
    }
    // One zero per read and candidate, a value that a computed cell is not expected to have.
    std::vector<double> emptyMatrix() const { return std::vector<double>(clips.size() * alleles.size(), 0); }
};

// The scorer's procedure, written out with engines made here.
std::vector<double> expected(const std::string& name, const Batch& b, const PairHMM::Model& model)
{
    auto primary = PairHMM::makeEngine(name);
    // Names starting with f are single precision; the fallback is the same engine with d in front,
    // so frhsse falls back to drhsse. Double engines get none.
    auto fallback = name[0] == 'f' ? PairHMM::makeEngine("d" + name.substr(1)) : nullptr;
    std::vector<size_t> order(b.alleles.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    // Sorts indices rather than the candidates, so that scoring follows byte order while results
    // still land in the column of the original position.
    std::sort(order.begin(), order.end(), [&](size_t x, size_t y) { return b.haps[x] < b.haps[y]; });
    int maxR = 0, maxH = 0;
    for (const auto& c : b.clips)
        maxR = std::max(maxR, c.qstop - c.qstart);
    for (const auto& a : b.alleles)
        maxH = std::max(maxH, a.length);
    std::vector<double> m = b.emptyMatrix();
    // One init with the longest read and the longest candidate covers the whole batch; after that
    // each read is prepared once, ahead of its candidates.
    primary->init(maxR, maxH, model.workSize(maxR));
    for (size_t r = 0; r < b.clips.size(); ++r) {
        const ReadClip& clip = b.clips[r];
        const int R = clip.qstop - clip.qstart;
        const uint8_t* bases = reinterpret_cast<const uint8_t*>(clip.read->bases());
        model.prepareRead(clip, *primary, false);
        for (size_t a : order) {
            double v = primary->computeLikelihood(R, bases, b.alleles[a].length, b.alleles[a].bases, false);
            // An underflow to -inf also falls below the limit and is recomputed.
            if (v < -64.12 && fallback) {
                // The fallback is set up anew for each recomputed cell, so nothing carries over
                // from the cell before.
                fallback->init(maxR, maxH, model.workSize(maxR));
                model.prepareRead(clip, *fallback, false);
                v = fallback->computeLikelihood(R, bases, b.alleles[a].length, b.alleles[a].bases, false);
            }
            m[r * b.alleles.size() + a] = v;
        }
        // Runs after the whole row is filled, since it works from the best values in it. Column 0
        // is the reference, as Batch marks it.
        model.finishRow(clip, &m[r * b.alleles.size()], static_cast<int32_t>(b.alleles.size()), 0);
    }
    return m;
}

// Comparing bytes is stricter than == for zeros of different sign, and it lets equal NaN patterns
// match, which == would not.
bool sameCells(const std::vector<double>& x, const std::vector<double>& y)
{
    return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size() * sizeof(double)) == 0;
}

// Keeps rows as computed, so that the recomputed cells show.
const std::map<std::string, double> kRaw = {{"log10MismapRate", -1e9}, {"filterPoorlyModeledRead", 0}};

bool runnable(const char* name)
{
    const auto& names = runnableEngines(name[0]);
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The batch's cells as the scorer computes them, raw, on a new thread whose
// engines follow phmm = name.
std::vector<double> rawCellsOnThread(const char* name, const Batch& b)
{
    // Built while phmm is still unset; the engine is picked later, on the thread that scores.
    PairHMM hmm(0);
    // kRaw uses -1e9 to push the floor out of reach because the model refuses -infinity for
    // log10MismapRate.
    EXPECT_TRUE(hmm.setParams(kRaw));
    std::vector<double> got = b.emptyMatrix();
    onNewThread(name, [&] {
        hmm.computeLikelihoods(b.clips, b.alleles, got.data(), 0, static_cast<uint32_t>(b.clips.size()), 0);
    });
    return got;
}

std::vector<double> rawExpected(const std::string& name, const Batch& b)
{
    HaploModel model(0);
    EXPECT_TRUE(model.setParams(kRaw));
    return expected(name, b, model);
}

TEST(PairHMM, MakesEveryNamedEngine)
{
    const std::vector<std::pair<std::string, const std::type_info*>> table = {
        {"drh", &typeid(EngineRH<double>)},      {"frh", &typeid(EngineRH<float>)},
        {"dhr", &typeid(EngineHR<double>)},      {"fhr", &typeid(EngineHR<float>)},
        {"drhsse", &typeid(EngineRHSSE<double>)}, {"frhsse", &typeid(EngineRHSSE<float>)},
        {"dhrsse", &typeid(EngineHRSSE<double>)}, {"fhrsse", &typeid(EngineHRSSE<float>)},
        {"drhavx", &typeid(EngineRHAVX<double>)}, {"frhavx", &typeid(EngineRHAVX<float>)},
        {"dhravx", &typeid(EngineHRAVX<double>)}, {"fhravx", &typeid(EngineHRAVX<float>)},
    };
    // Comparing the sizes makes an engine added to the list fail here until the table knows it
    // too.
    ASSERT_EQ(PairHMM::engineNames().size(), table.size());
    for (const auto& [name, type] : table) {
        // Making a vector engine throws when the processor lacks its instructions, so such names
        // are left out.
        if ((name.find("sse") != std::string::npos && !cpuHasSSE41()) ||
            (name.find("avx") != std::string::npos && !cpuHasAVX()))
            continue;
        const auto engine = PairHMM::makeEngine(name);
        ASSERT_NE(engine, nullptr) << name;
        // typeid on a reference to a polymorphic object gives the dynamic type; on the pointer it
        // would give the static one.
        const auto& made = *engine;
        EXPECT_EQ(typeid(made), *type) << name;
    }
    // Names must match exactly, including case and trailing blanks. A miss gives a null pointer,
    // not an exception.
    EXPECT_EQ(PairHMM::makeEngine("FHRAVX"), nullptr);
    EXPECT_EQ(PairHMM::makeEngine("dhravx "), nullptr);
}

TEST(PairHMM, DefaultEngineFollowsTheProcessor)
{
    // Restores the features in a destructor so that later tests see the real processor however
    // this one ends.
    struct Unhide {
        ~Unhide() { cpuHideFeatures(0); }
    } unhide;
    if (cpuHasAVX()) {
        EXPECT_STREQ(PairHMM::defaultEngineName(), "fhravx");
    }
    // The preference goes from AVX to SSE4.1 to scalar. Note that the loop order changes along the
    // way: fhravx is candidate-outer, frhsse and frh are read-outer.
    cpuHideFeatures(CPU_FEATURE_AVX);
    if (cpuHasSSE41()) {
        EXPECT_STREQ(PairHMM::defaultEngineName(), "frhsse");
    }
    cpuHideFeatures(CPU_FEATURE_AVX | CPU_FEATURE_SSE41);
    EXPECT_STREQ(PairHMM::defaultEngineName(), "frh");
}

// Float engines recompute cells below -64.12 in double precision (the long
// unrelated read gives -inf in single precision); double engines store what
// they compute. Read-outer and candidate-outer engines agree exactly.
TEST(PairHMM, EngineChoiceAndDoubleFallback)
{
    // Five reads of 150 bases from the family and an unrelated one of 300, whose cells make up the
    // last row.
    const Batch b(3, 6, 150, 300);
    for (const char* name : {"frh", "drh", "fhr", "dhr", "frhsse", "fhravx", "drhavx"}) {
        if (!runnable(name))
            continue;
        SCOPED_TRACE(name);
        const std::vector<double> got = rawCellsOnThread(name, b);
        EXPECT_TRUE(sameCells(got, rawExpected(name, b)));
        // The last cell belongs to the unrelated read. A finite value below the limit shows that
        // the double-precision result was stored.
        const double unrelated = got.back();
        EXPECT_TRUE(std::isfinite(unrelated) && unrelated < -64.12) << unrelated;
    }
    // Without the fallback the single-precision cell stays as it came.
    auto frh = PairHMM::makeEngine("frh");
    HaploModel model(0);
    frh->init(300, 210, model.workSize(300));
    // Calls the engine directly, without the scorer around it, on the unrelated read.
    model.prepareRead(b.clips.back(), *frh, false);
    EXPECT_EQ(frh->computeLikelihood(300, reinterpret_cast<const uint8_t*>(b.reads.back()->bases()),
                                     b.alleles[0].length, b.alleles[0].bases, false),
              -std::numeric_limits<double>::infinity());
}

// A clip far longer than the candidates (a long read over a kilobase
// insertion) is scored by the scalar engine of the vector engine's kind,
// whose matrices hold R x H cells rather than (R + H) x R: the cells are
// the scalar engine's.
TEST(PairHMM, LongClipAgainstShortCandidatesScoresAsTheScalarEngine)
{
    // The last read has 3000 bases. Against a candidate of, say, 200, R x H is 600,000 cells,
    // while (R + H) x R would be 9,600,000.
    const Batch b(11, 3, 150, 3000);
    for (const char* name : {"fhravx", "drhavx", "frhsse"}) {
        if (!runnable(name))
            continue;
        SCOPED_TRACE(name);
        // The first three letters name the scalar engine, so fhravx is compared with fhr. The
        // whole matrix must match, the two shorter reads included.
        EXPECT_TRUE(sameCells(rawCellsOnThread(name, b), rawExpected(std::string(name, 3), b)));
    }
}

// An engine name no thread could use stops the set-up.
TEST(PairHMM, UnknownEngineNameIsRejectedAtConstruction)
{
    // Set directly rather than through onNewThread because here the constructor itself has to see
    // the name.
    setenv("phmm", "avx", 1);
    try {
        PairHMM hmm(0);
        ADD_FAILURE();
    } catch (const InvalidArgument& e) {
        EXPECT_STREQ(e.what(), "PairHMM: unknown engine \"avx\" in the environment variable phmm; the "
                               "engines are drh frh dhr fhr drhsse frhsse dhrsse fhrsse drhavx frhavx "
                               "dhravx fhravx");
    }
    // The constructor with two numbers makes the same check, and the last line shows that the
    // variable is read again at each construction.
    EXPECT_THROW(PairHMM(45, 10), InvalidArgument);
    unsetenv("phmm");
    EXPECT_NO_THROW(PairHMM(45, 10));
}

// A vector engine the processor lacks fails each call until it can be made.
TEST(PairHMM, MissingInstructionSetFailsTheCall)
{
    if (!cpuHasAVX())
        GTEST_SKIP() << "no AVX";
    struct Unhide {
        ~Unhide() { cpuHideFeatures(0); }
    } unhide;
    const Batch b(4, 2, 30);
    const PairHMM hmm(0);
    std::vector<double> got = b.emptyMatrix();
    onNewThread("fhravx", [&] {
        // Hidden before the thread's first call, which is when its engine would be made.
        cpuHideFeatures(CPU_FEATURE_AVX);
        // Tries twice so that a first failure cannot leave a half-made engine behind that the
        // second call would use.
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                hmm.computeLikelihoods(b.clips, b.alleles, got.data(), 0, 2, 0);
                ADD_FAILURE();
            } catch (const RuntimeError& e) {
                EXPECT_STREQ(e.what(), "AVX instructions are not supported");
            }
        }
        // The calls failed before writing a cell; once the features are back, the same thread and
        // scorer succeed.
        EXPECT_TRUE(sameCells(got, b.emptyMatrix()));
        cpuHideFeatures(0);
        hmm.computeLikelihoods(b.clips, b.alleles, got.data(), 0, 2, 0);
    });
    EXPECT_NE(got[0], 0.0);
}

// Each thread scores its own rows with its own engines: eight threads on
// disjoint ranges fill the matrix one thread fills.
TEST(PairHMM, ThreadsOnDisjointRangesGiveTheSameMatrix)
{
    const Batch b(5, 40, 101);
    const PairHMM hmm(3);
    std::vector<double> one = b.emptyMatrix(), many = b.emptyMatrix();
    onNewThread(nullptr, [&] {
        hmm.computeLikelihoods(b.clips, b.alleles, one.data(), 0, 40, 0);
    });
    thread_coop pool;
    for (int i = 0; i < 8; ++i)
        pool.addThread();
    std::vector<std::future<void>> jobs;
    // Fourteen jobs of three rows for eight threads, so a thread may take several. The last starts
    // at row 39 and min cuts its end from 42 to 40.
    for (uint32_t first = 0; first < 40; first += 3)
        jobs.push_back(pool.submit([&, first] {
            hmm.computeLikelihoods(b.clips, b.alleles, many.data(), first, std::min(first + 3, 40u), 0);
        }));
    // The jobs refer to local variables, so they must be finished before the matrices are compared
    // or go out of scope.
    pool.wait(jobs);
    pool.shutdown();
    EXPECT_TRUE(sameCells(one, many));
}

TEST(PairHMM, RowsOutsideTheRangeOrStartingWithNaNStayAsTheyAre)
{
    const Batch b(6, 4, 40);
    const PairHMM hmm(0);
    const size_t n = b.alleles.size();
    std::vector<double> m(b.clips.size() * n, 7.0);
    // The 7.0 elsewhere marks cells as untouched. The negative sign lets the last check tell this
    // NaN from the positive one finishRow writes for a rejected read.
    m[2 * n] = -kNaN; // excluded by the caller
    onNewThread(nullptr, [&] {
        // First and last are equal, so the range is empty and no cell may change.
        hmm.computeLikelihoods(b.clips, b.alleles, m.data(), 2, 2, 0);
        EXPECT_TRUE(std::all_of(m.begin() + 1, m.end(), [](double v) { return v == 7.0 || std::isnan(v); }));
        testing::internal::CaptureStderr();
        hmm.computeLikelihoods(b.clips, b.alleles, m.data(), 1, 3, -1);
        // The reads in a batch share the name read1, so the number of times it occurs is the
        // number of reads dumped. First and last occurrence being the same means exactly one.
        const std::string err = testing::internal::GetCapturedStderr();
        // Read 1 is dumped, read 2 is not even prepared.
        EXPECT_NE(err.find("read1\t"), std::string::npos);
        EXPECT_EQ(err.find("read1\t"), err.rfind("read1\t"));
    });
    // Rows 0 and 3 lie outside the range and keep their 7.0, row 1 is scored, and row 2 is in the
    // range but skipped, so the cells after its NaN stay as well.
    for (size_t i = 0; i < n; ++i) {
        EXPECT_EQ(m[i], 7.0);
        EXPECT_NE(m[n + i], 7.0);
        if (i > 0) {
            EXPECT_EQ(m[2 * n + i], 7.0);
        }
        EXPECT_EQ(m[3 * n + i], 7.0);
    }
    EXPECT_TRUE(std::isnan(m[2 * n]) && std::signbit(m[2 * n]));
}

// debug = v prints the candidate line of cell v only, but the read's dump
// and the engine lines for every candidate of its row.
TEST(PairHMM, DebugSelectsACell)
{
    const Batch b(7, 2, 12);
    const PairHMM hmm(0);
    std::vector<double> m = b.emptyMatrix();
    std::string err;
    // A double engine has no fallback, so a cell is computed once and the number of sum lines can
    // be checked exactly.
    onNewThread("drh", [&] {
        testing::internal::CaptureStderr();
        hmm.computeLikelihoods(b.clips, b.alleles, m.data(), 0, 2, 1);
        err = testing::internal::GetCapturedStderr();
    });
    // Cell 1 is the reference's, so one REF line with the first candidate appears and no HAP line.
    const size_t ref = err.find("REF\t" + b.haps[0] + "\n");
    EXPECT_NE(ref, std::string::npos);
    EXPECT_EQ(err.find("REF\t", ref + 1), std::string::npos);
    EXPECT_EQ(err.find("HAP\t"), std::string::npos);
    size_t dumps = 0, sums = 0;
    // Stepping at forward by one moves past the hit; without it find would return the same place
    // for ever.
    for (size_t at = 0; (at = err.find("read1\t", at)) != std::string::npos; ++at)
        ++dumps;
    for (size_t at = 0; (at = err.find("sum = ", at)) != std::string::npos; ++at)
        ++sums;
    EXPECT_EQ(dumps, 1u);
    EXPECT_EQ(sums, b.alleles.size());
}

// The candidates are scored in byte order whatever their order in the
// vector; two scorers share the thread's engines.
TEST(PairHMM, CandidateOrderAndSharedEngines)
{
    const Batch b(8, 5, 60);
    PairHMM germline(0), hostile(1);
    ASSERT_TRUE(germline.setParams(kRaw));
    // The same arguments give the same data in an object of its own, whose alleles can then be
    // reversed without touching b.
    Batch reversed(8, 5, 60);
    std::reverse(reversed.alleles.begin(), reversed.alleles.end());
    const size_t n = b.alleles.size();
    std::vector<double> alone = b.emptyMatrix(), other = b.emptyMatrix(), mixed = b.emptyMatrix(),
                        hostileMixed = b.emptyMatrix(), flipped = b.emptyMatrix();
    onNewThread(nullptr, [&] { germline.computeLikelihoods(b.clips, b.alleles, alone.data(), 0, 5, 0); });
    onNewThread(nullptr, [&] { hostile.computeLikelihoods(b.clips, b.alleles, other.data(), 0, 5, 0); });
    onNewThread(nullptr, [&] {
        // The two scorers take turns row by row on one thread, so settings left behind by either
        // would show up in the other's cells.
        for (uint32_t r = 0; r < 5; ++r) {
            hostile.computeLikelihoods(b.clips, b.alleles, hostileMixed.data(), r, r + 1, 0);
            germline.computeLikelihoods(b.clips, b.alleles, mixed.data(), r, r + 1, 0);
        }
        germline.computeLikelihoods(reversed.clips, reversed.alleles, flipped.data(), 0, 5, 0);
    });
    EXPECT_TRUE(sameCells(alone, mixed));
    EXPECT_TRUE(sameCells(other, hostileMixed));
    // Column a of the reversed batch is column n - 1 - a of the original one.
    for (size_t r = 0; r < 5; ++r)
        for (size_t a = 0; a < n; ++a)
            EXPECT_EQ(flipped[r * n + a], alone[r * n + (n - 1 - a)]);
}

// A scorer's results never depend on what the thread's engines computed
// before: another scorer's batches of other shapes, then the batch itself.
TEST(PairHMM, ResultsDoNotDependOnEarlierCalls)
{
    const Batch target(21, 12, 90);
    std::vector<std::string> names = {"drh", "frh", "dhr", "fhr"};
    // Vector engines join when the processor has them; otherwise the scoring calls would throw.
    if (cpuHasSSE41())
        names.insert(names.end(), {"drhsse", "frhsse", "dhrsse", "fhrsse"});
    if (cpuHasAVX())
        names.insert(names.end(), {"drhavx", "frhavx", "dhravx", "fhravx"});
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        // The reference run: the target batch scored on a fresh thread that has computed nothing
        // else.
        PairHMM tumorNormal(1, PairHMM::NormalSample{1});
        std::vector<double> alone = target.emptyMatrix();
        onNewThread(name.c_str(), [&] {
            tumorNormal.computeLikelihoods(target.clips, target.alleles, alone.data(), 0, 12, 0);
        });
        for (uint32_t seed = 1; seed <= 6; ++seed) {
            SCOPED_TRACE(seed);
            // The shapes vary around the target's 12 reads of 90 bases: seed 1 gives 4 reads of 65
            // with a last one of 120, seed 4 gives 7 reads of 40 with a last one equally long.
            const Batch other(100 + seed, 3 + static_cast<int>(seed), 40 + 25 * static_cast<int>(seed % 4),
                              seed % 2 ? 120 : 0);
            PairHMM earlier(static_cast<int32_t>(seed % 4), PairHMM::NormalSample{0});
            std::vector<double> scratch = other.emptyMatrix(), after = target.emptyMatrix();
            onNewThread(name.c_str(), [&] {
                earlier.computeLikelihoods(other.clips, other.alleles, scratch.data(), 0,
                                           static_cast<uint32_t>(other.clips.size()), 0);
                // A new scorer on the same thread finds engines already used by the earlier one,
                // with other lengths and settings, and must still give the same bits.
                PairHMM second(1, PairHMM::NormalSample{1});
                second.computeLikelihoods(target.clips, target.alleles, after.data(), 0, 12, 0);
            });
            EXPECT_TRUE(sameCells(alone, after));
        }
    }
}

} // namespace
