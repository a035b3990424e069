#include "readdata/BAMHandle.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "base/Assert.h"
#include "base/Exception.h"
#include "base/env_knobs.h"
#include "base/errmsg.h"
#include "readdata/BAMImpl.h"
#include "readdata/BamIndex.h"
#include "readdata/bam_record.h"

namespace {

// BAMCACHE_DUMPSTAT, read at the first handle construction.
int g_dumpStat = 0;
std::once_flag g_dumpStatOnce;
std::mutex g_statsMutex;

void readDumpStat()
{
    std::call_once(g_dumpStatOnce, [] {
        g_dumpStat = envKnobInt(EnvKnob::BamCacheDumpStat, 0);
    });
}

int32_t recordEnd(const bam1_t* r) { return r->end ? r->end : bam1_calc_end(r); }

} // namespace

// ---------------------------------------------------------------- BAMHandle

BAMHandle::BAMHandle(const char* path, const char* format) : path_(path), format_(format)
{
    readDumpStat();
}

BAMHandle::BAMHandle(IOHandle* stream, const char* path, const char* format)
    : path_(path), format_(format), stream_(stream)
{
    readDumpStat();
}

BAMHandle::~BAMHandle()
{
    if (ownsIndex_)
        delete index_;
    delete stream_;
    if (!g_dumpStat)
        return;
    if (statsParent_) {
        std::lock_guard<std::mutex> lock(g_statsMutex);
        statsParent_->fills += stats_.fills;
        statsParent_->seeks += stats_.seeks;
        statsParent_->fseeks += stats_.fseeks;
        statsParent_->records += stats_.records;
        statsParent_->skipped += stats_.skipped;
        statsParent_->dropped += stats_.dropped;
        statsParent_->fetched += stats_.fetched;
    } else if (stats_.fills > 0) {
        std::fprintf(stderr,
                     "stat: total %ld/%ld/%ld fills/seeks/fseeks %ld/%ld/%ld/%ld "
                     "records/skipped/dropped/fetched %s\n",
                     static_cast<long>(stats_.fills), static_cast<long>(stats_.seeks),
                     static_cast<long>(stats_.fseeks), static_cast<long>(stats_.records),
                     static_cast<long>(stats_.skipped), static_cast<long>(stats_.dropped),
                     static_cast<long>(stats_.fetched), path_.c_str());
    }
}

void BAMHandle::setReference(FAHandle* reference) { reference_ = reference; }

bool BAMHandle::setOptions(const Options&) { return true; }

uint32_t BAMHandle::errorCode() const { return errCode_; }

const char* BAMHandle::errorMessage() const { return errMsg_.c_str(); }

void BAMHandle::setIndex(BamIndexBase* index)
{
    if (ownsIndex_ && index_ != index)
        delete index_;
    index_ = index;
    ownsIndex_ = true;
}

void BAMHandle::setHeader(bam_hdr_t* header) { header_ = header; }

int64_t BAMHandle::countReads() { return 0; }

int BAMHandle::nextPlace(int32_t&, int32_t&) { return 0; }

bool BAMHandle::canCountReads() const { return false; }

void BAMHandle::setError(uint32_t code, const char* message)
{
    errCode_ = code;
    errMsg_ = message;
}

bam_hdr_t* BAMHandle::getHeader()
{
    if (!header_ && readHeader() < 0)
        return nullptr;
    return header_;
}

bool BAMHandle::validRecord(const bam1_t* r) const
{
    const bam1_core_t& c = r->core;
    if (c.tid < -1 || c.mtid < -1)
        return false;
    if (header_ && (c.tid >= header_->n_targets || c.mtid >= header_->n_targets))
        return false;
    if (r->data_len < c.l_qname || c.l_qname == 0)
        return false;
    const void* nul = std::memchr(r->data, 0, c.l_qname);
    return nul == r->data + c.l_qname - 1;
}

// ---------------------------------------------------------------- cursor

BamIndexBase::~BamIndexBase() = default;

