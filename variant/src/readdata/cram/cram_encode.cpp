// Containers of a file being written: records put into slices, the reference
// span a container needs, the container encoded step by step, and record
// counters renumbered for containers encoded away from their file.

#include "readdata/cram/cram_encode.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "readdata/bam_record.h"
#include "readdata/cram/cram_decode.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/cram_stats.h"

namespace {

// Turns alignment records into encoded CRAM containers. cram_put_record copies each record into an
// arena owned by the open container, closes slices as they fill or the reference changes, and
// passes a finished container to cram_flush_container. cram_encode_container loads the reference
// span if none is loaded yet, converts the copies while statistics build up, drops the copies, and
// only then chooses codecs and builds blocks, because the codecs depend on the statistics of the
// whole container. cram_renumber_container works on a container already encoded. Threads share
// arena chunks through one locked pool.
constexpr size_t kArenaChunk = 2097152;

// Arena chunks whose records were converted wait here for the next
// container, of any file: pages already touched, where a fresh chunk would
// fault in every page again. A few are kept; the rest are freed.
class SpareChunks {
public:
    ~SpareChunks()
    {
        for (size_t i = 0; i < n_; ++i)
            std::free(spare_[i]);
    }
    // The newest spare goes out first, still holding whatever its last user wrote. The inner block
    // ends the lock before malloc, so other threads do not wait on it. Null when malloc fails.
    void* take()
    {
        {
            std::lock_guard<std::mutex> g(lock_);
            if (n_)
                return spare_[--n_];
        }
        return std::malloc(kArenaChunk);
    }
    // Accepts only chunks of kArenaChunk bytes, since take hands them out again as that size.
    void give(void* p)
    {
        {
            std::lock_guard<std::mutex> g(lock_);
            if (n_ < kKept) {
                spare_[n_++] = p;
                return;
            }
        }
        std::free(p);
    }

private:
    // At most 8 chunks of 2 MiB, 16 MiB in all, stay allocated between containers.
    static constexpr size_t kKept = 8;
    std::mutex lock_;
    void* spare_[kKept] = {};
    size_t n_ = 0;
};

SpareChunks& spare_chunks()
{
    static SpareChunks s;
    return s;
}

// The record copied into the container's arena: the fixed part, then its
// data, 8-byte aligned.
bam1_t* arena_copy(cram_container* c, const bam1_t* b)
{
    const size_t fixed = (sizeof(bam1_t) + 7) & ~size_t(7);
    // The data is padded as well, so the next record in the chunk starts aligned: 13 bytes of data
    // take 16.
    const size_t need = fixed + ((static_cast<size_t>(b->data_len) + 7) & ~size_t(7));
    char* at = nullptr;
    if (!c->buffers.empty()) {
        auto& last = c->buffers.back();
        // In each pair, first is the bytes used and second the chunk. An oversized chunk has first
        // above kArenaChunk, so cap equals first, no room is left, and the next record opens
        // another chunk.
        const size_t cap = std::max(kArenaChunk, last.first);
        if (cap - last.first >= need) {
            at = static_cast<char*>(last.second) + last.first;
            last.first += need;
        }
    }
    if (!at) {
        void* p = need <= kArenaChunk ? spare_chunks().take() : std::malloc(need);
        if (!p)
            return nullptr;
        try {
            c->buffers.emplace_back(need, p);
        } catch (...) {
            // The container does not hold the chunk yet, so it would leak if it were not freed
            // here.
            std::free(p);
            return nullptr;
        }
        at = static_cast<char*>(p);
    }
    bam1_t* copy = reinterpret_cast<bam1_t*>(at);
    // The struct copy still points at the caller's data. The lines below aim it at the arena, so
    // the caller may reuse its own record.
    std::memcpy(copy, b, sizeof(bam1_t));
    copy->data = reinterpret_cast<uint8_t*>(at + fixed);
    copy->m_data = b->data_len;
    copy->borrowed = true; // the arena's, freed with the container
    if (b->data_len)
        std::memcpy(copy->data, b->data, b->data_len);
    return copy;
}

void free_arena(cram_container* c)
{
    // A standard chunk never holds more than its size; a larger record got
    // a chunk of its own.
    for (auto& chunk : c->buffers)
        if (chunk.first <= kArenaChunk)
            spare_chunks().give(chunk.second);
        else
            std::free(chunk.second);
    c->buffers.clear();
    c->buffers.shrink_to_fit();
    // These pointers lead into the chunks just given away, so they must go too. A second call
    // finds both lists empty and does nothing.
    c->bams.clear();
    c->bams.shrink_to_fit();
}

cram_container* new_container(cram_file* fd)
{
    cram_container* c = cram_new_container(fd->reads_per_slice, fd->slices_per_container);
    if (!c) {
        fd->err |= CRAM_ERR_MEMORY;
        return nullptr;
    }
    // Number of records put before this container; slices are numbered from it when the container
    // is encoded.
    c->record_counter = fd->record_counter;
    return c;
}

// End of a record's alignment, 1-based inclusive: its start without CIGAR.
int record_end(const bam1_t* b)
{
    if (b->core.n_cigar == 0)
        return b->core.pos + 1;
    return bam1_ref_end(b, bam1_cigar(b));
}

// Whether the reference span loaded for c holds every base b aligns to on
// the reference. Unsorted records of one reference may come back after
// others (unmapped ones among them) and far from the span loaded for them.
bool in_loaded_span(const cram_file* fd, const cram_container* c, const bam1_t* b)
{
    if (b->core.tid != c->ref_id)
        return false;
    int64_t end = record_end(b);
    // Loaded spans stop at the reference's length, so the end is clipped the same way: on a
    // reference of 1000 bases, a record ending at 1010 counts as ending at 1000. Unclipped, it
    // would never fit and would force a reload each time.
    if (fd->refs && static_cast<size_t>(b->core.tid) < fd->refs->size())
        end = std::min<int64_t>(end, (*fd->refs)[b->core.tid].length);
    return b->core.pos + 1 >= c->ref_start && end <= c->ref_end;
}

}  // namespace

