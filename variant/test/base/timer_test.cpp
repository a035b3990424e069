/*
 * Checks named timers, the resource summary built from them, and the memory and clock queries.
 * Timer fields hold microseconds and are printed as seconds with three decimals, while memory is
 * in bytes. Named timers are shared by name and outlast a single test, so the tests use names of
 * their own.
 */
#include "base/timer.h"

#include <gtest/gtest.h>

#include <sys/time.h>

#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace {

TEST(Timer, SameNameGivesTheSameRecord)
{
    NamedTimer* a = getNamedTimer("timer-test-a");
    EXPECT_EQ(getNamedTimer("timer-test-a"), a);
    EXPECT_NE(getNamedTimer("timer-test-b"), a);
}

TEST(Timer, SummaryListsMeasuredTimersThenOverall)
{
    // Looked up but never given any calls, so the summary must leave it out.
    getNamedTimer("timer-test-unmeasured");
    NamedTimer* t = getNamedTimer("timer-test-measured");
    t->calls = 2;
    t->user = 1500000;
    t->sys = 250000;
    t->real = 3000000;
    std::string out = "before\n";
    printResourceSummary(out);
    // The summary is appended, so text already in the string stays in front.
    EXPECT_EQ(out.rfind("before\n", 0), 0u);
    EXPECT_NE(out.find("\ntimer-test-measured: 2 calls 1.500 user 0.250 sys 3.000 real\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("timer-test-unmeasured"), std::string::npos);
    // The overall line comes last, always.
    size_t at = out.find("overall: ");
    ASSERT_NE(at, std::string::npos);
    std::string overall = out.substr(at);
    unsigned long long mem = 0, us = 0, ss = 0, rs = 0;
    char um[4] = "", sm[4] = "", rm[4] = "";
    int end = -1;
    // The fractions are read as digit strings because a number would lose leading zeros, as in
    // 005. %n stores the offset reached but is not counted in the result, hence 7 and not 8.
    ASSERT_EQ(sscanf(overall.c_str(), "overall: %llu mem %llu.%3[0-9] user %llu.%3[0-9] sys %llu.%3[0-9] real%n", &mem, &us,
                     um, &ss, sm, &rs, rm, &end),
              7)
        << overall;
    EXPECT_GT(mem, 0u);
    EXPECT_EQ(strlen(um) + strlen(sm) + strlen(rm), 9u) << overall;
    EXPECT_EQ(overall.substr(size_t(end)), "\n");
}

TEST(Timer, OverallLinePrintsTruncatedMilliseconds)
{
    // Microseconds are cut, not rounded: 5999 prints as 0.005 and 999 as 0.000. The last row needs
    // more than 32 bits for its memory and times.
    struct {
        uint64_t mem, user, sys, real;
        const char* line;
    } cases[] = {
        {1024, 1234567, 5999, 60000000, "overall: 1024 mem 1.234 user 0.005 sys 60.000 real\n"},
        {0, 0, 999, 1000, "overall: 0 mem 0.000 user 0.000 sys 0.001 real\n"},
        {1ULL << 40, 3600999999ULL, 10010000, 86399999999ULL,
         "overall: 1099511627776 mem 3600.999 user 10.010 sys 86399.999 real\n"},
    };
    for (const auto& c : cases) {
        std::string out;
        appendOverallLine(out, c.mem, c.user, c.sys, c.real);
        EXPECT_EQ(out, c.line);
    }
}

TEST(Timer, MemoryQueriesReportBytes)
{
    // Touch 64 MiB so both counts must reach it; KiB or pages would not.
    constexpr size_t kSize = 64 << 20;
    std::vector<char> block(kSize);
    // One write in every 4096 bytes is enough to make each page of the block resident.
    for (size_t i = 0; i < kSize; i += 4096)
        block[i] = char(i);
    uint64_t resident = get_resident_memory();
    uint64_t peak = get_peak_rss();
    EXPECT_GE(resident, kSize);
    EXPECT_GE(peak, kSize);
    EXPECT_LT(resident, uint64_t(1) << 40);
    EXPECT_LT(peak, uint64_t(1) << 40);
    EXPECT_NE(block[4096], 1);
}

TEST(Timer, ThreadTimesArePerThread)
{
    ThreadTimeSample main;
    // Burn at least 50 ms of CPU on this thread.
    volatile uint64_t sink = 0;
    // The volatile sink keeps the additions from being optimised away, and the loop samples after
    // each million until 50000 microseconds are used.
    do {
        for (int i = 0; i < 1000000; ++i)
            sink = sink + uint64_t(i);
        sampleThreadTimes(main);
    } while (main.user + main.sys < 50000);

    ThreadTimeSample fresh;
    struct timeval tv0, tv1;
    gettimeofday(&tv0, nullptr);
    // This thread has already used 50 ms, so a process-wide count would fail the limit below. The
    // join must come before fresh is read.
    std::thread([&] { sampleThreadTimes(fresh); }).join();
    gettimeofday(&tv1, nullptr);
    EXPECT_LT(fresh.user + fresh.sys, 50000u);
    // real is wall-clock time since the epoch, not time since the thread began, so it must lie
    // between the two readings.
    EXPECT_GE(fresh.real, uint64_t(tv0.tv_sec) * 1000000 + uint64_t(tv0.tv_usec));
    EXPECT_LE(fresh.real, uint64_t(tv1.tv_sec) * 1000000 + uint64_t(tv1.tv_usec));
}

TEST(Timer, WallTimeIsSecondsSinceTheEpoch)
{
    // Preset to a nonzero value to show that success is actually written; the argument may also be
    // omitted.
    int status = -1;
    double t = get_wall_time(&status);
    EXPECT_EQ(status, 0);
    double now = double(time(nullptr));
    // time() gives whole seconds and can lag by almost one, so the tolerance must be wider than
    // that.
    EXPECT_NEAR(t, now, 2.0);
    EXPECT_NEAR(get_wall_time(), now, 2.0);
}

} // namespace
