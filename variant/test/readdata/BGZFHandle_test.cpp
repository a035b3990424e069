#include "readdata/BGZFHandle.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/coop.h"
#include "scratch.h"
#include "test_util.h"

namespace {

using Handle = std::unique_ptr<IOHandle>;

// Sizes of the blocks of a BGZF file, from their BSIZE fields.
std::vector<int> blockSizes(const std::string& bytes)
{
    std::vector<int> sizes;
    size_t at = 0;
    while (at + 18 <= bytes.size()) {
        int size = (uint8_t(bytes[at + 16]) | (uint8_t(bytes[at + 17]) << 8)) + 1;
        sizes.push_back(size);
        at += size;
    }
    EXPECT_EQ(at, bytes.size());
    return sizes;
}

std::string readAll(IOHandle* h)
{
    std::string out;
    char buf[7000];  // not a divisor of the block size
    int64_t r;
    while ((r = h->read(buf, sizeof buf)) > 0)
        out.append(buf, r);
    EXPECT_EQ(r, 0) << h->strerror();
    return out;
}

class BGZFTest : public ::testing::Test {
protected:
    ScratchDir dir{"bgzf"};

    std::string writeBgzf(const std::string& name, const std::string& data, int level = -1,
                          size_t piece = 0)
    {
        std::string path = dir.file(name);
        BGZFHandle w(openIOHandle(path.c_str(), "w"), level);
        if (piece == 0)
            piece = data.size() ? data.size() : 1;
        for (size_t at = 0; at < data.size(); at += piece)
            EXPECT_EQ(w.write(data.data() + at, std::min(piece, data.size() - at)),
                      int64_t(std::min(piece, data.size() - at)));
        EXPECT_EQ(w.close(), 0);
        return path;
    }

    std::unique_ptr<BGZFHandle> reader(const std::string& path)
    {
        return std::make_unique<BGZFHandle>(openIOHandle(path.c_str(), "r"), -1);
    }

