/*
 * Finds the slices of a CRAM file that a region needs, and writes the index files that make this
 * possible. On the reading side CramIndex holds either a .crai table or a BamIndex; query passes
 * to query2, which walks the table through collectChunks and addChunks or asks the BamIndex. On
 * the writing side CramIndexHelper queues entries, flush sends each one to the .crai and the .bai,
 * and close completes and commits both. An index file is committed only by close, so a run that
 * stops early leaves none in place.
 */
#include "readdata/cram/CramIndex.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/Exception.h"
#include "base/env_knobs.h"
#include "base/errmsg.h"
#include "readdata/OutputFile.h"
#include "readdata/IOHandle.h"
#include "readdata/cram/cram_index.h"

namespace {

int craiFirst()
{
    // Looked up once per process, so a later change of the setting has no effect; the two knobs
    // below behave alike.
    static const int v = envKnobInt(EnvKnob::CramIndexCraiFirst, 1);
    return v;
}

int baiQueryMerge()
{
    static const int v = envKnobInt(EnvKnob::CramBaiQueryMerge, 0);
    return v;
}

const char* indexOutputFormat()
{
    static const char* const v = envKnob(EnvKnob::CramIndexOutputFormat);
    return v;
}

// Local files by access(), others (object stores) by opening them.
bool fileExists(const std::string& path)
{
    // Asks for existence only, not for permission to read.
    if (::access(path.c_str(), F_OK) == 0)
        return true;
    IOHandle* h = openIOHandle(path.c_str(), "r");
    if (!h)
        return false;
    (void)ioh_close(h);  // only asked whether it opens
    return true;
}

uint64_t sliceOffset(const cram_index& e)
{
    // The slice number has the low 16 bits to itself and must stay below 65536: slice 2 of the
    // container at 1000 gives 1000 * 65536 + 2 = 65536002.
    return static_cast<uint64_t>(e.containerOffset) << 16 | static_cast<uint64_t>(e.sliceNumber);
}

} // namespace

// ---------------------------------------------------------------- CramIndex

CramIndex::CramIndex(const char* path, FAHandle*, const char* modeText)
    : BamIndexBase(path, std::atoi(modeText))
{
    const std::string crai = path_ + ".crai";
    auto loadCrai = [&] {
        if (cram_api_load_index(&table_, &size_, path) < 0)
            throw InvalidArgument(ERRMSG_FORMAT("Failed to load index file %s.crai\n", path));
    };
    // A .crai that exists but does not load throws; the .bai is not tried in its place.
    if (craiFirst() && fileExists(crai)) {
        loadCrai();
        return;
    }
    if (fileExists(path_ + ".bai")) {
        bai_ = new BamIndex(path, "0");
        return;
    }
    // Finds a .crai when the setting put the .bai first and there is none.
    if (fileExists(crai)) {
        loadCrai();
        return;
    }
    throw InvalidArgument(
        ERRMSG_FORMAT("Failed to find index file for %s, either .crai or .bai\n", path));
}

CramIndex::~CramIndex()
{
    // attach only lends the table to a codec file; it is freed here.
    cram_api_free_index(table_, size_);
    CramIndex::finish();
}

void CramIndex::finish()
{
    // Clearing the pointer lets the destructor call this again after an explicit finish.
    if (bai_) {
        bai_->finish();
        delete bai_;
        bai_ = nullptr;
    }
}

void CramIndex::attach(cram_file* fd) const
{
    if (table_)
        cram_api_set_index(fd, table_, size_);
}

int CramIndex::query(int32_t tid, int32_t beg, int32_t end, BAMHandle::FetchState& out)
{
    return query2(tid, beg, end, out.chunks);
}

int CramIndex::query2(int32_t tid, int32_t beg, int32_t end, std::vector<Chunk>& out)
{
    if (table_) {
        // From the base before the window, for the same reason as addChunks.
        cram_index* first = cram_api_index_query(table_, size_, tid, beg > 0 ? beg - 1 : beg, nullptr);
        return collectChunks(table_, size_, tid, beg, end, first, out);
    }
    // Neither index is held, for instance after finish has released the .bai.
    if (!bai_)
        return 0;
    // A negative tid asks for the records without a position; one chunk runs from the first of
    // them to the end of the file.
    if (tid < 0) {
        const int64_t at = BamIndex::unmappedOffset(*bai_, 1).first;
        // No mapped slice at all: the unmapped records start the file.
        out.push_back(Chunk{at < 0 ? 0 : static_cast<uint64_t>(at), CHUNK_TO_EOF});
        return static_cast<int>(out.size());
    }
    const size_t before = out.size();
    const int n = bai_->query2(tid, beg, end, out);
    // Gives up the separate chunks for a single one that starts where the first new chunk does and
    // has no end.
    if (baiQueryMerge() && out.size() > before) {
        out.resize(before + 1);
        out[before].end = CHUNK_TO_EOF;
    }
    return n;
}

