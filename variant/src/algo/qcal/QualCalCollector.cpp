/*
 * Counts observations and errors of bases per read group, reported quality, context and cycle, for
 * mismatches, insertions and deletions. processReads takes each read through readLayout,
 * maskKnownSites, dropSoftClips and countRead. A read without errors is counted at once by
 * countBases, while one with errors waits in pending_ until flushPending has run BAQ on the batch
 * and spread its errors. Scratch buffers and the batch belong to the collector, so one collector
 * serves one thread at a time. Groups and the cycle limit must be settled before counting, because
 * they fix the size and layout of the count arrays.
 */
#include "algo/qcal/QualCalCollector.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "algo/qcal/AlignQualBase.h"
#include "algo/qcal/ReadQualCal.h"
#include "base/log10_tables.h"
#include "readdata/BamHeader.h"
#include "readdata/Read.h"

namespace {

// Has none of the clamping of errorUnits, so the argument must be finite, not negative and small
// enough for 64 bits. Means of 0/1 flags and their sums over one read are.
uint64_t units(double errors)
{
    return static_cast<uint64_t>(std::nearbyint(errors * QCalDataUnit::kErrorUnit));
}

} // namespace

// ---------------------------------------------------------------- set-up

QualCalCollector::QualCalCollector()
{
    setUp();
}

// Makes an empty collector for the same groups. The key index and platform cache are not copied,
// so getRGId has to be asked of the source. The group order is kept, which lets foldArrays match
// arrays by index.
QualCalCollector::QualCalCollector(const QualCalCollector& source)
{
    setUp();
    setCycleLimit(source.args.maximum_cycle_value);
    groups = source.groups;
    groupMembers = source.groupMembers;
    counts.resize(groups.size());
}

QualCalCollector::~QualCalCollector() {}

// Prepares what depends on the arguments: the emission table for BAQ, the cycle keys and the cell
// layout.
void QualCalCollector::setUp()
{
    for (int q = 0; q < kQualities; ++q) {
        // Qualities below minBaqQuality are treated as that quality, which keeps the error
        // probability away from 1.
        const double e = pow10_d(-std::max(q, minBaqQuality) / 10.0);
        // Two entries per quality: a third of the error probability, then the probability of no
        // error. Above the floor, quality 30 gives about 0.00033 and 0.999.
        emission[2 * q] = e * 0.33333333333;
        emission[2 * q + 1] = 1.0 - e;
    }
    cycleMin = -args.maximum_cycle_value;
    cycleMax = args.maximum_cycle_value;
    cycleKeyTables = ReadQualCal::makeCycleTables(args.maximum_cycle_value, cycleMin, cycleMax);
    recomputeSizes();
}

// Lays out a group as three sections, one per event. Each holds one cell for the whole group, then
// one per quality, then quality by context, then quality by cycle. Insertions and deletions share
// one size. countEvent computes its indices from the same order, so the two must change together.
void QualCalCollector::recomputeSizes()
{
    contextCellsM = kQualities * contextSlots(0);
    contextCellsID = kQualities * contextSlots(1);
    cycleCells = kQualities * cycleSlots();
    sectionSize[0] = 1 + kQualities + contextCellsM + cycleCells;
    sectionSize[1] = sectionSize[2] = 1 + kQualities + contextCellsID + cycleCells;
    cellsPerGroup = sectionSize[0] + sectionSize[1] + sectionSize[2];
}

// Count arrays that already exist are not resized, so the limit may change only while there are
// none.
void QualCalCollector::setCycleLimit(int32_t v)
{
    if (v == args.maximum_cycle_value)
        return;
    // The key tables and cell sizes are derived from the limit and have to be rebuilt with it.
    args.maximum_cycle_value = v;
    cycleMin = -v;
    cycleMax = v;
    cycleKeyTables = ReadQualCal::makeCycleTables(v, cycleMin, cycleMax);
    recomputeSizes();
}

// ---------------------------------------------------------------- read groups

std::string QualCalCollector::makeReadGroupKey(const char* id, const char* pu)
{
    return pu ? std::string(kKeyPrefixPU) + pu : std::string(kKeyPrefixRG) + id;
}

