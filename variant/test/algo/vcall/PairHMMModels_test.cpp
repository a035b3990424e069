/*
 * Checks the qualities a likelihood model hands to an engine and the changes it makes to a
 * finished row of likelihoods. A test builds a read, wraps it in a ReadClip and passes it to
 * prepared(), which lets the model prepare the clip on a recording engine and returns what arrived
 * for each position. Expected values are written out as numbers or recomputed from a definition.
 * Rows go straight to finishRow without an engine, and rejected parameters are checked by the text
 * they leave on stderr.
 */
#include "algo/vcall/PairHMMModels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "algo/vcall/IndelQualModel.h"
#include "phmm_fixture.h"
#include "readdata/BamHeader.h"
#include "readdata/bam_record_builder.h"

namespace {

using namespace phmmfix;

// Keeps what the model passes for each read position.
class RecordingEngine : public PairHMM::Engine {
public:
    // The bytes are widened to int so that columns compare with plain vector<int> literals and
    // failures print as numbers, not characters.
    struct Position {
        int base, ins, del, gcp;
        bool operator==(const Position&) const = default;
    };
    void setReadPosition(int32_t readLength, int32_t position, uint8_t baseQual, uint8_t insQual,
                         uint8_t delQual, uint8_t gapContinuationQual) override
    {
        // Position 0 starts a new read, so one engine can serve several reads in turn. From there
        // the model must count up without gaps or repeats: the index passed in has to equal the
        // number of positions already kept.
        if (position == 0)
            positions.clear();
        EXPECT_EQ(position, static_cast<int>(positions.size()));
        length = readLength;
        positions.push_back({baseQual, insQual, delQual, gapContinuationQual});
    }
    double computeLikelihood(int32_t, const uint8_t*, int32_t, const uint8_t*, bool) override
    {
        return 0;
    }
    // Takes a pointer to member, so &Position::ins yields the insertion qualities in read order,
    // ready to compare with a vector.
    std::vector<int> column(int Position::*field) const
    {
        std::vector<int> out;
        for (const Position& p : positions)
            out.push_back(p.*field);
        return out;
    }

