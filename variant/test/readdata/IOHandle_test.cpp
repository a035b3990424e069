/*
 * Pins down the common behaviour of the I/O handles over local files, pipes, memory blocks, mapped
 * files and remote objects. Handles come from openIOHandle, which picks the kind by path prefix
 * and mode, or are constructed directly over a descriptor or buffer. Reads, writes and seeks share
 * one position per handle, and a failed call returns -1 and leaves an error code that makes a
 * later close fail too. Some tests cut the file short behind an open handle to show which bytes
 * were already buffered. The remote opener is global, so the test that replaces it puts the real
 * one back.
 */
#include "readdata/IOHandle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "readdata/S3File.h"
#include "scratch.h"

namespace {

using Handle = std::unique_ptr<IOHandle>;

class IOHandleTest : public ::testing::Test {
protected:
    ScratchDir dir{"ioh"};

    // Creates the file with exactly these bytes and returns its path for openIOHandle.
    std::string makeFile(const std::string& name, const std::string& bytes)
    {
        std::string p = dir.file(name);
        spit(p, bytes);
        return p;
    }
};

TEST_F(IOHandleTest, ReadsWholeBufferThenEnd)
{
    std::string data = patternBytes(16384);
    Handle h(openIOHandle(makeFile("a", data).c_str(), "r"));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->size(), 16384);
    std::string buf(20000, '\0');
    // Asking for more than the file holds gives the short count, not an error; the next read
    // returns 0 for the end.
    EXPECT_EQ(h->read(buf.data(), 20000), 16384);
    EXPECT_EQ(buf.substr(0, 16384), data);
    EXPECT_EQ(h->read(buf.data(), 20000), 0);
    EXPECT_EQ(h->close(), 0);
}

TEST_F(IOHandleTest, ReadUntilStopsAtDelimiterWithoutRefill)
{
    std::string data(20000, 'x');
    // The newline is the last of the first 16384 bytes, so the search can finish without touching
    // the 3616 bytes behind it.
    data[16383] = '\n';
    std::string path = makeFile("a", data);
    Handle h(openIOHandle(path.c_str(), "r"));
    std::string buf(30000, '\0');
    EXPECT_EQ(h->read_until(buf.data(), buf.size(), '\n'), 16384);
    EXPECT_EQ(buf[16383], '\n');
    // Had it refilled, the remaining bytes would still come from the buffer.
    ASSERT_EQ(truncate(path.c_str(), 16384), 0);
    // The handle stands at 16384, which is now the end of the file. A refill made too early would
    // have kept the cut bytes and returned 10 of them.
    EXPECT_EQ(h->read(buf.data(), 10), 0);
}

TEST_F(IOHandleTest, ReadUntilCutsAtLimitAndEnd)
{
    // Trace over "abc\ndef": the limit 2 gives "ab", then "c\n" with the delimiter counted, then
    // "def", which the end cuts off without a delimiter, then 0.
    Handle h(new MemoryIOHandle("abc\ndef", 7));
    char buf[16];
    EXPECT_EQ(h->read_until(buf, 2, '\n'), 2);
    EXPECT_EQ(h->read_until(buf, 16, '\n'), 2);
    EXPECT_EQ(std::string(buf, 2), "c\n");
    EXPECT_EQ(h->read_until(buf, 16, '\n'), 3);
    EXPECT_EQ(h->read_until(buf, 16, '\n'), 0);

    // The same rules over a file: "line1\n" counts 6 and the unterminated "line2" counts 5.
    std::string path = makeFile("b", "line1\nline2");
    Handle p(openIOHandle(path.c_str(), "r"));
    EXPECT_EQ(p->read_until(buf, 16, '\n'), 6);
    EXPECT_EQ(p->read_until(buf, 16, '\n'), 5);
    EXPECT_EQ(p->read_until(buf, 16, '\n'), 0);
}

