#include "readdata/BamWriter.h"

#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "base/Assert.h"
#include "base/BlockingQueue.h"
#include "base/Exception.h"
#include "base/coop.h"
#include "base/errmsg.h"
#include "base/string_parse.h"
#include "base/temp_files.h"
#include "readdata/BamIndex.h"
#include "readdata/CramWriter.h"
#include "readdata/BAMImpl.h"
#include "readdata/bam_record.h"
#include "readdata/BGZFHandle.h"
#include "readdata/IOHandle.h"
#include "readdata/OutputFile.h"
#include "readdata/cram/CramIndex.h"

namespace {

// Entries are handed to a builder in batches of this many.
constexpr size_t kIndexBatch = 1024;
constexpr int kEofSize = 28;

int levelOption(const ReadWriter::Options& options)
{
    auto it = options.find("bam_compression");
    if (it == options.end())
        return -1;
    // Text read as 0 would silently store the output uncompressed.
    int64_t level = 0;
    if (parse_integer(it->second.c_str(), 10, -1, 9, level) != 0)
        throw InvalidArgument(ERRMSG_FORMAT("Invalid value %s for option %s\n",
                                            it->second.c_str(), "bam_compression"));
    return static_cast<int>(level);
}

// The index path of a full file: "output_index_file", else path + ".bai".
std::string indexPathFor(const std::string& path, const ReadWriter::Options& options)
{
    auto it = options.find("output_index_file");
    return it != options.end() ? it->second : path + ".bai";
}

// Standard output or a device has no place for an index beside it; one
// the options name goes where they say.
bool indexBeside(const OutputFile& file, const ReadWriter::Options& options)
{
    return !file.inPlace() || options.count("output_index_file");
}

// Renames a finished output and then its index into place. An index that
// was not written leaves none beside the new output, not an old one.
void commitOutput(OutputFile& file, OutputFile* index, bool indexWritten,
                  const std::string& indexPath)
{
    file.commit();
    if (index && indexWritten) {
        index->commit();
        return;
    }
    if (index)
        index->abandon();
    if (!file.inPlace())
        removeStaleIndex(indexPath);
}

struct BamOutput {
    std::unique_ptr<BAMImpl> handle;
    std::unique_ptr<BamIndex> index;
    std::unique_ptr<BamIndexHelper> builder;
};

// The output of both BAM writers over an open stream (owned), named path
// in messages. With a header to write and index set, the live index (saved
// to indexPath) and its builder come along.
BamOutput openBamOutput(IOHandle* stream, const std::string& path, bam_hdr_t* header,
                        bool writeHeader, int level, const std::string& indexPath, bool index)
{
    BamOutput out;
    out.handle.reset(new BAMImpl(stream, path.c_str()));
    char mode[16] = "w";
    if (level >= 0)
        std::snprintf(mode, sizeof mode, "w%d", level);
    out.handle->open(mode);
    if (header && writeHeader) {
        out.handle->setHeader(header);
        int r = out.handle->writeHeader();
        out.handle->setHeader(nullptr);
        if (r < 0)
            throw RuntimeError(ERRMSG_FORMAT("Failed to write to %s: %s\n",
                                             out.handle->path().c_str(),
                                             out.handle->errorMessage()));
        if (index) {
            if (!BamIndex::checkContigLengths(header))
                throw RuntimeError(
                    ERRMSG_FORMAT("Failed to create bam index, contig length out of range\n"));
            out.index.reset(new BamIndex(indexPath.c_str(), header->n_targets));
            out.builder.reset(new BamIndexHelper(out.index.get(),
                                                 static_cast<uint64_t>(out.handle->tell())));
        }
    }
    return out;
}

void addIndexEntries(BamIndexHelper* builder, const std::vector<BamIndexEntry>& entries,
                     uint64_t shift)
{
    for (const BamIndexEntry& e : entries)
        if (builder->bi_add(e.tid, e.beg, e.end, e.flag, e.pos + shift, nullptr) == -2)
            throw RuntimeError(ERRMSG_FORMAT("Failed to add read to bam index\n"));
}

[[noreturn]] void truncatedFile(const std::string& path, long offset)
{
    throw RuntimeError(ERRMSG_FORMAT(
        "Failed to read file %s, corrupted/truncated file at offset %ld\n", path.c_str(), offset));
}

} // namespace

