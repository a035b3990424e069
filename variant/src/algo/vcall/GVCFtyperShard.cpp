// Sharded joint genotyping: every walker's engine reads all inputs over its
// shard, window by window, and genotypes the positions that need a decision.

#include <algorithm>
#include <cstring>

#include "algo/vcall/GVCFtyper.h"
#include "readdata/FAHandle.h"
#include "readdata/Region.h"

namespace {

// Genotypes one shard of a contig with an engine that has its own copies of the input caches. init
// sets the contig and replays the deletions that reach in from the left, exec handles a window,
// and finish clears what must not pass the shard's edge. Within a window the records are fetched
// once, positions are marked, and the marked ones are visited in ascending order, as the cursors
// and the deletions list require. The fetched records, the reference bases and the per-input sites
// are shared by these steps and refilled for the next window.
typedef VCFCache::Event Event;

} // namespace

bool isVariantRecord(const Event& e)
{
    // The whole ALT text is compared, so "A,<NON_REF>" counts as a variant and a lone <NON_REF>
    // does not.
    return e.has(Event::ALT) && strcmp(e.column(Event::ALT), "<NON_REF>") != 0;
}

std::vector<uint32_t> variantStartsReaching(const std::vector<VCFCache*>& caches, uint32_t keep, uint32_t floor,
                                            uint32_t pos)
{
    std::vector<uint32_t> starts;
    std::vector<const Event*> events;
    for (VCFCache* c : caches) {
        c->advance(keep, pos + 1);
        events.clear();
        c->getEvents(pos, pos + 1, events);
        // floor is included and pos is not: a record starting at pos is left for the normal pass
        // over that position.
        for (const Event* e : events)
            if (e->start >= static_cast<int64_t>(floor) && e->start < static_cast<int64_t>(pos) && isVariantRecord(*e))
                starts.push_back(static_cast<uint32_t>(e->start));
    }
    // Inputs often share a start. Sorting and removing duplicates lets the caller take the front
    // as the smallest and visit each start once.
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
    return starts;
}

void fetchReferenceWindow(FAHandle* reference, const char* contig, uint32_t start, uint32_t& end,
                          std::vector<char>& bases, uint32_t& refStart, uint32_t& refEnd)
{
    refStart = start < 10 ? 0 : start - 10;
    // The unsigned sum wraps near the top of the range, and then the largest value is used.
    // Normally a window 1000 to 2000 loads 990 to 2110.
    refEnd = end + 110 < end ? UINT32_MAX : end + 110;
    bases.resize(refEnd - refStart);
    int64_t got = reference ? reference->getSequence(contig, refStart, refEnd, bases.data()) : -1;
    if (got < 0)
        got = 0;
    // The reference ended early or could not be read. On a contig of 1500 bases the window above
    // gets 510, so refEnd and end both become 1500. A failed read leaves end at or before start,
    // which callers test before going on.
    if (refStart + static_cast<uint64_t>(got) != refEnd) {
        bases.resize(static_cast<size_t>(got));
        refEnd = refStart + static_cast<uint32_t>(got);
        end = std::min(end, refEnd);
    }
}

GVCFtyper::ShardEngine::ShardEngine(AlgoContext& ctx, GVCFtyper& algo)
    : GVCFtyper::Engine(ctx, algo), records_(algo.caches.size())
{
    try {
        for (VCFCache* c : algo.caches)
            caches.push_back(new VCFCache(*c));
    } catch (...) {
        // The destructor does not run when a constructor throws, so the copies made so far are
        // freed here.
        for (VCFCache* c : caches)
            delete c;
        throw;
    }
}

GVCFtyper::ShardEngine::~ShardEngine()
{
    for (VCFCache* c : caches)
        delete c;
}

void GVCFtyper::ShardEngine::emit(VCFRecord& record)
{
    dropUndeclaredInfo(record);
    GVCFtyper::Engine::emit(record);
}

void GVCFtyper::ShardEngine::init()
{
    VariantCallAlgo::Engine::init();
    // The contig must be set before primeDeletions, which already reads records from these caches.
    for (VCFCache* c : caches)
        c->setContig(contigName());
    primeDeletions();
}