    // Reads path and reports the error text of the first failure.
    std::string readError(const std::string& path)
    {
        auto r = reader(path);
        char buf[65536];
        int64_t n;
        while ((n = r->read(buf, sizeof buf)) > 0) {
        }
        return n < 0 ? r->strerror() : "";
    }
};

TEST_F(BGZFTest, OurFilesPassBgzipAndDecompress)
{
    struct Case {
        size_t size;
        int level;
        size_t piece;
    } cases[] = {{0, -1, 0},      {1, -1, 0},     {65280, -1, 0},   {65281, 6, 0},
                 {300000, 1, 0},  {300000, 9, 1000}, {200000, 0, 65280}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        std::string data = patternBytes(c.size, c.size + 1);
        std::string path = writeBgzf("ours.gz", data, c.level, c.piece);
        EXPECT_EQ(shell("bgzip -t " + testutil::quoted(path) + " 2>/dev/null"), 0);
        EXPECT_EQ(shell("bgzip -dc " + testutil::quoted(path) + " > " + testutil::quoted(dir.file("plain"))),
                  0);
        EXPECT_TRUE(slurp(dir.file("plain")) == data);
        auto r = reader(path);
        EXPECT_TRUE(readAll(r.get()) == data);
        std::string bytes = slurp(path);
        ASSERT_GE(bytes.size(), 28u);
        // The end-of-file block closes every file.
        EXPECT_EQ(bytes.substr(bytes.size() - 28),
                  std::string("\x1f\x8b\x08\x04\0\0\0\0\0\xff\x06\0BC\x02\0\x1b\0\x03\0\0\0\0\0\0\0\0\0", 28));
    }
}

TEST_F(BGZFTest, ReadsFilesWrittenByBgzip)
{
    std::string data = patternBytes(400000, 11);
    spit(dir.file("plain"), data);
    for (const char* opts : {"", "-@2", "-l 0", "-l 9"}) {
        SCOPED_TRACE(opts);
        ASSERT_EQ(shell(std::string("bgzip -c ") + opts + " " + testutil::quoted(dir.file("plain")) + " > " +
                        testutil::quoted(dir.file("peer.gz"))),
                  0);
        auto r = reader(dir.file("peer.gz"));
        EXPECT_TRUE(readAll(r.get()) == data);
        EXPECT_EQ(r->close(), 0);
    }
}

TEST_F(BGZFTest, BlockBoundariesAndBlockTell)
{
    auto* sink = new MallocIOHandle;
    BGZFHandle w(sink, -1);
    std::string data = patternBytes(65281);
    EXPECT_EQ(w.blockTell(), 0);
    ASSERT_EQ(w.write(data.data(), 65280), 65280);
    // The full block went out at once.
    std::vector<int> sizes = blockSizes(std::string(sink->data(), sink->size()));
    ASSERT_EQ(sizes.size(), 1u);
    EXPECT_EQ(w.blockTell(), 1 << 16);
    EXPECT_EQ(w.seek(0, SEEK_CUR), int64_t(sizes[0]) << 16);
    ASSERT_EQ(w.write(data.data() + 65280, 1), 1);
    EXPECT_EQ(w.blockTell(), (1 << 16) | 1);
    EXPECT_EQ(w.seek(0, SEEK_CUR), (int64_t(sizes[0]) << 16) | 1);
    EXPECT_EQ(sink->size(), sizes[0]);

    // flushTry starts a new block only when the bytes would not fit.
    EXPECT_EQ(w.flushTry(65279), 0);
    EXPECT_EQ(w.blockTell(), (1 << 16) | 1);
    EXPECT_EQ(w.flushTry(65280), 0);
    EXPECT_EQ(w.blockTell(), 2 << 16);
    EXPECT_EQ(w.close(), 0);
    EXPECT_EQ(blockSizes(std::string(sink->data(), sink->size())).size(), 3u);
}

TEST_F(BGZFTest, EmptyStreamIsOnlyTheEofBlock)
{
    std::string path = writeBgzf("empty.gz", "");
    EXPECT_EQ(slurp(path).size(), 28u);
    auto r = reader(path);
    char c;
    EXPECT_EQ(r->read(&c, 1), 0);
    EXPECT_EQ(r->seek(0, SEEK_CUR), 28 << 16);
}

TEST_F(BGZFTest, VirtualOffsetsFindTheirBytes)
{
    // Lines of varying length, their virtual offsets taken while writing.
    std::string path = dir.file("lines.gz");
    std::vector<std::pair<int64_t, std::string>> lines;
    {
        BGZFHandle w(openIOHandle(path.c_str(), "w"), 5);
        for (int i = 0; i < 30000; ++i) {
            std::string line = "line " + std::to_string(i) + std::string(i % 37, 'x') + "\n";
            int64_t at = w.seek(0, SEEK_CUR);
            ASSERT_GE(at, 0);
            lines.emplace_back(at, line);
            ASSERT_EQ(w.write(line.data(), line.size()), static_cast<int64_t>(line.size()));
        }
        EXPECT_EQ(w.close(), 0);
    }
    auto r = reader(path);
    char buf[256];
    // Forward, then backward, with tells checked along the way.
    for (size_t i = 0; i < lines.size(); i += 997) {
        ASSERT_EQ(r->seek(lines[i].first, SEEK_SET), lines[i].first);
        int64_t n = r->read_until(buf, sizeof buf, '\n');
        ASSERT_EQ(std::string(buf, n), lines[i].second);
        if (i + 1 < lines.size()) {
            EXPECT_EQ(r->seek(0, SEEK_CUR), lines[i + 1].first);
        }
    }
    for (size_t k = 0; k < lines.size(); k += 1499) {
        size_t i = lines.size() - 1 - k;
        ASSERT_EQ(r->seek(lines[i].first, SEEK_SET), lines[i].first);
        int64_t n = r->read(buf, lines[i].second.size());
        ASSERT_EQ(std::string(buf, n), lines[i].second);
    }
    EXPECT_EQ(r->close(), 0);
}

TEST_F(BGZFTest, TellAtBlockEndNamesNextBlock)
{
    std::string data = patternBytes(100000);
    std::string path = writeBgzf("a.gz", data);
    std::vector<int> sizes = blockSizes(slurp(path));
    auto r = reader(path);
    std::string buf(65280, '\0');
    ASSERT_EQ(r->read(buf.data(), 65280), 65280);
    EXPECT_EQ(r->seek(0, SEEK_CUR), int64_t(sizes[0]) << 16);
    ASSERT_EQ(r->read(buf.data(), 10), 10);
    EXPECT_EQ(r->seek(0, SEEK_CUR), (int64_t(sizes[0]) << 16) | 10);
    EXPECT_TRUE(buf.substr(0, 10) == data.substr(65280, 10));
}

TEST_F(BGZFTest, SeekInsideCurrentBlockDoesNoIO)
{
    std::string data = patternBytes(100000);
    auto r = reader(writeBgzf("a.gz", data));
    char buf[50];
    ASSERT_EQ(r->read(buf, 50), 50);
    EXPECT_EQ(r->seek(100, SEEK_SET), 100);
    EXPECT_EQ(r->stats().seeks, 0u);
    EXPECT_EQ(r->stats().reads, 1u);
    ASSERT_EQ(r->read(buf, 50), 50);
    EXPECT_EQ(std::string(buf, 50), data.substr(100, 50));
    // An offset past the block's data is refused; the stream still works.
    EXPECT_EQ(r->seek(65281, SEEK_SET), -1);
    EXPECT_EQ(r->error(), BGZFHandle::ERR_USAGE);
    EXPECT_EQ(r->seek(0, SEEK_CUR), 150);
    ASSERT_EQ(r->read(buf, 1), 1);
    EXPECT_EQ(r->error(), 0);
}

TEST_F(BGZFTest, OffsetPastBlockOfAnotherBlockIsRejected)
{
    std::string data = patternBytes(70000);
    std::string path = writeBgzf("a.gz", data);
    std::vector<int> sizes = blockSizes(slurp(path));
    char buf[8];
    {
        auto r = reader(path);
        // Block 2 holds 70000 - 65280 = 4720 bytes.
        ASSERT_EQ(r->seek((int64_t(sizes[0]) << 16) | 4720, SEEK_SET), (int64_t(sizes[0]) << 16) | 4720);
        EXPECT_EQ(r->read(buf, 8), 0);
    }
    {
        auto r = reader(path);
        ASSERT_GE(r->seek((int64_t(sizes[0]) << 16) | 4721, SEEK_SET), 0);
        EXPECT_EQ(r->read(buf, 8), -1);
        EXPECT_STREQ(r->strerror(), "corrupted or invalid header");
    }
    {
        // Inside the end-of-file block, which holds nothing.
        auto r = reader(path);
        ASSERT_GE(r->seek((int64_t(sizes[0] + sizes[1]) << 16) | 1, SEEK_SET), 0);
        EXPECT_EQ(r->read(buf, 8), -1);
    }
}

TEST_F(BGZFTest, CorruptionIsReported)
{
    std::string data = patternBytes(100000, 5);
    std::string good = slurp(writeBgzf("good.gz", data));
    std::vector<int> sizes = blockSizes(good);
    const size_t second = sizes[0];
    auto variant = [&](const std::string& name, auto edit) {
        std::string bytes = good;
        edit(bytes);
        spit(dir.file(name), bytes);
        return dir.file(name);
    };
    struct Case {
        const char* what;
        std::string path;
        const char* error;
    } cases[] = {
        {"cut inside a block", variant("cut1", [&](std::string& b) { b.resize(second + 100); }),
         "truncated file"},
        {"cut inside a header", variant("cut2", [&](std::string& b) { b.resize(second + 10); }),
         "corrupted or invalid header"},
        {"no BC subfield", variant("nobc", [&](std::string& b) { b[second + 12] = 'X'; }),
         "corrupted or invalid header"},
        {"wrong checksum", variant("crc", [&](std::string& b) { b[second - 8] ^= 1; }),
         "zlib error"},
        {"wrong length", variant("isize", [&](std::string& b) { b[second - 4] ^= 1; }),
         "zlib error"},
        {"damaged payload", variant("payload", [&](std::string& b) { b[100] ^= 0x55; }),
         "zlib error"},
        {"tiny BSIZE", variant("bsize", [&](std::string& b) { b[second + 16] = 5; b[second + 17] = 0; }),
         "corrupted or invalid header"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(readError(c.path), c.error) << c.what;

    // Plain gzip is not BGZF.
    spit(dir.file("plain"), data);
    ASSERT_EQ(shell("gzip -c " + testutil::quoted(dir.file("plain")) + " > " +
                    testutil::quoted(dir.file("plain.gz"))),
              0);
    EXPECT_EQ(readError(dir.file("plain.gz")), "corrupted or invalid header");

    // Errors stick: a later read fails too, and so does close.
    auto r = reader(cases[0].path);
    char buf[65536];
    while (r->read(buf, sizeof buf) > 0) {
    }
    EXPECT_EQ(r->read(buf, 1), -1);
    EXPECT_EQ(r->close(), -1);
}

// Blocks inflated ahead on a pool give the same bytes, offsets and
// failures as reading them one by one, across seeks into, past and behind
// the blocks read ahead.
TEST_F(BGZFTest, ReadAheadReadsTheSameBytesOffsetsAndFailures)
{
    thread_coop pool;
    for (int i = 0; i < 3; ++i)
        pool.addThread();
    const std::string data = patternBytes(1500000, 9);
    const std::string path = writeBgzf("ahead.gz", data, 1);
    const std::vector<int> sizes = blockSizes(slurp(path));
    ASSERT_GT(sizes.size(), 20u);
    std::vector<int64_t> blockAt{0}; // file address of each block
    for (int size : sizes)
        blockAt.push_back(blockAt.back() + size);
    const auto offsetOf = [&](size_t pos) {
        return blockAt[pos / BGZF_BLOCK_SIZE] << 16 | static_cast<int64_t>(pos % BGZF_BLOCK_SIZE);
    };

    // Reads of odd sizes from a data position after a seek (or none, -1):
    // every read and offset is checked against the data.
    struct Step {
        const char* what;
        int64_t seekTo; // a data position, or -1 to read on
        size_t count;   // bytes to read, 7000 at a time
    } steps[] = {
        {"from the start", -1, 300000},
        {"on", -1, 200000},
        {"forward onto a block read ahead", 600000, 3000},
        {"inside the current block", 601000, 60000},
        {"far forward", 1200000, 100000},
        {"backward", 100000, 400000},
        {"to the end", 1499000, 5000},
    };
    for (int depth : {0, 1, 4, 16}) {
        auto r = reader(path);
        r->setReadAhead(depth ? &pool : nullptr, depth);
        size_t pos = 0;
        for (const Step& step : steps) {
            SCOPED_TRACE(std::string(step.what) + " at depth " + std::to_string(depth));
            if (step.seekTo >= 0) {
                pos = static_cast<size_t>(step.seekTo);
                ASSERT_EQ(r->seek(offsetOf(pos), SEEK_SET), offsetOf(pos));
            }
            char buf[7000];
            for (size_t done = 0; done < step.count;) {
                const int64_t n = r->read(buf, sizeof buf);
                ASSERT_GE(n, 0) << r->strerror();
                if (n == 0)
                    break;
                ASSERT_EQ(std::string(buf, static_cast<size_t>(n)), data.substr(pos, static_cast<size_t>(n)));
                pos += static_cast<size_t>(n);
                done += static_cast<size_t>(n);
                // An exhausted block's offset names the next block.
                if (pos < data.size()) {
                    ASSERT_EQ(r->seek(0, SEEK_CUR), offsetOf(pos));
                }
            }
        }
        EXPECT_EQ(pos, data.size());
        EXPECT_EQ(r->close(), 0);
    }

    // A block that cannot be used fails when the reader gets to it, after
    // every byte before it, as without reading ahead.
    const std::string good = slurp(path);
    const size_t bad = static_cast<size_t>(blockAt[9]);
    struct Damage {
        const char* what;
        std::string bytes;
        const char* error;
    } damages[] = {
        {"cut inside a block", good.substr(0, bad + 100), "truncated file"},
        {"damaged header", good.substr(0, bad + 12) + "X" + good.substr(bad + 13), "corrupted or invalid header"},
        {"wrong checksum", good.substr(0, bad - 8) + static_cast<char>(good[bad - 8] ^ 1) + good.substr(bad - 7),
         "zlib error"},
    };
    for (const Damage& d : damages) {
        spit(dir.file("damaged"), d.bytes);
        std::string plain;
        for (int depth : {0, 8}) {
            auto r = reader(dir.file("damaged"));
            r->setReadAhead(depth ? &pool : nullptr, depth);
            std::string got;
            char buf[5000];
            int64_t n;
            while ((n = r->read(buf, sizeof buf)) > 0)
                got.append(buf, static_cast<size_t>(n));
            EXPECT_EQ(n, -1) << d.what;
            EXPECT_STREQ(r->strerror(), d.error) << d.what;
            // The blocks before the bad one, bar the read that failed.
            EXPECT_GT(got.size() + sizeof buf, 8u * BGZF_BLOCK_SIZE) << d.what;
            EXPECT_EQ(got, data.substr(0, got.size())) << d.what;
            if (depth == 0) {
                plain = got;
            } else {
                EXPECT_EQ(got.size(), plain.size()) << d.what;
            }
        }
    }
    pool.shutdown();
}

TEST_F(BGZFTest, MisuseIsReportedOnce)
{
    std::string data = patternBytes(1000);
    auto r = reader(writeBgzf("a.gz", data));
    char buf[10];
    ASSERT_EQ(r->read(buf, 10), 10);
    EXPECT_EQ(r->write("x", 1), -1);
    EXPECT_STREQ(r->strerror(), "usage error");
    EXPECT_EQ(r->seek(0, SEEK_END), -1);
    EXPECT_EQ(r->seek(0, SEEK_CUR), 10);
    ASSERT_EQ(r->read(buf, 10), 10);
    EXPECT_EQ(std::string(buf, 10), data.substr(10, 10));
    EXPECT_EQ(r->error(), 0);
    EXPECT_EQ(r->close(), 0);

    BGZFHandle w(new MallocIOHandle, -1);
    EXPECT_EQ(w.seek(0, SEEK_SET), -1);
    EXPECT_EQ(w.dup(), nullptr);
    EXPECT_EQ(w.error(), BGZFHandle::ERR_USAGE);
    EXPECT_EQ(w.write("abc", 3), 3);
    EXPECT_EQ(w.error(), 0);
}

TEST_F(BGZFTest, FullDiskFailsTheStream)
{
    if (access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full";
    BGZFHandle w(openIOHandle("/dev/full", "w"), 1);
    std::string data = patternBytes(1000000);
    int64_t r = 0;
    for (size_t at = 0; at < data.size() && r >= 0; at += 10000)
        r = w.write(data.data() + at, 10000);
    if (r >= 0)
        r = w.close();
    EXPECT_EQ(r, -1);
    EXPECT_STREQ(w.strerror(), strerror(ENOSPC));
    EXPECT_EQ(w.close(), -1);
}

TEST_F(BGZFTest, OpenTakesLevelFromMode)
{
    BGZFHandle base(openIOHandle(dir.file("base.gz").c_str(), "w"), 3);
    struct Case {
        const char* mode;
        int level;
    } cases[] = {{"w5", 5}, {"w", 3}, {"wu", 0}, {"w12", -1}};
    for (const auto& c : cases) {
        Handle h(base.open(dir.file(std::string("o") + c.mode).c_str(), c.mode));
        ASSERT_TRUE(h);
        EXPECT_EQ(static_cast<BGZFHandle*>(h.get())->level(), c.level) << c.mode;
    }
    EXPECT_EQ(base.open(dir.file("no/such/dir").c_str(), "w"), nullptr);
}

TEST_F(BGZFTest, DuplicatesReadIndependently)
{
    std::string data = patternBytes(200000, 8);
    auto r = reader(writeBgzf("a.gz", data));
    char buf[100];
    ASSERT_EQ(r->read(buf, 100), 100);
    std::unique_ptr<IOHandle> d(r->dup());
    ASSERT_TRUE(d);
    EXPECT_TRUE(readAll(d.get()) == data);
    ASSERT_EQ(d->seek(0, SEEK_SET), 0);
    d->seek(200, SEEK_SET);  // same block: no seek counted
    d->seek(int64_t(blockSizes(slurp(dir.file("a.gz")))[0]) << 16, SEEK_SET);
    d.reset();
    EXPECT_EQ(r->stats().seeks, 2u);  // the duplicate's seeks were added
    ASSERT_EQ(r->read(buf, 100), 100);
    EXPECT_EQ(std::string(buf, 100), data.substr(100, 100));
}

// Walkers close their duplicates while the owner still reads: the counts
// they hand back must not race with the owner's own.
TEST_F(BGZFTest, DuplicatesClosedOnOtherThreadsAddTheirCounts)
{
    std::string data = patternBytes(200000, 8);
    auto r = reader(writeBgzf("a.gz", data));
    const int64_t second = int64_t(blockSizes(slurp(dir.file("a.gz")))[0]) << 16;
    constexpr int kThreads = 4, kRounds = 50;
    // Every round seeks to another block and reads there: one seek, one read.
    auto hop = [&](IOHandle* h) {
        char c;
        for (int i = 0; i < kRounds; ++i) {
            const bool first = i % 2 == 1;
            ASSERT_EQ(h->seek(first ? 0 : second, SEEK_SET), first ? 0 : second);
            ASSERT_EQ(h->read(&c, 1), 1);
            ASSERT_EQ(c, data[first ? 0 : 65280]);
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        Handle d(r->dup());
        ASSERT_TRUE(d);
        threads.emplace_back([&hop, h = d.release()] {
            Handle own(h);
            hop(own.get());
        });
    }
    hop(r.get());
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(r->stats().seeks, uint64_t(kRounds) * (kThreads + 1));
    EXPECT_EQ(r->stats().reads, uint64_t(kRounds) * (kThreads + 1));
}

TEST_F(BGZFTest, GzExtensionChoosesBgzf)
{
    struct Case {
        const char* name;
        bool bgzf;
    } cases[] = {{"b.vcf.gz", true}, {".gz", true}, {"b.GZ", false}, {"bgz", false}, {"b.gz.txt", false}};
    for (const auto& c : cases) {
        std::string path = dir.file(c.name);
        Handle h(openIOHandleGz(path.c_str(), "w"));
        ASSERT_TRUE(h) << c.name;
        EXPECT_EQ(dynamic_cast<BGZFHandle*>(h.get()) != nullptr, c.bgzf) << c.name;
    }
    ASSERT_EQ(mkdir(dir.file("a.gz").c_str(), 0700), 0);
    Handle inDir(openIOHandleGz(dir.file("a.gz/b").c_str(), "w"));
    EXPECT_EQ(dynamic_cast<BGZFHandle*>(inDir.get()), nullptr);
    EXPECT_EQ(openIOHandleGz(dir.file("none/x.gz").c_str(), "r"), nullptr);
}

// A reader following a stream that is still being written gets each part
// once it is passed on, without waiting for the rest: the read end does not
// block, so a read that waited would fail instead of hanging.
TEST_F(BGZFTest, AGrowingStreamIsReadAsItIsPassedOn)
{
    const std::string first = "#header\nchr1\t1\n", second = "chr1\t2\n";
    for (bool bgzf : {true, false}) {
        SCOPED_TRACE(bgzf ? "BGZF" : "plain");
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
        IOHandle* sink = new POSIXIOHandle(fds[1], 1);
        Handle out(bgzf ? new BGZFHandle(sink, -1) : sink);
        IOHandle* source = new POSIXIOHandle(fds[0], 0);
        Handle in(bgzf ? new BGZFHandle(source, -1) : source);

        ASSERT_EQ(out->write(first.data(), first.size()), int64_t(first.size()));
        if (bgzf) {
            ASSERT_EQ(out->flush(), 0); // ends the block
            ASSERT_EQ(static_cast<BGZFHandle*>(out.get())->flushWritten(), 0);
        } else {
            ASSERT_EQ(out->flush(), 0);
        }
        char buf[4096];
        ASSERT_EQ(in->readSome(buf, sizeof buf), int64_t(first.size())) << in->strerror();
        EXPECT_EQ(std::string(buf, first.size()), first);

        ASSERT_EQ(out->write(second.data(), second.size()), int64_t(second.size()));
        ASSERT_EQ(out->close(), 0);
        out.reset();
        ASSERT_EQ(in->readSome(buf, sizeof buf), int64_t(second.size())) << in->strerror();
        EXPECT_EQ(std::string(buf, second.size()), second);
        EXPECT_EQ(in->readSome(buf, sizeof buf), 0);
        in.reset();
        close(fds[0]);
        close(fds[1]);
    }
}

TEST_F(BGZFTest, PassingWrittenBlocksOnKeepsTheBytes)
{
    const std::string data = patternBytes(200000, 5);
    std::string bytes[2];
    for (int passOn = 0; passOn < 2; passOn++) {
        const std::string path = dir.file("passed" + std::to_string(passOn) + ".gz");
        BGZFHandle w(openIOHandle(path.c_str(), "w"), -1);
        for (size_t at = 0; at < data.size(); at += 30000) {
            const size_t n = std::min<size_t>(30000, data.size() - at);
            ASSERT_EQ(w.write(data.data() + at, n), int64_t(n));
            if (passOn) {
                ASSERT_EQ(w.flushWritten(), 0);
                // The whole blocks are in the file, the open one is not.
                EXPECT_EQ(int64_t(slurp(path).size()), w.seek(0, SEEK_CUR) >> 16);
            }
        }
        ASSERT_EQ(w.close(), 0);
        bytes[passOn] = slurp(path);
    }
    EXPECT_EQ(bytes[1], bytes[0]);
}

// Copies [begin, end) of src into a fresh file and checks bytes and offsets.
class BGZFCopyTest : public BGZFTest {
protected:
    std::string data = patternBytes(300000, 21);
    std::string srcPath;
    std::vector<int64_t> blockStarts;  // file addresses of the source blocks

    void SetUp() override
    {
        srcPath = writeBgzf("src.gz", data);
        int64_t at = 0;
        for (int s : blockSizes(slurp(srcPath))) {
            blockStarts.push_back(at);
            at += s;
        }
    }

    // Virtual offset of uncompressed position p in the source.
    int64_t voff(int64_t p) const
    {
        int64_t b = p / BGZF_BLOCK_SIZE;
        return (blockStarts[b] << 16) | (p % BGZF_BLOCK_SIZE);
    }
};

TEST_F(BGZFCopyTest, RangesAcrossBlocks)
{
    struct Case {
        int64_t prefix, begin, end;
    } cases[] = {
        {0, 0, 300000},           // whole file, block aligned
        {10, 100, 200000},        // partial first and last blocks
        {70000, 65280, 130560},   // exactly one whole block
        {5, 1000, 2000},          // inside one block
        {0, 65000, 65500},        // across one boundary
        {0, 3000, 3000},          // empty
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.begin) + "-" + std::to_string(c.end));
        std::string out = dir.file("out.gz");
        std::map<int64_t, int64_t> tr;
        {
            auto src = reader(srcPath);
            BGZFHandle dst(openIOHandle(out.c_str(), "w"), -1);
            ASSERT_EQ(dst.write(data.data(), c.prefix), c.prefix);
            ASSERT_EQ(dst.copyRange(src.get(), voff(c.begin), voff(c.end), &tr), 0);
            // The source stands at the end of the range.
            if (c.end < 300000 && c.end % BGZF_BLOCK_SIZE) {
                EXPECT_EQ(src->seek(0, SEEK_CUR), voff(c.end));
            }
            ASSERT_EQ(dst.write("tail", 4), 4);
            ASSERT_EQ(dst.close(), 0);
        }
        EXPECT_EQ(shell("bgzip -t " + testutil::quoted(out) + " 2>/dev/null"), 0);
        auto r = reader(out);
        std::string expect = data.substr(0, c.prefix) + data.substr(c.begin, c.end - c.begin) + "tail";
        EXPECT_TRUE(readAll(r.get()) == expect);
        if (c.begin == c.end)
            continue;
        ASSERT_FALSE(tr.empty());
        // Every source position maps through the greatest key not above it.
        for (int64_t p = c.begin; p < c.end; p += 4999) {
            int64_t v = voff(p);
            auto it = tr.upper_bound(v);
            ASSERT_NE(it, tr.begin());
            --it;
            int64_t to = v + (it->second - it->first);
            ASSERT_EQ(r->seek(to, SEEK_SET), to);
            char b[16];
            int64_t n = r->read(b, std::min<int64_t>(16, c.end - p));
            EXPECT_EQ(std::string(b, n), data.substr(p, n)) << p;
        }
    }
}

TEST_F(BGZFCopyTest, ALastBlockTakenWholeGoesOutAsItCame)
{
    // Source blocks 0-3 hold 65280 bytes, block 4 the last 38880, then EOF.
    // Another level than the output's: a block recompressed would differ.
    srcPath = writeBgzf("fast.gz", data, 1);
    const std::string srcBytes = slurp(srcPath);
    blockStarts.clear();
    for (int64_t at = 0; int size : blockSizes(srcBytes)) {
        blockStarts.push_back(at);
        at += size;
    }
    ASSERT_EQ(blockStarts.size(), 6u);
    auto rawBlock = [&](size_t i) { return srcBytes.substr(blockStarts[i], blockStarts[i + 1] - blockStarts[i]); };
    const std::string eof = srcBytes.substr(blockStarts[5]);
    enum Then { Close, Write, CopyAgain };
    const struct Case {
        const char* what;
        size_t block;  // the block the range ends in
        int endOffset; // inside it
        Then then;
        bool raw;      // the block reaches the output unchanged
    } cases[] = {
        {"whole last block", 4, 38880, Close, true},
        {"whole last block, more bytes join it", 4, 38880, Write, false},
        {"whole last block, another range follows", 4, 38880, CopyAgain, true},
        {"whole block 1, another range follows", 1, BGZF_BLOCK_SIZE, CopyAgain, true},
        {"a full block as its end offset", 1, BGZF_BLOCK_SIZE, Close, true},
        {"mid-block", 4, 30000, Close, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = dir.file("held.gz");
        const int64_t end = (blockStarts[c.block] << 16) | c.endOffset;
        const size_t endPos = c.block * BGZF_BLOCK_SIZE + c.endOffset;
        std::string expect = data.substr(0, endPos);
        {
            auto src = reader(srcPath);
            BGZFHandle dst(openIOHandle(out.c_str(), "w"), -1);
            std::map<int64_t, int64_t> tr;
            ASSERT_EQ(dst.copyRange(src.get(), 0, end, &tr), 0);
            // Copied from the start: the output's blocks sit where the source's do.
            EXPECT_EQ(tr, (std::map<int64_t, int64_t>{{0, 0}}));
            // A full block is written at once, so the output stands after it.
            EXPECT_EQ(dst.seek(0, SEEK_CUR),
                      c.endOffset == BGZF_BLOCK_SIZE ? blockStarts[c.block + 1] << 16 : end);
            // The source reads on from the range's end.
            char next[5];
            if (endPos < data.size()) {
                ASSERT_EQ(src->read(next, 5), 5);
                EXPECT_EQ(std::string(next, 5), data.substr(endPos, 5));
            }
            if (c.then == Write) {
                ASSERT_EQ(dst.write("tail", 4), 4);
                expect += "tail";
            } else if (c.then == CopyAgain) {
                // From a block's start: the held block goes out first.
                ASSERT_EQ(dst.copyRange(src.get(), voff(65280), voff(66280), &tr), 0);
                expect += data.substr(65280, 1000);
            }
            ASSERT_EQ(dst.close(), 0);
        }
        const std::string bytes = slurp(out);
        EXPECT_EQ(shell("bgzip -t " + testutil::quoted(out) + " 2>/dev/null"), 0);
        auto r = reader(out);
        EXPECT_TRUE(readAll(r.get()) == expect);
        EXPECT_EQ(bytes.find(rawBlock(c.block)) != std::string::npos, c.raw);
        if (c.then == Close && c.raw) {
            EXPECT_TRUE(bytes == srcBytes.substr(0, blockStarts[c.block + 1]) + eof);
        }
        // The range's end offset reads the same bytes in the output.
        if (c.endOffset < BGZF_BLOCK_SIZE) {
            const int64_t at = (blockStarts[c.block] << 16) | (c.endOffset - 10);
            ASSERT_EQ(r->seek(at, SEEK_SET), at);
            char b[10];
            ASSERT_EQ(r->read(b, 10), 10);
            EXPECT_EQ(std::string(b, 10), data.substr(endPos - 10, 10));
        }
    }
}

TEST_F(BGZFCopyTest, WithinOneBlockAddsOneTranslation)
{
    auto src = reader(srcPath);
    auto* sink = new MallocIOHandle;
    BGZFHandle dst(sink, -1);
    std::map<int64_t, int64_t> tr;
    ASSERT_EQ(dst.copyRange(src.get(), voff(70000), voff(71000), &tr), 0);
    ASSERT_EQ(tr.size(), 1u);
    EXPECT_EQ(tr.begin()->first, voff(70000));
    EXPECT_EQ(tr.begin()->second, 0);
    EXPECT_EQ(dst.blockTell(), 1000);  // recompressed, still collecting
    EXPECT_EQ(sink->size(), 0);
}

TEST_F(BGZFCopyTest, NonBgzfSourceLeavesDestinationAlone)
{
    MemoryIOHandle plain(data.data(), 100);
    auto* sink = new MallocIOHandle;
    BGZFHandle dst(sink, -1);
    ASSERT_EQ(dst.write("ab", 2), 2);
    EXPECT_EQ(dst.copyRange(&plain, 0, 50, nullptr), -1);
    EXPECT_EQ(dst.blockTell(), 2);
    EXPECT_EQ(sink->size(), 0);
    EXPECT_EQ(dst.error(), 0);
    EXPECT_EQ(dst.close(), 0);
}

TEST_F(BGZFCopyTest, DamagedSourceFails)
{
    std::string bytes = slurp(srcPath);
    bytes.resize(blockStarts[2] + 30);
    spit(dir.file("cut.gz"), bytes);
    auto src = reader(dir.file("cut.gz"));
    BGZFHandle dst(new MallocIOHandle, -1);
    EXPECT_EQ(dst.copyRange(src.get(), voff(10), voff(250000), nullptr), -2);
    EXPECT_STREQ(src->strerror(), "truncated file");
}

TEST_F(BGZFTest, TabixIndexesWhatWeWrite)
{
    std::string text = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=10000000>\n"
                       "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    for (int i = 1; i <= 20000; ++i)
        text += "chr1\t" + std::to_string(i * 100) + "\t.\tA\tC\t50\tPASS\tDP=" + std::to_string(i % 90) + "\n";
    std::string path = writeBgzf("t.vcf.gz", text, -1, 333);
    ASSERT_EQ(shell("tabix -p vcf " + testutil::quoted(path)), 0);
    ASSERT_EQ(shell("tabix " + testutil::quoted(path) + " chr1:1500000-1500100 > " +
                    testutil::quoted(dir.file("hit"))),
              0);
    EXPECT_EQ(slurp(dir.file("hit")), "chr1\t1500000\t.\tA\tC\t50\tPASS\tDP=60\n"
                                      "chr1\t1500100\t.\tA\tC\t50\tPASS\tDP=61\n");
}

}  // namespace
