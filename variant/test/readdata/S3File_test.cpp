/*
 * Exercises remote reading through openIOHandle, for http, s3 and oss paths, against servers
 * started on the local machine. Most tests compare the bytes read with what the server holds, then
 * go through its request log to see which ranges, hosts and retries it took to get them. The
 * shared environment has to be in place before the first remote open, because clients and
 * credentials are built once per process. The object store fixture reuses the HTTP one but starts
 * its server later, once a test has chosen the options. The closing test reads a BAM file and its
 * index over HTTP.
 */
#include "readdata/S3File.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/Exception.h"
#include "bamfile_fixture.h"
#include "loopback.h"
#include "readdata/BAMHandle.h"
#include "scratch.h"

namespace {

using loopback::PyServer;
using loopback::ScopedEnv;
using nlohmann::json;
using testing::HasSubstr;
using Handle = std::unique_ptr<IOHandle>;

// The process-wide client and credential sources are made once per
// process, so every test here sets up the same environment first: the test
// CA, store keys, endpoints under ".vtest" and metadata services where
// nothing listens.
void remoteEnvironment()
{
    // The initializer of a function-local static runs once, so later calls from other tests leave
    // the environment as it is. The value only exists to trigger it.
    static const bool done = [] {
        std::string home = testutil::scratchDir("remotehome");
        std::filesystem::create_directories(home + "/.aliyun");
        std::ofstream(home + "/.aliyun/config.json") << json{
            {"current", "p"},
            {"profiles",
             {{{"name", "p"},
               {"mode", "AK"},
               {"access_key_id", "OSSKEY"},
               {"access_key_secret", "osssecret"},
               {"region_id", "r1"}}}}}.dump();
        std::string closed = "127.0.0.1:" + std::to_string(loopback::freePort());
        setenv("HOME", home.c_str(), 1);
        setenv("VARIANT_CA_FILE", loopback::TestCertificate::get().cert.c_str(), 1);
        setenv("AWS_ACCESS_KEY_ID", "AKTEST", 1);
        setenv("AWS_SECRET_ACCESS_KEY", "awssecret", 1);
        // Differs from the region of the store in the redirect test, which is what forces the
        // first request there to be refused.
        setenv("AWS_DEFAULT_REGION", "us-test-1", 1);
        // Settings inherited from the developer's shell could otherwise select other credentials
        // than the ones above.
        for (const char* v : {"AWS_PROFILE", "AWS_CONFIG_FILE", "AWS_SHARED_CREDENTIALS_FILE",
                              "AWS_SESSION_TOKEN", "ALI_PROFILE"})
            unsetenv(v);
        setenv("VARIANT_AWS_METADATA_HOST", closed.c_str(), 1);
        setenv("VARIANT_OSS_METADATA_HOST", closed.c_str(), 1);
        setenv("VARIANT_S3_ENDPOINT_SUFFIX", ".vtest", 1);
        setenv("VARIANT_OSS_ENDPOINT_SUFFIX", ".vtest", 1);
        return true;
    }();
    (void)done;
}

class HTTPFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Has to come before any open, or the process-wide client would be built from the real
        // environment.
        remoteEnvironment();
        server_ = std::make_unique<PyServer>(dir_.path());
        // Long enough for two full 1 MiB ranges and a last one of 2500000 - 2097152 = 402848
        // bytes.
        data_ = patternBytes(2500000, 7);
        server_->addFile("obj", data_);
    }

    Handle open(const std::string& path, const char* mode = "r")
    {
        return Handle(openIOHandle(path.c_str(), mode));
    }

    // Ranges asked for by GETs, in order.
    std::vector<std::string> ranges() const
    {
        std::vector<std::string> out;
        // A GET without a Range header is listed as "none", so it shows up in a comparison instead
        // of vanishing.
        for (const auto& r : server_->requests())
            if (r["method"] == "GET")
                out.push_back(r["headers"].value("range", "none"));
        return out;
    }
    size_t count(const char* method) const
    {
        size_t n = 0;
        for (const auto& r : server_->requests())
            n += r["method"] == method;
        return n;
    }

    // Declared before server_ and therefore destroyed after it: the server goes away while its
    // directory still exists.
    ScratchDir dir_{"httpfile"};
    std::unique_ptr<PyServer> server_;
    std::string data_;
};

