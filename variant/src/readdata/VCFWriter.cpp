/*
 * Writes VCF output together with its index, either directly, through clones whose parts are
 * appended later, or by merging finished files. A clone fills its part, flush() hands the contig
 * index and the part to a Result, close() completes the bytes, and the parent's appendTempFile()
 * copies them in and shifts the index offsets. All paths share out_, the stream, and current_, the
 * index of the contig being written, which moves into index_ when the contig ends. merge() adds
 * header comparison and order checks before it uses the same append(). close() puts the data and
 * index files in place.
 */
#include "readdata/VCFWriter.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <typeinfo>

#include "base/Assert.h"
#include "base/Exception.h"
#include "base/errmsg.h"
#include "base/temp_files.h"
#include "readdata/LinearIndex.h"
#include "readdata/VCFHeader.h"
#include "readdata/BGZFHandle.h"
#include "readdata/IOHandle.h"
#include "readdata/OutputFile.h"
#include "readdata/ShardCoverage.h"
#include "readdata/SpillIOHandle.h"

namespace {

const char kCommandLinePrefix[] = "##QuorvaneCommandLine.";
const size_t kCommandLinePrefixLen = sizeof kCommandLinePrefix - 1; // 22

// The index entry of a result that borrows its contig index.
struct BorrowedResult : public VCFWriter::Result {
    // Lets append() take a contig index that a loaded index still owns; clearing ci in the
    // destructor keeps the base destructor from deleting it.
    explicit BorrowedResult(GenomeIndex::ContigIndex* c) { ci = c; }
    ~BorrowedResult() override { ci = nullptr; }
};

} // namespace

VCFWriter::Result::~Result()
{
    delete ci;
}

// ------------------------------------------------------------- RecordIndexer

void VCFWriter::RecordIndexer::add(uint32_t begin, uint32_t end)
{
    // Read through pointers to the writer's members, so the indexer follows each change of contig
    // or stream. Records written while no contig is open are not indexed.
    GenomeIndex::ContigIndex* ci = *contigIndex;
    if (!ci)
        return;
    ci->checkRange(begin, end);
    // Without a pool the stream's offset is known at once. With one, the block holding the record
    // may not be written yet, so the record waits in q with its block token until onBlockFlush()
    // can work out the offset.
    if (!pool) {
        ci->add(begin, end, (*stream)->seek(0, SEEK_CUR));
        return;
    }
    q.push_back({begin, end, (*stream)->blockTell()});
}

void VCFWriter::RecordIndexer::onBlockFlush(void* self, int64_t token, int64_t offset)
{
    RecordIndexer* ri = static_cast<RecordIndexer*>(self);
    GenomeIndex::ContigIndex* ci = *ri->contigIndex;
    // Entries are queued in writing order, so the first one past the flushed token ends the loop.
    while (!ri->q.empty() && ri->q.front().token <= token) {
        const Pending& p = ri->q.front();
        // The entry lies as far before the flushed offset as its token lies before the flushed
        // token: with offset 5000, token 300 and an entry token of 260, it gets 4960.
        if (ci)
            ci->add(p.begin, p.end, offset - (token - p.token));
        ri->q.pop_front();
    }
}

int VCFWriter::RecordIndexer::setThreadPool(thread_coop* p)
{
    if (!*stream)
        return 0;
    // The stream keeps this object's address for its callback, so the indexer must not move or go
    // away while the stream may still flush.
    int rc = (*stream)->setParallelFlush(p, &RecordIndexer::onBlockFlush, this, nullptr);
    // pool is set only if the stream took up parallel flushing; otherwise add() goes on using
    // direct offsets.
    if (rc > 0)
        pool = p;
    return rc;
}

// Asking for the position makes the stream finish its outstanding blocks, which empties q through
// onBlockFlush(). This has to happen before current_ changes, because the callback credits waiting
// records to whichever contig index is current at that time. After a failed seek the queue may
// keep entries.
void VCFWriter::RecordIndexer::drain()
{
    if (q.empty() || !*stream)
        return;
    if ((*stream)->seek(0, SEEK_CUR) >= 0)
        VASSERT(q.empty());
}

