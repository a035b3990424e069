/*
 * Maps positions on a contig to offsets in a data file, so that a region query yields the
 * stretches of the file to read. A contig's index is either a row of equally wide bins or a tree
 * of record blocks. Both are filled by add() in order of begin and closed by finish(), and
 * addChunk() joins finished shards after translating their offsets. save() widens bins where that
 * pays, then writes header, properties and contig indexes; load() reads them in the same order and
 * checks them against the data file. The type field decides which class the casts assume, so it
 * must match the contig indexes held.
 */
#include "readdata/LinearIndex.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>

#include "base/Assert.h"
#include "base/Exception.h"
#include "base/env_knobs.h"
#include "base/errmsg.h"
#include "readdata/IOHandle.h"
#include "readdata/le_io.h"

namespace {

// Recorded for a file size or time that could not be found out; load() then skips the comparison
// with the data file.
const int64_t kMissing = 4294967295LL;

// A short read sets no error on the handle, so a failure without one is reported as truncation.
const char* reason(IOHandle* h)
{
    return h && h->error() ? h->strerror() : "file truncated";
}

bool startsWithDict(const std::string& key)
{
    return key.compare(0, 5, "DICT:") == 0;
}

// Bins r times as wide: a wide bin's entry is that of its first narrow bin
// (the offset of the first record at or after the bin's start). With hasEnd
// the last entry is the end offset and stays last.
void coarsenBins(int32_t& firstBin, std::vector<int64_t>& bins, int64_t r, bool hasEnd)
{
    // With first bin 3, five bins (3 to 7) and r = 2, the wide bins are 1 to 3. Bin 1 would begin
    // at narrow bin 2, which is not stored, so it takes the first entry; bins 2 and 3 take those
    // of narrow bins 4 and 6.
    const int64_t n = static_cast<int64_t>(bins.size()) - (hasEnd ? 1 : 0);
    const int64_t f = firstBin;
    std::vector<int64_t> wide;
    if (n > 0)
        for (int64_t j = f / r; j <= (f + n - 1) / r; j++)
            wide.push_back(bins[std::max<int64_t>(j * r - f, 0)]);
    if (hasEnd)
        wide.push_back(bins.back());
    bins.swap(wide);
    firstBin = static_cast<int32_t>(f / r);
}

} // namespace

// ---------------------------------------------------------------- linear bins

void LinearChrIndex::add(uint32_t begin, uint32_t end, int64_t offset)
{
    // Records must come in order of begin. The bins below are only ever appended, so an earlier
    // begin could not be entered correctly.
    uint32_t s = begin, pos = lastBegin;
    VASSERT(s >= pos);
    // Computed in 64 bits and capped, because longestFeature is a signed 32-bit field. query()
    // needs it to know how far back a record may begin.
    int64_t len = static_cast<int64_t>(end) - begin;
    if (len > longestFeature)
        longestFeature = static_cast<int32_t>(std::min<int64_t>(len, INT32_MAX));
    int64_t bin = begin / binWidth;
    if (bins.empty())
        firstBin = static_cast<int32_t>(bin);
    // New bins, skipped ones included, get the offset where the previous record ended, which is
    // where this one begins. With width 8000, a record at 100 ending at offset 500 and then one at
    // 17000 give bins 1 and 2 the entry 500.
    if (bin - firstBin >= static_cast<int64_t>(bins.size()))
        bins.resize(bin - firstBin + 1, currentOffset);
    currentOffset = offset;
    lastBegin = begin;
    count++;
}

// Appends the end offset as an extra last entry, so n bins take n + 1 entries. query(), write(),
// optimize() and joining as a shard count on it, so call this once, after the last add() or
// addChunk().
void LinearChrIndex::finish()
{
    bins.push_back(currentOffset);
}

// Yields one chunk from the first bin that can matter to the end of the contig's data. The query's
// end is not used, so the reader has to stop there itself.
bool LinearChrIndex::query(uint32_t begin, uint32_t, ChunkList& chunks)
{
    if (bins.empty())
        return false;
    // A record that begins up to longestFeature earlier can still reach into the query. Begin
    // 20000 with a longest record of 5000 starts the search at 15000, which is bin 1 at width
    // 8000.
    uint32_t from = begin > static_cast<uint32_t>(longestFeature) ? begin - longestFeature : 0;
    int64_t k = static_cast<int64_t>(from / binWidth) - firstBin;
    if (k >= static_cast<int64_t>(bins.size()))
        return false;
    // A negative k lies before the first stored bin, where the first entry is the right place to
    // start.
    chunks.emplace_back(bins[std::max<int64_t>(k, 0)], bins.back());
    return true;
}