TEST_F(HTTPFileTest, ReadsInMiBRangesOverOneConnection)
{
    Handle h = open(server_->url("/obj"));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->size(), 2500000);
    // Larger than the object, so the read must return a short count and the one after it 0.
    std::string buf(3000000, '\0');
    ASSERT_EQ(h->read(buf.data(), buf.size()), 2500000);
    EXPECT_TRUE(buf.compare(0, 2500000, data_) == 0);
    EXPECT_EQ(h->read(buf.data(), 10), 0);
    EXPECT_EQ(ranges(), (std::vector<std::string>{"bytes=0-1048575", "bytes=1048576-2097151",
                                                  "bytes=2097152-2499999"}));
    auto log = server_->requests();
    // One HEAD for the size and three GETs; the read at the end of the file asks the server for
    // nothing.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0]["method"], "HEAD");
    for (const auto& r : log)
        EXPECT_EQ(r["conn"], log[0]["conn"]);
    EXPECT_EQ(h->close(), 0);
}

TEST_F(HTTPFileTest, SeeksInsideAndOutsideTheBuffer)
{
    Handle h = open(server_->url("/obj"));
    ASSERT_TRUE(h);
    char c[8];
    ASSERT_EQ(h->read(c, 4), 4);
    // Four bytes of the first range are left from here, so the next read of 8 takes the other four
    // from the second range.
    ASSERT_EQ(h->seek(1048572, SEEK_SET), 1048572);  // inside the buffer
    ASSERT_EQ(h->read(c, 8), 8);                     // and on into the next range
    EXPECT_EQ(std::string(c, 8), data_.substr(1048572, 8));
    EXPECT_EQ(ranges(), (std::vector<std::string>{"bytes=0-1048575", "bytes=1048576-2097151"}));
    // The position was 1048580, so this lands four bytes before the current buffer's start at
    // 1048576. The refill begins at the new position, not at a multiple of 1 MiB: 1048572 +
    // 1048575 = 2097147.
    ASSERT_EQ(h->seek(-8, SEEK_CUR), 1048572);  // back before this buffer
    ASSERT_EQ(h->read(c, 8), 8);
    EXPECT_EQ(std::string(c, 8), data_.substr(1048572, 8));
    EXPECT_EQ(ranges().back(), "bytes=1048572-2097147");
    ASSERT_EQ(h->seek(2000000, SEEK_SET), 2000000);
    ASSERT_EQ(h->read(c, 8), 8);
    // 2000000 lies within 1048572-2097147, so the seek and read cost no further request.
    EXPECT_EQ(ranges().size(), 3u);
    EXPECT_EQ(h->seek(0, SEEK_END), 2500000);
    EXPECT_EQ(h->read(c, 4), 0);
    EXPECT_EQ(ranges().size(), 3u);
    // Seeking exactly to the end is allowed, as above; one byte beyond is an error.
    EXPECT_EQ(h->seek(1, SEEK_END), -1);
    EXPECT_EQ(h->error(), EINVAL);
    EXPECT_EQ(h->seek(-1, SEEK_SET), -1);
    EXPECT_EQ(h->close(), -1);  // the error stays
}

TEST_F(HTTPFileTest, BufferSizeNeverBelowOneMiB)
{
    Handle small = open(server_->url("/obj"));
    // The small size is accepted with 0 yet has no effect on the range asked for. The 4 MiB one
    // below does take effect and fetches the whole object in one GET.
    ASSERT_EQ(small->setbuf(4096), 0);
    char c;
    ASSERT_EQ(small->read(&c, 1), 1);
    Handle large = open(server_->url("/obj"));
    ASSERT_EQ(large->setbuf(4 << 20), 0);
    std::string all(2500000, '\0');
    ASSERT_EQ(large->read(all.data(), all.size()), 2500000);
    EXPECT_EQ(all, data_);
    EXPECT_EQ(ranges(), (std::vector<std::string>{"bytes=0-1048575", "bytes=0-2499999"}));
}

