#include "readdata/ReadCache.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <new>
#include <typeinfo>

#include "base/Exception.h"
#include "base/coop.h"
#include "base/env_knobs.h"
#include "base/errmsg.h"
#include "readdata/BAMImpl.h"
#include "readdata/BGZFHandle.h"
#include "readdata/BamHeader.h"
#include "readdata/ReadFilter.h"
#include "readdata/bam_record.h"
#include "readdata/Read.h"

namespace {

// Tuning read once at start-up.
struct Tuning {
    uint32_t minFillSize;
    uint32_t minSkipDist;
    Tuning()
        : minFillSize(fromEnv(EnvKnob::MinFillSize, 0)),
          minSkipDist(fromEnv(EnvKnob::MinSkipDist, 8192))
    {
    }
    static uint32_t fromEnv(EnvKnob knob, int dflt)
    {
        return static_cast<uint32_t>(std::max(envKnobInt(knob, dflt), 0));
    }
};
const Tuning kTuning;

// Blocks inflated ahead of a walker's reading: enough that one idle thread
// keeps ahead of a reader that spends as long on a block's records as on
// inflating it, at 1 MB a stream. A walker over many inputs reads each
// that much slower: they share a budget, so that a hundred inputs on 64
// threads do not hold 6 GB of blocks.
constexpr int kReadAheadBlocks = 8;
constexpr int kReadAheadBudget = 32;

// Spare reads kept for reuse, by the size of their buffers.
constexpr int64_t kMaxSpareBytes = int64_t{64} << 20;
// Address range for the reads of one unmapped batch beyond the spares
// (100,000 short reads take about a third of it); the rest go to the heap.
constexpr size_t kBatchSlabBytes = size_t{128} << 20;

uint32_t recordEnd(const bam1_t* b)
{
    if (b->end)
        return static_cast<uint32_t>(b->end);
    return static_cast<uint32_t>(bam1_calc_end(b));
}

} // namespace

ReadCache::ReadCache(const std::vector<BAMHandle*>& inputs,
                     std::vector<ReadHeaderModifier*> modifiers)
    : modifiers_(std::move(modifiers))
{
    try {
        header_ = new BamHeader(inputs, &modifiers_);
        for (ReadHeaderModifier* m : modifiers_)
            if (RawReadFilter* t = m->makeReadTransform())
                rawTransforms_.push_back(t);
    } catch (...) {
        for (RawReadFilter* t : rawTransforms_)
            delete t;
        for (ReadHeaderModifier* m : modifiers_)
            delete m;
        delete header_;
        throw;
    }
    inputs_ = header_->inputs;
    openFetchStates();
}

ReadCache::~ReadCache()
{
    clear();
    for (BAMRead* r : spare_)
        delete r;
    fetchStates_.clear();
    for (BAMHandle* h : ownInputs_)
        delete h;
    for (ReadFilter* f : readFilters_)
        delete f;
    for (RawReadFilter* t : rawTransforms_)
        delete t;
    for (ReadHeaderModifier* m : modifiers_)
        delete m;
    if (!isClone_)
        delete header_;
}

void ReadCache::openFetchStates()
{
    tid_ = -1;
    records_ = 0;
    fetchStates_.clear();
    for (BAMHandle* h : inputs_)
        fetchStates_.push_back(h->newFetchState());
}

ReadCache* ReadCache::clone(FAHandle* reference)
{
    std::unique_ptr<ReadCache> c(new ReadCache());
    c->isClone_ = true;
    c->header_ = header_;
    for (ReadFilter* f : readFilters_)
        c->readFilters_.push_back(f->clone(reference));
    for (RawReadFilter* t : rawTransforms_)
        c->rawTransforms_.push_back(t->clone());
    for (BAMHandle* h : header_->inputs) {
        BAMHandle* r = h->reopen();
        if (!r)
            throw RuntimeError(ERRMSG_FORMAT("Failed to re-open %s: %s\n", h->path().c_str(),
                                             "not open"));
        c->ownInputs_.push_back(r);
    }
    c->inputs_ = c->ownInputs_;
    c->openFetchStates();
    return c.release();
}

