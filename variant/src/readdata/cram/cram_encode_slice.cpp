// The encodings of a container's data series, chosen from the statistics of
// its converted records; each slice's records written through them into the
// core and external blocks, which are then compressed; the slice headers and
// the compression header serialised.

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

#include "readdata/bam_record.h"
#include "readdata/cram/cram_codecs.h"
#include "readdata/cram/cram_decode.h"
#include "readdata/cram/cram_encode.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/cram_stats.h"

namespace {

// Pairs a data series with the kind of value its encoder takes. The kind has to match the call
// that feeds the series in SliceEncoder::record(): E_INT series get the address of an int32_t from
// put(), E_BYTE series get single bytes from putByte() or a run of bases.
struct SeriesChoice {
    int id;
    int kind;
};

// Series whose encoding the statistics choose, for every version past 1.x.
constexpr SeriesChoice kByStats[] = {
    {DS_BF, E_INT}, {DS_CF, E_INT}, {DS_RG, E_INT}, {DS_MQ, E_INT}, {DS_NS, E_INT},
    {DS_MF, E_INT}, {DS_TS, E_INT}, {DS_NP, E_INT}, {DS_NF, E_INT}, {DS_RL, E_INT},
    {DS_FN, E_INT}, {DS_FP, E_INT}, {DS_DL, E_INT}, {DS_FC, E_BYTE}, {DS_BA, E_BYTE},
    {DS_BS, E_BYTE}, {DS_TL, E_INT}, {DS_RI, E_INT}, {DS_RS, E_INT}, {DS_PD, E_INT},
    {DS_HC, E_INT},
};

// Keys of the data-series map in the order they are written.
struct SeriesKey {
    char key[3];
    int id;
};
// cram_build_compression_header() walks this table and skips a series that has no codec, so a row
// may stand here unused. A series that has a codec but no row would be written to the slices
// without being described in the header.
constexpr SeriesKey kMapOrder[] = {
    {"BF", DS_BF}, {"CF", DS_CF}, {"RL", DS_RL}, {"AP", DS_AP}, {"RG", DS_RG}, {"MF", DS_MF},
    {"NS", DS_NS}, {"NP", DS_NP}, {"TS", DS_TS}, {"NF", DS_NF}, {"TC", DS_TC}, {"TN", DS_TN},
    {"TL", DS_TL}, {"FN", DS_FN}, {"FC", DS_FC}, {"FP", DS_FP}, {"BS", DS_BS}, {"IN", DS_IN},
    {"DL", DS_DL}, {"BA", DS_BA}, {"BB", DS_BB}, {"MQ", DS_MQ}, {"RN", DS_RN}, {"QS", DS_QS},
    {"QQ", DS_QQ}, {"RI", DS_RI}, {"SC", DS_SC}, {"RS", DS_RS}, {"PD", DS_PD}, {"HC", DS_HC},
    {"TM", DS_TM}, {"TV", DS_TV},
};

// Gives an array series a codec whose values end at a 0 byte and lie in the external block
// numbered like the series.
int stop_codec(cram_compression_header* h, int id, int version)
{
    cram_stop_param p{0, id};
    h->codecs[id] = cram_encoder_init(E_BYTE_ARRAY_STOP, nullptr, E_BYTE_ARRAY, &p, version);
    return h->codecs[id] ? 0 : -1;
}

// Appends a framed map: ITF8 size (count included), ITF8 count, entries.
int put_map(cram_block* out, cram_block* entries, int count)
{
    // The count's own bytes are part of the size: 3 entries of 40 bytes in total are written as
    // 41, 3 and then the 40 bytes.
    const int32_t size = entries->uncomp_size + itf8_size(count);
    if (itf8_put_block(out, size) < 0 || itf8_put_block(out, count) < 0 ||
        cram_block_append(out, entries->data, entries->uncomp_size) < 0)
        return -1;
    return 0;
}

// Methods of a trial set (bit k: method k).
constexpr int bit(int m) { return 1 << m; }

}  // namespace

// ---- encoding choice -------------------------------------------------------------------