// ---- record intake --------------------------------------------------------------------

int cram_put_record(cram_file* fd, const bam1_t* b)
{
    if ((fd->version >> 8) == 1) {
        std::fprintf(stderr, "CRAM 1.x files are read but not written\n");
        fd->err |= CRAM_ERR_USAGE;
        return -1;
    }
    cram_container* c = fd->ctr;
    if (!c && !(c = fd->ctr = new_container(fd)))
        return -1;
    const int tid = b->core.tid;
    // A boundary is a missing slice, a full slice or a change of reference. It closes the slice,
    // except in multi-reference mode with room left, where it only starts a new run.
    const bool boundary = !c->slice || c->curr_rec == c->max_rec || (tid != c->curr_ref && c->curr_ref != -2);
    if (boundary) {
        // In automatic mode (-1) two short runs in a row switch to multi-reference slices. With
        // 10000 reads per slice the bound is 2510, so runs of 300 and 400 records qualify. A
        // last_slice of 0 means there is no earlier run to judge by.
        const int bound = fd->reads_per_slice / 4 + 10;
        bool multi = fd->multi_ref_per_slice == 1;
        if (fd->multi_ref_per_slice == -1 && c->curr_rec < bound && fd->last_slice &&
            fd->last_slice < bound && !fd->embed_ref) {
            if (fd->verbose && !c->multi_seq)
                std::fprintf(stderr, "Multi-ref enabled for this container\n");
            multi = true;
        }
        // Length of the run that just ended, taken before curr_rec is reset below and saved for
        // the test at the next boundary.
        const int before = c->curr_rec - c->slice_rec;
        const bool keep = fd->multi_ref_per_slice == 1 && c->slice && c->curr_rec < c->max_rec;
        if (!keep) {
            if (c->curr_ref == -2)
                c->curr_ref = tid;
            if (cram_slice* s = c->slice) {
                s->hdr->ref_seq_id = c->multi_seq ? -2 : c->curr_ref;
                if (c->multi_seq)
                    s->hdr->ref_seq_start = s->hdr->ref_seq_span = 0;
                s->hdr->num_records = c->curr_rec;
                if (c->curr_slice == 0) {
                    c->ref_seq_id = s->hdr->ref_seq_id;
                    c->ref_seq_start = s->hdr->ref_seq_start;
                }
                ++c->curr_slice;
                c->slice = nullptr;
            }
            // A single-reference container ends with its reference even if it has room for more
            // slices. curr_ref must still hold the previous reference here, so it is updated only
            // afterwards.
            if (c->curr_slice == c->max_slice || (tid != c->curr_ref && !c->multi_seq)) {
                if (fd->verbose)
                    std::fprintf(stderr, "Flush container %d/%d..%d\n", c->ref_seq_id, c->ref_seq_start,
                                 c->ref_seq_start + c->ref_seq_span);
                const int rc = cram_flush_container(fd, c);
                cram_free_container(c);
                // Cleared before a new container is tried, so a failure leaves the file with none
                // instead of a pointer to the freed one.
                fd->ctr = nullptr;
                if (rc < 0 || !(c = fd->ctr = new_container(fd)))
                    return -1;
                c->curr_ref = tid;
            }
            cram_slice* s = cram_new_slice(MAPPED_SLICE, c->max_rec);
            if (!s) {
                fd->err |= CRAM_ERR_MEMORY;
                return -1;
            }
            const bool m = multi || c->multi_seq;
            s->hdr->ref_seq_id = m ? -2 : tid;
            s->hdr->ref_seq_start = m ? 0 : b->core.pos + 1;
            // Base for the position differences that process_one_read counts in sorted containers;
            // with the first record's own start, that record's difference is 0.
            s->last_apos = m ? 1 : b->core.pos + 1;
            c->slices[c->curr_slice] = s;
            c->slice = s;
            c->curr_rec = 0;
        }
        if (multi) {
            // The choice lasts, so later containers of the file are multi-reference too. Positions
            // on different references share no order, hence pos_sorted is cleared.
            fd->multi_ref_per_slice = 1;
            c->multi_seq = 1;
            c->pos_sorted = 0;
        }
        fd->last_slice = before;
        c->slice_rec = c->curr_rec;
        c->curr_ref = tid;
    }
    if (c->bams.empty()) {
        try {
            c->bams.reserve(c->max_c_rec);
        } catch (...) {
            fd->err |= CRAM_ERR_MEMORY;
            return -1;
        }
    }
    bam1_t* copy = arena_copy(c, b);
    if (!copy) {
        fd->err |= CRAM_ERR_MEMORY;
        return -1;
    }
    c->bams.push_back(copy);
    // curr_rec counts within the slice and curr_c_rec within the container; the file's counter
    // becomes the next container's starting number.
    ++c->curr_rec;
    ++c->curr_c_rec;
    ++fd->record_counter;
    return 0;
}