TEST_F(IOHandleTest, SeekBoundsOnLocalFile)
{
    std::string data = patternBytes(5000);
    Handle h(openIOHandle(makeFile("a", data).c_str(), "r"));
    char buf[8];
    // The end itself is a valid position, from which a read returns 0.
    EXPECT_EQ(h->seek(0, SEEK_END), 5000);
    EXPECT_EQ(h->read(buf, 8), 0);
    EXPECT_EQ(h->seek(10, SEEK_SET), 10);
    // One past the end is refused and the position stays at 10, as the SEEK_CUR query below shows.
    EXPECT_EQ(h->seek(5001, SEEK_SET), -1);
    EXPECT_EQ(h->error(), EINVAL);
    EXPECT_EQ(h->seek(0, SEEK_CUR), 10);
    // 10 - 11 would lie before the start.
    EXPECT_EQ(h->seek(-11, SEEK_CUR), -1);
    EXPECT_EQ(h->seek(-10, SEEK_END), 4990);
    EXPECT_EQ(h->read(buf, 8), 8);
    EXPECT_EQ(std::string(buf, 8), data.substr(4990, 8));
    // The read of 8 bytes from 4990 left the position at 4998, so 3 more would be 5001 and fails,
    // while 2 more is exactly the end.
    EXPECT_EQ(h->seek(3, SEEK_CUR), -1);
    EXPECT_EQ(h->seek(2, SEEK_CUR), 5000);
}

TEST_F(IOHandleTest, BackwardSeekInsideBufferUsesBufferedBytes)
{
    std::string data = patternBytes(3000);
    std::string path = makeFile("a", data);
    Handle h(openIOHandle(path.c_str(), "r"));
    char buf[100];
    // This read asks for 100 bytes, but the buffer must have taken in more of the file for it to
    // serve later seeks without the disk.
    ASSERT_EQ(h->read(buf, 100), 100);
    // The file is gone from under the handle: only buffered bytes can answer.
    ASSERT_EQ(truncate(path.c_str(), 0), 0);
    EXPECT_EQ(h->seek(10, SEEK_SET), 10);
    ASSERT_EQ(h->read(buf, 20), 20);
    EXPECT_EQ(std::string(buf, 20), data.substr(10, 20));
    // A seek by 0 from the current position serves as a tell: 10 from the seek plus 20 read.
    EXPECT_EQ(h->seek(0, SEEK_CUR), 30);
}

TEST_F(IOHandleTest, DuplicatesReadIndependently)
{
    std::string data = patternBytes(100000);
    Handle h(openIOHandle(makeFile("a", data).c_str(), "r"));
    char buf[100];
    ASSERT_EQ(h->read(buf, 100), 100);
    // The duplicate begins at 0 although the first handle has already read 100 bytes.
    Handle d(h->dup());
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->shared());
    EXPECT_EQ(d->size(), 100000);
    ASSERT_EQ(d->read(buf, 50), 50);
    EXPECT_EQ(std::string(buf, 50), data.substr(0, 50));
    // The first handle goes on at its own 100, untouched by what the duplicate read.
    ASSERT_EQ(h->read(buf, 50), 50);
    EXPECT_EQ(std::string(buf, 50), data.substr(100, 50));
    // A duplicate's seek does not move the first handle.
    EXPECT_EQ(d->seek(70000, SEEK_SET), 70000);
    ASSERT_EQ(d->read(buf, 10), 10);
    EXPECT_EQ(std::string(buf, 10), data.substr(70000, 10));
    ASSERT_EQ(h->read(buf, 10), 10);
    EXPECT_EQ(std::string(buf, 10), data.substr(150, 10));
    // Closing and deleting the duplicate must not close what the two share: the first handle still
    // reads on, from 160.
    EXPECT_EQ(d->close(), 0);
    d.reset();
    ASSERT_EQ(h->read(buf, 10), 10);
    EXPECT_EQ(std::string(buf, 10), data.substr(160, 10));
}

TEST_F(IOHandleTest, DuplicatesOnSeveralThreads)
{
    std::string data = patternBytes(300000, 7);
    Handle h(openIOHandle(makeFile("a", data).c_str(), "r"));
    std::vector<std::string> got(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while the threads run. Each thread
        // duplicates h itself, so dup has to work when called from several threads at once.
        threads.emplace_back([&, t] {
            std::unique_ptr<IOHandle> d(h->dup());
            d->seek(t * 1000, SEEK_SET);
            std::string s(data.size() - t * 1000, '\0');
            // A short or failed read leaves got[t] empty, and the comparison after the join
            // reports it. The threads write to different elements, so no lock is needed.
            if (d->read(s.data(), s.size()) == static_cast<int64_t>(s.size()))
                got[t] = s;
        });
    }
    for (auto& t : threads)
        t.join();
    for (int t = 0; t < 4; ++t)
        EXPECT_TRUE(got[t] == data.substr(t * 1000)) << t;
}

