// Streaming joint genotyping: the walkers only record their shards' window
// boundaries; the output thread turns them into windows that never split a
// variant record, loads each window's records on an io pool, genotypes
// windows on a compute pool and writes them in order.

#include <algorithm>
#include <atomic>
#include <cstring>

#include "algo/vcall/GVCFtyper.h"
#include "base/Assert.h"
#include "base/Exception.h"
#include "readdata/IOHandle.h"
#include "readdata/IntervalList.h"
#include "readdata/VCFWriter.h"

namespace {

typedef VCFCache::Event Event;
typedef GVCFtyper::StreamTask Task;

// Results that may wait for the merge before the next shard's engine waits.
const int32_t kMaxWaitingResults = 5;

// Lowers a to v if v is smaller. A failed exchange reloads cur, so the loop also ends once another
// thread has stored something at or below v.
void atomicMin(std::atomic<uint32_t>& a, uint32_t v)
{
    uint32_t cur = a.load();
    while (v < cur && !a.compare_exchange_weak(cur, v)) {
    }
}

void atomicMax(std::atomic<uint32_t>& a, uint32_t v)
{
    uint32_t cur = a.load();
    while (v > cur && !a.compare_exchange_weak(cur, v)) {
    }
}

uint32_t clampPosition(int64_t v)
{
    return static_cast<uint32_t>(std::clamp<int64_t>(v, 0, UINT32_MAX));
}

} // namespace

// ---------------------------------------------------------------- walker side

GVCFtyper::StreamEngine::StreamEngine(AlgoContext& ctx, GVCFtyper& algo, Streamer& s)
    : Algo::Engine(ctx, algo), streamer(&s)
{
}

// Collects boundaries instead of processing records: the first call stores its start, and each
// call stores its end, so steps [i-1] and [i] bound one walker window.
void GVCFtyper::StreamEngine::exec(uint32_t start, uint32_t end)
{
    if (steps.empty()) {
        // The floor of 1 keeps an empty range from dividing by zero. The reserve rounds up and
        // adds one for the first start: 10000 positions in steps of 3000 give 4 + 1 = 5
        // boundaries.
        const uint32_t step = end > start ? end - start : 1;
        steps.reserve((fetch_end_ - fetch_start_ + step - 1) / step + 1);
        steps.push_back(start);
    }
    steps.push_back(end);
    fetch_start_ = end;
}

Algo::Result* GVCFtyper::StreamEngine::finish()
{
    streamer->shardFinished(ctx_->shard.number);
    auto* r = new StreamResult;
    // The swap hands the boundaries over without a copy and leaves steps empty, which exec takes
    // as the start of a new shard.
    r->steps.swap(steps);
    return r;
}

// Lets shards through in number order and holds back the walkers when the merge lags. A shard may
// pass while waiting_ is 5, which raises it to 6; the next one then blocks until submit brings it
// down to 5 again.
void GVCFtyper::Streamer::shardFinished(int n)
{
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return n < nextShard_ || (n == nextShard_ && waiting_ <= kMaxWaitingResults); });
    if (n == nextShard_) {
        nextShard_++;
        cv_.notify_all();
    }
    waiting_++;
}

// ---------------------------------------------------------------- handler

GVCFtyper::StreamHandler::StreamHandler(AlgoContext& ctx, GVCFtyper& algo, Streamer& streamer)
    : GVCFtyper::Engine(ctx, algo), streamer_(&streamer)
{
}

void GVCFtyper::StreamHandler::exec(uint32_t, uint32_t)
{
    VASSERT(0);
}

// Runs on a compute thread, so the line is only buffered in the task. Offsets are kept rather than
// pointers because text may reallocate as it grows; the positions are needed later for the index.
void GVCFtyper::StreamHandler::emit(VCFRecord& rec)
{
    dropUndeclaredInfo(rec);
    StreamTask& t = *task_;
    const size_t offset = t.text.size();
    rec.appendLine(t.text, *samples);
    t.lines.push_back({static_cast<uint32_t>(rec.position), static_cast<uint32_t>(rec.end), offset,
                       t.text.size() - offset});
}

