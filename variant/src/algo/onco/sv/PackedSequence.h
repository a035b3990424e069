#ifndef VARIANT_ALGO_ONCO_SV_PACKEDSEQUENCE_H
#define VARIANT_ALGO_ONCO_SV_PACKEDSEQUENCE_H

// Sequences two bits a base (A 0, C 1, G 2, T 3), 32 bases to a 64-bit word,
// base i in bits 2 (i mod 32) and 2 (i mod 32) + 1 of word i / 32. Positions
// below count bases from the start of the word array.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

constexpr int BASE_PER_DATA = 32;

// Words holding `length` bases.
constexpr size_t packedWordCount(size_t length)
{
    return ((length + 3) / 4 + 7) / 8;
}

// The low 2 * count bits set (count 0 .. 32).
constexpr uint64_t packedBaseMask(int count)
{
    return count >= BASE_PER_DATA ? ~uint64_t(0) : (uint64_t(1) << (2 * count)) - 1;
}

// Bases pos .. pos + count - 1 (count 1 .. 32), the first in the low bits,
// the bits above them zero. Reads only the words holding those bases.
inline uint64_t packedBases(const uint64_t* words, size_t pos, int count)
{
    const size_t w = pos / BASE_PER_DATA;
    const unsigned shift = 2 * (pos % BASE_PER_DATA);
    uint64_t v = words[w] >> shift;
    if (shift && pos % BASE_PER_DATA + count > BASE_PER_DATA)
        v |= words[w + 1] << (64 - shift);
    return v & packedBaseMask(count);
}

inline int packedBase(const uint64_t* words, size_t pos)
{
    return static_cast<int>((words[pos / BASE_PER_DATA] >> (2 * (pos % BASE_PER_DATA))) & 3);
}

// Bases pos .. pos + count - 1 as letters.
std::string unpackBases(const uint64_t* words, size_t pos, size_t count);

// A -> T, C -> G, G -> C, T -> A, N -> N; anything else is reported on
// standard error and gives N.
char complementBase(char c);
// Reverse complement of A, C, G, T and N; any other character is reported
// on standard error and kept.
std::string reverseComplement(std::string_view text);
// The same as a NUL-terminated array of length + 1 bytes.
std::unique_ptr<char[]> reverseComplementCopy(const char* bases, size_t length);

// Cuts text at every delim, writing NUL over it; the starts of the fields in
// order, a trailing delim giving a last empty field.
std::vector<char*> splitInPlace(char* text, char delim);

// Number of bases that agree between sequence 1 from base start1 + extra1
// on and sequence 2 from base start2 on, at most n (0 when n < 1).
int forwardMatchLength(const uint64_t* words1, int start1, int extra1, const uint64_t* words2, int start2, int n);
// The same walking towards lower positions from base start1 + extra1 and
// base start2, both included; it stops at the start of either array.
int backwardMatchLength(const uint64_t* words1, int start1, int extra1, const uint64_t* words2, int start2, int n);

// Tests whether sequence 1 (len1 bases from base offset1 of words1) and
// sequence 2 (len2 bases from base 0 of words2) agree when base i of
// sequence 1 lies against base i - shift of sequence 2: fully over their
// overlap, or on both sides of mark2 by more than minFlank bases and over
// minOverlap bases in all. Returns true to reject. On a full match
// forwardLen and backwardLen are the overlap's extent after and before mark1.
bool checkPartialMatch2(const uint64_t* words1, int len1, int offset1, const uint64_t* words2, int len2, int shift,
                        int& start1, int& start2, int& overlap, int minOverlap, int mark1, int mark2, int minFlank,
                        int& forwardLen, int& backwardLen);

#endif
