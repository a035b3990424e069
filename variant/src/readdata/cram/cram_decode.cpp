/*
 * Turns the bytes of a container's compression header block and of a slice header block into the
 * structs that slice decoding works from. HeaderReader walks the compression header with one
 * forward cursor: in major version 1 the container fields come first, then the preservation,
 * series and tag maps in that order. The maps yield codecs, indexed by series or found by tag key
 * through hash chains, and the tag dictionary yields pointers into a block the header owns. Parts
 * are attached to the header as they are built, so on failure one call frees them and the error
 * bits go to the file.
 */
#include "readdata/cram/cram_decode.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "readdata/cram/cram_codecs.h"

int cram_map_chain(int first, int second)
{
    // The remainder takes the sign of the sum, and letters above 127 count as negative, so a
    // negative result must be lifted into range: -3 becomes chain 29. 'R', 'N' gives 82 * 3 + 78 =
    // 324, chain 4.
    int h = (static_cast<signed char>(first) * 3 + second) % CRAM_MAP_CHAINS;
    return h < 0 ? h + CRAM_MAP_CHAINS : h;
}

cram_encoding_entry* cram_map_find(cram_encoding_entry* const* map, int key, bool tag)
{
    // Undo the signed sums letter by letter, from the last.
    int pair = tag ? (key - static_cast<signed char>(key & 0xFF)) / 256 : key;
    // The low byte is read as signed and subtracted before dividing, because a negative second
    // letter borrowed from the first. 77 * 256 - 1 has low byte 0xFF, which is -1; adding it back
    // gives 19712 / 256 = 77, where a plain shift would give 76 and the wrong chain.
    int second = static_cast<signed char>(pair & 0xFF);
    int first = (pair - second) / 256;
    for (cram_encoding_entry* e = map[cram_map_chain(first, second)]; e; e = e->next)
        if (e->key == key)
            return e;
    // A chain mixes keys that share a hash, so the full key decides the match, and a key that was
    // not added ends here.
    return nullptr;
}

void cram_free_compression_header(cram_compression_header* h)
{
    if (!h)
        return;
    std::free(h->landmark);
    cram_free_block(h->tag_dictionary);
    // Series codecs are freed through this array alone. Their map entries carry a null codec, so
    // the walk over the maps below does not free them twice.
    for (cram_codec* c : h->codecs)
        cram_codec_free(c);
    for (cram_encoding_entry** map : {h->series_encoding_map, h->tag_encoding_map})
        for (int i = 0; i < CRAM_MAP_CHAINS; ++i)
            for (cram_encoding_entry* e = map[i]; e;) {
                // The link is saved first because the entry is deleted before the loop moves on.
                cram_encoding_entry* next = e->next;
                cram_codec_free(e->codec);
                delete e;
                e = next;
            }
    delete h;
}

