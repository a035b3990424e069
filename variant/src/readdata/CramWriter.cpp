/*
 * Turns alignment records into CRAM containers, for a whole file or for a part to be merged later.
 * CramWriter gathers records in the codec file's current container; flushContainer ends it and
 * encodes it, inline or as a pool job, and writeContainer puts it out. Closing commits a whole
 * file, while a part hands its containers and index entries on as CramData.
 * ParallelCramWriter::merge then copies those into the final file, and has to be called between
 * its open and close.
 */
#include "readdata/CramWriter.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "base/Assert.h"
#include "base/Exception.h"
#include "base/coop.h"
#include "base/errmsg.h"
#include "base/temp_files.h"
#include "readdata/bam_record.h"
#include "readdata/cram/CRAMImpl.h"
#include "readdata/cram/CramIndex.h"
#include "readdata/IOHandle.h"
#include "readdata/OutputFile.h"

namespace {

constexpr int kEncodeFailed = 512;
constexpr int kFlushFailed = 256;
// Caps the containers one writer has in flight: 8 workers give 8 blocks, 64 workers give 32.
constexpr int kMaxJobs = 32;

// Encoding jobs of all CRAM writers on one pool; a writer that finds twice
// as many outstanding as the pool has workers first helps with queued work.
struct PoolJobs {
    int states = 0;
    // Jobs submitted and not yet retired, so finished ones waiting for their turn still count.
    int outstanding = 0;
};

std::mutex& poolJobsMutex()
{
    static std::mutex m;
    return m;
}

// Callers must hold poolJobsMutex. AsyncState keeps a pointer into an entry, which holds because
// std::map does not move its elements when others come or go.
std::map<thread_coop*, PoolJobs>& poolJobs()
{
    static std::map<thread_coop*, PoolJobs> m;
    return m;
}

// Renames a closed whole output into place (a part file has none), then
// closes its index, which goes into place only beside a whole file.
void commitOutput(std::unique_ptr<OutputFile>& file, std::unique_ptr<CramIndexHelper>& indexer)
{
    if (file) {
        std::unique_ptr<OutputFile> f = std::move(file);
        f->commit();
    }
    if (indexer) {
        std::unique_ptr<CramIndexHelper> i = std::move(indexer);
        i->close();
    }
}

// The output over stream (owned), or over path itself when stream is null
// (a part file the run made).
// parsed: the header already parsed for the codec, or null to parse it.
std::unique_ptr<CRAMImpl> openCramOutput(const std::string& path, IOHandle* stream,
                                         FAHandle* reference, const ReadWriter::Options& options,
                                         bam_hdr_t* header, bool writeHeader, sam_hdr* parsed = nullptr)
{
    std::unique_ptr<CRAMImpl> h(stream ? new CRAMImpl(stream, path.c_str()) : new CRAMImpl(path.c_str()));
    h->open("w");
    h->setReference(reference);
    h->setOptions(options);
    if (header) {
        if (parsed)
            h->setHeader(header, parsed);
        else
            h->setHeader(header);
        int r = writeHeader ? h->writeHeader() : 0;
        h->setHeader(nullptr);
        if (r < 0)
            throw RuntimeError(ERRMSG_FORMAT("Failed to write to %s: %s\n", h->path().c_str(),
                                             h->errorMessage()));
    }
    return h;
}

// The index files of a full CRAM output: the option when given, none for
// an output written in place (standard output, a device), else named after
// the output by the CRAM layer (null).
const char* cramIndexPath(const std::string& option, const OutputFile& output)
{
    if (!option.empty())
        return option.c_str();
    return output.inPlace() ? "" : nullptr;
}

} // namespace

// A fixed set of blocks that move between freeList and active. Both lists point into blocks, which
// therefore must not be resized after construction.
struct CramWriter::AsyncState {
    explicit AsyncState(thread_coop* pool)
        : pool(pool),
          workers(static_cast<int>(pool->numThreads())),
          blocks(static_cast<size_t>(std::min(workers, kMaxJobs)))
    {
        for (Block& b : blocks)
            freeList.push_back(&b);
        std::lock_guard<std::mutex> lock(poolJobsMutex());
        PoolJobs& jobs = poolJobs()[pool];
        ++jobs.states;
        outstanding = &jobs.outstanding;
    }