// Gives -1 for a platform that is not recalibrated. Supported names are remembered in
// platformCache, which lets getRGId stay const and print no second warning.
int QualCalCollector::checkPlatform(const char* pl)
{
    if (!pl)
        return -1;
    const int platform = ReadQualCal::platformIndex(pl);
    if (platform == 1 || platform < 0) {
        std::fprintf(stderr, "Warning: Unsupported platform: %s, no recalibration will be performed. \n",
                     pl);
        return -1;
    }
    platformCache[pl] = platform;
    return platform;
}

// The index in groups, in counts and in keyIndex is the same number, so the three grow together
// here. A key seen before keeps its first entry and platform.
void QualCalCollector::addKey(const std::string& key, int32_t platform)
{
    if (keyIndex.count(key))
        return;
    keyIndex[key] = static_cast<int32_t>(groups.size());
    groups.push_back(Group{platform, key});
    counts.emplace_back();
}

// Read groups with the same platform unit get the same key and are counted together. A group whose
// platform is not supported is still added, with platform -1, and processReads passes over its
// reads.
void QualCalCollector::registerRGId(const char* id, const char* pu, const char* pl)
{
    const int platform = checkPlatform(pl);
    std::string key;
    if (platform == 2) {
        key = id; // PACBIO read groups stay apart
    } else {
        key = makeReadGroupKey(id, pu);
        // Recorded even if the key exists already, so the list names each read group that shares
        // it.
        groupMembers[key].push_back(id);
    }
    addKey(key, platform);
}

// Has to build the key exactly as registerRGId did, including the bare ID for platform 2. Returns
// -1 when no such key was registered.
int QualCalCollector::getRGId(const char* id, const char* pu, const char* pl) const
{
    int platform = -1;
    if (pl) {
        auto it = platformCache.find(pl);
        if (it != platformCache.end())
            platform = it->second;
    }
    auto it = keyIndex.find(platform == 2 ? std::string(id) : makeReadGroupKey(id, pu));
    return it == keyIndex.end() ? -1 : it->second;
}

// ---------------------------------------------------------------- counting