namespace {

struct SeriesKind {
    // Two letters and the literal's terminator.
    char key[3];
    int id;
    // The value type handed to cram_decoder_init, which the callers of decode must match.
    int kind;  // 0: accepted without a codec
};

// RN is decoded into a block, so the slice decoder passes its names block cast to char*. TM and TV
// are known keys that get a map entry but no codec.
constexpr SeriesKind kSeries[] = {
    {"RN", DS_RN, E_BYTE_ARRAY_BLOCK}, {"QS", DS_QS, E_BYTE}, {"IN", DS_IN, E_BYTE_ARRAY},
    {"SC", DS_SC, E_BYTE_ARRAY}, {"BF", DS_BF, E_INT}, {"CF", DS_CF, E_INT}, {"AP", DS_AP, E_INT},
    {"RG", DS_RG, E_INT}, {"MQ", DS_MQ, E_INT}, {"NS", DS_NS, E_INT}, {"MF", DS_MF, E_INT},
    {"TS", DS_TS, E_INT}, {"NP", DS_NP, E_INT}, {"NF", DS_NF, E_INT}, {"RL", DS_RL, E_INT},
    {"FN", DS_FN, E_INT}, {"FC", DS_FC, E_BYTE}, {"FP", DS_FP, E_INT}, {"DL", DS_DL, E_INT},
    {"BA", DS_BA, E_BYTE}, {"BS", DS_BS, E_BYTE}, {"TL", DS_TL, E_INT}, {"RI", DS_RI, E_INT},
    {"RS", DS_RS, E_INT}, {"PD", DS_PD, E_INT}, {"HC", DS_HC, E_INT}, {"BB", DS_BB, E_BYTE_ARRAY},
    {"QQ", DS_QQ, E_BYTE_ARRAY}, {"TN", DS_TN, E_INT}, {"TC", DS_TC, E_BYTE}, {"TM", DS_TM, 0},
    {"TV", DS_TV, 0},
};

const SeriesKind* series_of(const char* key)
{
    // Two characters are compared rather than strings, since key points into header data that has
    // no terminator there.
    for (const SeriesKind& s : kSeries)
        if (s.key[0] == key[0] && s.key[1] == key[1])
            return &s;
    return nullptr;
}

void add_entry(cram_encoding_entry** map, cram_encoding_entry* e, int first, int second)
{
    // Entries go to the front of their chain, which is what makes a repeated key resolve to the
    // one added last. The chain must come from the same two letters that cram_map_find recovers
    // from the key.
    int h = cram_map_chain(first, second);
    e->next = map[h];
    map[h] = e;
}

// Substitution bytes: for each reference base, four 2-bit codes from the top
// give the columns of the other bases in ACGTN order.
void read_substitution_matrix(const unsigned char* p, cram_compression_header* h)
{
    // The caller must have checked that 5 bytes are there. For row A, byte 0x1B (00 01 10 11) puts
    // C, G, T, N at codes 0 to 3, while 0xE4 (11 10 01 00) puts them at 3, 2, 1, 0. If two bases
    // share a code the later one wins, and the code left out keeps its default.
    static const char* const others[5] = {"CGTN", "AGTN", "ACTN", "ACGN", "ACGT"};
    for (int r = 0; r < 5; ++r)
        for (int j = 0; j < 4; ++j)
            h->substitution_matrix[r][(p[r] >> (6 - 2 * j)) & 3] = others[r][j];
}

// Parses one header block. The block's data must stay in place while it runs, and whatever it
// allocates belongs to the header, so the reader itself has nothing to free.
class HeaderReader {
public:
    HeaderReader(cram_file* fd, cram_block* b, cram_compression_header* h)
        : fd_(fd), h_(h), data_(reinterpret_cast<const char*>(b->data)), cp_(data_), end_(data_ + b->uncomp_size)
    {
    }

    // 0, or the error bit to set.
    int read()
    {
        if (fd_->version >> 8 == 1 && !readV1Fields())
            return err_;
        // The order is that of the bytes. The map readers set err_ for a failed entry allocation;
        // any other false from them is reported as an I/O error.
        if (!preservationMap() || !seriesMap() || !tagMap())
            return err_ ? err_ : CRAM_ERR_IO;
        return 0;
    }

private:
    bool readV1Fields()
    {
        int32_t n;
        // A landmark takes at least one byte, so a count above the bytes left is refused before it
        // can size the allocation.
        if (!itf8_next(cp_, end_, &h_->ref_seq_id) || !itf8_next(cp_, end_, &h_->ref_seq_start) ||
            !itf8_next(cp_, end_, &h_->ref_seq_span) || !itf8_next(cp_, end_, &h_->num_records) || !itf8_next(cp_, end_, &n) ||
            n < 0 || n > end_ - cp_) {
            err_ = CRAM_ERR_IO;
            return false;
        }
        h_->num_landmarks = n;
        // The array hangs on the header at once, so a failure further on still frees it. Asking
        // for at least one int keeps a null result from meaning "no landmarks".
        h_->landmark = static_cast<int*>(std::malloc((n ? n : 1) * sizeof(int)));
        if (!h_->landmark) {
            err_ = CRAM_ERR_MEMORY;
            return false;
        }
        for (int i = 0; i < n; ++i)
            if (!itf8_next(cp_, end_, &h_->landmark[i])) {
                err_ = CRAM_ERR_IO;
                return false;
            }
        return true;
    }