TEST_F(IOHandleTest, ModeErrorsAreStickyUntilClose)
{
    Handle h(openIOHandle(makeFile("a", "hello").c_str(), "r"));
    // Writing through a read handle fails without harming it: the reads below still work, but the
    // error stays recorded.
    EXPECT_EQ(h->write("x", 1), -1);
    EXPECT_EQ(h->error(), EBADF);
    char buf[8];
    EXPECT_EQ(h->read(buf, 5), 5);  // later success does not clear it
    EXPECT_EQ(h->error(), EBADF);
    // Flush and close have nothing of their own to complain about here; they return -1 for the
    // earlier failed write.
    EXPECT_EQ(h->flush(), -1);
    EXPECT_EQ(h->close(), -1);
    // The message can still be fetched after the close.
    EXPECT_STREQ(h->strerror(), strerror(EBADF));

    Handle w(openIOHandle(dir.file("w").c_str(), "w"));
    EXPECT_EQ(w->read(buf, 1), -1);
    EXPECT_EQ(w->error(), EBADF);
    // A handle opened for writing cannot be duplicated.
    EXPECT_EQ(w->dup(), nullptr);
}

TEST_F(IOHandleTest, WritesLargeAndSmallPiecesInOrder)
{
    std::string data = patternBytes(100000, 3);
    std::string path = dir.file("w");
    Handle w(openIOHandle(path.c_str(), "w"));
    ASSERT_TRUE(w);
    // The pieces are 10, 50000 and 49990 bytes, so small and large writes alternate and their
    // order has to survive any buffering.
    EXPECT_EQ(w->write(data.data(), 10), 10);
    // On a write handle a seek may report the position but not move it, so going back to 0 is
    // refused.
    EXPECT_EQ(w->seek(0, SEEK_CUR), 10);
    EXPECT_EQ(w->seek(0, SEEK_SET), -1);
    EXPECT_EQ(w->write(data.data() + 10, 50000), 50000);
    EXPECT_EQ(w->write(data.data() + 50010, data.size() - 50010), int64_t(data.size() - 50010));
    EXPECT_EQ(w->seek(0, SEEK_CUR), int64_t(data.size()));
    // The seek failure above is recorded, so check the data, then a clean handle.
    w.reset();
    // Destroying the handle writes out what was still pending, so the file is complete by now.
    EXPECT_EQ(slurp(path), data);

    // Opening with "w" drops the former 100000 bytes, which is why "x-5" is the whole content
    // afterwards.
    Handle w2(openIOHandle(path.c_str(), "w"));
    EXPECT_EQ(w2->printf("%s-%d", "x", 5), 3);
    EXPECT_EQ(w2->close(), 0);
    EXPECT_EQ(slurp(path), "x-5");
}

// O_TRUNC empties a file that holds bytes; without it the bytes stay; a
// missing file is made.
TEST_F(IOHandleTest, OpenTruncatingEmptiesOnlyWhenAsked)
{
    // Null and the empty string differ in before: null leaves no file at all, while "" makes an
    // empty one.
    struct Case {
        const char* before; // null: no file
        int flags;
        const char* after;  // once "x" is written at the start
    } cases[] = {
        {"abcdef", O_WRONLY | O_CREAT | O_TRUNC, "x"},
        {"", O_WRONLY | O_CREAT | O_TRUNC, "x"},
        {nullptr, O_WRONLY | O_CREAT | O_TRUNC, "x"},
        {"abcdef", O_WRONLY, "xbcdef"},
    };
    int k = 0;
    for (const Case& t : cases) {
        // A new name per case keeps one case's file from being the starting state of the next.
        const std::string path = dir.file("t" + std::to_string(k++));
        if (t.before)
            spit(path, t.before);
        const int fd = openTruncating(path.c_str(), t.flags, 0644);
        ASSERT_GE(fd, 0) << path;
        ASSERT_EQ(write(fd, "x", 1), 1);
        close(fd);
        EXPECT_EQ(slurp(path), t.after) << path;
    }
}

