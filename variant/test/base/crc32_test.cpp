#include "base/crc32.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

std::vector<uint8_t> randomBytes(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v)
        b = static_cast<uint8_t>(rng());
    return v;
}

TEST(Crc32, KnownValues)
{
    const char* abc = "abc";
    EXPECT_EQ(crc32_zlib(0, abc, 3), 0x352441C2u);
    EXPECT_EQ(crc32_fold(0, abc, 3), 0x352441C2u);
    EXPECT_EQ(crc32_update(0, abc, 3), 0x352441C2u);
    const char* digits = "123456789";
    EXPECT_EQ(crc32_fold(0, digits, 9), 0xCBF43926u);
    EXPECT_EQ(crc32_update(0, nullptr, 0), 0u);
    EXPECT_EQ(crc32_fold(0, nullptr, 0), 0u);
    EXPECT_EQ(crc32_fold(0, abc, 0), 0u);
    // Continuing a checksum goes through zlib and gives the same answer.
    EXPECT_EQ(crc32_fold(crc32_fold(0, abc, 1), abc + 1, 2), 0x352441C2u);
}

// Every length across the head, 4-way and tail paths, at every alignment;
// the bytes around the buffer differ so that any over-read would show.
TEST(Crc32, FoldMatchesZlibAtEveryLengthAndAlignment)
{
    const std::vector<uint8_t> data = randomBytes(700, 1);
    std::vector<uint8_t> buf(700 + 64);
    for (size_t align = 0; align < 16; ++align) {
        std::memset(buf.data(), 0xA5, buf.size());
        uint8_t* p = buf.data() + 16 + align;
        std::memcpy(p, data.data(), 640);
        for (size_t len = 0; len <= 640; ++len) {
            const uint32_t ref = static_cast<uint32_t>(::crc32(0, p, static_cast<uInt>(len)));
            ASSERT_EQ(crc32_fold(0, p, len), ref) << "len " << len << " align " << align;
            ASSERT_EQ(crc32_zlib(0, p, len), ref);
            // Continued from a running value: the zlib path of crc32_fold.
            ASSERT_EQ(crc32_fold(0x12345678, p, len), static_cast<uint32_t>(::crc32(0x12345678, p, static_cast<uInt>(len))));
        }
    }
}

TEST(Crc32, FoldMatchesZlibOnLargeAndSpecialBuffers)
{
    const std::vector<uint8_t> data = randomBytes(65536 + 77, 2);
    for (size_t len : {size_t{65536}, size_t{65536 + 77}, size_t{4096 + 15}})
        EXPECT_EQ(crc32_fold(0, data.data(), len), static_cast<uint32_t>(::crc32(0, data.data(), static_cast<uInt>(len))));
    for (uint8_t fill : {0x00, 0xFF}) {
        std::vector<uint8_t> same(1000, fill);
        for (size_t len : {size_t{1}, size_t{4}, size_t{17}, size_t{64}, size_t{1000}})
            EXPECT_EQ(crc32_fold(0, same.data(), len), static_cast<uint32_t>(::crc32(0, same.data(), static_cast<uInt>(len))));
    }
}

TEST(Crc32, ImplementationChoice)
{
    struct Case {
        const char* value;
        Crc32Fn expect;
    };
    const Case cases[] = {
        {nullptr, crc32_zlib}, {"", crc32_zlib},       {"intel", crc32_fold},
        {"Intel", crc32_zlib}, {"intel ", crc32_zlib}, {"zlib", crc32_zlib},
    };
    for (const Case& c : cases)
        EXPECT_EQ(crc32_select(c.value), c.expect) << (c.value ? c.value : "(unset)");
}

TEST(Crc32, ContextPiecesEqualOnePiece)
{
    const std::vector<uint8_t> data = randomBytes(1000, 3);
    const uint32_t whole = static_cast<uint32_t>(::crc32(0, data.data(), 1000));
    for (size_t piece : {size_t{1}, size_t{7}, size_t{63}, size_t{64}, size_t{65}, size_t{128}, size_t{1000}}) {
        Crc32Context ctx;
        crc32_ctx_init(&ctx);
        for (size_t off = 0; off < data.size(); off += piece)
            crc32_ctx_update(&ctx, data.data() + off, std::min(piece, data.size() - off));
        uint32_t out = 0;
        EXPECT_EQ(crc32_ctx_final(&ctx, &out), whole) << "piece " << piece;
        EXPECT_EQ(out, whole);
        EXPECT_EQ(ctx.count, 0);
    }
}

TEST(Crc32, ContextGoesOnAfterFinal)
{
    const std::vector<uint8_t> data = randomBytes(300, 4);
    Crc32Context ctx;
    crc32_ctx_init(&ctx);
    EXPECT_EQ(crc32_ctx_final(&ctx), 0u);
    crc32_ctx_update(&ctx, data.data(), 100);
    EXPECT_EQ(crc32_ctx_final(&ctx), static_cast<uint32_t>(::crc32(0, data.data(), 100)));
    crc32_ctx_update(&ctx, data.data() + 100, 200);
    EXPECT_EQ(crc32_ctx_final(&ctx), static_cast<uint32_t>(::crc32(0, data.data(), 300)));
}

// One update of more than 2 GiB: lengths are not cut to 32 bits anywhere.
// The buffer is one 64 MiB zero-filled memory file mapped over and over, so
// it costs little memory; each mapping is populated whole, not a fault per
// page.
TEST(Crc32, ContextTakesUpdatesBeyond2GiB)
{
    const size_t chunk = size_t{64} << 20;
    const size_t len = (size_t{2} << 30) + 100;
    const size_t span = (len + chunk - 1) / chunk * chunk;
    const int fd = memfd_create("crc32_zeros", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(chunk)), 0);
    void* map = mmap(nullptr, span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    uint8_t* base = static_cast<uint8_t*>(map);
    for (size_t off = 0; off < span; off += chunk)
        ASSERT_NE(mmap(base + off, chunk, PROT_READ, MAP_SHARED | MAP_FIXED | MAP_POPULATE, fd, 0), MAP_FAILED);
    close(fd);

    // Reference: the CRC of 2^31 zero bytes by doubling with crc32_combine,
    // then the 100 bytes at the end.
    uLong ref = ::crc32(0, base, 1);
    for (int k = 0; k < 31; ++k)
        ref = ::crc32_combine(ref, ref, z_off_t{1} << k);
    ref = ::crc32(ref, base, 100);

    Crc32Context ctx;
    crc32_ctx_init(&ctx);
    crc32_ctx_update(&ctx, base, 3);
    crc32_ctx_update(&ctx, base + 3, len - 3);
    EXPECT_EQ(crc32_ctx_final(&ctx), static_cast<uint32_t>(ref));
    EXPECT_EQ(crc32_fold(0, base, len), static_cast<uint32_t>(ref));
    munmap(map, span);
}

} // namespace