// Calls the sites of [gtStart, gtEnd) from the flags that markSites left. The flags may be changed
// here without atomics, since submitLoaded has waited for the loading jobs and one handler owns
// the task.
void GVCFtyper::StreamHandler::genotypeWindow(StreamTask& task)
{
    const uint32_t gs = task.gtStart.load(), ge = task.gtEnd.load();
    const RegionMap& intervals = streamer_->intervals();
    if (!intervals.empty()) {
        auto it = intervals.find(task.contig);
        if (it == intervals.end())
            return;
        // Positions in no interval of the contig are not decided; a variant
        // record starting there is only called for its deletions.
        auto outside = [&task](uint32_t p) {
            uint8_t& f = task.flags[p - task.base];
            f = (f & StreamTask::VARIANT_START) ? StreamTask::VARIANT_START | StreamTask::OUTSIDE : 0;
        };
        // Walks the intervals, which must be sorted by start, and strikes out the gaps. For window
        // [90, 210) and interval [100, 200), positions 90-99 and 200-209 go through outside. The
        // max keeps p from moving back when intervals overlap.
        uint32_t p = gs;
        for (const Region& r : it->second) {
            for (; p < ge && p < r.start; p++)
                outside(p);
            p = std::max(p, std::min(r.end, ge));
        }
        for (; p < ge; p++)
            outside(p);
    }
    task_ = &task;
    resetSites();
    beginWindow(task.records);
    const bool confident = emitMode != EMIT_VARIANT;
    int starting = 0, covering = 0;
    for (uint32_t p = gs; p < ge; p++) {
        // Positions without a mark are skipped before any sites are loaded. When only variants are
        // emitted, a position needs a variant record starting there; coverage by a reference block
        // or by the inside of a variant is not enough.
        const uint8_t b = task.flags[p - task.base];
        if (b == 0 || (!(b & StreamTask::VARIANT_START) && !confident))
            continue;
        loadSitesAt(p, starting, covering);
        if (b & StreamTask::OUTSIDE) {
            if (starting > 0)
                callSiteDeletions(task.contig, p, sites, task.refStart, task.refEnd, task.referenceBases);
            continue;
        }
        if (starting > 0 || (covering > 0 && confident))
            genotypeSite(task.contig, p, sites, task.refStart, task.refEnd, task.referenceBases, task.dbsnp);
    }
    // The next window may lie anywhere.
    deletions.clear();
    resetSites();
    task_ = nullptr;
}

// ---------------------------------------------------------------- streamer

GVCFtyper::Streamer::Streamer(AlgoContext& ctx, GVCFtyper& algo) : ctx_(ctx), algo_(algo)
{
    const int workers = ctx.pool ? std::max<int>(1, static_cast<int>(ctx.pool->numThreads())) : 1;
    if (algo.ioQdepth <= 0)
        algo.ioQdepth = workers;
    if (algo.ioWinsize <= 0)
        algo.ioWinsize = 1000000;
    if (algo.ioMinskip <= 0)
        algo.ioMinskip = 2000;
    if (ctx.intervals) {
        ctx.intervals->toMap(intervals_);
        for (auto& [name, list] : intervals_)
            std::sort(list.begin(), list.end(), [](const Region& a, const Region& b) { return a.start < b.start; });
    }
    loading_ = newTask();
    // The handlers are made without the writer and dbSNP reader, which the
    // streamer uses alone.
    std::swap(writer_, algo.writer);
    std::swap(dbsnp_, algo.dbsnp);
    std::swap(given_, algo.given);
    // One handler per compute thread: jobs pick theirs by thread index, so handler state needs no
    // lock.
    for (int i = 0; i < workers; i++) {
        handlers_.push_back(std::make_unique<StreamHandler>(ctx, algo, *this));
        compute_.addThread();
    }
    const size_t inputs = algo.caches.size();
    // Threads beyond the number of inputs would find no work, as each input is read by one job per
    // window. At least one thread is kept, as the dbSNP and loading jobs need it.
    const size_t ioThreads = std::max<size_t>(1, std::min(static_cast<size_t>(algo.ioThreads), inputs));
    for (size_t i = 0; i < ioThreads; i++)
        io_.addThread();
    writer_->setThreadPool(&io_);
}

GVCFtyper::Streamer::~Streamer()
{
    if (closed_)
        return;
    // After a failure: stop the jobs before the windows they use go, and
    // give the writer and readers back for the algo to release.
    compute_.shutdown();
    writer_->setThreadPool(nullptr);
    io_.shutdown();
    std::swap(writer_, algo_.writer);
    std::swap(dbsnp_, algo_.dbsnp);
    std::swap(given_, algo_.given);
}