// This index must still be open, without its end entry, while the shard must be finished. Shards
// have to be joined in file order, since bins already present keep their entries and only later
// ones are appended.
void LinearChrIndex::addChunk(ContigIndex* shard, const OffsetMap& map)
{
    LinearChrIndex* s = static_cast<LinearChrIndex*>(shard);
    if (s->count == 0)
        return;
    // An index without records takes over the first shard's width, so its bins need no widening.
    if (count == 0)
        binWidth = s->binWidth;
    int32_t sFirst = s->firstBin;
    std::vector<int64_t> wideBins;
    const std::vector<int64_t>* sBins = &s->bins;
    // Saved indexes widen their bins to fit their file, so one contig from
    // two files may come with two widths: join them at a width both divide.
    if (binWidth != s->binWidth) {
        // Widths 16000 and 24000 meet at 48000: own bins are widened 3 times, the shard's 2 times.
        // The result must fit the 32-bit width field.
        const int64_t w = std::lcm<int64_t>(binWidth, s->binWidth);
        if (w > INT32_MAX)
            throw RuntimeError(ERRMSG_FORMAT("Cannot join index bins of widths %d and %d for contig %s\n",
                                             binWidth, s->binWidth, name.c_str()));
        coarsenBins(firstBin, bins, w / binWidth, false);
        // The shard's bins are widened in a copy, which leaves the shard itself unchanged.
        wideBins = s->bins;
        coarsenBins(sFirst, wideBins, w / s->binWidth, true);
        sBins = &wideBins;
        binWidth = static_cast<int32_t>(w);
    }
    OffsetTranslator tr(map, currentOffset, s->startOffset);
    count += s->count;
    longestFeature = std::max(longestFeature, s->longestFeature);
    // f is the first bin not yet held here and n is one past the shard's last real bin, its end
    // entry left out. Bins in the gap before the shard's first one take the shard's first entry.
    int64_t f = static_cast<int64_t>(bins.size()) + firstBin;
    int64_t n = static_cast<int64_t>(sFirst) + sBins->size() - 1;
    for (int64_t i = f; i < n; i++)
        bins.push_back(tr((*sBins)[std::max<int64_t>(i - sFirst, 0)]));
    // The shard's end becomes the place where the next shard or finish() continues.
    currentOffset = tr(s->currentOffset);
    lastBegin = std::max(lastBegin, s->lastBegin);
}

void LinearChrIndex::setOffsetFloor(int64_t n, int64_t floor)
{
    count = countAfterFloor(n, floor);
    // Entries do not decrease, so the first one at or above the floor ends the work.
    for (int64_t& e : bins) {
        if (e >= floor)
            break;
        e = floor;
    }
    startOffset = floor;
}

// Trades precision for a smaller file by widening the bins by a whole factor e. It works on
// finished bins and changes them in memory, so a query after save() uses the wide ones.
void LinearChrIndex::optimize(double density)
{
    // Bins of width 128000, the coarse setting of the constructor, are not widened further.
    if (bins.size() < 2 || binWidth == 128000 || count == 0)
        return;
    int64_t total = bins.back() - bins.front();
    int64_t widest = 0;
    for (size_t i = 1; i < bins.size(); i++)
        widest = std::max(widest, bins[i] - bins[i - 1]);
    if (widest <= 0)
        return;
    // The product in floating point: offsets and counts read from a file
    // may overflow it. Bins are widened no further than 32 bits hold.
    const double prod = static_cast<double>(widest) * static_cast<double>(count);
    // Compares the average record size times density with the largest bin. With 1000000 bytes,
    // 10000 records, density 100 and a largest bin of 2000 bytes, the factor is 100000000 /
    // 20000000 = 5. Density 0 gives 0 and leaves the bins alone.
    const double wider = std::floor(static_cast<double>(total) * density / prod);
    const int64_t e = static_cast<int64_t>(std::min(wider, static_cast<double>(INT32_MAX / binWidth)));
    if (e < 2)
        return;
    // The number of narrow bins from position 0, rounded up to whole wide ones: 11 entries (10
    // bins and the end) with first bin 0 and e = 4 give 13 / 4 = 3.
    int64_t m = (static_cast<int64_t>(bins.size()) + firstBin + e - 2) / e;
    std::vector<int64_t> nb(m + 1);
    for (int64_t j = 0; j < m; j++)
        nb[j] = bins[std::max<int64_t>(j * e - firstBin, 0)];
    nb[m] = bins.back();
    bins.swap(nb);
    binWidth = static_cast<int32_t>(binWidth * e);
    // The new row starts at position 0, as bins before the old first one were filled in with its
    // entry.
    firstBin = 0;
}

