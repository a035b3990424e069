#ifndef VARIANT_ALGO_READFILTERCHAIN_H
#define VARIANT_ALGO_READFILTERCHAIN_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct AlgoContext;
class Read;
class ReadFilter;

// Read filters that only one algo applies, on top of the run's own. The
// algo owns a master chain; each engine takes a clone that fetches reads
// from its thread's read source and filters each read once, remembering the
// outcome while overlapping fetches may ask for it again.
class ReadFilterChain {
public:
    // The chain's outcome is kept per input read (which the read source owns).
    struct ReadKey {
        int32_t pos;
        int32_t end;
        Read* read;
        bool operator<(const ReadKey& o) const;
    };

    ReadFilterChain(const std::string* algoName, AlgoContext* context, int flagMask)
        : algoName(algoName), context(context), flagMask(flagMask)
    {
    }
    ReadFilterChain(const ReadFilterChain&) = delete;
    ReadFilterChain& operator=(const ReadFilterChain&) = delete;
    ~ReadFilterChain();

    // Master only: a filter of the registry labelled "<algo>:<name>",
    // initialised on the context's header, reference and pool. False when
    // the name is unknown (after saying so) or the filter cannot be made.
    bool add(const char* name, const char* params);
    // Master only: a chain of per-thread filter clones for an engine.
    ReadFilterChain* clone(AlgoContext* ctx) const;
    // Clone only: appends the reads overlapping [beg, end) that pass the
    // chain (or the copies the filters made of them); returns the list's size.
    uint32_t fetch(uint32_t beg, uint32_t end, std::vector<Read*>& list);
    // Clone only: forgets the reads that end at or before pos.
    void advance(uint32_t pos);

    const std::string* algoName;
    AlgoContext* context;
    int flagMask;
    bool isClone = false;
    std::vector<ReadFilter*> filters;
    std::map<ReadKey, Read*> cache; // null: dropped

private:
    void release(const ReadKey& key, Read* value);
    void clearCache();

    // The read source's clear count at the last fetch: once it has freed
    // its reads, their addresses may come back as other reads.
    uint64_t sourceClears_ = 0;
};

#endif
