/*
 * Gives each distinct k-mer a dense id through a linear-probing hash table of ids. Records sit in
 * fixed blocks that never move, so Kmer pointers stay good while the table grows. Entries live in
 * a vector, so a reference from entry() must not be held across intern().
 */
#include "algo/assembler/KmerTable.h"

#include <cstring>
#include <memory>

KmerTable::KmerTable() : slots_(2048, -1)
{
    entries_.reserve(1024);
    nextScratch();
}

KmerTable::~KmerTable()
{
    for (Kmer* b : blocks_)
        kmerAllocator_.deallocate(b, kBlock);
}

void KmerTable::nextScratch()
{
    if (blocks_.empty() || usedInBlock_ == kBlock) {
        // Reserving first means the push_back cannot fail and lose the new block.
        blocks_.reserve(blocks_.size() + 1);
        Kmer* b = kmerAllocator_.allocate(kBlock);
        std::uninitialized_default_construct_n(b, kBlock);
        blocks_.push_back(b);
        usedInBlock_ = 0;
    }
    scratch_ = &blocks_.back()[usedInBlock_++];
}

void KmerTable::grow()
{
    ArenaVector<int> slots(slots_.size() * 2, -1);
    const size_t mask = slots.size() - 1;
    for (int id = 0; id < count_; ++id) {
        size_t i = entries_[id].kmer->hash & mask;
        while (slots[i] >= 0)
            i = (i + 1) & mask;
        slots[i] = id;
    }
    slots_.swap(slots);
}

int KmerTable::intern(const char* bases, uint64_t length, uint64_t hash)
{
    const size_t mask = slots_.size() - 1;
    size_t i = hash & mask;
    for (int id; (id = slots_[i]) >= 0; i = (i + 1) & mask) {
        const Kmer* k = entries_[id].kmer;
        if (k->hash == hash && k->length == length &&
            (k->bases == bases || std::memcmp(k->bases, bases, length) == 0))
            return id;
    }
    Kmer* rec = scratch_;
    rec->length = length;
    rec->bases = bases;
    rec->hash = hash;
    const int id = count_++;
    slots_[i] = id;
    entries_.push_back(KmerEntry{rec, {-1, -1, -1, -1, -1}});
    nextScratch();
    // Staying at most half full guarantees the probe loop an empty slot to stop at; the 1025th id
    // doubles 2048 slots.
    if (static_cast<size_t>(count_) * 2 > slots_.size())
        grow();
    return id;
}

const char* KmerTable::own(std::string s)
{
    owned_.push_back(std::make_unique<std::string>(std::move(s)));
    return owned_.back()->c_str();
}
