#include "readdata/cram/rANS_static.h"

#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "readdata/cram/cram_io.h"
#include "readdata/cram/rANS_byte.h"

namespace {

constexpr int TF_SHIFT = 12;
constexpr uint32_t TOTFREQ = 1u << TF_SHIFT;
constexpr uint32_t MASK = TOTFREQ - 1;
constexpr size_t HEADER = 9;
constexpr size_t TABLE_MAX = 257 * 257 * 3;

// ---- stream header -----------------------------------------------------------

void put_u32(unsigned char* p, uint32_t v)
{
    p[0] = v, p[1] = v >> 8, p[2] = v >> 16, p[3] = v >> 24;
}

uint32_t get_u32(const unsigned char* p)
{
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The buffer an encoder writes into: the table grows forwards from the
// header, the state bytes backwards from the end.
struct EncodeBuffer {
    unsigned char* out = nullptr;
    size_t size = 0;

    bool make(size_t n)
    {
        size = static_cast<size_t>(1.05 * static_cast<double>(n)) + TABLE_MAX + HEADER;
        out = static_cast<unsigned char*>(std::malloc(size));
        return out;
    }

    // Writes the final states, moves the state bytes [ptr, end) behind the
    // table ending at cp and fills in the header.
    unsigned char* finish(int order, unsigned char* cp, RansState R[4], unsigned char* ptr, size_t n,
                          size_t* out_size)
    {
        for (int j = 3; j >= 0; --j)
            RansEncFlush(&R[j], &ptr);
        size_t body = out + size - ptr;
        std::memmove(cp, ptr, body);
        size_t total = static_cast<size_t>(cp - out) + body;
        out[0] = static_cast<unsigned char>(order);
        put_u32(out + 1, static_cast<uint32_t>(total - HEADER));
        put_u32(out + 5, static_cast<uint32_t>(n));
        *out_size = total;
        return out;
    }

    unsigned char* fail()
    {
        std::free(out);
        out = nullptr;
        return nullptr;
    }
};

// A group of four symbols sheds at most 8 bytes and the final states take
// 16: checked once per group, this keeps the state bytes off the table.
constexpr ptrdiff_t kGroupRoom = 32;

// ---- frequency tables ----------------------------------------------------------

// Writes one frequency (below 2^15): one byte below 128, else two.
unsigned char* put_freq(unsigned char* cp, uint32_t f)
{
    if (f < 128) {
        *cp++ = static_cast<unsigned char>(f);
    } else {
        *cp++ = static_cast<unsigned char>(0x80 | (f >> 8));
        *cp++ = static_cast<unsigned char>(f & 0xff);
    }
    return cp;
}

// Run-length coding of the symbols present: a symbol that follows the one
// before it is followed by the count of further consecutive symbols, which
// are then left out. Calls body(sym) after each symbol's place in the list.
template <class Present, class Body>
unsigned char* put_symbol_list(unsigned char* cp, Present present, Body body)
{
    int rle = 0;
    for (int j = 0; j < 256; ++j) {
        if (!present(j))
            continue;
        if (rle) {
            --rle;
        } else {
            *cp++ = static_cast<unsigned char>(j);
            if (j && present(j - 1)) {
                for (rle = j + 1; rle < 256 && present(rle); ++rle) {
                }
                rle -= j + 1;
                *cp++ = static_cast<unsigned char>(rle);
            }
        }
        cp = body(cp, j);
    }
    *cp++ = 0;
    return cp;
}

// Reads a symbol list written by put_symbol_list, calling entry(sym, cp)
// for each symbol (it reads the symbol's data and returns the new cursor, or
// null). Every byte is read inside [cp, end).
template <class Entry>
const unsigned char* get_symbol_list(const unsigned char* cp, const unsigned char* end, Entry entry)
{
    if (cp >= end)
        return nullptr;
    int j = *cp++, rle = 0;
    do {
        cp = entry(j, cp);
        if (!cp)
            return nullptr;
        if (rle) {
            --rle;
            ++j;
            if (j > 255)
                return nullptr;
        } else {
            if (cp >= end)
                return nullptr;
            if (*cp == j + 1) {
                j = *cp++;
                if (cp >= end)
                    return nullptr;
                rle = *cp++;
            } else {
                j = *cp++;
            }
        }
    } while (j);
    return cp;
}

const unsigned char* get_freq(const unsigned char* cp, const unsigned char* end, uint32_t* f)
{
    if (cp >= end)
        return nullptr;
    uint32_t v = *cp++;
    if (v >= 128) {
        if (cp >= end)
            return nullptr;
        v = (v & 127) << 8 | *cp++;
    }
    *f = v;
    return cp;
}

// Normalises counts F (summing to total) in place so that they total 4095
// with every counted symbol at 1 or more. order0 uses the integer scale of
// order-0 tables, else the floating one of order-1 contexts.
void normalise(uint32_t* F, uint64_t total, bool order0)
{
    uint64_t t = order0 ? (static_cast<uint64_t>(TOTFREQ) << 31) / total + (1ull << 30) / total : 0;
    double p = static_cast<double>(TOTFREQ) / static_cast<double>(total);
    int m = 0;
    uint32_t best = 0;
    int64_t sum = 0;
    for (int j = 0; j < 256; ++j) {
        if (!F[j])
            continue;
        if (F[j] > best)
            best = F[j], m = j;
        uint32_t f = order0 ? static_cast<uint32_t>((F[j] * t) >> 31)
                            : static_cast<uint32_t>(F[j] * p);
        F[j] = f ? f : 1;
        sum += F[j];
    }
    int64_t fixed = static_cast<int64_t>(F[m]) + (static_cast<int64_t>(TOTFREQ) - 1 - sum);
    assert(fixed > 0 && "F[M]>0");
    F[m] = static_cast<uint32_t>(fixed);
}

// ---- decoding helpers ----------------------------------------------------------

// Takes bytes until the state is back in range; false past the stream end.
inline bool renorm(RansState& x, const unsigned char*& cp, const unsigned char* end)
{
    while (x < RANS_BYTE_L) {
        if (cp >= end)
            return false;
        x = x << 8 | *cp++;
    }
    return true;
}

// renorm for a state that has just decoded a symbol from a valid state (so
// is at least 2^11) with 2 bytes known to be there; a damaged state may stay
// low, which the final states show.
inline void renorm2(RansState& x, const unsigned char*& cp)
{
    if (x < RANS_BYTE_L) {
        x = x << 8 | *cp++;
        if (x < RANS_BYTE_L)
            x = x << 8 | *cp++;
    }
}

// All four states after a group, unchecked while 8 bytes remain.
inline bool renorm4(RansState& a, RansState& b, RansState& c, RansState& d, const unsigned char*& cp,
                    const unsigned char* end)
{
    if (end - cp >= 8) {
        renorm2(a, cp), renorm2(b, cp), renorm2(c, cp), renorm2(d, cp);
        return true;
    }
    return renorm(a, cp, end) && renorm(b, cp, end) && renorm(c, cp, end) && renorm(d, cp, end);
}

// Encoders start every state at the lower bound, so a whole stream decodes
// back to it: anything else is damage.
inline bool ended(RansState a, RansState b, RansState c, RansState d)
{
    return a == RANS_BYTE_L && b == RANS_BYTE_L && c == RANS_BYTE_L && d == RANS_BYTE_L;
}

bool read_states(RansState R[4], const unsigned char*& cp, const unsigned char* end)
{
    if (end - cp < 16)
        return false;
    for (int j = 0; j < 4; ++j, cp += 4)
        R[j] = get_u32(cp);
    return true;
}

// Checks the header of a stream of the given order; the uncompressed length,
// or -1.
int64_t check_header(const unsigned char* in, size_t in_size, int order)
{
    if (in_size < HEADER || in[0] != order)
        return -1;
    if (get_u32(in + 1) != in_size - HEADER)
        return -1;
    uint32_t n = get_u32(in + 5);
    return n > static_cast<uint32_t>(CRAM_MAX_BLOCK_SIZE) ? -1 : static_cast<int64_t>(n);
}

// ---- order-1 tables, per thread (too large for the stack) -----------------------

struct O1EncodeTables {
    uint32_t F[256][256];
    uint32_t F2[256][256];  // every other pair's counts, added to F after
    RansEncSymbol syms[256][256];
};

struct O1DecodeTables {
    uint16_t freq[256][256];
    uint16_t start[256][256];
    uint8_t lookup[256][TOTFREQ];
};

template <class T>
T* thread_tables()
{
    thread_local std::unique_ptr<T> tables;
    if (!tables)
        tables.reset(new (std::nothrow) T());  // zeroed: slots never filled are read
    return tables.get();
}

}  // namespace

// ---- order 0 ---------------------------------------------------------------------

unsigned char* rans_compress_O0(const unsigned char* in, size_t n, size_t* out_size)
{
    if (!n || n > static_cast<size_t>(CRAM_MAX_BLOCK_SIZE))
        return nullptr;
    EncodeBuffer buf;
    if (!buf.make(n))
        return nullptr;
    uint32_t F[256] = {};
    for (size_t i = 0; i < n; ++i)
        F[in[i]]++;
    normalise(F, n, true);

    RansEncSymbol syms[256];
    uint32_t C = 0;
    unsigned char* cp = put_symbol_list(buf.out + HEADER, [&](int j) { return F[j] != 0; },
                                        [&](unsigned char* p, int j) {
                                            RansEncSymbolInit(&syms[j], C, F[j], TF_SHIFT);
                                            C += F[j];
                                            return put_freq(p, F[j]);
                                        });
    assert(static_cast<size_t>(cp - buf.out) < TABLE_MAX);

    RansState R[4];
    for (RansState& r : R)
        RansEncInit(&r);
    unsigned char* ptr = buf.out + buf.size;
    // The n mod 4 last bytes go to states 0 to 2 and are decoded last, so
    // they are coded first.
    size_t rem = n & 3, body = n & ~size_t{3};
    for (size_t k = rem; k-- > 0;)
        RansEncPutSymbol(&R[k], &ptr, &syms[in[body + k]]);
    for (size_t i = body; i > 0; i -= 4) {
        if (ptr - cp < kGroupRoom)
            return buf.fail();
        RansEncPutSymbol(&R[3], &ptr, &syms[in[i - 1]]);
        RansEncPutSymbol(&R[2], &ptr, &syms[in[i - 2]]);
        RansEncPutSymbol(&R[1], &ptr, &syms[in[i - 3]]);
        RansEncPutSymbol(&R[0], &ptr, &syms[in[i - 4]]);
    }
    if (ptr - cp < kGroupRoom)
        return buf.fail();
    return buf.finish(0, cp, R, ptr, n, out_size);
}

unsigned char* rans_uncompress_O0(const unsigned char* in, size_t in_size, size_t* out_size)
{
    int64_t n64 = check_header(in, in_size, 0);
    if (n64 < 0)
        return nullptr;
    size_t n = static_cast<size_t>(n64);
    const unsigned char* end = in + in_size;

    uint32_t F[256] = {}, C[256] = {};
    uint8_t D[TOTFREQ] = {};
    uint32_t x = 0;
    const unsigned char* cp = get_symbol_list(in + HEADER, end, [&](int j, const unsigned char* p) {
        uint32_t f;
        p = get_freq(p, end, &f);
        if (!p || f == 0 || x + f >= TOTFREQ)  // order-0 tables total below 4096
            return static_cast<const unsigned char*>(nullptr);
        F[j] = f, C[j] = x;
        std::memset(D + x, j, f);
        x += f;
        return p;
    });
    if (!cp)
        return nullptr;
    const uint32_t total = x;
    // Every symbol moves a state down by at least 1/4096 of itself, so each
    // byte of the stream yields at most about 22713 symbols: a length beyond
    // that is damage, refused before allocating for it.
    if (n / 25600 > static_cast<size_t>(end - cp))
        return nullptr;
    RansState R[4];
    if (!read_states(R, cp, end))
        return nullptr;
    unsigned char* out = static_cast<unsigned char*>(std::malloc(n ? n : 1));
    if (!out)
        return nullptr;

    // A slot past the table's total decodes as symbol 0: memory stays safe,
    // and the damage shows in the final states.
    RansState R0 = R[0], R1 = R[1], R2 = R[2], R3 = R[3];
    const size_t body = n & ~size_t{3};
    bool ok = true;
    for (size_t i = 0; i < body; i += 4) {
        uint32_t m0 = R0 & MASK, m1 = R1 & MASK, m2 = R2 & MASK, m3 = R3 & MASK;
        uint8_t s0 = D[m0], s1 = D[m1], s2 = D[m2], s3 = D[m3];
        out[i] = s0, out[i + 1] = s1, out[i + 2] = s2, out[i + 3] = s3;
        // x' = f * (x / M) + x % M - start
        R0 = F[s0] * (R0 >> TF_SHIFT) + m0 - C[s0];
        R1 = F[s1] * (R1 >> TF_SHIFT) + m1 - C[s1];
        R2 = F[s2] * (R2 >> TF_SHIFT) + m2 - C[s2];
        R3 = F[s3] * (R3 >> TF_SHIFT) + m3 - C[s3];
        if (!renorm4(R0, R1, R2, R3, cp, end)) {
            ok = false;
            break;
        }
    }
    RansState* tail[3] = {&R0, &R1, &R2};
    for (size_t j = 0; ok && j < (n & 3); ++j) {
        RansState& r = *tail[j];
        uint32_t m = r & MASK;
        uint8_t s = D[m];
        out[body + j] = s;
        r = F[s] * (r >> TF_SHIFT) + m - C[s];
        ok = renorm(r, cp, end);
    }
    if (!ok || !ended(R0, R1, R2, R3) || total == 0) {
        std::free(out);
        return nullptr;
    }
    *out_size = n;
    return out;
}

// ---- order 1 ---------------------------------------------------------------------

unsigned char* rans_compress_O1(const unsigned char* in, size_t n, size_t* out_size)
{
    if (n < 4)
        return rans_compress_O0(in, n, out_size);
    if (n > static_cast<size_t>(CRAM_MAX_BLOCK_SIZE))
        return nullptr;
    O1EncodeTables* tab = thread_tables<O1EncodeTables>();
    if (!tab)
        return nullptr;
    EncodeBuffer buf;
    if (!buf.make(n))
        return nullptr;

    auto& F = tab->F;
    auto& F2 = tab->F2;
    std::memset(F, 0, sizeof F);
    std::memset(F2, 0, sizeof F2);
    size_t isz4 = n >> 2;
    // Each quarter starts in context 0.
    F[0][in[0]]++;
    F[0][in[isz4]]++;
    F[0][in[2 * isz4]]++;
    F[0][in[3 * isz4]]++;
    // Runs of one pair would make each count wait for the one before:
    // alternate pairs go to two tables.
    size_t i = 1;
    for (; i + 1 < n; i += 2) {
        F[in[i - 1]][in[i]]++;
        F2[in[i]][in[i + 1]]++;
    }
    if (i < n)
        F[in[i - 1]][in[i]]++;
    uint64_t T[256] = {};
    for (int c = 0; c < 256; ++c)
        for (int j = 0; j < 256; ++j)
            T[c] += F[c][j] += F2[c][j];
    for (int c = 0; c < 256; ++c)
        if (T[c])
            normalise(F[c], T[c], false);

    unsigned char* cp = put_symbol_list(
        buf.out + HEADER, [&](int c) { return T[c] != 0; },
        [&](unsigned char* p, int c) {
            uint32_t C = 0;
            return put_symbol_list(p, [&](int j) { return F[c][j] != 0; },
                                   [&](unsigned char* q, int j) {
                                       RansEncSymbolInit(&tab->syms[c][j], C, F[c][j], TF_SHIFT);
                                       C += F[c][j];
                                       return put_freq(q, F[c][j]);
                                   });
        });
    assert(static_cast<size_t>(cp - buf.out) < TABLE_MAX && "tab_size < 257*257*3");

    RansState R[4];
    for (RansState& r : R)
        RansEncInit(&r);
    unsigned char* ptr = buf.out + buf.size;
    auto& syms = tab->syms;
    // State k codes quarter k, each byte in the context of the byte before it
    // in the same quarter; state 3 also codes the n mod 4 tail. Coding runs
    // backwards: the tail first, then the quarters from their ends.
    ptrdiff_t q = static_cast<ptrdiff_t>(isz4);
    ptrdiff_t i0 = q - 2, i1 = 2 * q - 2, i2 = 3 * q - 2, i3;
    unsigned char l0 = in[i0 + 1], l1 = in[i1 + 1], l2 = in[i2 + 1], l3 = in[n - 1];
    for (i3 = static_cast<ptrdiff_t>(n) - 2; i3 > 4 * q - 2; --i3) {
        if (ptr - cp < kGroupRoom)
            return buf.fail();
        unsigned char c3 = in[i3];
        RansEncPutSymbol(&R[3], &ptr, &syms[c3][l3]);
        l3 = c3;
    }
    for (; i0 >= 0; --i0, --i1, --i2, --i3) {
        if (ptr - cp < kGroupRoom)
            return buf.fail();
        unsigned char c0 = in[i0], c1 = in[i1], c2 = in[i2], c3 = in[i3];
        RansEncPutSymbol(&R[3], &ptr, &syms[c3][l3]);
        RansEncPutSymbol(&R[2], &ptr, &syms[c2][l2]);
        RansEncPutSymbol(&R[1], &ptr, &syms[c1][l1]);
        RansEncPutSymbol(&R[0], &ptr, &syms[c0][l0]);
        l0 = c0, l1 = c1, l2 = c2, l3 = c3;
    }
    if (ptr - cp < kGroupRoom)
        return buf.fail();
    RansEncPutSymbol(&R[3], &ptr, &syms[0][l3]);
    RansEncPutSymbol(&R[2], &ptr, &syms[0][l2]);
    RansEncPutSymbol(&R[1], &ptr, &syms[0][l1]);
    RansEncPutSymbol(&R[0], &ptr, &syms[0][l0]);
    return buf.finish(1, cp, R, ptr, n, out_size);
}

unsigned char* rans_uncompress_O1(const unsigned char* in, size_t in_size, size_t* out_size)
{
    int64_t n64 = check_header(in, in_size, 1);
    if (n64 < 0)
        return nullptr;
    size_t n = static_cast<size_t>(n64);
    const unsigned char* end = in + in_size;
    O1DecodeTables* tab = thread_tables<O1DecodeTables>();
    if (!tab)
        return nullptr;

    const unsigned char* cp = get_symbol_list(in + HEADER, end, [&](int c, const unsigned char* p) {
        uint32_t x = 0;
        p = get_symbol_list(p, end, [&](int j, const unsigned char* q) {
            uint32_t f;
            q = get_freq(q, end, &f);
            if (!q)
                return q;
            if (f == 0)
                f = TOTFREQ;
            if (x + f > TOTFREQ)
                return static_cast<const unsigned char*>(nullptr);
            tab->freq[c][j] = static_cast<uint16_t>(f);
            tab->start[c][j] = static_cast<uint16_t>(x);
            std::memset(tab->lookup[c] + x, j, f);
            x += f;
            return q;
        });
        return p;
    });
    if (!cp)
        return nullptr;
    RansState R[4];
    if (!read_states(R, cp, end))
        return nullptr;
    unsigned char* out = static_cast<unsigned char*>(std::malloc(n ? n : 1));
    if (!out)
        return nullptr;

    // Contexts without a table decode from whatever their slots hold (the
    // tables stay inside their bounds); the damage shows in the final states.
    auto step = [tab](RansState& r, unsigned char& l) {
        uint32_t m = r & MASK;
        uint8_t s = tab->lookup[l][m];
        r = tab->freq[l][s] * (r >> TF_SHIFT) + m - tab->start[l][s];
        l = s;
        return s;
    };
    const size_t isz4 = n >> 2;
    RansState R0 = R[0], R1 = R[1], R2 = R[2], R3 = R[3];
    unsigned char l0 = 0, l1 = 0, l2 = 0, l3 = 0;
    unsigned char *o0 = out, *o1 = out + isz4, *o2 = out + 2 * isz4, *o3 = out + 3 * isz4;
    bool ok = true;
    for (size_t i = 0; i < isz4; ++i) {
        o0[i] = step(R0, l0);
        o1[i] = step(R1, l1);
        o2[i] = step(R2, l2);
        o3[i] = step(R3, l3);
        if (!renorm4(R0, R1, R2, R3, cp, end)) {
            ok = false;
            break;
        }
    }
    for (size_t i = 4 * isz4; ok && i < n; ++i) {
        out[i] = step(R3, l3);
        ok = renorm(R3, cp, end);
    }
    if (!ok || !ended(R0, R1, R2, R3)) {
        std::free(out);
        return nullptr;
    }
    *out_size = n;
    return out;
}

// ---- either order ----------------------------------------------------------------

unsigned char* rans_compress(const unsigned char* in, size_t in_size, size_t* out_size, int order)
{
    return order ? rans_compress_O1(in, in_size, out_size) : rans_compress_O0(in, in_size, out_size);
}

unsigned char* rans_uncompress(const unsigned char* in, size_t in_size, size_t* out_size)
{
    if (!in_size)
        return nullptr;
    return in[0] ? rans_uncompress_O1(in, in_size, out_size) : rans_uncompress_O0(in, in_size, out_size);
}
