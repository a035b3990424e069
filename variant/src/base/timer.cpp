/*
 * Keeps the process's named timers and turns them, with the kernel's own usage figures, into the
 * summary text of a run. getNamedTimer makes or finds a timer under the registry's lock;
 * printResourceSummary takes the same lock, reads the counters and ends with a line for the whole
 * process. Times are held in microseconds and become seconds only when printed. The start of the
 * run is read during static initialisation, so the overall real time includes what precedes main.
 */
#include "base/timer.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <tuple>

namespace {

uint64_t wallMicros()
{
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0)
        return 0;
    return uint64_t(tv.tv_sec) * 1000000 + uint64_t(tv.tv_usec);
}

uint64_t tvMicros(const struct timeval& tv)
{
    return uint64_t(tv.tv_sec) * 1000000 + uint64_t(tv.tv_usec);
}

// Start of the run, taken before main.
const uint64_t runStartMicros = wallMicros();

struct TimerRegistry {
    std::mutex mutex;
    // Map nodes don't move when others are added, so the pointers getNamedTimer hands out stay
    // valid. No entry is ever erased here.
    std::map<std::string, NamedTimer, std::less<>> timers;
};

// Made on first use, so timers may be asked for from other static initialisers.
TimerRegistry& registry()
{
    // Never deleted, so a timer can still be used while static objects are being destroyed.
    static TimerRegistry* r = new TimerRegistry;
    return *r;
}

void appendLine(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

void appendLine(std::string& out, const char* fmt, ...)
{
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    // vsnprintf returns the length the full line would have, which may exceed the buffer; at most
    // 1023 characters are taken.
    out.append(line, std::min<size_t>(size_t(n), sizeof line - 1));
}

} // namespace

NamedTimer* getNamedTimer(const std::string& name)
{
    TimerRegistry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.timers.find(name);
    // Builds the timer in place inside its node, so no NamedTimer is copied or moved.
    if (it == r.timers.end())
        it = r.timers.emplace(std::piecewise_construct, std::forward_as_tuple(name), std::forward_as_tuple()).first;
    return &it->second;
}

void sampleThreadTimes(ThreadTimeSample& out)
{
    struct rusage ru;
    // Counts the calling thread only, so both samples of an interval must be taken on the thread
    // being measured.
    if (getrusage(RUSAGE_THREAD, &ru) == 0) {
        out.user = tvMicros(ru.ru_utime);
        out.sys = tvMicros(ru.ru_stime);
    } else {
        out.user = 0;
        out.sys = 0;
    }
    out.real = wallMicros();
}

void printResourceSummary(std::string& out)
{
    TimerRegistry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (const auto& [name, t] : r.timers) {
        // The counters are read one by one without ordering, so a timer still in use may show a
        // call whose times are not yet added.
        uint32_t calls = t.calls.load(std::memory_order_relaxed);
        if (calls == 0)
            continue;
        appendLine(out, "%s: %u calls %.3f user %.3f sys %.3f real\n", name.c_str(), calls,
                   double(t.user.load(std::memory_order_relaxed)) * 1e-6,
                   double(t.sys.load(std::memory_order_relaxed)) * 1e-6,
                   double(t.real.load(std::memory_order_relaxed)) * 1e-6);
    }

    uint64_t user = 0, sys = 0;
    struct rusage ru;
    // Covers all threads of the process, including work done under no timer, so it need not equal
    // the sum of the lines above.
    if (getrusage(RUSAGE_SELF, &ru) == 0) {
        user = tvMicros(ru.ru_utime);
        sys = tvMicros(ru.ru_stime);
    }
    uint64_t now = wallMicros();
    // The wall clock can be set back during a run; the test keeps the unsigned difference from
    // wrapping to a huge number.
    uint64_t real = now > runStartMicros ? now - runStartMicros : 0;
    appendOverallLine(out, get_peak_rss(), user, sys, real);
}

void appendOverallLine(std::string& out, uint64_t peak_rss, uint64_t user_us, uint64_t sys_us, uint64_t real_us)
{
    using ull = unsigned long long;
    // Integer arithmetic cuts to milliseconds without rounding: 1234567 gives 1 and 1234 % 1000 =
    // 234, printed as 1.234.
    appendLine(out, "overall: %llu mem %llu.%03llu user %llu.%03llu sys %llu.%03llu real\n", ull(peak_rss),
               ull(user_us / 1000000), ull(user_us / 1000 % 1000), ull(sys_us / 1000000), ull(sys_us / 1000 % 1000),
               ull(real_us / 1000000), ull(real_us / 1000 % 1000));
}

double get_wall_time(int* status)
{
    struct timeval tv;
    int rc = gettimeofday(&tv, nullptr);
    if (status)
        *status = rc;
    if (rc != 0)
        return 0;
    return double(tv.tv_sec) + double(tv.tv_usec) * 1e-6;
}

uint64_t get_peak_rss()
{
    struct rusage ru;
    if (getrusage(RUSAGE_SELF, &ru) != 0)
        return 0;
    // Linux reports KiB.
    return uint64_t(ru.ru_maxrss) * 1024;
}

uint64_t get_resident_memory()
{
    int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char buf[128];
    // One byte is kept back for the zero that sscanf needs, as read adds none.
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0)
        return 0;
    buf[n] = 0;
    // "size resident shared ..." in pages.
    unsigned long long size = 0, resident = 0;
    if (sscanf(buf, "%llu %llu", &size, &resident) != 2)
        return 0;
    long page = sysconf(_SC_PAGESIZE);
    if (page <= 0)
        return 0;
    // Pages to bytes: 2500 resident pages of 4096 bytes give 10240000. Unlike get_peak_rss, this
    // value can fall again.
    return uint64_t(resident) * uint64_t(page);
}