void VCFWriter::indexRecord(RecordIndexer* indexer, uint32_t begin, uint32_t end)
{
    indexer->add(begin, end);
}

// ---------------------------------------------------------------- RecordLine

VCFWriter::RecordLine::RecordLine(VCFWriter* writer, uint32_t begin, uint32_t end)
    : writer_(writer), begin_(begin), end_(end), uncaught_(std::uncaught_exceptions())
{
}

// Indexes the record once its text has been printed, so the position seen by the indexer lies
// behind the line. Indexing may throw, hence noexcept(false). Comparing with the count taken at
// construction, not with zero, lets a line created during some other unwinding still report its
// own errors.
VCFWriter::RecordLine::~RecordLine() noexcept(false)
{
    if (std::uncaught_exceptions() > uncaught_) {
        // Already unwinding: a second exception would end the process.
        try {
            writer_->indexRecord(begin_, end_);
        } catch (...) {
        }
        return;
    }
    writer_->indexRecord(begin_, end_);
}

int64_t VCFWriter::RecordLine::printf(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    int64_t rc = writer_->out()->vprintf(format, ap);
    va_end(ap);
    return rc;
}

// ----------------------------------------------------------------- VCFWriter

VCFWriter::VCFWriter(const std::string& name) : name_(name), recordIndexer_(&out_, &current_)
{
    param_.format = "vcf";
}

VCFWriter::VCFWriter(const std::string& name, const GenomeIndex::Param& param)
    : name_(name), param_(param), recordIndexer_(&out_, &current_)
{
}

VCFWriter::~VCFWriter()
{
    delete out_;
    delete current_;
    // A clone's index_ is its parent's; only the parent may delete it.
    if (!isClone_)
        delete index_;
}

void VCFWriter::makeCloneOf(const VCFWriter& parent)
{
    isClone_ = true;
    // Borrowed: openClone() looks at the parent's stream to choose its own kind, so the parent
    // must be open by then and stay so.
    parentOut_ = parent.out_;
    index_ = parent.index_;
    partMemoryLimit_ = parent.partMemoryLimit_;
}

VCFWriter* VCFWriter::clone()
{
    VCFWriter* w = new VCFWriter(name_, param_);
    w->makeCloneOf(*this);
    return w;
}

void VCFWriter::open(const std::string& path)
{
    // A clone writes a part, not an output: it gets no OutputFile and no index of its own, and it
    // cannot go to standard output.
    if (isClone_) {
        VASSERT(path != "-");
        openClone(path, nullptr);
        return;
    }
    file_.reset(new OutputFile(path, name_));
    out_ = wrapIOHandleGz(file_->openStream(), path.c_str());
    if (!out_)
        throw RuntimeError(ERRMSG_FORMAT("%s: Failed to open output file %s\n", name_.c_str(),
                                         path.c_str()));
    path_ = path;
    index_ = file_->isStdout() ? new LinearIndex(param_) : createOutputIndex(path, param_);
}

void VCFWriter::openPart(const std::string& label, std::function<std::string()> makeFile)
{
    VASSERT(isClone_ && makeFile);
    openClone(label, std::move(makeFile));
}

// Gives the clone a stream of the same kind as the parent's, which the later range copy relies on.
// part_ is shared with the sink and then with the Result, so the bytes outlive this writer.
void VCFWriter::openClone(const std::string& path, std::function<std::string()> makeFile)
{
    // A shard's part mostly fits in memory; the file is made only for a
    // large one, and then never through a link put in its place.
    part_ = std::make_shared<PartBytes>();
    IOHandle* sink = nullptr;
    auto* z = dynamic_cast<BGZFHandle*>(parentOut_);
    if (z || dynamic_cast<POSIXIOHandle*>(parentOut_)) {
        sink = makeFile ? new SpillIOHandle(std::move(makeFile), partMemoryLimit_, part_)
                        : new SpillIOHandle(path, partMemoryLimit_, part_);
        // BGZF is compressed here at the parent's level, so that the spill sink underneath
        // receives finished blocks.
        out_ = z ? new BGZFHandle(sink, z->level()) : sink;
    } else {
        // Other streams write their file from the start.
        std::string file = path;
        // A file made here is recorded as an already spilled part, which lets appendTempFile()
        // find it by part->path. A file given by name needs no part, as its path is passed in
        // later.
        if (makeFile) {
            file = makeFile();
            part_->path = file;
            part_->spilled = true;
        } else {
            part_.reset();
        }
        out_ = parentOut_->open(file.c_str(), "wn");
    }
    if (!out_)
        throw RuntimeError(ERRMSG_FORMAT("%s: Failed to open output file %s\n", name_.c_str(),
                                         path.c_str()));
    path_ = path;
}

