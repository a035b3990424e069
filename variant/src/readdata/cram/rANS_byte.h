#ifndef VARIANT_READDATA_CRAM_RANS_BYTE_H
#define VARIANT_READDATA_CRAM_RANS_BYTE_H

// Byte-wise rANS with 32-bit states: the state stays in [2^23, 2^31) and
// moves one byte at a time. Encoding runs backwards from the buffer's end;
// division by a frequency is a multiply by its reciprocal.

#include <cassert>
#include <cstdint>

typedef uint32_t RansState;

constexpr uint32_t RANS_BYTE_L = 1u << 23;

struct RansEncSymbol {
    uint32_t x_max;     // states at or above it must shed a byte first
    uint32_t rcp_freq;  // fixed-point reciprocal of the frequency
    uint32_t bias;
    uint16_t cmpl_freq;  // (1 << scale_bits) - frequency
    uint16_t rcp_shift;
};
static_assert(sizeof(RansEncSymbol) == 16);

struct RansDecSymbol {
    uint16_t start;
    uint16_t freq;
};

inline void RansEncInit(RansState* r) { *r = RANS_BYTE_L; }

inline void RansEncSymbolInit(RansEncSymbol* s, uint32_t start, uint32_t freq, uint32_t scale_bits)
{
    assert(scale_bits <= 16);
    assert(start <= (1u << scale_bits));
    assert(freq <= (1u << scale_bits) - start);
    // x_max = ((L >> scale_bits) << 8) * freq
    s->x_max = ((RANS_BYTE_L >> scale_bits) << 8) * freq;
    s->cmpl_freq = static_cast<uint16_t>((1u << scale_bits) - freq);
    if (freq < 2) {
        // x * (2^32 - 1) >> 32 is x - 1 for x > 0, and bias makes up the rest:
        // x + start + M - 1 + (x - 1) * (M - 1) = x * M + start.
        s->rcp_freq = ~0u;
        s->rcp_shift = 0;
        s->bias = start + (1u << scale_bits) - 1;
    } else {
        uint32_t shift = 0;
        while (freq > (1u << shift))
            shift++;
        // ceil(2^(shift+31) / freq): exact quotient for every 31-bit state.
        s->rcp_freq = static_cast<uint32_t>(((1ull << (shift + 31)) + freq - 1) / freq);
        s->rcp_shift = static_cast<uint16_t>(shift - 1);
        s->bias = start;
    }
}

inline void RansDecSymbolInit(RansDecSymbol* s, uint32_t start, uint32_t freq)
{
    assert(start <= (1 << 16));
    assert(freq <= (1 << 16) - start);
    s->start = static_cast<uint16_t>(start);
    s->freq = static_cast<uint16_t>(freq);
}

// Codes one symbol into r, writing renormalisation bytes downwards at *pptr
// (which must have 2 bytes of room below it).
inline void RansEncPutSymbol(RansState* r, uint8_t** pptr, const RansEncSymbol* sym)
{
    assert(sym->x_max != 0);
    uint32_t x = *r;
    uint8_t* ptr = *pptr;
    // A state below 2^31 sheds at most two bytes (x_max is at least 2^19),
    // the second only when it is at least x_max << 8. Both bytes are stored
    // whether or not they are shed and the pointer moves by those that are:
    // no branch, which the coded data would mispredict.
    const uint32_t shed = (x >= sym->x_max) + (x >= (static_cast<uint64_t>(sym->x_max) << 8));
    ptr[-1] = static_cast<uint8_t>(x);
    ptr[-2] = static_cast<uint8_t>(x >> 8);
    ptr -= shed;
    x >>= 8 * shed;
    *pptr = ptr;
    // C(s, x) = (x / freq) * M + start + x % freq
    uint32_t q = static_cast<uint32_t>((static_cast<uint64_t>(x) * sym->rcp_freq) >> 32) >> sym->rcp_shift;
    *r = x + sym->bias + q * sym->cmpl_freq;
}

// Writes the final state as 4 little-endian bytes.
inline void RansEncFlush(RansState* r, uint8_t** pptr)
{
    uint32_t x = *r;
    uint8_t* ptr = *pptr - 4;
    ptr[0] = static_cast<uint8_t>(x >> 0);
    ptr[1] = static_cast<uint8_t>(x >> 8);
    ptr[2] = static_cast<uint8_t>(x >> 16);
    ptr[3] = static_cast<uint8_t>(x >> 24);
    *pptr = ptr;
}

#endif
