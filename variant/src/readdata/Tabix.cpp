/*
 * Builds, merges, queries, saves and loads tabix (.tbi) indexes. Each contig has bins, which list
 * the file ranges (chunks) of their records, and a linear table with the lowest file offset that
 * matters for each window of positions. Records enter through add() in order of begin, and the
 * indexes of shards are joined by addChunk(). A lazy load() keeps just the counts and each
 * contig's place in the index file; getContigIndex() then reads the tables on demand, and
 * releaseContigIndex() drops them when the last user is done.
 */
#include "readdata/Tabix.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "base/Assert.h"
#include "base/Exception.h"
#include "base/errmsg.h"
#include "readdata/BGZFHandle.h"
#include "readdata/binning.h"
#include "readdata/IOHandle.h"
#include "readdata/le_io.h"

namespace {


// The five numbers go into the index header in save(); columns count from 1.
struct Preset {
    const char* name;
    int32_t format, colSeq, colBeg, colEnd, meta;
};

const Preset kPresets[] = {
    {"sam", 1, 3, 4, 4, '@'},
    {"vcf", 2, 1, 2, 2, '#'},
    {"bed", 0x10000, 1, 2, 3, '#'},
    {"gff", 0, 1, 4, 5, '#'},
};

const Preset* findPreset(const std::string& name)
{
    for (const Preset& p : kPresets)
        if (strcasecmp(p.name, name.c_str()) == 0)
            return &p;
    return nullptr;
}

// The preset name implied by a data path: the extension of its last
// component once a final ".gz" is removed, "vcf" when there is none.
std::string presetFromPath(const std::string& path)
{
    // The directory is cut off first, so that a dot in its name is not taken for an extension:
    // dir.d/calls.vcf.gz becomes calls.vcf.gz, then calls.vcf, and gives "vcf".
    size_t slash = path.rfind('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (hasGzExtension(base))
        base.resize(base.size() - 3);
    size_t dot = base.rfind('.');
    if (dot == std::string::npos)
        return "vcf";
    return base.substr(dot + 1);
}

// A read can come up short without the handle recording an error; that means the file ended early.
const char* reason(IOHandle* h)
{
    return h && h->error() ? h->strerror() : "file truncated";
}

} // namespace

Tabix::Index::~Index()
{
    // Destroying an index that a caller still holds from getContigIndex() would leave that caller
    // with a dangling pointer.
    VASSERT(refcnt == 0);
}

uint32_t Tabix::reg2bin(uint32_t begin, uint32_t end)
{
    // Records are checked against kMaxEnd before they are binned.
    return ::reg2bin(begin, end, kIndexMinShift, kIndexLevels);
}

// The record occupies the file from currentOffset, where the one before it ended, up to offset.
// Begins must not decrease within a contig, though equal ones are fine.
void Tabix::Index::add(uint32_t begin, uint32_t end, int64_t offset)
{
    uint32_t s = begin, pos = lastBegin;
    VASSERT(s >= pos);
    checkRange(begin, end);
    // An empty record still occupies its begin position.
    if (end <= begin)
        end = begin + 1;
    // The last window the record touches; end is exclusive, hence the minus one. Windows before
    // the first record are not stored, and baseWindow remembers how many there are.
    int64_t w = (end - 1) >> kIndexMinShift;
    if (linear.empty())
        baseWindow = begin >> kIndexMinShift;
    // The windows this record is the first to reach, and those skipped before it, get its start
    // offset; windows already present keep their lower one. With 16384-base windows, a first
    // record at 16380 to 16390 touches windows 0 and 1 and sets both.
    if (w - baseWindow >= static_cast<int64_t>(linear.size()))
        linear.resize(w - baseWindow + 1, currentOffset);
    uint32_t bin = reg2bin(begin, end);
    // Successive records in the same bin adjoin in the file, so the last chunk just grows; a
    // change of bin starts a new chunk.
    if (lastBin != bins.end() && lastBin->first == bin) {
        lastBin->second.back().second = offset;
    } else {
        lastBin = bins.try_emplace(bin).first;
        lastBin->second.emplace_back(currentOffset, offset);
    }
    currentOffset = offset;
    lastBegin = begin;
    count++;
}

bool Tabix::Index::query(uint32_t begin, uint32_t end, ChunkList& chunks)
{
    // Nothing is indexed at or past 2^29.
    if (begin >= kMaxEnd)
        begin = kMaxEnd - 1;
    if (end > kMaxEnd)
        end = kMaxEnd;
    // An empty query still looks up the position at begin.
    if (end <= begin)
        end = begin + 1;
    int64_t floor = 0;
    if (!linear.empty()) {
        int64_t i = static_cast<int64_t>(begin >> kIndexMinShift) - baseWindow;
        // Positions before the first stored window use the first entry, and those past the end use
        // the last. With baseWindow 3, a begin in window 5 reads entry 2.
        i = std::clamp<int64_t>(i, 0, static_cast<int64_t>(linear.size()) - 1);
        floor = linear[i];
    }
    // The caller's list may already hold chunks, so only growth beyond this size counts as a hit.
    size_t first = chunks.size();
    forEachBinRange(begin, end, kIndexMinShift, kIndexLevels, [&](uint32_t lo, uint32_t hi) {
        for (auto it = bins.lower_bound(lo); it != bins.end() && it->first <= hi; ++it)
            for (const OffsetRange& c : it->second)
                if (c.second > floor) // nothing before the floor reaches begin
                    chunks.emplace_back(std::max(c.first, floor), c.second);
    });
    if (chunks.size() == first)
        return false;
    mergeChunks(chunks, 0);
    return true;
}

// Appends the index of the next shard, so shards must be added in file order: the shard's offsets
// are translated starting from the currentOffset reached so far, which then moves to the shard's
// translated end.
void Tabix::Index::addChunk(ContigIndex* shard, const OffsetMap& map)
{
    Index* s = static_cast<Index*>(shard);
    if (s->count == 0)
        return;
    OffsetTranslator tr(map, currentOffset, s->startOffset);
    count += s->count;
    // Both are window numbers one past the last stored window. Windows already here keep their
    // earlier offset, and gaps take the shard's first entry: with f = 5 and a shard of 3 entries
    // from window 7, n is 10, windows 5 to 7 get entry 0, and 8 and 9 get entries 1 and 2.
    int64_t n = static_cast<int64_t>(s->linear.size()) + s->baseWindow;
    int64_t f = static_cast<int64_t>(linear.size()) + baseWindow;
    for (int64_t i = f; i < n; i++)
        linear.push_back(tr(s->linear[std::max<int64_t>(i - s->baseWindow, 0)]));
    currentOffset = tr(s->currentOffset);
    for (const auto& kv : s->bins) {
        ChunkList& dst = bins[kv.first];
        for (const OffsetRange& c : kv.second)
            dst.emplace_back(tr(c.first), tr(c.second));
    }
    lastBin = bins.empty() ? bins.end() : std::prev(bins.end());
    if (s->lastBegin > lastBegin)
        lastBegin = s->lastBegin;
}

void Tabix::Index::setOffsetFloor(int64_t n, int64_t floor)
{
    count = countAfterFloor(n, floor);
    // The entries never decrease, so the first one at or above the floor ends the loop.
    for (int64_t& e : linear) {
        if (e >= floor)
            break;
        e = floor;
    }
    for (auto& kv : bins) {
        ChunkList& l = kv.second;
        // Chunks that end at or before the floor go, and one that straddles it is cut. With a
        // floor of 100, the chunks 20-60, 80-150 and 150-200 become 100-150 and 150-200.
        auto keep = std::find_if(l.begin(), l.end(), [&](const OffsetRange& c) { return c.second > floor; });
        l.erase(l.begin(), keep);
        if (!l.empty() && l.front().first < floor)
            l.front().first = floor;
    }
    startOffset = floor;
}

// Moves the chunks of a bin into its parent when they span less than distance in the file, which
// leaves fewer bins at the price of queries reading a little more. A distance of 0 leaves the
// index exact.
void Tabix::compressBins(Index* ci, int64_t distance, bool compressedOffsets)
{
    if (distance == 0 || ci->bins.size() < 2)
        return;
    // A BGZF offset holds the compressed block's address above its low 16 bits, so the shift makes
    // the span count compressed bytes. Blocks at 100000 and 150000 are 50000 apart, which is below
    // 65536, and the bin moves up.
    int shift = compressedOffsets ? 16 : 0;
    bool changed = false;
    // Deepest level first, so that what moves up can move on.
    for (int level = kIndexLevels; level > 0; --level) {
        const uint32_t last = binFirst(level + 1) - 1;
        auto it = ci->bins.lower_bound(binFirst(level));
        while (it != ci->bins.end() && it->first <= last) {
            ChunkList& l = it->second;
            if (l.empty()) {
                it = ci->bins.erase(it);
                changed = true;
                continue;
            }
            if ((l.back().second >> shift) - (l.front().first >> shift) < distance) {
                // Adding the parent to the map leaves the iterator and the list reference valid.
                // The parent belongs to the next level up, so this pass does not meet it but the
                // next one does.
                ChunkList& parent = ci->bins[binParent(it->first)];
                parent.insert(parent.end(), l.begin(), l.end());
                mergeChunks(parent, shift);
                it = ci->bins.erase(it);
                changed = true;
                continue;
            }
            ++it;
        }
    }
    if (changed)
        for (auto& kv : ci->bins)
            kv.second.shrink_to_fit();
    // The bin it pointed to may have been erased.
    ci->lastBin = ci->bins.empty() ? ci->bins.end() : std::prev(ci->bins.end());
}

Tabix::Tabix(const Param& param) : GenomeIndex(param), compressDistance(param.exact ? 0 : 65536) {}

Tabix::~Tabix()
{
    delete reader_;
}

// The copy gets the contigs, the header and the compression distance, which Param() alone would
// not carry over; the index entries and the lazy reader stay behind.
GenomeIndex* Tabix::clone()
{
    Tabix* t = new Tabix(Param());
    t->setContigs(contigs_);
    std::copy(std::begin(header), std::end(header), t->header);
    t->compressDistance = compressDistance;
    return t;
}

GenomeIndex::ContigIndex* Tabix::newContigIndex(const char* name)
{
    return new Index(name);
}

// Reads one contig's bins and linear table, and leaves the stream at the next contig. The offsets
// are widened by min and max and the count is added to, so the caller has to prepare these fields
// first. The lists grow as data arrives, so a false count in the file ends in a failed read, not a
// huge allocation.
bool Tabix::readContigData(IOHandle* in, Index* ci)
{
    int32_t nBin;
    if (!readLE(in, nBin) || nBin < 0)
        return false;
    for (int32_t b = 0; b < nBin; b++) {
        uint32_t bin;
        int32_t nChunk;
        if (!readLE(in, bin) || !readLE(in, nChunk) || nChunk < 0)
            return false;
        ChunkList l;
        for (int32_t c = 0; c < nChunk; c++) {
            uint64_t cb, ce;
            if (!readLE(in, cb) || !readLE(in, ce))
                return false;
            l.emplace_back(static_cast<int64_t>(cb), static_cast<int64_t>(ce));
        }
        // Bins from the pseudo-bin up are stored but do not describe record ranges, so they are
        // left out of the offsets and the count. The count sums chunks here, as the file does not
        // give records per bin.
        if (bin < pseudoBin(kIndexLevels) && !l.empty()) {
            ci->startOffset = std::min(ci->startOffset, l.front().first);
            ci->currentOffset = std::max(ci->currentOffset, l.back().second);
            ci->count += nChunk;
        }
        ci->bins[bin] = std::move(l);
    }
    int32_t nIntv;
    if (!readLE(in, nIntv) || nIntv < 0)
        return false;
    ci->linear.clear();
    for (int32_t i = 0; i < nIntv; i++) {
        uint64_t v;
        if (!readLE(in, v))
            return false;
        ci->linear.push_back(static_cast<int64_t>(v));
    }
    // In the file the linear table starts at window 0.
    ci->baseWindow = 0;
    ci->lastBin = ci->bins.end();
    return true;
}

bool Tabix::load(const std::string& dataPath)
{
    std::string file = dataPath + ".tbi";
    IOHandle* raw = openIOHandle(file.c_str(), "r");
    if (!raw) {
        ERRMSG_PRINT(stderr, "Failed to open tabix file %s: %s\n", file.c_str(),
                strerror(errno));
        return false;
    }
    // An index file of up to 16384 bytes is kept in memory whole.
    if (lazy && raw->size() <= 16384)
        lazy = false;
    IOHandle* in = new BGZFHandle(raw, -1);
    bool ok = false;
    do {
        char magic[4];
        if (readFully(in, magic, 4) != 4 || memcmp(magic, "TBI\1", 4) != 0) {
            ERRMSG_PRINT(stderr, "File %s is not a tabix file\n", file.c_str());
            break;
        }
        memcpy(&header[0], magic, 4);
        bool hdr = true;
        for (int i = 1; i < 9 && hdr; i++)
            hdr = readLE(in, header[i]);
        if (!hdr) {
            ERRMSG_PRINT(stderr, "Failed to load header from tabix file %s: %s\n",
                    file.c_str(), reason(in));
            break;
        }
        // Names: read what the file holds, never trusting l_nm for an allocation.
        std::string names;
        bool namesOk = header[1] >= 0 && header[8] >= 0;
        for (int64_t left = namesOk ? header[8] : 0; left > 0 && namesOk;) {
            char buf[65536];
            int64_t want = std::min<int64_t>(left, sizeof buf);
            if (readFully(in, buf, want) != want)
                namesOk = false;
            else
                names.append(buf, want);
            left -= want;
        }
        std::vector<Index*> order;
        if (namesOk) {
            size_t p = 0;
            while (p < names.size()) {
                size_t z = names.find('\0', p);
                if (z == std::string::npos) {
                    namesOk = false;
                    break;
                }
                Index* ci = new Index(names.substr(p, z - p));
                // Extreme values, so that the first chunk read replaces both.
                ci->startOffset = std::numeric_limits<int64_t>::max();
                ci->currentOffset = 0;
                if (contigMap_.count(ci->name) && contigMap_[ci->name]) {
                    // A name listed twice cannot be told apart by readers.
                    delete ci;
                    namesOk = false;
                    break;
                }
                registerContigIndex(ci);
                order.push_back(ci);
                p = z + 1;
            }
            // The tables follow in the order of the names without naming their contig, so a wrong
            // number of names would pair them wrongly.
            if (static_cast<int64_t>(order.size()) != header[1])
                namesOk = false;
        }
        for (size_t i = 0; i < order.size() && namesOk; i++) {
            // Noted before the tables are read; a lazy reload seeks back to it.
            order[i]->dataOffset = in->seek(0, SEEK_CUR);
            namesOk = readContigData(in, order[i]);
        }
        if (!namesOk) {
            ERRMSG_PRINT(stderr, "Failed to load indices from tabix file %s: %s\n",
                    file.c_str(), reason(in));
            break;
        }
        total_ = 0;
        for (Index* ci : order) {
            total_ += ci->count;
            // Even a lazy load has read everything once by now, for the counts and positions. The
            // tables are dropped here, and a baseWindow of -1 marks them as not loaded.
            if (lazy) {
                ci->bins.clear();
                ci->linear.clear();
                ci->lastBin = ci->bins.end();
                ci->baseWindow = -1;
            }
        }
        // The trailer is optional: a file that ends here without an error is accepted.
        uint64_t trailer = 0;
        if (readLE(in, trailer))
            nNoCoor = trailer;
        else if (in->error()) {
            ERRMSG_PRINT(stderr, "Failed to load trailer from tabix file %s: %s\n",
                    file.c_str(), in->strerror());
            break;
        }
        if (lazy) {
            // Reloads need a handle of their own, as the one used here is deleted at the end.
            IOHandle* again = openIOHandle(file.c_str(), "r");
            if (!again) {
                ERRMSG_PRINT(stderr, "Failed to open tabix file %s: %s\n", file.c_str(),
                        strerror(errno));
                break;
            }
            delete reader_;
            reader_ = new BGZFHandle(again, -1);
            indexPath_ = file;
        }
        ok = true;
    } while (false);
    delete in;
    return ok;
}

GenomeIndex::ContigIndex* Tabix::getContigIndex(const char* name)
{
    ContigIndex* c = GenomeIndex::getContigIndex(name);
    if (!c || !lazy)
        return c;
    Index* ci = static_cast<Index*>(c);
    std::lock_guard<std::mutex> guard(lock_);
    // The first user loads the tables and later ones share them. The count is reset because
    // readContigData() adds to it.
    if (ci->refcnt++ == 0 && ci->baseWindow < 0) {
        ci->count = 0;
        ci->baseWindow = 0;
        if (!reader_ || reader_->seek(ci->dataOffset, SEEK_SET) < 0 || !readContigData(reader_, ci)) {
            // Undoes the claim, so that a later call tries again and the destructor's check on
            // refcnt holds.
            ci->refcnt--;
            ci->bins.clear();
            ci->linear.clear();
            ci->lastBin = ci->bins.end();
            ci->baseWindow = -1;
            throw RuntimeError(ERRMSG_FORMAT("Failed to reload index for %s from file %s, %s\n",
                                             ci->name.c_str(), indexPath_.c_str(),
                                             reason(reader_)));
        }
        if (coarse)
            compressBins(ci, 262144, true);
    }
    return ci;
}

// For a lazy index, each successful getContigIndex() needs one call here. The last one frees the
// tables but leaves dataOffset, from which they can be read again.
void Tabix::releaseContigIndex(ContigIndex* c)
{
    if (!lazy || !c)
        return;
    Index* ci = static_cast<Index*>(c);
    std::lock_guard<std::mutex> guard(lock_);
    if (--ci->refcnt == 0) {
        ci->bins.clear();
        ci->linear.clear();
        ci->linear.shrink_to_fit();
        ci->lastBin = ci->bins.end();
        ci->baseWindow = -1;
    }
}

bool Tabix::save(const std::string& dataPath)
{
    std::string file = saveFile(dataPath, ".tbi");
    IOHandle* raw = openIOHandle(file.c_str(), saveFile_.empty() ? "w" : "wn");
    if (!raw) {
        ERRMSG_PRINT(stderr, "Failed to create tabix file %s: %s\n", file.c_str(),
                strerror(errno));
        return false;
    }
    IOHandle* out = new BGZFHandle(raw, -1);

    // A format set explicitly wins over the extension of the data path; a name that matches no
    // preset gives zeros for the columns.
    const Preset* p = findPreset(format.empty() ? presetFromPath(dataPath) : format);
    static const Preset kNone = {"", 0, 0, 0, 0, 0};
    if (!p)
        p = &kNone;
    // Only contigs that have an index are written, in contig order. The names' total length
    // includes a terminator for each: chr1 and chr2 make 10.
    std::vector<Index*> order;
    int64_t lnm = 0;
    for (const Contig& c : contigs_) {
        auto it = contigMap_.find(c.name);
        if (it != contigMap_.end() && it->second) {
            order.push_back(static_cast<Index*>(it->second));
            lnm += it->first.size() + 1;
        }
    }
    memcpy(&header[0], "TBI\1", 4);
    header[1] = static_cast<int32_t>(order.size());
    header[2] = p->format;
    header[3] = p->colSeq;
    header[4] = p->colBeg;
    header[5] = p->colEnd;
    header[6] = p->meta;
    header[7] = 0;
    header[8] = static_cast<int32_t>(lnm);

    // Whether the offsets are BGZF ones follows from the data file's name. The bins are merged in
    // place, so the index in memory becomes coarser too.
    bool gz = hasGzExtension(dataPath);
    for (Index* ci : order)
        compressBins(ci, compressDistance, gz);

    bool ok = false;
    LEBuffer buf;
    do {
        buf.put(header[0]);
        for (int i = 1; i < 9; i++)
            buf.put(header[i]);
        for (Index* ci : order)
            buf.append(ci->name.c_str(), ci->name.size() + 1);
        if (!buf.flushTo(out)) {
            ERRMSG_PRINT(stderr, "Failed to save header to tabix file %s: %s\n",
                    file.c_str(), reason(out));
            break;
        }
        bool idxOk = true;
        for (size_t k = 0; k < order.size() && idxOk; k++) {
            Index* ci = order[k];
            buf.put(static_cast<int32_t>(ci->bins.size()));
            for (const auto& kv : ci->bins) {
                buf.put(kv.first);
                buf.put(static_cast<int32_t>(kv.second.size()));
                for (const OffsetRange& c : kv.second) {
                    buf.put(static_cast<uint64_t>(c.first));
                    buf.put(static_cast<uint64_t>(c.second));
                }
                // Writing out past 1 MiB keeps the buffer small for contigs with many bins.
                if (buf.size() > (1 << 20) && !buf.flushTo(out))
                    idxOk = false;
            }
            // The file's table has to start at window 0, so the windows before baseWindow are
            // filled with the first entry: a base of 3 and two entries give five values, from
            // entries 0, 0, 0, 0 and 1.
            int64_t base = ci->linear.empty() ? 0 : ci->baseWindow;
            int64_t nIntv = static_cast<int64_t>(ci->linear.size()) + base;
            buf.put(static_cast<int32_t>(nIntv));
            for (int64_t i = 0; i < nIntv; i++)
                buf.put(static_cast<uint64_t>(ci->linear[std::max<int64_t>(i - base, 0)]));
            if (!buf.flushTo(out))
                idxOk = false;
        }
        if (!idxOk) {
            ERRMSG_PRINT(stderr, "Failed to save indices to tabix file %s: %s\n",
                    file.c_str(), reason(out));
            break;
        }
        buf.put(nNoCoor);
        if (!buf.flushTo(out)) {
            ERRMSG_PRINT(stderr, "Failed to save trailer to tabix file %s: %s\n",
                    file.c_str(), reason(out));
            break;
        }
        ok = true;
    } while (false);
    // Closing can still fail on buffered data, so success is settled only here; after an earlier
    // failure no second message is printed.
    if (out->close() < 0 && ok) {
        ERRMSG_PRINT(stderr, "Failed to write to file %s: %s\n", file.c_str(),
                reason(out));
        ok = false;
    }
    delete out;
    return ok;
}