QualCalCollector::ReadLayout QualCalCollector::readLayout(const Read* r, uint32_t contigLength,
                                                          Block* blocks) const
{
    // Works out which part of a read counts and which reference BAQ needs for it. It runs with
    // null blocks to measure and again with a list to fill, so entries are counted in both cases.
    // Positions beyond the adaptor boundary are cut by narrowing the span given to the block
    // iterator.
    ReadLayout lay;
    lay.effectiveLength = r->len;
    const uint32_t p = r->pos, pEnd = r->end;
    uint32_t spanStart = p, spanEnd = pEnd;
    // Adaptor boundary of a pair on opposite strands: the bases beyond the
    // mate's start (reverse read) or the fragment's end (forward read).
    const uint16_t f = r->flag;
    // The mask 0xd with value 1 asks for a paired read with both itself and its mate mapped; the
    // rest of the test asks for opposite strands.
    if (r->isize != 0 && (f & 0xd) == 1 && !(f & BAM_FREVERSE) != !(f & BAM_FMREVERSE)) {
        if (f & BAM_FREVERSE) {
            if (static_cast<int64_t>(pEnd) > static_cast<int64_t>(r->mpos) + 1)
                spanStart = std::max(spanStart, r->mpos);
        } else if (static_cast<int64_t>(r->mpos) + r->isize >= static_cast<int64_t>(p)) {
            // A forward read at 1000 to 1100 with insert size 80 is cut at 1080.
            const int64_t fragmentEnd = static_cast<int64_t>(p) + std::llabs(static_cast<long long>(r->isize));
            spanEnd = static_cast<uint32_t>(std::min<int64_t>(spanEnd, fragmentEnd));
        }
    }

    BlockIter it;
    Read::initBlockIter(r, &it, spanStart, spanEnd, BLOCK_ALIGNED | BLOCK_INSERTION | BLOCK_DELETION);
    int32_t n = 0;
    Block firstEntry{0, 0}, lastEntry{0, 0};
    // The first and last entries are kept aside because the measuring pass has no list to look
    // them up in.
    auto push = [&](int32_t kind, int32_t length) {
        if (blocks)
            blocks[n] = Block{kind, length};
        if (n == 0)
            firstEntry = Block{kind, length};
        lastEntry = Block{kind, length};
        ++n;
    };
    bool first = true;
    uint32_t prevEnd = 0, lastReadEnd = 0;
    while (Read::nextBlock(r, &it)) {
        const int32_t kind = static_cast<int32_t>(it.kind);
        const int32_t length = static_cast<int32_t>(kind == BLOCK_INSERTION ? it.qend - it.qbeg
                                                                          : it.rend - it.rbeg);
        // Read bases before the first block were either cut off by the span or soft clipped. A
        // block starting after the read's own position shows the cut. Cut bases leave the
        // effective length; clipped ones stay in it as an entry that dropSoftClips removes later.
        if (first) {
            if (it.qbeg > 0) {
                if (p < it.rbeg) { // the span start cut into the read
                    lay.leadingCut = static_cast<int32_t>(it.qbeg);
                    lay.effectiveLength -= lay.leadingCut;
                } else {
                    push(SOFT_CLIP, static_cast<int32_t>(it.qbeg));
                }
                lay.leadingTrim = true;
            }
            lay.alignedStart = it.rbeg;
            // Reference skipped between two blocks makes the read unusable, but the walk goes on
            // so that the layout is still complete.
            first = false;
        } else if (it.rbeg > prevEnd) {
            push(GAP, static_cast<int32_t>(it.rbeg - prevEnd));
            lay.skip = true;
        }
        push(kind, length);
        prevEnd = it.rend;
        lay.alignedEnd = it.rend;
        lastReadEnd = it.qend;
    }
    // Gives an empty BAQ window at the read's start, kept inside the contig.
    if (first) { // nothing aligned in the span
        lay.skip = true;
        lay.alignedStart = lay.alignedEnd = p;
        lay.baqStart = lay.baqEnd = std::min(p, contigLength);
        return lay;
    }
    // With 100 bases and the last block ending at base 90, 10 are uncovered.
    const int32_t uncovered = r->len - static_cast<int32_t>(lastReadEnd);
    if (uncovered > 0) {
        if (lay.alignedEnd < pEnd) { // the span end cut into the read
            lay.effectiveLength -= uncovered;
            // A deletion or gap left at the cut has no read base after it, so it is taken off and
            // the aligned end moves back by its length.
            if (lastEntry.kind == BLOCK_DELETION || lastEntry.kind == GAP) {
                --n;
                lay.alignedEnd -= static_cast<uint32_t>(lastEntry.length);
                // Without a list the previous entry is unknown. That does no harm: lastEntry is
                // read again just for trailingInsert, which trailingTrim forces to 0.
                lastEntry = n > 0 && blocks ? blocks[n - 1] : Block{0, 0};
            }
        } else {
            push(SOFT_CLIP, uncovered);
        }
        lay.trailingTrim = true;
    }
    lay.blocks = n;
    lay.leadingSoftClip = firstEntry.kind == SOFT_CLIP;
    // Only the filling pass steps over a leading deletion or gap. The measuring pass keeps the
    // earlier start, so the window it reports is at least as wide as the one used for counting.
    if (blocks && (firstEntry.kind == BLOCK_DELETION || firstEntry.kind == GAP)) {
        lay.leadingDGap = 1;
        lay.alignedStart += static_cast<uint32_t>(firstEntry.length);
    }
    // An insertion at either end has no reference of its own, so the BAQ window grows by its
    // length on that side. It is left out when that end was trimmed.
    const int32_t leadI = !lay.leadingTrim && firstEntry.kind == BLOCK_INSERTION ? firstEntry.length : 0;
    lay.trailingInsert =
        !lay.trailingTrim && lastEntry.kind == BLOCK_INSERTION ? lastEntry.length : 0;
    const int64_t ws = static_cast<int64_t>(lay.alignedStart) - kBaqHalfBand - leadI;
    const int64_t we = static_cast<int64_t>(lay.alignedEnd) + kBaqHalfBand + lay.trailingInsert;
    // Computed in 64 bits first, since a read near the contig start would give a negative
    // position.
    lay.baqStart = static_cast<uint32_t>(std::max<int64_t>(0, ws));
    lay.baqEnd = static_cast<uint32_t>(std::min<int64_t>(contigLength, we));
    return lay;
}