TEST_F(IOHandleTest, PrintfOfLongLine)
{
    MallocIOHandle m;
    std::string line(1500, 'q');
    EXPECT_EQ(m.printf("%s", line.c_str()), 1500);
    // 1017 letters, the bar, five digits and the newline make 1024 characters, which need 1025
    // bytes with the closing zero. With the 1500 before, the size becomes 2524.
    EXPECT_EQ(m.printf("%s|%d\n", line.substr(0, 1017).c_str(), 12345), 1024);
    EXPECT_EQ(m.size(), 2524);
    EXPECT_EQ(std::string(m.data(), 1500), line);
    // The digits start at 1500 + 1017 + 1 = 2518.
    EXPECT_EQ(std::string(m.data() + 2518, 6), "12345\n");
}

TEST_F(IOHandleTest, FifoOpensForQueryAndReadsSequentially)
{
    std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Nobody writes to this FIFO, and a plain blocking open for reading would wait for a writer.
    // Mode "q" must come back at once with a handle that knows neither size nor position.
    Handle q(openIOHandle(fifo.c_str(), "q"));
    ASSERT_TRUE(q);
    EXPECT_EQ(q->size(), -1);
    EXPECT_EQ(q->seek(0, SEEK_SET), -1);
    EXPECT_EQ(q->error(), EBADF);
    EXPECT_EQ(getFileSize(fifo.c_str()), -1);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Nine bytes fit into the pipe, so the write does not wait for a reader. Closing the write end
    // afterwards lets the last read see the end instead of blocking.
    ASSERT_EQ(::write(fds[1], "pipe data", 9), 9);
    ::close(fds[1]);
    POSIXIOHandle p(fds[0], 0);
    EXPECT_EQ(p.size(), -1);
    char buf[16];
    EXPECT_EQ(p.read(buf, 4), 4);
    // A pipe cannot be repositioned, but the handle counts what it has delivered and can still
    // tell.
    EXPECT_EQ(p.seek(0, SEEK_CUR), 4);
    // Sixteen bytes are asked for and the remaining five returned.
    EXPECT_EQ(p.read(buf, 16), 5);
    EXPECT_EQ(std::string(buf, 5), " data");
}

TEST_F(IOHandleTest, AdoptedSeekableDescriptorStartsAtZero)
{
    std::string path = makeFile("a", "0123456789");
    int fd = ::open(path.c_str(), O_RDONLY);
    // The descriptor is moved to 5 before the handle takes it over. The handle starts at 0 all the
    // same and reads "012".
    ASSERT_EQ(lseek(fd, 5, SEEK_SET), 5);
    POSIXIOHandle p(fd, 0);
    EXPECT_EQ(p.size(), 10);
    char buf[4];
    EXPECT_EQ(p.read(buf, 3), 3);
    EXPECT_EQ(std::string(buf, 3), "012");
    EXPECT_EQ(p.close(), 0);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // closed by the handle
}

TEST(MemoryIOHandleTest, ViewBounds)
{
    const char data[] = "0123456789";
    MemoryIOHandle h(data, 10);
    char buf[20];
    EXPECT_EQ(h.read(buf, 20), 10);
    EXPECT_EQ(h.read(buf, 20), 0);
    EXPECT_EQ(h.seek(11, SEEK_SET), -1);
    EXPECT_EQ(h.error(), EINVAL);
    EXPECT_EQ(h.seek(0, SEEK_CUR), 10);
    EXPECT_EQ(h.seek(10, SEEK_SET), 10);
    EXPECT_EQ(h.seek(-3, SEEK_END), 7);
    // The position is 7, so 8 back would be -1 and is refused.
    EXPECT_EQ(h.seek(-8, SEEK_CUR), -1);
    EXPECT_EQ(h.write("x", 1), -1);
    EXPECT_EQ(h.error(), EBADF);
    // Fails because of the recorded seek and write errors.
    EXPECT_EQ(h.close(), -1);
    // The duplicate is taken from a closed handle that stood at 7, yet it starts at 0 over the
    // same bytes.
    std::unique_ptr<IOHandle> d(h.dup());
    EXPECT_EQ(d->seek(0, SEEK_CUR), 0);
    EXPECT_EQ(d->read(buf, 3), 3);
    EXPECT_EQ(std::string(buf, 3), "012");
    // Plain memory has no modification time and no compressed block position; both report -1.
    EXPECT_EQ(d->mtime(), -1);
    EXPECT_EQ(d->blockTell(), -1);
}