TEST_F(HTTPFileTest, DuplicatesShareSizeAndReadOnTheirOwn)
{
    Handle h = open(server_->url("/obj"));
    char a[8], b[8];
    // The original is moved and read first, so the copy's read from offset 0 shows that it doesn't
    // inherit the position.
    ASSERT_EQ(h->seek(2000000, SEEK_SET), 2000000);
    ASSERT_EQ(h->read(a, 8), 8);
    Handle d(h->dup());
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->shared());
    EXPECT_EQ(d->size(), 2500000);
    EXPECT_EQ(d->mtime(), h->mtime());
    ASSERT_EQ(d->read(b, 8), 8);
    EXPECT_EQ(std::string(b, 8), data_.substr(0, 8));
    EXPECT_EQ(std::string(a, 8), data_.substr(2000000, 8));
    // The copy takes size and modification time from the original instead of asking the server
    // again.
    EXPECT_EQ(count("HEAD"), 1u);
}

TEST_F(HTTPFileTest, DuplicatesReadOnSeveralThreads)
{
    Handle h = open(server_->url("/obj"));
    ASSERT_TRUE(h);
    std::vector<std::string> got(4);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < got.size(); ++t) {
        // The index is captured by value because the loop variable moves on while threads run.
        // Each thread writes only its own element of got, so no lock is needed, and dup() is
        // called on one handle from all four at once.
        threads.emplace_back([&, t] {
            Handle d(h->dup());
            std::string buf(data_.size(), '\0');
            d->seek(static_cast<int64_t>(t) * 1000, SEEK_SET);
            int64_t n = d->read(buf.data(), buf.size());
            // A failed read leaves an empty string, which shows as a mismatch; a negative count
            // passed on would become a huge length.
            got[t] = buf.substr(0, n < 0 ? 0 : n);
        });
    }
    for (auto& t : threads)
        t.join();
    for (size_t t = 0; t < got.size(); ++t)
        EXPECT_TRUE(got[t] == data_.substr(t * 1000)) << t;
}

TEST_F(HTTPFileTest, OpenFailures)
{
    server_->setRoutes({
        {"/gone", {{{"status", 404}, {"body", "missing"}}}},
        {"/secret", {{{"status", 403}}}},
        {"/broken", {{{"status", 500}}}},
        {"HEAD /nolength", {{{"length", false}}}},
    });
    // heads is how many HEAD requests one failed open sends: error statuses, 404 included, are
    // tried three times, while an answer without a length is final at once.
    struct Case {
        const char* path;
        int err;
        size_t heads;
    } cases[] = {
        {"/gone", ENOENT, 3},
        {"/secret", EACCES, 3},
        {"/broken", EIO, 3},
        // Without a size every read would end at once, like an empty file.
        {"/nolength", EIO, 1},
    };
    // The server's log keeps growing over the cases, so each one is judged by the difference.
    size_t before = 0;
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        // Cleared so that a value left by an earlier call can't pass for the expected one.
        errno = 0;
        Handle h = open(server_->url(c.path));
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(h) << c.path;
        EXPECT_EQ(errno, c.err) << c.path;
        EXPECT_THAT(err, HasSubstr(std::string("PATH: ") + c.path)) << c.path;
        EXPECT_EQ(count("HEAD") - before, c.heads) << c.path;
        before = count("HEAD");
    }
    errno = 0;
    EXPECT_FALSE(open(server_->url("/obj"), "w"));
    EXPECT_EQ(errno, EROFS);
    errno = 0;
    EXPECT_FALSE(open("http://127.0.0.1:" + std::to_string(loopback::freePort()) + "/x"));
    EXPECT_EQ(errno, EIO);
}

