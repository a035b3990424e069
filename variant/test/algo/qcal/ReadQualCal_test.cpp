// Loading recalibration table files: the model's cells and settings, every
// check of the reader and its messages, and the bounds that keep a bad file
// from driving huge allocations.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "algo/qcal/AlignQualBase.h"
#include "algo/qcal/QCalDataUnit.h"
#include "algo/qcal/ReadQualCal.h"
#include "base/Exception.h"
#include "qcal_fixture.h"
#include "readdata/scratch.h"

namespace {

using qcaltest::TableText;

// Writes small table files, loads them through ReadQualCal and checks the resulting cells, ranges
// and settings or the messages of a refused load. oneGroup gives a valid text, tests change it as
// a structure or by text replacement, and loadText writes it, makes a new reader and returns the
// outcome. A refused load speaks twice: the exception names only the file, while the reason goes
// to standard error, so both are kept. The tests at the end check single cells, platform names and
// static levels without a file.
struct LoadOutcome {
    bool ok = false;
    std::string error; // the exception text
    std::string err;   // standard error
};

// Runs a load with standard error captured and turns a thrown Exception into a result, so tests
// can check a refusal like a value.
LoadOutcome load(ReadQualCal& t, bool deferred = false)
{
    LoadOutcome o;
    testing::internal::CaptureStderr();
    try {
        t.load(deferred ? 1 : 0);
        o.ok = true;
    } catch (const Exception& e) {
        o.error = e.what();
    }
    // Read after success as well as failure: it ends the capture, and gtest allows only one for
    // standard error at a time. Warnings of a load that went well are kept this way too.
    o.err = testing::internal::GetCapturedStderr();
    return o;
}

TableText oneGroup()
{
    TableText t;
    t.rg = {"rg1\tM\t30.0000\t30.0000\t1000\t10.00", "rg1\tI\t45.0000\t45.0000\t1000\t0.00"};
    t.qs = {"rg1\t30\tM\t29.00\t1000\t10.00", "rg1\t45\tI\t45.00\t1000\t0.00"};
    t.cov = {"rg1\t30\tAC\tContext\tM\t29.00\t500\t5.00",
             "rg1\t45\tACG\tContext\tI\t45.00\t500\t0.00",
             "rg1\t30\t-3\tCycle\tM\t29.00\t300\t3.00", "rg1\t30\t7\tCycle\tM\t29.00\t300\t3.00"};
    return t;
}

class TableLoad : public testing::Test {
protected:
    ScratchDir dir_{"qcalload"};

    // Each call replaces table_, so a reference into an earlier table is no longer valid. With
    // noLookup left at true the cells stay in place for checking; with false the reader builds the
    // lookup and lets them go.
    LoadOutcome loadText(const std::string& text, bool noLookup = true)
    {
        path_ = dir_.file("t.txt");
        spit(path_, text);
        table_ = std::make_unique<ReadQualCal>(path_, noLookup);
        return load(*table_);
    }

