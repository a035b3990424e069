// Every registered algo, every numeric option, through the real driver: a
// value that is not a number, has trailing text, lies outside the option's
// range or overflows stops the run before any output exists, and the message
// names the algo and the value. The cases come from the algos' own option
// tables, so a new algo is covered when it registers.
#include <dirent.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "base/OptionParser.h"
#include "run_process.h"
#include "test_util.h"

namespace {

using testutil::runProcess;

bool isNumeric(OptionKind k)
{
    return k == OptionKind::Int || k == OptionKind::Int64 || k == OptionKind::Real ||
           k == OptionKind::IntList;
}

std::string formatBound(double v, bool whole)
{
    char buf[64];
    if (whole)
        std::snprintf(buf, sizeof buf, "%.0f", v);
    else
        std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// The values each numeric row must refuse, derived from its kind and range.
std::vector<std::string> badValues(const OptionDef& row)
{
    const bool whole = row.kind != OptionKind::Real;
    std::vector<std::string> v = {"abc", whole ? "12x" : "1.5x"};
    // Past 64 bits for a whole number; past any double for a real one.
    v.push_back(whole ? "99999999999999999999" : "1e999");
    const double span = 1e15; // beyond this a bound is "none" for the test
    if (row.min > -span && row.min < span)
        v.push_back(formatBound(whole ? row.min - 1 : row.min - 1e-3 * (1 + std::fabs(row.min)), whole));
    if (row.max > -span && row.max < span)
        v.push_back(formatBound(whole ? row.max + 1 : row.max + 1e-3 * (1 + std::fabs(row.max)), whole));
    if (row.min >= 0 && std::find(v.begin(), v.end(), "-1") == v.end())
        v.push_back("-1");
    return v;
}

struct Case {
    std::string algo;
    std::string option;
    std::string value;
};

std::vector<Case> allCases()
{
    std::vector<Case> cases;
    for (const auto& [name, builder] : algoRegistry()) {
        for (const OptionDef* r = builder->options(); r && r->name; ++r) {
            if (r->has_arg != 1 || !isNumeric(r->kind))
                continue;
            for (const std::string& value : badValues(*r))
                cases.push_back({name, r->name, value});
        }
    }
    return cases;
}

std::vector<std::string> algoNames()
{
    std::vector<std::string> names;
    for (const auto& [name, builder] : algoRegistry())
        names.push_back(name);
    return names;
}

class AlgoOptionValues : public ::testing::TestWithParam<std::string> {};

TEST_P(AlgoOptionValues, BadNumbersStopTheRunBeforeAnyOutput)
{
    const std::string src = testutil::sourceDir();
    const std::string algo = GetParam();
    for (const Case& c : allCases()) {
        if (c.algo != algo)
            continue;
        SCOPED_TRACE(algo + " --" + c.option + " '" + c.value + "'");
        const std::string dir = testutil::scratchDir("optval");
        const std::string out = dir + "/out.txt";
        const testutil::ProcessResult r =
            runProcess(testutil::kDriverPath,
                       {"-t", "1", "-r", src + "/example/ref.fa", "-i", src + "/example/reads.bam",
                        "--algo", algo, "--" + c.option + "=" + c.value, out},
                       {{"QUORVANE_TMPDIR", dir}});
        EXPECT_NE(r.status, 0);
        EXPECT_LT(r.status, 128) << "died of a signal or an assertion\n" << r.err;
        EXPECT_NE(r.err.find(algo + ": "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.value), std::string::npos) << r.err;
        EXPECT_EQ(testutil::listDir(dir), std::vector<std::string>{}) << "the run left files behind";
        std::remove(out.c_str());
        rmdir(dir.c_str());
    }
}

// "--help algo NAME" and "--algo NAME --help" print the same help.
TEST_P(AlgoOptionValues, HelpAfterTheAlgoNameIsTheAlgosHelp)
{
    const std::string algo = GetParam();
    const testutil::ProcessResult before = runProcess(testutil::kDriverPath, {"--help", "algo", algo});
    const testutil::ProcessResult after = runProcess(testutil::kDriverPath, {"--algo", algo, "--help"});
    EXPECT_EQ(before.status, 0);
    EXPECT_EQ(after.status, 0);
    EXPECT_NE(after.err.find("Usage for " + algo), std::string::npos) << after.err;
    EXPECT_EQ(before.err, after.err);
}

INSTANTIATE_TEST_SUITE_P(Registered, AlgoOptionValues, ::testing::ValuesIn(algoNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

} // namespace