BAMHandle::FetchState::~FetchState()
{
    bam1_destroy(last);
    bam1_destroy(cur);
}

void BAMHandle::FetchState::freeCur()
{
    bam1_destroy(cur);
    cur = nullptr;
}

void BAMHandle::FetchState::clear()
{
    VASSERT(!last);
    last = cur;
    cur = nullptr;
}

BAMHandle::FetchState::Place BAMHandle::FetchState::classify(const bam1_t* r) const
{
    const int32_t rt = r->core.tid;
    if (rt < 0 || tid < 0) {
        if (rt >= 0)
            return BEFORE;
        if (tid >= 0)
            return BEYOND;
        return INSIDE;
    }
    if (rt < tid)
        return BEFORE;
    if (rt > tid)
        return BEYOND;
    if (r->core.pos >= end)
        return BEYOND;
    if (recordEnd(r) < beg)
        return BEFORE;
    if (r->core.pos < minStart)
        return BEFORE;
    return INSIDE;
}

void BAMHandle::FetchState::queryIndex(int32_t qtid, int32_t qbeg, int32_t qend)
{
    BamIndexBase* index = handle->index();
    if (!index)
        throw RuntimeError(
            ERRMSG_FORMAT("Index not loaded for BAM file %s\n", handle->path().c_str()));
    index->query2(qtid, qbeg, qend, chunks);
}

namespace {

// A read (what: "read NAME", or "a read" when unnamed) at rtid:rpos comes
// after a record at tid:pos in a file that says it is sorted.
std::string unsortedMessage(const BAMHandle& handle, const std::string& what, int32_t rtid,
                            int32_t rpos, int32_t tid, int32_t pos)
{
    const bam_hdr_t* h = handle.header();
    auto name = [h](int32_t t) {
        return t < 0 ? std::string("*")
               : h && t < h->n_targets ? std::string(h->target_name[t])
                                       : std::to_string(t);
    };
    return ERRMSG_FORMAT("Input %s is not sorted by coordinate: %s at %s:%lld comes after %s:%lld\n",
                         handle.path().c_str(), what.c_str(), name(rtid).c_str(),
                         static_cast<long long>(rpos) + 1, name(tid).c_str(),
                         static_cast<long long>(pos) + 1);
}

// Whether a record at tid:pos may follow one at beforeTid:beforePos in a
// file sorted by coordinate: unplaced records come last.
bool inOrder(int32_t tid, int32_t pos, int32_t beforeTid, int32_t beforePos)
{
    return tid < 0 || (beforeTid >= 0 && (tid > beforeTid || (tid == beforeTid && pos >= beforePos)));
}

std::string unsortedMessage(const BAMHandle& handle, const bam1_t* rec, int32_t tid, int32_t pos)
{
    return unsortedMessage(handle, std::string("read ") + bam1_qname(rec), rec->core.tid,
                           rec->core.pos, tid, pos);
}

} // namespace

void BAMHandle::FetchState::checkOrder()
{
    const bam1_core_t& c = cur->core;
    const int32_t tid = c.tid, pos = c.pos;
    const bool sorted = prevTid == kNoRecord || inOrder(tid, pos, prevTid, prevPos);
    if (!sorted)
        throw RuntimeError(unsortedMessage(*handle, cur, prevTid, prevPos));
    prevTid = tid;
    prevPos = pos;
}