// ---- reference span --------------------------------------------------------------------

int cram_load_slice_ref(cram_file* fd, cram_container* c, int first, int reload)
{
    if (c->ref && !reload)
        return 0;
    if (c->ref) {
        cram_ref_release(fd, nullptr, c->ref);
        c->ref = nullptr;
    }
    const int n = static_cast<int>(c->bams.size());
    if (first < 0 || first >= n)
        return 0;
    const bam1_t* head = static_cast<const bam1_t*>(c->bams[first]);
    const int tid = head->core.tid;
    c->ref_id = tid;
    int lo = 0, hi = 0;
    bool any = false;
    // The whole run is scanned because the furthest end need not belong to the last record:
    // 100-400 followed by 150-250 needs 100-400.
    for (int i = first; i < n; ++i) {
        const bam1_t* b = static_cast<const bam1_t*>(c->bams[i]);
        if (b->core.tid != tid)
            break;
        if (tid < 0)
            continue;
        const int start = b->core.pos + 1, end = record_end(b);
        lo = any ? std::min(lo, start) : start;
        hi = any ? std::max(hi, end) : end;
        any = true;
    }
    if (tid < 0 || !any) {
        c->ref_start = c->ref_end = 0;
        return 0;
    }
    // A position of -1 gives a start of 0, which lies before the first base.
    lo = std::max(lo, 1);
    if (fd->refs && static_cast<size_t>(tid) < fd->refs->size())
        hi = static_cast<int>(std::min<int64_t>(hi, (*fd->refs)[tid].length));
    // Set even when no bases are fetched: process_one_read clips alignment ends to ref_end.
    c->ref_start = lo;
    c->ref_end = hi;
    // Records wholly past the reference's end need no bases.
    if (fd->no_ref || hi < lo)
        return 0;
    c->ref = cram_ref_get(fd, nullptr, tid, lo, hi, 0);
    if (!c->ref) {
        fd->err |= CRAM_ERR_REFERENCE;
        return -1;
    }
    return 0;
}

// ---- container encoding ----------------------------------------------------------------