void VCFWriter::writeHeader(VCFHeader& header)
{
    header.write(out_);
    if (out_->error())
        throw RuntimeError(ERRMSG_FORMAT("%s: Failed to write vcf header to file %s, %s\n",
                                         name_.c_str(), path_.c_str(), out_->strerror()));
}

int VCFWriter::setThreadPool(thread_coop* pool)
{
    return recordIndexer_.setThreadPool(pool);
}

void VCFWriter::beginContig(const char* contig)
{
    if (current_) {
        bool is_clone = isClone_;
        // A clone holds one contig only, because flush() hands over a single contig index.
        VASSERT(!is_clone);
        finishCurrent();
    }
    current_ = index_->newContigIndex(contig);
    current_->start(out_->seek(0, SEEK_CUR));
}

// Moves the open contig index into the result, which owns it from then on; the returned pointer is
// borrowed and is null if no contig was open. On a clone this must come before close(), which
// drops part_.
GenomeIndex::ContigIndex* VCFWriter::flush(Result& result)
{
    // The result carries the part's bytes; close completes them.
    if (isClone_)
        result.part = part_;
    recordIndexer_.drain();
    if (current_)
        current_->finish();
    delete result.ci;
    result.ci = current_;
    current_ = nullptr;
    return result.ci;
}

void VCFWriter::finishCurrent()
{
    if (!current_)
        return;
    recordIndexer_.drain();
    // A contig without records is dropped unless exact is set; otherwise index_ takes over the
    // object.
    if (current_->count > 0 || param_.exact) {
        current_->finish();
        index_->addContigIndex(current_);
    } else {
        delete current_;
    }
    current_ = nullptr;
}

void VCFWriter::close()
{
    if (shards_) {
        // Checked before anything is committed: a failed merge leaves no output.
        std::unique_ptr<ShardCoverage> shards = std::move(shards_);
        shards->finish();
    }
    if (out_) {
        if (!isClone_) {
            // Merged files that all held no record: the output is their
            // header alone.
            if (!firstMergeHeader_.empty() && out_->seek(0, SEEK_CUR) == 0 &&
                out_->write(firstMergeHeader_.data(), firstMergeHeader_.size()) !=
                    static_cast<int64_t>(firstMergeHeader_.size()))
                throw RuntimeError(ERRMSG_FORMAT("%s: Failed to write to file %s, %s\n", name_.c_str(),
                                                 path_.c_str(), out_->strerror()));
            // A null result only finishes the contig still open, and needs the stream for
            // draining, so it runs before the stream is closed.
            append(nullptr, nullptr);
        }
        int rc = out_->close();
        if (rc < 0) {
            // The message is built before the stream is deleted, since strerror() belongs to it.
            // Clearing out_ keeps the destructor from deleting it again.
            std::string msg = ERRMSG_FORMAT("%s: Failed to close output file %s, %s\n",
                                            name_.c_str(), path_.c_str(), out_->strerror());
            delete out_;
            out_ = nullptr;
            throw RuntimeError(msg);
        }
        delete out_;
        out_ = nullptr;
    }
    // The shard's result holds the part from here on.
    part_.reset();
    if (isClone_ || !file_)
        return;
    // Owned locally from here, so the index is freed on every way out, exceptions included.
    std::unique_ptr<GenomeIndex> index(index_);
    index_ = nullptr;
    if (file_->inPlace() || !index) {
        file_->commit();
        return;
    }
    // The index is complete under its temporary name before the data is
    // renamed, so a failure leaves neither new file in place.
    OutputFile indexFile(outputIndexFile(path_), name_);
    index->setSaveTarget(indexFile.writePath(), file_->writePath());
    if (!index->save(path_))
        throw RuntimeError(ERRMSG_FORMAT("%s: failed to save index for file %s\n", name_.c_str(),
                                         path_.c_str()));
    // The data file is committed first and its index second; the index under the other name is
    // removed only after both are in place.
    file_->commit();
    indexFile.commitIndexOf(*file_);
    removeStaleIndex(otherIndexFile(path_));
}