namespace {

// Walks the blocks to the read offset of a reference offset (both from the
// aligned start); the walk state carries over between the two lookups of
// one interval.
struct OffsetWalk {
    // The block reached so far, with the read and reference offsets at which it begins.
    int32_t index = 0;
    int64_t read = 0;
    int64_t ref = 0;
};

// Over blocks of 10 aligned, 2 inserted and 10 aligned bases, reference offset 12 gives read
// offset 14. The walk stops inside a block without stepping past it, so a second lookup may land
// in the same block but must not ask for a smaller target.
int64_t refToReadOffset(int64_t target, OffsetWalk& w, const QualCalCollector::Block* blocks,
                        int32_t count)
{
    // A target before the aligned start means its first base, and a leading insertion begins at
    // read offset 0.
    if (target < 0) {
        if (count > 0 && blocks[0].kind == BLOCK_INSERTION)
            return 0;
        target = 0;
    }
    for (; w.index < count; ++w.index) {
        const QualCalCollector::Block& b = blocks[w.index];
        switch (b.kind) {
        case BLOCK_ALIGNED:
        case QualCalCollector::SOFT_CLIP:
            if (target < w.ref + b.length)
                return w.read + (target - w.ref);
            w.read += b.length;
            w.ref += b.length;
            break;
        case BLOCK_INSERTION:
            w.read += b.length;
            break;
        case BLOCK_DELETION:
            if (target < w.ref + b.length)
                return w.read - 1; // the base before the deletion
            w.ref += b.length;
            break;
        default:
            std::fprintf(stderr, "Error: unrecognized CIGAR operator3 %d\n", b.kind);
            break;
        }
    }
    // The blocks ended before the target was reached.
    return 0;
}

} // namespace

// Marks the read bases that lie on known sites. Offsets count from the first base after a leading
// soft clip, because the caller leaves that entry out of the list; countRead uses the same origin.
void QualCalCollector::maskKnownSites(const int32_t* intervals, int count, uint32_t base,
                                      const Read* r, const ReadLayout& lay, const Block* blocks,
                                      int32_t blockCount)
{
    const size_t len = static_cast<size_t>(std::max(lay.effectiveLength, 0));
    if (mask_.size() < len)
        mask_.resize(len);
    std::fill(mask_.begin(), mask_.begin() + static_cast<ptrdiff_t>(len), 0);
    for (int i = 0; i < count; ++i) {
        const int64_t s = static_cast<int64_t>(base) + intervals[2 * i];
        const int64_t e = static_cast<int64_t>(base) + intervals[2 * i + 1];
        // Intervals and the read are half open, so those that merely touch do not overlap.
        if (s >= r->end || e <= r->pos || s >= lay.alignedEnd || e <= lay.alignedStart)
            continue;
        OffsetWalk w;
        int64_t from = 0;
        // A site that begins before the aligned part masks from the first base.
        if (s >= lay.alignedStart)
            from = std::max<int64_t>(0, refToReadOffset(s - lay.alignedStart, w, blocks, blockCount));
        int64_t to = static_cast<int64_t>(len);
        // Looks up the last base of the site and adds one. With an aligned start of 1000 and no
        // indels, [1003, 1005) gives from 3 and to 5, masking offsets 3 and 4. A site reaching
        // past the aligned end masks to the end of the read.
        if (e <= lay.alignedEnd)
            to = refToReadOffset(e - 1 - lay.alignedStart, w, blocks, blockCount) + 1;
        to = std::min<int64_t>(to, static_cast<int64_t>(len));
        for (int64_t k = from; k < to; ++k)
            mask_[static_cast<size_t>(k)] = 1;
    }
}

// Narrows the block list in place to the part between the soft clips. offset receives the bases
// dropped in front and length the bases that remain. Clips of 5 around 90 aligned bases give
// offset 5, length 90 and a single block.
void QualCalCollector::dropSoftClips(ReadLayout& lay, Block*& blocks, int32_t& blockCount,
                                     int32_t& offset, int32_t& length)
{
    offset = 0;
    length = lay.effectiveLength;
    int64_t readOffset = 0;
    bool aligned = false;
    for (int32_t i = 0; i < blockCount; ++i) {
        const Block& b = blocks[i];
        switch (b.kind) {
        case BLOCK_ALIGNED:
        case BLOCK_INSERTION:
            readOffset += b.length;
            aligned = true;
            break;
        case BLOCK_DELETION:
            aligned = true;
            break;
        case SOFT_CLIP:
            // No aligned block has been seen, so this clip leads: the list is moved past it and
            // the loop starts over, with i = -1 stepped to 0 by the loop.
            if (!aligned) {
                offset = b.length;
                lay.leadingTrim = true;
                blocks += i + 1;
                blockCount -= i + 1;
                i = -1;
                readOffset = 0;
                aligned = false;
                continue;
            }
            // A clip after aligned blocks ends the list, and the length is what was walked up to
            // here.
            blockCount = i;
            lay.trailingTrim = true;
            length = static_cast<int32_t>(readOffset);
            return;
        default:
            std::fprintf(stderr, "Error: unrecognized CIGAR operator0 %d\n", b.kind);
            break;
        }
    }
    length = lay.effectiveLength - offset;
}