    // Reads a map's size and count; the map's bytes must end at mapEnd_.
    bool mapHead(int32_t* count)
    {
        int32_t size;
        if (!itf8_next(cp_, end_, &size) || size < 0 || size > end_ - cp_)
            return false;
        // The size counts the bytes after itself, including the count field, so the end is fixed
        // before the count is read. An empty map is size 1, count 0, and the cursor lands exactly
        // on mapEnd_.
        mapEnd_ = cp_ + size;
        return itf8_next(cp_, end_, count) && *count >= 0;
    }

    bool preservationMap()
    {
        int32_t n;
        if (!mapHead(&n))
            return false;
        for (int i = 0; i < n; ++i) {
            if (end_ - cp_ < 2)
                return false;
            int key = cp_[0] * 256 + cp_[1];
            char k0 = cp_[0], k1 = cp_[1];
            cp_ += 2;
            // Taken after the two letters, so it points at the value itself.
            int offset = static_cast<int>(cp_ - data_);
            if (k0 == 'S' && k1 == 'M') {
                if (end_ - cp_ < 5)
                    return false;
                read_substitution_matrix(reinterpret_cast<const unsigned char*>(cp_), h_);
                h_->preservation_map[key] = offset;
                cp_ += 5;
            } else if (k0 == 'T' && k1 == 'D') {
                // The dictionary carries its own size, and the return value says how far to move,
                // size field included.
                int used = cram_decode_tag_dictionary(cp_, end_, h_);
                if (used < 0)
                    return false;
                h_->preservation_map[key] = offset;
                cp_ += used;
            } else {
                // Keys other than SM and TD take one value byte. An unknown key is assumed to do
                // so too, which lets the loop go on to the next one.
                if (cp_ >= end_)
                    return false;
                int v = static_cast<unsigned char>(*cp_++);
                int* field = k0 == 'R' && k1 == 'N' ? &h_->read_names_included
                             : k0 == 'A' && k1 == 'P' ? &h_->ap_delta
                             : k0 == 'M' && k1 == 'I' ? &h_->mapped_quals_included
                             : k0 == 'U' && k1 == 'I' ? &h_->unmapped_quals_included
                             : k0 == 'P' && k1 == 'I' ? &h_->unmapped_placed
                                                      : nullptr;
                if (field) {
                    *field = v;
                    h_->preservation_map[key] = v;
                } else if (k0 == 'R' && k1 == 'R') {
                    // This one goes to the file, not the header: RR 0 sets no_ref, and slices then
                    // do without a fetched reference.
                    fd_->no_ref = !v;
                    h_->preservation_map[key] = v;
                } else {
                    std::fprintf(stderr, "Unrecognised preservation map key %c%c\n", k0, k1);
                }
            }
        }
        // The entries were checked against the block's end, not the map's, so a size that
        // disagrees with its entries shows up here.
        return cp_ == mapEnd_;
    }

    bool seriesMap()
    {
        int32_t n;
        if (!mapHead(&n))
            return false;
        for (int i = 0; i < n; ++i) {
            int32_t enc, size;
            if (end_ - cp_ < 2)
                return false;
            // Kept as a pointer into the data, since the cursor moves on before the letters are
            // used.
            const char* key = cp_;
            cp_ += 2;
            if (!itf8_next(cp_, end_, &enc) || !itf8_next(cp_, end_, &size))
                return false;
            if (enc == E_NULL)
                continue;
            if (size < 0 || size > end_ - cp_)
                return false;
            const SeriesKind* s = series_of(key);
            if (s && s->kind) {
                // The parameters lie at the cursor and were just checked to fit in the block.
                cram_codec* c = cram_decoder_init(enc, cp_, size, s->kind, fd_->version);
                if (!c)
                    return false;
                // A repeated key replaces the earlier codec.
                cram_codec_free(h_->codecs[s->id]);
                h_->codecs[s->id] = c;
            } else if (!s) {
                std::fprintf(stderr, "Unrecognised key: %.2s\n", key);
            }
            // The entry records where the parameters are, even for an unknown key. Its codec is
            // null because codecs[] owns it.
            if (!addEntry(h_->series_encoding_map, key[0] * 256 + key[1], enc, size, nullptr, key[0], key[1]))
                return false;
            cp_ += size;
        }
        return cp_ == mapEnd_;
    }

