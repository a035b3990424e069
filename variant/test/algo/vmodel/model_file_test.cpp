/*
 * Writes model files, reads them back, and checks the document, the header and the exact text on
 * standard error. A file is clear header lines starting with '#', then the Base64 of a sealed
 * envelope around the deflated document. The fixture's written() and read() carry most tests;
 * those on damage take a good file apart, change its envelope or its text, and read the result.
 * The key pair comes from two environment variables, so a test that redirects them must do so
 * before it writes or reads, and must restore them before it relies on the repository's pair
 * again.
 */
#include "algo/vmodel/model_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "readdata/IOHandle.h"
#include "readdata/scratch.h"
#include "test_util.h"

namespace {

using testing::HasSubstr;

std::string keyDir()
{
    return testutil::sourceDir() + "/variant/data/model_keys";
}

// Every test names the repository's pair through the settings, as a site
// with its own pair would.
class ModelFileTest : public testing::Test {
protected:
    // The environment outlives a test, so setting the pair before each one also undoes what an
    // earlier test left behind. Tests that redirect a key call SetUp() again halfway to get the
    // repository's pair back.
    void SetUp() override { testutil::useRepositoryModelKeys(); }

    // Reads path, returning the result and what went to standard error.
    bool read(const std::string& path, std::string& header, std::string& doc, std::string& err,
              size_t cap = kMaxModelDocumentBytes)
    {
        // The result is kept in a variable so that the capture is ended on success and on failure
        // alike. GoogleTest allows one standard error capture at a time, so callers must not hold
        // one of their own around read().
        testing::internal::CaptureStderr();
        bool ok = readModelFile(path, header, doc, cap);
        err = testing::internal::GetCapturedStderr();
        return ok;
    }

    // Gives every file a name of its own (m0.model, m1.model, ...), so a test can keep several at
    // once. The check is an EXPECT because an ASSERT returns without a value and cannot stand in a
    // function that returns a string.
    std::string written(const std::string& doc, const std::string& header = "##h\n")
    {
        std::string path = dir.file("m" + std::to_string(count++) + ".model");
        EXPECT_TRUE(writeModelFile(path, header, doc));
        return path;
    }

    ScratchDir dir{"model_file"};
    int count = 0;
};

// Builds a document long enough to fill many Base64 lines, the same on every run. The numbers
// start 0, 7919, 5831 (15838 - 10007) and go through all residues of 10007 before they repeat.
// Every thirteenth separator is a backslash and an 'n', the JSON escape, so the document holds no
// real newline.
std::string bigDocument()
{
    std::string doc = "{\"model_ID\":\"m1\",\"algo_name\":\"Haplotyper\",\"SNP_model\":\"";
    for (int i = 0; i < 20000; i++)
        doc += std::to_string(i * 7919 % 10007) + (i % 13 ? "," : "\\n");
    return doc + "\"}";
}

TEST_F(ModelFileTest, RoundTripsDocumentAndHeader)
{
    // readBack differs from header only where the last header line lacks its newline: the writer
    // must add it, or the first Base64 line would run on from "#two" and be taken for header.
    struct Case {
        const char* header;
        const char* readBack;
    } cases[] = {
        {"##Created on 2024-01-02 by Quorvane Inc\n", "##Created on 2024-01-02 by Quorvane Inc\n"},
        {"#one\n#two", "#one\n#two\n"},
        {"", ""},
    };
    const std::string doc = bigDocument();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        std::string path = written(doc, c.header);
        std::string text = slurp(path);
        // The header is stored as clear text, so the length of readBack is also the offset at
        // which the Base64 starts.
        std::string body = text.substr(strlen(c.readBack));
        ASSERT_EQ(text.compare(0, strlen(c.readBack), c.readBack), 0);
        ASSERT_FALSE(body.empty());
        EXPECT_NE(body[0], '#');
        // Base64 lines of 64 characters, the last one shorter, each ended.
        std::vector<std::string> lines = splitString(body, '\n');
        // Splitting after a final newline leaves one empty piece; finding it shows that the last
        // line is ended, and it is dropped before the lengths are checked.
        ASSERT_EQ(lines.back(), "");
        lines.pop_back();
        for (size_t i = 0; i + 1 < lines.size(); i++)
            ASSERT_EQ(lines[i].size(), 64u);
        EXPECT_LE(lines.back().size(), 64u);

        // The reader appends to header instead of replacing it. Text put there beforehand must
        // still lead the result, so a caller that reuses the string has to clear it.
        std::string header = "kept:";
        std::string got;
        std::string err;
        ASSERT_TRUE(read(path, header, got, err)) << err;
        EXPECT_EQ(header, std::string("kept:") + c.readBack);
        EXPECT_EQ(got, doc);
        EXPECT_EQ(err, "");
    }
}