int cram_choose_encodings(cram_file* fd, cram_container* c)
{
    // Has to run after the container's statistics are gathered and before any of its slices is
    // encoded, because bindCodecs() and record() work on the codecs stored here. On the first
    // codec that cannot be made it returns -1, and those made before it stay in the header.
    cram_compression_header* h = c->comp_hdr;
    const int v = fd->version;
    for (const SeriesChoice& sc : kByStats) {
        cram_stats* st = c->stats[sc.id];
        // A series without samples gets no codec here and so no entry in the header. put() and
        // putByte() fail on a missing codec, so every value that record() writes must have been
        // counted in the statistics first.
        if (st->nsamp <= 0)
            continue;
        const int enc = cram_stats_encoding(fd, st);
        // An external series writes to the block of its id; Huffman and beta
        // codecs take their alphabet and range from the statistics.
        const int id = sc.id;
        h->codecs[sc.id] = cram_encoder_init(enc, st, sc.kind, enc == E_EXTERNAL ? &id : nullptr, v);
        if (!h->codecs[sc.id])
            return -1;
    }
    // In sorted containers AP holds differences between neighbouring starts, otherwise the starts
    // themselves. The same flag steers record() and the AP entry of the preservation map, so it
    // must not change between these steps.
    if (c->pos_sorted) {
        cram_stats* st = c->stats[DS_AP];
        if (st->nsamp > 0) {
            const int id = DS_AP;
            const int enc = cram_stats_encoding(fd, st);
            h->codecs[DS_AP] = cram_encoder_init(enc, st, E_INT, enc == E_EXTERNAL ? &id : nullptr, v);
            if (!h->codecs[DS_AP])
                return -1;
        }
    } else {
        // Beta coding gives each value the same number of bits, enough for the whole range: a
        // max_apos of 1000 takes 10 bits. No start may therefore be larger than max_apos.
        cram_beta_range range{0, c->max_apos};
        h->codecs[DS_AP] = cram_encoder_init(E_BETA, nullptr, E_INT, &range, v);
        if (!h->codecs[DS_AP])
            return -1;
    }
    // The major version sits above the low byte, so 0x300 gives 3. Runs of bases get two external
    // blocks, one for the lengths and one for the bases; without this codec a 'b' feature makes
    // record() fail.
    if ((v >> 8) >= 3) {
        const int lenId = DS_BB_len, valId = DS_BB;
        cram_byte_array_len_param p{E_EXTERNAL, &lenId, E_EXTERNAL, &valId};
        h->codecs[DS_BB] = cram_encoder_init(E_BYTE_ARRAY_LEN, nullptr, E_BYTE_ARRAY, &p, v);
        if (!h->codecs[DS_BB])
            return -1;
    }
    if (stop_codec(h, DS_SC, v) < 0 || stop_codec(h, DS_IN, v) < 0 || stop_codec(h, DS_RN, v) < 0)
        return -1;
    const int qs = DS_QS;
    h->codecs[DS_QS] = cram_encoder_init(E_EXTERNAL, nullptr, E_BYTE, &qs, v);
    return h->codecs[DS_QS] ? 0 : -1;
}

// ---- slices ----------------------------------------------------------------------------

namespace {

// Encodes one slice, in the order set by run(). It owns the blocks in blk and tagBlk until run()
// hands them to the slice; the file, container and slice are borrowed. The codecs belong to the
// container's header and are pointed at this slice's blocks, so two slices of one container cannot
// be encoded at the same time.
class SliceEncoder {
public:
    SliceEncoder(cram_file* fd, cram_container* c, cram_slice* s)
        : fd(fd), c(c), s(s), h(c->comp_hdr), v3((fd->version >> 8) >= 3)
    {
    }
    // Frees whatever an early return left behind. run() clears each slot as it gives the block
    // away, which keeps a block from being freed twice.
    ~SliceEncoder()
    {
        for (cram_block* b : blk)
            cram_free_block(b);
        for (auto& t : tagBlk)
            cram_free_block(t.second);
    }
    int run();

private:
    // Makes the block on first request, so codecs that name the same id share one block. The id is
    // an index into blk and must be below CRAM_NUM_METRICS; tag keys are far larger, which is why
    // tag blocks live in tagBlk. Null means the allocation failed.
    cram_block* block(int id)
    {
        if (!blk[id])
            blk[id] = cram_new_block(id ? EXTERNAL : CORE, id);
        return blk[id];
    }
    int bindCodecs();
    // The codec is handed the address of the int32_t as a char pointer, so it must have been made
    // for E_INT. A series without a codec yields -1.
    int put(int id, int32_t v)
    {
        cram_codec* cc = h->codecs[id];
        return cc ? cc->encode(s, cc, reinterpret_cast<const char*>(&v), 1) : -1;
    }
    // The counterpart of put() for E_BYTE codecs; just the low 8 bits of v are kept.
    int putByte(int id, int v)
    {
        cram_codec* cc = h->codecs[id];
        const char ch = static_cast<char>(v);
        return cc ? cc->encode(s, cc, &ch, 1) : -1;
    }
    int record(const cram_record& cr, int32_t* last);
    int splitTags();
    int compress();

