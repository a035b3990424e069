// Positioning a CRAM reader on a container and slice, and skipping the
// containers outside its range, with a cache of the container headers read.

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "readdata/IOHandle.h"
#include "readdata/cram/cram_decode.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/cram_reader.h"

namespace {

// The cache drops half its offsets beyond this many summaries.
constexpr size_t kCacheMax = 262143;

}  // namespace

// The total counts the container header as well as the body, so offset + total is where the next
// container starts: a header of 30 bytes and a length of 1000 give 1030.
cram_container_summary cram_container_summary_of(const cram_container* c)
{
    cram_container_summary s;
    s.offset = c->file_offset;
    s.ref_seq_id = c->ref_seq_id;
    s.start = c->ref_seq_start;
    // A span left at 0 over records (htsjdk writes such containers) says
    // nothing of where they end: no region passes the container by.
    s.end = c->ref_seq_span > 0 || c->num_records == 0 ? cram_span_end(c->ref_seq_start, c->ref_seq_span)
                                                       : INT32_MAX;
    s.total = static_cast<int>(c->offset) + c->length;
    s.length = c->length;
    s.num_records = c->num_records;
    return s;
}

// Creates the cache on first use. Replacing a known offset never causes a purge, as the map does
// not grow by it.
void cram_container_cache_put(cram_file* fd, const cram_container_summary& sum)
{
    if (!fd->container_cache)
        fd->container_cache = new cram_container_cache;
    auto& m = fd->container_cache->by_offset;
    if (m.size() > kCacheMax && !m.count(sum.offset)) {
        // The middle of the offset range, not of the count: with offsets from 0 to 1000, those
        // below 500 go and 500 itself stays.
        const int64_t mid = (m.begin()->first + m.rbegin()->first) / 2;
        m.erase(m.begin(), m.lower_bound(mid));
    }
    m[sum.offset] = sum;
}

// Compares references first and positions only within the same one. References below 0 sort after
// the others, as in a coordinate-sorted file, while -2 on either side overlaps whatever the other
// is. The end is widened to 64 bits because a summary may hold INT32_MAX, to which 1 is added.
int cram_range_compare(const cram_file* fd, int c, int start, int end)
{
    const int r = fd->range.refid;
    if (r == -2 || c == -2)
        return CRAM_OVERLAP;
    if (c >= 0 && r >= 0 && c != r)
        return c < r ? CRAM_BEFORE : CRAM_AFTER;
    if (c >= 0 && r < 0)
        return CRAM_BEFORE;
    if (c < 0 && r >= 0)
        return CRAM_AFTER;
    if (c < 0 && r < 0)
        return CRAM_OVERLAP;
    // end + 1: its last record may hold no reference bases and start there.
    if (static_cast<int64_t>(end) + 1 < fd->range.start)
        return CRAM_BEFORE;
    if (fd->range.end < start)
        return CRAM_AFTER;
    return CRAM_OVERLAP;
}

// Clears ooc even when the move then fails. Only a forward move from the current place can be
// replaced by reading; other failed seeks return -1 without setting an error bit.
int cram_seek(cram_file* fd, int64_t offset, int whence)
{
    fd->ooc = 0;
    if (ioh_seek(fd->fp, offset, whence) == 0)
        return 0;
    if (whence != SEEK_CUR || offset < 0)
        return -1;
    char buf[65536];
    // Dropping 150000 bytes takes pieces of 65536, 65536 and 18928. A short read means the stream
    // ended before the target.
    while (offset > 0) {
        size_t piece = static_cast<size_t>(std::min<int64_t>(offset, sizeof buf));
        if (ioh_read(buf, 1, piece, fd->fp) != static_cast<int64_t>(piece)) {
            fd->err |= CRAM_ERR_IO;
            return -1;
        }
        offset -= static_cast<int64_t>(piece);
    }
    return 0;
}

// Takes ownership of c. Stashing the container already kept must not free it, hence the
// comparison.
void cram_stash_container(cram_file* fd, cram_container* c)
{
    if (fd->ctr_stash != c)
        cram_free_container(fd->ctr_stash);
    fd->ctr_stash = c;
}

