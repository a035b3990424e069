/*
 * Reverse-complements a record's packed words and lists where each k-mer starts in the result.
 * Reversing the word order puts the last word's padding in front, which the index skips.
 */
#include "algo/onco/sv/ReverseKmerIndex.h"

#include "algo/onco/sv/BreakpointRecord.h"
#include "algo/onco/sv/PackedSequence.h"
#include "algo/onco/sv/SvTables.h"

uint64_t reverseComplementWord(uint64_t word)
{
    // Each 8-base lane turns over and moves to the mirrored lane.
    return uint64_t(packedRevCompTable[word & 0xffff]) << 48 |
           uint64_t(packedRevCompTable[(word >> 16) & 0xffff]) << 32 |
           uint64_t(packedRevCompTable[(word >> 32) & 0xffff]) << 16 | packedRevCompTable[word >> 48];
}

ReverseKmerIndex buildReverseKmerIndex(const BreakpointRecord& record, int k, uint64_t* buffer, int& length)
{
    const int L = record.anchoredLen + record.clippedLen;
    const int W = static_cast<int>(packedWordCount(static_cast<size_t>(L)));
    length = L;
    // buffer must not overlap record.seq, which is still being read while buffer fills from the
    // back.
    for (int j = 0; j < W; ++j)
        buffer[W - 1 - j] = reverseComplementWord(record.seq[j]);

    ReverseKmerIndex index;
    index.max_load_factor(1.0f);
    if (k < 1 || k > BASE_PER_DATA || k > L)
        return index;
    // For L 40 there are two words, so 64 - 40 = 24 slots come before base 0.
    const size_t filler = static_cast<size_t>(W) * BASE_PER_DATA - static_cast<size_t>(L);
    for (int n = L - k; n >= 0; --n)
        index[packedBases(buffer, filler + static_cast<size_t>(n), k)].push_back(n);
    return index;
}