bool LinearChrIndex::read(IOHandle* in)
{
    int32_t nBins, reserved, nFeatures;
    if (!readCString(in, name) || !readLE(in, binWidth) || !readLE(in, nBins) ||
        !readLE(in, longestFeature) || !readLE(in, reserved) || !readLE(in, nFeatures))
        return false;
    if (binWidth <= 0 || nBins < 0 || nFeatures < 0)
        return false;
    bins.clear();
    // Reads nBins + 1 values, the last being the end offset. The 64-bit counter cannot overflow at
    // the largest nBins, and appending one by one lets memory grow with the data present, not with
    // the number claimed.
    for (int64_t k = 0; k <= nBins; k++) {
        int64_t v;
        // Bins hold offsets into the indexed file.
        if (!readLE(in, v) || v < 0)
            return false;
        bins.push_back(v);
    }
    // write() stores the bins from position 0 on, so there is no first bin to restore.
    firstBin = 0;
    count = nFeatures;
    startOffset = bins.front();
    currentOffset = bins.back();
    return true;
}

bool LinearChrIndex::write(IOHandle* out)
{
    if (bins.empty())
        return false; // never finished
    LEBuffer buf;
    buf.append(name.c_str(), name.size() + 1);
    // Bins before firstBin count too: the file has no field for the first bin, so the loop below
    // repeats the first entry for them.
    int32_t nBins = static_cast<int32_t>(firstBin + bins.size() - 1);
    buf.put(binWidth);
    buf.put(nBins);
    buf.put(longestFeature);
    // The field that read() takes in as reserved and ignores.
    buf.put(int32_t(0));
    buf.put(static_cast<int32_t>(std::min<int64_t>(count, INT32_MAX)));
    for (int64_t k = 0; k <= nBins; k++)
        buf.put(bins[std::max<int64_t>(k - firstBin, 0)]);
    return buf.flushTo(out);
}

// -------------------------------------------------------------- interval tree

IntervalTreeChrIndex::~IntervalTreeChrIndex()
{
    // The container links nodes without owning them, so each one allocated by insert() has to be
    // deleted here.
    intervals.clear_and_dispose([](Interval* iv) { delete iv; });
}

void IntervalTreeChrIndex::insert(const Interval& iv)
{
    intervals.insert(*new Interval(iv));
    // A new node may raise the maximum of the nodes above it, so query() must recompute them
    // first.
    maxEndsValid_ = false;
}

// To be called before the first add(): it fixes the file offset at which the first block begins.
void IntervalTreeChrIndex::start(int64_t offset)
{
    startOffset = currentOffset = offset;
    pending.blockStart = pending.blockEnd = offset;
    pendingCount = 0;
}

void IntervalTreeChrIndex::add(uint32_t begin, uint32_t end, int64_t offset)
{
    uint32_t s = begin, pos = lastBegin;
    VASSERT(s >= pos);
    // The first record opens the block and sets its start; as begins do not decrease, no later
    // record can lie before it.
    if (pendingCount == 0) {
        pending.start = begin;
        pending.end = end;
    } else {
        // The block's end must reach the end of its longest record, or a
        // query past the last record's end would miss the longer one.
        pending.end = std::max(pending.end, end);
    }
    pending.blockEnd = currentOffset = offset;
    lastBegin = begin;
    count++;
    // A full block is closed at once, so that one block spans at most kBlockRecords records.
    if (++pendingCount == kBlockRecords)
        finish();
}