// A recycled task keeps its buffers, and also its old values, so load has to reset what the next
// window uses.
std::unique_ptr<GVCFtyper::StreamTask> GVCFtyper::Streamer::newTask()
{
    if (spare_.empty())
        return std::make_unique<StreamTask>();
    std::unique_ptr<StreamTask> t = std::move(spare_.back());
    spare_.pop_back();
    return t;
}

// Takes the shards' boundaries on the output thread. Loading runs one window ahead: the last
// window loaded here stays in loading_ until the next call or finishContig cuts and submits it.
void GVCFtyper::Streamer::submit(const Shard& shard, const std::vector<uint32_t>& steps)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (--waiting_ <= kMaxWaitingResults)
            cv_.notify_all();
    }
    if (loading_->contig)
        submitLoaded();
    VASSERT(!loading_->contig);
    if (!contig_ || strcmp(contig_, shard.contig) != 0) {
        // The old contig must be written out completely before the readers and the writer are
        // switched to the new one.
        if (contig_)
            finishContig();
        contig_ = shard.contig;
        nextLoadStart_ = target_ = shard.start;
        for (VCFCache* c : algo_.caches)
            c->setContig(contig_);
        nextLoadStart_ = reachBack(shard.start, 0);
        if (dbsnp_)
            dbsnp_->setContig(contig_);
        writer_->beginContig(contig_);
    }
    if (steps.empty())
        return;
    // There is a gap between the last target and this shard. Adjacent shards skip this block, as
    // does the first shard of a contig, whose target_ was just set to its start.
    if (target_ < steps[0]) {
        VASSERT(shard.start == steps[0]);
        // Complete the records that reach past the last window. Reference
        // blocks (confident, all) can carry this on into the shard, which
        // then simply continues: windows must never go back.
        while (nextLoadStart_ < target_ && nextLoadStart_ < shard.start) {
            load(target_);
            submitLoaded();
        }
        if (nextLoadStart_ < shard.start) {
            // Across a large gap the queue is drained first, so no window in flight holds old
            // records in the readers. With a skip of 2000 and target_ at 10000, a shard starting
            // at 12001 drains and one at 12000 does not. The 64-bit sum cannot wrap.
            if (static_cast<uint64_t>(target_) + static_cast<uint64_t>(algo_.ioMinskip) < shard.start) {
                while (!queue_.empty()) {
                    write(*queue_.front());
                    spare_.push_back(std::move(queue_.front()));
                    queue_.pop_front();
                }
            }
            const uint32_t floor = nextLoadStart_;
            target_ = shard.start;
            nextLoadStart_ = reachBack(shard.start, floor);
        }
    }
    for (size_t i = 1; i < steps.size(); i++) {
        if (loading_->contig)
            submitLoaded();
        VASSERT(!loading_->contig);
        // A boundary that falls short of target_ is passed over and its range joins the next
        // window. If a record reaches to 2010, a step ending at 2005 loads nothing, and the one
        // ending at 3000 loads from nextLoadStart_.
        if (steps[i] >= target_ && steps[i] > nextLoadStart_)
            load(steps[i]);
    }
}

void GVCFtyper::Streamer::finishContig()
{
    if (loading_->contig)
        submitLoaded();
    VASSERT(!loading_->contig);
    // submitLoaded may raise target_ again when a record reaches past the window, so this repeats
    // until nothing is left over.
    while (nextLoadStart_ < target_) {
        load(target_);
        submitLoaded();
    }
    while (!queue_.empty()) {
        write(*queue_.front());
        spare_.push_back(std::move(queue_.front()));
        queue_.pop_front();
    }
    VCFWriter::Result r;
    writer_->flush(r);
    // The index of a contig without records is added only if the writer's exact parameter is set.
    if (r.ci && (r.ci->count > 0 || writer_->param().exact)) {
        writer_->index()->addContigIndex(r.ci);
        r.ci = nullptr;
    }
    contig_ = nullptr;
}

void GVCFtyper::Streamer::close()
{
    if (closed_)
        return;
    if (contig_)
        finishContig();
    // The compute jobs must have ended before their handlers go, and the writer must let go of the
    // io pool before that shuts down. Setting closed_ last makes the destructor and a repeated
    // call do nothing.
    compute_.shutdown();
    handlers_.clear();
    writer_->setThreadPool(nullptr);
    io_.shutdown();
    std::swap(writer_, algo_.writer);
    std::swap(dbsnp_, algo_.dbsnp);
    std::swap(given_, algo_.given);
    closed_ = true;
}

