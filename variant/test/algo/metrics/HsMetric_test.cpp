// The hybrid-selection metric on hand-made reads: bait classification by
// distance, duplicate, supplementary and base-quality accounting, clipping
// of overlapping mates, the coverage histogram and its cap, the zero-depth
// rule of the fold-80 penalty, library size and merging.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/metrics/HsMetric.h"
#include "readdata/BamHeader.h"
#include "readdata/Read.h"
#include "readdata/bam_record_builder.h"

namespace {

NamedInterval interval(const char* contig, uint32_t start, uint32_t end)
{
    NamedInterval iv;
    iv.contig = contig;
    iv.start = start;
    iv.end = end;
    return iv;
}

// Targets and baits on contig c1 (and c2), 0-based half-open.
struct Design {
    using Spans = std::vector<std::pair<uint32_t, uint32_t>>;
    Design(Spans t, Spans b) : targets(std::move(t)), baits(std::move(b)) {}

    std::vector<std::pair<uint32_t, uint32_t>> targets;
    std::vector<std::pair<uint32_t, uint32_t>> baits;
    HsMetricOptions options{};
    std::vector<double> gc; // per target; 0.5 when not given
};

// Reads on contigs c1 and c2 of a header of their own, and a metric over a
// design.
class HsFixture {
public:
    explicit HsFixture(const Design& d)
    {
        header_ = std::make_unique<BamHeader>(std::vector<BAMHandle*>{}, nullptr);
        header_->contigs = {Contig{"c1", 0, 100000}, Contig{"c2", 0, 100000}};
        group_.id = "rg";
        group_.header = header_.get();
        HsIntervalMap targets, baits;
        BaitSetInfo info;
        info.name = "design";
        info.genomeSize = 200000;
        for (auto [s, e] : d.targets) {
            const size_t i = targets["c1"].size();
            targets["c1"].push_back(interval("c1", s, e));
            info.targetGc["c1"].push_back(i < d.gc.size() ? d.gc[i] : 0.5);
            info.targetTerritory += e - s;
        }
        for (auto [s, e] : d.baits) {
            baits["c1"].push_back(interval("c1", s, e));
            info.baitTerritory += e - s;
        }
        builder_ = std::make_unique<HsMetricBuilder>(d.options, info, targets, baits,
                                                     static_cast<int64_t>(d.targets.size()));
    }

    std::unique_ptr<ReadMetrics> metric() const { return std::unique_ptr<ReadMetrics>(builder_->create()); }