// Stores the open block, if it has records, and lets the next one begin at the offset where this
// one ended. A second call in a row adds nothing.
void IntervalTreeChrIndex::finish()
{
    if (pendingCount > 0)
        insert(pending);
    pending.blockStart = pending.blockEnd;
    pendingCount = 0;
}

void IntervalTreeChrIndex::updateMaxEnds()
{
    using NT = IntervalTree::node_traits;
    using VT = IntervalTree::value_traits;
    // Children are visited before their maximum is used, so maxEnd becomes the largest end in the
    // node's whole subtree. A missing child counts as 0.
    auto visit = [](auto& self, NT::node_ptr n) -> uint32_t {
        if (!n)
            return 0;
        Interval* v = VT::to_value_ptr(n);
        uint32_t m = v->end;
        m = std::max(m, self(self, NT::get_left(n)));
        m = std::max(m, self(self, NT::get_right(n)));
        v->maxEnd = m;
        return m;
    };
    // The tree's end iterator stands on its header node, whose parent link is the root.
    NT::node_ptr header = intervals.end().pointed_node();
    visit(visit, NT::get_parent(header));
    maxEndsValid_ = true;
}

// Walks the tree in order of start and collects the blocks that overlap the query. Chunks the
// caller already had in the list are left as they were.
bool IntervalTreeChrIndex::query(uint32_t begin, uint32_t end, ChunkList& chunks)
{
    if (intervals.empty())
        return false;
    if (!maxEndsValid_)
        updateMaxEnds();
    using NT = IntervalTree::node_traits;
    using VT = IntervalTree::value_traits;
    size_t first = chunks.size();
    bool stop = false;
    auto visit = [&](auto& self, NT::node_ptr n) -> void {
        if (!n || stop)
            return;
        const Interval* v = VT::to_value_ptr(n);
        // Nothing in this subtree ends after begin, so the whole of it can be skipped.
        if (v->maxEnd <= begin)
            return;
        self(self, NT::get_left(n));
        if (stop)
            return;
        // Blocks visited later start no earlier, so the flag ends the whole walk and not just this
        // branch. Ranges are half-open: a block that starts exactly at end does not overlap.
        if (v->start >= end) {
            stop = true;
            return;
        }
        if (begin < v->end)
            chunks.emplace_back(v->blockStart, v->blockEnd);
        self(self, NT::get_right(n));
    };
    NT::node_ptr header = intervals.end().pointed_node();
    visit(visit, NT::get_parent(header));
    if (chunks.size() == first)
        return false;
    // Only the chunks found here are merged, in a list of their own, and then put back behind the
    // caller's.
    ChunkList mine(chunks.begin() + first, chunks.end());
    mergeChunks(mine, 0);
    chunks.resize(first);
    chunks.insert(chunks.end(), mine.begin(), mine.end());
    return true;
}

void IntervalTreeChrIndex::addChunk(ContigIndex* shard, const OffsetMap& map)
{
    IntervalTreeChrIndex* s = static_cast<IntervalTreeChrIndex*>(shard);
    if (s->count == 0)
        return;
    OffsetTranslator tr(map, currentOffset, s->startOffset);
    count += s->count;
    // Only stored blocks are copied, so the shard must have been finished or its open block would
    // be lost. insert() also marks the maxima as outdated.
    for (const Interval& iv : s->intervals) {
        Interval c = iv;
        c.blockStart = tr(iv.blockStart);
        c.blockEnd = tr(iv.blockEnd);
        insert(c);
    }
    currentOffset = tr(s->currentOffset);
    lastBegin = std::max(lastBegin, s->lastBegin);
}

void IntervalTreeChrIndex::setOffsetFloor(int64_t n, int64_t floor)
{
    count = countAfterFloor(n, floor);
    // With floor 1000, a block at offsets 200 to 900 is deleted and one at 800 to 1500 becomes
    // 1000 to 1500. The loop ends at the first block that begins at or above the floor, since
    // offsets rise with position.
    for (auto it = intervals.begin(); it != intervals.end() && it->blockStart < floor;) {
        if (it->blockEnd <= floor) {
            it = intervals.erase_and_dispose(it, [](Interval* iv) { delete iv; });
        } else {
            it->blockStart = floor;
            ++it;
        }
    }
    maxEndsValid_ = false;
    startOffset = floor;
}