    std::string path_;
    std::unique_ptr<ReadQualCal> table_;
};

TEST_F(TableLoad, ReadsCellsSettingsAndRanges)
{
    const LoadOutcome o = loadText(oneGroup().str());
    ASSERT_TRUE(o.ok) << o.err;
    const ReadQualCal& t = *table_;
    ASSERT_EQ(t.readGroupTable.count("rg1"), 1u);
    const QCalDataUnit& m = t.readGroupTable.at("rg1").at(ReadQualCal::M);
    EXPECT_EQ(m.estimatedQReported, 30.0);
    EXPECT_EQ(m.observations, 1000);
    // Errors are held in fixed point with 24 fractional bits, so 10.00 becomes 10 * 16777216 =
    // 167772160.
    EXPECT_EQ(m.errors, 10u << 24);
    EXPECT_EQ(m.empiricalQuality, -1.0); // never read back
    // I and D keys are the characters of the BI and BD texts.
    EXPECT_EQ(t.qualityScoreTable.at("rg1").at(ReadQualCal::I).count(45 + 33), 1u);
    EXPECT_EQ(t.contextTable.at("rg1").at(ReadQualCal::I).at(78).count("ACG"), 1u);
    EXPECT_EQ(t.cycleTable.at("rg1").at(ReadQualCal::M).at(30).count("-3"), 1u);
    // The range is taken from the cycle rows of the file, not from the cycle limit in its
    // arguments.
    EXPECT_EQ(t.minCycle, -3);
    EXPECT_EQ(t.maxCycle, 7);
    const auto& r = t.qualityRange.at("rg1");
    EXPECT_EQ(r[ReadQualCal::M].min, 30);
    EXPECT_EQ(r[ReadQualCal::M].max, 30);
    EXPECT_EQ(r[ReadQualCal::I].min, 78);
    // There are no D rows, so the range must say it is empty rather than look like a range from 0
    // to 0.
    EXPECT_TRUE(r[ReadQualCal::D].empty());
    // One entry for each score from 0 to 93.
    EXPECT_EQ(t.quantizationMap.length(), 94);
    EXPECT_EQ(t.args.covariate.size(), 4u);
    EXPECT_TRUE(t.readGroupIndex.empty()); // plotting tables are not numbered
}

TEST_F(TableLoad, NumbersReadGroupsAndReleasesCellsOncePrepared)
{
    TableText text = oneGroup();
    // A second group, with a row for M only, added after rg1.
    text.rg.push_back("rg0\tM\t20.0000\t20.0000\t10\t1.00");
    const LoadOutcome o = loadText(text.str(), false);
    ASSERT_TRUE(o.ok) << o.err;
    EXPECT_EQ(table_->readGroupIndex.size(), 2u);
    // Only that the numbers differ is required; which group gets which is left open.
    EXPECT_NE(table_->readGroupIndex.at("rg0"), table_->readGroupIndex.at("rg1"));
    EXPECT_TRUE(table_->readGroupTable.empty());
    EXPECT_TRUE(table_->qualityRange.empty());
    EXPECT_EQ(table_->lookupBuffers.size(), 6u);
}

// One way to break a good file. The message is searched for within standard error, so it may be
// just the start of a longer one, and an empty message checks only that the load fails.
struct BadFile {
    const char* name;
    std::function<std::string(const std::string& good)> edit;
    const char* message; // expected on standard error
};

// Replaces the first occurrence of from.
std::string replaced(std::string s, const std::string& from, const std::string& to)
{
    const size_t at = s.find(from);
    // A pattern that is not found is reported here, as the unchanged text would otherwise load and
    // hide the real cause.
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos)
        s.replace(at, from.size(), to);
    return s;
}