// Writes buffers to the merged output on a thread of its own, so the merging
// thread reads the next part while earlier bytes are written. It never
// raises: a short write stays in its buffer until the buffer is taken again.
class AsyncWriteHelper {
public:
    struct Buffer {
        char* data;
        int capacity;
        int length;
        int written;
        int savedErrno;
    };

    static constexpr int kBuffers = 16;
    static constexpr int kBufferSize = 262144;

    AsyncWriteHelper(FILE* out, std::string path) : out_(out), path_(std::move(path))
    {
        storage_.reset(new char[size_t(kBuffers) * kBufferSize]);
        for (int i = 0; i < kBuffers; ++i) {
            buffers_[i] = Buffer{storage_.get() + size_t(i) * kBufferSize, kBufferSize, 0, 0, 0};
            free_.push(&buffers_[i]);
        }
        try {
            worker_.addThread([this] { run(); });
        } catch (const std::system_error& e) {
            threadFailed(e);
        }
    }

    ~AsyncWriteHelper()
    {
        if (!finished_) {
            try {
                finish();
            } catch (const Exception&) {
            }
        }
    }

    // A free buffer, waiting for one; raises a short write it carried.
    Buffer* getBuffer()
    {
        Buffer* b = free_.pop();
        VASSERT(b);
        check(b);
        b->length = b->written = b->savedErrno = 0;
        return b;
    }

    void put(Buffer* b) { work_.push(b); }

    // Back unwritten, after a failed read.
    void giveBack(Buffer* b)
    {
        b->length = b->written = b->savedErrno = 0;
        free_.push(b);
    }

    // Writes everything pending, stops the worker and raises the first
    // short write found.
    void finish()
    {
        finished_ = true;
        work_.push(nullptr);
        worker_.shutdown();
        free_.push(nullptr);
        Buffer* failed = nullptr;
        while (Buffer* b = free_.pop())
            if (!failed && b->written < b->length)
                failed = b;
        if (failed)
            check(failed);
    }

private:
    void run()
    {
        while (Buffer* b = work_.pop()) {
            size_t n = std::fwrite(b->data, 1, size_t(b->length), out_);
            b->written = static_cast<int>(n);
            if (n < size_t(b->length))
                b->savedErrno = errno ? errno : EIO;
            free_.push(b);
        }
    }

    void check(const Buffer* b);
    [[noreturn]] void threadFailed(const std::system_error& e);

    FILE* out_;
    std::string path_;
    std::unique_ptr<char[]> storage_;
    Buffer buffers_[kBuffers];
    BlockingQueue<Buffer> free_;
    BlockingQueue<Buffer> work_;
    thread_coop worker_;
    bool finished_ = false;
};

// Out of line: catalogue sites may not sit in inline functions.
void AsyncWriteHelper::threadFailed(const std::system_error& e)
{
    throw RuntimeError(ERRMSG_FORMAT("Failed to start the writer thread of %s: %s\n",
                                     path_.c_str(), std::strerror(e.code().value())));
}

void AsyncWriteHelper::check(const Buffer* b)
{
    if (b->written < b->length)
        throw RuntimeError(ERRMSG_FORMAT("Failed to write to file %s, %s\n", path_.c_str(),
                                         std::strerror(b->savedErrno)));
}

// ---------------------------------------------------------------- ReadWriter

WriterDataImpl::~WriterDataImpl() = default;

BamIndexData::BamIndexData() = default;

BamIndexData::~BamIndexData() = default;

void BamIndexData::clear()
{
    pending.clear();
    builder.reset();
}

ReadWriter::ReadWriter(const char* path, const Options& options)
    : path_(path ? path : ""), level_(levelOption(options)), options_(options)
{
}

ReadWriter::~ReadWriter() = default;

void ReadWriter::open(const char*, bam_hdr_t*, bool, bool index) { index_ = index; }