bool IntervalTreeChrIndex::read(IOHandle* in)
{
    int32_t n;
    if (!readCString(in, name) || !readLE(in, n) || n < 0)
        return false;
    // Starting values for the minimum and maximum taken over the blocks; with no blocks the
    // minimum is set back to 0 below.
    startOffset = INT64_MAX;
    currentOffset = 0;
    for (int32_t i = 0; i < n; i++) {
        int32_t st, en, size;
        int64_t bs;
        if (!readLE(in, st) || !readLE(in, en) || !readLE(in, bs) || !readLE(in, size))
            return false;
        // A block lies inside the file: no negative offset or size, and an
        // end that an offset can hold.
        if (bs < 0 || size < 0 || bs > INT64_MAX - size)
            return false;
        Interval iv;
        // Starts are 1-based in the file and 0-based in memory: 101 to 200 is held as 100 to 200.
        // write() adds the one again.
        iv.start = static_cast<uint32_t>(st) - 1;
        iv.end = static_cast<uint32_t>(en);
        iv.blockStart = bs;
        iv.blockEnd = bs + size;
        insert(iv);
        startOffset = std::min(startOffset, iv.blockStart);
        currentOffset = std::max(currentOffset, iv.blockEnd);
    }
    if (n == 0)
        startOffset = 0;
    // The file holds no record count for this type, so after a load count is the number of blocks.
    count = n;
    updateMaxEnds();
    return true;
}

bool IntervalTreeChrIndex::write(IOHandle* out)
{
    LEBuffer buf;
    buf.append(name.c_str(), name.size() + 1);
    buf.put(static_cast<int32_t>(intervals.size()));
    for (const Interval& iv : intervals) {
        buf.put(static_cast<int32_t>(iv.start + 1));
        buf.put(static_cast<int32_t>(iv.end));
        buf.put(iv.blockStart);
        buf.put(static_cast<int32_t>(iv.blockEnd - iv.blockStart));
    }
    return buf.flushTo(out);
}

// ---------------------------------------------------------------- the index

int LinearIndex::parseType(const char* v)
{
    // Whatever is not exactly one of the two known numbers falls back to LINEAR: null, an empty
    // text, or a number with text after it.
    if (!v)
        return LINEAR;
    char* end;
    long t = strtol(v, &end, 10);
    if (end == v || *end || (t != LINEAR && t != INTERVAL_TREE))
        return LINEAR;
    return static_cast<int>(t);
}

int LinearIndex::defaultType()
{
    // Read once, at the first call; a later change of the setting has no effect in this process.
    static const int type = parseType(envKnob(EnvKnob::VcfIndexType));
    return type;
}

// The two options work on different steps: coarse starts with the width that optimize() leaves
// alone, while exact sets density to 0, for which optimize() finds no widening.
LinearIndex::LinearIndex(const Param& param)
    : GenomeIndex(param),
      magic(0),
      type(defaultType()),
      binWidth(param.coarse ? 128000 : 8000),
      density(param.exact ? 0.0 : 100.0)
{
    // The same four bytes that load() expects at the start of a file.
    memcpy(&magic, "TIDX", 4);
}

// Copies the contig list, header fields and settings, but not the contig indexes, so the clone
// starts out without records.
GenomeIndex* LinearIndex::clone()
{
    LinearIndex* li = new LinearIndex(Param());
    li->setContigs(contigs_);
    li->version = version;
    li->magic = magic;
    li->type = type;
    li->indexedFile = indexedFile;
    li->indexedFileSize = indexedFileSize;
    li->indexedFileTime = indexedFileTime;
    li->md5 = md5;
    li->flags = flags;
    li->properties = properties;
    li->binWidth = binWidth;
    li->density = density;
    // Loaded or optimized bins may have another width than binWidth, so the clone takes that of
    // the first contig index found and its new bins match it.
    if (type == LINEAR)
        for (const auto& kv : contigMap_)
            if (kv.second) {
                li->binWidth = static_cast<LinearChrIndex*>(kv.second)->binWidth;
                break;
            }
    return li;
}

GenomeIndex::ContigIndex* LinearIndex::newContigIndex(const char* name)
{
    if (type == INTERVAL_TREE)
        return new IntervalTreeChrIndex(name);
    return new LinearChrIndex(name, binWidth);
}

