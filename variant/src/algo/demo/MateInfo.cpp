/*
 * Builds a sorted table of far mates' score records from the events of one window and answers
 * lookups by binary search. Parsing is split into chunks that share no output, so they can run on
 * a pool; build then joins them in event order, sorts and drops duplicates. Record names are
 * copied into malloc'd arenas which pass from the chunks to the table, so a record returned by a
 * lookup holds until the next build or clear.
 */
#include "algo/demo/MateInfo.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <new>

#include "base/Exception.h"
#include "base/coop.h"
#include "base/cstr_hash.h"
#include "readdata/Read.h"

namespace {

// Sorting and searching both go through this order, so they cannot drift apart. The name comes
// last because different names may share a hash.
bool entryLess(const MateInfoByVcf::Entry& a, uint32_t pos, int32_t key, const char* name)
{
    if (a.pos != pos)
        return a.pos < pos;
    if (a.key != key)
        return a.key < key;
    return std::strcmp(a.record.name, name) < 0;
}

bool sameKey(const MateInfoByVcf::Entry& a, const MateInfoByVcf::Entry& b)
{
    return a.pos == b.pos && a.key == b.key && std::strcmp(a.record.name, b.record.name) == 0;
}

void freeArenas(std::vector<char*>& arenas)
{
    for (char* a : arenas)
        std::free(a);
    arenas.clear();
}

} // namespace

MateInfoBase::~MateInfoBase() = default;

MateInfoByVcf::Chunk::~Chunk()
{
    freeArenas(arenas);
}

MateInfoByVcf::~MateInfoByVcf()
{
    clear();
}

void MateInfoByVcf::clear()
{
    entries_.clear();
    freeArenas(arenas_);
}

int32_t MateInfoByVcf::nameKey(const char* name, bool bit)
{
    const uint32_t h = static_cast<uint32_t>(cstr_hash131(name));
    // The shift is done unsigned and drops the hash's top bit. A hash of 5 gives key 10 for a
    // first read's record and 11 for a second read's; the first read asks with its bit set, so it
    // looks for 11.
    return static_cast<int32_t>(h << 1 | (bit ? 1u : 0u));
}

void MateInfoByVcf::parseChunk(const std::vector<const VCFCache::Event*>& events, size_t begin, size_t end,
                               Chunk& chunk)
{
    chunk.malformed = -1;
    char* arena = nullptr;
    size_t used = 0;
    size_t size = 0;
    chunk.entries.reserve(end - begin);
    for (size_t i = begin; i < end; ++i) {
        const VCFCache::Event& ev = *events[i];
        ScoreRecord rec;
        if (!ev.has(VCFCache::Event::INFO) || !parseScoreInfo(ev.column(VCFCache::Event::INFO), rec)) {
            // The index is noted instead of thrown, so that build can report the earliest bad line
            // whichever job ends first.
            chunk.malformed = static_cast<int64_t>(i);
            return;
        }
        const size_t need = std::strlen(rec.name) + 1;
        // A full arena is left as it is and a new one begun, never resized, since earlier entries
        // point into it. A name longer than kArenaBytes gets an arena of its own size.
        if (!arena || used + need > size) {
            size = std::max(kArenaBytes, need);
            arena = static_cast<char*>(std::malloc(size));
            if (!arena)
                throw std::bad_alloc();
            chunk.arenas.push_back(arena);
            used = 0;
        }
        char* copy = arena + used;
        std::memcpy(copy, rec.name, need);
        used += need;
        rec.name = copy;
        chunk.entries.push_back(
            {static_cast<uint32_t>(ev.start), nameKey(copy, !(rec.flags & BAM_FREAD1)), rec});
    }
}

void MateInfoByVcf::build(const ScoreEvents& events, thread_coop* pool)
{
    clear();
    const std::vector<const VCFCache::Event*>& ev = events.events;
    const size_t n = ev.size();
    // Rounds up: 45000 events make 3 chunks, the last covering 40000 to 45000. No events still
    // make one empty chunk.
    const size_t nchunks = std::max<size_t>(1, (n + kChunkEvents - 1) / kChunkEvents);
    std::vector<std::unique_ptr<Chunk>> chunks;
    for (size_t c = 0; c < nchunks; ++c)
        chunks.emplace_back(new Chunk);
    auto parse = [&ev, &chunks, n](size_t c) {
        parseChunk(ev, c * kChunkEvents, std::min(n, (c + 1) * kChunkEvents), *chunks[c]);
    };
    // A pool without workers would leave the jobs to a waiter outside it.
    if (pool && nchunks > 1 && pool->numThreads() > 0) {
        std::vector<std::future<void>> futures;
        for (size_t c = 0; c < nchunks; ++c)
            futures.push_back(pool->submit([&parse, c] { parse(c); }));
        // The jobs hold references to parse, chunks and the events, so they must end before this
        // scope does.
        pool->wait(futures);
    } else {
        for (size_t c = 0; c < nchunks; ++c)
            parse(c);
    }

    size_t total = 0;
    for (const auto& c : chunks) {
        if (c->malformed >= 0)
            throwMalformed(events, static_cast<size_t>(c->malformed));
        total += c->entries.size();
    }
    entries_.reserve(total);
    for (auto& c : chunks) {
        entries_.insert(entries_.end(), c->entries.begin(), c->entries.end());
        arenas_.insert(arenas_.end(), c->arenas.begin(), c->arenas.end());
        // The table owns these arenas now; left in the chunk, its destructor would free the names
        // under the entries.
        c->arenas.clear();
    }
    // Stable, so that of equal keys the first in event order survives.
    std::stable_sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
        return entryLess(a, b.pos, b.key, b.record.name);
    });
    entries_.erase(std::unique(entries_.begin(), entries_.end(), sameKey), entries_.end());
}

void MateInfoByVcf::throwMalformed(const ScoreEvents& events, size_t index) const
{
    std::string file = "?";
    // Each file's second value is the end of its events: with ends 100 and 250, index 100 belongs
    // to the second file.
    for (const auto& f : events.files)
        if (index < f.second) {
            file = f.first;
            break;
        }
    const VCFCache::Event& ev = *events.events[index];
    std::string info = ev.has(VCFCache::Event::INFO) ? ev.column(VCFCache::Event::INFO) : "";
    if (info.size() > 200)
        info = info.substr(0, 200) + "...";
    throw RuntimeError("Dedup: score info file is in incorrect format or corrupted: " + file + ", line " +
                       ev.chrom() + ":" + std::to_string(static_cast<int64_t>(ev.start) + 1) + " \"" +
                       info + "\"");
}

const ScoreRecord* MateInfoByVcf::find(uint32_t pos, const char* name, bool read1) const
{
    const int32_t key = nameKey(name, read1);
    auto it = std::lower_bound(entries_.begin(), entries_.end(), 0, [&](const Entry& e, int) {
        return entryLess(e, pos, key, name);
    });
    // lower_bound gives the first entry not below the key, which may be a different one, so all
    // three parts are compared again.
    if (it == entries_.end() || it->pos != pos || it->key != key || std::strcmp(it->record.name, name) != 0)
        return nullptr;
    return &it->record;
}

const ScoreRecord* MateInfoByVcf::lookup(const Read& read) const
{
    return find(read.pos, read.name, (read.flag & BAM_FREAD1) != 0);
}
