#ifndef VARIANT_ALGO_ASSEMBLER_KMERTABLE_H
#define VARIANT_ALGO_ASSEMBLER_KMERTABLE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/AssemblyArena.h"

// One k-mer: its bases live in the sequence it was first read from (or in a
// string the table owns), never copied.
struct Kmer {
    uint64_t length = 0;
    const char* bases = nullptr;
    uint64_t hash = 0;
};

// A k-mer id's record and the ids of the k-mers that follow it, one slot per
// next base index (SMITHWATERMAN::baseIndexTable: A, C, G, T, then one slot
// shared by every other byte); -1 until known.
struct KmerEntry {
    Kmer* kmer;
    int next[5];
};

// Polynomial hash of a k-mer: sum of b[i] * 33^(k-1-i), bytes signed, 64-bit
// wrapping.
inline uint64_t kmerHash(const char* b, uint64_t k)
{
    uint64_t h = 0;
    for (uint64_t i = 0; i < k; ++i)
        h = h * 33 + static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(b[i])));
    return h;
}

// 33^(k-1), the weight of a k-mer's first base in its hash.
inline uint64_t kmerLeadWeight(uint64_t k)
{
    uint64_t w = 1;
    for (uint64_t i = 1; i < k; ++i)
        w *= 33;
    return w;
}

// The hash of the k-mer one base further on, from the hash of the one before.
inline uint64_t kmerRoll(uint64_t h, uint64_t leadWeight, char out, char in)
{
    const auto sv = [](char c) { return static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(c))); };
    return (h - leadWeight * sv(out)) * 33 + sv(in);
}

// Dense ids for the distinct k-mers of one assembly attempt at one k-mer
// size: 0, 1, 2 ... in order of first sight. The sequences the k-mers were
// read from must outlive the table. Its memory is the assembly arena's.
class KmerTable {
public:
    KmerTable();
    ~KmerTable();
    KmerTable(const KmerTable&) = delete;
    KmerTable& operator=(const KmerTable&) = delete;

    // The id of the k-mer bases[0, length) with the given hash, made on
    // first sight.
    int intern(const char* bases, uint64_t length, uint64_t hash);

    KmerEntry& entry(int id) { return entries_[id]; }
    const KmerEntry& entry(int id) const { return entries_[id]; }
    int count() const { return count_; }

    // Keeps s for the life of the table and returns its bytes (stable).
    const char* own(std::string s);

private:
    static constexpr int kBlock = 256;

    void nextScratch();
    void grow();

    ArenaAllocator<Kmer> kmerAllocator_;
    ArenaVector<Kmer*> blocks_;
    int usedInBlock_ = 0;
    Kmer* scratch_ = nullptr;
    // Open addressing over ids, -1 for an empty slot; the size is a power of
    // two and at least twice the number of ids.
    ArenaVector<int> slots_;
    ArenaVector<KmerEntry> entries_;
    int count_ = 0;
    std::vector<std::unique_ptr<std::string>> owned_;
};

#endif
