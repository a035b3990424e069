#include "base/crc32.h"

#include <cpuid.h>
#include <immintrin.h>
#include <zlib.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/env_knobs.h"

namespace {

// Folding with carry-less multiplication, after Intel's white paper on fast CRC
// computation for generic polynomials with PCLMULQDQ.
//
// Bit order: a 16-byte block loaded little-endian is the polynomial whose
// coefficient of x^(127-i) is bit i, so the low bit of the first byte is the
// highest term, as the reflected CRC reads it. In that order a carry-less
// multiply of 64-bit lanes u and v (coefficient of x^(63-j) at bit j) gives
// the 128-bit polynomial x*u*v; every constant below is therefore the power
// of x to move by, less one, reduced modulo the polynomial.

constexpr uint64_t kPoly = 0x104C11DB7ull; // x^32 + ... + 1, normal order

constexpr uint64_t xpow_mod(unsigned n)
{
    uint64_t r = 1;
    for (unsigned i = 0; i < n; ++i) {
        r <<= 1;
        if (r >> 32)
            r ^= kPoly;
    }
    return r;
}

constexpr uint64_t reflect(uint64_t v, unsigned bits)
{
    uint64_t r = 0;
    for (unsigned i = 0; i < bits; ++i)
        if (v >> i & 1)
            r |= uint64_t{1} << (bits - 1 - i);
    return r;
}

// A polynomial of degree < 64 as a multiply operand.
constexpr uint64_t operand(uint64_t poly) { return reflect(poly, 64); }

// Multipliers that move the high and the low lane of a block by dist bits.
constexpr uint64_t fold_hi(unsigned dist) { return operand(xpow_mod(dist + 63)); }
constexpr uint64_t fold_lo(unsigned dist) { return operand(xpow_mod(dist - 1)); }

// floor(x^64 / P) for the Barrett reduction.
constexpr uint64_t barrett_mu()
{
    unsigned __int128 r = static_cast<unsigned __int128>(1) << 64;
    uint64_t q = 0;
    for (int s = 32; s >= 0; --s)
        if (r >> (32 + s) & 1) {
            r ^= static_cast<unsigned __int128>(kPoly) << s;
            q |= uint64_t{1} << s;
        }
    return q;
}

// The checksum starts from the register ~0 over the data. Leading zero bytes
// change no polynomial, so a length that is not a multiple of 16 is padded in
// front with k zero bytes and started from J_k = ~0 * x^(-8k) instead, which
// the k zero bytes turn back into ~0.
constexpr uint32_t init_image(unsigned k)
{
    uint64_t r = 0xFFFFFFFFull; // all 32 coefficients: its own reflection
    for (unsigned i = 0; i < 8 * k; ++i)
        r = (r & 1) ? (r ^ kPoly) >> 1 : r >> 1; // times x^-1
    return static_cast<uint32_t>(reflect(r, 32));
}

template <size_t... K>
constexpr auto make_init_images(std::index_sequence<K...>)
{
    return std::array<uint32_t, sizeof...(K)>{init_image(K)...};
}
constexpr auto kInitImage = make_init_images(std::make_index_sequence<16>{});

constexpr uint64_t kFold4Hi = fold_hi(512), kFold4Lo = fold_lo(512);
constexpr uint64_t kFold1Hi = fold_hi(128), kFold1Lo = fold_lo(128);
constexpr uint64_t kTimesX96 = operand(xpow_mod(95));
constexpr uint64_t kTimesX64 = operand(xpow_mod(63));
constexpr uint64_t kMu = operand(barrett_mu());
constexpr uint64_t kPolyLow = operand(kPoly & 0xFFFFFFFF);
static_assert(kTimesX96 == 0xCCAA009E00000000ull);
static_assert(kInitImage[0] == 0xFFFFFFFFu);

#define CRC_TARGET __attribute__((target("pclmul,ssse3,sse4.1")))

CRC_TARGET inline __m128i load16(const uint8_t* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// x moved forward by the distance of k (high lane by k's low constant, low
// lane by its high one), plus the block there.
CRC_TARGET inline __m128i fold(__m128i x, __m128i k, __m128i next)
{
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00),
                                       _mm_clmulepi64_si128(x, k, 0x11)),
                         next);
}