TEST_F(HTTPFileTest, LastModifiedLayouts)
{
    // Three layouts of the same moment must give the same seconds since 1970. An unreadable date
    // gives -1 and doesn't stop the file from opening.
    struct Case {
        const char* value;
        int64_t mtime;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sunday, 06-Nov-1994 08:49:37 GMT", 784111777},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        {"yesterday", -1},
    };
    for (const Case& c : cases) {
        server_->setRoutes({{"/obj", {{{"file", "obj"}, {"lastmod", c.value}}}}});
        Handle h = open(server_->url("/obj"));
        ASSERT_TRUE(h) << c.value;
        EXPECT_EQ(h->mtime(), c.mtime) << c.value;
        EXPECT_EQ(parseHttpDate(c.value), c.mtime) << c.value;
    }
}

TEST_F(HTTPFileTest, WrongBodyLengthsAreFailedTries)
{
    // A short answer and a server error, then the right one: the read goes on.
    server_->setRoutes(
        {{"GET /obj", {{{"status", 206}, {"body", "abc"}}, {{"status", 503}}, {{"file", "obj"}}}}});
    Handle h = open(server_->url("/obj"));
    std::string buf(100, '\0');
    ASSERT_EQ(h->read(buf.data(), 100), 100);
    EXPECT_EQ(buf, data_.substr(0, 100));
    // The three-byte body and the 503 each use up one try, and the third answer is the right one.
    EXPECT_EQ(count("GET"), 3u);

    // Always empty, or the whole object for a range: no data rather than
    // wrong or missing bytes.
    for (const json& answer :
         {json{{"status", 206}, {"body", ""}}, json{{"file", "obj"}, {"ignore_range", true}}}) {
        // Only GET is rerouted; HEAD still reports the true size, so the open succeeds and the
        // failure falls on the read.
        server_->setRoutes({{"GET /obj", {answer}}});
        Handle g = open(server_->url("/obj"));
        ASSERT_TRUE(g);
        // Away from the start, a whole object sent in place of the range would deliver bytes of
        // offset 0 as those of offset 100. The range expected below runs to 100 + 1048575 =
        // 1048675.
        ASSERT_EQ(g->seek(100, SEEK_SET), 100);
        size_t before = count("GET");
        testing::internal::CaptureStderr();
        EXPECT_EQ(g->read(buf.data(), 10), -1) << answer.dump();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(g->error(), EIO);
        EXPECT_EQ(count("GET") - before, 3u);
        EXPECT_THAT(err, HasSubstr("Range: bytes=100-1048675"));
        EXPECT_LT(err.size(), 2000u);  // no object bytes on the terminal
        EXPECT_THAT(err, HasSubstr("Expected 1048576 bytes from 127.0.0.1/obj, received "));
    }
}

TEST_F(HTTPFileTest, UrlCredentialsAreNotSentButTheQueryIs)
{
    Handle h = open("http://u:p@127.0.0.1:" + std::to_string(server_->port()) + "/obj?sig=abc");
    ASSERT_TRUE(h);
    char c;
    ASSERT_EQ(h->read(&c, 1), 1);
    // Goes through HEAD and GET alike: the user and password may appear neither in the target nor
    // as a header.
    for (const auto& r : server_->requests()) {
        EXPECT_EQ(r["target"], "/obj?sig=abc");
        EXPECT_FALSE(r["headers"].contains("authorization"));
    }
    EXPECT_EQ(h->flush(), -1);
    EXPECT_EQ(h->write("x", 1), -1);
    EXPECT_EQ(h->error(), EBADF);
}

// Stores that check every signature, over TLS, at the endpoint address.
class ObjectStoreTest : public HTTPFileTest {
protected:
    // Doesn't call the base SetUp, so server_ stays null until the test calls startStore().
    void SetUp() override { remoteEnvironment(); }

    // addressSetting_ must be set before this call, since it names the variable that sends the
    // client to this server.
    void startStore(PyServer::Options o)
    {
        // The same certificate is named in VARIANT_CA_FILE, which is how the client comes to
        // accept the server.
        o.cert = loopback::TestCertificate::get().cert;
        o.key = loopback::TestCertificate::get().key;
        server_ = std::make_unique<PyServer>(dir_.path(), o);
        data_ = patternBytes(1500000, 3);
        std::filesystem::create_directories(server_->root() + "/dir");
        server_->addFile("dir/obj.bin", data_);
        // The port is known only once the server exists, so the address can't be part of the
        // shared environment.
        address_ = std::make_unique<ScopedEnv>(addressSetting_,
                                               "127.0.0.1:" + std::to_string(server_->port()));
    }

