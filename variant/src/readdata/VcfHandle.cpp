/*
 * Orders, copies and parses text lines, and reads sorted runs back in batches. A VcfHandle owns
 * the stream and the map from contig name to index; a FetchState pulls lines from that stream
 * through one line buffer, checks their order in parse and hands them out one at a time from an
 * arena. setRange belongs before the first fetch, as it moves the stream but leaves lines already
 * batched alone. A line reached through current borrows the arena and stays valid only until the
 * next batch is read.
 */
#include "readdata/VcfHandle.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "base/Exception.h"
#include "base/env_knobs.h"
#include "base/errmsg.h"
#include "readdata/VCFCache.h"
#include "readdata/BGZFHandle.h"
#include "readdata/IOHandle.h"

// The bytewise text comparison breaks ties, so only lines with the same contig, position and text
// compare equal, and an unstable sort still gives one definite result.
bool vcfLineLess(const VcfLine& a, const VcfLine& b)
{
    if (a.contig != b.contig)
        return a.contig < b.contig;
    if (a.pos != b.pos)
        return a.pos < b.pos;
    return strcmp(a.text, b.text) < 0;
}

void vcfLineFree(VcfLine& line)
{
    if (line.cap > 0)
        free(line.text);
    line.text = nullptr;
    line.cap = 0;
}

// A borrowed dst has cap 0, so its old text is left unfreed and a new buffer is allocated; the
// 256-byte minimum saves reallocations when short lines grow.
void vcfLineCopy(VcfLine& dst, const VcfLine& src)
{
    int32_t need = src.len + 1;
    if (dst.cap < need) {
        vcfLineFree(dst);
        int32_t cap = std::max<int32_t>(need, 256);
        dst.text = static_cast<char*>(malloc(cap));
        if (!dst.text)
            throw std::bad_alloc();
        dst.cap = cap;
    }
    memcpy(dst.text, src.text, need);
    dst.contig = src.contig;
    dst.pos = src.pos;
    dst.len = src.len;
    dst.reflen = src.reflen;
}

// For example "123" gives 123, "." gives 0, and "-5" and "3000000000" both give -1.
int32_t vcfLinePos(const char* text)
{
    char* end;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (end == text)
        return 0;
    if (errno == ERANGE || v < 0 || v > INT32_MAX)
        return -1;
    return static_cast<int32_t>(v);
}

int32_t vcfMaxLen()
{
    // Fixed at first use, so that the length check in VcfChunkSorter::add and the buffers in
    // fetchBatch go by the same size.
    static int32_t v = [] {
        const char* text = envKnob(EnvKnob::VcfMaxLen);
        uint32_t n = VCFCache::parseSize(text, 1048576);
        // Lines are counted in 32-bit signed lengths.
        if (n < 64 || n > (1u << 30)) {
            ERRMSG_PRINT(stderr, "Ignoring %s=%s: the value must lie between %u and %u\n",
                    envKnobName(EnvKnob::VcfMaxLen),
                    text, 64u, 1u << 30);
            n = 1048576;
        }
        return static_cast<int32_t>(n);
    }();
    return v;
}

// ------------------------------------------------------------- VcfHandle

VcfHandle::VcfHandle(const std::string& n, const std::vector<Contig>* c, const std::string& p)
    : name(n), contigs(c), path(p), skipped(std::make_shared<std::atomic<uint64_t>>(0))
{
    stream = openIOHandleGz(p.c_str(), "r");
    if (!stream)
        throw RuntimeError(ERRMSG_FORMAT("%s: Cannot not open file %s, %s", n.c_str(), p.c_str(),
                                         strerror(errno)));
    // Only a pointer to the contig list is kept, so the list must outlive the handle and its
    // clones. A repeated name keeps its last index.
    for (size_t i = 0; i < contigs->size(); i++)
        contigMap[(*contigs)[i].name] = static_cast<int>(i);
}

VcfHandle::VcfHandle(const VcfHandle& o, IOHandle* s)
    : name(o.name), contigs(o.contigs), contigMap(o.contigMap), stream(s), path(o.path),
      skipped(o.skipped)
{
}

VcfHandle::~VcfHandle()
{
    delete stream;
}

VcfHandle* VcfHandle::clone()
{
    IOHandle* s = stream->dup();
    if (!s)
        throw RuntimeError(ERRMSG_FORMAT("%s: Cannot not open file %s, %s", name.c_str(), path.c_str(),
                                         stream->strerror()));
    return new VcfHandle(*this, s);
}

void VcfHandle::setRange(int64_t b, int64_t e)
{
    begin = b;
    end = e;
    if (stream->seek(b, SEEK_SET) < 0)
        throw RuntimeError(ERRMSG_FORMAT("%s: %s", name.c_str(), stream->strerror()));
}

// Tells where the stream stands, not what was delivered: a FetchState may still hold batched or
// pending lines when this is true.
bool VcfHandle::atEnd()
{
    return end >= 1 && stream->seek(0, SEEK_CUR) >= end;
}

