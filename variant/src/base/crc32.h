#ifndef VARIANT_BASE_CRC32_H
#define VARIANT_BASE_CRC32_H

#include <cstddef>
#include <cstdint>

// CRC-32 of gzip and zlib (reflected polynomial 0xEDB88320, pre- and
// post-inverted). Same contract as zlib's crc32(): a running CRC of 0 starts a
// new checksum, and a null data pointer returns 0. Lengths are 64-bit.

using Crc32Fn = uint32_t (*)(uint32_t crc, const void* data, size_t len);

// Checksum with the implementation chosen on the first call: zlib, or the
// carry-less-multiply folding one when the environment has crc32_impl=intel.
uint32_t crc32_update(uint32_t crc, const void* data, size_t len);

// zlib's crc32.
uint32_t crc32_zlib(uint32_t crc, const void* data, size_t len);

// Folding with PCLMULQDQ for checksums that start from 0 on processors that
// have it (with SSSE3 and SSE4.1); anything else is handed to crc32_zlib.
uint32_t crc32_fold(uint32_t crc, const void* data, size_t len);

// The implementation crc32_update records for a given value of crc32_impl
// (null when unset).
Crc32Fn crc32_select(const char* impl);

// Buffered checksum that hands the implementation whole 64-byte blocks
// however small the pieces fed to it.
struct alignas(16) Crc32Context {
    uint8_t buf[64];
    int32_t count; // bytes in buf, 0..64
    uint32_t crc;  // running CRC of the bytes before buf
};
static_assert(sizeof(Crc32Context) % 16 == 0);

void crc32_ctx_init(Crc32Context* ctx);
void crc32_ctx_update(Crc32Context* ctx, const void* data, size_t len);
// The CRC of everything fed so far, also stored through out when given. The
// context stays usable and goes on with the same checksum.
uint32_t crc32_ctx_final(Crc32Context* ctx, uint32_t* out = nullptr);

#endif