    void readAll(IOHandle* h)
    {
        std::string all(data_.size() + 10, '\0');
        // A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_EQ(h->read(all.data(), all.size()), static_cast<int64_t>(data_.size()));
        EXPECT_TRUE(all.compare(0, data_.size(), data_) == 0);
    }

    const char* addressSetting_ = "";
    std::unique_ptr<ScopedEnv> address_;
};

TEST_F(ObjectStoreTest, S3ObjectWithRegionLearnedFromRedirect)
{
    addressSetting_ = "VARIANT_S3_ENDPOINT_ADDRESS";
    PyServer::Options o;
    // Key, secret and suffix agree with remoteEnvironment(), but the region is another one than
    // the default set there.
    o.aws = "AKTEST:awssecret:eu-test-2:.vtest";
    startStore(o);
    Handle h = open("s3://bkt/dir/obj.bin");
    ASSERT_TRUE(h) << strerror(errno);
    EXPECT_EQ(h->size(), static_cast<int64_t>(data_.size()));
    readAll(h.get());
    Handle d(h->dup());
    char c[3];
    ASSERT_EQ(d->read(c, 3), 3);
    EXPECT_EQ(std::string(c, 3), data_.substr(0, 3));
    auto log = server_->requests();
    ASSERT_EQ(log.size(), 5u);  // HEAD refused for the region, HEAD, 2 GETs, the copy's GET
    EXPECT_EQ(log[0]["headers"]["host"], "bkt.s3.us-test-1.vtest");
    // From the second request on the learned region is used, also by the copy, which neither
    // repeats the refused request nor sends a HEAD.
    for (size_t i = 1; i < log.size(); ++i) {
        EXPECT_EQ(log[i]["headers"]["host"], "bkt.s3.eu-test-2.vtest");
        EXPECT_EQ(log[i]["target"], "/dir/obj.bin");
    }
    EXPECT_EQ(log[4]["headers"]["range"], "bytes=0-1048575");
}

TEST_F(ObjectStoreTest, OssObject)
{
    addressSetting_ = "VARIANT_OSS_ENDPOINT_ADDRESS";
    PyServer::Options o;
    o.oss = "OSSKEY:osssecret:.vtest";
    startStore(o);
    Handle h = open("oss://bkt/dir/obj.bin");
    ASSERT_TRUE(h) << strerror(errno);
    readAll(h.get());
    Handle d(h->dup());
    readAll(d.get());
    // The region r1 in the host name comes from the profile written to the config file, not from
    // the path.
    for (const auto& r : server_->requests())
        EXPECT_EQ(r["headers"]["host"], "bkt.oss-r1.vtest");
    EXPECT_EQ(count("HEAD"), 1u);
}

TEST_F(ObjectStoreTest, ObjectPathsOfTheAcceptedForm)
{
    addressSetting_ = "VARIANT_S3_ENDPOINT_ADDRESS";
    startStore(PyServer::Options());
    // Refused in turn: no slash after the bucket, a port, a user, a user with password, a query,
    // an empty bucket, and the first and a query form again for oss.
    for (const char* path : {"s3://bkt", "s3://bkt:443/k", "s3://u@bkt/k", "s3://u:p@bkt/k",
                             "s3://bkt/k?v=1", "s3:///k", "oss://bkt", "oss://bkt/k?x"}) {
        errno = 0;
        EXPECT_FALSE(open(path)) << path;
        EXPECT_EQ(errno, ENOENT) << path;
    }
    // The form is checked before any connection, so not one of these paths reached the server.
    EXPECT_TRUE(server_->requests().empty());
    testing::internal::CaptureStderr();
    EXPECT_FALSE(open("s3://bkt/"));  // accepted; the store has no such object
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(server_->requests().empty());
    EXPECT_EQ(server_->requests()[0]["target"], "/");
}

