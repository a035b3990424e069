/*
 * Reads and writes CRAM through the cram_api codec behind the BAMHandle interface, converting
 * headers and records to and from the packed BAM structures. open() creates the codec file fd_ and
 * settles the direction, which setOptions needs; records then pass through readRecord or
 * writeRecord. Random access goes from a FetchState or seekNoCoor to seek(), with the index
 * supplying offsets. Codec failures are mostly turned into a stored error and a negative return,
 * while failures to open, clone or set up throw. The last two functions collect index entries for
 * finished containers and correct them when a container reaches its final place.
 */
#include "readdata/cram/CRAMImpl.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "base/errmsg.h"
#include "readdata/FAHandle.h"
#include "readdata/bam_record.h"
#include "readdata/cram/CramIndex.h"
#include "readdata/cram/CramRef.h"
#include "readdata/cram/cram_index.h"

namespace {

// Error code of a write failure without errno.
constexpr uint32_t kWriteError = 32;
// Error code of writeRecord for a record without a query name.
constexpr uint32_t kEmptyName = 64;

// Keys per direction, in the order they are applied.
const std::vector<std::string> kReadKeys = {"verbose", "decode_md", "ignore_md5", "ignore_crc32"};
const std::vector<std::string> kWriteKeys = {
    "verbose",      "prefix",  "reads_per_slice",     "slices_per_container", "bases_per_container",
    "embed_ref",    "no_ref",  "compressor",          "version",              "multi_ref_per_slice",
    "compression_level"};
// Passed whole by the writers; not the codec's.
const char* const kIgnoredKeys[] = {"bam_compression", "async_pool_mem"};

void releaseHeader(bam_hdr_t* h)
{
    // Contents first: bam_hdr_destroy frees what the structure points at and still needs the
    // structure itself.
    bam_hdr_destroy(h);
    std::free(h);
}

} // namespace

// ---------------------------------------------------------------- cursor

CRAMImpl::FetchState::~FetchState() = default;

// Tells the codec the range before the base class starts the fetch, so the decoder already knows
// it when the first record is asked for. fminStart goes to the base class only.
void CRAMImpl::FetchState::fetch(int32_t ftid, int32_t fbeg, int32_t fend, int32_t fminStart)
{
    if (handle)
        if (cram_file* fd = static_cast<CRAMImpl*>(handle)->codecFile())
            cram_api_set_range(fd, ftid, fbeg, fend);
    BAMHandle::FetchState::fetch(ftid, fbeg, fend, fminStart);
}

// Moves the handle to a virtual offset and keeps the seek counters. A failure blamed on the
// reference is reported in those words, any other as a damaged file.
int CRAMImpl::FetchState::seek(uint64_t offset)
{
    // Taken before the seek, because the old position is needed below to tell a near jump from a
    // far one.
    const int64_t old = handle->tell();
    prevTid = kNoRecord;
    ++handle->stats().seeks;
    if (handle->seek(static_cast<int64_t>(offset)) < 0) {
        const std::string why = static_cast<CRAMImpl*>(handle)->readFailure("");
        if (!why.empty())
            readFailed(why.c_str(), false);
        readFailed("corrupted or truncated", true);
    }
    // Offsets that differ only in their low 16 bits do not count as a file seek: from 0x20005 to
    // 0x20010 the XOR is 0x15 and fseeks stays, while to 0x30010 it is 0x10015 and fseeks goes up.
    if ((static_cast<uint64_t>(old) ^ offset) >= 0x10000)
        ++handle->stats().fseeks;
    return 0;
}

// ---------------------------------------------------------------- handle

CRAMImpl::CRAMImpl(const char* path) : BAMHandle(path, "CRAM") {}

CRAMImpl::CRAMImpl(IOHandle* stream, const char* path) : BAMHandle(stream, path, "CRAM") {}

CRAMImpl::~CRAMImpl()
{
    // A close that fails here has no one left to tell.
    (void)CRAMImpl::close();
}

void CRAMImpl::printOptionsHelp(int write) { printCramOptionsHelp(write); }