void ReadCache::setReadAhead(thread_coop* pool)
{
    if (pool && pool->numThreads() < 2)
        pool = nullptr;
    std::vector<BGZFHandle*> streams;
    for (BAMHandle* h : ownInputs_)
        if (auto* bam = dynamic_cast<BAMImpl*>(h); bam && bam->bgzfStream())
            streams.push_back(bam->bgzfStream());
    const int blocks =
        std::clamp(kReadAheadBudget / std::max(static_cast<int>(streams.size()), 1), 1, kReadAheadBlocks);
    for (BGZFHandle* stream : streams)
        stream->setReadAhead(pool, blocks);
}

void ReadCache::finishReadFilters()
{
    for (ReadFilter* f : readFilters_)
        f->finish();
}

void ReadCache::setReadFilters(std::vector<ReadFilter*>& filters)
{
    for (ReadFilter* f : readFilters_)
        delete f;
    readFilters_.swap(filters);
    filters.clear();
}

void ReadCache::setOwnedRange(uint32_t from, uint32_t to)
{
    // Loaded reads start before winEnd_: those at or after from went through
    // the filters as another range's. Without filters ownership changes
    // nothing, so the reads loaded ahead are kept.
    if (winEnd_ > from && !readFilters_.empty())
        clear();
    ownFrom_ = from;
    ownTo_ = to;
}

const Contig* ReadCache::setContig(const char* name)
{
    const int32_t i = header_->getContigIndex(name);
    if (i < 0) {
        tid_ = -1;
        clear();
        return nullptr;
    }
    if (i != tid_) {
        clear();
        tid_ = i;
    }
    return &header_->contigs[static_cast<size_t>(i)];
}

void ReadCache::clear()
{
    ++clears_;
    for (Read* r : reads_) {
        // Loaded ahead of the window but never handed out.
        if (r->pos >= winEnd_)
            ++inputs_[static_cast<size_t>(r->input)]->stats().dropped;
        freeRead(r);
    }
    reads_.clear();
    if (batchSlab_)
        batchSlab_->reset();
    unsorted_ = false;
    winBeg_ = winEnd_ = 0;
}

void ReadCache::fill(uint32_t beg, uint32_t end)
{
    uint32_t b;
    if (beg < winBeg_) {
        clear();
        b = 0;
    } else {
        b = winEnd_;
    }
    winBeg_ = beg;
    if (b >= end)
        return;
    // Window ends are contig positions: keep them in the signed range the
    // cursors take.
    const uint64_t ahead = static_cast<uint64_t>(b) + kTuning.minFillSize;
    const uint32_t c =
        static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>(end, ahead), INT32_MAX));
    // A short step forward reads on from the loaded end; a long one asks
    // the index.
    const bool onward = b != 0 && static_cast<uint64_t>(beg) < uint64_t{b} + kTuning.minSkipDist;
    const uint32_t s = onward ? b : beg;
    load(s, c, b);
    winEnd_ = c;
}

template <class F>
void ReadCache::merge(F&& take)
{
    const size_t n = fetchStates_.size();
    auto cur = [this](int i) { return fetchStates_[static_cast<size_t>(i)]->cur; };
    if (n == 1) {
        BAMHandle::FetchState& fs = *fetchStates_[0];
        while (fs.cur) {
            const bool more = take(fs.cur, 0);
            fs.next();
            if (!more)
                return;
        }
        return;
    }
    // A min-heap on record order, ties to the lower input.
    auto later = [&](int a, int b) {
        const int c = bam1_compare(cur(a), cur(b), 1, 0);
        return c > 0 || (c == 0 && a > b);
    };
    heap_.clear();
    for (size_t i = 0; i < n; ++i)
        if (fetchStates_[i]->cur)
            heap_.push_back(static_cast<int>(i));
    std::make_heap(heap_.begin(), heap_.end(), later);
    while (!heap_.empty()) {
        std::pop_heap(heap_.begin(), heap_.end(), later);
        const int i = heap_.back();
        heap_.pop_back();
        const bool more = take(cur(i), i);
        fetchStates_[static_cast<size_t>(i)]->next();
        if (cur(i)) {
            heap_.push_back(i);
            std::push_heap(heap_.begin(), heap_.end(), later);
        }
        if (!more)
            return;
    }
}