CRC_TARGET uint32_t fold_kernel(const uint8_t* p, size_t len)
{
    const size_t head = len % 16;
    size_t left = (len - head) / 16; // whole blocks after the first one
    __m128i first;
    if (head) {
        alignas(16) uint8_t padded[16] = {};
        std::memcpy(padded + 16 - head, p, head);
        first = _mm_load_si128(reinterpret_cast<const __m128i*>(padded));
        p += head;
    } else {
        first = load16(p);
        p += 16;
        --left;
    }
    first = _mm_xor_si128(first, _mm_cvtsi32_si128(static_cast<int>(kInitImage[(16 - head) % 16])));

    const __m128i k1 = _mm_set_epi64x(static_cast<long long>(kFold1Lo), static_cast<long long>(kFold1Hi));
    __m128i x = first;
    if (left >= 3) {
        const __m128i k4 = _mm_set_epi64x(static_cast<long long>(kFold4Lo), static_cast<long long>(kFold4Hi));
        __m128i x0 = first, x1 = load16(p), x2 = load16(p + 16), x3 = load16(p + 32);
        p += 48;
        left -= 3;
        for (; left >= 4; left -= 4, p += 64) {
            x0 = fold(x0, k4, load16(p));
            x1 = fold(x1, k4, load16(p + 16));
            x2 = fold(x2, k4, load16(p + 32));
            x3 = fold(x3, k4, load16(p + 48));
        }
        x = fold(fold(fold(x0, k1, x1), k1, x2), k1, x3);
    }
    for (; left; --left, p += 16)
        x = fold(x, k1, load16(p));

    // CRC = x * x^32 mod P. Move the high lane by 96 and the low one by 32
    // (degree < 96), then the top 32 coefficients by 64 (degree < 64).
    const __m128i kr = _mm_set_epi64x(static_cast<long long>(kTimesX64), static_cast<long long>(kTimesX96));
    __m128i b = _mm_xor_si128(_mm_clmulepi64_si128(x, kr, 0x00), _mm_slli_si128(_mm_srli_si128(x, 8), 4));
    __m128i c = _mm_clmulepi64_si128(b, kr, 0x10);
    const uint64_t c64 = static_cast<uint64_t>(_mm_extract_epi64(b, 1) ^ _mm_extract_epi64(c, 1));

    // Barrett: q = floor(hi32(c) * mu / x^32), remainder = c + q * P below x^32.
    const __m128i t = _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(c64 & 0xFFFFFFFF)),
                                           _mm_cvtsi64_si128(static_cast<long long>(kMu)), 0x00);
    const uint64_t q = (static_cast<uint64_t>(_mm_cvtsi128_si64(t)) >> 31) & 0xFFFFFFFF;
    const __m128i qp = _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(q << 32)),
                                            _mm_cvtsi64_si128(static_cast<long long>(kPolyLow)), 0x00);
    const uint64_t r = ((static_cast<uint64_t>(_mm_extract_epi64(qp, 1)) >> 31) & 0xFFFFFFFF) ^ (c64 >> 32);
    return ~static_cast<uint32_t>(r);
}

bool cpu_can_fold()
{
    // CPUID leaf 1, ECX: PCLMULQDQ (bit 1), SSSE3 (bit 9), SSE4.1 (bit 19).
    static const bool ok = [] {
        if (__get_cpuid_max(0, nullptr) < 1)
            return false;
        unsigned a, b, c, d;
        __cpuid(1, a, b, c, d);
        constexpr unsigned need = 1u << 1 | 1u << 9 | 1u << 19;
        return (c & need) == need;
    }();
    return ok;
}

std::atomic<Crc32Fn> g_impl{nullptr};

} // namespace

uint32_t crc32_zlib(uint32_t crc, const void* data, size_t len)
{
    return static_cast<uint32_t>(crc32_z(crc, static_cast<const Bytef*>(data), len));
}

uint32_t crc32_fold(uint32_t crc, const void* data, size_t len)
{
    if (crc != 0 || !cpu_can_fold())
        return crc32_zlib(crc, data, len);
    if (!data || len == 0)
        return 0;
    return fold_kernel(static_cast<const uint8_t*>(data), len);
}

Crc32Fn crc32_select(const char* impl)
{
    return impl && std::strcmp(impl, "intel") == 0 ? crc32_fold : crc32_zlib;
}

uint32_t crc32_update(uint32_t crc, const void* data, size_t len)
{
    // Concurrent first calls can only record the same choice.
    Crc32Fn fn = g_impl.load(std::memory_order_relaxed);
    if (!fn) {
        fn = crc32_select(envKnob(EnvKnob::Crc32Impl));
        g_impl.store(fn, std::memory_order_relaxed);
    }
    return fn(crc, data, len);
}

void crc32_ctx_init(Crc32Context* ctx)
{
    std::memset(ctx, 0, sizeof(*ctx));
}

void crc32_ctx_update(Crc32Context* ctx, const void* data, size_t len)
{
    const uint8_t* p = static_cast<const uint8_t*>(data);
    if (static_cast<size_t>(ctx->count) + len >= 64) {
        if (ctx->count > 0) {
            const size_t fill = 64 - static_cast<size_t>(ctx->count);
            if (fill)
                std::memcpy(ctx->buf + ctx->count, p, fill);
            ctx->crc = crc32_update(ctx->crc, ctx->buf, 64);
            ctx->count = 0;
            p += fill;
            len -= fill;
        }
        if (len > 64) {
            const size_t whole = len & ~size_t{63};
            ctx->crc = crc32_update(ctx->crc, p, whole);
            p += whole;
            len -= whole;
        }
    }
    if (len) {
        std::memcpy(ctx->buf + ctx->count, p, len);
        ctx->count += static_cast<int32_t>(len);
    }
}

uint32_t crc32_ctx_final(Crc32Context* ctx, uint32_t* out)
{
    ctx->crc = crc32_update(ctx->crc, ctx->buf, static_cast<size_t>(ctx->count));
    ctx->count = 0;
    if (out)
        *out = ctx->crc;
    return ctx->crc;
}