TEST_F(TableLoad, RefusesBrokenFilesWithTheReadersMessage)
{
    const std::string good = oneGroup().str();
    // Changes a setting before the text is built, so the number of argument rows stays right and
    // only the value is at fault. The cases using it ignore the text they are given.
    auto withArgument = [](const char* name, const char* value) {
        TableText t = oneGroup();
        t.arguments[name] = value;
        return t.str();
    };
    // Each case breaks one rule and keeps the rest of the text valid, so that the expected check
    // is the one that fires. Tables are numbered from 0, which makes Quantized the "1-th". With
    // sixteen arguments under a count of 17, the reader takes the empty line after the table as
    // the last row, so the message quotes an empty line.
    const BadFile cases[] = {
        {"short first line", [](const std::string& g) { return replaced(g, "#:QUORVANE_QCAL_TABLE.V1:5", "#:x"); },
         "Error: wrong format for quality table"},
        {"empty file", [](const std::string&) { return std::string(); },
         "Error: failed to read table file "},
        {"short header line", [](const std::string& g) { return replaced(g, "#:QUORVANE_QCAL_TABLE:3:94", "#:QUORVANE_QCAL_TABLE:3"); },
         "Error: wrong format for quality table"},
        {"tables out of order",
         [](const std::string& g) { return replaced(g, ":Quantized:", ":RecalTable0:"); },
         "Error: expecting 1-th table Quantized but got RecalTable0"},
        {"wrong column count",
         [](const std::string& g) { return replaced(g, "#:QUORVANE_QCAL_TABLE:6:2\n#:QUORVANE_QCAL_TABLE:RecalTable0", "#:QUORVANE_QCAL_TABLE:5:2\n#:QUORVANE_QCAL_TABLE:RecalTable0"); },
         "Error: there should be 6 columns but got 5 in this table: RecalTable0"},
        {"no empty line after the last table",
         [](const std::string& g) { return g.substr(0, g.size() - 1); },
         "Error: failed to read table file "},
        {"missing data line",
         [](const std::string& g) { return g.substr(0, g.find("rg1\t30\t-3\tCycle")); },
         "Error: table file terminates prematurely: "},
        {"sixteen arguments under a count of 17",
         [](const std::string& g) { return replaced(g, "solid_recal_mode\tSET_Q_ZERO\n", ""); },
         "Error: there should be 2 tokens in this line: \n"},
        {"bad event letter",
         [](const std::string& g) { return replaced(g, "rg1\tM\t30.0000", "rg1\tX\t30.0000"); },
         "Error: invalid operation X"},
        {"wrong field count in a data row",
         [](const std::string& g) { return replaced(g, "rg1\t30\tM\t29.00\t1000\t10.00", "rg1\t30\tM\t29.00\t1000"); },
         "Error: there should be 6 tokens in this line: rg1\t30\tM\t29.00\t1000"},
        {"context of the wrong length",
         [](const std::string& g) { return replaced(g, "\tACG\tContext\tI", "\tAC\tContext\tI"); },
         "Error: length of context AC does not meet the requirement in this line: "},
        {"context with a non-base letter",
         [](const std::string& g) { return replaced(g, "\tAC\tContext\tM", "\tAN\tContext\tM"); },
         "Error: invalid context AN in this line: "},
        {"negative quality score",
         [](const std::string& g) { return replaced(g, "rg1\t30\tM\t29.00", "rg1\t-4\tM\t29.00"); },
         "Error: invalid quality score -4 in this line: "},
        {"bad boolean", [&](const std::string&) { return withArgument("no_standard_covs", "yes"); }, ""},
        {"cycle limit of 0", [&](const std::string&) { return withArgument("maximum_cycle_value", "0"); },
         "Error: maximum_cycle_value 0 is out of range [1, 1000000] in this line: "},
        {"cycle limit beyond the bound",
         [&](const std::string&) { return withArgument("maximum_cycle_value", "2147483647"); },
         "Error: maximum_cycle_value 2147483647 is out of range"},
        {"context size beyond the bound",
         [&](const std::string&) { return withArgument("mismatches_context_size", "31"); },
         "Error: mismatches_context_size 31 is out of range [1, 8]"},
        {"quantized row count no quality can fill",
         [](const std::string& g) { return replaced(g, "#:QUORVANE_QCAL_TABLE:3:94", "#:QUORVANE_QCAL_TABLE:3:2000000000"); },
         "Error: there should be at most 256 rows but got 2000000000 in this table: Quantized"},
        // Every number is whole: a leading part read as the value would
        // quietly change the qualities the row reaches.
        {"text as an observation count",
         [](const std::string& g) { return replaced(g, "30.0000\t30.0000\t1000\t", "30.0000\t30.0000\tabc\t"); },
         "Error: Observations abc is not an integer in this line: rg1\tM\t30.0000\t30.0000\tabc\t10.00"},
        {"letters after an error count",
         [](const std::string& g) { return replaced(g, "1000\t10.00\n", "1000\t10.00x\n"); },
         "Error: Errors 10.00x is not a number in this line: "},
        {"a carriage return after the last field",
         [](const std::string& g) { return replaced(g, "1000\t10.00\n", "1000\t10.00\r\n"); },
         "Error: Errors 10.00\r is not a number in this line: "},
        {"NaN as the reported quality",
         [](const std::string& g) { return replaced(g, "rg1\tM\t30.0000\t30.0000", "rg1\tM\t30.0000\tnan"); },
         "Error: EstimatedQReported nan is not a number in this line: "},
        {"hexadecimal observation count",
         [](const std::string& g) { return replaced(g, "\t1000\t10.00", "\t0x10\t10.00"); },
         "Error: Observations 0x10 is not an integer in this line: "},
        {"text as an empirical quality",
         [](const std::string& g) { return replaced(g, "rg1\t30\tM\t29.00", "rg1\t30\tM\tabc"); },
         "Error: EmpiricalQuality abc is not a number in this line: "},
        {"letters after a quality score",
         [](const std::string& g) { return replaced(g, "rg1\t30\tAC\tContext", "rg1\t3x\tAC\tContext"); },
         "Error: QualityScore 3x is not an integer in this line: "},
        {"letters after a cycle",
         [](const std::string& g) { return replaced(g, "\t-3\tCycle", "\t-3a\tCycle"); },
         "Error: CovariateValue -3a is not an integer in this line: "},
        {"negative observation count",
         [](const std::string& g) { return replaced(g, "\t500\t5.00", "\t-500\t5.00"); },
         "Error: Observations -500 is out of range [0, "},
        {"negative error count",
         [](const std::string& g) { return replaced(g, "\t300\t3.00", "\t300\t-3.00"); },
         "Error: Errors -3.00 is below 0 in this line: "},
        {"a row skipped for its score is still checked",
         [](const std::string& g) { return replaced(g, "rg1\t45\tI\t45.00\t1000", "rg1\t61\tI\t45.00\tmany"); },
         "Error: Observations many is not an integer in this line: "},
        {"text as a quantized count",
         [](const std::string& g) { return replaced(g, "\n5\t0\t5\n", "\n5\tfive\t5\n"); },
         "Error: Count five is not an integer in this line: 5\tfive\t5"},
        {"quantized score beyond 8 bits",
         [](const std::string& g) { return replaced(g, "\n5\t0\t5\n", "\n5\t0\t300\n"); },
         "Error: QuantizedScore 300 is out of range [0, 255] in this line: "},
        {"text as an integer setting", [&](const std::string&) { return withArgument("low_quality_tail", "two"); },
         "Error: low_quality_tail two is not an integer in this line: "},
        {"8-bit setting beyond its field",
         [&](const std::string&) { return withArgument("deletions_default_quality", "200"); },
         "Error: deletions_default_quality 200 is out of range [-128, 127] in this line: "},
        {"text as the table count",
         [](const std::string& g) { return replaced(g, "V1:5", "V1:five"); },
         "Error: table count five is not an integer in this line: "},
        {"letters after a row count",
         [](const std::string& g) { return replaced(g, "#:QUORVANE_QCAL_TABLE:3:94", "#:QUORVANE_QCAL_TABLE:3:94x"); },
         "Error: row count 94x is not an integer in this line: "},
        {"a sixth table",
         [](const std::string& g) {
             // The sixth table is well formed, with two columns, no rows and its closing empty
             // line, and the count in the first line is raised to match. Only its unknown name is
             // left to refuse.
             return replaced(g, "V1:5", "V1:6") +
                    "#:QUORVANE_QCAL_TABLE:2:0\n#:QUORVANE_QCAL_TABLE:Extra:\nA\tB\n\n";
         },
         "Error: unsupported table Extra"},
    };
    for (const BadFile& c : cases) {
        SCOPED_TRACE(c.name);
        const LoadOutcome o = loadText(c.edit(good));
        EXPECT_FALSE(o.ok);
        // The exception is the same for each case; what sets the cases apart is on standard error.
        EXPECT_EQ(o.error, "Error: QualCal failed to load table file " + path_);
        EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    }
}