// Adds one chunk per overlapping slice, descending into the children nested under each entry it
// takes; the children of a skipped entry are skipped with it. Entries must be ordered by refId and
// then start, because the walk stops at the first one past tid or end.
void CramIndex::addChunks(cram_index* entries, int from, int count, int32_t tid, int32_t pos,
                          int32_t end, std::vector<Chunk>& out)
{
    // Positions mean nothing here: only the entry at from and those nested in it are taken, and
    // collectChunks then stretches the first chunk to the end of the file.
    if (tid < 0) {
        cram_index& e = entries[from];
        out.push_back(Chunk{sliceOffset(e), sliceOffset(e) + 1});
        if (e.count)
            addChunks(e.children, 0, e.count, tid, pos, end, out);
        return;
    }
    // With pos 101 and end 200, a slice ending at 99 is passed over, one ending at 100 is taken,
    // one starting at 200 is taken and one starting at 201 ends the walk.
    for (int i = from; i < count && entries[i].refId <= tid; ++i) {
        cram_index& e = entries[i];
        // A slice ending just before pos may end in a read without
        // reference bases that starts at pos.
        if (e.refId != tid || static_cast<int64_t>(e.end) + 1 < pos)
            continue;
        if (e.start > end)
            break;
        // Chunks are half-open, so offset + 1 covers exactly this slice.
        out.push_back(Chunk{sliceOffset(e), sliceOffset(e) + 1});
        if (e.count)
            addChunks(e.children, 0, e.count, tid, pos, end, out);
    }
}

int CramIndex::collectChunks(cram_index* table, int size, int32_t tid, int32_t beg, int32_t end,
                             cram_index* first, std::vector<Chunk>& out)
{
    out.clear();
    cram_index* head = cram_index_list(table, size, tid);
    if (!first || !head)
        return 0;
    cram_index& list = *head;
    // The subtraction gives a position only if first points into the list of this same tid; the
    // check below turns away positions outside it.
    const int from = static_cast<int>(first - list.children);
    if (from < 0 || from >= list.count)
        return 0;
    // The 0-based, half-open [beg, end) becomes 1-based with both ends included: beg + 1 to end.
    addChunks(list.children, from, list.count, tid, beg + 1, end, out);
    // Done before the merge, so that the open-ended chunk absorbs those that start after it.
    if (tid < 0 && !out.empty())
        out[0].end = CHUNK_TO_EOF;
    if (out.size() >= 2) {
        // The merge compares each chunk with the last kept one only, which works only in order of
        // begin.
        std::sort(out.begin(), out.end(), chunkLess);
        size_t kept = 0;
        // Merges in place, joining chunks that overlap or just touch: [5,6) [6,7) [9,10) becomes
        // [5,7) [9,10).
        for (size_t i = 1; i < out.size(); ++i) {
            if (out[i].end <= out[kept].end)
                continue;
            if (out[i].begin <= out[kept].end)
                out[kept].end = out[i].end;
            else
                out[++kept] = out[i];
        }
        out.resize(kept + 1);
    }
    return static_cast<int>(out.size());
}

// ---------------------------------------------------------------- CramIndexHelper

CramIndexFiles cramIndexFiles(const std::string& path, const char* indexPath)
{
    CramIndexFiles files;
    // Checked even when indexPath replaces the choice below, so an unknown value throws either
    // way.
    const char* format = indexOutputFormat();
    if (!format || strcasecmp(format, "BOTH") == 0) {
        files.crai = path + ".crai";
        files.bai = path + ".bai";
    } else if (strcasecmp(format, "CRAI") == 0) {
        files.crai = path + ".crai";
    } else if (strcasecmp(format, "BAI") == 0) {
        files.bai = path + ".bai";
    } else if (strcasecmp(format, "NONE") != 0) {
        throw InvalidArgument(
            ERRMSG_FORMAT("Unknown env %s val %s\n", "CRAM_INDEX_OUTPUT_FORMAT", format));
    }
    if (indexPath) {
        const std::string_view index = indexPath;
        // A given path overrides the setting, even NONE, and leaves at most one file to write.
        files = CramIndexFiles();
        if (index.ends_with(".bai"))
            files.bai = indexPath;
        else if (index.ends_with(".crai"))
            files.crai = indexPath;
        else if (!index.empty())
            throw InvalidArgument(ERRMSG_FORMAT("Invalid cram index file name %s\n", indexPath));
    }
    return files;
}