// ------------------------------------------------------------ FetchState

VcfHandle::FetchState::FetchState(VcfHandle* h) : handle(h) {}

VcfHandle::FetchState::~FetchState()
{
    release();
}

void VcfHandle::FetchState::release()
{
    free(arena_);
    free(lineBuffer_);
    arena_ = lineBuffer_ = nullptr;
    batch_.clear();
    batch_.shrink_to_fit();
    current = nullptr;
    handle = nullptr;
    pending_ = false;
}

void VcfHandle::FetchState::parse(const char* line, int32_t n)
{
    const char* tab = strchr(line, '\t');
    const char* tab2 = tab ? strchr(tab + 1, '\t') : nullptr;
    const char* tab3 = tab2 ? strchr(tab2 + 1, '\t') : nullptr;
    if (!tab || !tab2 || !tab3)
        throw RuntimeError(ERRMSG_FORMAT("%s: %s is corrupted", handle->name.c_str(), handle->path.c_str()));
    auto it = handle->contigMap.find(std::string_view(line, tab - line));
    // This comes before the order check and the copy, so a line with an unknown contig neither
    // takes arena space nor changes the last position.
    if (it == handle->contigMap.end()) {
        ++*handle->skipped;
        return;
    }
    VcfLine l;
    l.pos = vcfLinePos(tab + 1);
    if (l.pos < 0)
        throw RuntimeError(ERRMSG_FORMAT("%s: %s is corrupted", handle->name.c_str(), handle->path.c_str()));
    // A line before the last one would reopen a contig the merge has closed.
    if (it->second < lastContig_ || (it->second == lastContig_ && l.pos < lastPos_)) {
        const std::vector<Contig>& names = *handle->contigs;
        throw RuntimeError(ERRMSG_FORMAT("%s: %s is not sorted: %s:%d comes after %s:%d",
                                         handle->name.c_str(), handle->path.c_str(), names[it->second].name,
                                         l.pos, names[lastContig_].name, lastPos_));
    }
    // Kept across batches. After contig 2 at 500, another line at 500 or contig 3 at 10 passes,
    // while contig 2 at 400 throws.
    lastContig_ = it->second;
    lastPos_ = l.pos;
    char* copy = arena_ + arenaUsed_;
    memcpy(copy, line, n);
    l.contig = it->second;
    l.len = n - 1;
    l.reflen = static_cast<int32_t>(tab3 - tab2 - 1);
    l.text = copy;
    batch_.push_back(l);
    arenaUsed_ += n;
}

bool VcfHandle::FetchState::fetchBatch()
{
    if (!handle)
        return false;
    const int32_t maxLen = vcfMaxLen();
    if (!arena_ && !(arena_ = static_cast<char*>(malloc(maxLen))))
        throw std::bad_alloc();
    arenaUsed_ = 0;
    readIndex_ = 0;
    batch_.clear();
    // The line held back last time goes in first: this keeps the run's order, and the next
    // read_until overwrites lineBuffer_.
    if (pending_) {
        parse(lineBuffer_, pendingLength_);
        pending_ = false;
    }
    if (!lineBuffer_ && !(lineBuffer_ = static_cast<char*>(malloc(maxLen))))
        throw std::bad_alloc();
    IOHandle* in = handle->stream;
    for (;;) {
        if (handle->end > 0 && in->seek(0, SEEK_CUR) >= handle->end)
            break;
        int64_t n = in->read_until(lineBuffer_, maxLen - 1, '\n');
        if (n <= 0)
            break;
        // Run lines always end with a newline and fit the buffer; anything
        // else is a cut or a truncated file.
        if (lineBuffer_[n - 1] != '\n')
            throw RuntimeError(
                ERRMSG_FORMAT("%s: %s is corrupted", handle->name.c_str(), handle->path.c_str()));
        if (lineBuffer_[0] == '#')
            continue;
        lineBuffer_[n] = '\0';
        int32_t size = static_cast<int32_t>(n + 1);
        // With a maxLen of 1048576, 1048000 bytes used and a size of 600, the sum 1048600 is too
        // large and the line waits. Any single line fits an empty arena, so a line is held back
        // only when the batch already has one.
        if (arenaUsed_ + size > maxLen) {
            pending_ = true;
            pendingLength_ = size;
            break;
        }
        parse(lineBuffer_, size);
    }
    if (in->error())
        throw RuntimeError(ERRMSG_FORMAT("%s: %s", handle->name.c_str(), in->strerror()));
    // A full arena implies a batch with lines, so an empty one means the run has ended.
    if (batch_.empty())
        return false;
    current = &batch_[0];
    readIndex_ = 1;
    return true;
}

bool VcfHandle::FetchState::next()
{
    if (readIndex_ < batch_.size()) {
        current = &batch_[readIndex_++];
        return true;
    }
    // fetchBatch makes the first line of its batch current, so a fresh FetchState can start with
    // next as well.
    if (fetchBatch())
        return true;
    release();
    return false;
}