// Must come before setOptions, which uses both writing_ and fd_. Any mode not starting with 'r'
// counts as writing.
void CRAMImpl::open(const char* mode)
{
    // Cleared so that an errno left by an earlier call is not reported as the reason for this
    // failure; zero after a failure selects the generic text.
    errno = 0;
    if (stream_) {
        fd_ = cram_api_dopen(stream_, path_.c_str(), mode);
        if (fd_)
            stream_ = nullptr;  // the codec file has it now
    } else {
        fd_ = cram_api_open(path_.c_str(), mode);
    }
    writing_ = mode[0] != 'r';
    if (!fd_) {
        const int e = errno;
        throw RuntimeError(ERRMSG_FORMAT("Failed to open cram file %s: %s\n", path_.c_str(),
                                         e ? std::strerror(e) : "corrupted or truncated file"));
    }
    // Set here as a default; a "slices_per_container" write option is applied later by setOptions
    // and replaces it.
    if (cram_api_set_option(fd_, "slices_per_container", 1) < 0)
        throw RuntimeError(
            ERRMSG_FORMAT("Failed to set cram option %s = %d\n", "slices_per_container", 1));
}

// Releases header_ only when this handle owns it. A borrowed header is left in place, pointer
// included.
void CRAMImpl::freeOwnedHeader()
{
    if (ownsHeader_ && header_) {
        releaseHeader(header_);
        header_ = nullptr;
    }
    ownsHeader_ = false;
}

// Can be called again after a successful close: fd_ is null and no header is owned by then, so the
// destructor's call does nothing more.
int CRAMImpl::close()
{
    // Only forgotten, not destroyed: the reference cache owns it.
    refHandle_ = nullptr;
    if (fd_) {
        errno = 0;
        if (cram_api_close(fd_) != 0)
            return writeFailed();
        fd_ = nullptr;
    }
    freeOwnedHeader();
    return 0;
}

// Works before or after open as far as refHandle_ goes, but the codec file gets the handle only if
// it is already open. A null reference stops after the base class call.
void CRAMImpl::setReference(FAHandle* reference)
{
    BAMHandle::setReference(reference);
    if (!reference)
        return;
    refHandle_ = getCramRef(reference);
    if (fd_)
        cram_api_set_ref_handle(fd_, refHandle_);
}

// Works in two passes: first all keys are checked, then values are applied. An unknown key
// therefore throws before the codec has been changed at all, and the message lists every unknown
// key together.
bool CRAMImpl::setOptions(const Options& options)
{
    const std::vector<std::string>& keys = writing_ ? kWriteKeys : kReadKeys;
    const char* name = writing_ ? "cram_write_options" : "cram_read_options";
    std::string unknown;
    for (const auto& [key, value] : options) {
        bool accepted = std::find(keys.begin(), keys.end(), key) != keys.end();
        // These keys pass the check but are never applied, since the second pass walks only the
        // keys of the current direction.
        for (const char* k : kIgnoredKeys)
            accepted = accepted || key == k;
        if (!accepted)
            unknown += (unknown.empty() ? "" : ", ") + key;
    }
    if (!unknown.empty()) {
        printOptionsHelp(writing_ ? 1 : 0);
        throw InvalidArgument(ERRMSG_FORMAT("%s: Unknown option keys: %s\n", name, unknown.c_str()));
    }
    // Walks the key list rather than the options, so the order of application is fixed whatever
    // order the caller's container has.
    for (const std::string& key : keys) {
        auto it = options.find(key);
        if (it == options.end())
            continue;
        const std::string& value = it->second;
        if (key == "compressor") {
            size_t from = 0;
            // Splits the value at '+': "bzip2+rans" gives "bzip2", then from = 6 and "rans", and
            // stops as no further '+' is found. "gzip" is accepted without setting anything; an
            // empty part, as in "bzip2+", is invalid.
            for (;;) {
                const size_t plus = value.find('+', from);
                const std::string part = value.substr(from, plus == std::string::npos ? plus : plus - from);
                int r = 0;
                if (part == "bzip2")
                    r = cram_api_set_option(fd_, "use_bzip2", 1);
                else if (part == "lzma")
                    r = cram_api_set_option(fd_, "use_lzma", 1);
                else if (part == "rans")
                    r = cram_api_set_option(fd_, "use_rans", 1);
                else if (part != "gzip")
                    r = -1;
                if (r < 0)
                    throw InvalidArgument(ERRMSG_FORMAT("%s: Invalid %s value %s\n", name,
                                                        "compressor", part.c_str()));
                if (plus == std::string::npos)
                    break;
                from = plus + 1;
            }
        } else if (key == "version") {
            // Handed over as text, unlike the integer options below.
            if (cram_api_set_option(fd_, "version", value.c_str()) < 0)
                throw InvalidArgument(
                    ERRMSG_FORMAT("%s: Invalid %s value %s\n", name, "version", value.c_str()));
        } else {
            // A key given without a value means 1, so "no_ref" alone switches it on.
            const std::string text = value.empty() ? "1" : value;
            if (cram_api_set_option(fd_, key.c_str(), std::atoi(text.c_str())) < 0)
                throw InvalidArgument(
                    ERRMSG_FORMAT("%s: Invalid %s value %s\n", name, key.c_str(), text.c_str()));
        }
    }
    return true;
}

