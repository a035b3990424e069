// From a loaded table to new qualities: covariates of a read, static
// levels, and the lookup buffers compared with the empirical estimates they
// are made of.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "algo/qcal/QCalDataUnit.h"
#include "algo/qcal/QuantizationMap.h"
#include "algo/qcal/ReadQualCal.h"
#include "base/Exception.h"
#include "qcal_fixture.h"
#include "readdata/bam_record.h"
#include "readdata/scratch.h"

namespace {

constexpr int kUnknown2 = 16; // unknown context for k = 2

std::vector<int32_t> contexts(const std::string& bases, int k, int32_t s0, int32_t n, bool reverse)
{
    std::vector<int32_t> out(bases.size());
    ReadQualCal::computeContexts(bases.data(), static_cast<int32_t>(bases.size()), k, s0, n, reverse,
                                 out.data());
    return out;
}

TEST(ReadCovariates, ContextsByStrandTailAndUnknownBases)
{
    EXPECT_EQ(contexts("ACGT", 2, 0, 4, false), (std::vector<int32_t>{kUnknown2, 4, 9, 14}));
    EXPECT_EQ(contexts("ACGT", 2, 0, 4, true), (std::vector<int32_t>{14, 9, 4, kUnknown2}));
    // A window holding a non-base has no context; the walk restarts after it.
    EXPECT_EQ(contexts("ACNGT", 2, 0, 5, false),
              (std::vector<int32_t>{kUnknown2, 4, kUnknown2, kUnknown2, 14}));
    // Fewer bases between the tails than the context needs.
    EXPECT_EQ(contexts("ACGT", 3, 1, 2, false), (std::vector<int32_t>(4, 64)));

    // Qualities 2, 2, 30, 30, 2: the range between the tails is [2, 3].
    const uint8_t q[] = {2, 2, 30, 30, 2};
    int32_t first = -1, count = -1;
    ReadQualCal::tailRange(q, 5, 2, first, count);
    EXPECT_EQ(first, 2);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(contexts("ACGTA", 2, first, count, false),
              (std::vector<int32_t>{kUnknown2, kUnknown2, kUnknown2, 2 + 3 * 4, kUnknown2}));
    const uint8_t low[] = {1, 2, 0};
    ReadQualCal::tailRange(low, 3, 2, first, count);
    EXPECT_EQ(count, 0);
}

struct CycleRun {
    std::vector<int32_t> m, id;
};

CycleRun cycles(const std::string& bases, int platform, bool second, bool reverse, int32_t n,
                int32_t minC, int32_t maxC)
{
    const std::vector<int32_t> tables = ReadQualCal::makeCycleTables(n, minC, maxC);
    CycleRun r{std::vector<int32_t>(bases.size()), std::vector<int32_t>(bases.size())};
    ReadQualCal::computeCycles(bases.data(), static_cast<int32_t>(bases.size()), platform, second,
                               reverse, n, minC, maxC, tables.data(), r.m.data(), r.id.data());
    return r;
}

// Slots as cycle values again (range [-n, n], so the slot of v is v + n).
std::vector<int32_t> values(const std::vector<int32_t>& slots, int32_t n)
{
    std::vector<int32_t> v;
    for (int32_t s : slots)
        v.push_back(s == 2 * n + 1 ? 9999 : s - n);
    return v;
}

TEST(ReadCovariates, CyclesOfDiscreteAndFlowPlatforms)
{
    const int32_t n = 20;
    // Forward first of pair, reverse, second of pair.
    EXPECT_EQ(values(cycles("ACGTA", 0, false, false, n, -n, n).m, n),
              (std::vector<int32_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(values(cycles("ACGTA", 0, false, true, n, -n, n).m, n),
              (std::vector<int32_t>{5, 4, 3, 2, 1}));
    EXPECT_EQ(values(cycles("ACGTA", 3, true, false, n, -n, n).m, n),
              (std::vector<int32_t>{-1, -2, -3, -4, -5}));
    EXPECT_EQ(values(cycles("ACGTA", 2, true, true, n, -n, n).m, n),
              (std::vector<int32_t>{-5, -4, -3, -2, -1}));
    // Indel cycles lose four bases at each end.
    EXPECT_EQ(values(cycles("ACGTACGT", 0, false, false, n, -n, n).id, n),
              std::vector<int32_t>(8, 9999));
    EXPECT_EQ(values(cycles("ACGTACGTA", 0, false, false, n, -n, n).id, n),
              (std::vector<int32_t>{9999, 9999, 9999, 9999, 5, 9999, 9999, 9999, 9999}));

    // Flow platforms: one cycle per T, A, C, G flow.
    EXPECT_EQ(values(cycles("TTACGGT", 5, false, false, n, -n, n).m, n),
              (std::vector<int32_t>{1, 1, 1, 1, 1, 1, 2}));
    EXPECT_EQ(values(cycles("TNA", 6, false, false, n, -n, n).m, n),
              (std::vector<int32_t>{1, 2, 2}));
    EXPECT_EQ(values(cycles("TTACGGT", 9, true, false, n, -n, n).id, n),
              (std::vector<int32_t>{-1, -1, -1, -1, -1, -1, -2}));
    // Bytes that are none of the four letters never stall the walk.
    const CycleRun odd = cycles("ta*=acgtN", 8, false, true, n, -n, n);
    for (int32_t s : odd.m)
        EXPECT_LE(s, 2 * n + 1);

    // No cycle in the table: every cycle takes the single slot.
    EXPECT_EQ(cycles("ACGT", 0, false, false, n, 2147483647, -2147483647).m,
              std::vector<int32_t>(4, 0));
    EXPECT_EQ(cycles("TTAG", 5, false, false, n, 2147483647, -2147483647).m,
              std::vector<int32_t>(4, 0));
}

TEST(ReadCovariates, CycleAndPlatformErrors)
{
    const std::string read(501, 'A');
    try {
        cycles(read, 0, false, false, 500, -500, 500);
        ADD_FAILURE() << "no error";
    } catch (const InvalidArgument& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Error: cycle 501 exceeding the maximum allowed: 500, "
                                              "please use the --cycle_val_max argument",
                                              0),
                  0u)
            << e.what();
    }
    for (int platform : {4, 10, -1})
        EXPECT_THROW(cycles("ACGT", platform, false, false, 500, -500, 500), InvalidArgument);
}

TEST(StaticLevels, RoundsTheMap)
{
    auto mapped = [](std::vector<int> levels, bool down) {
        QuantizationMap m;
        m.identity(256);
        QuantizationMap::applyStaticLevels(m, levels, down);
        return m.quantized;
    };
    const std::vector<uint8_t> down = mapped({30, 10, 20}, true);
    for (int q = 0; q < 256; ++q) {
        const int want = q < 6 ? q : q < 10 ? 6 : q < 20 ? 10 : q < 30 ? 20 : 30;
        EXPECT_EQ(down[static_cast<size_t>(q)], want) << q;
    }
    const std::vector<uint8_t> one = mapped({20}, false);
    for (int q = 0; q < 94; ++q)
        EXPECT_EQ(one[static_cast<size_t>(q)], q <= 5 ? q : 20) << q;
    // To the nearer level by error probability: 7 is nearer 6 than 10,
    // 9 nearer 10.
    const std::vector<uint8_t> nearest = mapped({10, 20}, false);
    EXPECT_EQ(nearest[7], 6);
    EXPECT_EQ(nearest[9], 10);
    EXPECT_EQ(nearest[12], 10);
    EXPECT_EQ(nearest[19], 20);
    EXPECT_EQ(mapped({}, false)[40], 40);
}

// A table with one read group whose M cells are a read-group cell, one
// quality cell (30), one context cell (30, "AC") and one cycle cell (30, 2).
class Lookup : public testing::Test {
protected:
    ScratchDir dir_{"qcallookup"};
    std::unique_ptr<ReadQualCal> table_;