// The writer's layout is read by a decoder of its own; every other layout
// of the same Base64 gives the same document, with each padding length.
TEST_F(ModelFileTest, ReadsTheBodyInEveryLayout)
{
    // Strips the newlines and cuts the same characters again every width characters. lastEol
    // decides only whether the final piece gets a line end; a width of the whole body's size gives
    // a single line.
    auto relaid = [](const std::string& body, size_t width, const std::string& eol, bool lastEol) {
        std::string chars;
        for (char c : body)
            if (c != '\n')
                chars += c;
        std::string out;
        for (size_t i = 0; i < chars.size(); i += width) {
            out += chars.substr(i, width);
            if (i + width < chars.size() || lastEol)
                out += eol;
        }
        return out;
    };
    // Counts of '=' already covered: 0, 1 or 2. The envelope is 276 bytes plus k blocks of 16, and
    // 276 divides by 3, so k alone decides: k = 1 gives 292 bytes, remainder 1, and two '='.
    std::set<size_t> paddings;
    // Digits that hardly compress move the envelope's length a block at a time.
    std::string doc = bigDocument();
    for (int round = 0; round < 30 && paddings.size() < 3; round++) {
        // The product is unsigned and wraps at 32 bits, which is well defined; the remainder
        // leaves at most seven digits per number. Each round appends to the same document, so it
        // grows slowly from one round to the next.
        for (int i = 0; i < 3; i++)
            doc += std::to_string((round * 3 + i) * 2654435761u % 1000003u);
        std::string body = slurp(written(doc, ""));
        // With an empty header the whole file is Base64, so counting '=' gives the padding. A
        // padding length seen before is skipped, as its layouts have been read.
        if (!paddings.insert(std::count(body.begin(), body.end(), '=')).second)
            continue;
        struct Case {
            const char* what;
            std::string body;
        } cases[] = {
            {"as written", body},
            {"one line", relaid(body, body.size(), "\n", false)},
            {"76-character lines", relaid(body, 76, "\n", true)},
            {"the last newline missing", relaid(body, 64, "\n", false)},
            {"carriage returns", relaid(body, 64, "\r\n", true)},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            std::string path = dir.file("layout.model");
            spit(path, c.body);
            std::string header, got, err;
            ASSERT_TRUE(read(path, header, got, err)) << err;
            EXPECT_EQ(got, doc);
        }
    }
    // Without this check the test could pass with a padding length never tried, for instance after
    // a change to the document or the compression.
    EXPECT_EQ(paddings.size(), 3u) << "the documents do not give every padding length";
}

TEST_F(ModelFileTest, SealsEveryWriteUnderFreshKeys)
{
    // The same document and header go in twice, so any difference between the files comes from the
    // sealing. substr(4) below then drops the four characters of the default header "##h\n".
    std::string a = slurp(written("{}"));
    std::string b = slurp(written("{}"));
    EXPECT_NE(a, b);
    // An RSA-2048 envelope: K = 256 in its first four bytes.
    std::vector<uint8_t> env;
    int n = base64Decode(a.substr(4), env);
    // Must stop the test when it fails, since the bytes below are indexed without further checks.
    ASSERT_GT(n, 4 + 256 + 16);
    // The length is little-endian: 0 + 1 * 256 = 256 bytes, the size of one block of a 2048-bit
    // RSA key.
    EXPECT_EQ(env[0], 0);
    EXPECT_EQ(env[1], 1);
    EXPECT_EQ(env[2], 0);
    EXPECT_EQ(env[3], 0);
    // After the length, the sealed key and 16 more bytes, what remains must be whole 16-byte
    // blocks.
    EXPECT_EQ((n - 4 - 256 - 16) % 16, 0);
}

