// Records one by one from a CRAM file, restricted to the reader's range, and
// their packed alignment form.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "readdata/IOHandle.h"
#include "readdata/bam_record.h"
#include "readdata/cram/cram_decode.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/cram_reader.h"
#include "readdata/cram/sam_header.h"

namespace {

// Whether a record at rb:pb (1-based) may not follow one at ra:pa in a file
// sorted by coordinate: records without a reference come last, and a unit
// of several references (-2) tells nothing.
bool comes_before(int rb, int64_t pb, int ra, int64_t pa)
{
    if (ra == -2 || rb == -2 || rb == -1)
        return false;
    return ra == -1 || rb < ra || (rb == ra && pb < pa);
}

// The reference and start of the container (or, slice true, the slice) at
// offset, read without moving the reader; *next: the offset after a
// container. 1, 0 at the end of the data or for a unit without records, -1
// on failure.
int unit_place(cram_file* fd, int64_t offset, bool slice, int* ref, int* start, int64_t* next)
{
    if (!slice && fd->container_cache) {
        // Known from an earlier pass: no header read again.
        const auto& m = fd->container_cache->by_offset;
        const auto it = m.find(offset);
        if (it != m.end()) {
            *ref = it->second.ref_seq_id;
            *start = it->second.start;
            *next = offset + it->second.total;
            return it->second.num_records > 0 && it->second.length > 0 ? 1 : 0;
        }
    }
    const int64_t here = ioh_tell(fd->fp);
    const int eof = fd->eof, ooc = fd->ooc, err = fd->err;
    int r = -1;
    if (ioh_seek(fd->fp, offset, SEEK_SET) != 0) {
        r = -1;
    } else if (slice) {
        cram_block* b = cram_read_block(fd);
        if (b && (b->content_type == MAPPED_SLICE || b->content_type == UNMAPPED_SLICE)) {
            if (cram_slice_header* h = cram_decode_slice_header(fd, b)) {
                r = h->num_records > 0 ? 1 : 0;
                *ref = h->ref_seq_id;
                *start = h->ref_seq_start;
                std::free(h->block_content_ids);
                delete h;
            }
        }
        cram_free_block(b);
    } else if (cram_container* c = cram_read_container(fd)) {
        r = c->num_records > 0 && c->length > 0 ? 1 : 0;
        if (!c->multi_seq)
            cram_container_cache_put(fd, cram_container_summary_of(c));
        *ref = c->ref_seq_id;
        *start = c->ref_seq_start;
        *next = c->file_offset + c->offset + c->length;
        cram_free_container(c);
    } else {
        r = fd->err ? -1 : 0;
    }
    fd->eof = eof;
    fd->ooc = ooc;
    fd->err = err | (r < 0 ? CRAM_ERR_IO : 0);
    if (ioh_seek(fd->fp, here, SEEK_SET) != 0) {
        fd->err |= CRAM_ERR_IO;
        return -1;
    }
    return r;
}

// The place of record curr_rec + skip of the current slice, or of the first
// record after the slice: as unit_place.
int record_place(cram_file* fd, int skip, int* ref, int* start)
{
    const cram_container* c = fd->ctr;
    if (!c || !c->slice)
        return 0;
    if (c->curr_rec + skip < c->max_rec) {
        const cram_record& cr = c->slice->crecs[c->curr_rec + skip];
        *ref = cr.ref_id;
        *start = cr.align_start;
        return 1;
    }
    int64_t next = 0;
    if (c->landmark && c->curr_slice < c->num_landmarks)
        return unit_place(fd, c->file_offset + c->offset + c->landmark[c->curr_slice], true, ref,
                          start, &next);
    return unit_place(fd, c->file_offset + c->offset + c->length, false, ref, start, &next);
}

// A read of a range that stops at a record or container lying after it
// would hide the rest of the range if one out of place stopped it: the data
// right after it is checked. Sets CRAM_ERR_UNSORTED: true when out of order.
bool stop_out_of_order(cram_file* fd, int ref, int start, int r, int nref, int nstart)
{
    if (r < 0 || (r > 0 && comes_before(nref, nstart, ref, start))) {
        if (r > 0)
            fd->err |= CRAM_ERR_UNSORTED;
        return true;
    }
    return false;
}

// The next container of the range, its compression header read; null at
// the end (ooc and eof set, or a container of another reference put back)
// or on failure.
cram_container* next_container(cram_file* fd)
{
    int end = 0;
    cram_container* c = cram_next_container_in_range(fd, &end);
    if (!c) {
        if (fd->err)
            return nullptr;
        // Records may have been lost with the missing end.
        if (end && fd->eof == 2) {
            std::fprintf(stderr, "CRAM file %s is truncated: it ends without its end-of-file container\n",
                         fd->path.c_str());
            fd->err |= CRAM_ERR_IO;
            return nullptr;
        }
        // Stopped at a container after the range: the one after it tells
        // whether it lies out of place.
        int ref = 0, start = 0, nref = 0, nstart = 0;
        int64_t next = 0, here = ioh_tell(fd->fp);
        if (!end && unit_place(fd, here, false, &ref, &start, &next) > 0) {
            const int r = unit_place(fd, next, false, &nref, &nstart, &next);
            if (stop_out_of_order(fd, ref, start, r, nref, nstart))
                return nullptr;
        }
        fd->ooc = fd->eof = 1;
        return nullptr;
    }
    if (fd->range.refid != -2 && c->ref_seq_id != -2 && c->ref_seq_id != fd->range.refid) {
        // Left where a later read finds it again.
        (void)cram_seek(fd, c->file_offset, SEEK_SET);
        cram_free_container(c);
        fd->ooc = fd->eof = 1;
        return nullptr;
    }
    if (!c->comp_hdr && cram_read_compression_header(fd, c) < 0) {
        cram_free_container(c);
        return nullptr;
    }
    return c;
}

// Makes a decoded slice with records to deliver current: false at the end
// of the data or the range, or on failure.
bool next_slice(cram_file* fd)
{
    cram_container* c = fd->ctr;
    if (c && c->slice) {
        if (c->curr_slice >= c->max_slice) {
            cram_stash_container(fd, c);
            fd->ctr = c = nullptr;
        } else {
            cram_free_slice(c->slice, false);
            c->slice = nullptr;
        }
        if (fd->ooc)
            return false;
    }
    for (;;) {
        if (!c || c->curr_slice >= c->max_slice) {
            if (c) {
                cram_free_container(c);
                fd->ctr = c = nullptr;
            }
            if (fd->ooc)
                return false;
            if (!(c = next_container(fd)))
                return false;
            fd->ctr = c;
            // Taken back from the stash with its first slice.
            if (c->slice)
                return true;
        }
        if (c->num_records == 0 || !c->landmark) {
            cram_free_container(c);
            fd->ctr = c = nullptr;
            continue;
        }
        const int64_t at = c->file_offset + c->offset + c->landmark[c->curr_slice];
        if (ioh_tell(fd->fp) != at && cram_seek(fd, at, SEEK_SET) < 0)
            return false;
        cram_slice* s = cram_read_slice(fd);
        if (!s)
            return false;
        c->slice = s;
        ++c->curr_slice;
        c->curr_rec = 0;
        c->max_rec = s->hdr->num_records;
        s->last_apos = s->hdr->ref_seq_start;
        if (fd->range.refid != -2 && s->hdr->ref_seq_id != -2 && s->hdr->ref_seq_id != fd->range.refid) {
            fd->eof = 1;
            fd->stat_dropped += s->hdr->num_records;
            cram_free_slice(s, false);
            c->slice = nullptr;
            return false;
        }
        if (cram_decode_slice(fd, c, s, fd->header) < 0) {
            std::fprintf(stderr, "Failure to decode slice\n");
            cram_free_slice(s, false);
            c->slice = nullptr;
            return false;
        }
        return true;
    }
}

}  // namespace