bool LinearIndex::save(const std::string& dataPath)
{
    std::string file = saveFile(dataPath, ".idx");
    // Both stay at this value if the data file cannot be opened or does not report them.
    indexedFileSize = indexedFileTime = kMissing;
    if (IOHandle* q = openIOHandle(statFile(dataPath).c_str(), "q")) {
        int64_t sz = q->size(), mt = q->mtime();
        if (sz >= 0)
            indexedFileSize = sz;
        if (mt >= 0)
            indexedFileTime = mt * 1000;
        delete q;
    }
    indexedFile = dataPath;
    flags = 0;
    // Old dictionary entries go before the current contigs are written as new ones; otherwise
    // saving a loaded index would list them twice. Other properties stay.
    properties.erase(std::remove_if(properties.begin(), properties.end(),
                                    [](const auto& p) { return startsWithDict(p.first); }),
                     properties.end());
    for (const Contig& c : contigs_)
        properties.emplace_back(std::string("DICT:") + c.name,
                                std::to_string(static_cast<uint32_t>(c.length)));
    for (auto& kv : contigMap_)
        if (kv.second)
            static_cast<ChrIndex*>(kv.second)->optimize(density);

    IOHandle* out = openIOHandle(file.c_str(), saveFile_.empty() ? "w" : "wn");
    if (!out) {
        ERRMSG_PRINT(stderr, "Failed to create index file %s: %s\n", file.c_str(),
                strerror(errno));
        return false;
    }
    bool ok = false;
    // Runs once; a break on failure leads to the common close and delete below.
    do {
        LEBuffer buf;
        buf.put(magic);
        buf.put(type);
        buf.put(version);
        buf.append(indexedFile.c_str(), indexedFile.size() + 1);
        buf.put(indexedFileSize);
        buf.put(indexedFileTime);
        buf.append(md5.c_str(), md5.size() + 1);
        buf.put(flags);
        buf.put(static_cast<int32_t>(properties.size()));
        for (const auto& p : properties) {
            buf.append(p.first.c_str(), p.first.size() + 1);
            buf.append(p.second.c_str(), p.second.size() + 1);
        }
        if (!buf.flushTo(out)) {
            ERRMSG_PRINT(stderr, "Failed to save header to index file %s: %s\n",
                    file.c_str(), reason(out));
            break;
        }
        // Contig indexes are written in the order of contigs_, not in the map's name order.
        // Contigs without an index are left out, and the count has to be known before the first
        // one is written.
        std::vector<ChrIndex*> order;
        for (const Contig& c : contigs_) {
            auto it = contigMap_.find(c.name);
            if (it != contigMap_.end() && it->second)
                order.push_back(static_cast<ChrIndex*>(it->second));
        }
        buf.put(static_cast<int32_t>(order.size()));
        bool idxOk = buf.flushTo(out);
        for (size_t i = 0; i < order.size() && idxOk; i++)
            idxOk = order[i]->write(out);
        if (!idxOk) {
            ERRMSG_PRINT(stderr, "Failed to save indices to index file %s: %s\n",
                    file.c_str(), reason(out));
            break;
        }
        ok = true;
    } while (false);
    // Closing can itself fail when buffered data is written out, so it decides the result too. It
    // is reported only if no earlier message was printed.
    if (out->close() < 0 && ok) {
        ERRMSG_PRINT(stderr, "Failed to close file %s: %s\n", file.c_str(), reason(out));
        ok = false;
    }
    delete out;
    return ok;
}