// Makes a second handle on the same file with its own codec state; null when this one is not open.
// The copy points into this handle's statistics and index, so this handle must outlive it. The
// caller owns the result.
BAMHandle* CRAMImpl::reopen()
{
    if (!fd_)
        return nullptr;
    // Held by a unique_ptr so that a throw below destroys the half-built copy.
    std::unique_ptr<CRAMImpl> copy(new CRAMImpl(path_.c_str()));
    copy->fd_ = cram_api_clone(fd_, path_.c_str());
    if (!copy->fd_)
        throw RuntimeError(ERRMSG_FORMAT("Failed to clone cram file %s: %s\n", path_.c_str(),
                                         cram_api_strerror(fd_)));
    copy->writing_ = writing_;
    // Shared, not owned: the index stays with this handle.
    copy->index_ = index_;
    copy->ownsIndex_ = false;
    copy->statsParent_ = &stats_;
    copy->reference_ = reference_;
    // The clone is the reference cache's to destroy, with the cache.
    if (refHandle_) {
        copy->refHandle_ = refHandle_->clone();
        cram_api_set_ref_handle(copy->fd_, copy->refHandle_);
    }
    return copy.release();
}

void CRAMImpl::setParallelFlush(thread_coop*, IOHandle::BlockCallback, void*, IOHandle::BudgetFunc)
{
}

std::shared_ptr<BAMHandle::FetchState> CRAMImpl::newFetchState()
{
    return std::make_shared<CRAMImpl::FetchState>(this);
}

// Replaces header_ with a BAM copy of the codec's header. On a failed conversion the previous
// header stays as it was, because it is released only once the new one exists.
int CRAMImpl::readHeader()
{
    if (!fd_) {
        setError(EBADF, std::strerror(EBADF));
        return -1;
    }
    // own is set only when the header had to be read here, and only then is it freed; a header the
    // codec file already holds remains the codec's.
    sam_hdr* own = nullptr;
    sam_hdr* h = cram_api_header(fd_);
    if (!h)
        h = own = cram_api_read_header(fd_);
    bam_hdr_t* b = h ? cram_api_header_to_bam(h) : nullptr;
    if (own)
        cram_api_free_header(own);
    if (!b) {
        setError(static_cast<uint32_t>(cram_api_error_flags(fd_)), cram_api_strerror(fd_));
        return -1;
    }
    freeOwnedHeader();
    header_ = b;
    ownsHeader_ = true;
    checkIndexAgainstHeader();
    return 0;
}

// Turns errno into the stored error and returns -1. Callers clear errno before their codec call,
// so that zero here means the codec gave no system reason.
int CRAMImpl::writeFailed()
{
    const int e = errno;
    setError(e ? static_cast<uint32_t>(e) : kWriteError, e ? std::strerror(e) : "cram write error");
    return -1;
}

int CRAMImpl::writeHeader()
{
    errno = 0;
    if (!fd_ || !header_)
        return writeFailed();
    sam_hdr* h = cram_api_header_from_bam(header_);
    if (!h)
        return writeFailed();
    const int r = cram_api_write_header(fd_, h);
    cram_api_free_header(h);
    return r < 0 ? writeFailed() : 0;
}

// Moves past the file's header while keeping the caller's. header_ and its ownership are set aside
// first, since readHeader would otherwise free an owned header and overwrite the pointer.
int CRAMImpl::skipHeader()
{
    bam_hdr_t* kept = header_;
    const bool owned = ownsHeader_;
    header_ = nullptr;
    ownsHeader_ = false;
    const int r = readHeader();
    freeOwnedHeader();
    header_ = kept;
    ownsHeader_ = owned;
    return r;
}