    bool tagMap()
    {
        int32_t n;
        if (!mapHead(&n))
            return false;
        for (int i = 0; i < n; ++i) {
            int32_t raw, enc, size;
            if (!itf8_next(cp_, end_, &raw) || !itf8_next(cp_, end_, &enc) || !itf8_next(cp_, end_, &size) || size < 0 ||
                size > end_ - cp_)
                return false;
            // The three low bytes are taken as signed, the way the slice decoder forms its lookup
            // key. 0x4D445A ("MDZ") gives 77, 68, 90 and key 5063770.
            signed char a = static_cast<signed char>(raw >> 16), b = static_cast<signed char>(raw >> 8),
                        t = static_cast<signed char>(raw);
            cram_codec* c = cram_decoder_init(enc, cp_, size, E_BYTE_ARRAY_BLOCK, fd_->version);
            if (!c)
                return false;
            if (!addEntry(h_->tag_encoding_map, a * 65536 + b * 256 + t, enc, size, c, a, b)) {
                // The codec passes to the map only with its entry, so without one it is still
                // owned here.
                cram_codec_free(c);
                return false;
            }
            cp_ += size;
        }
        return cp_ == mapEnd_;
    }

    bool addEntry(cram_encoding_entry** map, int key, int enc, int size, cram_codec* c, int first, int second)
    {
        cram_encoding_entry* e = new (std::nothrow) cram_encoding_entry;
        if (!e) {
            err_ = CRAM_ERR_MEMORY;
            return false;
        }
        e->key = key;
        e->encoding = enc;
        // The cursor must still stand at the parameters, so callers skip them after this call.
        e->offset = static_cast<int>(cp_ - data_);
        e->size = size;
        e->codec = c;
        add_entry(map, e, first, second);
        return true;
    }

    cram_file* fd_;
    cram_compression_header* h_;
    // Declared before cp_ and end_, which are initialised from it.
    const char* data_;
    const char* cp_;
    const char* end_;
    const char* mapEnd_ = nullptr;
    int err_ = 0;
};

}  // namespace

