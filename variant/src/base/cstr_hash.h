#ifndef VARIANT_BASE_CSTR_HASH_H
#define VARIANT_BASE_CSTR_HASH_H

#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

// h = h * 131 + b over the bytes (taken as signed), wrapping at 64 bits.
inline uint64_t cstr_hash131(const char* s)
{
    uint64_t h = 0;
    for (; *s; ++s)
        h = h * 131 + static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(*s)));
    return h;
}

struct CStrHash {
    size_t operator()(const char* s) const { return static_cast<size_t>(cstr_hash131(s)); }
};
struct CStrEqual {
    bool operator()(const char* a, const char* b) const { return std::strcmp(a, b) == 0; }
};

template <class V>
using CStrMap = std::unordered_map<const char*, V, CStrHash, CStrEqual>;
using CStrSet = std::unordered_set<const char*, CStrHash, CStrEqual>;

// Lookup by content in a map keyed by C strings; end() when absent.
template <class Map>
auto cstrHashFind(Map& map, const char* key)
{
    return map.find(key);
}

#endif