// Positions the handle for the reads without coordinates, using the index query for contig -1.
int CRAMImpl::seekNoCoor()
{
    if (!index_)
        throw RuntimeError(ERRMSG_FORMAT("Index not loaded for BAM file %s\n", path_.c_str()));
    std::vector<Chunk> chunks;
    const int n = index_->query2(-1, -1, -1, chunks);
    if (chunks.empty()) {
        // Without chunks there is nothing to read: readRecord returns 0 until the next seek()
        // clears the mark.
        atEnd_ = 1;
        return n < 0 ? n : 0;
    }
    ++stats_.seeks;
    ++stats_.fseeks;
    if (seek(static_cast<int64_t>(chunks[0].begin)) < 0)
        throw RuntimeError(ERRMSG_FORMAT("Failed to read %s: %s\n", path_.c_str(),
                                         readFailure("corrupted or truncated").c_str()));
    (void)cram_api_skip_to_unmapped(fd_);
    return n < 0 ? n : 0;
}

// Returns the record's size in bytes, 0 at the end, or a negative value with the error set. A null
// rec is allocated here and left to the caller, also when the read then fails.
int CRAMImpl::readRecord(bam1_t*& rec)
{
    if (atEnd_)
        return 0;
    if (!fd_) {
        setError(EBADF, std::strerror(EBADF));
        return -1;
    }
    if (!rec && !(rec = bam1_init())) {
        setError(ENOMEM, std::strerror(ENOMEM));
        return -1;
    }
    const int r = cram_api_get_record(fd_, &rec);
    if (r >= 0) {
        const bam1_core_t& c = rec->core;
        // l_aux is what remains of the block after the other parts: data_len 200, name 8, one
        // CIGAR word and 100 bases leave 200 - 100 - 4 - 8 - 50 = 38.
        rec->l_aux = rec->data_len - c.l_qseq - 4 * static_cast<int32_t>(c.n_cigar) - c.l_qname -
                     (c.l_qseq + 1) / 2;
        // The record may be a reused one, whose cached end belongs to the previous alignment.
        rec->end = 0;
        return rec->data_len + 32;
    }
    // A negative result alone does not mean failure: without error flags it is the normal end of
    // the data.
    const int flags = cram_api_error_flags(fd_);
    if (!flags)
        return 0;
    setError(static_cast<uint32_t>(flags), readFailure(cram_api_strerror(fd_)).c_str());
    return r;
}

// Prefers a reference mismatch as the explanation and otherwise returns the given text; an empty
// text lets a caller test for the mismatch alone.
std::string CRAMImpl::readFailure(const char* otherwise) const
{
    if (fd_ && reference_ && cram_api_reference_failed(fd_))
        return "its records do not match the reference " + reference_->path();
    return otherwise;
}

int CRAMImpl::writeRecord(const bam1_t* rec)
{
    // The length includes the NUL, so a value below 2 means there is no name.
    if (rec->core.l_qname < 2) {
        setError(kEmptyName, "output empty query name");
        return -1;
    }
    errno = 0;
    if (!fd_ || cram_api_put_record(fd_, rec) < 0)
        return writeFailed();
    return 0;
}

int64_t CRAMImpl::tell() { return fd_ ? cram_api_virtual_tell(fd_) : 0; }

int CRAMImpl::nextPlace(int32_t& tid, int32_t& pos)
{
    int ref = 0, start = 0;
    const int r = fd_ ? cram_api_next_place(fd_, &ref, &start) : 0;
    if (r < 0)
        setError(static_cast<uint32_t>(cram_api_error_flags(fd_)),
                 readFailure(cram_api_strerror(fd_)).c_str());
    tid = ref;
    // From the codec's 1-based start to 0-based; a start of 0 becomes -1, no position.
    pos = start - 1;
    return r;
}

int CRAMImpl::seek(int64_t offset)
{
    // Any seek ends the state set by seekNoCoor, so reading can go on.
    atEnd_ = 0;
    if (!fd_)
        return -1;
    return cram_api_seek_voffset(fd_, offset);
}

int CRAMImpl::flush(int)
{
    errno = 0;
    if (!fd_ || cram_api_flush(fd_) < 0)
        return writeFailed();
    return 0;
}