TEST_F(TableLoad, SkipsRowsBeyondTheLimitsAndGoesOn)
{
    TableText t = oneGroup();
    // Insertion keys are the score plus 33, so 61 gives 94 and is one too many. For M the key is
    // the score itself, so 61 fits, and the row added next is kept.
    t.qs.push_back("rg1\t61\tI\t45.00\t10\t0.00"); // key 94 > 93
    t.qs.push_back("rg1\t61\tM\t45.00\t10\t0.00");
    // -500 is still within the fixture's cycle limit and sets the minimum; -501 is skipped with a
    // warning and must not widen the range.
    t.cov.push_back("rg1\t30\t-500\tCycle\tM\t29.00\t1\t0.00");
    t.cov.push_back("rg1\t30\t-501\tCycle\tM\t29.00\t1\t0.00");
    // A Quantized row beyond the map is reported; loading goes on.
    const LoadOutcome o2 = loadText(replaced(t.str(), "93\t0\t93\n", "94\t0\t50\n"));
    ASSERT_TRUE(o2.ok) << o2.err;
    EXPECT_NE(o2.err.find("Error: the quantization level 94 exceeds the maximum 94 in this line: "),
              std::string::npos);
    EXPECT_NE(o2.err.find("Warning: skip this large score 61 in this line: rg1\t61\tI"),
              std::string::npos);
    EXPECT_NE(o2.err.find("Warning: skip this large cycle -501 in this line: "), std::string::npos);
    EXPECT_EQ(table_->qualityScoreTable.at("rg1").at(ReadQualCal::M).count(61), 1u);
    EXPECT_EQ(table_->minCycle, -500);
}

TEST_F(TableLoad, FirstLineSetsHowManyTablesAreRead)
{
    const std::string good = oneGroup().str();
    // With a count of 0 not even the arguments are read, so the list of covariates stays empty.
    const LoadOutcome none = loadText(replaced(good, "V1:5", "V1:0"));
    ASSERT_TRUE(none.ok) << none.err;
    EXPECT_TRUE(table_->args.covariate.empty());
    // Two tables: the rest of the file is never looked at.
    const size_t cut = good.find("#:QUORVANE_QCAL_TABLE:6:");
    const LoadOutcome two = loadText(replaced(good.substr(0, cut), "V1:5", "V1:2") + "garbage");
    ASSERT_TRUE(two.ok) << two.err;
    EXPECT_TRUE(table_->readGroupTable.empty());
    EXPECT_EQ(table_->quantizationMap.length(), 94);
}

