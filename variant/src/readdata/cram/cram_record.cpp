// Packed records from decoded CRAM fields, slice buffers sized ahead from
// what earlier slices needed, and the packed header of a header model.

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "readdata/bam_record.h"
#include "readdata/cram/cram_decode.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/sam_header.h"

// Lays the record out in BAM order: name with its closing zero, CIGAR words, packed bases,
// qualities, then extra bytes left unwritten for the caller, which cram_next_bam_record fills
// through bam1_aux. Takes 1-based pos and mate_pos and stores them one lower. A -1 for a size out
// of range or for lack of memory comes before any core field or data_len is changed.
int cram_build_bam_record(bam1_t* b, int extra, const char* name, int name_len, int flag,
                          int ref_id, int pos, int end, int mapq, int ncigar,
                          const uint32_t* cigar, int mate_ref_id, int mate_pos, int tlen,
                          int seq_len, const char* seq, const char* qual)
{
    // The record's fields are 8 and 16 bits wide.
    if (name_len < 0 || name_len > 254 || ncigar < 0 || ncigar > 65535 || seq_len < 0 || extra < 0)
        return -1;
    // Summed in 64 bits so that large lengths cannot wrap before the check. A name of 4, one
    // operation, 5 bases and no extra give 5 + 4 + 5 + 3 = 17 bytes.
    const int64_t d = static_cast<int64_t>(name_len) + 1 + 4 * static_cast<int64_t>(ncigar) +
                      seq_len + (static_cast<int64_t>(seq_len) + 1) / 2 + extra;
    // The limit keeps the power of two chosen below at 2^30 or less, which still fits the 32-bit
    // m_data.
    if (d > INT32_MAX / 2)
        return -1;
    // The buffer only grows, so a bam1_t reused from record to record soon stops allocating. A
    // need of 17 bytes takes 32.
    if (b->m_data < d) {
        int64_t m = 1;
        while (m < d)
            m <<= 1;
        void* p = std::realloc(b->data, static_cast<size_t>(m));
        if (!p)
            return -1;
        b->data = static_cast<uint8_t*>(p);
        b->m_data = static_cast<int32_t>(m);
    }
    bam1_core_t& c = b->core;
    b->data_len = static_cast<int32_t>(d);
    b->l_aux = extra;
    c.tid = ref_id;
    c.pos = pos - 1;
    c.bin = bam_reg2bin(pos - 1, end);
    c.mapq = static_cast<uint8_t>(mapq);
    // The stored length counts the closing zero: a name of 254 gives 255, the most a byte holds.
    c.l_qname = static_cast<uint8_t>(name_len + 1);
    c.flag = static_cast<uint16_t>(flag);
    c.n_cigar = static_cast<uint16_t>(ncigar);
    c.l_qseq = seq_len;
    c.mtid = mate_ref_id;
    c.mpos = mate_pos - 1;
    c.isize = tlen;

    uint8_t* cp = b->data;
    std::memcpy(cp, name, name_len);
    cp[name_len] = 0;
    cp += name_len + 1;
    if (ncigar)
        std::memcpy(cp, cigar, 4 * static_cast<size_t>(ncigar));
    cp += 4 * static_cast<size_t>(ncigar);
    bam1_pack_seq(seq_len, cp, seq, 0);
    cp += (seq_len + 1) / 2;
    // Without qualities each base gets 0xFF, the BAM mark for missing ones.
    if (qual)
        std::memcpy(cp, qual, seq_len);
    else
        std::memset(cp, 0xFF, seq_len);
    // Read from the packed CIGAR, so it has to follow the copy and the setting of n_cigar.
    b->end = ncigar ? bam1_ref_end(b, bam1_cigar(b)) : pos;
    return 0;
}

namespace {
// Containers of one file may be encoded on several threads at once.
std::mutex sizingLock;
}  // namespace