void BAMHandle::FetchState::checkNextInOrder()
{
    // The record that ends a window stops the reading: one out of place
    // (an unplaced record among placed ones, a position far ahead) would
    // hide every record after it on this contig. The one after it tells.
    if (handle->format() != "BAM") {
        // CRAM positions cannot be gone back to inside a slice: the decoded
        // slice, or the header of the one after it, tells without moving.
        int32_t t = 0, p = 0;
        const int r = handle->nextPlace(t, p);
        if (r < 0)
            readFailed(handle->errorMessage(), false);
        const bool later = r == 0 || inOrder(t, p, cur->core.tid, cur->core.pos);
        if (!later)
            throw RuntimeError(
                unsortedMessage(*handle, "a read", t, p, cur->core.tid, cur->core.pos));
        return;
    }
    const int64_t here = handle->tell();
    bam1_t* next = nullptr;
    const int n = handle->readRecord(next);
    const bool later = n < 1 || inOrder(next->core.tid, next->core.pos, cur->core.tid, cur->core.pos);
    if (!later) {
        const std::string msg = unsortedMessage(*handle, next, cur->core.tid, cur->core.pos);
        bam1_destroy(next);
        throw RuntimeError(msg);
    }
    bam1_destroy(next);
    if (handle->errorCode())
        readFailed(handle->errorMessage(), false);
    if (handle->seek(here) < 0)
        readFailed("corrupted or truncated", false);
}

void BAMHandle::FetchState::readFailed(const char* why, bool atIndexOffset)
{
    // Garbage where the index pointed is most often an index made for
    // another version of the file: name it rather than only the data file.
    const auto* bai = atIndexOffset ? dynamic_cast<const BamIndex*>(handle->index()) : nullptr;
    if (bai && !bai->indexFile.empty())
        throw RuntimeError(ERRMSG_FORMAT(
            "Failed to read %s: %s where its index %s points; the index may be stale\n",
            handle->path().c_str(), why, bai->indexFile.c_str()));
    throw RuntimeError(
        ERRMSG_FORMAT("Failed to read %s: %s\n", handle->path().c_str(), why));
}

int BAMHandle::FetchState::seek(uint64_t offset)
{
    const int64_t old = handle->tell();
    if (static_cast<uint64_t>(old) == offset)
        return 0;
    prevTid = kNoRecord;
    sought = true;
    ++handle->stats().seeks;
    if (handle->seek(static_cast<int64_t>(offset)) < 0)
        readFailed("corrupted or truncated", true);
    if ((static_cast<uint64_t>(old) ^ offset) >> 16)
        ++handle->stats().fseeks;
    return 0;
}

bool BAMHandle::FetchState::readSequential()
{
    int n = handle->readRecord(cur);
    if (n > 0) {
        ++handle->stats().records;
        checkOrder();
        return true;
    }
    if (handle->errorCode() == 0) {
        freeCur();
        return false;
    }
    readFailed(handle->errorMessage(), false);
}

bool BAMHandle::FetchState::readIndexed()
{
    // The record in hand was handed out: marked so that nothing takes it
    // for a record still to come.
    bool handedOut = cur != nullptr;
    if (cur)
        cur->core.tid = -1;
    // The record in hand is the first after an index query or a seek: the
    // records sought over may lie between this window and the next.
    bool afterJump = false;
    Stats& st = handle->stats();
    for (;;) {
        if (chunkIndex < 0 || static_cast<size_t>(chunkIndex) >= chunks.size())
            return false;
        // The offset after one record is where the next starts: asked once.
        uint64_t at = static_cast<uint64_t>(handle->tell());
        while (at < chunks[chunkIndex].end) {
            int n = handle->readRecord(cur);
            if (const uint32_t code = handle->errorCode()) {
                // A record that reads but breaks the rules is the data's fault,
                // a stream that cannot deliver bytes the disk's or network's.
                const bool notIndex = code == BAM_ERR_TID || code == BAM_ERR_POS ||
                                      code == BAM_ERR_CIGAR || code == BAM_ERR_INPUT;
                readFailed(handle->errorMessage(), !notIndex);
            }
            if (n < 1) {
                // A file cut at a block boundary ends cleanly: only the index
                // knows that records of this contig were still to come.
                const auto* bai = dynamic_cast<const BamIndex*>(handle->index());
                if (bai && static_cast<uint64_t>(handle->tell()) < bai->contigDataEnd(tid))
                    readFailed("corrupted or truncated", true);
                freeCur();
                readOnFromHere();
                return false;
            }
            handedOut = false;
            afterJump = sought;
            sought = false;
            checkOrder();
            at = static_cast<uint64_t>(handle->tell());
            if (at > chunks[chunkIndex].end)
                break;
            ++st.records;
            switch (classify(cur)) {
            case BEFORE:
                ++st.skipped;
                continue;
            case BEYOND:
                ++st.dropped;
                checkNextInOrder();
                if (!afterJump)
                    readOnFromHere();
                return false;
            case INSIDE:
                // The window's start is reached: from here the file is read
                // in order until a record beyond the window.
                if (cur->core.pos >= beg)
                    readOnFromHere();
                return true;
            }
        }
        if (cur && cur->core.tid == tid && cur->core.pos >= end) {
            ++st.dropped;
            if (!afterJump)
                readOnFromHere();
            return false;
        }
        if (static_cast<size_t>(chunkIndex) + 1 >= chunks.size()) {
            // The next window reads on from here: it must not find the
            // handed-out record as the one that ended this window (its mark
            // reads as the end of the contig's records).
            if (handedOut)
                freeCur();
            readOnFromHere();
            return false;
        }
        ++chunkIndex;
        seek(chunks[chunkIndex].begin);
    }
}