TEST_F(ModelFileTest, ReadsAnEnvelopeStoredWithoutBase64)
{
    const std::string doc = "{\"model_ID\":\"raw\"}";
    std::string text = slurp(written(doc, "#raw\n"));
    std::vector<uint8_t> env;
    int n = base64Decode(text.substr(5), env);
    ASSERT_GT(n, 0);
    std::string raw = dir.file("raw.model");
    // Only n bytes are copied: the decoder's return value, not the vector's size, is taken as the
    // envelope's length.
    spit(raw, "#raw\n" + std::string(env.begin(), env.begin() + n));
    std::string header, got, err;
    // Binary bytes might happen to Base64-decode; only check when they do not.
    std::vector<uint8_t> probe;
    if (base64Decode(std::string(env.begin(), env.begin() + n), probe) > 0)
        GTEST_SKIP() << "envelope bytes happen to decode as Base64";
    ASSERT_TRUE(read(raw, header, got, err)) << err;
    EXPECT_EQ(header, "#raw\n");
    EXPECT_EQ(got, doc);
}

TEST_F(ModelFileTest, DamagedFilesFailToDecode)
{
    const std::string doc = bigDocument();
    std::string text = slurp(written(doc, "#h\n"));
    std::string body = text.substr(3);

    // Encodes a changed envelope again, so that the fault lies in its contents and not in the
    // Base64 around it.
    auto envelopeBody = [](const std::vector<uint8_t>& env) {
        return base64Encode(env.data(), env.size(), false);
    };
    std::vector<uint8_t> env;
    int n = base64Decode(body, env);
    env.resize(n);

    std::vector<uint8_t> longKey = env;
    longKey[0] = 0x00;
    longKey[1] = 0x10; // K = 4096, beyond the envelope of a short file
    longKey.resize(300);
    std::vector<uint8_t> negativeKey = env;
    // Four 0xff bytes are -1 as a signed 32-bit number, which a check only for lengths that are
    // too large would let pass.
    negativeKey[0] = negativeKey[1] = negativeKey[2] = negativeKey[3] = 0xff;
    std::vector<uint8_t> badSealedKey = env;
    // Byte 104 lies inside the sealed key (bytes 4 to 259), so the length field still reads 256
    // and the failure has to come from opening the key.
    badSealedKey[4 + 100] ^= 0x5a;

    std::string flipped = body;
    // The replacement always differs from the character it replaces: an 'A' becomes 'B',
    // everything else becomes 'A'.
    flipped[body.size() / 2] = flipped[body.size() / 2] == 'A' ? 'B' : 'A';
    // Searching from size - 2 steps over the final newline and finds the one before the last line;
    // the + 1 keeps that newline.
    std::string noLastLine = body.substr(0, body.rfind('\n', body.size() - 2) + 1);

    struct Case {
        const char* what;
        std::string body;
    } cases[] = {
        {"ciphertext byte changed", flipped},
        {"last line missing", noLastLine},
        {"key length beyond the envelope", envelopeBody(longKey)},
        {"negative key length", envelopeBody(negativeKey)},
        {"sealed key changed", envelopeBody(badSealedKey)},
        {"three bytes", envelopeBody({1, 2, 3})},
        {"empty body", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = dir.file("bad.model");
        spit(path, "#h\n" + c.body);
        std::string header, got, err;
        EXPECT_FALSE(read(path, header, got, err));
        EXPECT_EQ(err, "Error: Failed to decode model data\n");
    }
}

// A source that does not tell its size, with more bytes than the first
// read has room for.
TEST_F(ModelFileTest, ReadsAModelThroughAPipe)
{
    std::string doc = "{\"SNP_model\":\"";
    uint64_t x = 88172645463325252ull;
    // Random hex digits carry 4 bits per character, so 3 MiB deflate to about 1.5 MiB and Base64
    // brings that to about 2 MiB, well over the 1 MiB asserted below. The generator's seed is
    // fixed, so the text is the same on every run.
    while (doc.size() < (size_t(3) << 20)) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        doc += "0123456789abcdef"[x & 15];
    }
    doc += "\"}";
    const std::string bytes = slurp(written(doc, "#h\n"));
    ASSERT_GT(bytes.size(), size_t(1) << 20);
    const std::string fifo = dir.file("model.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO blocks until its other end is opened too, so writer and reader need separate
    // threads.
    std::thread writer([&] {
        std::unique_ptr<IOHandle> out(openIOHandle(fifo.c_str(), "w"));
        ASSERT_TRUE(out);
        EXPECT_EQ(out->write(bytes.data(), bytes.size()), int64_t(bytes.size()));
        EXPECT_EQ(out->close(), 0);
    });
    std::string header, got, err;
    EXPECT_TRUE(read(fifo, header, got, err)) << err;
    writer.join();
    EXPECT_EQ(header, "#h\n");
    // Compared with == so that a failure does not print two documents of 3 MiB.
    EXPECT_TRUE(got == doc);
}

TEST_F(ModelFileTest, HashLinesAfterTheBodyStartAreBody)
{
    std::string text = slurp(written("{\"a\":1}", "#h\n"));
    // The search starts at 3, behind "#h\n", and so finds the end of the first Base64 line.
    // Whether the altered file still decodes is left open; only the header is checked.
    size_t firstLineEnd = text.find('\n', 3);
    std::string path = dir.file("late_hash.model");
    spit(path, text.substr(0, firstLineEnd + 1) + "#late\n" + text.substr(firstLineEnd + 1));
    std::string header, got, err;
    read(path, header, got, err);
    EXPECT_EQ(header, "#h\n");
}

TEST_F(ModelFileTest, LongLinesStayWhereTheirFirstPieceWent)
{
    // A header line longer than one 4095-byte read stays in the header.
    std::string longHeader = "#" + std::string(9000, 'x') + "\n";
    std::string path = written("{\"b\":2}", longHeader);
    std::string header, got, err;
    ASSERT_TRUE(read(path, header, got, err)) << err;
    EXPECT_EQ(header, longHeader);
    EXPECT_EQ(got, "{\"b\":2}");
}

TEST_F(ModelFileTest, MissingFileNamesItsPath)
{
    std::string path = dir.file("absent.model");
    std::string header, got, err;
    EXPECT_FALSE(read(path, header, got, err));
    EXPECT_EQ(err, "Error: Failed to open model file " + path + ": No such file or directory\n");
}

TEST_F(ModelFileTest, UncreatableFileNamesItsPath)
{
    std::string path = dir.file("no/such/dir.model");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(writeModelFile(path, "", "{}"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: Failed to create model file " + path + ": No such file or directory\n");
}

TEST_F(ModelFileTest, InflatingStopsAtTheLimit)
{
    // A document of one repeated byte deflates a thousandfold: the inflated
    // text outgrows any first guess from the compressed size many times.
    struct Case {
        size_t bytes;
        size_t limit;
        bool ok;
    } cases[] = {
        {100000, 50000, false}, {100000, 99999, false}, {100000, 100000, true},
        {100000, 100001, true}, {3000000, kMaxModelDocumentBytes, true}, {3000000, 2999999, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bytes) + " bytes, limit " + std::to_string(c.limit));
        std::string doc(c.bytes, 'a');
        // One different byte in the middle makes the comparison notice output that has the right
        // length but shifted contents.
        doc[c.bytes / 2] = 'b';
        std::string path = written(doc);
        std::string header, got, err;
        ASSERT_EQ(read(path, header, got, err, c.limit), c.ok) << err;
        if (c.ok) {
            EXPECT_EQ(got, doc);
            EXPECT_EQ(err, "");
        } else {
            EXPECT_THAT(err, HasSubstr("inflates to more than " + std::to_string(c.limit) + " bytes"));
            EXPECT_THAT(err, HasSubstr("Failed to decode model data\n"));
        }
    }
}

TEST_F(ModelFileTest, MissingKeyFilesAreNamed)
{
    std::string cert = dir.file("none.der");
    setenv("QUORVANE_MODEL_CERT", cert.c_str(), 1);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(writeModelFile(dir.file("x.model"), "", "{}"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: Failed to open model key file " + cert +
                  ": No such file or directory\nError: Failed to encode model data\n");

    // Brings the working certificate back, so the file written next is good and the read can fail
    // only over its private key.
    SetUp();
    std::string path = written("{}");
    // A certificate given as the private key does not load.
    setenv("QUORVANE_MODEL_KEY", (keyDir() + "/model_cert.der").c_str(), 1);
    std::string header, got, err;
    EXPECT_FALSE(read(path, header, got, err));
    EXPECT_THAT(err, HasSubstr("Invalid model key file"));
    EXPECT_THAT(err, HasSubstr("Failed to decode model data\n"));

    // A missing private key is named before the failure it causes; a file
    // too short to hold a sealed key fails without it.
    SetUp();
    path = written("{}");
    std::string key = dir.file("nokey.der");
    setenv("QUORVANE_MODEL_KEY", key.c_str(), 1);
    EXPECT_FALSE(read(path, header, got, err));
    EXPECT_EQ(err, "Error: Failed to open model key file " + key +
                       ": No such file or directory\nError: Failed to decode model data\n");
    std::string shortFile = dir.file("short.model");
    FILE* f = fopen(shortFile.c_str(), "w");
    ASSERT_TRUE(f);
    // "AAAA" decodes to three zero bytes, fewer than the four of the length field. The private key
    // setting still names the absent file, yet no message about it may appear.
    fputs("##h\nAAAA\n", f);
    fclose(f);
    EXPECT_FALSE(read(shortFile, header, got, err));
    EXPECT_EQ(err, "Error: Failed to decode model data\n");
}

TEST_F(ModelFileTest, FilesOfAnotherKeyPairDoNotOpen)
{
    std::string key = dir.file("other_key.der");
    std::string cert = dir.file("other_cert.der");
    std::string pem = dir.file("other.pem");
    // Makes a second pair in the form the settings expect: a DER private key and a self-signed DER
    // certificate for it. The steps are joined with &&, so one that fails ends the chain and the
    // test is skipped.
    std::string cmd = "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " +
                      testutil::quoted(pem) + " 2>/dev/null && openssl rsa -in " + testutil::quoted(pem) +
                      " -traditional -outform DER -out " + testutil::quoted(key) +
                      " 2>/dev/null && openssl req -new -x509 -key " + testutil::quoted(pem) +
                      " -subj /CN=other -days 2 -outform DER -out " + testutil::quoted(cert) + " 2>/dev/null";
    if (system(cmd.c_str()) != 0)
        GTEST_SKIP() << "openssl command not available";

    setenv("QUORVANE_MODEL_CERT", cert.c_str(), 1);
    setenv("QUORVANE_MODEL_KEY", key.c_str(), 1);
    std::string path = written("{\"other\":true}");
    std::string header, got, err;
    // Reading with the matching pair first shows that the file and the new keys work, so the
    // failure after SetUp() can only come from the change of pair.
    ASSERT_TRUE(read(path, header, got, err)) << err;
    EXPECT_EQ(got, "{\"other\":true}");

    SetUp();
    header.clear();
    EXPECT_FALSE(read(path, header, got, err));
    EXPECT_EQ(err, "Error: Failed to decode model data\n");
}

TEST_F(ModelFileTest, UnsetSettingsUseTheInstalledPair)
{
    unsetenv("QUORVANE_MODEL_CERT");
    unsetenv("QUORVANE_MODEL_KEY");
    // Only the tail of each path is compared. The write and read below go through these defaults
    // as well, so a matching pair must really be present there.
    EXPECT_THAT(modelCertificatePath(), testing::EndsWith("/../share/variant/model_keys/model_cert.der"));
    EXPECT_THAT(modelPrivateKeyPath(), testing::EndsWith("/../share/variant/model_keys/model_key.der"));
    std::string path = written("{\"default\":1}");
    std::string header, got, err;
    ASSERT_TRUE(read(path, header, got, err)) << err;
    EXPECT_EQ(got, "{\"default\":1}");
}

} // namespace
