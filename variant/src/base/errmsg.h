#ifndef VARIANT_BASE_ERRMSG_H
#define VARIANT_BASE_ERRMSG_H

#include <cstdio>
#include <string>
#include <vector>

// The message catalogue. Every user-facing format passes through it: a known
// format is replaced by its numbered entry, any other reads "Error: " + format.
// Formatted messages have the credentials of any URL in them redacted.
//
// Use the ERRMSG_* macros with a literal format: each use site records its
// format in the "errmsg_fmts" section at build time, which is what
// --query_error_format lists.

const char* errmsg_lookup(const char* fmt);
const char* errmsg_format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void errmsg_dump(FILE* out);
std::vector<std::string> errmsg_closest(const char* fmt, size_t n);

// Hash of a C string shared by the catalogue maps and read-name sets.
uint64_t cstr_hash(const char* s);

#define ERRMSG_SITE_(fmt)                                                            \
    ([]() {                                                                          \
        static const char* const errmsg_site_                                        \
            __attribute__((used, section("errmsg_fmts"), aligned(sizeof(void*)))) = \
                fmt;                                                                 \
        (void)errmsg_site_;                                                          \
    }())

// errmsg_lookup of a literal format, registered.
#define ERRMSG_LOOKUP(fmt) (ERRMSG_SITE_(fmt), errmsg_lookup(fmt))
// errmsg_format of a literal format, registered; the result lives in a
// per-thread buffer until this thread's next catalogue call.
#define ERRMSG_FORMAT(fmt, ...) (ERRMSG_SITE_(fmt), errmsg_format(fmt, ##__VA_ARGS__))
// ERRMSG_FORMAT written to a stream: what reaches the user is redacted too.
#define ERRMSG_PRINT(stream, fmt, ...) std::fputs(ERRMSG_FORMAT(fmt, ##__VA_ARGS__), stream)

#endif
