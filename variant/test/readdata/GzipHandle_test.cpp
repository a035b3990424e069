/*
 * Tests the sequential gzip reader against files made by the gzip and bgzip tools, by zlib and by
 * the BGZF writer. The fixture compresses data into a scratch directory, and readAll turns a whole
 * read into one string, so good data and error codes can be compared alike. Damaged files are cut
 * from or appended to a valid one, and the last test covers the calls a forward-only stream
 * refuses.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cerrno>
#include <memory>
#include <string>

#include "readdata/BGZFHandle.h"
#include "scratch.h"
#include "test_util.h"

namespace {

using Handle = std::unique_ptr<IOHandle>;

// GoogleTest builds a new fixture for each test, so dir is constructed before the body and
// destroyed after it.
class GzipTest : public ::testing::Test {
protected:
    ScratchDir dir{"gzip"};

    std::string gzip(const std::string& name, const std::string& data)
    {
        spit(dir.file(name), data);
        // gzip replaces the input with name.gz, hence the returned path; -n leaves out name and
        // timestamp, and -f overwrites an older result.
        EXPECT_EQ(shell("gzip -nf " + testutil::quoted(dir.file(name))), 0);
        return dir.file(name + ".gz");
    }

    // Everything the stream gives, or "error N" at the first failure.
    std::string readAll(const std::string& path)
    {
        Handle h(openGzipHandle(path.c_str(), "r"));
        if (!h)
            return "no handle";
        std::string out;
        char buf[5000];
        int64_t r;
        while ((r = h->read(buf, sizeof buf)) > 0)
            out.append(buf, r);
        // Bytes read before a failure are dropped, so a damaged file yields just the error text.
        if (r < 0)
            return "error " + std::to_string(h->error());
        return out;
    }
};

TEST_F(GzipTest, ConcatenatedMembersReadAsOne)
{
    std::string a = patternBytes(100000, 1), b = patternBytes(70000, 2);
    // Gzip allows members back to back, so the reader must go on after the first trailer to reach
    // all 170000 bytes.
    std::string both = slurp(gzip("a", a)) + slurp(gzip("b", b));
    spit(dir.file("ab.gz"), both);
    EXPECT_TRUE(readAll(dir.file("ab.gz")) == a + b);
}

TEST_F(GzipTest, ReadsLinesAcrossBuffers)
{
    std::string text;
    for (int i = 0; i < 5000; ++i)
        text += "row " + std::to_string(i) + "\n";
    Handle h(openGzipHandle(gzip("t", text).c_str(), "r"));
    char line[64];
    std::string joined;
    int64_t n;
    int rows = 0;
    // The count includes the newline, as joined must equal text. The longest row, "row 4999" plus
    // newline, is 9 bytes and fits in line.
    while ((n = h->read_until(line, sizeof line, '\n')) > 0) {
        joined.append(line, n);
        ++rows;
    }
    // Zero means a normal end; a negative count would also leave the loop.
    EXPECT_EQ(n, 0);
    EXPECT_EQ(rows, 5000);
    EXPECT_EQ(joined, text);
    EXPECT_EQ(h->close(), 0);
}

TEST_F(GzipTest, EmptyFileAndBgzfFile)
{
    spit(dir.file("empty"), "");
    // A file of zero bytes has no gzip header, yet reads as an empty stream, not an error.
    EXPECT_EQ(readAll(dir.file("empty")), "");

    std::string data = patternBytes(200000, 3);
    std::string path = dir.file("x.gz");
    {
        Handle w(openIOHandleGz(path.c_str(), "w"));
        ASSERT_EQ(w->write(data.data(), data.size()), int64_t(data.size()));
        // Closing must come before the read below, since the writer may still hold buffered data.
        ASSERT_EQ(w->close(), 0);
    }
    EXPECT_TRUE(readAll(path) == data);

    spit(dir.file("plain"), data);
    ASSERT_EQ(shell("bgzip -c " + testutil::quoted(dir.file("plain")) + " > " +
                    testutil::quoted(dir.file("peer.gz"))),
              0);
    EXPECT_TRUE(readAll(dir.file("peer.gz")) == data);
}

TEST_F(GzipTest, BadInputIsAnError)
{
    std::string data = patternBytes(50000, 4);
    // zlib wrapper, not gzip.
    uLongf len = compressBound(data.size());
    std::string z(len, '\0');
    // compress2 takes the capacity in len and puts the real size back, which the resize then uses
    // to drop the unused tail.
    ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(z.data()), &len,
                        reinterpret_cast<const Bytef*>(data.data()), data.size(), 6),
              Z_OK);
    z.resize(len);
    spit(dir.file("zlib"), z);
    EXPECT_EQ(readAll(dir.file("zlib")), "error " + std::to_string(EIO));

    std::string good = slurp(gzip("g", data));
    spit(dir.file("cut"), good.substr(0, good.size() / 2));
    EXPECT_EQ(readAll(dir.file("cut")), "error " + std::to_string(EIO));
    // A gzip trailer has 8 bytes, checksum and length; losing 3 leaves the compressed data whole
    // but must still fail.
    spit(dir.file("notrailer"), good.substr(0, good.size() - 3));
    EXPECT_EQ(readAll(dir.file("notrailer")), "error " + std::to_string(EIO));
    spit(dir.file("trailing"), good + "garbage!");
    EXPECT_EQ(readAll(dir.file("trailing")), "error " + std::to_string(EIO));
}

TEST_F(GzipTest, SequentialOnly)
{
    Handle h(openGzipHandle(gzip("a", "hello").c_str(), "r"));
    // Even a seek that would move nothing is refused.
    EXPECT_EQ(h->seek(0, SEEK_CUR), -1);
    EXPECT_EQ(h->error(), EINVAL);
    EXPECT_EQ(h->dup(), nullptr);
    EXPECT_EQ(h->flush(), -1);
    EXPECT_EQ(h->error(), EBADF);
    // This is the compressed size on disk, not the 5 bytes of content.
    EXPECT_EQ(h->size(), getFileSize(dir.file("a.gz").c_str()));
    EXPECT_GT(h->mtime(), 0);
    EXPECT_EQ(openGzipHandle(dir.file("missing").c_str(), "r"), nullptr);
    Handle other(h->open(dir.file("a.gz").c_str(), "r"));
    ASSERT_TRUE(other);
    char buf[8];
    // Asking for 8 bytes gives a short count of 5 at the end of the data.
    EXPECT_EQ(other->read(buf, 8), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
}

}  // namespace