TEST(ObjectStoreCredentialsTest, CredentialErrorsPassThroughTheFactory)
{
    // A process of its own: the credential source is built once per process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The threadsafe style starts the test binary afresh for the child, so no earlier test has
    // built the credentials there. The child exits with 0 for the expected message, 2 for another
    // one and 1 if nothing was thrown.
    EXPECT_EXIT(
        {
            std::string home = testutil::scratchDir("nocreds");
            setenv("HOME", home.c_str(), 1);
            unsetenv("ALI_PROFILE");
            setenv("VARIANT_OSS_METADATA_HOST",
                   ("127.0.0.1:" + std::to_string(loopback::freePort())).c_str(), 1);
            try {
                openIOHandle("oss://bkt/k", "r");
            } catch (const RuntimeError& e) {
                // EXPECT_EXIT matches its pattern against the child's stderr, so the message has
                // to be printed as well as checked.
                fprintf(stderr, "%s\n", e.what());
                exit(std::string(e.what()).find("No aliyun credential configured") !=
                             std::string::npos
                         ? 0
                         : 2);
            }
            exit(1);
        },
        testing::ExitedWithCode(0), "No aliyun credential configured");
}

// The records of one window through the handle's index.
std::vector<std::string> window(BAMHandle& h, int tid, int beg, int end)
{
    std::vector<std::string> out;
    auto fs = h.newFetchState();
    fs->fetch(tid, beg, end, 0);
    // fetch() already leaves cur on the first record, so it is dumped before next() moves on; a
    // null cur ends the window.
    while (fs->cur) {
        out.push_back(bamfix::dump(fs->cur, h.header()));
        fs->next();
    }
    return out;
}

TEST_F(HTTPFileTest, BamAndIndexOverHttpReadLikeTheLocalCopies)
{
    REQUIRE_SAMTOOLS();
    ScratchDir local("remotebam");
    std::string bam = bamfix::makeBam(
        local, "in", bamfix::randomSam(11, {{"chr1", 400000}, {"chr2", 90000}}, 9000, 30), true);
    std::filesystem::copy_file(bam, server_->root() + "/in.bam");
    // The index sits beside the BAM under the same name plus ".bai", which is the target looked
    // for in the log at the end.
    std::filesystem::copy_file(bam + ".bai", server_->root() + "/in.bam.bai");
    ASSERT_GT(std::filesystem::file_size(bam), 1u << 20);  // more than one ranged read

    using BamPtr = std::unique_ptr<BAMHandle>;
    BamPtr mine(BAMHandle::create(bam.c_str(), nullptr, true));
    BamPtr remote(BAMHandle::create(server_->url("/in.bam").c_str(), nullptr, true));
    ASSERT_TRUE(mine && remote);
    std::vector<std::string> all = bamfix::dumpAll(*remote);
    EXPECT_EQ(all, bamfix::dumpAll(*mine));
    // A second opinion from samtools: comparing only two handles of the same code would miss an
    // error both share.
    EXPECT_EQ(all, bamfix::samtoolsView(bam));
    // Windows are read through a reopened handle, after the first has been read to its end.
    BamPtr copy(remote->reopen());
    ASSERT_TRUE(copy);
    ASSERT_NE(copy->getHeader(), nullptr);
    for (auto [tid, beg, end] :
         {std::tuple{0, 150000, 160000}, {1, 0, 90000}, {0, 399000, 400000}}) {
        std::vector<std::string> got = window(*copy, tid, beg, end);
        EXPECT_EQ(got, window(*mine, tid, beg, end)) << tid << ":" << beg;
        // Two empty lists would compare equal, so each window must hold records for the comparison
        // to mean anything.
        EXPECT_FALSE(got.empty());
    }
    bool sawIndex = false;
    for (const auto& r : server_->requests())
        sawIndex |= r["target"] == "/in.bam.bai";
    EXPECT_TRUE(sawIndex);
}

}  // namespace