// Calls the sites left of the shard for their deletions alone; no record is emitted for them.
void GVCFtyper::ShardEngine::primeDeletions()
{
    deletions.clear();
    const Shard& shard = ctx_->shard;
    const uint32_t S = shard.start;
    if (S == 0 || S >= shard.end)
        return;
    // Variant records that start before the shard and reach into it, also
    // from before the interval: a whole-contig run calls those deletions, so
    // positions inside them must not turn into hom-ref sites here.
    const std::vector<uint32_t> starts = variantStartsReaching(caches, S, 0, S);
    if (starts.empty())
        return;
    const uint32_t first = starts.front();
    uint32_t end = S;
    fetchReferenceWindow(ctx_->reference, contigName(), first, end, refWindow, refWindowStart, refWindowEnd);
    if (end <= first)
        return;
    for (size_t i = 0; i < caches.size(); i++) {
        records_[i].clear();
        // The whole stretch from the first start up to the shard is loaded, so inputs that merely
        // cover a start take part in its call too.
        caches[i]->advance(first, end);
        caches[i]->getEvents(first, end, records_[i]);
    }
    beginWindow(records_);
    resetSites();
    int starting = 0, covering = 0;
    for (uint32_t p : starts) {
        if (p >= end)
            break;
        loadSitesAt(p, starting, covering);
        callSiteDeletions(contigName(), p, sites, refWindowStart, refWindowEnd, refWindow);
    }
    resetSites();
}

void GVCFtyper::ShardEngine::exec(uint32_t start, uint32_t end)
{
    const char* contig = contigName();
    fetchReferenceWindow(ctx_->reference, contig, start, end, refWindow, refWindowStart, refWindowEnd);
    if (end <= start)
        return;
    dbsnpEvents.clear();
    if (dbsnp) {
        dbsnp->advance(start, end);
        dbsnp->getEvents(start, end, dbsnpEvents);
    }

    // Which positions need a decision: a record starts there, or (confident,
    // all) some record covers it.
    const size_t width = end - start;
    // cover_ holds differences with one extra slot for a record that reaches the window's end. In
    // a window 100 to 110 a record 95 to 103 adds 1 at slot 0 and takes 1 at slot 3, so the
    // running sum marks 100, 101 and 102.
    marks_.assign(width, 0);
    cover_.assign(width + 1, 0);
    const bool confident = emitMode != EMIT_VARIANT;
    for (size_t i = 0; i < caches.size(); i++) {
        records_[i].clear();
        caches[i]->advance(start, end);
        caches[i]->getEvents(start, end, records_[i]);
        for (const Event* e : records_[i]) {
            if (e->start >= static_cast<int64_t>(start))
                marks_[static_cast<size_t>(e->start) - start] = 1;
            if (confident && e->end > e->start) {
                const int64_t a = std::max<int64_t>(e->start, start), b = std::min<int64_t>(e->end, end);
                cover_[static_cast<size_t>(a - start)]++;
                cover_[static_cast<size_t>(b - start)]--;
            }
        }
    }
    if (confident) {
        int32_t running = 0;
        for (size_t k = 0; k < width; k++) {
            running += cover_[k];
            if (running > 0)
                marks_[k] = 1;
        }
    }

    beginWindow(records_);
    // loadSampleSite takes an equal pointer for an unchanged record, so the pointers of the
    // previous window are forgotten first.
    resetSites();
    int starting = 0, covering = 0;
    for (size_t k = 0; k < width; k++) {
        if (!marks_[k])
            continue;
        const uint32_t p = start + static_cast<uint32_t>(k);
        loadSitesAt(p, starting, covering);
        if (starting > 0 || (covering > 0 && confident))
            genotypeSite(contig, p, sites, refWindowStart, refWindowEnd, refWindow, dbsnpEvents);
    }
}

Algo::Result* GVCFtyper::ShardEngine::finish()
{
    // Deletions belong to the shard just done; a later init fills the list anew.
    deletions.clear();
    // Records only, no reference blocks: the shard's edges carry none.
    head.clear(ctx_->shard.start);
    pending.clear(ctx_->shard.start);
    return VariantCallAlgo::Engine::finish();
}