    cram_file* fd;
    cram_container* c;
    cram_slice* s;
    cram_compression_header* h;
    const bool v3;
    // Indexed by content id, which for a data series is its DS_ number; slot 0 is the core block.
    cram_block* blk[CRAM_NUM_METRICS] = {};
    std::vector<std::pair<int, cram_block*>> tagBlk;  // by tag key, ascending
};

// Points the codecs at this slice's blocks and has to run before the first record, since encoding
// writes to each codec's out. Huffman and beta codes go to the core block. The loop must not reach
// series whose blocks come from conversion, as run() asserts that their slots are still empty.
int SliceEncoder::bindCodecs()
{
    cram_block* core = block(0);
    if (!core)
        return -1;
    for (int id = DS_BF; id <= DS_QQ; ++id) {
        cram_codec* cc = h->codecs[id];
        if (!cc)
            continue;
        if (cc->codec == E_EXTERNAL || cc->codec == E_BYTE_ARRAY_STOP) {
            if (!(cc->out = block(id)))
                return -1;
        } else if (cc->codec == E_BYTE_ARRAY_LEN) {
            // This codec writes through two inner ones, so those get the blocks: for BB, lengths
            // go to DS_BB_len and bases to DS_BB.
            cram_codec* lc = cc->u.e_byte_array_len.len_codec;
            cram_codec* vc = cc->u.e_byte_array_len.value_codec;
            lc->out = lc->codec == E_EXTERNAL ? block(lc->u.external.content_id) : core;
            vc->out = vc->codec == E_EXTERNAL ? block(vc->u.external.content_id) : core;
            if (!lc->out || !vc->out)
                return -1;
        } else {
            cc->out = core;
        }
    }
    return 0;
}

// Writes one record field by field. The order is part of the format: codecs that write to the core
// block share a single bit stream, so a reader can only split it by asking for the same fields in
// the same order. Results are ORed into rc, so one nonzero result from any field fails the record.
int SliceEncoder::record(const cram_record& cr, int32_t* last)
{
    int rc = 0;
    // The mask keeps the index within 0 to 4095.
    rc |= put(DS_BF, fd->cram_flag_swap[cr.flags & 0xFFF]);
    rc |= put(DS_CF, cr.record_flags);
    // A reference id of -2 marks a slice that mixes references, so each record has to name its
    // own.
    if (s->hdr->ref_seq_id == -2)
        rc |= put(DS_RI, cr.ref_id);
    rc |= put(DS_RL, cr.len);
    if (c->pos_sorted) {
        // run() starts last at the slice's start. With a slice start of 100, records at 100, 105
        // and 105 are written as 0, 5 and 0.
        rc |= put(DS_AP, cr.align_start - *last);
        *last = cr.align_start;
    } else {
        rc |= put(DS_AP, cr.align_start);
    }
    rc |= put(DS_RG, cr.read_group);
    // With bit 2 set the mate's details are written in full; with bit 4 alone, just mate_index.
    // Bit 2 wins if both are set, and a record with neither stores nothing about a mate.
    if (cr.record_flags & 2) {
        rc |= put(DS_MF, cr.mate_flags);
        rc |= put(DS_NS, cr.mate_ref_id);
        rc |= put(DS_NP, cr.mate_pos);
        rc |= put(DS_TS, cr.template_len);
    } else if (cr.record_flags & 4) {
        rc |= put(DS_NF, cr.mate_index);
    }
    rc |= put(DS_TL, cr.tag_list);
    if (rc)
        return -1;
    if (cr.flags & BAM_FUNMAP) {
        // The bases go to BA; qualities are in their block already.
        const char* seq = reinterpret_cast<const char*>(s->work[SEQS_BLK]->data) + cr.seq_offset;
        cram_codec* ba = h->codecs[DS_BA];
        // A record of length 0 has to pass even if no base was ever counted and BA therefore has
        // no codec.
        if (cr.len && (!ba || ba->encode(s, ba, seq, cr.len) < 0))
            return -1;
        return 0;
    }
    rc |= put(DS_FN, cr.feature_count);
    int lastPos = 0;
    for (int k = 0; k < cr.feature_count && !rc; ++k) {
        // feature_index is where this record's features begin in the array shared by the whole
        // slice.
        const cram_feature& f = s->features[cr.feature_index + k];
        rc |= putByte(DS_FC, f.code);
        // Positions are stored as distances from the previous feature: 5, 9 and 30 become 5, 4 and
        // 21.
        rc |= put(DS_FP, f.pos - lastPos);
        lastPos = f.pos;
        switch (f.code) {
        case 'B': rc |= putByte(DS_BA, f.B.base); break;
        case 'i': rc |= putByte(DS_BA, f.i.base); break;
        case 'X': rc |= putByte(DS_BS, f.X.code); break;
        case 'D': rc |= put(DS_DL, f.D.len); break;
        // N, P and H features are read through the D member as well, so conversion must store
        // their lengths there.
        case 'N': rc |= put(DS_RS, f.D.len); break;
        case 'P': rc |= put(DS_PD, f.D.len); break;
        case 'H': rc |= put(DS_HC, f.D.len); break;
        case 'b': {
            cram_codec* bb = h->codecs[DS_BB];
            // seq_idx counts from the start of the slice's sequence block, not from the start of
            // the record, so cr.seq_offset is not added.
            const char* seq = reinterpret_cast<const char*>(s->work[SEQS_BLK]->data) + f.b.seq_idx;
            rc |= bb ? bb->encode(s, bb, seq, f.b.len) : -1;
            break;
        }
        // Code and position are enough here: the bases and qualities of these features already lie
        // in the work blocks that run() takes over after the last record.
        case 'I':
        case 'S':
        case 'Q':
            break;
        default:
            std::fprintf(stderr, "unhandled feature code %c\n", f.code);
            return -1;
        }
    }
    rc |= put(DS_MQ, cr.mapq);
    return rc ? -1 : 0;
}

// Tag values were written while records were converted: numbers and arrays
// to block 1, FZ and ZM arrays to block 6, strings to blocks 2 to 9 by name,
// the tags of a record side by side. Each tag's values now go to a block of
// their own, whose id is the tag's key: one tag's values alone compress far
// better. Records are walked in order through their tag lists, each value
// taken from where conversion put it.
int SliceEncoder::splitTags()
{
    // Where a tag's values come from and go to.
    struct Route {
        int from;         // block 1 to 9
        int width;        // fixed bytes, 0 for an array, -1 for a string
        cram_block* to;
    };
    // The dictionary is a series of NUL-ended lists, each made of three-byte entries: two letters
    // of the name and the type. In "NMCMDZ", NUL, "NMC", NUL, list 0 starts at byte 0 and list 1
    // at byte 7. A record's tag_list is the number of its list, so the lists found must equal
    // n_tag_lists.
    const cram_block* td = h->tag_dictionary;
    std::vector<std::vector<Route>> routes(static_cast<size_t>(h->n_tag_lists));
    std::vector<const uint8_t*> lists;
    for (size_t at = 0; at < td->byte && lists.size() < routes.size();) {
        lists.push_back(td->data + at);
        const void* nul = std::memchr(td->data + at, 0, td->byte - at);
        if (!nul)
            return -1;
        at = static_cast<const uint8_t*>(nul) - td->data + 1;
    }
    if (lists.size() != routes.size())
        return -1;
    // Finds or makes the block of a tag key. Inserting at the lower bound keeps tagBlk sorted,
    // which the search relies on and which also sets the order of the tag blocks in the slice.
    // Insertion may move the pairs but not the blocks, so pointers held in routes stay valid.
    auto destination = [&](int key) -> cram_block* {
        auto it = std::lower_bound(tagBlk.begin(), tagBlk.end(), key,
                                   [](const std::pair<int, cram_block*>& e, int k) { return e.first < k; });
        if (it != tagBlk.end() && it->first == key)
            return it->second;
        cram_block* b = cram_new_block(EXTERNAL, key);
        if (b)
            tagBlk.insert(it, {key, b});
        return b;
    };
    // One read position for each source block, carried from record to record. Values are found by
    // order alone, so one skipped or misjudged value would shift all later ones in that block.
    size_t cursor[10] = {};
    for (int r = 0; r < s->hdr->num_records; ++r) {
        const int list = s->crecs[r].tag_list;
        if (list < 0 || list >= h->n_tag_lists)
            return -1;
        std::vector<Route>& route = routes[static_cast<size_t>(list)];
        // A list's route is worked out when the first record uses it and reused by later ones. A
        // record without tags has an empty list and moves nothing.
        if (route.empty()) {
            for (const uint8_t* k = lists[static_cast<size_t>(list)]; *k; k += 3) {
                const char type = static_cast<char>(k[2]);
                Route t{1, 0, nullptr};
                switch (type) {
                case 'A': case 'c': case 'C': t.width = 1; break;
                case 's': case 'S': t.width = 2; break;
                case 'i': case 'I': case 'f': t.width = 4; break;
                case 'd': t.width = 8; break;
                case 'B':
                    if ((k[0] == 'F' && k[1] == 'Z') || (k[0] == 'Z' && k[1] == 'M'))
                        t.from = 6;
                    break;
                case 'Z': case 'H': t.from = cram_tag_string_block(k), t.width = -1; break;
                default: return -1;
                }
                // The key packs name and type into one number: N, M, C gives 0x4E4D43. A tag that
                // occurs with two types therefore gets two blocks. The tag encoding map uses the
                // same keys.
                if (!(t.to = destination(k[0] << 16 | k[1] << 8 | k[2])))
                    return -1;
                route.push_back(t);
            }
        }
        for (const Route& t : route) {
            const cram_block* src = blk[t.from];
            if (!src)
                return -1;
            const char* from = reinterpret_cast<const char*>(src->data) + cursor[t.from];
            const char* end = reinterpret_cast<const char*>(src->data) + src->byte;
            size_t n = static_cast<size_t>(t.width);
            if (t.width < 0) {
                // The string, its NUL and the tab that stops it.
                const void* tab = std::memchr(from, '\t', static_cast<size_t>(end - from));
                if (!tab)
                    return -1;
                n = static_cast<const char*>(tab) - from + 1;
            } else if (t.width == 0) {
                int32_t len;
                // The prefix counts bytes, not elements, and is moved along with the array,
                // because the tag's encoding reads lengths and values from the same block.
                const int got = itf8_get(from, end, &len);
                if (got <= 0 || len < 0)
                    return -1;
                n = static_cast<size_t>(got) + static_cast<size_t>(len);
            }
            // Checked before copying, so a value that claims more bytes than its source block
            // still holds fails the slice.
            if (n > static_cast<size_t>(end - from) || cram_block_append(t.to, from, n) < 0)
                return -1;
            cursor[t.from] += n;
        }
    }
    // Every value was moved: the shared blocks are left empty.
    for (int id = 1; id <= 9; ++id)
        if (blk[id]) {
            // Bytes left over mean that the records' tag lists do not account for everything
            // conversion wrote, so the slice fails instead of losing values.
            if (cursor[id] != blk[id]->byte)
                return -1;
            // run() takes block sizes from byte, so the emptied blocks come out with size 0 and
            // are dropped.
            blk[id]->byte = 0;
        }
    return 0;
}

// Compresses the blocks in place, special cases first and the rest in a final sweep. Sizes must be
// settled before. The metrics belong to the container and are shared by its slices, except for
// tags.
int SliceEncoder::compress()
{
    const int L = fd->level;
    const int M = bit(GZIP) | bit(GZIP_RLE) | (fd->use_bzip2 ? bit(BZIP2) : 0) |
                  (fd->use_rans ? bit(RANS0) | bit(RANS1) : 0) | (fd->use_lzma ? bit(LZMA) : 0);
    // M is every method the file's options allow, F the set for ordinary series. From level 6 on
    // they are equal; below that F keeps just the rANS methods and GZIP_RLE.
    const int F = L >= 6 ? M : M & (bit(RANS0) | bit(RANS1) | bit(GZIP_RLE));
    bool done[CRAM_NUM_METRICS] = {};
    auto one = [&](int id, int methods, int level) {
        cram_block* b = blk[id];
        // A missing block, or one already dealt with, counts as success; this lets the final sweep
        // run over all ids without compressing anything twice.
        if (!b || done[id])
            return 0;
        done[id] = true;
        return cram_compress_block(fd, b, c->metrics[id], methods, level);
    };
    cram_block* core = blk[0];
    // Below level 6, or at 500 bytes and less, the core block stays RAW, as settled in run().
    if (L >= 6 && core->uncomp_size > 500 && cram_compress_block(fd, core, nullptr, bit(GZIP), 1) < 0)
        return -1;
    if (one(DS_IN, M, L) < 0)
        return -1;
    // Qualities, bases and tags: the fast methods alone only at level 1.
    const int lowL = std::min(L, 1);
    const int big[] = {DS_QS, DS_BA, DS_BB};
    for (int id : big) {
        // BA and BB are not lost at level 1 or below: the final sweep compresses them with F. At
        // level 2 these three series try all of M but at level 1, and from 3 on at the level
        // itself.
        if (L <= 1 && id != DS_QS)
            continue;
        if (one(id, L <= 1 ? F : M, L <= 2 ? lowL : L) < 0)
            return -1;
    }
    // A tag's block is tried on every method each time: tags come and go
    // between containers and their blocks are small.
    const int tagL = L <= 2 ? std::min(L, lowL + (L == 2)) : L;
    for (auto& t : tagBlk) {
        cram_block_metrics fresh;
        if (cram_compress_block(fd, t.second, &fresh, M, tagL) < 0)
            return -1;
    }
    // Names tend to repeat strings from one to the next, which order-0 rANS and run-length
    // matching cannot use, so both are left out. The level is capped at 9, the highest zlib takes.
    if (one(DS_RN, M & ~(bit(RANS0) | bit(GZIP_RLE)), std::min(9, L)) < 0)
        return -1;
    if (one(DS_NS, M, L) < 0)
        return -1;
    // Picks up whatever is left, the embedded reference in block 10 included. It starts at 1
    // because the core block was handled above.
    for (int id = 1; id < CRAM_NUM_METRICS; ++id)
        if (one(id, F, L) < 0)
            return -1;
    return 0;
}

// Drives the encoding of the slice. Records go first, as their codecs write into the blocks; then
// the blocks filled by conversion are taken over, tags split, sizes settled, blocks compressed and
// given to the slice, and the header is built last.
int SliceEncoder::run()
{
    cram_slice_header* hdr = s->hdr;
    // A reference can be embedded only for a slice on a single reference, and only if the
    // container holds that very one. The header then names block 10 as its place, or -1 for none.
    const bool embed = fd->embed_ref && hdr->ref_seq_id >= 0 && c->ref && c->ref_id == hdr->ref_seq_id &&
                       !fd->no_ref;
    hdr->ref_base_id = embed ? 10 : -1;
    if (bindCodecs() < 0)
        return -1;
    if (embed) {
        cram_block* e = block(10);
        // c->ref begins at position ref_start, not at the start of the reference: with ref_start
        // 1000 and a slice starting at 1200, copying begins 200 bytes in. The whole span must lie
        // within the bases held.
        const char* from = c->ref + (hdr->ref_seq_start - c->ref_start);
        if (!e || cram_block_append(e, from, hdr->ref_seq_span) < 0)
            return -1;
    }
    int32_t last = hdr->ref_seq_start;
    for (int r = 0; r < hdr->num_records; ++r)
        if (record(s->crecs[r], &last) < 0)
            return -1;

    // The blocks conversion filled take their places by id.
    for (int k : {QUAL_BLK, NAME_BLK, AUX_BLK, BASE_BLK, SOFT_BLK}) {
        // Ownership moves from the work array to blk, and clearing the work slot leaves one owner.
        // An occupied slot would be overwritten and its block lost, hence the assert.
        const int id = CRAM_SLICE_WORK_IDS[k];
        assert(!blk[id]);
        blk[id] = s->work[k];
        s->work[k] = nullptr;
    }
    for (int id = 2; id <= 9; ++id) {
        // Blocks 2 to 9 sit at work[6] to work[13].
        blk[id] = s->work[id + 4];
        s->work[id + 4] = nullptr;
    }
    if (splitTags() < 0)
        return -1;
    auto settle = [](cram_block* b) {
        // A bit position other than 7 means a last byte that is partly filled and not yet counted
        // in byte: byte 12 gives size 12 with bit 7, but 13 with bit 3. compress() depends on
        // these sizes.
        b->uncomp_size = static_cast<int>(b->byte) + (b->bit != 7 ? 1 : 0);
        b->comp_size = b->uncomp_size;
        b->method = RAW;
    };
    for (cram_block* b : blk)
        if (b)
            settle(b);
    for (auto& t : tagBlk)
        settle(t.second);
    if (compress() < 0)
        return -1;

    // Core block first, then the other blocks with data in id order, the
    // tags' last.
    std::vector<cram_block*> kept;
    for (int id = 1; id < CRAM_NUM_METRICS; ++id) {
        if (!blk[id])
            continue;
        if (blk[id]->uncomp_size == 0) {
            cram_free_block(blk[id]);
        } else {
            kept.push_back(blk[id]);
        }
        blk[id] = nullptr;
    }
    for (auto& t : tagBlk) {
        if (t.second->uncomp_size == 0)
            cram_free_block(t.second);
        else
            kept.push_back(t.second);
        t.second = nullptr;
    }
    tagBlk.clear();
    const int n = static_cast<int>(kept.size());
    s->block = static_cast<cram_block**>(std::calloc(n + 1, sizeof(cram_block*)));
    // At least one element is asked for, since malloc(0) may return null and would look like a
    // failure.
    hdr->block_content_ids = static_cast<int*>(std::malloc((n ? n : 1) * sizeof(int)));
    if (!s->block || !hdr->block_content_ids) {
        // The kept blocks have left blk and tagBlk, so they must be freed here; the core block is
        // still in blk[0] and falls to the destructor.
        for (cram_block* b : kept)
            cram_free_block(b);
        return -1;
    }
    s->block[0] = blk[0];
    blk[0] = nullptr;
    for (int i = 0; i < n; ++i) {
        s->block[i + 1] = kept[i];
        hdr->block_content_ids[i] = kept[i]->content_id;
    }
    // The core block counts as a block but has no entry among the content ids, so num_blocks is
    // one more than num_content_ids.
    hdr->num_blocks = n + 1;
    hdr->num_content_ids = n;
    // Checksums come after compression because they cover the blocks as they will be written.
    if (v3)
        for (int i = 0; i <= n; ++i)
            cram_block_set_crc(s->block[i]);
    // Comes last because the header records the block count, the content ids and ref_base_id set
    // above.
    s->hdr_block = cram_encode_slice_header(fd, s);
    return s->hdr_block ? 0 : -1;
}

}  // namespace