TEST(MemoryIOHandleTest, MallocGrowsWithWritesAndSeeks)
{
    MallocIOHandle m;
    EXPECT_EQ(m.write("abcde", 5), 5);
    // Unlike in a read-only view, a seek past the end is allowed here and grows the block to 100
    // bytes, with zeros from 5 on.
    EXPECT_EQ(m.seek(100, SEEK_SET), 100);
    EXPECT_EQ(m.size(), 100);
    ASSERT_EQ(m.bytes().size(), 100u);
    EXPECT_EQ(std::string(m.bytes().data(), 5), "abcde");
    EXPECT_EQ(m.bytes()[5], 0);
    EXPECT_EQ(m.bytes()[99], 0);
    EXPECT_EQ(m.seek(2, SEEK_SET), 2);
    // Writing inside the block replaces bytes 2 to 4 and leaves its size alone.
    EXPECT_EQ(m.write("XYZ", 3), 3);
    EXPECT_EQ(std::string(m.data(), 6), std::string("abXYZ\0", 6));
    // The position was 5 and now lies past the new end, so it is pulled back to 3.
    EXPECT_EQ(m.resize(3), 0);
    EXPECT_EQ(m.seek(0, SEEK_CUR), 3);
    char c;
    EXPECT_EQ(m.read(&c, 1), -1);
    EXPECT_EQ(m.error(), EBADF);
}