    int length = 0;
    std::vector<Position> positions;
};

// Runs init before prepareRead, with the work size asked from the same model for the clip's
// length. The candidate length of 10 is arbitrary, as no candidate is scored. The positions are
// returned by value because the engine dies with the call.
std::vector<RecordingEngine::Position> prepared(const PairHMM::Model& model, ReadClip clip,
                                                bool debug = false)
{
    RecordingEngine engine;
    engine.init(clip.qstop - clip.qstart, 10, model.workSize(clip.qstop - clip.qstart));
    model.prepareRead(clip, engine, debug);
    EXPECT_EQ(engine.length, clip.qstop - clip.qstart);
    return engine.positions;
}

// Returns everything written to stderr during setParams, so an empty string means that nothing was
// reported. The result of setParams itself comes back through ok.
std::string setParamsMessages(PairHMM::Model& model, const std::map<std::string, double>& params,
                              bool* ok)
{
    testing::internal::CaptureStderr();
    *ok = model.setParams(params);
    return testing::internal::GetCapturedStderr();
}

TEST(HaploModel, DefaultsWithoutIndelQualities)
{
    TestRead read("ACGTACGTAC", {40, 17, 18, 30, 40, 40, 40, 40, 2, 40}, 30);
    const HaploModel model(0);
    RecordingEngine rec;
    // The engine inside prepared() is gone by now; its positions go into a fresh one to make
    // column() available.
    rec.positions = prepared(model, wholeClip(&read));
    ASSERT_EQ(rec.positions.size(), 10u);
    for (const auto& pos : rec.positions) {
        EXPECT_EQ(pos.ins, 45);
        EXPECT_EQ(pos.del, 45);
        EXPECT_EQ(pos.gcp, 10);
    }
    // Capped at the mapping quality; below the threshold of 18, 6.
    EXPECT_EQ(rec.column(&RecordingEngine::Position::base),
              (std::vector<int>{30, 6, 18, 30, 30, 30, 30, 30, 6, 30}));
}

TEST(HaploModel, QualityCapsAndFloors)
{
    // Base quality 40 with mapping quality 20 shows which cap acts: 20 by default, but 40 once
    // mapQualCap is 60, which then stands in for the mapping quality. A baseQualThresh of 41 lies
    // above all the bases, so they drop to 6.
    TestRead read("ACGTACGT", flatQuals(8, 40), 20);
    read.bi_ = "!%&'5?IS";  // 0 4 5 6 20 30 40 50
    read.bd_ = "IIIIIIII";
    // 10 - 33 is -23, which modulo 128 is 105. That value passes the default cap and is cut to 35
    // when delQualCap is 35.
    read.bd_[2] = 10;        // below 33: taken modulo 128, never outside the table
    const struct {
        std::map<std::string, double> params;
        std::vector<int> base, ins, del;
    } cases[] = {
        {{}, {20, 20, 20, 20, 20, 20, 20, 20}, {6, 6, 6, 6, 20, 30, 40, 50}, {40, 40, 105, 40, 40, 40, 40, 40}},
        {{{"insQualCap", 30}, {"delQualCap", 35}, {"mapQualCap", 60}},
         {40, 40, 40, 40, 40, 40, 40, 40}, {6, 6, 6, 6, 20, 30, 30, 30}, {35, 35, 35, 35, 35, 35, 35, 35}},
        {{{"baseQualThresh", 41}, {"constantGCP", 200}}, {6, 6, 6, 6, 6, 6, 6, 6}, {6, 6, 6, 6, 20, 30, 40, 50},
         {40, 40, 105, 40, 40, 40, 40, 40}},
    };
    for (const auto& c : cases) {
        // setParams changes the model's fields, so a model shared between cases would carry one
        // case's caps into the next.
        HaploModel model(0);
        EXPECT_TRUE(model.setParams(c.params));
        RecordingEngine rec;
        rec.positions = prepared(model, wholeClip(&read));
        EXPECT_EQ(rec.column(&RecordingEngine::Position::base), c.base);
        EXPECT_EQ(rec.column(&RecordingEngine::Position::ins), c.ins);
        EXPECT_EQ(rec.column(&RecordingEngine::Position::del), c.del);
        // The engine receives the value modulo 128: a constantGCP of 200 arrives as 72, the
        // default of 10 unchanged.
        EXPECT_EQ(rec.positions[0].gcp, model.constantGCP % 128);
    }
}

// What the PCR indel model is asked at each position: the tandem repeat
// right after it.
class RecordingPcrModel : public IndelQualModel {
public:
    struct Call {
        std::string unit;
        int count;
        bool operator==(const Call&) const = default;
    };
    void adjust(const uint8_t* unit, int32_t length, int32_t count, uint8_t& ins,
                uint8_t& del) const override
    {
        calls.push_back({std::string(reinterpret_cast<const char*>(unit), static_cast<size_t>(length)), count});
        // Writing the count into both qualities makes visible what the model does with the result
        // afterwards, such as applying its floor.
        ins = del = static_cast<uint8_t>(count);
    }
    // Mutable because adjust is const in the base class, yet has to record.
    mutable std::vector<Call> calls;
};

TEST(HaploModel, PcrModelSeesTheFollowingRepeat)
{
    TestRead read("ACACACGT", flatQuals(8, 30));
    HaploModel model(0);
    auto* rec = new RecordingPcrModel;
    // The model's smart pointer takes ownership; the raw pointer kept here is good for as long as
    // the model holds this object.
    model.pcrModel.reset(rec);
    const auto p = prepared(model, wholeClip(&read));
    // After position 1 the unit AC repeats twice forward and once backward.
    const std::vector<RecordingPcrModel::Call> want = {
        {"CA", 2}, {"AC", 3}, {"C", 1}, {"A", 1}, {"C", 1}, {"G", 1}, {"T", 1}};
    EXPECT_EQ(rec->calls, want);
    // The last position is never adjusted; the floor of 6 still applies.
    EXPECT_EQ(p.back().ins, 45);
    // The recorder set 2, the count for CA, and the floor raised it to 6.
    EXPECT_EQ(p[0].ins, 6);

    // Calls pile up from read to read, so they are cleared first. A single base has nothing after
    // it, hence no call is expected.
    rec->calls.clear();
    TestRead one("A", flatQuals(1, 30));
    prepared(model, wholeClip(&one));
    EXPECT_TRUE(rec->calls.empty());
}

// The repeat after i by its definition: every unit length up to 8 tried in
// turn, copies counted by comparing whole units.
RecordingPcrModel::Call repeatAfter(const std::string& b, int i)
{
    const int n = static_cast<int>(b.size());
    // A unit has to fit into the n - 1 - i bases after i. Callers keep i below n - 1, so at least
    // one base is there.
    const int maxL = std::min(8, n - 1 - i);
    const std::string unitAt = b.substr(static_cast<size_t>(i) + 1);
    // The result when no unit repeats: the next base alone, with one copy.
    int L = 1, forward = 1;
    // Stops at the first length with two or more copies, so the shortest unit wins: AAAA is four
    // times A, not twice AA.
    for (int l = 1; l <= maxL && forward == 1; ++l) {
        int copies = 1;
        // The test p + l <= n comes first, so a copy cut off by the end of the read is not counted
        // and compare stays within the string.
        for (int p = i + 1 + l; p + l <= n && b.compare(static_cast<size_t>(p), static_cast<size_t>(l), unitAt, 0, static_cast<size_t>(l)) == 0; p += l)
            ++copies;
        if (copies >= 2) {
            L = l;
            forward = copies;
        }
    }
    // Counts copies that end exactly at i and run back from there. In CAAAG with i = 1 the unit A
    // has two copies ahead and one at position 1, then meets the C: three in all.
    int backward = 0;
    for (int s = i - L + 1; s >= 0 && b.compare(static_cast<size_t>(s), static_cast<size_t>(L), unitAt, 0, static_cast<size_t>(L)) == 0; s -= L)
        ++backward;
    return {unitAt.substr(0, static_cast<size_t>(L)), forward + backward};
}

TEST(HaploModel, PcrModelRepeatsFollowTheirDefinition)
{
    // A fixed seed makes a failing trial repeat on the next run.
    unsigned seed = 11;
    // Steps a linear congruential generator, whose unsigned overflow is well defined, then takes
    // bits 16 to 30, because the low bits of such a generator have short periods.
    auto next = [&]() { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
    HaploModel model(0);
    auto* rec = new RecordingPcrModel;
    model.pcrModel.reset(rec);
    for (int trial = 0; trial < 300; trial++) {
        // Short alphabets and pasted units make repeats of every length.
        const int alphabet = 1 + static_cast<int>(next() % 4);
        std::string bases;
        // Lengths run from 1 to 90; at length 1 the list of expected calls stays empty.
        const size_t n = 1 + next() % 90;
        while (bases.size() < n) {
            std::string unit;
            for (unsigned k = 1 + next() % 8; k > 0; k--)
                unit += "ACGT"[next() % alphabet];
            for (unsigned c = 1 + next() % 4; c > 0; c--)
                bases += unit;
        }
        // The loop can overshoot n. Cutting back may leave a partial copy at the end, which must
        // not count as a repeat.
        bases.resize(n);
        TestRead read(bases, flatQuals(n, 30));
        rec->calls.clear();
        prepared(model, wholeClip(&read));
        std::vector<RecordingPcrModel::Call> want;
        for (int i = 0; i + 1 < static_cast<int>(n); i++)
            want.push_back(repeatAfter(bases, i));
        EXPECT_EQ(rec->calls, want) << bases;
    }
}

// Level 1 brings its own PCR model. Even a single copy lowers the quality from 45 to 40, while the
// last position, which has no following base, keeps 45.
TEST(HaploModel, HostileLevelCapsLongHomopolymers)
{
    TestRead read("CAAAAAAAAAAAAG", flatQuals(14, 30));
    const HaploModel model(1);
    const auto p = prepared(model, wholeClip(&read));
    EXPECT_EQ(p[0].ins, 10); // twelve As follow: capped at 10
    EXPECT_EQ(p[0].del, 10);
    EXPECT_EQ(p[12].ins, 40); // before the G: one copy
    EXPECT_EQ(p[13].ins, 45);
}

TEST(HaploModel, DebugLineShowsTheQualitiesAsObtained)
{
    TestRead read("ACGT", {10, 20, 30, 40}, 60);
    read.bi_ = "ABCD";
    // The start moves by one in the read and in the reference together. The line then shows CGT,
    // the qualities 20, 30 and 40 as 5?I, the insertion string from its second character, and N
    // for each deletion quality, as 45 + 33 is 78. The printed range starts at rstart + 1.
    ReadClip clip = wholeClip(&read);
    clip.qstart = 1;
    clip.rstart = 1001;
    const HaploModel model(0);
    testing::internal::CaptureStderr();
    prepared(model, clip, true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "read1\t1002-1004\tCGT\t5?I\tBCD\tNNN\n");
}

TEST(HaploModel, ParameterChecks)
{
    // Covers integer parameters with fractions, infinities, NaN and values out of range, and
    // real-valued ones. A value within a tiny distance of an integer passes, an unknown key is
    // ignored without a message, and maxErrorsForRead accepts NaN. 3e9 fails because it exceeds
    // the largest 32-bit integer, 2147483647.
    const struct {
        std::map<std::string, double> params;
        bool ok;
        std::string messages;
    } cases[] = {
        {{{"insQualCap", 2.5}}, false, "PairHMM param insQualCap value 2.500000 is not an integer\n"},
        {{{"mapQualCap", 256}}, false, "PairHMM param mapQualCap value 256.000000 is out of range\n"},
        {{{"mapQualCap", -1}}, false, "PairHMM param mapQualCap value -1.000000 is out of range\n"},
        {{{"constantGCP", 10.0000000001}}, true, ""},
        {{{"log10MismapRate", -4.25}, {"noSuchKey", 1}}, true, ""},
        {{{"log10MismapRate", -INFINITY}}, false, "PairHMM param log10MismapRate value -inf is out of range\n"},
        {{{"maxErrorsForRead", NAN}}, true, ""},
        {{{"useSymmetricalCap", 3e9}}, false,
         "PairHMM param useSymmetricalCap value 3000000000.000000 is out of range\n"},
        {{{"baseQualThresh", INFINITY}}, false, "PairHMM param baseQualThresh value inf is out of range\n"},
        // NaN is no integer: rejected rather than converted.
        {{{"delQualCap", NAN}}, false, "PairHMM param delQualCap value nan is not an integer\n"},
        // Every key is checked, in the model's order, and the good ones apply.
        {{{"useSymmetricalCap", 0.5}, {"insQualCap", 300}, {"delQualCap", 30}}, false,
         "PairHMM param insQualCap value 300.000000 is out of range\n"
         "PairHMM param useSymmetricalCap value 0.500000 is not an integer\n"},
    };
    for (const auto& c : cases) {
        HaploModel model(0);
        bool ok;
        EXPECT_EQ(setParamsMessages(model, c.params, &ok), c.messages);
        EXPECT_EQ(ok, c.ok);
    }
    // Repeats the last case to look at the fields: although the call fails, delQualCap has taken
    // its 30, while the refused 300 and 0.5 do not show up in theirs.
    HaploModel model(0);
    bool ok;
    setParamsMessages(model, {{"useSymmetricalCap", 0.5}, {"insQualCap", 300}, {"delQualCap", 30}}, &ok);
    EXPECT_EQ(model.insQualCap, 255);
    EXPECT_EQ(model.delQualCap, 30);
    EXPECT_EQ(model.useSymmetricalCap, 0);
}

TEST(HaploModel, FinishRow)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The length of 100 matters: it makes the error allowance ceil(100 * 0.02) = 2.
    TestRead read(std::string(100, 'A'), flatQuals(100, 30));
    const ReadClip clip = wholeClip(&read);
    const struct {
        std::map<std::string, double> params;
        std::vector<double> row;
        // Index of the reference in the row, or -1 when it has none.
        int ref;
        std::vector<double> want; // NaN in want[0]: rejected
    } cases[] = {
        // Raised to the best non-reference value plus log10MismapRate.
        {{}, {-20, -2, -20}, 0, {-6.5, -2, -6.5}},
        {{}, {-1, -2, -20}, 0, {-1, -2, -6.5}},
        {{{"useSymmetricalCap", 1}}, {-1, -2, -20}, 0, {-1, -2, -5.5}},
        // A lone reference candidate raises nothing.
        {{}, {-3}, 0, {-3}},
        {{}, {-7, -9}, -1, {-7, -9}},
        // Best -8.5 < min(ceil(100 * 0.02), 2) * -4 = -8: poorly modelled.
        {{}, {-8.5, -9}, -1, {nan, -9}},
        {{}, {-8, -9}, -1, {-8, -9}},
        // The reference counts for the test after the floor.
        {{}, {-3, -9}, 0, {-3, -9}},
        {{{"filterPoorlyModeledRead", 0}}, {-8.5, -9}, -1, {-8.5, -9}},
        // NaN cells are neither the best nor raised.
        {{}, {-2, nan, -20}, -1, {-2, nan, -6.5}},
    };
    for (const auto& c : cases) {
        HaploModel model(0);
        ASSERT_TRUE(model.setParams(c.params));
        // finishRow works in place, so it gets a copy of the constant case. The default
        // log10MismapRate of -4.5 explains the floors: a best non-reference value of -2 gives
        // -6.5. With useSymmetricalCap the reference's -1 counts as well and gives -5.5.
        std::vector<double> row = c.row;
        model.finishRow(clip, row.data(), static_cast<int32_t>(row.size()), c.ref);
        for (size_t i = 0; i < row.size(); ++i) {
            // NaN is unequal to itself, so it needs its own branch. Its sign must be positive,
            // which tells it from the negative NaN a caller may use to exclude a row.
            if (std::isnan(c.want[i]))
                EXPECT_TRUE(std::isnan(row[i]) && !std::signbit(row[i])) << i;
            else
                EXPECT_EQ(row[i], c.want[i]) << i;
        }
    }
}

// Reads of the normal sample go to the normal model, whose base qualities
// are capped at 60 rather than at the mapping quality.
class TumorNormalModelTest : public ::testing::Test {
protected:
    std::unique_ptr<BAMRead> readOfSample(int sample)
    {
        // The read gets a raw pointer to its group. Holding groups by unique_ptr keeps their
        // addresses fixed when the vector grows, and the fixture outlives the reads made in a
        // test.
        rg_.push_back(std::make_unique<ReadGroup>());
        rg_.back()->sampleIndex = sample;
        RecordFields f;
        f.cigar = "4M";
        f.seq = "ACGT";
        f.qual = "IIII";
        f.mapq = 20;
        BamPtr b = makeRecord(f);
        return std::make_unique<BAMRead>(b.get(), rg_.back().get(), 0);
    }
    std::vector<std::unique_ptr<ReadGroup>> rg_;
};

TEST_F(TumorNormalModelTest, RoutesReadsBySample)
{
    auto normal = readOfSample(1), tumor = readOfSample(0);
    const TumorNormalModel model(0, 1);
    EXPECT_EQ(prepared(model, wholeClip(normal.get()))[0].base, 40);
    EXPECT_EQ(prepared(model, wholeClip(tumor.get()))[0].base, 20);
    // With -1 as the normal sample, the read of sample 1 goes to the tumor model too and is capped
    // at 20.
    const TumorNormalModel none(0, -1);
    EXPECT_EQ(prepared(none, wholeClip(normal.get()))[0].base, 20);
}

TEST_F(TumorNormalModelTest, PrefixedParameters)
{
    TumorNormalModel model(0, 1);
    // An unprefixed key reaches both models. Keys apply in map order, and insQualCap sorts before
    // tumor:insQualCap, so the tumor model ends at 30 and the normal one at 40.
    EXPECT_TRUE(model.setParams({{"tumor:insQualCap", 30}, {"insQualCap", 40}}));
    EXPECT_EQ(model.tumor.insQualCap, 30);
    EXPECT_EQ(model.normal.insQualCap, 40);
    EXPECT_EQ(model.normal.mapQualCap, 60);
    // The unprefixed key sorts after the prefixed one and wins.
    EXPECT_TRUE(model.setParams({{"useSymmetricalCap", 1}, {"tumor:useSymmetricalCap", 0}}));
    EXPECT_EQ(model.tumor.useSymmetricalCap, 1);
    EXPECT_EQ(model.normal.useSymmetricalCap, 1);
    // A tumor failure leaves the normal map unapplied.
    bool ok;
    // The message names the key without its prefix.
    EXPECT_EQ(setParamsMessages(model, {{"tumor:delQualCap", 999}, {"normal:delQualCap", 20}}, &ok),
              "PairHMM param delQualCap value 999.000000 is out of range\n");
    EXPECT_FALSE(ok);
    EXPECT_EQ(model.normal.delQualCap, 255);
}

TEST(IndelModel, HomopolymerGapOpens)
{
    // The table is indexed by run length. Lengths up to 3 keep the gap open value, and from 4 on
    // one is taken off per extra base, but not below 30: 45 gives 44 at length 4 and 30 at 18. A
    // value of 20 therefore rises to 30 for long runs.
    const struct {
        int gop;
        std::vector<int> table;
    } tables[] = {
        {45, {45, 45, 45, 45, 44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 30}},
        {20, {20, 20, 20, 20, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30}},
        {10, {10, 10, 10, 10, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30}},
    };
    for (const auto& t : tables) {
        const IndelModel model(static_cast<uint8_t>(t.gop), 10);
        EXPECT_EQ(std::vector<int>(model.runGapOpen.begin(), model.runGapOpen.end()), t.table);
    }
    // The table derives from indelGOP, so setParams has to rebuild it: entry 4 goes from 44 to 30.
    IndelModel model(45, 10);
    EXPECT_TRUE(model.setParams({{"indelGOP", 20}, {"indelGCP", 12}}));
    EXPECT_EQ(model.runGapOpen[4], 30);
    EXPECT_EQ(model.indelGCP, 12);

    TestRead read("ACCCCGT", {50, 60, 70, 80, 90, 100, 127});
    const IndelModel m45(45, 10);
    RecordingEngine rec;
    rec.positions = prepared(m45, wholeClip(&read));
    // The four Cs form a run of length 4 and take 44 at each of their positions; the single bases
    // keep 45.
    EXPECT_EQ(rec.column(&RecordingEngine::Position::ins), (std::vector<int>{45, 44, 44, 44, 44, 45, 45}));
    EXPECT_EQ(rec.column(&RecordingEngine::Position::del), rec.column(&RecordingEngine::Position::ins));
    // Base qualities as they are, with no floor or cap.
    EXPECT_EQ(rec.column(&RecordingEngine::Position::base), (std::vector<int>{50, 60, 70, 80, 90, 100, 127}));
    EXPECT_EQ(rec.positions[0].gcp, 10);

    // Insertion qualities without deletion qualities: the runs serve both.
    read.bi_ = "+++++++";
    rec.positions = prepared(m45, wholeClip(&read));
    EXPECT_EQ(rec.positions[1].ins, 44);
    // With both strings present the read's own values replace the run table: + is 10 and 5 is 20,
    // even inside the run of Cs.
    read.bd_ = "5555555";
    rec.positions = prepared(m45, wholeClip(&read));
    EXPECT_EQ(rec.positions[1].ins, 10);
    EXPECT_EQ(rec.positions[1].del, 20);

    // Rows stay as computed.
    std::vector<double> row = {-50, -1};
    // HaploModel's default floor would lift the -50 to -5.5 here.
    m45.finishRow(wholeClip(&read), row.data(), 2, 0);
    EXPECT_EQ(row, (std::vector<double>{-50, -1}));
}

} // namespace