    // A read of len aligned bases (or the given CIGAR) at pos, quality q.
    Read* read(uint16_t flag, uint32_t pos, int len, int q = 30, const std::string& cigar = "",
               uint32_t mpos = 0, int32_t tid = 0, uint8_t mapq = 60)
    {
        RecordFields f;
        f.name = "r" + std::to_string(reads_.size());
        f.flag = flag;
        f.tid = tid;
        f.pos = static_cast<int32_t>(pos);
        f.mapq = mapq;
        f.cigar = cigar.empty() ? std::to_string(len) + "M" : cigar;
        f.seq = std::string(static_cast<size_t>(len), 'A');
        f.qual = std::string(static_cast<size_t>(len), static_cast<char>(33 + q));
        if (flag & 0x1) {
            f.mtid = tid;
            f.mpos = static_cast<int32_t>(mpos);
        }
        BamPtr rec = makeRecord(f);
        reads_.emplace_back(new BAMRead(rec.get(), &group_, 0, 0));
        return reads_.back().get();
    }

private:
    std::unique_ptr<BamHeader> header_;
    ReadGroup group_{};
    std::unique_ptr<HsMetricBuilder> builder_;
    std::vector<std::unique_ptr<BAMRead>> reads_;
};

// Column name -> value of the summary line, after finalize.
std::map<std::string, std::string> summary(ReadMetrics& m)
{
    m.finalize();
    std::vector<std::string> titles;
    std::vector<std::vector<std::string>> lines;
    m.getTitles(titles);
    m.getTextOutputs(lines);
    EXPECT_EQ(titles.size(), 2u);
    EXPECT_EQ(lines.size(), 2u);
    std::map<std::string, std::string> out;
    size_t a = 0, b = 0;
    const std::string& t = titles[0];
    const std::string& v = lines[0][0];
    while (a < t.size() && b < v.size()) {
        const size_t ta = t.find('\t', a), tb = v.find('\t', b);
        out[t.substr(a, ta - a)] = v.substr(b, tb - b);
        a = ta + 1;
        b = tb + 1;
    }
    EXPECT_EQ(out.size(), 50u);
    return out;
}

std::vector<std::string> histogram(ReadMetrics& m)
{
    std::vector<std::vector<std::string>> lines;
    m.getTextOutputs(lines);
    return lines.at(1);
}

TEST(HsMetric, BaitDistanceMakesBasesOnNearOrOff)
{
    // Bait [1000, 1100): within 250 of it is near, beyond is off.
    const struct {
        uint32_t pos;
        const char* on;
        const char* near;
        const char* off;
    } cases[] = {
        {1000, "50", "0", "0"},  // inside
        {1080, "20", "30", "0"}, // across its end
        {1200, "0", "50", "0"},  // 100 beyond the end
        {1330, "0", "50", "0"},  // starts 230 beyond the end
        {1400, "0", "0", "50"},  // 300 beyond the end
        {700, "0", "0", "50"},   // ends 250 before the start
        {701, "0", "50", "0"},   // ends 249 before the start
    };
    for (const auto& c : cases) {
        HsFixture f(Design({{1000, 1100}}, {{1000, 1100}}));
        auto m = f.metric();
        m->handleRead(*f.read(0, c.pos, 50), "", 0);
        auto s = summary(*m);
        EXPECT_EQ(s["ON_BAIT_BASES"], c.on) << c.pos;
        EXPECT_EQ(s["NEAR_BAIT_BASES"], c.near) << c.pos;
        EXPECT_EQ(s["OFF_BAIT_BASES"], c.off) << c.pos;
        EXPECT_EQ(s["PF_BASES_ALIGNED"], "50");
    }
}

TEST(HsMetric, DuplicatesAndSupplementaryAlignments)
{
    HsFixture f(Design({{1000, 1100}}, {{1000, 1100}}));
    auto m = f.metric();
    m->handleRead(*f.read(0, 1000, 50), "", 0);
    m->handleRead(*f.read(0x400, 1000, 50), "", 0);    // duplicate
    m->handleRead(*f.read(0x800, 1050, 50), "", 0);    // supplementary
    m->handleRead(*f.read(0x100, 1000, 50), "", 0);    // secondary: nothing at all
    m->handleRead(*f.read(0x200, 1000, 50), "", 0);    // QC-failed: a read only
    auto s = summary(*m);
    EXPECT_EQ(s["TOTAL_READS"], "3");
    EXPECT_EQ(s["PF_READS"], "2");
    EXPECT_EQ(s["PF_UNIQUE_READS"], "1");
    EXPECT_EQ(s["PF_UQ_READS_ALIGNED"], "1");
    EXPECT_EQ(s["PF_BASES_ALIGNED"], "150");
    EXPECT_EQ(s["PF_UQ_BASES_ALIGNED"], "100");
    EXPECT_EQ(s["ON_BAIT_BASES"], "150");
    EXPECT_EQ(s["ON_TARGET_BASES"], "100"); // the duplicate's bases are not
    EXPECT_EQ(s["PCT_EXC_DUPE"], "0.333333");
    EXPECT_EQ(s["PCT_PF_READS"], "0.666667");
    EXPECT_EQ(s["MEAN_TARGET_COVERAGE"], "1");
    EXPECT_EQ(s["PCT_TARGET_BASES_1X"], "1");
}

TEST(HsMetric, OverlappingMatesAreCountedOnce)
{
    const struct {
        const char* what;
        uint16_t flag1, flag2;
        uint32_t pos1, pos2;
        bool clip;
        const char* onTarget;
        const char* overlap;
    } cases[] = {
        // Mates starting together: the second gives way entirely.
        {"same start", 0x63, 0x93, 1000, 1000, true, "50", "0.5"},
        {"same start, second listed first", 0x93, 0x63, 1000, 1000, true, "50", "0.5"},
        // The earlier read loses its last 20 bases.
        {"staggered", 0x63, 0x93, 1000, 1030, true, "80", "0.2"},
        {"no clipping", 0x63, 0x93, 1000, 1000, false, "100", "0"},
        // A mate that is not mapped overlaps nothing.
        {"mates unmapped", 0x6b, 0x9b, 1000, 1000, true, "100", "0"},
    };
    for (const auto& c : cases) {
        Design d({{900, 1200}}, {{900, 1200}});
        d.options.clipOverlappingReads = c.clip;
        HsFixture f(d);
        auto m = f.metric();
        m->handleRead(*f.read(c.flag1, c.pos1, 50, 30, "", c.pos2), "", 0);
        m->handleRead(*f.read(c.flag2, c.pos2, 50, 30, "", c.pos1), "", 0);
        auto s = summary(*m);
        EXPECT_EQ(s["ON_TARGET_BASES"], c.onTarget) << c.what;
        EXPECT_EQ(s["PCT_EXC_OVERLAP"], c.overlap) << c.what;
    }
}

TEST(HsMetric, MateOverlapCountsDeletionsButNotInsertions)
{
    HsFixture f(Design({{900, 1200}}, {{900, 1200}}));
    auto m = f.metric();
    // 20M5D10I20M: reference 1000-1045; the mate starts at 1010: 10 + 5 + 20.
    m->handleRead(*f.read(0x63, 1000, 50, 30, "20M5D10I20M", 1010), "", 0);
    auto s = summary(*m);
    EXPECT_EQ(s["PF_BASES_ALIGNED"], "40");
    EXPECT_EQ(s["ON_TARGET_BASES"], "10");
    EXPECT_EQ(s["PCT_EXC_OVERLAP"], "0.875");
}

TEST(HsMetric, BaseQualitiesAndMappingQuality)
{
    Design d({{1000, 1100}}, {{1000, 1100}});
    d.options.coverageCap = 25;
    HsFixture f(d);
    auto m = f.metric();
    m->handleRead(*f.read(0, 1000, 10, 2), "", 0);  // below 3: excluded, not in the histogram
    m->handleRead(*f.read(0, 1000, 10, 12), "", 0); // below the minimum: excluded, in the histogram
    m->handleRead(*f.read(0, 1000, 10, 40), "", 0); // above the cap: the histogram's last line
    m->handleRead(*f.read(0, 990, 20, 30, "", 0, 0, 19), "", 0); // low mapping quality
    m->handleRead(*f.read(0, 1095, 10, 30), "", 0); // half off target
    auto s = summary(*m);
    EXPECT_EQ(s["PF_BASES_ALIGNED"], "60");
    EXPECT_EQ(s["ON_TARGET_BASES"], "15");
    EXPECT_EQ(s["PCT_EXC_BASEQ"], "0.333333");
    EXPECT_EQ(s["PCT_EXC_MAPQ"], "0.333333");
    EXPECT_EQ(s["PCT_EXC_OFF_TARGET"], "0.0833333");
    const auto h = histogram(*m);
    ASSERT_EQ(h.size(), 26u);
    EXPECT_EQ(h[0], "0\t85\t0");
    EXPECT_EQ(h[1], "1\t15\t0");
    EXPECT_EQ(h[2], "2\t0\t0");
    EXPECT_EQ(h[12], "12\t0\t10");
    EXPECT_EQ(h[25], "25\t0\t15");
}

TEST(HsMetric, CoverageCapKeepsUncappedDepthsForPenaltyAndLevels)
{
    Design d({{1000, 1010}}, {{1000, 1010}});
    d.options.coverageCap = 50;
    HsFixture f(d);
    auto m = f.metric();
    for (int i = 0; i < 120; ++i)
        m->handleRead(*f.read(0, 1000, 10), "", 0);
    auto s = summary(*m);
    EXPECT_EQ(s["PCT_TARGET_BASES_100X"], "1");
    EXPECT_EQ(s["MEAN_TARGET_COVERAGE"], "120");
    EXPECT_EQ(s["FOLD_80_BASE_PENALTY"], "1");
    const auto h = histogram(*m);
    ASSERT_EQ(h.size(), 51u);
    EXPECT_EQ(h[30], "30\t0\t1200");
    EXPECT_EQ(h[50], "50\t10\t0");
}

TEST(HsMetric, DepthSaturatesAt32767)
{
    HsFixture f(Design({{1000, 1001}}, {{1000, 1001}}));
    auto a = f.metric(), b = f.metric();
    Read* r = f.read(0, 1000, 1);
    for (int i = 0; i < 20000; ++i) {
        a->handleRead(*r, "", 0);
        b->handleRead(*r, "", 0);
    }
    a->merge(*b);
    auto s = summary(*a);
    EXPECT_EQ(s["ON_TARGET_BASES"], "40000");
    EXPECT_EQ(s["MEAN_TARGET_COVERAGE"], "32767");
}

TEST(HsMetric, ZeroDepthRuleAndPenalties)
{
    // Target [1000, 1100): depth over the first half only, so half of the
    // covered target's positions have depth 0. Pairs with duplicates give a
    // library size.
    HsFixture f(Design({{1000, 1100}}, {{1000, 1100}}));
    auto m = f.metric();
    for (int i = 0; i < 40; ++i) {
        m->handleRead(*f.read(0x41 | 0x20 | (i % 4 == 0 ? 0x400 : 0), 1000, 50, 30, "", 1300), "",
                      0);
    }
    auto s = summary(*m);
    EXPECT_EQ(s["FOLD_80_BASE_PENALTY"], "0");
    EXPECT_NE(s["HS_LIBRARY_SIZE"], "0");
    for (const char* c : {"HS_PENALTY_10X", "HS_PENALTY_20X", "HS_PENALTY_100X"})
        EXPECT_EQ(s[c], "-1") << c;

    // Without duplicates: no library size, penalties 0.
    auto u = f.metric();
    for (int i = 0; i < 40; ++i)
        u->handleRead(*f.read(0x61, 1000, 100, 30, "", 1300), "", 0);
    s = summary(*u);
    EXPECT_EQ(s["HS_LIBRARY_SIZE"], "0");
    EXPECT_EQ(s["HS_PENALTY_10X"], "0");
    EXPECT_EQ(s["FOLD_80_BASE_PENALTY"], "1");
}

TEST(HsMetric, PenaltyOfAFullyCoveredTarget)
{
    HsFixture f(Design({{1000, 1100}}, {{1000, 1100}}));
    auto m = f.metric();
    for (int i = 0; i < 40; ++i)
        m->handleRead(*f.read(0x61 | (i % 4 == 0 ? 0x400 : 0), 1000, 100, 30, "", 1300), "", 0);
    auto s = summary(*m);
    EXPECT_EQ(s["HS_LIBRARY_SIZE"], std::to_string(hsLibrarySize(40, 30)));
    // Mean coverage 30 of a library of about 60 pairs, 40 read: more
    // coverage needs more sequencing, and 100X is beyond the library.
    const double p10 = std::stod(s["HS_PENALTY_10X"]), p20 = std::stod(s["HS_PENALTY_20X"]);
    EXPECT_GT(p10, 0);
    EXPECT_GT(p20, p10);
    EXPECT_EQ(s["HS_PENALTY_100X"], "-1");
}

TEST(HsMetric, LibrarySize)
{
    EXPECT_EQ(hsLibrarySize(0, 0), 0);
    EXPECT_EQ(hsLibrarySize(10, 10), 0);
    EXPECT_EQ(hsLibrarySize(10, 12), 0);
    // c unique of n pairs: the library size X solves c / X = 1 - exp(-n / X);
    // the result is X truncated.
    for (auto [n, c] : {std::pair<int64_t, int64_t>{100, 50}, {1000000, 900000}, {40, 30}}) {
        const int64_t x = hsLibrarySize(n, c);
        auto g = [&](double v) { return c / v - 1 + std::exp(-n / v); };
        EXPECT_GE(g(static_cast<double>(x)), 0) << n << " " << c;
        EXPECT_LT(g(static_cast<double>(x + 1)), 0) << n << " " << c;
    }
}

TEST(HsMetric, NoReadsGiveZerosButDesignEfficiency)
{
    HsFixture f(Design({{1000, 1100}}, {{900, 1300}}));
    auto m = f.metric();
    auto s = summary(*m);
    EXPECT_EQ(s["BAIT_SET"], "design");
    EXPECT_EQ(s["BAIT_DESIGN_EFFICIENCY"], "0.25");
    for (const char* c : {"TOTAL_READS", "PCT_PF_READS", "ZERO_CVG_TARGETS_PCT", "AT_DROPOUT",
                          "FOLD_80_BASE_PENALTY", "HS_PENALTY_10X", "MEAN_BAIT_COVERAGE"})
        EXPECT_EQ(s[c], "0") << c;
}

TEST(HsMetric, ReadsOffTheDesignContigsAreOffBaitAndOffTarget)
{
    HsFixture f(Design({{1000, 1100}}, {{1000, 1100}}));
    auto m = f.metric();
    m->handleRead(*f.read(0, 1000, 50, 30, "", 0, 1), "", 0); // on c2
    auto s = summary(*m);
    EXPECT_EQ(s["OFF_BAIT_BASES"], "50");
    EXPECT_EQ(s["PCT_EXC_OFF_TARGET"], "1");
    EXPECT_EQ(s["ZERO_CVG_TARGETS_PCT"], "1");
}

TEST(HsMetric, MergedShardsEqualOneMetric)
{
    HsFixture f(Design({{1000, 1100}, {1500, 1600}, {3000, 3400}}, {{950, 1650}, {3000, 3400}}));
    std::vector<Read*> reads;
    for (uint32_t p = 900; p < 3500; p += 37)
        reads.push_back(f.read((p / 37) % 5 == 0 ? 0x400 : 0, p, 60, 10 + (p % 30)));
    auto whole = f.metric(), a = f.metric(), b = f.metric();
    for (size_t i = 0; i < reads.size(); ++i) {
        whole->handleRead(*reads[i], "", 0);
        (i < reads.size() / 2 ? a : b)->handleRead(*reads[i], "", 0);
    }
    a->merge(*b);
    EXPECT_EQ(summary(*a), summary(*whole));
    EXPECT_EQ(histogram(*a), histogram(*whole));
    // After reset a metric is new again.
    a->reset();
    auto fresh = f.metric();
    EXPECT_EQ(summary(*a), summary(*fresh));
}

TEST(HsMetric, DropoutsFromGcBins)
{
    // Two targets of equal size with GC 0.3 and 0.7; all depth on one of
    // them: the other's bin has half the territory and no coverage.
    const struct {
        uint32_t pos;
        const char* at;
        const char* gc;
    } cases[] = {{1000, "0", "50"}, {2000, "50", "0"}};
    for (const auto& c : cases) {
        Design d({{1000, 1100}, {2000, 2100}}, {{1000, 1100}, {2000, 2100}});
        d.gc = {0.3, 0.7};
        HsFixture f(d);
        auto m = f.metric();
        m->handleRead(*f.read(0, c.pos, 100), "", 0);
        auto s = summary(*m);
        EXPECT_EQ(s["AT_DROPOUT"], c.at) << c.pos;
        EXPECT_EQ(s["GC_DROPOUT"], c.gc) << c.pos;
        EXPECT_EQ(s["ZERO_CVG_TARGETS_PCT"], "0.5");
    }
}

TEST(HsMetric, DebugDumpPrintsCoveredTargets)
{
    HsFixture f(Design({{1000, 1004}, {2000, 2003}}, {{1000, 1004}, {2000, 2003}}));
    auto m = f.metric();
    m->handleRead(*f.read(0, 1001, 2), "", 0);
    m->handleRead(*f.read(0, 1002, 5), "", 0);
    setenv("debugDump", "", 1);
    testing::internal::CaptureStderr();
    m->finalize();
    const std::string err = testing::internal::GetCapturedStderr();
    unsetenv("debugDump");
    // The target without depth is left out.
    EXPECT_EQ(err, "c1:1001-1004:4:0, 1, 2, 1\n");
}

TEST(HsMetric, TablesEndLinesAsTheTitlesSay)
{
    HsFixture f(Design({{1000, 1100}}, {{1000, 1100}}));
    auto m = f.metric();
    m->handleRead(*f.read(0, 1000, 50), "", 0);
    m->finalize();
    std::vector<std::string> titles;
    std::vector<std::vector<std::string>> lines;
    m->getTitles(titles);
    m->getTextOutputs(lines);
    ASSERT_EQ(lines.at(0).size(), 1u);
    EXPECT_EQ(titles[0].back(), '\t');
    EXPECT_EQ(lines[0][0].back(), '\t');
    EXPECT_EQ(std::count(lines[0][0].begin(), lines[0][0].end(), '\t'), 50);
    EXPECT_EQ(titles[1], "coverage\tcount\tbaseq_count");
    EXPECT_EQ(lines[1].size(), 201u);
}

TEST(HsMetric, BaitSetName)
{
    const std::pair<const char*, const char*> cases[] = {
        {"baits.interval_list", "baits"},
        {"/x/panel.2/baits", "baits"},
        {"/x/panel.2/baits.v1.bed", "baits.v1"},
        {"plain", "plain"},
    };
    for (auto [path, name] : cases)
        EXPECT_EQ(baitSetName(path), name) << path;
}

} // namespace
