/*
 * Tests the rANS codec by round trips, hand-built streams, damage and blocks written by samtools.
 * encode and decode wrap the C calls in std::string, with decode turning a null result into a
 * fixed refusal text. The tests rely on a nine-byte header: order in byte 0, payload length in
 * bytes 1 to 4 and decoded length in bytes 5 to 8, both little-endian. walkBlocks steps through a
 * CRAM 3.0 file and reports what its rANS blocks held, which shows that the decoder also reads
 * streams from another encoder.
 */
#include "readdata/cram/rANS_static.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "readdata/cram/cram_fixture.h"
#include "readdata/scratch.h"
#include "test_util.h"

namespace {

struct Freed {
    void operator()(unsigned char* p) const { std::free(p); }
};
using Bytes = std::unique_ptr<unsigned char, Freed>;

std::string encode(const std::string& in, int order)
{
    size_t n = 0;
    Bytes out(rans_compress(reinterpret_cast<const unsigned char*>(in.data()), in.size(), &n, order));
    EXPECT_NE(out.get(), nullptr);
    return out ? std::string(reinterpret_cast<char*>(out.get()), n) : std::string();
}

// The decoded bytes, or "<refused>".
std::string decode(const std::string& stream)
{
    size_t n = 0;
    Bytes out(rans_uncompress(reinterpret_cast<const unsigned char*>(stream.data()), stream.size(), &n));
    return out ? std::string(reinterpret_cast<char*>(out.get()), n) : "<refused>";
}

// Needs at + 4 bytes in s. The top byte is made unsigned first because shifting 0x80 or more by 24
// would overflow an int.
uint32_t u32At(const std::string& s, size_t at)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data()) + at;
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

TEST(Rans, RoundTripsBothOrders)
{
    std::string cycle;
    for (int i = 0; i < 4099; ++i)
        cycle += "ACGT"[i % 4];
    const struct {
        const char* what;
        std::string in;
    } cases[] = {
        {"one byte", "A"},
        {"two bytes", "AC"},
        {"three bytes", "\xff\x00\xff"},
        {"four bytes", "ACGT"},
        {"five bytes", "ACGTA"},
        {"six bytes", "AAAAAC"},
        {"seven bytes", "abcdefg"},
        {"repeated byte", std::string(10001, 'Q')},
        {"repeated zero", std::string(64, '\0')},
        {"order-1 cycle", cycle},
        {"all symbols", [] {
             std::string s;
             for (int i = 0; i < 256 * 3 + 1; ++i)
                 s += static_cast<char>(i);
             return s;
         }()},
        {"random", randomBytes(100003, 11)},
        {"qualities", qualityBytes(250002, 12)},
        {"one rare symbol", std::string(100000, 'a') + "b" + std::string(3, 'a')},
    };
    for (const auto& c : cases) {
        for (int order : {0, 1}) {
            SCOPED_TRACE(testing::Message() << c.what << " order " << order);
            std::string s = encode(c.in, order);
            ASSERT_GE(s.size(), 9u);
            // Inputs below four bytes are written as order 0 even when order 1 is asked for.
            EXPECT_EQ(s[0], c.in.size() < 4 ? 0 : order);
            EXPECT_EQ(u32At(s, 1), s.size() - 9);
            EXPECT_EQ(u32At(s, 5), c.in.size());
            EXPECT_EQ(decode(s), c.in);
        }
    }
}

TEST(Rans, RepeatedByteHasOneSymbolOfFrequency4095)
{
    std::string s = encode(std::string(1000, 'Q'), 0);
    // Table: the symbol, its frequency in two bytes (0x80 | 4095 >> 8, 4095 &
    // 0xff), the terminating 0; then four 4-byte states.
    ASSERT_GE(s.size(), 9u + 4 + 16);
    // 0x8f is 0x80 | 15, and 15 * 256 + 255 = 4095. The explicit length keeps the final NUL in the
    // string.
    EXPECT_EQ(s.substr(9, 4), std::string("Q\x8f\xff\x00", 4));
}

TEST(Rans, CompressesWhatItShould)
{
    std::string q = qualityBytes(200000, 3);
    size_t o0 = encode(q, 0).size(), o1 = encode(q, 1).size();
    EXPECT_LT(o1, o0);
    EXPECT_LT(o0, q.size() / 2);
    std::string r = randomBytes(100000, 4);
    // Random bytes do not shrink, so this only bounds what the header, table and states add: less
    // than 2 %, here 102000 bytes in all.
    EXPECT_LT(encode(r, 0).size(), r.size() + r.size() / 50);
    size_t n = 0;
    EXPECT_EQ(rans_compress(reinterpret_cast<const unsigned char*>(""), 0, &n, 0), nullptr);
}