    ~AsyncState()
    {
        std::lock_guard<std::mutex> lock(poolJobsMutex());
        auto it = poolJobs().find(pool);
        if (it != poolJobs().end() && --it->second.states == 0)
            poolJobs().erase(it);
    }

    int outstandingJobs() const
    {
        std::lock_guard<std::mutex> lock(poolJobsMutex());
        return *outstanding;
    }

    void addOutstanding(int d)
    {
        std::lock_guard<std::mutex> lock(poolJobsMutex());
        *outstanding += d;
    }

    // Runs queued work, then waits for the job; a job that threw counts as
    // failed.
    void wait(Block* b)
    {
        std::vector<std::future<void>> one;
        one.push_back(std::move(b->future));
        try {
            pool->wait(one);
        } catch (...) {
            b->result = -1;
        }
    }

    thread_coop* pool;
    int workers;
    std::vector<Block> blocks;
    std::vector<Block*> freeList;
    std::deque<Block*> active;
    int* outstanding = nullptr;  // in the process-wide map, under its mutex
};

// ---------------------------------------------------------------- CramData

CramData::CramData() = default;

CramData::~CramData()
{
    for (cram_container* c : containers)
        cram_api_free_container(c);
}

// ---------------------------------------------------------------- CramWriter

CramWriter::CramWriter(const char* path, FAHandle* reference, const Options& options)
    : ReadWriter(path, options), reference_(reference)
{
    auto it = options_.find("bases_per_container");
    if (it != options_.end()) {
        // Every container ends once its records hold this many bases.
        int64_t v = std::atol(it->second.c_str());
        // Zero, a negative number or text without a number keeps the default of 10485760.
        if (v > 0)
            limit_ = v;
        options_.erase(it);
    }
    it = options_.find("output_index_file");
    if (it != options_.end()) {
        indexFile_ = it->second;
        options_.erase(it);
    }
    it = options_.find("multi_ref_per_slice");
    if (it != options_.end())
        multiRef_ = std::atoi(it->second.c_str());
}

CramWriter::~CramWriter()
{
    if (partHeader_.parsed) // the files that use it hold references of their own
        cram_api_free_header(partHeader_.parsed);
    // Jobs still encoding use the containers and the codec file.
    if (async_) {
        // Unlike setThreadPool, this does not retire the jobs: a writer destroyed without close
        // frees their containers unwritten.
        while (!async_->active.empty()) {
            Block* b = async_->active.front();
            async_->active.pop_front();
            async_->wait(b);
            async_->addOutstanding(-1);
            cram_api_free_container(b->container);
            b->container = nullptr;
        }
        async_.reset();
    }
    out_.reset();
}

void CramWriter::open(const char* path, bam_hdr_t* header, bool fullFile, bool index)
{
    VASSERT(!out_);
    ReadWriter::open(path, header, fullFile, index);
    fullFile_ = fullFile;
    header_ = header;
    opened_ = path ? path : path_;
    std::unique_ptr<CramIndexHelper> indexer;
    std::unique_ptr<OutputFile> file;
    IOHandle* stream = nullptr;
    if (fullFile) {
        file.reset(new OutputFile(opened_, owner_));
        if (index)
            indexer.reset(new CramIndexHelper(opened_.c_str(), header ? header->n_targets : 0,
                                              cramIndexPath(indexFile_, *file), owner_));
        stream = requireStream(file->openStream(), opened_);
    }
    // A whole file writes its header, which adds to it: parsed afresh.
    out_ = openCramOutput(opened_, stream, reference_, options_, header, fullFile,
                          fullFile || !header ? nullptr : partHeader(header));
    // Handed to the members only now: had openCramOutput thrown, the locals would have cleaned up
    // and the members stayed as they were.
    file_ = std::move(file);
    indexer_ = std::move(indexer);
    // Matches neither a reference index nor the -1 of an unplaced record, so the first record
    // always counts as a change of tid.
    lastTid_ = -2;
    // A new codec file: nothing carried yet, no bases in a container.
    savedStats_ = 0;
    bases_ = 0;
}