ReadWriter* ReadWriter::create(const char* path, FAHandle* reference, const Options& options,
                               const char* format)
{
    if (format && strcasecmp(format, "bam") == 0)
        return new BamWriter(path, options);
    return new CramWriter(path, reference, options);
}

std::vector<std::string> ReadWriter::indexFiles(const std::string& path, const Options& options,
                                                const char* format)
{
    if (path == "-")
        return {};
    if (format && strcasecmp(format, "bam") == 0)
        return {indexPathFor(path, options)};
    const auto option = options.find("output_index_file");
    const CramIndexFiles files =
        cramIndexFiles(path, option != options.end() ? option->second.c_str() : nullptr);
    std::vector<std::string> paths;
    for (const std::string& p : {files.crai, files.bai})
        if (!p.empty())
            paths.push_back(p);
    return paths;
}

// ---------------------------------------------------------------- BamWriter

BamWriter::BamWriter(const char* path, const Options& options) : ReadWriter(path, options) {}

BamWriter::~BamWriter()
{
    // Closing the stream retires blocks through the callback; an abandoned
    // writer has no index to keep.
    index_ = false;
    out_.reset();
}

void BamWriter::open(const char* path, bam_hdr_t* header, bool fullFile, bool index)
{
    VASSERT(!out_);
    ReadWriter::open(path, header, fullFile, index);
    fullFile_ = fullFile;
    header_ = header;
    orderTid_ = orderCoor_ = -1;
    opened_ = path ? path : path_;
    builder_.reset();
    bai_.reset();
    indexFile_.reset();
    file_.reset();
    std::string indexWritePath;
    IOHandle* stream;
    if (fullFile) {
        file_.reset(new OutputFile(opened_, owner_));
        if (!indexBeside(*file_, options_))
            index_ = false;
        if (index_) {
            indexFile_.reset(new OutputFile(indexPathFor(opened_, options_), owner_));
            indexWritePath = indexFile_->writePath();
        }
        stream = file_->openStream();
    } else {
        // A part file the run made: never a link put in its place.
        stream = openIOHandle(opened_.c_str(), "wn");
    }
    BamOutput out;
    try {
        out = openBamOutput(requireStream(stream, opened_), opened_, header, fullFile, level_,
                            indexWritePath, index_);
    } catch (...) {
        // Not open: nothing of it stays, and its paths are free again.
        indexFile_.reset();
        file_.reset();
        throw;
    }
    out_ = std::move(out.handle);
    bai_ = std::move(out.index);
    builder_ = std::move(out.builder);
    indexData_.clear();
    asyncBIData.clear();
    callbackError_ = nullptr;
    pool_ = nullptr;
}

int64_t BamWriter::asyncPoolBudget(void* writer, int which)
{
    if (which != 0)
        return 0;
    const Options& options = static_cast<BamWriter*>(writer)->options_;
    auto it = options.find("async_pool_mem");
    if (it == options.end())
        return 0;
    try {
        return std::stol(it->second);
    } catch (const std::exception&) {
        throw InvalidArgument(ERRMSG_FORMAT("Invalid value %s for option %s\n",
                                            it->second.c_str(), "async_pool_mem"));
    }
}

void BamWriter::setThreadPool(thread_coop* pool)
{
    if (!out_)
        return;
    out_->setParallelFlush(pool, &BamWriter::translateIndexEntries, this,
                           &BamWriter::asyncPoolBudget);
    rethrowCallbackError();
    // Positions are counted in blocks only while the stream really
    // compresses on the pool.
    BGZFHandle* z = out_->bgzfStream();
    pool_ = pool && z && z->parallelBlocks() > 0 ? pool : nullptr;
}

void BamWriter::rethrowCallbackError()
{
    if (callbackError_) {
        std::exception_ptr e = callbackError_;
        callbackError_ = nullptr;
        std::rethrow_exception(e);
    }
}