// Adds one part to the output. A part of the contig already open extends it, so several shards can
// fill one contig; a different contig finishes the open one and starts anew. A part without
// records opens its contig but copies nothing, and temp is then not used.
void VCFWriter::append(Result* result, IOHandle* temp)
{
    GenomeIndex::ContigIndex* ci = result ? result->ci : nullptr;
    if (ci && current_ && current_->name == ci->name) {
        if (ci->count > 0)
            copy(temp, ci);
        return;
    }
    finishCurrent();
    if (!ci)
        return;
    current_ = index_->newContigIndex(ci->name.c_str());
    current_->start(out_->seek(0, SEEK_CUR));
    if (ci->count > 0)
        copy(temp, ci);
}

void VCFWriter::flushWritten()
{
    if (!out_)
        return;
    auto* z = dynamic_cast<BGZFHandle*>(out_);
    if ((z ? z->flushWritten() : out_->flush()) < 0)
        throw RuntimeError(ERRMSG_FORMAT("%s: Failed to write to file %s, %s\n", name_.c_str(), path_.c_str(),
                                         out_->strerror()));
}

void VCFWriter::copy(IOHandle* temp, GenomeIndex::ContigIndex* ci)
{
    OffsetMap map;
    // Taken before the copy moves the output position.
    int64_t dest = out_->seek(0, SEEK_CUR);
    int rc = out_->copyRange(temp, ci->startOffset, ci->currentOffset, &map);
    if (rc == -1)
        throw RuntimeError(ERRMSG_FORMAT("%s: Incompatible temp file format\n", name_.c_str()));
    if (rc == -2)
        throw RuntimeError(ERRMSG_FORMAT("%s: Failed to read from temp file, %s\n", name_.c_str(),
                                         temp->strerror()));
    if (rc < 0)
        throw RuntimeError(ERRMSG_FORMAT("%s: Failed to write to file %s, %s\n", name_.c_str(),
                                         path_.c_str(), out_->strerror()));
    // A byte copy reports no translation: the range moved as a whole to
    // where the output stood.
    if (map.empty() && dest >= 0)
        map.emplace(ci->startOffset, dest);
    current_->addChunk(ci, map);
}

void VCFWriter::appendTempFile(Result* result, const std::string& tempPath)
{
    // A shard's temporary is spent whether or not it could be appended: a
    // file given by name is removed here, one the part made goes with it.
    struct Remove {
        const std::string& path;
        ~Remove()
        {
            if (!path.empty())
                removeTempFile(path);
        }
    } remove{tempPath};
    // Declared first: the stream over the bytes goes before them.
    std::shared_ptr<PartBytes> part = result ? std::move(result->part) : nullptr;
    // Only an empty tempPath selects the part's own file; part stays alive to the end of the
    // function and keeps that string valid.
    const std::string& path = tempPath.empty() && part ? part->path : tempPath;
    std::unique_ptr<IOHandle> temp;
    if (part && !part->spilled) {
        IOHandle* bytes = new MemoryIOHandle(part->data.data(), static_cast<int64_t>(part->data.size()));
        // The bytes were written by a stream of the output's kind, so they are read back through
        // the same kind.
        temp.reset(dynamic_cast<BGZFHandle*>(out_) ? new BGZFHandle(bytes, -1) : bytes);
    } else {
        temp.reset(out_->open(path.c_str(), "r"));
        if (!temp)
            throw RuntimeError(ERRMSG_FORMAT("%s: Failed to open temp file %s, %s\n", name_.c_str(),
                                             path.c_str(), strerror(errno)));
    }
    append(result, temp.get());
}