// Reads the fields in the order save() writes them. On failure it returns false, and what was read
// up to then stays in the object.
bool LinearIndex::load(const std::string& dataPath)
{
    std::string file = dataPath + ".idx";
    IOHandle* in = openIOHandle(file.c_str(), "r");
    if (!in) {
        ERRMSG_PRINT(stderr, "Failed to open index file %s: %s\n", file.c_str(),
                strerror(errno));
        return false;
    }
    bool ok = false;
    do {
        char m[4];
        int32_t t;
        if (readFully(in, m, 4) != 4 || memcmp(m, "TIDX", 4) != 0 || !readLE(in, t) ||
            (t != LINEAR && t != INTERVAL_TREE)) {
            ERRMSG_PRINT(stderr, "File %s is not an index file\n", file.c_str());
            break;
        }
        memcpy(&magic, m, 4);
        type = t;
        bool hdr = readLE(in, version) && readCString(in, indexedFile) &&
                   readLE(in, indexedFileSize) && readLE(in, indexedFileTime) &&
                   readCString(in, md5) && readLE(in, flags);
        properties.clear();
        // Versions below 3 keep the dictionary as names with binary lengths, present only if the
        // flag is set. It is turned into "DICT:" properties, and flag and version are updated, so
        // the rest of the code sees a single layout.
        if (hdr && version < 3) {
            if (flags & 0x8000) {
                int32_t n;
                hdr = readLE(in, n) && n >= 0;
                for (int32_t i = 0; hdr && i < n; i++) {
                    std::string name;
                    int32_t len;
                    hdr = readCString(in, name) && readLE(in, len);
                    if (hdr)
                        properties.emplace_back("DICT:" + name,
                                                std::to_string(static_cast<uint32_t>(len)));
                }
            }
            flags &= ~0x8000;
            version = 3;
        } else if (hdr) {
            int32_t n;
            hdr = readLE(in, n) && n >= 0;
            for (int32_t i = 0; hdr && i < n; i++) {
                std::string k, v;
                hdr = readCString(in, k) && readCString(in, v);
                if (hdr)
                    properties.emplace_back(std::move(k), std::move(v));
            }
        }
        if (!hdr) {
            ERRMSG_PRINT(stderr, "Failed to load header from index file %s: %s\n",
                    file.c_str(), reason(in));
            break;
        }
        // Stays -1 if the data file cannot be opened; the size comparison and the offset check
        // below are then left out, and the index can still load.
        int64_t dataSize = -1;
        if (IOHandle* q = openIOHandle(dataPath.c_str(), "q")) {
            int64_t sz = q->size(), mt = q->mtime();
            dataSize = sz;
            delete q;
            if (indexedFileSize != kMissing && indexedFileSize != sz) {
                ERRMSG_PRINT(stderr, "File size mismatch in index header %s\n",
                        file.c_str());
                break;
            }
            if (indexedFileTime != kMissing && indexedFileTime > mt * 1000)
                ERRMSG_PRINT(stderr, "Warning: outdated index file %s\n", file.c_str());
        }
        for (const auto& p : properties) {
            if (!startsWithDict(p.first))
                continue;
            std::string name = p.first.substr(5);
            if (contigMap_.count(name))
                continue;
            // The map entry comes first because Contig::name points at its key. Its index stays
            // null until one is read for that contig.
            auto it = contigMap_.emplace(name, nullptr).first;
            Contig c;
            c.name = it->first.c_str();
            c.start = 0;
            c.length = 0;
            contigs_.push_back(c);
        }
        int32_t nChr;
        bool idxOk = readLE(in, nChr) && nChr >= 0;
        for (int32_t i = 0; idxOk && i < nChr; i++) {
            // Name and width given here do not matter, as read() replaces them with those from the
            // file.
            ChrIndex* ci = type == INTERVAL_TREE ? static_cast<ChrIndex*>(new IntervalTreeChrIndex(""))
                                                 : new LinearChrIndex("", binWidth);
            idxOk = ci->read(in);
            // A contig listed twice is a damaged file, not ours to abort on.
            if (idxOk && getContigIndex(ci->name.c_str()))
                idxOk = false;
            // Nor is an offset past the end of the indexed file.
            if (idxOk && type != INTERVAL_TREE && dataSize >= 0) {
                // The largest entry is searched for, since bins from a file need not be in order.
                // read() stores at least one, so the range is not empty.
                const std::vector<int64_t>& bins = static_cast<LinearChrIndex*>(ci)->bins;
                idxOk = *std::max_element(bins.begin(), bins.end()) <= dataSize;
            }
            if (!idxOk) {
                // Not registered yet, so nothing else would delete it.
                delete ci;
                break;
            }
            registerContigIndex(ci);
        }
        if (!idxOk) {
            ERRMSG_PRINT(stderr, "Failed to load indices from index file %s: %s\n",
                    file.c_str(), reason(in));
            break;
        }
        // Rebuilt from the contig indexes; contigs known only from the dictionary have none and
        // are skipped.
        total_ = 0;
        for (const auto& kv : contigMap_)
            if (kv.second)
                total_ += kv.second->count;
        ok = true;
    } while (false);
    delete in;
    return ok;
}