void ReadCache::load(uint32_t s, uint32_t c, uint32_t b)
{
    if (tid_ < 0 || inputs_.empty())
        return;
    for (size_t i = 0; i < inputs_.size(); ++i) {
        BAMHandle::FetchState& fs = *fetchStates_[i];
        const int32_t local = header_->globalToLocal[i][static_cast<size_t>(tid_)];
        if (local < 0) {
            // Not on this contig: deliver nothing.
            if (fs.cur)
                fs.clear();
            continue;
        }
        fs.fetch(local, static_cast<int32_t>(s), static_cast<int32_t>(c), static_cast<int32_t>(b));
    }
    uint32_t h = s;
    merge([&](bam1_t* rec, int i) {
        if (h >= winBeg_ || recordEnd(rec) > winBeg_) {
            h = std::max(h, static_cast<uint32_t>(rec->core.pos));
            addRecord(rec, i);
        } else {
            ++inputs_[static_cast<size_t>(i)]->stats().skipped;
        }
        return true;
    });
}

void ReadCache::addRecord(bam1_t* rec, int input)
{
    // The input's record is read over once it is taken; a transform's is
    // left to the transform.
    bam1_t* const own = rec;
    const uint32_t pos = static_cast<uint32_t>(rec->core.pos);
    const bool owned = tid_ < 0 || (pos >= ownFrom_ && pos < ownTo_);
    for (RawReadFilter* t : rawTransforms_) {
        rec = t->apply(rec, input);
        if (!rec)
            return;
    }
    const ReadGroup* rg = header_->getReadGroup(rec, input, lastRg_);
    int extra = 0;
    for (ReadFilter* f : readFilters_)
        extra += f->extraSpace(rg, rec);
    std::unique_ptr<Read, SpareReturn> read(newRead(rec, rec == own, rg, extra, input),
                                            SpareReturn{this});

    // A mate contig that no input list holds would be written out as it
    // is, into a file that samtools refuses to read.
    if (const int32_t m = rec->core.mtid;
        m < -1 || (tid_ < 0 && m >= 0 &&
                   (static_cast<size_t>(input) >= header_->localNames.size() ||
                    static_cast<size_t>(m) >= header_->localNames[static_cast<size_t>(input)].size())))
        throw RuntimeError(ERRMSG_FORMAT(
            "Corrupt bam: read %s has out of bound mate tid %d in bam file %s\n", read->name, m,
            inputs_[static_cast<size_t>(input)]->path().c_str()));
    if (tid_ >= 0) {
        const int32_t ownMtid = rec->core.mtid;
        if (read->tid == read->mtid) {
            read->mtid = tid_;
        } else if (ownMtid >= 0) {
            int32_t m = -1;
            const std::vector<std::vector<const char*>>& names = header_->localNames;
            if (static_cast<size_t>(input) < names.size() &&
                static_cast<size_t>(ownMtid) < names[static_cast<size_t>(input)].size())
                m = header_->getContigIndex(
                    names[static_cast<size_t>(input)][static_cast<size_t>(ownMtid)]);
            if (m < 0)
                throw RuntimeError(ERRMSG_FORMAT(
                    "Corrupt bam: read %s at %s:%d has out of bound mate tid %d in bam file %s\n",
                    read->name, header_->contigs[static_cast<size_t>(tid_)].name,
                    static_cast<int32_t>(static_cast<uint32_t>(rec->core.pos) + 1u), ownMtid,
                    inputs_[static_cast<size_t>(input)]->path().c_str()));
            read->mtid = m;
        }
        read->tid = tid_;
    }

    for (ReadFilter* f : readFilters_) {
        f->ownRead = owned;
        Read* next = f->apply(read.get());
        if (next != read.get()) {
            if (next)
                next->input = read->input;
            read.reset(next);
            if (!next)
                break;
        }
    }
    if (read) {
        // A transform that clipped a read's start moved it past reads still
        // to come: the window scans rely on position order.
        if (tid_ >= 0 && !reads_.empty() && read->pos < reads_.back()->pos)
            unsorted_ = true;
        reads_.push_back(read.release());
    }
    ++records_;
}

