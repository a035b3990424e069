#include "base/math_error.h"

#include <cstdio>
#include <string>

#include "base/Exception.h"
#include "base/errmsg.h"

namespace {

// Added to the level of every report; no setting changes it.
constexpr int kLevelOffset = 0;

// The effective level of the report this thread is printing. Kept per thread
// so that a fatal report on one thread cannot turn another thread's warning
// into a fatal one.
thread_local int t_level = 0;
thread_local std::string t_routine;
thread_local std::string t_message;
thread_local long t_errnum = 0;

constexpr char kDollars[] = "$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$";
static_assert(sizeof(kDollars) == 73);

bool silent() { return t_level < -1; }
bool fatal() { return t_level >= 2; }

void finish(char end)
{
    if (end != '.')
        return;
    std::fprintf(stderr, "%s\n \n", kDollars);
    if (fatal()) {
        std::fflush(stderr);
        // A domain error must fail the run, not end it as a success.
        throw RuntimeError(ERRMSG_FORMAT("%s reports error %ld: %s\n", t_routine.c_str(), t_errnum, t_message.c_str()));
    }
}

} // namespace

void reportMathError(const char* routine, long errnum, int level, const char* message, char end)
{
    t_level = level + kLevelOffset;
    if (silent())
        return;
    t_routine = routine;
    t_errnum = errnum;
    t_message = message;
    std::fprintf(stderr, " \n%s\n SUBPROGRAM %s REPORTS ERROR NO. %4ld\n", kDollars, routine, errnum);
    std::fprintf(stderr, fatal() ? ERRMSG_LOOKUP("%s \n") : "%s \n", message);
    finish(end);
}

void mathErrorText(const char* text, char end)
{
    if (silent())
        return;
    std::fprintf(stderr, fatal() ? ERRMSG_LOOKUP("%s \n") : "%s \n", text);
    finish(end);
}

void mathErrorIntValue(const char* name, long value, char end)
{
    if (silent())
        return;
    std::fprintf(stderr, fatal() ? ERRMSG_LOOKUP("%s = %5ld\n") : "\t%s = %5ld\n", name, value);
    finish(end);
}

void mathErrorRealValue(const char* name, double value, char end)
{
    if (silent())
        return;
    std::fprintf(stderr, fatal() ? ERRMSG_LOOKUP("%s\t = %g \n") : "%s\t = %g \n", name, value);
    finish(end);
}

void reportMathErrorInt(const char* routine, long errnum, int level, const char* message,
                        const char* name, long value, char end)
{
    reportMathError(routine, errnum, level, message, ',');
    mathErrorIntValue(name, value, end);
}

void reportMathErrorReal(const char* routine, long errnum, int level, const char* message,
                         const char* name, double value, char end)
{
    reportMathError(routine, errnum, level, message, ',');
    mathErrorRealValue(name, value, end);
}