// Needs the codecs from cram_choose_encodings(). On success returns 0 with the slice's blocks and
// header block filled in; on failure returns -1.
int cram_encode_slice(cram_file* fd, cram_container* c, cram_slice* s)
{
    return SliceEncoder(fd, c, s).run();
}

// Serialises the slice header into a new raw block that the caller receives, or returns null. The
// MD5 must already be in the header, as it is copied unchanged.
cram_block* cram_encode_slice_header(cram_file* fd, cram_slice* s)
{
    const cram_slice_header* h = s->hdr;
    const int major = fd->version >> 8;
    // An upper bound: 16 bytes for the MD5, up to 5 for each ITF8 number and 9 for the LTF8
    // counter. With 3 blocks, and so 2 content ids, the room is 71 and at most 70 are used: 7
    // numbers (35), counter (9), ids (10) and MD5 (16). A new field needs more room.
    const size_t room = 16 + 5 * (8 + static_cast<size_t>(h->num_blocks));
    char* buf = static_cast<char*>(std::malloc(room));
    if (!buf)
        return nullptr;
    char* cp = buf;
    cp += itf8_put(cp, h->ref_seq_id);
    cp += itf8_put(cp, h->ref_seq_start);
    cp += itf8_put(cp, h->ref_seq_span);
    cp += itf8_put(cp, h->num_records);
    // Version 2 stores the record counter in 32 bits, version 3 in 64, and version 1 has none.
    if (major == 2)
        cp += itf8_put(cp, static_cast<int32_t>(h->record_counter));
    else if (major >= 3)
        cp += ltf8_put(cp, h->record_counter);
    cp += itf8_put(cp, h->num_blocks);
    cp += itf8_put(cp, h->num_content_ids);
    for (int i = 0; i < h->num_content_ids; ++i)
        cp += itf8_put(cp, h->block_content_ids[i]);
    if (h->content_type == MAPPED_SLICE)
        cp += itf8_put(cp, h->ref_base_id);
    if (major != 1) {
        std::memcpy(cp, h->md5, 16);
        cp += 16;
    }
    assert(static_cast<size_t>(cp - buf) <= room);
    cram_block* b = cram_new_block(MAPPED_SLICE, 0);
    if (!b || cram_block_append(b, buf, cp - buf) < 0) {
        std::free(buf);
        cram_free_block(b);
        return nullptr;
    }
    std::free(buf);
    b->method = RAW;
    b->comp_size = b->uncomp_size;
    if (major >= 3)
        cram_block_set_crc(b);
    return b;
}