int cram_decode_tag_dictionary(const char* cp, const char* end, cram_compression_header* h)
{
    const char* start = cp;
    int32_t n;
    if (!itf8_next(cp, end, &n) || n < 0 || n > end - cp)
        return -1;
    // An empty dictionary consumes its size field and leaves the header's lists as they were. It
    // also keeps cp[n - 1] below from reading before the data.
    if (n == 0)
        return static_cast<int>(cp - start);
    cram_block* td = cram_new_block(EXTERNAL, 0);
    // The last list may come without its zero. One is added then, so that strlen stops inside the
    // block.
    if (!td || cram_block_append(td, cp, n) < 0 || (cp[n - 1] && cram_block_append(td, "", 1) < 0)) {
        cram_free_block(td);
        return -1;
    }
    cram_free_block(h->tag_dictionary);
    h->tag_dictionary = td;
    h->tag_lists.clear();
    // The lists are pointers into this data, so nothing may be appended to the block afterwards.
    // "MDZNMC", 0, "RGZ", 0 gives lists at 0 and 7; a lone zero is a list without tags.
    char* p = reinterpret_cast<char*>(td->data);
    try {
        for (int i = 0; i < td->uncomp_size; i += static_cast<int>(std::strlen(p + i)) + 1)
            h->tag_lists.push_back(p + i);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    h->n_tag_lists = static_cast<int>(h->tag_lists.size());
    return static_cast<int>(cp - start) + n;
}

cram_compression_header* cram_decode_compression_header(cram_file* fd, cram_block* b)
{
    if (b->method != RAW && cram_uncompress_block(b) < 0) {
        fd->err |= CRAM_ERR_IO;
        return nullptr;
    }
    cram_compression_header* h = new (std::nothrow) cram_compression_header;
    if (!h) {
        fd->err |= CRAM_ERR_MEMORY;
        return nullptr;
    }
    int err;
    // Inserting into the preservation map can throw, and the header would leak if that left this
    // function.
    try {
        err = HeaderReader(fd, b, h).read();
    } catch (const std::bad_alloc&) {
        err = CRAM_ERR_MEMORY;
    }
    if (err) {
        fd->err |= err;
        cram_free_compression_header(h);
        return nullptr;
    }
    return h;
}

cram_slice_header* cram_decode_slice_header(cram_file* fd, cram_block* b)
{
    if ((b->content_type != MAPPED_SLICE && b->content_type != UNMAPPED_SLICE) ||
        (b->method != RAW && cram_uncompress_block(b) < 0)) {
        fd->err |= CRAM_ERR_IO;
        return nullptr;
    }
    cram_slice_header* h = new (std::nothrow) cram_slice_header;
    if (!h) {
        fd->err |= CRAM_ERR_MEMORY;
        return nullptr;
    }
    h->content_type = b->content_type;
    const char* cp = reinterpret_cast<const char*>(b->data);
    const char* end = cp + b->uncomp_size;
    // An unmapped slice has no reference id, start, span or base id in its bytes, so reading them
    // would shift the fields that follow.
    bool mapped = b->content_type == MAPPED_SLICE;
    int major = fd->version >> 8;
    int32_t n;
    bool ok = !mapped || (itf8_next(cp, end, &h->ref_seq_id) && itf8_next(cp, end, &h->ref_seq_start) &&
                          itf8_next(cp, end, &h->ref_seq_span));
    ok = ok && itf8_next(cp, end, &h->num_records) && h->num_records >= 0;
    if (ok && major == 2) {
        int32_t rc;
        ok = itf8_next(cp, end, &rc);
        h->record_counter = rc;
    } else if (ok && major >= 3) {
        // Unlike itf8_next, ltf8_get does not move the cursor; it returns the bytes used, and the
        // step follows here.
        int k = ltf8_get(cp, end, &h->record_counter);
        ok = k > 0;
        cp += ok ? k : 0;
    }
    // Every content id takes a byte: that bounds the list.
    ok = ok && itf8_next(cp, end, &h->num_blocks) && h->num_blocks >= 0 && itf8_next(cp, end, &n) && n >= 0 && n <= end - cp;
    if (ok) {
        h->num_content_ids = n;
        h->block_content_ids = static_cast<int*>(std::malloc((n ? n : 1) * sizeof(int)));
        if (!h->block_content_ids) {
            delete h;
            fd->err |= CRAM_ERR_MEMORY;
            return nullptr;
        }
        // Stops at the first id that fails, and the shared exit below frees the array.
        for (int i = 0; ok && i < n; ++i)
            ok = itf8_next(cp, end, &h->block_content_ids[i]);
    }
    if (ok && mapped)
        ok = itf8_next(cp, end, &h->ref_base_id);
    else if (ok)
        h->ref_base_id = 0;
    // Version 1 slice headers hold no checksum.
    if (ok && major != 1) {
        ok = end - cp >= 16;
        if (ok)
            std::memcpy(h->md5, cp, 16);
    }
    if (!ok) {
        std::free(h->block_content_ids);
        delete h;
        fd->err |= CRAM_ERR_IO;
        return nullptr;
    }
    return h;
}