// Returns where loading has to begin for a shard at start: earlier than start only if variant
// records reach into it, and start itself when there are no intervals for the contig or start does
// not lie past floor.
uint32_t GVCFtyper::Streamer::reachBack(uint32_t start, uint32_t floor)
{
    // Only at an interval's own start: a record reaching in from before a
    // --shard cut belongs to the run before.
    const auto it = intervals_.find(contig_);
    if (start <= floor || it == intervals_.end() ||
        std::none_of(it->second.begin(), it->second.end(), [start](const Region& r) { return r.start == start; }))
        return start;
    // No io runs now; windows still genotyped keep their records.
    const uint32_t keep = queue_.empty() ? floor : std::min(floor, queue_.front()->base);
    const std::vector<uint32_t> starts = variantStartsReaching(algo_.caches, keep, floor, start);
    return starts.empty() ? start : starts.front();
}

// Starts loading [nextLoadStart_, end) into loading_ and returns while the io jobs still run;
// submitLoaded waits for them. Finished windows are written along the way, always from the front
// of the queue, which keeps the output in order.
void GVCFtyper::Streamer::load(uint32_t end)
{
    StreamTask& w = *loading_;
    w.base = nextLoadStart_;
    w.loadedEnd = end;
    fetchReferenceWindow(ctx_.reference, contig_, w.base, w.loadedEnd, w.referenceBases, w.refStart, w.refEnd);
    if (w.loadedEnd <= w.base) {
        // Beyond the contig's end: nothing is left to load on it.
        target_ = nextLoadStart_;
        return;
    }
    w.contig = contig_;
    // The bounds start out reversed so that the jobs can narrow them by minimum and maximum. If no
    // job marks anything, start stays at or above end and submitLoaded drops the window.
    w.gtStart = w.loadedEnd;
    w.gtEnd = w.base;
    w.lines.clear();
    w.text.clear();

    while (!queue_.empty()) {
        StreamTask& f = *queue_.front();
        // A window still being genotyped is waited for only when it lies too far back. With
        // ioWinsize 1000000 and loadedEnd 1600000, a busy window based at 500000 is waited for,
        // one based at 600000 is not.
        if (f.busy.load() && static_cast<uint64_t>(f.base) + static_cast<uint64_t>(algo_.ioWinsize) >= w.loadedEnd)
            break;
        write(f);
        spare_.push_back(std::move(queue_.front()));
        queue_.pop_front();
    }
    // Readers drop only records ending at or before every window in flight.
    const uint32_t keep = queue_.empty() ? w.base : queue_.front()->base;

    // Must be sized and zeroed before the jobs below are submitted, since they set bits in it
    // concurrently.
    w.flags.assign(w.loadedEnd - w.base, 0);
    w.dbsnp.clear();
    if (dbsnp_) {
        w.futures.push_back(io_.submit([this, &w, keep] {
            dbsnp_->advance(keep, w.loadedEnd);
            dbsnp_->getEvents(w.base, w.loadedEnd, w.dbsnp);
        }));
    }
    const size_t n = algo_.caches.size();
    w.records.resize(n);
    const size_t W = std::max<size_t>(1, io_.numThreads());
    // Rounded up, so 10 inputs on 4 threads form groups of 3, 3, 3 and 1. Each reader belongs to
    // exactly one group and is never used by two jobs of a window.
    const size_t group = (n + W - 1) / W;
    for (size_t first = 0; first < n; first += group) {
        const size_t last = std::min(n, first + group);
        w.futures.push_back(io_.submit([this, &w, keep, first, last] {
            for (size_t i = first; i < last; i++) {
                w.records[i].clear();
                algo_.caches[i]->advance(keep, w.loadedEnd);
                algo_.caches[i]->getEvents(w.base, w.loadedEnd, w.records[i]);
                markSites(w, i);
            }
        }));
    }

    // Writes what is done while the new window loads, and waits for the oldest window once more
    // than ioQdepth are queued, which bounds the memory in use.
    while (!queue_.empty() &&
           (!queue_.front()->busy.load() || queue_.size() > static_cast<size_t>(algo_.ioQdepth))) {
        write(*queue_.front());
        spare_.push_back(std::move(queue_.front()));
        queue_.pop_front();
    }
}