void CRAMImpl::setIndex(BamIndexBase* index)
{
    BAMHandle::setIndex(index);
    if (const auto* ci = dynamic_cast<const CramIndex*>(index); ci && fd_)
        ci->attach(fd_);
    checkIndexAgainstHeader();
}

// Called from both setIndex and readHeader, as either may come last; it does nothing until index
// and header are both there. Valid ids run from 0 to n_targets - 1: with 25 contigs a largest id
// of 24 passes and 25 throws.
void CRAMImpl::checkIndexAgainstHeader() const
{
    // Slices on a reference the header does not list are never asked for:
    // the walk covers the header's contigs only, so they would vanish
    // without a word.
    const auto* ci = dynamic_cast<const CramIndex*>(index_);
    if (!ci || !header_ || ci->largestRefId() < header_->n_targets)
        return;
    throw RuntimeError(ERRMSG_FORMAT(
        "The index %s of %s names reference id %d, but the header lists %d references; the index "
        "is stale or the header was replaced\n",
        ci->indexFile().c_str(), path_.c_str(), ci->largestRefId(), header_->n_targets));
}

void CRAMImpl::setHeader(bam_hdr_t* header)
{
    // A header that does not parse is as one without @SQ names: it decodes nothing.
    sam_hdr* parsed = header && fd_ ? cram_api_header_from_bam(header) : nullptr;
    setHeader(header, parsed);
    if (parsed)
        cram_api_free_header(parsed);
}

void CRAMImpl::setHeader(bam_hdr_t* header, sam_hdr* parsed)
{
    header_ = header;
    if (header && fd_ && parsed) {
        // The codec file needs its own hold on the header, because the overload above frees parsed
        // as soon as this returns.
        cram_api_retain_header(parsed);
        (void)cram_api_set_header(fd_, parsed);
    }
}

// ---------------------------------------------------------------- writer support

void CRAMImpl::indexContainer(CRAMImpl* handle, cram_container* c,
                              std::deque<CramIndexEntry>& entries)
{
    // Read before the container is written, so this is where it will start.
    const int64_t at = cram_api_tell(handle->fd_);
    const int n = cram_api_slice_count(c);
    for (int i = 0; i < n; ++i) {
        int cursor = 0;
        // One slice can give several entries, with cursor keeping the place between calls. A
        // positive result means more follow, 0 marks the last one, which is still stored, and a
        // negative one stores nothing.
        for (;;) {
            CramIndexEntry e{};
            const int r = cram_api_slice_index_entry(handle->fd_, c, i, &e.refId, &e.start, &e.span,
                                                     &e.sliceOffset, &e.sliceSize, &cursor);
            if (r < 0)
                break;
            e.containerOffset = at;
            entries.push_back(e);
            if (r == 0)
                break;
        }
    }
}

// Writes a container from a part file to its final place and moves its index entries along.
// Entries must be in container order; cursor carries over between calls, so each call takes up
// where the last stopped.
int CRAMImpl::writeContainerAt(CRAMImpl* handle, cram_container* c, int64_t partPosition,
                               IOHandle* partHandle, std::deque<CramIndexEntry>& entries,
                               size_t& cursor)
{
    const int64_t at = cram_api_tell(handle->fd_);
    const int r = cram_api_flush_container_at(handle->fd_, c, partPosition, partHandle);
    cram_slice_numbering slices;
    // Takes just the entries of this container: if it stood at 5000 in the part and now starts at
    // 90000, entries with 5000 get 90000 and the loop stops at the first other offset.
    for (; cursor < entries.size() && entries[cursor].containerOffset == partPosition; ++cursor) {
        CramIndexEntry& e = entries[cursor];
        // Needs the old offsets, so it must run before they are overwritten below.
        const int slice = slices.next(e.containerOffset, e.sliceOffset);
        // Throwaway results: only the slice's offset and size are taken anew, while the entry
        // keeps its own reference, start and span. run starts at 0, which asks for the slice's
        // first entry.
        int refId, start, span, run = 0;
        (void)cram_api_slice_index_entry(handle->fd_, c, slice, &refId, &start, &span,
                                         &e.sliceOffset, &e.sliceSize, &run);
        e.containerOffset = at;
    }
    return r;
}