void BamWriter::translateIndexEntries(void* writer, int64_t logicalEnd, int64_t realEnd)
{
    BamWriter* w = static_cast<BamWriter*>(writer);
    if (!w->index_)
        return;
    while (!w->asyncBIData.empty() &&
           static_cast<int64_t>(w->asyncBIData.front().pos) <= logicalEnd) {
        BamIndexEntry e = w->asyncBIData.front();
        w->asyncBIData.pop_front();
        e.pos = static_cast<uint64_t>(realEnd - (logicalEnd - static_cast<int64_t>(e.pos)));
        w->indexData_.pending.push_back(e);
    }
    if (w->indexData_.pending.size() >= kIndexBatch && !w->callbackError_) {
        // The callback runs inside the BGZF stream, which must not be
        // unwound half way; the failure surfaces at the writer's next call.
        try {
            w->feedIndexEntries(-1);
        } catch (...) {
            w->callbackError_ = std::current_exception();
        }
    }
}

void BamWriter::recordIndexEntry(int32_t tid, int32_t beg, int32_t end, uint32_t flag)
{
    if (pool_) {
        int64_t pos = out_->bgzfStream()->blockTell();
        asyncBIData.push_back(BamIndexEntry{tid, beg, end, flag, static_cast<uint64_t>(pos)});
        return;
    }
    int64_t pos = out_->tell();
    indexData_.pending.push_back(BamIndexEntry{tid, beg, end, flag, static_cast<uint64_t>(pos)});
    if (indexData_.pending.size() >= kIndexBatch)
        feedIndexEntries(-1);
}

void BamWriter::feedIndexEntries(int64_t endPosition)
{
    if (!index_)
        return;
    std::vector<BamIndexEntry>& pending = indexData_.pending;
    BamIndexHelper* b = builder_.get();
    if (!b) {
        b = indexData_.builder.get();
        if (!b && !pending.empty()) {
            // A part covers one contig from its shard's start: the builder
            // counts linear windows from that 16 kb boundary.
            const BamIndexEntry& first = pending.front();
            int32_t shift = (first.beg > 0 ? first.beg : 0) & ~int32_t(0x3FFF);
            indexData_.builder.reset(new BamIndexHelper(first.tid, shift, first.pos));
            b = indexData_.builder.get();
        }
    }
    if (b)
        addIndexEntries(b, pending, 0);
    pending.clear();
    if (endPosition > 0 && b && b != builder_.get())
        b->finish(endPosition, true);
}

int BamWriter::write(const bam1_t* rec)
{
    if (!out_) {
        setError(EBADF, std::strerror(EBADF));
        return -1;
    }
    rethrowCallbackError();
    if (index_) {
        // Unsorted input fails here, naming the read, before any byte of it.
        const bam1_core_t& c = rec->core;
        if (BamIndexHelper::checkOrder(orderTid_, orderCoor_, c.tid, c.pos, bam1_qname(rec)))
            orderTid_ = c.tid;
        orderCoor_ = c.pos;
    }
    // A record that does not fit the current block starts the next one, so
    // the position taken below is where its first byte goes.
    out_->reserve(4 + 32 + rec->data_len);
    rethrowCallbackError();
    if (index_) {
        const bam1_core_t& c = rec->core;
        int32_t end = rec->end ? rec->end : bam1_calc_end(rec);
        recordIndexEntry(c.tid, c.pos, end, uint32_t(c.flag) | uint32_t(c.n_cigar) << 16);
    }
    int r = out_->writeRecord(rec);
    rethrowCallbackError();
    if (r < 0) {
        setError(static_cast<int>(out_->errorCode()), out_->errorMessage());
        return -1;
    }
    return 0;
}

int BamWriter::close() { return doneBam(); }

