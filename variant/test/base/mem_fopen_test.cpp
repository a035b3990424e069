#include "base/mem_fopen.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

const char kText[] = "hello, world";
const long kSize = long(sizeof kText - 1);

TEST(MemFopen, OnlyReadModeIsAccepted)
{
    for (const char* mode : {"rb", "w", "r+", "a", ""}) {
        errno = 0;
        EXPECT_EQ(mem_fopen(kText, kSize, mode), nullptr) << mode;
        EXPECT_EQ(errno, EPERM) << mode;
    }
}

TEST(MemFopen, ReadsTheBufferThenEnds)
{
    FILE* f = mem_fopen(kText, kSize, "r");
    ASSERT_NE(f, nullptr);
    char buf[64];
    EXPECT_EQ(fread(buf, 1, 5, f), 5u);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(fread(buf, 1, sizeof buf, f), size_t(kSize - 5));
    EXPECT_EQ(std::string(buf, kSize - 5), ", world");
    EXPECT_TRUE(feof(f));
    EXPECT_EQ(fclose(f), 0);

    f = mem_fopen(kText, 0, "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fgetc(f), EOF);
    EXPECT_EQ(fclose(f), 0);
}

TEST(MemFopen, SeeksWithinTheBufferOnly)
{
    struct {
        long first;     // SEEK_SET to here first
        long offset;
        int whence;
        int rc;         // 0, or -1 with EINVAL and the position unchanged
        long pos;
        const char* rest;
    } cases[] = {
        {0, kSize, SEEK_SET, 0, kSize, ""},
        {0, kSize + 1, SEEK_SET, -1, 0, kText},
        {0, -3, SEEK_END, 0, kSize - 3, "rld"},
        {0, 1, SEEK_END, -1, 0, kText},
        {7, 2, SEEK_CUR, 0, 9, "rld"},
        {7, -8, SEEK_CUR, -1, 7, "world"},
        {7, -7, SEEK_CUR, 0, 0, kText},
        {0, -1, SEEK_SET, -1, 0, kText},
    };
    for (const auto& c : cases) {
        for (bool buffered : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.first << " " << c.offset << " " << c.whence << " " << buffered);
            FILE* f = mem_fopen(kText, kSize, "r");
            ASSERT_NE(f, nullptr);
            // Unbuffered, fseek goes straight to the stream's seek. Buffered,
            // stdio may read ahead before a seek fails, so only the failure
            // itself is checked there.
            if (!buffered)
                setvbuf(f, nullptr, _IONBF, 0);
            ASSERT_EQ(fseek(f, c.first, SEEK_SET), 0);
            errno = 0;
            EXPECT_EQ(fseek(f, c.offset, c.whence), c.rc);
            if (c.rc != 0) {
                EXPECT_EQ(errno, EINVAL);
            }
            if (c.rc == 0 || !buffered) {
                EXPECT_EQ(ftell(f), c.pos);
                char buf[64];
                size_t n = fread(buf, 1, sizeof buf, f);
                EXPECT_EQ(std::string(buf, n), c.rest);
            }
            EXPECT_EQ(fclose(f), 0);
        }
    }
}

} // namespace