// Counts the reads [first, last) of one window. A read is passed over if its group is unknown or
// unsupported, or if its layout does not fit the read or the reference at hand. Returns 1.
int QualCalCollector::processReads(uint32_t base, uint32_t, int64_t baseOffset, const char* ref,
                                   int64_t refLength, const int32_t* intervals, int intervalCount,
                                   Read* const* first, Read* const* last, int maxBlocks,
                                   uint32_t contigLength, const std::vector<int32_t>& rgMap)
{
    if (static_cast<int64_t>(blocks_.size()) < maxBlocks)
        blocks_.resize(static_cast<size_t>(maxBlocks));
    // The position of ref[0] on the contig.
    const int64_t refStart = static_cast<int64_t>(base) - baseOffset;
    for (Read* const* it = first; it != last; ++it) {
        Read* r = *it;
        const BAMRead* b = dynamic_cast<const BAMRead*>(r);
        const ReadGroup* rg = b ? b->rg : nullptr;
        if (!rg || rg->index < 0 || static_cast<size_t>(rg->index) >= rgMap.size())
            continue;
        const int group = rgMap[static_cast<size_t>(rg->index)];
        // Also keeps out read groups that the map marks with -1.
        if (group < 0 || static_cast<size_t>(group) >= groups.size() ||
            groups[static_cast<size_t>(group)].platform < 0)
            continue;
        // The screening pass sized the block list; a longer one would not fit.
        const ReadLayout screen = readLayout(r, contigLength, nullptr);
        if (screen.blocks > static_cast<int32_t>(blocks_.size()))
            blocks_.resize(static_cast<size_t>(screen.blocks));
        ReadLayout lay = readLayout(r, contigLength, blocks_.data());
        if (lay.skip || lay.effectiveLength <= 0)
            continue;
        // readLayout has already moved the aligned start past a leading deletion or gap, so its
        // entry must be skipped here too.
        Block* list = blocks_.data() + lay.leadingDGap;
        int32_t count = lay.blocks - lay.leadingDGap;
        // Must come before dropSoftClips, which changes the list and the count. Leaving out the
        // leading clip makes mask offset 0 the base that countRead later sees first.
        maskKnownSites(intervals, intervalCount, base, r, lay,
                       list + (lay.leadingSoftClip ? 1 : 0), count - (lay.leadingSoftClip ? 1 : 0));
        int32_t clip = 0, n = 0;
        dropSoftClips(lay, list, count, clip, n);
        // Bases cut off by the span and bases soft clipped both lie in front of the first counted
        // base.
        const int64_t from = static_cast<int64_t>(lay.leadingCut) + clip;
        if (n <= 0 || from + n > r->len)
            continue;
        // The BAQ window must lie inside the window's reference.
        const int64_t ws = static_cast<int64_t>(lay.baqStart) - refStart;
        const int64_t wl = static_cast<int64_t>(lay.baqEnd) - lay.baqStart;
        if (ws < 0 || wl < 0 || ws + wl > refLength)
            continue;
        // Insertion and deletion qualities may be absent; the null pointer is passed on and
        // countEvent then uses a fixed key.
        const char* bi = r->insQuals();
        const char* bd = r->delQuals();
        countRead(lay, ref + ws, static_cast<int32_t>(wl), list, count, contigLength, r->flag, n,
                  r->bases() + from, r->quals() + from, bi ? bi + from : nullptr,
                  bd ? bd + from : nullptr, group);
        if (pendingCount_ == kBaqBatch)
            flushPending();
    }
    // Queued reads point into the reads and the reference of this call, so none may be left for
    // the next one.
    flushPending();
    return 1;
}