// Adds the slice's record count and buffer use to the file's totals, from which cram_presize_slice
// works out averages per record.
void cram_sizing_account(cram_file* fd, cram_slice* s)
{
    std::lock_guard<std::mutex> lock(sizingLock);
    fd->sizing_records += s->hdr->num_records;
    fd->sizing_cigar += s->ncigar;
    fd->sizing_features += s->nfeatures;
    for (int k = 0; k < 14; ++k)
        if (s->work[k])
            fd->sizing_block_bytes[k] += static_cast<int64_t>(s->work[k]->byte);
}

int cram_presize_slice(cram_file* fd, cram_slice* s)
{
    // The totals are copied under the lock and used after it, so that no thread waits on another's
    // allocations.
    int64_t records, cigar, features, bytes[14];
    {
        std::lock_guard<std::mutex> lock(sizingLock);
        records = fd->sizing_records;
        cigar = fd->sizing_cigar;
        features = fd->sizing_features;
        std::memcpy(bytes, fd->sizing_block_bytes, sizeof bytes);
    }
    // Nothing to go by yet, or nothing to size; this also keeps the division below from having a
    // zero divisor.
    if (records == 0 || s->hdr->num_records == 0)
        return 0;
    // The slice's share of the records so far, plus the margin. With 10000 records and 30000 CIGAR
    // words counted, a slice of 5000 and a margin of 0.25 give 0.625, so 18750 words.
    const double x = static_cast<double>(s->hdr->num_records) / records * (1 + fd->sizing_margin);
    if (!s->cigar) {
        size_t n = static_cast<size_t>(cigar * x);
        if (n) {
            s->cigar = static_cast<uint32_t*>(std::malloc(n * sizeof(uint32_t)));
            if (!s->cigar)
                return -1;
            s->cigar_alloc = static_cast<int>(n);
        }
    }
    if (!s->features) {
        size_t n = static_cast<size_t>(features * x);
        if (n) {
            s->features = static_cast<cram_feature*>(std::malloc(n * sizeof(cram_feature)));
            if (!s->features)
                return -1;
            s->afeatures = static_cast<int>(n);
        }
    }
    // Blocks are only enlarged, and realloc keeps bytes already in them. On failure the old buffer
    // and its alloc still agree.
    for (int k = 0; k < 14; ++k) {
        cram_block* w = s->work[k];
        size_t n = static_cast<size_t>(bytes[k] * x);
        if (!w || n <= w->alloc)
            continue;
        void* p = std::realloc(w->data, n);
        if (!p)
            return -1;
        w->data = static_cast<unsigned char*>(p);
        w->alloc = n;
    }
    return 0;
}

// The result owns copies of the text and names, so it shares no memory with hdr. Null when memory
// runs out.
bam_hdr_t* cram_header_snapshot(sam_hdr* hdr)
{
    bam_hdr_t* h = static_cast<bam_hdr_t*>(std::calloc(1, sizeof(bam_hdr_t)));
    if (!h)
        return nullptr;
    const size_t len = sam_hdr_text_length(hdr);
    const size_t n = hdr->ref.size();
    h->text = static_cast<char*>(std::malloc(len + 1));
    // At least one element is asked for, since calloc of zero may return null and would pass for a
    // failure here. The zeroed slots let a half-filled header be released.
    h->target_name = static_cast<char**>(std::calloc(n ? n : 1, sizeof(char*)));
    h->target_len = static_cast<uint32_t*>(std::calloc(n ? n : 1, sizeof(uint32_t)));
    bool ok = h->text && h->target_name && h->target_len;
    if (ok) {
        std::memcpy(h->text, sam_hdr_text(hdr), len);
        h->text[len] = 0;
        h->l_text = static_cast<uint32_t>(len);
        h->n_targets = static_cast<int32_t>(n);
    }
    for (size_t i = 0; ok && i < n; ++i) {
        h->target_name[i] = strdup(hdr->ref[i].name.c_str());
        ok = h->target_name[i] != nullptr;
        h->target_len[i] = static_cast<uint32_t>(hdr->ref[i].len);
    }
    if (!ok) {
        bam_hdr_destroy(h);
        std::free(h);
        return nullptr;
    }
    return h;
}