cram_record* cram_next_record(cram_file* fd)
{
    for (;;) {
        cram_container* c = fd->ctr;
        if (!c || !c->slice || c->curr_rec >= c->max_rec) {
            if (!next_slice(fd))
                return nullptr;
            continue;
        }
        cram_record* cr = &c->slice->crecs[c->curr_rec];
        const int r = fd->range.refid;
        if (r != -2) {
            const int x = cr->ref_id;
            const bool before = (x >= 0 && r >= 0 && x < r) || (x >= 0 && r < 0);
            const bool after = (x >= 0 && r >= 0 && x > r) || (x < 0 && r >= 0) || (x < 0 && r < 0 && x != r);
            if (after) {
                int nref = 0, nstart = 0;
                const int found = record_place(fd, 1, &nref, &nstart);
                if (!stop_out_of_order(fd, x, cr->align_start, found, nref, nstart))
                    fd->eof = 1;
                return nullptr;
            }
            // A read without reference bases ends one before its start: it
            // belongs to a range that starts at its start.
            const int32_t last = std::max(cr->align_end, cr->align_start);
            if (before || (x == r && last < fd->range.start)) {
                ++fd->stat_skipped;
                ++c->curr_rec;
                continue;
            }
        }
        ++c->curr_rec;
        return cr;
    }
}

