#ifndef VARIANT_TEST_ALGO_METRICS_DRIVER_RUN_FIXTURE_H
#define VARIANT_TEST_ALGO_METRICS_DRIVER_RUN_FIXTURE_H

// The frame of an end-to-end metrics suite: input files made once per
// suite under dir_, a scratch directory per test under out_, both removed
// afterwards.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "driver/run_process.h"
#include "test_util.h"

namespace metricstest {

// One shell word.
inline std::string q(const std::string& text)
{
    return testutil::quoted(text);
}

// Text after the first line (a table file's command line).
inline std::string body(const std::string& text)
{
    const size_t nl = text.find('\n');
    return nl == std::string::npos ? "" : text.substr(nl + 1);
}

// Rows of a table file (after the command line), each as column -> value.
inline std::vector<std::map<std::string, std::string>> rowsOf(const std::string& text)
{
    std::istringstream in(text);
    std::string line, titles;
    std::getline(in, line); // the command line
    std::getline(in, titles);
    std::vector<std::map<std::string, std::string>> rows;
    while (std::getline(in, line) && !line.empty()) {
        std::istringstream t(titles), v(line);
        std::string name, value;
        rows.emplace_back();
        while (std::getline(t, name, '\t') && std::getline(v, value, '\t'))
            rows.back()[name] = value;
    }
    return rows;
}

// Tag keeps each suite's input directory its own.
template <class Tag>
class DriverRun : public testing::Test {
protected:
    static void TearDownTestSuite()
    {
        if (!dir_.empty())
            testutil::shellOut("rm -rf " + q(dir_));
    }
    void TearDown() override
    {
        if (!out_.empty())
            testutil::shellOut("rm -rf " + q(out_));
    }
    // From SetUp: skips the test unless the suite made marker (a file
    // under dir_), which it does only when its tools are installed.
    void startTest(const std::string& marker, const std::string& tools)
    {
        struct stat s;
        if (dir_.empty() || stat((dir_ + "/" + marker).c_str(), &s) != 0)
            GTEST_SKIP() << tools << " not installed";
        out_ = testutil::scratchDir("metrics_run");
    }

    static inline std::string dir_;
    std::string out_;
};

} // namespace metricstest

#endif