// Tries the cached summary first, then the stashed container, and reads a header only when neither
// settles it. The outcome starts at 0, so each early null return counts as a failure unless it is
// set otherwise.
cram_container* cram_read_container_in_range(cram_file* fd, int64_t* offset, int* outcome)
{
    *outcome = 0;
    if (fd->container_cache) {
        auto& m = fd->container_cache->by_offset;
        auto it = m.find(*offset);
        if (it != m.end()) {
            const cram_container_summary& s = it->second;
            const int place = cram_range_compare(fd, s.ref_seq_id, s.start, s.end);
            // Skipped from the summary alone, without reading the header again.
            if (s.length == 0 || place == CRAM_BEFORE) {
                *offset += s.total;
                if (cram_seek(fd, *offset, SEEK_SET) < 0)
                    return nullptr;
                *outcome = -1;
                return nullptr;
            }
            // The stream is not moved here; cram_next_container_in_range has it at this offset
            // already, where next_container looks for the container that ended the range.
            if (place == CRAM_AFTER) {
                *outcome = 1;
                return nullptr;
            }
        }
    }
    if (cram_seek(fd, *offset, SEEK_SET) < 0)
        return nullptr;
    cram_container* c = nullptr;
    cram_container* stash = fd->ctr_stash;
    // Only a container still holding its first slice is worth taking back: its decoded records are
    // delivered again from the start. The stash pointer is cleared first so that the container has
    // one owner.
    if (stash && stash->file_offset == *offset) {
        fd->ctr_stash = nullptr;
        if (stash->curr_slice == 1 && stash->slice) {
            // Back into the first slice: rewind it and go on after it.
            c = stash;
            c->curr_rec = 0;
            c->slice->record_index = 0;
            *offset = c->file_offset + c->offset + (c->num_landmarks > 1 ? c->landmark[1] : c->length);
            // The stream must stand where it would after reading that slice: at the second
            // landmark, or at the next container when there is just one slice.
            if (cram_seek(fd, *offset, SEEK_SET) < 0) {
                cram_free_container(c);
                return nullptr;
            }
        } else {
            cram_free_container(stash);
        }
    }
    if (!c && !(c = cram_read_container(fd)))
        return nullptr;
    int place = CRAM_OVERLAP;
    // Containers of several references are never cached and count as overlapping, since their
    // header does not tell which references they hold.
    if (!c->multi_seq) {
        const cram_container_summary s = cram_container_summary_of(c);
        if (!fd->container_cache || !fd->container_cache->by_offset.count(s.offset))
            cram_container_cache_put(fd, s);
        place = cram_range_compare(fd, c->ref_seq_id, s.start, s.end);
        if (place == CRAM_BEFORE)
            *offset = c->file_offset + s.total;
    }
    if (place == CRAM_OVERLAP && c->length != 0)
        return c;
    cram_free_container(c);
    if (cram_seek(fd, *offset, SEEK_SET) < 0)
        return nullptr;
    *outcome = place == CRAM_AFTER ? 1 : -1;
    return nullptr;
}

// Without a range, containers are read in file order, past neither cache nor stash. With one, the
// loop goes on while containers are skipped; *end stays 0 when a container after the range stopped
// it.
cram_container* cram_next_container_in_range(cram_file* fd, int* end)
{
    *end = 0;
    if (fd->range.refid == -2) {
        cram_container* c = cram_read_container(fd);
        *end = c ? 0 : 1;
        return c;
    }
    int64_t offset = ioh_tell(fd->fp);
    int outcome = 0;
    for (;;) {
        cram_container* c = cram_read_container_in_range(fd, &offset, &outcome);
        if (c)
            return c;
        if (outcome != -1)
            break;
    }
    *end = outcome == 0 ? 1 : 0;
    return nullptr;
}

namespace {

// The index of the landmark equal to offset, printed and -1 when none is.
int landmark_index(const cram_container* c, int64_t at, int offset)
{
    // With landmarks 200 and 5200, an offset of 5200 gives 1. Only an exact match counts.
    for (int i = 0; c->landmark && i < c->num_landmarks; ++i)
        if (c->landmark[i] == offset)
            return i;
    std::fprintf(stderr,
                 "slice offset within container does not match to numbers in landmarks: container "
                 "offset %lld, slice offset %d\n",
                 static_cast<long long>(at), offset);
    return -1;
}

}  // namespace

// The stream has to stand right after the container header. Once the block is attached it belongs
// to the container, even if decoding it then fails.
int cram_read_compression_header(cram_file* fd, cram_container* c)
{
    cram_block* b = cram_read_block(fd);
    if (!b)
        return -1;
    if (b->content_type != COMPRESSION_HEADER) {
        cram_free_block(b);
        fd->err |= CRAM_ERR_IO;
        return -1;
    }
    c->comp_hdr_block = b;
    c->comp_hdr = cram_decode_compression_header(fd, b);
    if (!c->comp_hdr) {
        fd->err |= CRAM_ERR_IO;
        return -1;
    }
    // One container with ap_delta 0 marks the whole file unsorted; the flag is not cleared here by
    // later containers.
    if (c->comp_hdr->ap_delta == 0)
        fd->unsorted = 1;
    return 0;
}