int BamWriter::doneBam()
{
    if (!out_)
        return 0;
    if (out_->flush(0) < 0) {
        setError(static_cast<int>(out_->errorCode()), out_->errorMessage());
        return -1;
    }
    // At a block boundary now; in parallel mode the tell waits for every
    // block, so the callbacks have translated every entry.
    int64_t end = out_->tell();
    // A failed tell leaves the stream failed, so the close reports why.
    int closed = out_->close();
    if (end < 0 || closed < 0) {
        setError(static_cast<int>(out_->errorCode()), out_->errorMessage());
        return -1;
    }
    out_.reset();
    rethrowCallbackError();
    VASSERT(asyncBIData.empty());
    feedIndexEntries(end);
    if (fullFile_) {
        bool indexWritten = false;
        if (index_ && builder_) {
            ParallelBamWriter::addIndexData(builder_.get(), &indexData_, 0);
            builder_->finish(((end + (int64_t(kEofSize) << 16)) & ~int64_t(0xFFFF)), false);
            builder_.reset();
        }
        if (index_ && bai_) {
            bai_->finish();
            indexWritten = bai_->state() != -2;
            bai_.reset();
        }
        if (file_)
            commitOutput(*file_, indexFile_.get(), indexWritten, indexPathFor(opened_, options_));
        return 0;
    }
    if (!index_)
        return 0;
    std::unique_ptr<BamIndexData> data(new BamIndexData);
    data->pending.swap(indexData_.pending);
    data->builder = std::move(indexData_.builder);
    data_ = std::move(data);
    return 0;
}

// ---------------------------------------------------------------- ParallelReadWriter

ParallelReadWriter::Result::Result(std::string partPath, WriterDataImpl* data)
    : partPath(std::move(partPath)), data(data)
{
}

ParallelReadWriter::Result::~Result() = default;

ParallelReadWriter::ParallelReadWriter(const char* path, const Options& options)
    : path_(path ? path : ""), level_(levelOption(options)), options_(options)
{
}

ParallelReadWriter::~ParallelReadWriter() = default;

ParallelReadWriter* ParallelReadWriter::create(const char* path, FAHandle* reference,
                                               const Options& options, const char* format)
{
    if (format && strcasecmp(format, "bam") == 0)
        return new ParallelBamWriter(path, options);
    return new ParallelCramWriter(path, reference, options);
}

// ---------------------------------------------------------------- ParallelBamWriter

ParallelBamWriter::ParallelBamWriter(const char* path, const Options& options)
    : ParallelReadWriter(path, options)
{
}

ParallelBamWriter::~ParallelBamWriter()
{
    // Not closed: the output is incomplete. No end-of-file block or index
    // may pass it off as whole; the temporaries go with their OutputFiles.
    writer_.reset();
    if (out_ && out_ != stdout)
        std::fclose(out_);
}

void ParallelBamWriter::addIndexData(BamIndexHelper* builder, WriterDataImpl* data,
                                     uint64_t shift)
{
    BamIndexData* d = dynamic_cast<BamIndexData*>(data);
    if (!builder || !d)
        return;
    if (d->builder)
        builder->mergeContig(*d->builder, d->builder->firstTid, shift, true);
    else
        addIndexEntries(builder, d->pending, shift);
}

void ParallelBamWriter::open(bam_hdr_t* header)
{
    try {
        openOutput(header);
    } catch (...) {
        // Not open: nothing of it stays, and its paths are free again.
        writer_.reset();
        if (out_ && out_ != stdout)
            std::fclose(out_);
        out_ = nullptr;
        builder_.reset();
        bai_.reset();
        indexFile_.reset();
        file_.reset();
        throw;
    }
}

void ParallelBamWriter::openOutput(bam_hdr_t* header)
{
    VASSERT(!out_ && !writer_);
    file_.reset(new OutputFile(path_, owner_));
    std::string indexWritePath;
    if (indexBeside(*file_, options_)) {
        indexFile_.reset(new OutputFile(indexPathFor(path_, options_), owner_));
        indexWritePath = indexFile_->writePath();
    }
    // The header is compressed as a BAM of its own, in memory, so that it
    // is compressed the same way as the parts; its end-of-file block is kept
    // for the end of the output.
    MallocIOHandle* memory = new MallocIOHandle();
    BamOutput head =
        openBamOutput(memory, path_, header, true, level_, indexWritePath, indexFile_ != nullptr);
    bai_ = std::move(head.index);
    builder_ = std::move(head.builder);
    if (head.handle->bgzfStream()->close() < 0 || memory->length() < kEofSize)
        throw RuntimeError(ERRMSG_FORMAT("Failed to write to %s: %s\n", path_.c_str(),
                                         head.handle->bgzfStream()->strerror()));
    outLength_ = memory->length() - kEofSize;
    std::memcpy(eof_, memory->data() + outLength_, kEofSize);

    out_ = file_->openFile();
    if (!out_)
        throw InvalidArgument(
            ERRMSG_FORMAT("Failed to open file %s, %s\n", path_.c_str(), std::strerror(errno)));
    if (std::fwrite(memory->data(), 1, size_t(outLength_), out_) != size_t(outLength_))
        throw InvalidArgument(
            ERRMSG_FORMAT("Failed to write to file %s, %s\n", path_.c_str(), std::strerror(errno)));
    writer_.reset(new AsyncWriteHelper(out_, path_));
}