TEST(Rans, DamagedStreamsAreRefused)
{
    std::string good0 = encode(qualityBytes(5000, 5), 0);
    std::string good1 = encode(qualityBytes(5000, 5), 1);
    auto with = [](std::string s, size_t at, uint32_t v) {
        for (int k = 0; k < 4; ++k)
            s[at + k] = static_cast<char>(v >> (8 * k));
        return s;
    };
    // The order-0 table rows set the payload length to match (4 + 16, 6 + 16), so that the table
    // and not the header causes the refusal. 0x90 0x00 is 0x10 << 8 = 4096; 4095 for A plus 1 for
    // C reaches the same sum. Some literals are split because a hex escape would take in a
    // following A or C as another digit.
    const struct {
        const char* what;
        std::string stream;
    } cases[] = {
        {"empty", ""},
        {"header cut", good0.substr(0, 8)},
        {"length one too large", with(good0, 1, u32At(good0, 1) + 1)},
        {"length one too small", with(good1, 1, u32At(good1, 1) - 1)},
        {"stream cut", good1.substr(0, good1.size() - 5)},
        {"order byte 2", [&] { std::string s = good1; s[0] = 2; return s; }()},
        {"order-0 table reaching 4096", with(std::string("\x00\x00\x00\x00\x00\x05\x00\x00\x00"
                                                          "A\x90\x00\x00", 13) + std::string(16, '\x80'),
                                               1, 4 + 16)},
        {"order-0 table of two symbols reaching 4096",
         with(std::string("\x00\x00\x00\x00\x00\x05\x00\x00\x00"
                          "A\x8f\xff" "C\x01\x00", 15) + std::string(16, '\x80'), 1, 6 + 16)},
        {"huge length from a few bytes", with(good0, 5, 1u << 29)},
        {"length beyond any block", with(good1, 5, 0xFFFFFFF0u)},
        {"table runs off the end", with(std::string("\x00\x00\x00\x00\x00\x05\x00\x00\x00" "A", 10), 1, 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(decode(c.stream), "<refused>");
    }
}

TEST(Rans, RandomDamageNeverReadsOutside)
{
    // Under ASan this shows that a decode of any damage stays in bounds.
    std::mt19937 rng(99);
    std::string base[2] = {encode(qualityBytes(3000, 6), 0), encode(qualityBytes(3000, 6), 1)};
    for (int i = 0; i < 400; ++i) {
        // Even rounds take the order-0 stream and odd rounds the order-1 stream, so with 1 + i % 4
        // flips the first gets 1 or 3 and the second 2 or 4.
        std::string s = base[i & 1];
        for (int k = 0; k < 1 + i % 4; ++k)
            s[9 + rng() % (s.size() - 9)] ^= static_cast<char>(1 << (rng() % 8));
        if (i % 5 == 0)
            s.resize(9 + rng() % (s.size() - 9));
        // Keep the header consistent so the damage reaches the table and states.
        uint32_t len = static_cast<uint32_t>(s.size() - 9);
        for (int k = 0; k < 4; ++k)
            s[1 + k] = static_cast<char>(len >> (8 * k));
        std::string out = decode(s);
        if (out != "<refused>") {
            // The decoded length in bytes 5 to 8 is never touched, so an accepted stream must
            // still give 3000 bytes. Their values are not compared, since a flipped bit may just
            // decode to something else.
            EXPECT_EQ(out.size(), 3000u);
        }
    }
}

// ---- an independent encoder ------------------------------------------------------

// Every block of a CRAM 3.0 file, containers walked by hand: the rANS
// streams decoded with their orders noted, and whether a decoded rANS block
// holds marker.
struct CramBlockWalk {
    // rans_orders is a bit set: 1 for order 0, 2 for order 1, 3 when both were seen.
    int blocks = 0, rans_orders = 0;
    bool marker_in_rans = false;
};

// Returns void because the ASSERT macros need it, so results go through w. A failed ASSERT leaves
// only this function, and the caller goes on with what was counted so far.
void walkBlocks(const std::string& bytes, const std::string& marker, CramBlockWalk& w)
{
    MemCram m;
    m.startReading(bytes);
    std::string def(26, '\0');
    ASSERT_EQ(ioh_read(def.data(), 1, 26, m.fd->fp), 26);
    ASSERT_EQ(def.substr(0, 6), std::string("CRAM\x03\x00", 6));
    int32_t length;
    while (int32_read(m.fd.get(), &length) == 4) {
        int32_t v, nblocks = 0, nland = 0;
        int64_t w64;
        // Reference id, start, span and record count, stepped over because the walk needs only the
        // block count.
        for (int k = 0; k < 4; ++k)
            ASSERT_GT(itf8_read_crc(m.fd.get(), &v, nullptr), 0);
        ASSERT_GT(ltf8_read_crc(m.fd.get(), &w64, nullptr), 0);
        ASSERT_GT(ltf8_read_crc(m.fd.get(), &w64, nullptr), 0);
        ASSERT_GT(itf8_read_crc(m.fd.get(), &nblocks, nullptr), 0);
        ASSERT_GT(itf8_read_crc(m.fd.get(), &nland, nullptr), 0);
        for (int k = 0; k < nland; ++k)
            ASSERT_GT(itf8_read_crc(m.fd.get(), &v, nullptr), 0);
        // The header's CRC is read to get past it, not compared.
        ASSERT_EQ(int32_read(m.fd.get(), &v), 4);
        // length counts from here, after the header, so the seek at the end of the loop needs this
        // position.
        int64_t body = ioh_tell(m.fd->fp);
        for (int k = 0; k < nblocks; ++k) {
            BlockPtr b(cram_read_block(m.fd.get()));
            ASSERT_NE(b.get(), nullptr);  // CRC checked
            ++w.blocks;
            // Taken before the block is uncompressed in place, while its first byte is still the
            // order byte. For methods other than rANS that value means nothing and is not used.
            int method = b->method, size = b->uncomp_size, order = b->comp_size ? b->data[0] : 0;
            ASSERT_EQ(cram_uncompress_block(b.get()), 0) << cram_method_name(method);
            EXPECT_EQ(b->uncomp_size, size);
            if (method == RANS0) {
                w.rans_orders |= 1 << order;
                w.marker_in_rans |= blockData(b.get()).find(marker) != std::string::npos;
            }
        }
        // Padding after the blocks (the header container has some).
        ASSERT_EQ(ioh_seek(m.fd->fp, body + length, SEEK_SET), 0);
    }
}

TEST(Rans, DecodesBlocksSamtoolsWrote)
{
    if (shell("samtools --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "samtools not installed";
    ScratchDir dir("ransxt");
    std::string ref = dir.file("ref.fa");
    std::mt19937 rng(5);
    std::string seq;
    for (int i = 0; i < 20000; ++i)
        seq += "ACGT"[rng() % 4];
    spit(ref, ">c1\n" + seq + "\n");
    ASSERT_EQ(shell("samtools faidx " + testutil::quoted(ref)), 0);
    // Qualities that an entropy coder compresses better than gzip: mostly
    // one value without structure (order 0 wins), or each value following
    // from the one before (order 1 wins). A marker in every tenth read must
    // come back out of a decoded rANS block.
    const std::string marker = "+5?I+5?I";
    const struct {
        const char* what;
        int order;
    } kinds[] = {{"skewed", 0}, {"markov", 1}};
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.what);
        std::string text = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:20000\n";
        for (int i = 0; i < 3000; ++i) {
            // i * 6 reaches 17994 and never wraps at 19800, so the reads stay in coordinate order
            // as the @HD line says. More than 3300 reads would break that.
            int pos = 1 + (i * 6) % 19800;
            std::string q(1, 'F');
            while (q.size() < 100 - marker.size()) {
                // Skewed: nine in ten are F. Markov: nineteen in twenty step to the next of the 20
                // characters from 5 to H, and H goes back to 5.
                if (kind.order == 0)
                    q += rng() % 10 ? 'F' : "#,:"[rng() % 3];
                else
                    q += rng() % 20 ? static_cast<char>('5' + (q.back() - '5' + 1) % 20)
                                    : static_cast<char>('5' + rng() % 20);
            }
            // Brings the read to 100 qualities, as 100M needs. Neither generator makes '+' or 'I',
            // so the marker cannot turn up by chance.
            q += i % 10 ? std::string(marker.size(), 'F') : marker;
            text += "r" + std::to_string(i) + "\t0\tc1\t" + std::to_string(pos) + "\t60\t100M\t*\t0\t0\t" +
                    seq.substr(pos - 1, 100) + "\t" + q + "\n";
        }
        std::string sam = dir.file(std::string(kind.what) + ".sam");
        std::string cram = dir.file(std::string(kind.what) + ".cram");
        spit(sam, text);
        ASSERT_EQ(shell("samtools view -C -T " + testutil::quoted(ref) + " --output-fmt-option version=3.0 -o " +
                        testutil::quoted(cram) + " " + testutil::quoted(sam)),
                  0);
        // CRAM stores qualities as Phred values, not text.
        std::string raw_marker = marker;
        // '+', '5', '?' and 'I' become 10, 20, 30 and 40.
        for (char& c : raw_marker)
            c = static_cast<char>(c - 33);
        CramBlockWalk w;
        walkBlocks(slurp(cram), raw_marker, w);
        EXPECT_GT(w.blocks, 5);
        EXPECT_TRUE(w.rans_orders & (1 << kind.order)) << w.rans_orders;
        EXPECT_TRUE(w.marker_in_rans);
    }
}

}  // namespace