// ---- compression header ---------------------------------------------------------------

cram_block* cram_build_compression_header(cram_file* fd, cram_container* c, cram_compression_header* h)
{
    // Writes three framed maps into one block: preservation, data series and tags. Entries are
    // gathered in a scratch block first, because each map begins with its size and count. Returns
    // the block, or null on failure.
    const int major = fd->version >> 8;
    if (major == 1)
        return nullptr;  // the 1.x layout is read, never written
    cram_block* out = cram_new_block(COMPRESSION_HEADER, 0);
    cram_block* map = cram_new_block(CORE, 0);
    bool ok = out && map;
    // Every exit after the allocations goes through here: the scratch block is always freed, the
    // output only if nothing is returned.
    auto done = [&](cram_block* r) {
        cram_free_block(map);
        if (!r)
            cram_free_block(out);
        return r;
    };
    if (!ok)
        return done(nullptr);

    // Preservation map.
    int count = 0;
    auto key = [&](const char* k) { return cram_block_append(map, k, 2) == 0; };
    auto byte = [&](int v) {
        const unsigned char ch = static_cast<unsigned char>(v);
        return cram_block_append(map, &ch, 1) == 0;
    };
    ok = key("RN") && byte(1);
    ++count;
    // Tells the reader whether AP holds differences or absolute positions, matching the choice
    // made in record().
    ok = ok && key("AP") && byte(c->pos_sorted ? 1 : 0);
    ++count;
    // Multi-reference slices carry no embedded reference: a container of
    // them needs the external one.
    if (fd->no_ref || (fd->embed_ref && !c->multi_seq)) {
        // RR of 0 says that decoding needs no external reference. When the entry is left out, the
        // format's default applies and the reference is required.
        ok = ok && key("RR") && byte(0);
        ++count;
    }
    ok = ok && key("SM");
    // The substitution matrix gives the BS codes of 'X' features their meaning, so it must agree
    // with the table conversion used to pick those codes.
    for (int i = 0; ok && i < 5; ++i)
        ok = byte(0x1B);
    ++count;
    cram_block* td = h->tag_dictionary;
    // The tag lists go out as a length and the raw bytes, the same ones splitTags() walks;
    // tag_list numbers refer to this order.
    ok = ok && key("TD") && itf8_put_block(map, td->uncomp_size) >= 0 &&
         cram_block_append(map, td->data, td->uncomp_size) == 0;
    ++count;
    if (!ok || put_map(out, map, count) < 0)
        return done(nullptr);

    // Data-series encoding map.
    map->byte = 0;
    // Both counters have to be reset before the scratch block is reused: appending goes by byte,
    // while put_map() copies uncomp_size bytes.
    map->uncomp_size = 0;
    count = 0;
    for (const SeriesKey& sk : kMapOrder) {
        cram_codec* cc = h->codecs[sk.id];
        if (!cc)
            continue;
        if (cc->store(cc, map, sk.key, fd->version) < 0)
            return done(nullptr);
        ++count;
    }
    if (put_map(out, map, count) < 0)
        return done(nullptr);

    // Tag encoding map: every tag reads its values from the block of its
    // own, whose id is its key.
    map->byte = 0;
    map->uncomp_size = 0;
    count = 0;
    // tags_used must contain the key of every tag block the slices wrote, or a reader could not
    // find its encoding.
    for (int k : *c->tags_used) {
        const char type = static_cast<char>(k & 0xFF);
        // An ITF8 number takes at most 5 bytes; keys made of letters take 4. The longest
        // description below is then 14 bytes, well within the 32 of the buffer.
        char id[5];
        const int idLen = itf8_put(id, k);
        unsigned char bytes[32];
        int n = 0;
        auto put = [&](std::initializer_list<int> v) {
            for (int x : v)
                bytes[n++] = static_cast<unsigned char>(x);
        };
        auto putId = [&] {
            std::memcpy(bytes + n, id, idLen);
            n += idLen;
        };
        // The only symbol of the Huffman code has a length of 0 bits, so storing the width costs
        // nothing per value. The parameter size is the 8 bytes after it plus the id: 12 for a
        // 4-byte id.
        auto fixed = [&](int width) {
            // Lengths: a one-symbol Huffman code of the width; values external.
            put({E_BYTE_ARRAY_LEN, 8 + idLen, E_HUFFMAN, 4, 1, width, 1, 0, E_EXTERNAL, idLen});
            putId();
        };
        switch (type) {
        case 'A': case 'c': case 'C': fixed(1); break;
        case 's': case 'S': fixed(2); break;
        case 'i': case 'I': case 'f': fixed(4); break;
        case 'd': fixed(8); break;
        case 'B':
            // Lengths and values external in the same block.
            put({E_BYTE_ARRAY_LEN, 4 + 2 * idLen, E_EXTERNAL, idLen});
            putId();
            put({E_EXTERNAL, idLen});
            putId();
            break;
        case 'Z':
        case 'H':
            // The stop byte has to be the tab at which splitTags() cuts the strings. The NUL
            // before it is thus part of the value.
            put({E_BYTE_ARRAY_STOP, 1 + idLen, '\t'});
            putId();
            break;
        default:
            std::fprintf(stderr, "Unsupported SAM aux type '%c'\n", type);
            continue;
        }
        if (itf8_put_block(map, k) < 0 || cram_block_append(map, bytes, n) < 0)
            return done(nullptr);
        // Counted only once the entry is written, so a type skipped above does not upset the map's
        // count.
        ++count;
    }
    if (put_map(out, map, count) < 0)
        return done(nullptr);
    if (fd->verbose)
        std::fprintf(stderr, "Wrote compression block header in %d bytes\n", out->uncomp_size);
    out->method = RAW;
    out->comp_size = out->uncomp_size;
    if (major >= 3)
        cram_block_set_crc(out);
    return done(out);
}