void ParallelBamWriter::merge(Result* result)
{
    std::unique_ptr<Result> owned(result);
    VASSERT(writer_);
    const std::string& partPath = owned->partPath;
    addIndexData(builder_.get(), owned->data.get(), uint64_t(outLength_) << 16);

    FILE* in = std::fopen(partPath.c_str(), "r");
    if (!in)
        throw RuntimeError(
            ERRMSG_FORMAT("Failed to open file %s: %s\n", partPath.c_str(), std::strerror(errno)));
    std::unique_ptr<FILE, int (*)(FILE*)> inGuard(in, &std::fclose);
    struct stat st;
    if (fstat(fileno(in), &st) != 0)
        throw RuntimeError(
            ERRMSG_FORMAT("Failed to get stat for file %s: %s\n", partPath.c_str(), std::strerror(errno)));
    if (st.st_size <= kEofSize - 1)
        throw RuntimeError(ERRMSG_FORMAT("Corrupted file %s\n", partPath.c_str()));
    // Every part ends with its end-of-file block; the output gets one at the
    // very end.
    const int64_t n = int64_t(st.st_size) - kEofSize;
    outLength_ += n;
    int64_t left = n;
    while (left > 0) {
        AsyncWriteHelper::Buffer* b = writer_->getBuffer();
        size_t want = left < b->capacity ? size_t(left) : size_t(b->capacity);
        size_t got = std::fread(b->data, 1, want, in);
        if (got < want) {
            writer_->giveBack(b);
            truncatedFile(partPath, static_cast<long>(n - left + int64_t(got)));
        }
        b->length = static_cast<int>(got);
        writer_->put(b);
        left -= int64_t(got);
    }
    inGuard.reset();
    removeTempFile(partPath);
}

void ParallelBamWriter::close()
{
    if (closed_)
        return;
    closed_ = true;
    if (!writer_) {
        // Never opened completely: an end-of-file block and an index would
        // pass a broken output off as whole.
        if (out_ && out_ != stdout)
            std::fclose(out_);
        out_ = nullptr;
        builder_.reset();
        bai_.reset();
        return;
    }
    {
        std::unique_ptr<AsyncWriteHelper> w = std::move(writer_);
        w->finish();
    }
    if (out_) {
        FILE* out = out_;
        out_ = nullptr;
        if (builder_)
            builder_->finish(outLength_ << 16, false);
        if (std::fwrite(eof_, 1, kEofSize, out) != size_t(kEofSize)) {
            int e = errno;
            if (out != stdout)
                std::fclose(out);
            throw InvalidArgument(
                ERRMSG_FORMAT("Failed to write to file %s, %s\n", path_.c_str(), std::strerror(e)));
        }
        // Standard output stays usable by the process; its bytes must still
        // have gone out.
        int r = out == stdout ? (std::fflush(out) != 0 || std::ferror(out) ? EOF : 0)
                              : std::fclose(out);
        if (r != 0)
            throw RuntimeError(
                ERRMSG_FORMAT("Failed to close file %s: %s\n", path_.c_str(), std::strerror(errno)));
    }
    builder_.reset();
    bool indexWritten = false;
    if (bai_) {
        std::unique_ptr<BamIndex> bai = std::move(bai_);
        bai->finish();
        indexWritten = bai->state() != -2;
    }
    commitOutput(*file_, indexFile_.get(), indexWritten, indexPathFor(path_, options_));
}