// Runs BAQ over the queued reads in one go, then spreads and counts them one by one in the order
// they were queued.
void QualCalCollector::flushPending()
{
    if (!pendingCount_)
        return;
    jobs_.clear();
    for (size_t i = 0; i < pendingCount_; ++i) {
        PendingRead& p = pending_[i];
        const int32_t at = p.firstAligned;
        // Pointers are shifted to the first aligned base, so the results land at the read's own
        // offsets, where spreadErrors looks for them.
        jobs_.push_back(BaqJob{p.window, p.windowLength, p.read.bases + at, p.lastAligned - at,
                               p.read.quals + at, p.state.data() + at, p.baq.data() + at});
    }
    const size_t count = pendingCount_;
    // Reset before the work, so an error thrown from BAQ leaves no reads queued. The entries stay
    // in pending_ and their buffers are used again.
    pendingCount_ = 0;
    runBaq(jobs_.data(), jobs_.size());
    for (size_t i = 0; i < count; ++i) {
        PendingRead& p = pending_[i];
        const size_t len = static_cast<size_t>(p.read.n);
        for (int e = 0; e < 3; ++e)
            if (fractions_[e].size() < len)
                fractions_[e].resize(len);
        const int32_t* const flags[3] = {p.flags[0].data(), p.flags[1].data(), p.flags[2].data()};
        double* const out[3] = {fractions_[0].data(), fractions_[1].data(), fractions_[2].data()};
        if (spreadErrors(p.read.n, p.read.quals, p.blocks.data(), static_cast<int32_t>(p.blocks.size()),
                         p.alignedStartOffset, p.firstAligned, p.lastAligned, p.state.data(),
                         p.baq.data(), flags, out))
            continue;
        // A null pointer stands for an event the read does not have, and countEvent takes its
        // errors as 0.
        const double* const fractions[3] = {p.read.events[0] ? out[0] : nullptr,
                                            p.read.events[1] ? out[1] : nullptr,
                                            p.read.events[2] ? out[2] : nullptr};
        countBases(p.read, p.mask.data(), fractions);
    }
}