// Reuses as much as it can: the current slice if it is the one asked for, else the current
// container's headers, else the stash or the cache through cram_read_container_in_range. A return
// of 0 may also mean that no container was left, with ctr null and ooc and eof set.
int cram_seek_to_slice(cram_file* fd, int64_t at, int slice, int flags)
{
    const bool byOffset = flags & 1;
    cram_container* c = fd->ctr;
    if (c && c->file_offset == at) {
        if (byOffset && (slice = landmark_index(c, at, slice)) < 0)
            return -1;
        if (slice < 0)
            return -1;
        // curr_slice is one past the slice held, so slice 0 is current when it is 1. Rewinding
        // needs no decoding, and the stream can stay put because next_slice checks its position
        // itself.
        if (c->slice && c->curr_slice == slice + 1) {
            ++fd->stat_rewind_slices;
            c->curr_rec = 0;
            c->slice->record_index = 0;
            return 0;
        }
        if (c->slice) {
            // Records decoded but not delivered are counted before their slice goes.
            fd->stat_dropped += std::max(c->max_rec - c->curr_rec, 0);
            cram_free_slice(c->slice, false);
            c->slice = nullptr;
        }
    } else {
        if (!byOffset && slice < 0)
            return -1;
        if (c) {
            if (c->slice)
                fd->stat_dropped += std::max(c->max_rec - c->curr_rec, 0);
            // Kept rather than freed, so that a seek back to it can reuse its first slice.
            cram_stash_container(fd, c);
            fd->ctr = nullptr;
        }
        if (cram_seek(fd, at, SEEK_SET) < 0)
            return -1;
        if (fd->range.refid == -2) {
            c = cram_read_container(fd);
            if (!c && fd->err)
                return -1;
        } else {
            int64_t offset = at;
            int outcome = 0;
            // Containers before the range are passed over, so the one found may lie beyond the
            // offset asked for.
            do
                c = cram_read_container_in_range(fd, &offset, &outcome);
            while (!c && outcome == -1);
            if (!c && outcome == 0)
                return -1;
        }
        // Not an error: with ooc set, next_slice delivers nothing and cram_next_record returns
        // null.
        if (!c) {
            fd->ooc = fd->eof = 1;
            return 0;
        }
        fd->ctr = c;
        bool lookup = byOffset;
        // The slice asked for belonged to a container that was skipped, so reading starts at the
        // first slice of this one.
        if (c->file_offset != at) {
            slice = 0;
            lookup = false;
        }
        if (c->slice) {
            if (lookup && (slice = landmark_index(c, at, slice)) < 0)
                return -1;
            // Taken from the stash, already rewound and with the stream placed after it.
            if (c->curr_slice == slice + 1)
                return 0;
            cram_free_slice(c->slice, false);
            c->slice = nullptr;
        } else {
            // Must come before any seek to a slice, as the stream now stands just behind the
            // container header.
            if (!c->comp_hdr && cram_read_compression_header(fd, c) < 0)
                return -1;
            if (lookup && (slice = landmark_index(c, at, slice)) < 0)
                return -1;
        }
    }
    if (!c->landmark || c->num_landmarks < 1)
        return -1;
    if (slice >= c->num_landmarks) {
        std::fprintf(stderr,
                     "Cram seek to container (@%ld) slice %d, beyond the number of slices %d. Seek "
                     "to slice %d instead.\n",
                     static_cast<long>(c->file_offset), slice, c->num_landmarks, c->num_landmarks - 1);
        // With 3 slices, a request for slice 5 gets slice 2.
        slice = c->num_landmarks - 1;
    }
    // Landmarks count from the end of the container header: a container at 1000 with a 30-byte
    // header and a landmark of 200 puts the slice at 1230.
    if (cram_seek(fd, c->file_offset + c->offset + c->landmark[slice], SEEK_SET) < 0)
        return -1;
    cram_slice* s = cram_read_slice(fd);
    if (!s) {
        std::fprintf(stderr, "failed to read slice\n");
        return -1;
    }
    c->slice = s;
    // Also the index of the landmark next_slice reads next, so sequential reading goes on from
    // here.
    c->curr_slice = slice + 1;
    if (cram_decode_slice(fd, c, s, fd->header) < 0) {
        std::fprintf(stderr, "failed to decode slice\n");
        cram_free_slice(s, false);
        c->slice = nullptr;
        return -1;
    }
    c->curr_rec = 0;
    c->max_rec = s->hdr->num_records;
    s->last_apos = s->hdr->ref_seq_start;
    return 0;
}
