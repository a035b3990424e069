/*
 * Builds a short text about the operating system and processor in one fixed buffer and hands out a
 * pointer to it. The first call of systemReport runs buildReport, which asks uname and, on x86,
 * the cpuid instruction, and appends the answers through ReportWriter. Later calls return the same
 * pointer without asking again.
 */
#include "base/sysinfo.h"

#include <sys/utsname.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace {

char reportBuf[1024];

// Appends to the report, cut to the space left.
struct ReportWriter {
    size_t used = 0;

    size_t left() const { return sizeof reportBuf - 1 - used; }

    void put(const char* fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        va_list ap;
        va_start(ap, fmt);
        // The result is the length of the full text, so a value of left() or more means the buffer
        // is full: used then stops at its last byte, which holds the zero.
        int n = vsnprintf(reportBuf + used, left() + 1, fmt, ap);
        va_end(ap);
        if (n > 0)
            used += n < int(left()) ? size_t(n) : left();
    }

    void putRaw(const char* s, size_t n)
    {
        if (n > left())
            n = left();
        memcpy(reportBuf + used, s, n);
        used += n;
        reportBuf[used] = 0;
    }
};

const char* buildReport()
{
    ReportWriter w;
    reportBuf[0] = 0;
    struct utsname u;
    if (uname(&u) == 0)
        w.put("os version: %s %s\n", u.sysname, u.release);
#if defined(__x86_64__) || defined(__i386__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    __cpuid(0, a, b, c, d);
    unsigned maxLeaf = a;
    char vendor[12];
    // Leaf 0 returns the vendor name in ebx, edx and ecx, in that order and without an ending
    // zero, so it is copied by length.
    memcpy(vendor, &b, 4);
    memcpy(vendor + 4, &d, 4);
    memcpy(vendor + 8, &c, 4);
    w.putRaw("cpu vendor: ", 12);
    w.putRaw(vendor, 12);
    w.putRaw("\n", 1);
    if (maxLeaf >= 1) {
        __cpuid(1, a, b, c, d);
        w.put(" signature: %08x\n", a);
        w.put("  features: %08x %08x\n", d, c);
    }
    if (maxLeaf >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        w.put("  extended: %08x %08x\n", b, c);
    }
    __cpuid(0x80000000, a, b, c, d);
    unsigned maxExt = a;
    if (maxExt >= 0x80000001) {
        __cpuid(0x80000001, a, b, c, d);
        w.put("  amd bits: %08x %08x\n", d, c);
    }
    // Label, at most 48 brand bytes and newline make 61, so this line is written whole or not at
    // all.
    if (maxExt >= 0x80000004 && w.left() >= 62) {
        unsigned brand[12];
        for (unsigned i = 0; i < 3; ++i)
            __cpuid(0x80000002 + i, brand[4 * i], brand[4 * i + 1], brand[4 * i + 2], brand[4 * i + 3]);
        const char* text = reinterpret_cast<const char*>(brand);
        w.putRaw("     brand: ", 12);
        w.putRaw(text, strnlen(text, sizeof brand));
        w.putRaw("\n", 1);
    }
#else
    w.putRaw("cpu vendor: \n", 13);
#endif
    return reportBuf;
}

} // namespace

const char* systemReport()
{
    static const char* report = buildReport();
    return report;
}