// Reads the '#' lines of a merge input and requires them to match those of the first input, apart
// from command-line lines. It leaves the stream at the first line after the header and passes the
// header text on to the shard check. With copyToOut the lines also go to the output.
void VCFWriter::copyMergeHeader(IOHandle* in, const std::string& path, bool copyToOut,
                                bool stopAtBlockLine)
{
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!md || !EVP_DigestInit_ex(md.get(), EVP_md5(), nullptr))
        throw RuntimeError(ERRMSG_FORMAT("%s: Failed to open file %s\n", name_.c_str(), path.c_str()));
    char buf[1024];
    bool lineStart = true, hashed = true, blockLine = false;
    int64_t after = in->seek(0, SEEK_CUR);
    std::string text;
    for (;;) {
        // Lines over 1023 bytes come in pieces. lineStart and hashed persist between reads, so
        // later pieces of a long command line, which lack the prefix, stay out of the digest too.
        int64_t n = in->read_until(buf, 1023, '\n');
        if (n < 0)
            throw RuntimeError(ERRMSG_FORMAT("%s: Failed to read from file %s, %s\n", name_.c_str(),
                                             path.c_str(), in->strerror()));
        if (n == 0)
            break;
        if (lineStart) {
            if (buf[0] != '#')
                break;
            if (stopAtBlockLine && n >= 6 && memcmp(buf, "#FGQB\t", 6) == 0) {
                blockLine = true;
                break;
            }
            hashed = !(static_cast<size_t>(n) >= kCommandLinePrefixLen &&
                       memcmp(buf, kCommandLinePrefix, kCommandLinePrefixLen) == 0);
        }
        if (copyToOut && out_->write(buf, n) != n)
            throw RuntimeError(ERRMSG_FORMAT("%s: Failed to write to file %s, %s\n",
                                             name_.c_str(), path_.c_str(), out_->strerror()));
        if (hashed)
            EVP_DigestUpdate(md.get(), buf, n);
        // The text keeps the command-line lines that the digest leaves out.
        text.append(buf, static_cast<size_t>(n));
        lineStart = buf[n - 1] == '\n';
        // Remembers the end of the last complete header line, because the loop only notices the
        // end of the header after reading into the next line.
        if (lineStart)
            after = in->seek(0, SEEK_CUR);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(md.get(), digest, &len);
    std::vector<unsigned char> d(digest, digest + len);
    // An empty digest marks the first input: its header becomes the reference, and its text is
    // kept for close() in case no input holds records.
    if (headerDigest_.empty()) {
        headerDigest_ = d;
        firstMergeHeader_ = text;
    } else if (headerDigest_ != d)
        throw RuntimeError(ERRMSG_FORMAT("%s: Inconsistent header in file %s\n", name_.c_str(),
                                         path.c_str()));
    if (in->seek(after, SEEK_SET) < 0)
        throw RuntimeError(ERRMSG_FORMAT("%s: Failed to read from file %s, %s\n", name_.c_str(),
                                         path.c_str(), in->strerror()));
    if (!shards_)
        shards_ = std::make_unique<ShardCoverage>(name_);
    // Partial files carry block lines; where they are not looked for, the
    // run line alone decides.
    shards_->add(path, text, blockLine || !stopAtBlockLine);
}