// Sets the flags for one input and widens the window's genotyping range. A variant record that
// began before base gets no start mark; it counts as reference coverage in confident modes and is
// ignored otherwise.
void GVCFtyper::Streamer::markSites(StreamTask& w, size_t input) const
{
    const bool confident = algo_.emitMode != EMIT_VARIANT;
    const int64_t base = w.base, end = w.loadedEnd;
    int64_t lo = end, hi = base;
    auto mark = [&w, base](int64_t from, int64_t to, uint8_t bit) {
        // Jobs for other inputs may mark the same byte at the same time, so the bit is set
        // atomically.
        for (int64_t p = from; p < to; p++)
            std::atomic_ref<uint8_t>(w.flags[static_cast<size_t>(p - base)]).fetch_or(bit);
    };
    for (const Event* e : w.records[input]) {
        if (e->start >= base && isVariantRecord(*e)) {
            mark(e->start, e->start + 1, StreamTask::VARIANT_START);
            // The first position is left out of the inside mark so that a window can be cut right
            // at a record's start. A record [100, 104) marks 100 as start and 101-103 as inside.
            mark(e->start + 1, std::min<int64_t>(e->end, end), StreamTask::INSIDE_VARIANT);
        } else if (confident) {
            mark(std::max<int64_t>(e->start, base), std::min<int64_t>(e->end, end), StreamTask::REFERENCE);
        } else {
            continue;
        }
        lo = std::min<int64_t>(lo, e->start);
        hi = std::max<int64_t>(hi, e->end);
    }
    atomicMin(w.gtStart, clampPosition(lo));
    atomicMax(w.gtEnd, clampPosition(hi));
}

// Ends the load, decides where the window is cut and queues it for genotyping. It sets
// nextLoadStart_ and target_, on which the next load depends.
void GVCFtyper::Streamer::submitLoaded()
{
    StreamTask& w = *loading_;
    // The flags, bounds and records are complete only after this wait.
    io_.wait(w.futures);
    nextLoadStart_ = target_ = w.loadedEnd;
    uint32_t gs = std::max(w.gtStart.load(), w.base);
    uint32_t ge = w.gtEnd.load();
    if (w.loadedEnd == w.refEnd) {
        ge = std::min(ge, w.loadedEnd);
    } else if (ge > w.loadedEnd) {
        // A record reaches past the window: cut before the last variant
        // record that straddles its end; the next window loads it again.
        target_ = ge;
        // With loadedEnd 2000 and a variant record [1990, 2010), cut runs from 1999 down to 1990,
        // the first position not inside a variant. This window ends at 1990, the next starts there
        // and must reach at least 2010. If cut falls to base, nothing is genotyped yet and the
        // larger target_ widens the next load.
        uint32_t cut = w.loadedEnd - 1;
        while (cut > w.base && (w.flags[cut - w.base] & StreamTask::INSIDE_VARIANT))
            cut--;
        nextLoadStart_ = cut;
        ge = cut;
    }
    w.gtStart = gs;
    w.gtEnd = ge;
    // Nothing to genotype: the task stays in loading_ for reuse, and the null contig tells submit
    // that no load is pending.
    if (gs >= ge) {
        for (auto& r : w.records)
            r.clear();
        w.contig = nullptr;
        return;
    }
    StreamTask* t = loading_.get();
    // Set before the job is submitted; set afterwards, it could overwrite the job's own 0 and the
    // window would look busy for good.
    t->busy = 1;
    queue_.push_back(std::move(loading_));
    loading_ = newTask();
    loading_->contig = nullptr;
    t->futures.push_back(compute_.submit([this, t] {
        handlers_[static_cast<size_t>(thread_coop::threadIndex())]->genotypeWindow(*t);
        t->busy = 0;
    }));
}

// Waits for the window's genotyping, then writes its lines and indexes each one after its bytes
// are out. Callers must pass the front of the queue to keep the order.
void GVCFtyper::Streamer::write(StreamTask& w)
{
    compute_.wait(w.futures);
    IOHandle* out = writer_->out();
    for (const StreamTask::Line& line : w.lines) {
        if (out->write(w.text.data() + line.offset, line.length) < 0 || out->error())
            throw RuntimeError(algo_.name() + ": failed to write to output file " + algo_.outputPath + ", " +
                               out->strerror());
        writer_->indexRecord(line.start, line.end);
    }
    w.lines.clear();
    w.text.clear();
    // These are pointers to events obtained from the readers, so they are dropped before a later
    // load lets the readers advance past this window.
    for (auto& r : w.records)
        r.clear();
    w.contig = nullptr;
}