TEST_F(TableLoad, LaterRowsReplaceEarlierOnesAndListsAppend)
{
    TableText t = oneGroup();
    // A second row for the same group and event. The checks below expect its values alone: 7
    // observations, not 1,007.
    t.rg.push_back("rg1\tM\t30.0000\t33.0000\t7\t1.00");
    std::string text = t.str();
    // The line is added to the finished text, so the row count has to be raised from 17 to 18 by
    // hand, or the reader would stop one argument early.
    text = replaced(text, "binary_tag_name\tnull\n", "binary_tag_name\tnull\ncovariate\tA,B\n");
    text = replaced(text, "#:QUORVANE_QCAL_TABLE:2:17;", "#:QUORVANE_QCAL_TABLE:2:18;");
    text = replaced(text, "default_platform\tnull", "default_platform\tILLUMINA");
    const LoadOutcome o = loadText(text);
    ASSERT_TRUE(o.ok) << o.err;
    const QCalDataUnit& m = table_->readGroupTable.at("rg1").at(ReadQualCal::M);
    EXPECT_EQ(m.estimatedQReported, 33.0);
    EXPECT_EQ(m.observations, 7);
    // The four covariates of the fixture and the added A and B.
    EXPECT_EQ(table_->args.covariate.size(), 6u);
    EXPECT_EQ(table_->args.default_platform, "ILLUMINA");
}

TEST_F(TableLoad, RefusesTablesWhoseLookupWouldNotFit)
{
    TableText t = oneGroup();
    // Both settings are the largest the reader accepts, so neither is refused by itself.
    t.arguments["maximum_cycle_value"] = "1000000";
    t.arguments["mismatches_context_size"] = "8";
    // These rows replace the fixture's contexts, whose lengths would no longer fit a context size
    // of 8. They span the scores 0 to 93 and the cycles from -1000000 to 1000000, which is 94 *
    // 2,000,001 or about 188 million pairs from two short lines.
    t.cov = {"rg1\t0\t-1000000\tCycle\tM\t1.00\t1\t0.00", "rg1\t93\t1000000\tCycle\tM\t1.00\t1\t0.00"};
    // Fine for plotting, which builds no lookup.
    EXPECT_TRUE(loadText(t.str(), true).ok);
    const LoadOutcome o = loadText(t.str(), false);
    EXPECT_FALSE(o.ok);
    // The size must be refused by a check with its own message, not by a failed allocation.
    EXPECT_NE(o.err.find("Error: read group rg1 needs a lookup of "), std::string::npos) << o.err;
}

TEST_F(TableLoad, OpeningAndLongLineErrors)
{
    table_ = std::make_unique<ReadQualCal>(dir_.file("missing.txt"), true);
    LoadOutcome o = load(*table_);
    EXPECT_FALSE(o.ok);
    EXPECT_NE(o.err.find("Failed to open file " + dir_.file("missing.txt")), std::string::npos);
    // A line of 4,095 bytes is not a load failure but a run error.
    spit(dir_.file("long.txt"), std::string(5000, 'x') + "\n");
    // Loaded directly and not through the helper, because the type of the exception is what
    // matters here.
    ReadQualCal t(dir_.file("long.txt"), true);
    try {
        t.load(0);
        ADD_FAILURE() << "loaded";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Error: Recal table line is too long\n");
    }
    // 4,094 bytes and the newline are still too many.
    spit(dir_.file("edge.txt"), std::string(4094, 'x') + "\n");
    ReadQualCal edge(dir_.file("edge.txt"), true);
    EXPECT_THROW(edge.load(0), RuntimeError);
}