    void loadTable(qcaltest::TableText text, double prior = -1)
    {
        const std::string path = dir_.file("t.txt");
        spit(path, text.str());
        table_ = std::make_unique<ReadQualCal>(path, false);
        table_->args.prior = prior;
        table_->load(0);
        ASSERT_EQ(table_->bindReadGroup("rg1", "ILLUMINA"), 0);
    }

    static qcaltest::TableText table()
    {
        qcaltest::TableText t;
        t.rg = {"rg1\tM\t0\t30.0000\t200000\t1000.00", "rg1\tI\t0\t45.0000\t200000\t5.00"};
        t.qs = {"rg1\t30\tM\t0\t100000\t1000.00", "rg1\t45\tI\t0\t200000\t5.00"};
        t.cov = {"rg1\t30\tAC\tContext\tM\t0\t1000\t100.00",
                 "rg1\t30\t2\tCycle\tM\t0\t100000\t1.00", "rg1\t30\t-3\tCycle\tM\t0\t10\t0.00"};
        return t;
    }

    static uint8_t v(double x) { return static_cast<uint8_t>(std::min(93.0, std::max(1.0, std::round(x)))); }

    std::string recal(const std::string& bases, std::vector<uint8_t>& quals, uint16_t flag,
                      std::string* bi = nullptr)
    {
        table_->recalibrateRead(bases.data(), static_cast<int32_t>(bases.size()), flag, quals.data(),
                                bi ? bi->data() : nullptr, nullptr, 0);
        return std::string(quals.begin(), quals.end());
    }
};

TEST_F(Lookup, EachLevelShiftsTheEstimateBelowIt)
{
    loadTable(table());
    // The estimates the buffers are made of, level by level.
    QCalDataUnit rg{30, -1, 200000, errorUnits(1000)};
    const double vRG = rg.computeEmpiricalQuality(93, 30);
    QCalDataUnit qc{30, -1, 100000, errorUnits(1000)};
    const double eQS = qc.computeEmpiricalQuality(93, (vRG - 30) + 30);
    QCalDataUnit ctx{30, -1, 1000, errorUnits(100)};
    const double eCtx = ctx.computeEmpiricalQuality(93, eQS);
    QCalDataUnit cyc{30, -1, 100000, errorUnits(1)};
    const double eCyc = cyc.computeEmpiricalQuality(93, eQS);
    ASSERT_NE(eCtx, eQS);
    ASSERT_NE(eCyc, eQS);

    // Forward first-of-pair read ACGTA, qualities 30 30 20 5 255: base 1
    // has context AC and cycle 2; base 2 has quality 20, outside the
    // table's range; base 3 is below min_qual; base 4 has no quality.
    std::vector<uint8_t> q = {30, 30, 20, 5, 255};
    recal("ACGTA", q, 0);
    EXPECT_EQ(q[0], v(eQS)) << "no context, cycle 1: the quality estimate";
    EXPECT_EQ(q[1], v((eCtx - eQS + eQS) + (eCyc - eQS))) << "context and cycle shifts add up";
    EXPECT_EQ(q[2], v(vRG));
    EXPECT_EQ(q[3], 5);
    EXPECT_EQ(q[4], v(vRG));

    // On the reverse strand base 3 (of 5) is cycle 3 and base 1 has the
    // context of the complement: no shift applies.
    std::vector<uint8_t> r = {30, 30, 30, 30, 30};
    recal("ACGTA", r, BAM_FREVERSE);
    EXPECT_EQ(r[1], v(eQS));
    // A read group the table does not bind changes nothing.
    std::vector<uint8_t> u = {30, 30};
    table_->recalibrateRead("AC", 2, 0, u.data(), nullptr, nullptr, 1);
    EXPECT_EQ(u[0], 30);
}

TEST_F(Lookup, EachQualityIsEstimatedAroundItselfMovedByTheGroupShift)
{
    // Quality 40 with 100 errors in a million is near 40, however far the
    // read group as a whole lies from it.
    qcaltest::TableText t = table();
    t.qs.push_back("rg1\t40\tM\t0\t1000000\t100.00");
    loadTable(t);
    QCalDataUnit rg{30, -1, 200000, errorUnits(1000)};
    const double eRG = rg.computeEmpiricalQuality(93, 30);
    QCalDataUnit q40{40, -1, 1000000, errorUnits(100)};
    const double e40 = q40.computeEmpiricalQuality(93, (eRG - 30) + 40);
    EXPECT_GT(e40, 35);
    std::vector<uint8_t> q = {40, 40};
    recal("AC", q, 0);
    EXPECT_EQ(q[0], v(e40));
    EXPECT_EQ(q[1], v(e40));
}

TEST_F(Lookup, IndelTextsAreCharactersAndPriorAppliesToMOnly)
{
    loadTable(table(), 25.0);
    QCalDataUnit rg{30, -1, 200000, errorUnits(1000)};
    const double vRG = rg.computeEmpiricalQuality(93, 25.0);
    std::vector<uint8_t> q = {20};
    recal("A", q, 0);
    EXPECT_EQ(q[0], v((vRG - 25.0) + 25.0));

    QCalDataUnit ins{45, -1, 200000, errorUnits(5)};
    const double vI = ins.computeEmpiricalQuality(93, 45);
    QCalDataUnit insQ{45, -1, 200000, errorUnits(5)};
    const double eI = insQ.computeEmpiricalQuality(93, vI);
    std::vector<uint8_t> q2(12, 30);
    std::string bi(12, 'N');
    bi[3] = '+'; // quality 10, outside the range
    recal("ACGTACGTACGT", q2, 0, &bi);
    EXPECT_EQ(bi[0], static_cast<char>(v(eI) + 33));
    EXPECT_EQ(bi[3], static_cast<char>(v(vI) + 33));
}

TEST_F(Lookup, StaticLevelsAndLongReads)
{
    const std::string path = dir_.file("t.txt");
    spit(path, table().str());
    ReadQualCal t(path, false);
    t.setStaticLevels({10, 20, 30});
    t.roundingDown = true;
    t.load(1);
    EXPECT_TRUE(t.lookupBuffers.empty()); // deferred until the pool is given
    t.setThreadPool(nullptr);
    ASSERT_EQ(t.bindReadGroup("rg1", "SLX"), 0);
    std::vector<uint8_t> q(10, 30);
    t.recalibrateRead("ACGTACGTAC", 10, 0, q.data(), nullptr, nullptr, 0);
    for (uint8_t x : q)
        EXPECT_TRUE(x == 10 || x == 20 || x == 30) << int(x);
    // Longer than the table's cycle limit: an error, and nothing rewritten.
    std::vector<uint8_t> longq(501, 30);
    const std::string longBases(501, 'A');
    EXPECT_THROW(t.recalibrateRead(longBases.data(), 501, 0, longq.data(), nullptr, nullptr, 0),
                 InvalidArgument);
    EXPECT_EQ(longq, std::vector<uint8_t>(501, 30));
}

TEST_F(Lookup, UnknownPlatformLeavesTheGroupUnbound)
{
    const std::string path = dir_.file("t.txt");
    spit(path, table().str());
    ReadQualCal t(path, false);
    t.load(0);
    EXPECT_EQ(t.bindReadGroup("rg1", nullptr), 0);
    EXPECT_EQ(t.bindReadGroup("rg1", "ION_TORRENT"), -1);
    EXPECT_EQ(t.bindReadGroup("rg9", "ILLUMINA"), -1);
    std::vector<uint8_t> q = {30};
    t.recalibrateRead("A", 1, 0, q.data(), nullptr, nullptr, 0);
    EXPECT_EQ(q[0], 30);
}

} // namespace
