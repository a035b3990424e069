#ifndef VARIANT_ALGO_ONCO_SV_REVERSEKMERINDEX_H
#define VARIANT_ALGO_ONCO_SV_REVERSEKMERINDEX_H

#include <cstdint>
#include <unordered_map>
#include <vector>

struct BreakpointRecord;

// k-mer code (2k bits, first base low) -> its start positions in the
// reverse complement, highest first.
typedef std::unordered_map<uint64_t, std::vector<int32_t>> ReverseKmerIndex;

// The reverse complement of a 32-base packed word.
uint64_t reverseComplementWord(uint64_t word);

// Reverse-complements the record's packed words into buffer (as many words
// as the record has; the slots past the record's length come first) and
// indexes every k-mer (k 1 .. 32) of the reverse complement. length gets the
// record's length; k above it gives an empty index.
ReverseKmerIndex buildReverseKmerIndex(const BreakpointRecord& record, int k, uint64_t* buffer, int& length);

#endif
