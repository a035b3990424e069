// The driver with an algo that builds a PairHMM at construction: the phmm
// environment variable is checked at set-up.

#include <gtest/gtest.h>

#include <string>

#include "driver/run_process.h"
#include "test_util.h"

namespace {

using testutil::runProcess;

TEST(PairHMMDriver, UnknownEngineStopsTheRunAtSetUp)
{
    const std::string out = testutil::scratchDir("phmm_e2e") + "/probe.txt";
    auto r = runProcess(testutil::testAlgosDriverPath(), {"--algo", "PairHMMProbe", out},
                        {{"phmm", "sse"}});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("PairHMM: unknown engine \"sse\" in the environment variable phmm; the "
                         "engines are drh frh dhr fhr drhsse frhsse dhrsse fhrsse drhavx frhavx "
                         "dhravx fhravx\n"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(testutil::readFile(out).empty());

    // A named scalar engine, and the processor's default, score the read.
    for (const char* engine : {"drh", ""}) {
        r = runProcess(testutil::testAlgosDriverPath(), {"--algo", "PairHMMProbe", out},
                       {{"phmm", engine}});
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string text = testutil::readFile(out);
        const double ref = std::stod(text), alt = std::stod(text.substr(text.find('\n') + 1));
        EXPECT_GT(ref, -1.5) << text;
        EXPECT_LT(alt, ref - 2) << text;
    }
}

} // namespace
