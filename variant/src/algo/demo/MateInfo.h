#ifndef VARIANT_ALGO_DEMO_MATEINFO_H
#define VARIANT_ALGO_DEMO_MATEINFO_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "algo/demo/ScoreFile.h"
#include "readdata/VCFCache.h"

class Read;
class thread_coop;

// What the marking pass knows of far mates: a read's mate's score record.
class MateInfoBase {
public:
    virtual ~MateInfoBase();
    // The record of the read's mate, or null when there is none.
    virtual const ScoreRecord* lookup(const Read& read) const = 0;
};

// The score lines of one window, from all score files in file order.
struct ScoreEvents {
    std::vector<const VCFCache::Event*> events;
    // Each file's path and the end of its events in events, for messages.
    std::vector<std::pair<std::string, size_t>> files;

    void clear()
    {
        events.clear();
        files.clear();
    }
};

// Score records keyed by (mate start, name hash with the read-1 bit, name),
// rebuilt for every window. Lines are parsed in jobs of kChunkEvents on the
// pool; where two lines share a key, the first in event order is kept.
class MateInfoByVcf : public MateInfoBase {
public:
    static constexpr size_t kChunkEvents = 20000;
    static constexpr size_t kArenaBytes = 1048576;

    MateInfoByVcf() = default;
    ~MateInfoByVcf() override;
    MateInfoByVcf(const MateInfoByVcf&) = delete;
    MateInfoByVcf& operator=(const MateInfoByVcf&) = delete;

    // Replaces the content; a malformed line throws RuntimeError naming its
    // file and position. pool may be null.
    void build(const ScoreEvents& events, thread_coop* pool);
    void clear();

    const ScoreRecord* lookup(const Read& read) const override;
    // Exact match of a record filed at pos for name; read1 tells whether the
    // asking read is the first of its pair.
    const ScoreRecord* find(uint32_t pos, const char* name, bool read1) const;
    size_t size() const { return entries_.size(); }

    // 32-bit hash of the name shifted left, low bit set from bit. A record
    // is filed with bit = "not the first read", a lookup asks with bit =
    // "is the first read", so each mate finds the other's record.
    static int32_t nameKey(const char* name, bool bit);

    struct Entry {
        uint32_t pos;
        int32_t key;
        ScoreRecord record;
    };

    // One parse job: entries in event order, the arenas of their names, and
    // the index of the first malformed event (-1 when none).
    struct Chunk {
        std::vector<Entry> entries;
        std::vector<char*> arenas;
        int64_t malformed = -1;

        ~Chunk();
    };

    // Parses events [begin, end) into chunk.
    static void parseChunk(const std::vector<const VCFCache::Event*>& events, size_t begin, size_t end,
                           Chunk& chunk);

private:
    [[noreturn]] void throwMalformed(const ScoreEvents& events, size_t index) const;

    std::vector<Entry> entries_; // sorted by key, unique
    std::vector<char*> arenas_;
};

#endif