// Compares the read with the reference and flags at which base each mismatch, insertion or
// deletion counts. The outcome decides the route: no flag means countBases at once, otherwise the
// read joins the batch for BAQ.
void QualCalCollector::countRead(const ReadLayout& lay, const char* window, int32_t windowLength,
                                 const Block* blocks, int32_t blockCount, uint32_t contigLength,
                                 uint16_t flag, int32_t n, const char* bases, const uint8_t* quals,
                                 const char* bi, const char* bd, int group)
{
    const Group& g = groups[static_cast<size_t>(group)];
    if (g.platform < 0)
        return;
    const size_t len = static_cast<size_t>(n);
    for (int e = 0; e < 3; ++e) {
        if (flags_[e].size() < len)
            flags_[e].resize(len);
        std::fill(flags_[e].begin(), flags_[e].begin() + static_cast<ptrdiff_t>(len), 0);
    }
    if (mask_.size() < len)
        mask_.resize(len, 0);
    const AlignQualBase& t = AlignQualBase::tables();
    const bool reverse = flag & BAM_FREVERSE;
    // Where the aligned part begins inside the BAQ window.
    const int64_t refOffset = static_cast<int64_t>(lay.alignedStart) - lay.baqStart;
    int64_t readPos = 0, refPos = refOffset;
    int32_t firstAligned = -1, lastAligned = 0;
    bool events[3] = {false, false, false};
    for (int32_t i = 0; i < blockCount; ++i) {
        const Block& b = blocks[i];
        switch (b.kind) {
        case BLOCK_ALIGNED:
            if (firstAligned < 0)
                firstAligned = static_cast<int32_t>(readPos);
            for (int32_t j = 0; j < b.length; ++j) {
                const int64_t q = readPos + j, w = refPos + j;
                // Nothing outside the read or the window is compared.
                if (q >= n || w < 0 || w >= windowLength)
                    break;
                // Comparing codes rather than characters treats characters with the same code as
                // equal.
                if (t.baseCode[static_cast<uint8_t>(bases[q])] != t.baseCode[static_cast<uint8_t>(window[w])]) {
                    flags_[0][static_cast<size_t>(q)] = 1;
                    events[0] = true;
                }
            }
            readPos += b.length;
            refPos += b.length;
            lastAligned = static_cast<int32_t>(std::min<int64_t>(readPos, n));
            break;
        case BLOCK_INSERTION:
            if (firstAligned < 0)
                firstAligned = static_cast<int32_t>(readPos);
            // An insertion is charged to the base before it in sequencing order, which for a
            // reverse read is the base after it in the stored order. After 10 aligned bases, an
            // insertion of 2 flags base 9 on a forward read and base 12 on a reverse one.
            if (!reverse && readPos > 0 && readPos - 1 < n) {
                flags_[1][static_cast<size_t>(readPos - 1)] = 1;
                events[1] = true;
            } else if (reverse && readPos + b.length < n) {
                flags_[1][static_cast<size_t>(readPos + b.length)] = 1;
                events[1] = true;
            }
            readPos += b.length;
            lastAligned = static_cast<int32_t>(std::min<int64_t>(readPos, n));
            break;
        case BLOCK_DELETION: {
            // The same rule as for insertions, but a deletion takes no read bases, so the two
            // candidates are neighbours.
            const int64_t at = reverse ? readPos : readPos - 1;
            if (i > 0 && at >= 0 && at < n) {
                flags_[2][static_cast<size_t>(at)] = 1;
                events[2] = true;
            }
            refPos += b.length;
            break;
        }
        case SOFT_CLIP:
            readPos += b.length;
            break;
        default:
            std::fprintf(stderr, "Error: unrecognized CIGAR operator1 %d\n", b.kind);
            break;
        }
    }
    const ReadBases read{flag, n, bases, quals, bi, bd, group, {events[0], events[1], events[2]}};
    // BAQ would have only zeros to spread, so the read is counted now with no fractions.
    if (!events[0] && !events[1] && !events[2]) {
        const double* const none[3] = {nullptr, nullptr, nullptr};
        countBases(read, mask_.data(), none);
        return;
    }
    // Reads BAQ cannot place are not counted.
    const bool pastEnd =
        static_cast<int64_t>(contigLength) <
        static_cast<int64_t>(lay.alignedEnd) + kBaqHalfBand + lay.trailingInsert;
    // A read without aligned or inserted blocks ends up with length 0 here and is turned away just
    // below.
    firstAligned = std::max(firstAligned, 0);
    if (!baqCanPlace(lastAligned - firstAligned, pastEnd))
        return;
    // The read waits for its batch's BAQ with copies of its scratch.
    if (pending_.size() <= pendingCount_)
        pending_.resize(pendingCount_ + 1);
    // The mask, flags and blocks are copied because the next read overwrites them. Bases,
    // qualities and the window are still pointers into the caller's data.
    PendingRead& p = pending_[pendingCount_++];
    p.read = read;
    p.window = window;
    p.windowLength = windowLength;
    p.blocks.assign(blocks, blocks + blockCount);
    p.alignedStartOffset = static_cast<int32_t>(refOffset);
    p.firstAligned = firstAligned;
    p.lastAligned = lastAligned;
    p.mask.assign(mask_.begin(), mask_.begin() + static_cast<ptrdiff_t>(len));
    for (int e = 0; e < 3; ++e)
        p.flags[e].assign(flags_[e].begin(), flags_[e].begin() + static_cast<ptrdiff_t>(len));
    if (p.state.size() < len) {
        p.state.resize(len);
        p.baq.resize(len);
    }
}

// Works out context and cycle keys for the read once and then counts the three events with them.
// The mask is changed on the way: known sites, low qualities and unknown bases all become skip
// flags, shared by the three events.
void QualCalCollector::countBases(const ReadBases& read, uint8_t* mask,
                                  const double* const fractions[3])
{
    const Group& g = groups[static_cast<size_t>(read.group)];
    const int32_t n = read.n;
    const char* bases = read.bases;
    const uint8_t* quals = read.quals;
    const size_t len = static_cast<size_t>(n);
    const AlignQualBase& t = AlignQualBase::tables();
    const bool reverse = read.flag & BAM_FREVERSE;
    QCalCountArray& cells = counts[static_cast<size_t>(read.group)];
    // Memory for a group is taken when its first read is counted, so groups without reads cost
    // none.
    if (!cells)
        cells = QCalCountArray(static_cast<size_t>(cellsPerGroup));

    if (cyclesM_.size() < len) {
        cyclesM_.resize(len);
        cyclesID_.resize(len);
        contextsM_.resize(len);
        contextsID_.resize(len);
    }
    const bool second = (read.flag & BAM_FPAIRED) && (read.flag & BAM_FREAD2);
    ReadQualCal::computeCycles(bases, n, g.platform, second, reverse, args.maximum_cycle_value,
                               cycleMin, cycleMax, cycleKeyTables.data(), cyclesM_.data(),
                               cyclesID_.data());
    // Skip flags over the known-site mask.
    for (size_t i = 0; i < len; ++i)
        mask[i] = mask[i] || quals[i] < minCountedQuality ||
                  t.baseCode[static_cast<uint8_t>(bases[i])] == AlignQualBase::kUnknownBase;
    int32_t tailFirst, tailCount;
    ReadQualCal::tailRange(quals, n, args.context_tail_quality, tailFirst, tailCount);
    ReadQualCal::computeContexts(bases, n, args.mismatches_context_size, tailFirst, tailCount,
                                 reverse, contextsM_.data());
    // Insertions and deletions use the same context length and so share one set of keys.
    ReadQualCal::computeContexts(bases, n, args.indels_context_size, tailFirst, tailCount, reverse,
                                 contextsID_.data());
    countEvent(0, quals, false, n, contextsM_.data(), cyclesM_.data(), fractions[0], mask, cells);
    countEvent(1, reinterpret_cast<const uint8_t*>(read.bi), true, n, contextsID_.data(),
               cyclesID_.data(), fractions[1], mask, cells);
    countEvent(2, reinterpret_cast<const uint8_t*>(read.bd), true, n, contextsID_.data(),
               cyclesID_.data(), fractions[2], mask, cells);
}

