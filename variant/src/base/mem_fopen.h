#ifndef VARIANT_BASE_MEM_FOPEN_H
#define VARIANT_BASE_MEM_FOPEN_H

#include <cstddef>
#include <cstdio>

// A read-only stdio stream over a memory buffer, which must outlive the
// stream; fclose frees only the stream. Only mode "r" is accepted: any other
// mode sets errno to EPERM and returns null.
FILE* mem_fopen(const void* buf, size_t size, const char* mode);

#endif