TEST_F(IOHandleTest, MemoryMappedReadAndWrite)
{
    std::string data = patternBytes(50000, 9);
    std::string path = makeFile("a", data);
    Handle r(openIOHandle(("mmap://" + path).c_str(), "r"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), 50000);
    std::string buf(60000, '\0');
    EXPECT_EQ(r->read(buf.data(), buf.size()), 50000);
    EXPECT_EQ(buf.substr(0, 50000), data);
    // A mapping made for reading cannot change its size.
    EXPECT_EQ(static_cast<MemoryIOHandle*>(r.get())->resize(60000), -1);
    EXPECT_EQ(r->error(), EBADF);

    // mmap refuses a length of zero, so an empty file needs its own handling to open as a handle
    // of size 0.
    Handle e(openIOHandle(("mmap://" + makeFile("empty", "")).c_str(), "r"));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->size(), 0);
    EXPECT_EQ(e->read(buf.data(), 10), 0);

    std::string out = dir.file("out");
    Handle w(openIOHandle(("mmap://" + out).c_str(), "w"));
    ASSERT_TRUE(w);
    EXPECT_EQ(w->write(data.data(), 1000), 1000);
    EXPECT_EQ(w->write(data.data() + 1000, 49000), 49000);
    EXPECT_EQ(w->seek(10, SEEK_SET), 10);
    EXPECT_EQ(w->write("ZZ", 2), 2);
    // Shrinking to 5 is refused with EINVAL here, whereas MallocIOHandle accepted a smaller size.
    EXPECT_EQ(static_cast<MemoryIOHandle*>(w.get())->resize(5), -1);
    EXPECT_EQ(w->error(), EINVAL);
    // The file is compared after the handle is gone, so it must then have its final length, with
    // no spare bytes from growing.
    w.reset();
    std::string expect = data;
    expect[10] = expect[11] = 'Z';
    EXPECT_EQ(slurp(out), expect);

    // Cleared first, so that ENOENT can come from this call alone.
    errno = 0;
    EXPECT_EQ(openIOHandle(("mmap://" + dir.file("missing")).c_str(), "r"), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(IOHandleTest, FactoryRoutesByPrefix)
{
    errno = 0;
    EXPECT_EQ(openIOHandle(dir.file("missing").c_str(), "r"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    // Upper-case prefixes are local paths.
    errno = 0;
    EXPECT_EQ(openIOHandle("S3://bucket/key", "r"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    // Static, so that the opener can reach them although its lambda captures nothing.
    static std::vector<std::pair<RemoteKind, std::string>> seen;
    static std::string backing = "remote bytes";
    setRemoteOpener([](RemoteKind kind, const char* path, const char*) -> IOHandle* {
        seen.emplace_back(kind, path);
        // Stands for a connection that fails: the opener does return a handle, but one with an
        // error. openIOHandle must turn that into null and keep the errno set here.
        if (std::string(path).find("bad") != std::string::npos) {
            auto* h = new MallocIOHandle;
            (void)h->read(nullptr, 0);  // leaves EBADF, as a failed construction would
            errno = EACCES;
            return h;
        }
        return new MemoryIOHandle(backing.data(), backing.size());
    });
    Handle s3(openIOHandle("s3://b/k", "r"));
    Handle oss(openIOHandle("oss://b/k", "r"));
    Handle http(openIOHandle("https://h/x", "r"));
    EXPECT_TRUE(s3 && oss && http);
    errno = 0;
    EXPECT_EQ(openIOHandle("http://h/bad", "r"), nullptr);
    EXPECT_EQ(errno, EACCES);
    // Asking for a size also goes through the opener, and "remote bytes" has 12 characters.
    EXPECT_EQ(getFileSize("s3://b/k"), 12);
    // With no opener set, remote paths fail with EPROTONOSUPPORT instead of being tried as local
    // files.
    setRemoteOpener(nullptr);
    for (const char* url : {"s3://bucket/key", "oss://b/k", "http://h/x", "https://h/x"}) {
        errno = 0;
        EXPECT_EQ(openIOHandle(url, "r"), nullptr) << url;
        EXPECT_EQ(errno, EPROTONOSUPPORT) << url;
    }
    // The opener is shared by the whole process, so later tests need the real one back.
    setRemoteOpener(openRemoteFile);
    // Three good opens, the bad one and the size query make five.
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0].first, RemoteKind::S3);
    EXPECT_EQ(seen[1].first, RemoteKind::OSS);
    EXPECT_EQ(seen[2].first, RemoteKind::HTTP);
    EXPECT_EQ(seen[2].second, "https://h/x");
}

TEST_F(IOHandleTest, FileSizeWithoutReading)
{
    EXPECT_EQ(getFileSize(dir.file("missing").c_str()), -1);
    EXPECT_EQ(getFileSize(makeFile("empty", "").c_str()), 0);
    EXPECT_EQ(getFileSize(makeFile("some", std::string(1234, 'a')).c_str()), 1234);
    EXPECT_EQ(getFileSize(("mmap://" + makeFile("m", "abc")).c_str()), 3);
}

TEST(CompressionLevelTest, FromMode)
{
    // Without a digit the level is -1. Several digits form one number, other letters are passed
    // over, and u gives 0 even behind a 9.
    struct Case {
        const char* mode;
        int level;
    } cases[] = {{"w", -1}, {"w1", 1}, {"wu", 0}, {"w9u", 0}, {"w12", 12}, {"r", -1}, {"wb5", 5}};
    for (const auto& c : cases)
        EXPECT_EQ(compressionLevelFromMode(c.mode), c.level) << c.mode;
}

TEST_F(IOHandleTest, CopyRangeCopiesAndReportsShortSource)
{
    std::string data = patternBytes(5000, 4);
    Handle src(openIOHandle(makeFile("src", data).c_str(), "r"));
    MallocIOHandle dst;
    std::map<int64_t, int64_t> tr;
    // The range runs from 10 up to but not including 3000, hence 2990 bytes.
    EXPECT_EQ(dst.copyRange(src.get(), 10, 3000, &tr), 0);
    EXPECT_EQ(dst.size(), 2990);
    EXPECT_EQ(std::string(dst.data(), 2990), data.substr(10, 2990));
    EXPECT_TRUE(tr.empty());

    MallocIOHandle shortDst;
    // The source ends at 5000, so 1000 bytes arrive before the shortage is reported as -2. They
    // stay in the destination.
    EXPECT_EQ(shortDst.copyRange(src.get(), 4000, 6000, nullptr), -2);
    EXPECT_EQ(shortDst.size(), 1000);

    // Not writable: the write fails.
    MemoryIOHandle ro(data.data(), 10);
    // The source was last read to its end; copying from 0 again relies on copyRange setting the
    // position itself.
    EXPECT_EQ(ro.copyRange(src.get(), 0, 100, nullptr), -3);
}

TEST_F(IOHandleTest, CWrappers)
{
    std::string path = makeFile("a", "first line\nsecond\nab");
    IOHandle* h = ioh_open(path.c_str(), "r");
    ASSERT_TRUE(h);
    char buf[32];
    // The size includes the closing zero byte, so 1 leaves no room for text and is refused like 0
    // and negative sizes.
    EXPECT_EQ(ioh_gets(buf, 1, h), nullptr);
    EXPECT_EQ(ioh_gets(buf, 0, h), nullptr);
    EXPECT_EQ(ioh_gets(buf, -5, h), nullptr);
    // Size 6 gives five characters and the zero byte.
    EXPECT_EQ(ioh_gets(buf, 6, h), buf);
    EXPECT_STREQ(buf, "first");
    EXPECT_EQ(ioh_gets(buf, 32, h), buf);
    EXPECT_STREQ(buf, " line\n");
    EXPECT_EQ(ioh_getc(h), 's');
    // "first line\n" takes bytes 0 to 10, so 's' is byte 11 and the position is 12.
    EXPECT_EQ(ioh_tell(h), 12);
    // ioh_seek returns 0 for success, not the new position as IOHandle::seek does.
    EXPECT_EQ(ioh_seek(h, -3, SEEK_END), 0);
    // Returns bytes, not items as fread would: 3 of the 12 asked for are left.
    EXPECT_EQ(ioh_read(buf, 4, 3, h), 3);
    EXPECT_EQ(ioh_getc(h), -1);
    EXPECT_EQ(ioh_gets(buf, 32, h), nullptr);
    EXPECT_EQ(ioh_seek(h, 100, SEEK_SET), -1);
    EXPECT_EQ(ioh_seek(h, 15, SEEK_SET), 0);
    EXPECT_EQ(ioh_read(buf, 4, 3, h), 5);
    IOHandle* d = ioh_dup(h);
    ASSERT_TRUE(d);
    EXPECT_EQ(ioh_getc(d), 'f');
    EXPECT_EQ(ioh_close(d), 0);
    EXPECT_EQ(ioh_close(h), -1);  // the failed seek is remembered

    std::string out = dir.file("out");
    IOHandle* w = ioh_open(out.c_str(), "w");
    // The low byte 0x41, 'A', is written, but the argument comes back unchanged.
    EXPECT_EQ(ioh_putc(0x141, w), 0x141);
    // Two items of two bytes take "bcde" and leave the f; again the result counts bytes.
    EXPECT_EQ(ioh_write("bcdef", 2, 2, w), 4);
    EXPECT_EQ(ioh_flush(w), 0);
    // Read while the handle is still open, so the flush must have moved the bytes to the file.
    EXPECT_EQ(slurp(out), "Abcde");
    EXPECT_EQ(ioh_close(w), 0);
}

TEST_F(IOHandleTest, MtimeOfLocalFile)
{
    std::string path = makeFile("a", "x");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    Handle h(openIOHandle(path.c_str(), "r"));
    EXPECT_EQ(h->mtime(), st.st_mtim.tv_sec);
    EXPECT_EQ(h->close(), 0);
    // Once closed, there is no file left to ask.
    EXPECT_EQ(h->mtime(), -1);
}

}  // namespace

TEST(POSIXIOHandleStd, ClosingLeavesStandardDescriptorsOpen)
{
    // A closed stdout would be reused by the next open file, and later
    // prints would go into that file.
    for (int write : {0, 1}) {
        int fd = write ? 1 : 0;
        {
            POSIXIOHandle h(fd, write);
            EXPECT_EQ(h.close(), 0);
        }
        EXPECT_NE(fcntl(fd, F_GETFD), -1) << fd;
        POSIXIOHandle* h = new POSIXIOHandle(fd, write);
        delete h;
        EXPECT_NE(fcntl(fd, F_GETFD), -1) << fd;
    }
}