TEST(TableModel, CellsFromRowsAndDefaults)
{
    const QCalDataUnit fresh;
    EXPECT_EQ(fresh.estimatedQReported, 0.0);
    EXPECT_EQ(fresh.empiricalQuality, -1.0);
    const QCalDataUnit c = QCalDataUnit::fromRow(30, 1000, 2.5);
    EXPECT_EQ(c.estimatedQReported, 30.0);
    EXPECT_EQ(c.observations, 1000);
    // 2.5 * 16777216 = 41943040.
    EXPECT_EQ(c.errors, 41943040u);
    // Conversion rounds to the nearest unit: 0.00000003 * 16777216 is about 0.503 and becomes 1,
    // while 0.00000002 gives about 0.336 and becomes 0.
    EXPECT_EQ(QCalDataUnit::fromRow(0, 0, 0.00000003).errors, 1u);
    EXPECT_EQ(QCalDataUnit::fromRow(0, 0, 0.00000002).errors, 0u);

    const ReadQualCal never("x", false);
    // The range starts inside out, with the minimum above the maximum, so the first cycle read
    // replaces both ends.
    EXPECT_EQ(never.minCycle, 2147483647);
    EXPECT_EQ(never.maxCycle, -2147483647);
    EXPECT_EQ(never.quantizationMap.length(), 0);
}

TEST(TableModel, EmpiricalQualityOfTheExamples)
{
    struct Case {
        int64_t observations;
        double errors;
        double prior;
        int maxQuality;
        double expected;
    };
    // Without observations the prior is the answer, up to 60. One error in a hundred is a quality
    // of 20 when measured alone: 1,000 observations move a prior of 30 only to 29, while 100,000
    // bring it to 21. The last two cases differ in maxQuality alone, which cuts 49 down to 40.
    const Case cases[] = {
        {0, 0, 30.0, 93, 30},     {0, 0, 45.0, 93, 45},         {0, 0, 61.0, 93, 60},
        {1000, 10, 30.0, 93, 29}, {1000, 100, 30.0, 93, 24},    {100000, 1000, 30.0, 93, 21},
        {100000, 1000, 25.0, 93, 20}, {1000000000, 0, 30.0, 93, 49}, {1000000000, 0, 30.0, 40, 40},
    };
    for (const Case& c : cases) {
        QCalDataUnit cell;
        cell.observations = c.observations;
        cell.errors = errorUnits(c.errors);
        EXPECT_EQ(cell.computeEmpiricalQuality(c.maxQuality, c.prior), c.expected)
            << c.observations << " " << c.errors << " " << c.prior;
        // The result is also stored in the cell, in place of the -1 it starts with.
        EXPECT_EQ(cell.empiricalQuality, c.expected);
    }
    // Counts a file may hold: more errors than observations, negative or
    // saturated counts, a prior that is not a number. Always a quality.
    QCalDataUnit odd;
    odd.observations = -5;
    odd.errors = ~uint64_t(0);
    // The prior takes part in the arithmetic, so huge values and NaN must not carry through to the
    // result.
    for (double prior : {30.0, -1e300, 1e300, std::nan("")}) {
        const double q = odd.computeEmpiricalQuality(93, prior);
        EXPECT_GE(q, 0);
        EXPECT_LE(q, 60);
    }
    odd.observations = INT64_MAX;
    odd.errors = 0;
    // No exact value is expected for a saturated count, only that the call returns and the cell
    // holds the same number.
    EXPECT_EQ(odd.computeEmpiricalQuality(93, 30), odd.empiricalQuality);
}

TEST(TableModel, PlatformNames)
{
    struct Case {
        const char* pl;
        int index;
    };
    // Case does not matter, a longer name that begins with a known one is accepted, and several
    // names may share an index. Unknown and empty names give -1, as does a known name written with
    // an extra underscore.
    const Case cases[] = {{"ILLUMINA", 0}, {"SLX", 0},     {"ILLUMINA-HiSeq", 0}, {"illumina", 0},
                          {"LS454", 5},    {"454", 5},     {"SOLID", 1},          {"PACBIO", 2},
                          {"DNBSEQ", 3},   {"IONTORRENT", 6}, {"ION_TORRENT", -1}, {"", -1}};
    for (const Case& c : cases)
        EXPECT_EQ(ReadQualCal::platformIndex(c.pl), c.index) << c.pl;
    // The indexes 4 and 7 have no name that leads to them, so a platform text in a file must not
    // reach them.
    for (const auto& [name, index] : platformIndexByName())
        EXPECT_TRUE(index != 4 && index != 7) << name;
    EXPECT_EQ(platformIndexByName().size(), 13u);
}

TEST(TableModel, StaticLevelsWithAnEmptyListStillCount)
{
    // The file name is not used, as nothing is loaded.
    ReadQualCal t("x", false);
    testing::internal::CaptureStderr();
    t.setStaticLevels({});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: the static quantization level is 0!\n");
    // An empty list gets a warning but is still recorded as given, which keeps it apart from a
    // table whose levels were not set.
    EXPECT_TRUE(t.staticLevelsGiven);
}

} // namespace
