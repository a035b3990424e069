#ifndef VARIANT_BASE_TIMER_H
#define VARIANT_BASE_TIMER_H

#include <atomic>
#include <cstdint>
#include <string>

// One profiling timer: totals in microseconds. Several threads add to the
// same record, so every field is updated with an atomic addition.
struct NamedTimer {
    std::atomic<uint64_t> user{0};
    std::atomic<uint64_t> sys{0};
    std::atomic<uint64_t> real{0};
    std::atomic<uint32_t> calls{0};
};

// CPU times of one thread and the wall clock, in microseconds.
struct ThreadTimeSample {
    uint64_t user = 0;
    uint64_t sys = 0;
    uint64_t real = 0;
};

// The process-wide timer of that name, created on first use. The record
// never moves, so the pointer stays valid for the life of the process.
NamedTimer* getNamedTimer(const std::string& name);

// The calling thread's CPU times (0 when unavailable) and the wall clock.
void sampleThreadTimes(ThreadTimeSample& out);

// Appends one line per measured timer and the "overall:" line.
void printResourceSummary(std::string& out);

// The "overall:" line of the summary: peak RSS in bytes, then times in
// microseconds printed as seconds with truncated milliseconds.
void appendOverallLine(std::string& out, uint64_t peak_rss, uint64_t user_us, uint64_t sys_us, uint64_t real_us);

// Seconds since the epoch; *status (when given) is the gettimeofday result.
double get_wall_time(int* status = nullptr);

// Peak resident set size of the process in bytes.
uint64_t get_peak_rss();

// Current resident size of the process in bytes, 0 when unknown.
uint64_t get_resident_memory();

#endif
