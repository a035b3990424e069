/*
 * Checks what the installed crash handlers print and that the process still dies by the original
 * signal. Each statement runs in a child process whose stderr is matched against a regular
 * expression. Uncaught exceptions first print their type and text, then pass through SIGABRT.
 */
#include "base/crash_handler.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <string>
#include <thread>

#include "base/Exception.h"

// Death tests re-run the binary for the child (threadsafe style): the parent
// may have threads of its own (sanitizers), which fork does not copy.
namespace {

// Builds the expected register dump as a regular expression: names padded to six characters, then
// 16 hex digits each.
std::string registerBlock()
{
    std::string re = "Registers:\n";
    for (const char* r : {"rax   ", "rcx   ", "rdx   ", "rbx   ", "rsp   ", "rbp   ", "rsi   ", "rdi   ", "r8    ",
                          "r9    ", "r10   ", "r11   ", "r12   ", "r13   ", "r14   ", "r15   ", "rip   ", "rflags"})
        re += std::string(" ") + r + " [0-9a-f]{16}\n";
    return re;
}

TEST(CrashHandlerDeathTest, SegfaultPrintsTheSignalReportAndDiesBySignal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string expect = "Signal 11:\n code   1\n addr   0x10\n" + registerBlock() + "Backtrace:\n";
    EXPECT_EXIT(
        {
            installCrashHandlers();
            volatile uintptr_t addr = 16;
            *reinterpret_cast<volatile int*>(addr) = 1;
        },
        testing::KilledBySignal(SIGSEGV), expect);
}

TEST(CrashHandlerDeathTest, SignalSentByAProcessStillEndsIt)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A raised signal has no faulting instruction to repeat, so the handler itself must end the
    // process; reaching _exit(0) would fail the test.
    EXPECT_EXIT(
        {
            installCrashHandlers();
            raise(SIGFPE);
            _exit(0);
        },
        testing::KilledBySignal(SIGFPE), "Signal 8:\n code   -6\n addr   0x[0-9a-f]+\nRegisters:\n");
}

TEST(CrashHandlerDeathTest, UncaughtErrorPrintsTypeAndTextThenAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The text ends in a newline and the report adds its own, hence the blank line before the
    // signal block.
    EXPECT_EXIT(
        {
            installCrashHandlers();
            std::thread([] { throw RuntimeError("Error: no such file\n"); }).join();
        },
        testing::KilledBySignal(SIGABRT),
        "Uncaught exception \"RuntimeError\": Error: no such file\n\nSignal 6:\n");
}

TEST(CrashHandlerDeathTest, UncaughtNonStandardValuePrintsEmptyText)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // An int has no what(), so only the type name can be reported.
    EXPECT_EXIT(
        {
            installCrashHandlers();
            std::thread([] { throw 42; }).join();
        },
        testing::KilledBySignal(SIGABRT), "Uncaught exception \"int\": \n");
}


} // namespace