// Loads the index of a merge input, checks that it fits the output, and opens the file behind its
// header. False means there is nothing to append, though the header has still been compared if the
// file could be opened. The file's contig names are handed back in the order its index lists them.
bool VCFWriter::openMergeInput(const std::string& path, bool partial, MergeInput& input)
{
    const int64_t t = out_->seek(0, SEEK_CUR);
    input.index.reset(index_->clone());
    GenomeIndex* L = input.index.get();
    if (!L->load(path))
        throw RuntimeError(ERRMSG_FORMAT("%s: Failed to load index for file %s\n", name_.c_str(),
                                         path.c_str()));
    // A partial file without records may still carry blocks: only a file
    // that lists no contig at all has nothing to give; with an empty output
    // it is still read, for its header.
    if (partial ? t != 0 && L->total() == 0 && L->contigs().empty() : L->total() == 0) {
        // Its shards still count: read its header.
        std::unique_ptr<IOHandle> in(out_->open(path.c_str(), "r"));
        if (in)
            copyMergeHeader(in.get(), path, false, partial);
        return false;
    }
    // The first file with records gives the output its index kind and
    // contig list. Records of the contig still being appended are not in
    // the total yet, so they count too.
    if (index_->total() == 0 && !(current_ && current_->count > 0)) {
        delete index_;
        index_ = L->clone();
        if (current_) {
            // An empty contig index of the old kind: start it again in the new one.
            GenomeIndex::ContigIndex* again = index_->newContigIndex(current_->name.c_str());
            // Keeps the old start offset, since the output has not moved; the old object is
            // deleted only after its name and offset have been read.
            again->start(current_->startOffset);
            delete current_;
            current_ = again;
        }
    }
    // Linear bins and interval trees cannot be joined: every file must use
    // the kind of the output's index.
    std::unique_ptr<GenomeIndex::ContigIndex> probe(index_->newContigIndex(""));
    const GenomeIndex::ContigIndex& kind = *probe;
    for (const Contig& c : L->contigs()) {
        GenomeIndex::ContigIndex* ci = L->getContigIndex(c.name);
        bool same = !ci || typeid(*ci) == typeid(kind);
        L->releaseContigIndex(ci);
        if (!same)
            throw RuntimeError(ERRMSG_FORMAT("%s: Index of file %s is not of the output's kind\n",
                                             name_.c_str(), path.c_str()));
    }
    input.in.reset(out_->open(path.c_str(), "r"));
    if (!input.in) {
        if (partial)
            throw RuntimeError(ERRMSG_FORMAT("%s: Failed to open file %s, %s\n", name_.c_str(),
                                             path.c_str(), strerror(errno)));
        throw RuntimeError(ERRMSG_FORMAT("%s: Failed to open file %s\n", name_.c_str(), path.c_str()));
    }
    // t was taken before anything was written for this input, so only an input that meets an empty
    // output contributes its header.
    copyMergeHeader(input.in.get(), path, t == 0, partial);
    input.contigs.clear();
    for (const Contig& c : L->contigs())
        input.contigs.emplace_back(c.name);
    return true;
}

// A contig that index_ does not know may be started. One it knows may only go on if the caller
// allows it and it is the contig still being written, since a contig's records have to form one
// run.
bool VCFWriter::mergeInOrder(const std::string& contig, bool currentMayContinue)
{
    GenomeIndex::ContigIndex* done = index_->getContigIndex(contig.c_str());
    if (!done)
        return true;
    index_->releaseContigIndex(done);
    return currentMayContinue && current_ && current_->name == contig;
}

void VCFWriter::mergeOutOfOrder(const std::string& path) const
{
    throw RuntimeError(
        ERRMSG_FORMAT("%s: Input file %s out of order\n", name_.c_str(), path.c_str()));
}

void VCFWriter::merge(const std::string& path)
{
    MergeInput input;
    if (!openMergeInput(path, false, input))
        return;
    GenomeIndex* L = input.index.get();
    for (const std::string& name : input.contigs) {
        GenomeIndex::ContigIndex* ci = L->getContigIndex(name.c_str());
        // Listed contigs without an index or without records are passed over, so they never count
        // as out of order.
        if (!ci)
            continue;
        if (ci->count > 0) {
            // A contig this output already has cannot continue here.
            if (!mergeInOrder(name, false)) {
                L->releaseContigIndex(ci);
                mergeOutOfOrder(path);
            }
            // L still owns ci and takes it back below; r ends with this block, before that
            // release.
            BorrowedResult r(ci);
            append(&r, input.in.get());
        }
        L->releaseContigIndex(ci);
    }
}