CramIndexHelper::CramIndexHelper(const char* path, int32_t nContigs, const char* indexPath,
                                 const std::string& owner)
    : path_(path)
{
    const CramIndexFiles files = cramIndexFiles(path_, indexPath);
    craiPath_ = files.crai;
    baiPath_ = files.bai;
    // Both are claimed before either is written, under temporary names.
    if (!craiPath_.empty())
        craiFile_ = std::make_unique<OutputFile>(craiPath_, owner);
    if (!baiPath_.empty())
        baiFile_ = std::make_unique<OutputFile>(baiPath_, owner);
    if (craiFile_) {
        FILE* f = craiFile_->openFile();
        // gzip output needs a descriptor of its own, since fclose below closes the one belonging
        // to f.
        const int fd = f ? dup(fileno(f)) : -1;
        // Saved before fclose can change errno; 0 means the descriptor was there and gzdopen
        // itself failed.
        const int e = fd < 0 ? errno : 0;
        if (f)
            std::fclose(f);
        gzFile gz = fd >= 0 ? gzdopen(fd, "wb") : nullptr;
        if (!gz) {
            // gzdopen takes over the descriptor only when it succeeds.
            if (fd >= 0)
                ::close(fd);
            throw RuntimeError(ERRMSG_FORMAT("Failed to open file %s, %s\n", craiPath_.c_str(),
                                             e ? std::strerror(e) : " Out of memory"));
        }
        crai_ = gz;
    }
    if (baiFile_) {
        bai_.reset(new BamIndex(baiFile_->writePath().c_str(), nContigs));
        // The helper works on bai_ through a plain pointer, so it has to be destroyed before the
        // index, as dropBai and close do.
        baiHelper_.reset(new BamIndexHelper(bai_.get(), 0));
    }
}

CramIndexHelper::~CramIndexHelper()
{
    // Not closed: a failed run leaves no index that looks complete; the
    // temporaries go with their output files.
    if (crai_)
        (void)gzclose(static_cast<gzFile>(crai_));
}

int32_t CramIndexHelper::mergeContig(BamIndexBaseHelper&, int32_t, uint64_t, bool)
{
    throw RuntimeError(ERRMSG_FORMAT("CramIndexHelper::merge_one not implemented"));
}

void CramIndexHelper::mergeIndex(BamIndexBaseHelper&, uint64_t)
{
    throw RuntimeError(ERRMSG_FORMAT("CramIndexHelper::merge not implemented"));
}

void CramIndexHelper::addEntry(const CramIndexEntry& entry)
{
    // Entries are written in batches: the 1024th one queued empties the queue.
    queue_.push_back(entry);
    if (queue_.size() >= 1024)
        flush();
}

// Gives up the .bai alone. With bai_ null, flush and close pass over it, while the .crai is still
// written and committed.
void CramIndexHelper::dropBai()
{
    baiHelper_.reset();
    bai_->setState(-2);
    bai_->finish();
    bai_.reset();
    // No index beside the new file, not one of an earlier file either.
    baiFile_->abandon();
    removeStaleIndex(baiPath_);
}

void CramIndexHelper::flush()
{
    for (const CramIndexEntry& e : queue_) {
        if (crai_) {
            gzFile gz = static_cast<gzFile>(crai_);
            // start is 0-based in the entry and 1-based in the .crai, so 99 is written as 100.
            // gzprintf signals failure by 0 or a negative number.
            if (gzprintf(gz, "%d\t%d\t%d\t%ld\t%d\t%d\n", e.refId, e.start + 1, e.span,
                         static_cast<long>(e.containerOffset), e.sliceOffset, e.sliceSize) <= 0) {
                int code = 0;
                const char* text = gzerror(gz, &code);
                throw RuntimeError(ERRMSG_FORMAT("Failed to write to file %s, %s\n", craiPath_.c_str(),
                                                 code == Z_ERRNO ? std::strerror(errno) : text));
            }
        }
        if (bai_) {
            // The entry knows where its slice lies within the container, but a virtual offset
            // needs the slice's number. slices_ keeps state between calls, so entries pass through
            // it in the order they were queued.
            const int slice = slices_.next(e.containerOffset, e.sliceOffset);
            lastVoffset_ = static_cast<uint64_t>(e.containerOffset) * 65536 +
                           static_cast<uint64_t>(slice);
            // dropBai empties bai_, so the remaining entries of this loop go to the .crai only.
            if (baiHelper_->bi_add(e.refId, e.start, e.start + e.span, 0, lastVoffset_, nullptr) == -2)
                dropBai();
        }
    }
    queue_.clear();
}

void CramIndexHelper::close()
{
    flush();
    if (crai_) {
        gzFile gz = static_cast<gzFile>(crai_);
        // Cleared first because gzclose ends the stream even when it reports an error; the
        // destructor must not close it a second time.
        crai_ = nullptr;
        // The last compressed data is written here, so only a good result may lead to the commit.
        const int r = gzclose(gz);
        if (r != Z_OK)
            throw RuntimeError(ERRMSG_FORMAT("Failed to write to file %s, %s\n", craiPath_.c_str(),
                                             r == Z_ERRNO ? std::strerror(errno) : zError(r)));
        craiFile_->commit();
    }
    if (bai_) {
        // One past the last slice added, as the chunk ends are exclusive.
        baiHelper_->finish(static_cast<int64_t>(lastVoffset_ + 1), false);
        baiHelper_.reset();
        bai_->finish();
        bai_.reset();
        baiFile_->commit();
    }
}
