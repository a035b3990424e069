/*
 * Checks the error message macros: the "Error: " prefix, the buffer per thread, the cut of long
 * texts, and the listing of known formats. A format is registered by its use site existing in the
 * program, not by being executed, so registerSites is never called yet its texts must appear in
 * the dump.
 */
#include "base/errmsg.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

namespace {

std::string dump()
{
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    // The stream must be closed before buf and len are used, as closing flushes the rest; the
    // buffer then belongs to the caller and is freed.
    errmsg_dump(f);
    std::fclose(f);
    std::string s(buf, len);
    std::free(buf);
    return s;
}

// Use sites whose formats the listing must show.
[[maybe_unused]] void registerSites()
{
    (void)ERRMSG_LOOKUP("Zeta test format %d\n");
    (void)ERRMSG_LOOKUP("alpha test format\n");
    (void)ERRMSG_LOOKUP("ALPHA TEST FORMAT\n");
    (void)ERRMSG_LOOKUP("alpha test format\n");
}

} // namespace

TEST(ErrMsg, FormatPrefixesError)
{
    EXPECT_STREQ(ERRMSG_FORMAT("Failed to open %s: %s\n", "a.bam", "No such file"),
                 "Error: Failed to open a.bam: No such file\n");
    EXPECT_STREQ(ERRMSG_FORMAT("plain\n"), "Error: plain\n");
    EXPECT_STREQ(ERRMSG_LOOKUP("Invalid read filter string \"%s\"\n"),
                 "Error: Invalid read filter string \"%s\"\n");
}

TEST(ErrMsg, PerThreadBuffer)
{
    // Points into this thread's buffer, so it must survive the other thread's formatting. It is
    // not read again after the third call, which may overwrite it.
    const char* first = ERRMSG_FORMAT("one %d", 1);
    std::string other;
    std::thread t([&] { other = ERRMSG_FORMAT("two %d", 2); });
    t.join();
    EXPECT_STREQ(first, "Error: one 1");
    EXPECT_EQ(other, "Error: two 2");
    const char* second = ERRMSG_FORMAT("three %d", 3);
    EXPECT_STREQ(second, "Error: three 3");
}

TEST(ErrMsg, LongMessageIsCut)
{
    std::string big(10000, 'x');
    std::string got = ERRMSG_FORMAT("%s", big.c_str());
    EXPECT_LT(got.size(), 4096u);
    EXPECT_EQ(got.rfind("Error: ", 0), 0u);
}

TEST(ErrMsg, DumpListsRegisteredFormatsCaseInsensitively)
{
    std::string d = dump();
    size_t alpha = d.find("-1\talpha test format\n");
    size_t upper = d.find("-1\tALPHA TEST FORMAT\n");
    size_t zeta = d.find("-1\tZeta test format %d\n");
    // The lower-case text has two use sites, so it is added first and wins.
    ASSERT_NE(alpha, std::string::npos);
    // Formats that differ only in case count as one entry, so just one spelling is listed.
    EXPECT_EQ(upper, std::string::npos);
    ASSERT_NE(zeta, std::string::npos);
    EXPECT_LT(alpha, zeta);
    EXPECT_NE(d.find("-1\tFailed to open %s: %s\n"), std::string::npos);
    // Same listing whatever match_error_format_top says, as the catalogue is empty.
    setenv("match_error_format_top", "3", 1);
    EXPECT_EQ(dump(), d);
}

TEST(ErrMsg, CStringHash)
{
    EXPECT_EQ(cstr_hash(""), 0u);
    EXPECT_EQ(cstr_hash("a"), 97u);
    // Each step multiplies by 131 and adds the next character: 97 * 131 + 98 = 12805.
    EXPECT_EQ(cstr_hash("ab"), 97u * 131 + 98);
    // Bytes above 127 count as negative.
    EXPECT_EQ(cstr_hash("\xff"), static_cast<uint64_t>(-1));
}
