#ifndef VARIANT_BASE_ASSERT_H
#define VARIANT_BASE_ASSERT_H

// Internal invariants. Unlike <cassert> these stay on in release builds: a
// broken invariant in a genome-scale run must stop it, not corrupt output.
[[noreturn]] void variant_assert_fail(const char* func, const char* file, int line, const char* expr);

#define VASSERT(expr) \
    ((expr) ? (void)0 : variant_assert_fail(__func__, __FILE__, __LINE__, #expr))

// The same with the text to report given apart from the test.
#define VASSERT_TEXT(expr, text) \
    ((expr) ? (void)0 : variant_assert_fail(__func__, __FILE__, __LINE__, text))

#endif