void BAMHandle::FetchState::readOnFromHere()
{
    // Also past a window that held no record of its own (a record beyond
    // it read on from the one before, the last chunk or the file's end):
    // every record before here lies before the next window too, so that
    // window goes on from here, with no index query that would send it
    // back to the start of long reads spanning both. A record beyond the
    // window met right after a seek is no such point: the records sought
    // over may start after the window.
    if (openEnded)
        return;
    chunks.resize(static_cast<size_t>(chunkIndex) + 1);
    chunks[chunkIndex].end = CHUNK_TO_EOF;
    openEnded = true;
}

bool BAMHandle::FetchState::nextChunk()
{
    if (static_cast<size_t>(chunkIndex) + 1 >= chunks.size())
        return false;
    ++chunkIndex;
    seek(chunks[chunkIndex].begin);
    return readIndexed();
}

void BAMHandle::FetchState::next()
{
    VASSERT(!last);
    if (!handle)
        return;
    bool ok = tid < 0 ? readSequential() : readIndexed();
    if (!ok)
        clear();
}

void BAMHandle::FetchState::fetch(int32_t ftid, int32_t fbeg, int32_t fend, int32_t fminStart)
{
    if (!handle)
        return;
    ++handle->stats().fills;

    if (ftid < 0) {
        if (last)
            std::swap(cur, last);
        if (tid >= 0) {
            prevTid = kNoRecord;
            if (handle->seekNoCoor() < 0)
                readFailed("corrupted or truncated", true);
            if (!readSequential())
                clear();
        }
        tid = ftid;
        beg = end = minStart = 0;
        chunkIndex = -1;
        return;
    }

    if (ftid == tid && fminStart == fbeg && fminStart == end && openEnded) {
        chunks.assign(1, Chunk{static_cast<uint64_t>(handle->tell()), CHUNK_TO_EOF});
    } else {
        chunks.clear();
        queryIndex(ftid, fbeg, fend);
        openEnded = false;
        sought = true;
    }
    tid = ftid;
    beg = fbeg;
    end = fend;
    minStart = fminStart;
    chunkIndex = -1;

    if (last) {
        std::swap(cur, last);
        if (openEnded) {
            // The record that ended the previous window comes first.
            const bam1_core_t& c = cur->core;
            if (c.tid == tid) {
                if (c.pos >= end) {
                    clear();
                    return;
                }
                if (recordEnd(cur) >= beg && c.pos >= minStart) {
                    chunkIndex = 0;
                    return;
                }
            } else if (c.tid > tid || c.tid < 0) {
                clear();
                return;
            }
        }
    }

    chunkIndex = 0;
    if (!chunks.empty()) {
        seek(chunks[0].begin);
        if (readIndexed())
            return;
    }
    if (cur || !last)
        clear();
}
