#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "algo/metrics/MultiLevelMetrics.h"
#include "base/Exception.h"
#include "base/OptionParser.h"
#include "base/RunFiles.h"
#include "readdata/BAMHandle.h"
#include "readdata/FAHandle.h"
#include "readdata/ReadCache.h"
#include "metrics_fixture.h"
#include "readdata/scratch.h"
#include "test_util.h"

using metricstest::quals;
using metricstest::Reads;

namespace {

using testutil::listDir;

// Counts reads; prints nType tables "T<k>" each with one line "L<k>\t<count>".
// A wrong title or line count stands for a metric that breaks the contract.
struct CountSettings {
    int nType = 1;
    int titles = -1; // -1: as many as nType
    int tables = -1;
};

class CountMetric : public ReadMetrics {
public:
    explicit CountMetric(const CountSettings& s) : s_(s) {}
    void handleRead(Read&, const std::string&, uint32_t) override { ++reads_; }
    void merge(const ReadMetrics& o) override { reads_ += static_cast<const CountMetric&>(o).reads_; }
    void reset() override { reads_ = 0; }
    int getNumTypes() const override { return s_.nType; }
    void getTitles(std::vector<std::string>& out) const override
    {
        for (int k = 0; k < (s_.titles < 0 ? s_.nType : s_.titles); ++k)
            out.push_back("T" + std::to_string(k) + "\tCOUNT");
    }
    void getTextOutputs(std::vector<std::vector<std::string>>& out) const override
    {
        for (int k = 0; k < (s_.tables < 0 ? s_.nType : s_.tables); ++k)
            out.push_back({"L" + std::to_string(k) + "\t" + std::to_string(reads_)});
    }
    int64_t getReadCount() const override { return reads_; }

private:
    CountSettings s_;
    int64_t reads_ = 0;
};

class CountFactory : public ReadMetricsFactory {
public:
    explicit CountFactory(CountSettings s = {}) : s_(s) {}
    ReadMetrics* create() const override { return new CountMetric(s_); }

private:
    CountSettings s_;
};

class CountAlgo : public ReadMetricsAlgo {
public:
    CountAlgo(AlgoContext& ctx, int argc, char** argv, const std::vector<CountSettings>& kinds)
        : ReadMetricsAlgo(ctx, argv[0])
    {
        if (!parseCommandLine(argc, argv, "Usage for %s: %s\n"))
            return;
        for (const CountSettings& s : kinds)
            addFactory(std::make_unique<CountFactory>(s));
    }
};

// A context with the bundled reference and reads, as the driver hands it to
// the algos' constructors.
class ReadMetricsAlgoTest : public testing::Test {
protected:
    void SetUp() override
    {
        RunFiles::instance().clear();
        const std::string ex = testutil::sourceDir() + "/example";
        ref_ = FAHandle::open((ex + "/ref.fa").c_str());
        bam_.reset(BAMHandle::create((ex + "/reads.bam").c_str(), ref_.get(), true));
        cache_ = std::make_unique<ReadCache>(std::vector<BAMHandle*>{bam_.get()});
        ctx_.reference = ref_.get();
        ctx_.reads = cache_.get();
        ctx_.cmdline = "driver -t 2 -r ref.fa -i in.bam";
        dir_ = testutil::scratchDir("readmetrics");
        out_ = dir_ + "/m.txt";
    }
    void TearDown() override
    {
        std::remove(out_.c_str());
        rmdir(dir_.c_str());
        RunFiles::instance().clear();
    }

    std::unique_ptr<CountAlgo> make(const std::vector<CountSettings>& kinds)
    {
        args_ = {"Counts", out_};
        argv_.clear();
        for (std::string& a : args_)
            argv_.push_back(a.data());
        return std::make_unique<CountAlgo>(ctx_, static_cast<int>(argv_.size()), argv_.data(),
                                           kinds);
    }

    // A shard's result with n reads counted by each metric.
    static Algo::Result* shardResult(const ReadMetricsAlgo& algo, int n)
    {
        Reads reads;
        std::vector<std::unique_ptr<ReadMetrics>> metrics;
        for (const auto& f : algo.factories()) {
            metrics.emplace_back(f->create());
            for (int i = 0; i < n; ++i)
                metrics.back()->handleRead(*reads.add(0, "A", "I"), "", 0);
        }
        return new ReadMetricsAlgo::Result(std::move(metrics));
    }