// The result stays owned by partHeader_, valid until a call with another header or the writer's
// end. Text is compared by address and length, so it must not be edited in place between parts.
sam_hdr* CramWriter::partHeader(const bam_hdr_t* header)
{
    PartHeader& p = partHeader_;
    if (p.parsed && p.header == header && p.text == header->text && p.length == header->l_text)
        return p.parsed;
    if (p.parsed)
        cram_api_free_header(p.parsed);
    p = PartHeader{header, header->text, header->l_text, cram_api_header_from_bam(header)};
    return p.parsed;
}

// Relies on the caller having zeroed errno before the codec call: a nonzero value then belongs to
// that call, and 0 gives the generic code.
int CramWriter::containerFailed()
{
    if (errno)
        setError(errno, std::strerror(errno));
    else
        setError(kFlushFailed, "Failed to flush container");
    return -1;
}

void CramWriter::feedIndex()
{
    for (const CramIndexEntry& e : pending_.entries)
        indexer_->addEntry(e);
    pending_.entries.clear();
}

// Takes over c whatever the outcome: freed after a failure or once written to a whole file, kept
// in pending_ for a part, whose merge needs it.
int CramWriter::writeContainer(cram_file* fd, cram_container* c)
{
    if (index_)
        CRAMImpl::indexContainer(out_.get(), c, pending_.entries);
    errno = 0;
    int r = cram_api_write_container(fd, c, fullFile_ ? 1 : 0);
    if (r < 0) {
        containerFailed();
        cram_api_free_container(c);
        return r;
    }
    if (fullFile_) {
        cram_api_free_container(c);
        if (indexer_)
            feedIndex();
    } else {
        pending_.containers.push_back(c);
    }
    return r;
}

// The caller must already have taken b off active. The block returns to freeList on success and
// failure alike, so a failed container does not cost the writer a slot.
int CramWriter::retire(Block* b)
{
    async_->wait(b);
    async_->addOutstanding(-1);
    cram_container* c = b->container;
    b->container = nullptr;
    int failed = b->result < 0;
    async_->freeList.push_back(b);
    if (failed) {
        setError(kEncodeFailed, "Failed to encode container");
        cram_api_free_container(c);
        return -1;
    }
    return writeContainer(b->fd, c) < 0 ? -1 : 0;
}