namespace {

void slice_md5(const char* bases, int n, unsigned char out[16])
{
    unsigned int len = 0;
    // A failed digest becomes zeros, the same value a slice without a digest carries.
    if (EVP_Digest(bases, static_cast<size_t>(n), out, &len, EVP_md5(), nullptr) != 1)
        std::memset(out, 0, 16);
}

// Records converted: slice i holds the next max_rec records, the last the rest.
int convert_slices(cram_file* fd, cram_container* c)
{
    const int total = static_cast<int>(c->bams.size());
    int next = 0;
    for (int i = 0; i < c->curr_slice; ++i) {
        assert(i < c->max_slice);
        cram_slice* s = c->slices[i];
        // With 25000 records and a max_rec of 10000, the slices get 10000, 10000 and 5000.
        const int n = std::min(c->max_rec, total - next);
        s->hdr->num_records = n;
        if (cram_presize_slice(fd, s) < 0)
            return -1;
        // calloc of zero items may return null, which would look like lack of memory, so at least
        // one is requested.
        s->crecs = static_cast<cram_record*>(std::calloc(n ? n : 1, sizeof(cram_record)));
        // Keys are offsets into this slice's name block, so mates are matched only within a slice.
        // Every way out of the loop must free the tables.
        cram_pair_tables* pairs = cram_new_pair_tables(s);
        if (!s->crecs || !pairs) {
            cram_free_pair_tables(pairs);
            fd->err |= CRAM_ERR_MEMORY;
            return -1;
        }
        int lo = 0, hi = 0;
        for (int r = 0; r < n; ++r, ++next) {
            const bam1_t* b = static_cast<const bam1_t*>(c->bams[next]);
            // A multi-reference container holds one span at a time. When a placed record falls
            // outside it, the span for the run starting at that record replaces it.
            if (c->multi_seq && !fd->no_ref && b->core.tid >= 0 && !in_loaded_span(fd, c, b) &&
                cram_load_slice_ref(fd, c, next, 1) < 0) {
                cram_free_pair_tables(pairs);
                return -1;
            }
            cram_record* cr = &s->crecs[r];
            if (process_one_read(fd, c, s, cr, b, r, pairs) < 0) {
                cram_free_pair_tables(pairs);
                return -1;
            }
            lo = r ? std::min(lo, cr->align_start) : cr->align_start;
            hi = r ? std::max(hi, cr->align_end) : cr->align_end;
        }
        cram_free_pair_tables(pairs);
        if (c->multi_seq) {
            s->hdr->ref_seq_id = -2;
            s->hdr->ref_seq_start = 0;
            s->hdr->ref_seq_span = 0;
        } else {
            s->hdr->ref_seq_id = c->ref_id;
            s->hdr->ref_seq_start = lo;
            // Both ends are inclusive: 100 to 250 gives a span of 151.
            s->hdr->ref_seq_span = hi - lo + 1;
        }
        cram_sizing_account(fd, s);
    }
    return 0;
}

}  // namespace