int cram_next_place(cram_file* fd, int* ref, int* start)
{
    return record_place(fd, 0, ref, start);
}

int cram_next_bam_record(cram_file* fd, bam1_t** bp)
{
    cram_record* cr = cram_next_record(fd);
    if (!cr)
        return -1;
    cram_container* c = fd->ctr;
    cram_slice* s = c->slice;
    const int index = c->curr_rec - 1;

    char generated[1024];
    const char* name;
    int nameLen;
    if (cr->name_len > 0) {
        name = reinterpret_cast<const char*>(s->work[NAME_BLK]->data) + cr->name_offset;
        nameLen = cr->name_len;
    } else {
        // Both records of a pair in the slice take the first one's number.
        const int k = cr->mate_index >= 0 && cr->mate_index < index ? cr->mate_index + 1 : index + 1;
        char number[24];
        const int digits = std::snprintf(number, sizeof number, ":%lld",
                                         static_cast<long long>(s->hdr->record_counter + k));
        // A packed name holds 254 characters: a long prefix gives way, the number stays.
        const int keep = std::min(static_cast<int>(fd->prefix.size()), 254 - digits);
        std::memcpy(generated, fd->prefix.data(), keep);
        std::memcpy(generated + keep, number, digits);
        name = generated;
        nameLen = keep + digits;
    }
    const int nrg = static_cast<int>(fd->header->rg.size());
    if (cr->read_group < -1 || cr->read_group >= nrg) {
        fd->err |= CRAM_ERR_IO;
        return -1;
    }
    const sam_hdr_rg* rg = cr->read_group >= 0 ? &fd->header->rg[cr->read_group] : nullptr;
    // More operations than a packed record counts: the BAM format's stand-in
    // "<length>S<span>N", the operations in a CG:B,I tag after the others.
    const uint32_t* ops = s->cigar + cr->cigar_index;
    int ncigar = cr->cigar_count;
    uint32_t standIn[2];
    int64_t cgBytes = 0;
    if (ncigar > 65535) {
        int64_t span = 0;
        for (int k = 0; k < ncigar; ++k)
            span += (bam_cigar_type(bam_cigar_op(ops[k])) & 2) ? bam_cigar_oplen(ops[k]) : 0;
        cgBytes = bam1_cg_tag_bytes(ncigar);
        if (cr->len <= 0 || span > 0xfffffff || cgBytes > INT32_MAX / 4) {
            fd->err |= CRAM_ERR_IO;
            return -1;
        }
        bam1_cg_stand_in(static_cast<uint32_t>(cr->len), static_cast<uint32_t>(span), standIn);
    }
    const int extra = cr->aux_size + (rg ? rg->name_len + 4 : 0) + static_cast<int>(cgBytes);
    const cram_block* seqs = s->work[SEQS_BLK];
    const cram_block* quals = s->work[QUAL_BLK];
    if (cr->len > 0 && (!seqs->data || !quals->data)) {
        fd->err |= CRAM_ERR_IO;
        return -1;
    }
    if (!*bp && !(*bp = bam1_init())) {
        fd->err |= CRAM_ERR_MEMORY;
        return -1;
    }
    bam1_t* b = *bp;
    const char* seq = cr->len ? reinterpret_cast<const char*>(seqs->data) + cr->seq_offset : "";
    const char* qual = cr->len ? reinterpret_cast<const char*>(quals->data) + cr->qual_offset : nullptr;
    if (cram_build_bam_record(b, extra, name, nameLen, cr->flags, cr->ref_id, cr->align_start, cr->align_end,
                              cr->mapq, cgBytes ? 2 : ncigar, cgBytes ? standIn : ops, cr->mate_ref_id,
                              cr->mate_pos, cr->template_len, cr->len, seq, qual) < 0) {
        fd->err |= CRAM_ERR_IO;
        return -1;
    }
    uint8_t* aux = bam1_aux(b);
    if (cr->aux_size)
        std::memcpy(aux, s->work[AUX_BLK]->data + cr->aux_offset, cr->aux_size);
    aux += cr->aux_size;
    if (rg) {
        *aux++ = 'R', *aux++ = 'G', *aux++ = 'Z';
        std::memcpy(aux, rg->name.data(), rg->name_len);
        aux[rg->name_len] = 0;
        aux += rg->name_len + 1;
    }
    if (cgBytes)
        bam1_put_cg_tag(aux, ops, static_cast<uint32_t>(ncigar));
    return extra;
}