    std::unique_ptr<FAHandle> ref_;
    std::unique_ptr<BAMHandle> bam_;
    std::unique_ptr<ReadCache> cache_;
    AlgoContext ctx_;
    std::string dir_, out_;
    std::vector<std::string> args_;
    std::vector<char*> argv_;
};

TEST_F(ReadMetricsAlgoTest, WritesEveryTableOfEveryMetricAfterTheHeaderLine)
{
    auto algo = make({{2}, {0}, {1}});
    EXPECT_EQ(algo->supportedModes(), 1u);
    EXPECT_FALSE(algo->ignoreNoCoor());
    algo->merge(nullptr, shardResult(*algo, 2));
    algo->merge(nullptr, shardResult(*algo, 3));
    // Nothing is in place before the tables are complete.
    EXPECT_NE(access(out_.c_str(), F_OK), 0);
    algo->finish();
    EXPECT_EQ(slurp(out_),
              "#QuorvaneCommandLine: driver -t 2 -r ref.fa -i in.bam --algo Counts " + out_ + "\n"
              "T0\tCOUNT\nL0\t5\n\n"
              "T1\tCOUNT\nL1\t5\n\n"
              "T0\tCOUNT\nL0\t5\n\n");
    EXPECT_EQ(listDir(dir_), std::vector<std::string>{"m.txt"});
}

TEST_F(ReadMetricsAlgoTest, TableCountMismatchFailsAndLeavesNoFile)
{
    struct Case {
        CountSettings kind;
        const char* error;
    } cases[] = {
        {{2, 1, -1}, "titles.size() != nType"},
        {{1, -1, 2}, "lines.size() != nType"},
    };
    for (const Case& c : cases) {
        auto algo = make({{1}, c.kind});
        try {
            algo->finish();
            ADD_FAILURE() << c.error;
        } catch (const RuntimeError& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
        algo.reset();
        EXPECT_TRUE(listDir(dir_).empty()) << c.error;
    }
}

TEST_F(ReadMetricsAlgoTest, HeaderLineHidesUrlCredentials)
{
    char name[] = "QualDistribution";
    char out[] = "https://user:secret@example.org/qd.txt";
    char* argv[] = {name, out};
    const std::string line = ReadMetricsAlgo::headerLine("driver -i in.bam", 2, argv);
    EXPECT_EQ(line.rfind("#QuorvaneCommandLine: driver -i in.bam --algo QualDistribution ", 0), 0u);
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    EXPECT_NE(line.find("example.org/qd.txt"), std::string::npos) << line;
}

// ---------------------------------------------------------------- option refusals

// A refused value reaches the algo's hook with the reason, once; when the
// hook keeps quiet the table's standard text is thrown.
TEST(ParseMetricsOption, TellsTheAlgoWhyAValueWasRefused)
{
    const OptionDef rows[] = {
        {"count", 1, 0, "", OptionKind::Int, 0, 100},
        {"ratio", 1, 0, "", OptionKind::Real, 0, 0.5},
        {"scale", 1, 0, "", OptionKind::Word, 0, 0, "log|linear"},
        {"path", 1, 0, ""},
        {nullptr, 0, 0, nullptr},
    };
    constexpr auto kMalformed = OptionRefused::Malformed;
    constexpr auto kBelow = OptionRefused::BelowMin;
    constexpr auto kAbove = OptionRefused::AboveMax;
    const struct {
        const char* option;
        const char* value;
        bool refused;
        OptionRefused why;
    } cases[] = {
        {"--count", "abc", true, kMalformed},
        {"--count", "12x", true, kMalformed},
        {"--count", "", true, kMalformed},
        {"--count", "-1", true, kBelow},
        {"--count", "101", true, kAbove},
        // Past 32 bits is still a number too large.
        {"--count", "3000000000", true, kAbove},
        {"--count", "99999999999999999999", true, kMalformed},
        {"--count", "2.5", true, kMalformed},
        {"--ratio", "-0.1", true, kBelow},
        {"--ratio", "0.6", true, kAbove},
        {"--ratio", "1e999", true, kMalformed},
        {"--ratio", "nan", true, kMalformed},
        {"--scale", "cubic", true, kMalformed},
        {"--count", "0", false, kMalformed},
        {"--count", "100", false, kMalformed},
        {"--ratio", "0.5", false, kMalformed},
        {"--scale", "LOG", false, kMalformed},
        {"--path", "12x", false, kMalformed},
    };
    for (const auto& c : cases) {
        const std::string what = std::string(c.option) + " " + c.value;
        std::vector<std::string> args = {"Algo", c.option, c.value, "out.txt"};
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        OptionParser parser;
        parser.setOwner("Algo");
        parser.addOptions(rows);
        int calls = 0;
        OptionRefused why = OptionRefused::Malformed;
        std::string name, value;
        const OptionRefusal hook = [&](const OptionDef& r, const char* v, OptionRefused w) {
            ++calls;
            name = r.name;
            value = v;
            why = w;
        };
        int row = -1;
        try {
            EXPECT_EQ(parseMetricsOption(parser, 4, argv.data(), &row, hook), 0) << what;
            EXPECT_FALSE(c.refused) << what;
            EXPECT_EQ(parseMetricsOption(parser, 4, argv.data(), &row, hook), -1) << what;
        } catch (const InvalidArgument& e) {
            EXPECT_TRUE(c.refused) << what;
            EXPECT_EQ(std::string(e.what()),
                      "Algo: invalid value for " + std::string(c.option + 2) + ": " + c.value);
        }
        EXPECT_EQ(calls, c.refused ? 1 : 0) << what;
        if (c.refused) {
            EXPECT_EQ(name, c.option + 2) << what;
            EXPECT_EQ(value, c.value) << what;
            EXPECT_EQ(why, c.why) << what;
        }
    }
    // The algo's own text wins over the standard one.
    char algo[] = "Algo", count[] = "--count=-5";
    char* argv[] = {algo, count};
    OptionParser parser;
    parser.setOwner("Algo");
    parser.addOptions(rows);
    int row = -1;
    try {
        parseMetricsOption(parser, 2, argv, &row, [](const OptionDef&, const char* v, OptionRefused) {
            throw InvalidArgument(std::string("Algo: count ") + v + " is negative");
        });
        ADD_FAILURE() << "accepted";
    } catch (const InvalidArgument& e) {
        EXPECT_STREQ(e.what(), "Algo: count -5 is negative");
    }
}

// ---------------------------------------------------------------- categories

using Categories = MultiCategroyReadMetric<CountMetric, CountFactory>;

struct CategoryCase {
    const char* what;
    std::vector<uint16_t> flags;
    std::vector<std::string> lines;
    int64_t readCount;
    friend void PrintTo(const CategoryCase& c, std::ostream* os) { *os << c.what; }
};

class MultiCategoryCases : public testing::TestWithParam<CategoryCase> {};

TEST_P(MultiCategoryCases, PrintsPairCategoriesThenUnpaired)
{
    const CategoryCase& c = GetParam();
    CountFactory factory;
    Categories m(factory);
    Reads reads;
    // Half the reads into a second metric, merged back.
    Categories other(factory);
    for (size_t i = 0; i < c.flags.size(); ++i)
        (i % 2 ? other : m).handleRead(*reads.add(c.flags[i], "A", "I"), "", 0);
    m.merge(other);
    std::vector<std::string> titles;
    m.getTitles(titles);
    EXPECT_EQ(titles, std::vector<std::string>{"CATEGORY\tT0\tCOUNT"});
    std::vector<std::vector<std::string>> out;
    m.getTextOutputs(out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], c.lines);
    EXPECT_EQ(m.getReadCount(), c.readCount);
}

INSTANTIATE_TEST_SUITE_P(
    Flags, MultiCategoryCases,
    testing::Values(
        CategoryCase{"paired only",
                     {0x41, 0x81, 0x41},
                     {"FIRST_OF_PAIR\tL0\t2", "SECOND_OF_PAIR\tL0\t1", "PAIR\tL0\t3"},
                     3},
        CategoryCase{"unpaired only", {0x0, 0x10, 0x40}, {"UNPAIRED\tL0\t3"}, 3},
        CategoryCase{"no reads", {}, {"UNPAIRED\tL0\t0"}, 0},
        CategoryCase{"mixed",
                     {0x41, 0x0, 0x81},
                     {"FIRST_OF_PAIR\tL0\t1", "SECOND_OF_PAIR\tL0\t1", "PAIR\tL0\t2",
                      "UNPAIRED\tL0\t1"},
                     3}),
    [](const testing::TestParamInfo<CategoryCase>& info) { return "case" + std::to_string(info.index); });

} // namespace