// Ends the current container, or returns 0 when there is none. As a pool job its failure shows up
// only at a later retire; encoded inline, it is reported at once.
int CramWriter::flushContainer()
{
    cram_file* fd = out_->codecFile();
    cram_container* c = cram_api_current_container(fd);
    if (!c)
        return 0;
    errno = 0;
    if (cram_api_next_slice(fd, c) < 0)
        return containerFailed();
    // From here c no longer belongs to the codec file, so a later failure has to free it, directly
    // or through writeContainer.
    cram_api_detach_container(fd);

    if (async_ && savedStats_ > 0) {
        // Finished jobs first, in order, so containers leave in the order
        // they were ended.
        while (!async_->active.empty()) {
            Block* front = async_->active.front();
            // A zero timeout only polls. The first unfinished job stops the loop even if later
            // ones are done, since they may not overtake it.
            if (front->future.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
                break;
            async_->active.pop_front();
            if (retire(front) < 0) {
                cram_api_free_container(c);
                return -1;
            }
        }
        if (async_->freeList.empty()) {
            // A block is either free or active, so with none free, active has a front. Waiting for
            // it bounds the containers held in memory.
            Block* front = async_->active.front();
            async_->active.pop_front();
            if (retire(front) < 0) {
                cram_api_free_container(c);
                return -1;
            }
        } else if (async_->outstandingJobs() >= 2 * async_->workers) {
            // The count covers all writers on the pool: with 4 workers, 8 outstanding jobs make
            // this thread help before adding a ninth.
            async_->pool->serve(0);
        }
        Block* b = async_->freeList.back();
        async_->freeList.pop_back();
        async_->addOutstanding(1);
        b->result = 0;
        b->fd = fd;
        b->container = c;
        cram_api_load_stats(fd, c);
        // Capturing the pointer is enough: the block stays in blocks and is not reused until
        // retire has waited for this job.
        b->future = async_->pool->submit([b] { b->result = cram_api_encode_container(b->fd, b->container); });
        async_->active.push_back(b);
        bases_ = 0;
        return 0;
    }

    // Once carried, the statistics seed every container as they seed the
    // pool's jobs, so the bytes do not depend on the pool.
    if (savedStats_ > 0)
        cram_api_load_stats(fd, c);
    int r = cram_api_encode_container(fd, c);
    if (r < 0) {
        setError(kEncodeFailed, "Failed to encode container");
        cram_api_free_container(c);
        return r;
    }
    // With the default limit, a container cut short at 3000000 bases by a new tid passes 0, one
    // that reached 10485760 passes 1. The first result of 0 or more lets later containers become
    // pool jobs.
    if (savedStats_ == 0 && cram_api_save_stats(fd, c, bases_ >= limit_ ? 1 : 0) >= 0)
        ++savedStats_;
    r = writeContainer(fd, c);
    if (r >= 0)
        bases_ = 0;
    return r;
}

int CramWriter::write(const bam1_t* rec)
{
    if (!out_) {
        setError(EBADF, std::strerror(EBADF));
        return -1;
    }
    const int32_t tid = rec->core.tid;
    // Unless multi_ref_per_slice is set, a container holds one reference, so a new tid ends it.
    if (tid != lastTid_) {
        // A container that cannot be flushed loses its records: fail here
        // rather than at some later call.
        if (!multiRef_ && flushContainer() < 0)
            return -1;
        lastTid_ = tid;
    }
    int r = out_->writeRecord(rec);
    bases_ += rec->core.l_qseq;
    if (r < 0) {
        setError(static_cast<int>(out_->errorCode()), out_->errorMessage());
        return r;
    }
    cram_container* c = cram_api_current_container(out_->codecFile());
    // Checked after the record is in, so a container can exceed the limit by part of a read: with
    // a limit of 100 and reads of 30 bases it ends after the fourth, at 120.
    if (bases_ >= limit_ || (c && cram_api_container_full(c)))
        return flushContainer();
    return r;
}

// Retires the old pool's jobs in order before changing over. A null pool, or one without threads,
// leaves encoding on the calling thread. If a retire fails, the destructor waits for the jobs
// left.
void CramWriter::setThreadPool(thread_coop* pool)
{
    if (async_) {
        while (!async_->active.empty()) {
            Block* b = async_->active.front();
            async_->active.pop_front();
            if (retire(b) < 0)
                throw RuntimeError(ERRMSG_FORMAT("Failed to write to %s: %s\n",
                                                 out_ ? out_->path().c_str() : opened_.c_str(),
                                                 errMsg_.c_str()));
        }
        async_.reset();
    }
    if (pool && pool->numThreads() > 0)
        async_.reset(new AsyncState(pool));
}

int CramWriter::close()
{
    if (out_) {
        // The last container may itself become a job, so the pool is drained after the flush and
        // before the codec file closes. A failed flush is returned only then, with the output
        // uncommitted.
        int flushed = flushContainer();
        setThreadPool(nullptr);
        if (fullFile_ && indexer_)
            feedIndex();
        if (flushed < 0)
            return flushed;
        std::unique_ptr<CRAMImpl> out = std::move(out_);
        if (out->close() < 0) {
            setError(static_cast<int>(out->errorCode()), out->errorMessage());
            return -1;
        }
    } else {
        return 0;  // not open, or closed already
    }
    commitOutput(file_, indexer_);
    if (!fullFile_) {
        std::unique_ptr<CramData> data(new CramData);
        // Swapping leaves pending_ empty, so the destructor does not free containers that data_
        // now owns and the next part starts clean.
        data->entries.swap(pending_.entries);
        data->containers.swap(pending_.containers);
        data_ = std::move(data);
    }
    return 0;
}

// ---------------------------------------------------------------- ParallelCramWriter

ParallelCramWriter::ParallelCramWriter(const char* path, FAHandle* reference,
                                       const Options& options)
    : ParallelReadWriter(path, options), reference_(reference)
{
    options_.erase("bases_per_container");
    auto it = options_.find("output_index_file");
    if (it != options_.end()) {
        indexFile_ = it->second;
        options_.erase(it);
    }
}

ParallelCramWriter::~ParallelCramWriter()
{
    try {
        // An exception escaping a destructor ends the process, so errors of type Exception are
        // dropped. To learn of a failed close, call it before.
        close();
    } catch (const Exception&) {
    }
}

void ParallelCramWriter::open(bam_hdr_t* header)
{
    if (!reference_)
        throw InvalidArgument(ERRMSG_LOOKUP("CramWriter: cram output requires reference"));
    VASSERT(!out_);
    std::unique_ptr<OutputFile> file(new OutputFile(path_, owner_));
    std::unique_ptr<CramIndexHelper> indexer(new CramIndexHelper(
        path_.c_str(), header ? header->n_targets : 0, cramIndexPath(indexFile_, *file), owner_));
    IOHandle* stream = requireStream(file->openStream(), path_);
    std::unique_ptr<CRAMImpl> out =
        openCramOutput(path_, stream, reference_, options_, header, true);
    out_ = std::move(out);
    file_ = std::move(file);
    indexer_ = std::move(indexer);
}

// Takes ownership of result. Containers land in the order of the calls, so parts must come in file
// order.
void ParallelCramWriter::merge(Result* result)
{
    std::unique_ptr<Result> owned(result);
    VASSERT(out_);
    const std::string& partPath = owned->partPath;
    IOHandle* part = ioh_open(partPath.c_str(), "r");
    if (!part)
        throw InvalidArgument(
            ERRMSG_FORMAT("Failed to open file %s, %s\n", partPath.c_str(), std::strerror(errno)));
    std::unique_ptr<IOHandle, int (*)(IOHandle*)> partGuard(part, &ioh_close);
    // Without CRAM data nothing is copied, yet the part file is still removed.
    if (CramData* d = dynamic_cast<CramData*>(owned->data.get())) {
        size_t cursor = 0;
        for (cram_container* c : d->containers) {
            // With no entries left the part is read on from where it stands.
            int64_t at = cursor < d->entries.size() ? d->entries[cursor].containerOffset : -1;
            errno = 0;
            if (CRAMImpl::writeContainerAt(out_.get(), c, at, part, d->entries, cursor) < 0)
                throw InvalidArgument(ERRMSG_FORMAT("Failed to merge tmp file %s, %s\n",
                                                    partPath.c_str(), std::strerror(errno)));
        }
        if (indexer_)
            for (const CramIndexEntry& e : d->entries)
                indexer_->addEntry(e);
    }
    // Closed before the file is removed; a merge that threw leaves the part file on disk.
    partGuard.reset();
    removeTempFile(partPath);
}

void ParallelCramWriter::close()
{
    if (out_) {
        std::unique_ptr<CRAMImpl> out = std::move(out_);
        // A failing close can be the first news of lost data.
        if (out->close() < 0)
            throw RuntimeError(ERRMSG_FORMAT("Failed to close file %s: %s\n", path_.c_str(),
                                             out->errorMessage()));
    }
    // Does nothing when open was never called or an earlier close completed, as both pointers are
    // then null.
    commitOutput(file_, indexer_);
}