int cram_encode_container(cram_file* fd, cram_container* c)
{
    if ((fd->version >> 8) == 1) {
        fd->err |= CRAM_ERR_USAGE;
        return -1;
    }
    if (!c->comp_hdr && !(c->comp_hdr = cram_new_compression_header())) {
        fd->err |= CRAM_ERR_MEMORY;
        return -1;
    }
    int rc = -1;
    // The loop runs once; a break leaves rc at -1 and goes to the cleanup that success shares.
    do {
        // 1-4: the records become CRAM records; their copies go.
        if (cram_load_slice_ref(fd, c, 0, 0) < 0 || convert_slices(fd, c) < 0)
            break;
        // Nothing below reads the copies, so their chunks can already serve another container.
        free_arena(c);
        cram_stats_encoding(fd, c->stats[DS_RI]);  // counts the distinct references
        if (c->stats[DS_RI]->nvals > 1) {
            if (fd->verbose)
                std::fprintf(stderr, "Multi-ref container\n");
            c->ref_seq_id = -2;
            c->ref_seq_start = 0;
            c->ref_seq_span = 0;
        }
        // 6: each slice's reference digest.
        for (int i = 0; i < c->curr_slice; ++i) {
            cram_slice_header* h = c->slices[i]->hdr;
            std::memset(h->md5, 0, 16);
            // A digest needs bases for the slice's full span; otherwise it stays zero. c->ref
            // begins at ref_start, so a slice starting at 1500 in a span loaded from 1000 begins
            // at offset 500.
            if (h->ref_seq_id >= 0 && !c->multi_seq && !fd->no_ref && c->ref && h->ref_seq_id == c->ref_id &&
                h->ref_seq_start >= c->ref_start && h->ref_seq_start + h->ref_seq_span - 1 <= c->ref_end)
                slice_md5(c->ref + (h->ref_seq_start - c->ref_start), h->ref_seq_span, h->md5);
        }
        c->num_records = 0;
        c->num_blocks = 0;
        c->length = 0;
        // Must follow the conversion of all slices, which fills the statistics, and precede
        // cram_encode_slice, which writes through the chosen codecs.
        if (cram_choose_encodings(fd, c) < 0)
            break;
        bool ok = true;
        for (int i = 0; ok && i < c->curr_slice; ++i) {
            cram_slice* s = c->slices[i];
            if (fd->verbose)
                std::fprintf(stderr, "Encode slice %d\n", i);
            // num_records is the running total so far: if the container starts at 50000 and its
            // first slice holds 10000, the second starts at 60000.
            s->hdr->record_counter = c->record_counter + c->num_records;
            c->num_records += s->hdr->num_records;
            ok = cram_encode_slice(fd, c, s) == 0;
        }
        if (!ok)
            break;
        cram_compression_header* h = c->comp_hdr;
        h->ref_seq_id = c->ref_seq_id;
        h->ref_seq_start = c->ref_seq_start;
        h->ref_seq_span = c->ref_seq_span;
        h->num_records = c->num_records;
        cram_free_block(c->comp_hdr_block);
        if (!(c->comp_hdr_block = cram_build_compression_header(fd, c, h)))
            break;
        // 11: landmarks, sizes and the span of the container.
        std::free(c->landmark);
        c->num_landmarks = c->curr_slice;
        c->landmark = static_cast<int*>(std::malloc((c->curr_slice ? c->curr_slice : 1) * sizeof(int)));
        if (!c->landmark) {
            fd->err |= CRAM_ERR_MEMORY;
            break;
        }
        // Landmarks count from the start of the compression header block. If that takes 300 bytes
        // and slice 0 takes 40 for its header and 5000 for data, the landmarks are 300 and 5340.
        int offset = cram_block_size(fd, c->comp_hdr_block);
        c->comp_hdr_size = offset;
        c->num_blocks = 1;
        for (int i = 0; i < c->curr_slice; ++i) {
            cram_slice* s = c->slices[i];
            c->landmark[i] = offset;
            s->hdr_size = cram_block_size(fd, s->hdr_block);
            s->data_size = 0;
            for (int j = 0; j < s->hdr->num_blocks; ++j)
                s->data_size += cram_block_size(fd, s->block[j]);
            offset += s->hdr_size + s->data_size;
            c->num_blocks += 1 + s->hdr->num_blocks;
        }
        c->length = offset;
        if (c->curr_slice) {
            const cram_slice_header* f = c->slices[0]->hdr;
            c->ref_seq_id = f->ref_seq_id;
            c->ref_seq_start = f->ref_seq_start;
            // One past the last base, in 64 bits so the sum cannot overflow. The maximum is taken
            // because an earlier slice may reach further than a later one.
            int64_t end = static_cast<int64_t>(f->ref_seq_start) + f->ref_seq_span;
            for (int i = 1; i < c->curr_slice; ++i) {
                const cram_slice_header* g = c->slices[i]->hdr;
                end = std::max(end, static_cast<int64_t>(g->ref_seq_start) + g->ref_seq_span);
            }
            c->ref_seq_span = static_cast<int>(end - c->ref_seq_start);
        }
        rc = 0;
    } while (false);
    // 12-13: the span goes back to the cache.
    if (rc == 0 && c->ref && c->ref_id >= 0 && !fd->no_ref && c->stats[DS_RI]->nvals <= 1) {
        // Zero means that no mapped record was counted, so there is nothing to compare.
        assert(c->first_base == 0 || c->first_base >= c->ref_start);
        assert(c->last_base <= c->ref_end + 1 || c->last_base == 0);
    }
    if (c->ref) {
        cram_ref_release(fd, nullptr, c->ref);
        c->ref = nullptr;
    }
    // Already empty after a successful conversion; this frees the copies when loading or
    // conversion failed.
    free_arena(c);
    return rc;
}

// ---- renumbering -----------------------------------------------------------------------

int cram_renumber_container(cram_file* fd, cram_container* c)
{
    // Containers must come here in the order they are written, as each takes its numbers from the
    // file's counter and advances it.
    c->record_counter = fd->record_counter;
    int shift = 0;
    for (int i = 0; i < c->curr_slice; ++i) {
        cram_slice* s = c->slices[i];
        // Only the headers of earlier slices move this one, so its own growth is added later. If
        // slices 0 and 1 each grow by one byte, their landmarks move by 0 and 1 and the length by
        // 2.
        if (c->landmark && i < c->num_landmarks)
            c->landmark[i] += shift;
        s->hdr->record_counter = fd->record_counter;
        fd->record_counter += s->hdr->num_records;
        // Measured before the old block is freed; the difference may also be negative.
        const int old = s->hdr_block ? cram_block_size(fd, s->hdr_block) : 0;
        cram_free_block(s->hdr_block);
        if (!(s->hdr_block = cram_encode_slice_header(fd, s))) {
            fd->err |= CRAM_ERR_MEMORY;
            return -1;
        }
        const int grow = cram_block_size(fd, s->hdr_block) - old;
        s->hdr_size += grow;
        shift += grow;
    }
    c->length += shift;
    return 0;
}