// Adds the unmasked bases of one event to its section of the group's cells. Each base goes into
// its quality, context and cycle cells at once, while the cell of the whole group is updated after
// the loop. A null errors pointer means no errors.
void QualCalCollector::countEvent(int event, const uint8_t* keys, bool keyText, int32_t n,
                                  const int32_t* contexts, const int32_t* cycles,
                                  const double* errors, const uint8_t* mask,
                                  QCalCountArray& cells)
{
    const size_t ctxSlots = static_cast<size_t>(contextSlots(event));
    const size_t cycSlots = static_cast<size_t>(cycleSlots());
    const size_t section = static_cast<size_t>(sectionOffset(event));
    // With q = 30 the quality cell is section + 31, because the cell of the whole group comes
    // first.
    const size_t quality = section + 1;
    const size_t context = quality + kQualities;
    const size_t cycle = context + kQualities * ctxSlots;
    int64_t observed = 0;
    double errorSum = 0;
    for (int32_t i = 0; i < n; ++i) {
        if (mask[i])
            continue;
        const double err = errors ? errors[i] : 0.0;
        ++observed;
        errorSum += err;
        // An indel key is the character as stored, without 33 taken off, so it indexes the quality
        // cells directly.
        const int q = keys ? keys[i] : kMissingIndelKey;
        // A BI / BD character below '!' is no quality: read-group cell only.
        if (q >= kQualities || (keyText && q < 33))
            continue;
        const uint64_t u = err != 0.0 ? units(err) : 0;
        const size_t at[3] = {quality + static_cast<size_t>(q),
                              context + static_cast<size_t>(q) * ctxSlots + static_cast<size_t>(contexts[i]),
                              cycle + static_cast<size_t>(q) * cycSlots + static_cast<size_t>(cycles[i])};
        for (size_t k : at) {
            // Writing through the index operator also marks the block as used; without that mark
            // the counts would be lost when arrays are folded.
            QCalCount& c = cells[k];
            ++c.observations;
            c.errors += u;
        }
    }
    cells[section].observations += observed;
    // The sum is rounded once rather than base by base, so it can differ slightly from the total
    // of the quality cells. Three errors of 1/3 add 16777216 units here, but 5592405 each,
    // 16777215 together, there.
    cells[section].errors += units(errorSum);
}

// Leaves the other collector without counts, so absorbing it twice adds nothing the second time.
void QualCalCollector::absorb(QualCalCollector& other)
{
    foldArrays(other.counts);
}

// Groups are matched by index, so both sides must have registered them in the same order and with
// the same cycle limit.
void QualCalCollector::foldArrays(ArraySet& from)
{
    const size_t n = std::min(counts.size(), from.size());
    for (size_t i = 0; i < n; ++i) {
        QCalCountArray& theirs = from[i];
        if (!theirs)
            continue;
        // With nothing counted here yet the array is taken over whole, which saves a copy and a
        // second allocation.
        if (!counts[i]) {
            counts[i] = std::move(theirs);
            continue;
        }
        counts[i].add(theirs);
        // Frees each source array as soon as it is added, so memory falls while the threads are
        // folded.
        theirs.reset();
    }
}