BAMRead* ReadCache::newRead(bam1_t* rec, bool own, const ReadGroup* rg, int extra, int input)
{
    if (spare_.empty()) {
        // Without a contig only unmapped batches add reads.
        if (tid_ < 0) {
            static_assert(alignof(BAMRead) <= 16);
            const int32_t room = BAMRead::room(rec, extra);
            if (!batchSlab_)
                batchSlab_ = std::make_unique<ReadSlab>(kBatchSlabBytes);
            void* obj = batchSlab_->allocate(sizeof(BAMRead));
            void* buffer = obj ? batchSlab_->allocate(static_cast<size_t>(room)) : nullptr;
            if (buffer)
                return new (obj) BAMRead(rec, rg, extra, input, static_cast<uint8_t*>(buffer));
        }
        return new BAMRead(rec, rg, extra, input);
    }
    BAMRead* r = spare_.back();
    spare_.pop_back();
    spareBytes_ -= r->bam.m_data;
    try {
        if (own)
            r->take(rec, rg, extra, input);
        else
            r->assign(rec, rg, extra, input);
    } catch (...) {
        delete r;
        throw;
    }
    return r;
}

void ReadCache::freeRead(Read* r)
{
    if (batchSlab_ && batchSlab_->contains(r)) {
        // Its memory goes back with the whole batch.
        r->~Read();
        return;
    }
    // Only plain BAMReads: a filter's own kind of read goes as it came. The
    // list holds no more than a deep window's worth of bytes.
    if (typeid(*r) == typeid(BAMRead) && spareBytes_ < kMaxSpareBytes) {
        BAMRead* b = static_cast<BAMRead*>(r);
        spare_.push_back(b);
        spareBytes_ += b->bam.m_data;
        return;
    }
    delete r;
}

uint32_t ReadCache::getReads(uint32_t beg, uint32_t end, uint32_t mask, std::vector<Read*>& list)
{
    if (winBeg_ >= end || winEnd_ <= beg)
        return 0;
    if (unsorted_) {
        std::stable_sort(reads_.begin(), reads_.end(),
                         [](const Read* a, const Read* b) { return a->pos < b->pos; });
        unsorted_ = false;
    }
    size_t w = 0, i = 0;
    const size_t n = reads_.size();
    for (; i < n; ++i) {
        Read* r = reads_[i];
        const uint32_t e = r->end + (r->end == r->pos ? 1 : 0);
        if (e <= winBeg_) {
            freeRead(r);
            continue;
        }
        if (r->pos >= end)
            break;
        if (e > beg && !(r->flagWord() & mask)) {
            list.push_back(r);
            ++inputs_[static_cast<size_t>(r->input)]->stats().fetched;
        }
        reads_[w++] = r;
    }
    if (w < i) {
        std::move(reads_.begin() + static_cast<ptrdiff_t>(i), reads_.end(),
                  reads_.begin() + static_cast<ptrdiff_t>(w));
        reads_.resize(w + (n - i));
    }
    return static_cast<uint32_t>(list.size());
}

uint32_t ReadCache::getAllReads(uint32_t mask, std::vector<Read*>& list)
{
    for (Read* r : reads_) {
        if (r->flagWord() & mask)
            continue;
        list.push_back(r);
        ++inputs_[static_cast<size_t>(r->input)]->stats().fetched;
    }
    return static_cast<uint32_t>(list.size());
}

uint64_t ReadCache::loadNoCoor(uint64_t n)
{
    ++clears_;
    for (Read* r : reads_)
        freeRead(r);
    reads_.clear();
    if (batchSlab_)
        batchSlab_->reset();
    unsorted_ = false;
    winBeg_ = winEnd_ = 0;
    for (auto& fs : fetchStates_)
        fs->fetch(-1, 0, 0, 0);
    uint64_t taken = 0;
    if (n > 0)
        merge([&](bam1_t* rec, int i) {
            addRecord(rec, i);
            return ++taken < n;
        });
    // The last batch is gone: so are its pages.
    if (taken == 0)
        batchSlab_.reset();
    return taken;
}

int64_t ReadCache::estimateReadCount() const
{
    int64_t total = 0;
    for (BAMHandle* h : header_->inputs)
        total += h->countReads();
    return total;
}
