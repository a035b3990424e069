/*
 * Formats log lines and writes them to stderr. The first tagged logger creates the shared engine,
 * and each tagged logger copies the engine's threshold. A logger made with a null tag reports that
 * once and keeps no engine, so its later log calls print nothing.
 */
#include "base/Logger.h"

#include <sys/time.h>

#include <cstdio>
#include <ctime>

namespace {

const char* const kLevelNames[] = {"ERROR", "WARN ", "INFO ", "DEBUG", "TRACE"};

void writeLine(FILE* out, unsigned level, const char* msg, const char* tag)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tmv;
    time_t secs = tv.tv_sec;
    localtime_r(&secs, &tmv);
    char when[80];
    std::strftime(when, sizeof(when), "%F/%T", &tmv);
    // Microseconds are padded to six digits, so 42 prints as .000042. A level above 4 is labelled
    // ERROR, which keeps the index inside the table.
    std::fprintf(out, "%s.%06d %s %s:%s\n", when, static_cast<int>(tv.tv_usec), tag,
                 kLevelNames[level <= 4 ? level : 0], msg);
}

class StdioLoggerEngine : public Logger::Engine {
public:
    StdioLoggerEngine() : out_(stderr) { std::setvbuf(out_, nullptr, _IOLBF, 0); }
    ~StdioLoggerEngine() override { std::fflush(out_); }
    void write(unsigned level, const char* msg, const char* tag) override
    {
        writeLine(out_, level, msg, tag);
    }
    int threshold() const { return threshold_; }

private:
    FILE* out_;
    int threshold_ = 2;
};

// One engine per process, made by the first tagged logger and never freed, so
// loggers in other static objects can use it whatever the destruction order.
StdioLoggerEngine* stdioEngine()
{
    // Initialisation of a function-local static runs once even when several threads arrive
    // together.
    static StdioLoggerEngine* engine = new StdioLoggerEngine;
    return engine;
}

} // namespace

Logger::Logger(const char* tag) : tag_(tag)
{
    if (tag) {
        StdioLoggerEngine* e = stdioEngine();
        engine_ = e;
        threshold_ = e->threshold();
        return;
    }
    std::setvbuf(stderr, nullptr, _IOLBF, 0);
    writeLine(stderr, ERROR, "Initial logger with NULL tag.", "INIT");
    std::fflush(stderr);
}
