/*
 * Ends the process for a failed VASSERT: prints one line to stderr with the function, shortened
 * source name, line and expression, then aborts.
 */
#include "base/Assert.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

void variant_assert_fail(const char* func, const char* file, int line, const char* expr)
{
    // Name the source as variant/src/<dir>/<stem>: stable across build trees.
    std::string src = file;
    size_t at = src.find("variant/src/");
    if (at != std::string::npos)
        src.erase(0, at);
    size_t slash = src.rfind('/');
    size_t dot = src.rfind('.');
    // A dot counts only after the last slash, so one in a directory name is not taken for an
    // extension.
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
        src.erase(dot);
    std::fprintf(stderr, "%s: %s:%d: Assertion `%s' failed.\n", func, src.c_str(), line, expr);
    std::fflush(stderr);
    std::abort();
}
