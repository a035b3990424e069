// One alignment record as a CRAM record: its differences from the reference
// as read features, its name, qualities, clipped and inserted bases and tag
// values straight into the slice's blocks, its tag list in the container's
// dictionary, its mate inside the slice, and every value that will be
// encoded counted in the container's statistics.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <new>
#include <unordered_map>

#include "readdata/bam_record.h"
#include "readdata/cram/cram_decode.h"
#include "readdata/cram/cram_encode.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/cram_md_nm.h"
#include "readdata/cram/cram_stats.h"
#include "readdata/cram/sam_header.h"

namespace {

// Read names of the slice by their offset in the name block: keys stay
// valid when the block grows.
struct NameHash {
    const cram_block* names;
    std::string_view at(int32_t off) const
    {
        return std::string_view(reinterpret_cast<const char*>(names->data) + off);
    }
    size_t operator()(int32_t off) const { return std::hash<std::string_view>()(at(off)); }
};
struct NameEq {
    const cram_block* names;
    bool operator()(int32_t a, int32_t b) const
    {
        return NameHash{names}.at(a) == NameHash{names}.at(b);
    }
};
using NameTable = std::unordered_map<int32_t, int, NameHash, NameEq>;

// Upper case of every byte; reference windows may keep soft-masked bases.
struct UpperTable {
    unsigned char u[256];
    constexpr UpperTable() : u()
    {
        for (int i = 0; i < 256; ++i)
            u[i] = static_cast<unsigned char>(i >= 'a' && i <= 'z' ? i - 32 : i);
    }
};
constexpr UpperTable kUpper;

bool is_acgt(unsigned char c) { return c == 'A' || c == 'C' || c == 'G' || c == 'T'; }

// The MD text of the record being converted, per thread: containers are
// encoded on pool threads.
cram_block* md_scratch()
{
    struct Holder {
        cram_block* b = cram_new_block(EXTERNAL, 0);
        ~Holder() { cram_free_block(b); }
    };
    thread_local Holder h;
    return h.b;
}

// An integer aux value of type t at v.
bool aux_integer(char t, const uint8_t* v, int64_t* out)
{
    switch (t) {
    case 'c': *out = static_cast<int8_t>(v[0]); return true;
    case 'C': *out = v[0]; return true;
    case 's': { int16_t x; std::memcpy(&x, v, 2); *out = x; return true; }
    case 'S': { uint16_t x; std::memcpy(&x, v, 2); *out = x; return true; }
    case 'i': { int32_t x; std::memcpy(&x, v, 4); *out = x; return true; }
    case 'I': { uint32_t x; std::memcpy(&x, v, 4); *out = x; return true; }
    default: return false;
    }
}

uint64_t load8(const char* p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// Eight bytes with a to z in upper case, the others as they are.
uint64_t upper8(const char* p)
{
    constexpr uint64_t ones = 0x0101010101010101ull, high = 0x8080808080808080ull;
    const uint64_t x = load8(p);
    const uint64_t low7 = x & ~high;  // each byte below 128: no carry between bytes
    const uint64_t atLeastA = low7 + (0x80 - 'a') * ones;
    const uint64_t aboveZ = low7 + (0x80 - 'z' - 1) * ones;
    const uint64_t lower = atLeastA & ~aboveZ & ~x & high;
    return x - (lower >> 2);  // 0x80 >> 2 is the 0x20 between the cases
}

int grow_features(cram_slice* s)
{
    if (s->nfeatures < s->afeatures)
        return 0;
    int n = s->afeatures ? 2 * s->afeatures : 1024;
    void* p = std::realloc(s->features, static_cast<size_t>(n) * sizeof(cram_feature));
    if (!p)
        return -1;
    s->features = static_cast<cram_feature*>(p);
    s->afeatures = n;
    return 0;
}

// Tag values that go to a block of their own, by name: 1 for the rest.
int tag_block_of(const uint8_t* key)
{
    const char a = static_cast<char>(key[0]), b = static_cast<char>(key[1]);
    auto is = [&](const char* k) { return a == k[0] && b == k[1]; };
    if (is("OQ"))
        return 2;
    if (is("BQ"))
        return 3;
    if (is("BD"))
        return 4;
    if (is("BI"))
        return 5;
    if (is("Q2") || is("QT") || is("CQ") || is("U2"))
        return 7;
    if (is("R2") || is("RT") || is("E2") || is("CS") || is("BC"))
        return 8;
    return 9;
}

}  // namespace

int cram_tag_string_block(const uint8_t* key) { return tag_block_of(key); }

struct cram_pair_tables {
    NameTable table[2];
    explicit cram_pair_tables(const cram_block* names)
        : table{NameTable(64, NameHash{names}, NameEq{names}), NameTable(16, NameHash{names}, NameEq{names})}
    {
    }
};

cram_pair_tables* cram_new_pair_tables(cram_slice* s)
{
    cram_pair_tables* t = new (std::nothrow) cram_pair_tables(s->work[NAME_BLK]);
    if (!t)
        return nullptr;
    // Sized once for the slice's records rather than rehashed as they come.
    try {
        t->table[0].reserve(static_cast<size_t>(s->hdr->num_records));
    } catch (const std::bad_alloc&) {
        delete t;
        return nullptr;
    }
    return t;
}

void cram_free_pair_tables(cram_pair_tables* t) { delete t; }

namespace {

// The converter of one record.
class RecordEncoder {
public:
    RecordEncoder(cram_file* fd, cram_container* c, cram_slice* s, cram_record* cr, const bam1_t* b)
        : fd(fd), c(c), s(s), cr(cr), b(b), major(fd->version >> 8)
    {
        // A CRAM record counts its operations in 32 bits: the real CIGAR of
        // a record that holds it in a CG tag goes in, the tag stays out.
        if (!(b->core.flag & BAM_FUNMAP) && (cigar = bam1_cg_cigar(b, &ncigar)) != nullptr) {
            cgTag = true;
        } else {
            cigar = bam1_cigar(b);
            ncigar = b->core.n_cigar;
        }
    }
    int run(int r, cram_pair_tables* pairs);

private:
    void stat(int id, int v) { cram_stats_add(c->stats[id], v); }
    cram_block* tagBlock(int id);
    int encodeAux(const char** rg, const char* seq);
    // Whether the decoder rebuilds MD and NM for this record, and what.
    bool predictMdNm(const char* seq);
    int addFeature(int pos, int code, cram_feature f);
    int addSub(int pos, unsigned char base, unsigned char ref, unsigned char q);
    int addBase(int pos, unsigned char base, unsigned char q);
    int addQual(int pos, unsigned char q);
    int appendRun(cram_block* to, const char* bases, int n, bool have);
    int walk(const char* seq, const unsigned char* qual);
    void mates(int r, cram_pair_tables* pairs);
    void detach();

    cram_file* fd;
    cram_container* c;
    cram_slice* s;
    cram_record* cr;
    const bam1_t* b;
    const int major;
    const uint32_t* cigar = nullptr;
    int32_t ncigar = 0;
    bool cgTag = false; // cigar is the CG tag's
    int lastFeaturePos = 0;
    int walked = 0;  // query bases the CIGAR covers
    // The MD (in md_scratch()) and NM the decoder would give: -1 not yet
    // known, 0 none, 1 known.
    int predicted = -1;
    uint32_t predictedNm = 0;
};

bool RecordEncoder::predictMdNm(const char* seq)
{
    if (predicted >= 0)
        return predicted == 1;
    predicted = 0;
    const bam1_core_t& core = b->core;
    // No bases, no reference under the whole alignment or no alignment: the
    // decoder makes nothing, or makes it from what it has; the tags stay.
    if ((core.flag & BAM_FUNMAP) || ncigar == 0 || core.l_qseq == 0 || core.tid < 0 || fd->no_ref ||
        !c->ref || c->ref_id != core.tid)
        return false;
    // A CG tag's operations span what the record's own do.
    if (core.pos + 1 < c->ref_start || bam1_ref_end(b, bam1_cigar(b)) > c->ref_end)
        return false;
    cram_block* md = md_scratch();
    md->byte = 0;
    CramMdNm m(md);
    const char* ref = c->ref - c->ref_start;  // by 1-based position
    int p = 0, r = core.pos + 1;
    for (int32_t k = 0; k < ncigar; ++k) {
        const uint32_t w = bam1_cigar_word(cigar, k);
        const int n = static_cast<int>(bam_cigar_oplen(w));
        switch (bam_cigar_op(w)) {
        case BAM_CMATCH:
        case BAM_CEQUAL:
        case BAM_CDIFF:
            if (p + n > core.l_qseq)
                return false;
            for (int j = 0; j < n; ++j) {
                // samtools keeps the tags of a read with an N over a
                // reference N: files of either writer then hold the same
                // tags, also for a reader that generates none.
                if (seq[p + j] == 'N' && (ref[r + j] == 'N' || ref[r + j] == 'n'))
                    return false;
                if (!m.base(seq[p + j], ref[r + j]))
                    return false;
            }
            p += n;
            r += n;
            break;
        case BAM_CINS:
            m.addEdits(n);
            p += n;
            break;
        case BAM_CSOFT_CLIP:
            p += n;
            break;
        case BAM_CDEL:
            if (!m.deletion(ref + r, n))
                return false;
            r += n;
            break;
        case BAM_CREF_SKIP:
            r += n;
            break;
        default:
            break;
        }
    }
    if (!m.finish())
        return false;
    predictedNm = m.nm();
    predicted = 1;
    return true;
}

cram_block* RecordEncoder::tagBlock(int id)
{
    if (id == 1)
        return s->work[AUX_BLK];
    // Blocks 2 to 9 live in the working slots after the six named ones.
    cram_block*& w = s->work[id + 4];
    if (!w)
        w = cram_new_block(EXTERNAL, id);
    return w;
}

// Tags of CRAM 2.x/3.x: the value of the RG tag in *rg when it names a read
// group of the header (the read group index stands for it then); MD and NM
// are left out only when the decoder rebuilds them exactly. 0, or -1 out of
// memory.
int RecordEncoder::encodeAux(const char** rg, const char* seq)
{
    const uint8_t* p = bam1_aux(b);
    const uint8_t* end = b->data + b->data_len;
    cram_block* td = c->comp_hdr->tag_dictionary;
    const size_t listStart = td->byte;
    cram_block* aux = s->work[AUX_BLK];
    if (cram_block_grow(aux, static_cast<size_t>((end - p) * 1.34 + 1)) < 0)
        return -1;
    cr->aux_offset = static_cast<int32_t>(aux->byte);
    int ntags = 0;
    auto bad = [&](const char* fmt, int ch) {
        // The rest of the tags cannot be delimited: they are dropped, the
        // tags before stay, and the record stays decodable.
        std::fprintf(stderr, fmt, ch);
        std::fprintf(stderr, "Dropping the remaining tags of read %s\n", bam1_qname(b));
    };
    while (end - p >= 3) {
        const uint8_t* key = p;
        const char type = static_cast<char>(p[2]);
        const uint8_t* v = p + 3;
        size_t size;  // of the value
        int elem = 0;
        switch (type) {
        case 'A': case 'c': case 'C': size = 1; break;
        case 's': case 'S': size = 2; break;
        case 'i': case 'I': case 'f': size = 4; break;
        case 'd': size = 8; break;
        case 'Z': case 'H': {
            const void* nul = std::memchr(v, 0, static_cast<size_t>(end - v));
            if (!nul) {
                bad("Unterminated string of aux type '%c'\n", type);
                p = end;
                continue;
            }
            size = static_cast<const uint8_t*>(nul) - v + 1;
            break;
        }
        case 'B': {
            if (end - v < 5) {
                bad("Truncated array of aux type '%c'\n", type);
                p = end;
                continue;
            }
            const char sub = static_cast<char>(v[0]);
            elem = sub == 'c' || sub == 'C' ? 1 : sub == 's' || sub == 'S' ? 2
                   : sub == 'i' || sub == 'I' || sub == 'f' ? 4 : 0;
            if (!elem) {
                bad("Unknown sub-type '%c' for aux type 'B'\n", sub);
                p = end;
                continue;
            }
            uint32_t count;
            std::memcpy(&count, v + 1, 4);
            size = 5 + static_cast<size_t>(count) * elem;
            break;
        }
        default:
            bad("Unknown aux type '%c'\n", type);
            p = end;
            continue;
        }
        if (static_cast<size_t>(end - v) < size) {
            bad("Truncated value of aux type '%c'\n", type);
            break;
        }
        p = v + size;
        if (cgTag && key[0] == 'C' && key[1] == 'G' && type == 'B')
            continue;
        if (key[0] == 'R' && key[1] == 'G' && type == 'Z') {
            // A read group the header lacks is kept as a tag, not lost.
            if (sam_hdr_read_group(fd->header, reinterpret_cast<const char*>(v))) {
                *rg = reinterpret_cast<const char*>(v);
                continue;
            }
        } else if (key[0] == 'M' && key[1] == 'D' && type == 'Z') {
            if (predictMdNm(seq)) {
                const cram_block* md = md_scratch();
                if (md->byte + 1 == size && std::memcmp(md->data, v, md->byte) == 0)
                    continue;
            }
        } else if (key[0] == 'N' && key[1] == 'M') {
            int64_t nm;
            if (aux_integer(type, v, &nm) && predictMdNm(seq) && nm == predictedNm)
                continue;
        }
        ++ntags;
        if (cram_block_append(td, key, 3) < 0)
            return -1;
        c->tags_used->insert(key[0] << 16 | key[1] << 8 | static_cast<uint8_t>(type));
        int rc = 0;
        switch (type) {
        case 'Z':
        case 'H': {
            cram_block* t = tagBlock(tag_block_of(key));
            const char tab = '\t';
            // The value keeps its NUL; the tab stops it.
            rc = t ? cram_block_append(t, v, size) | cram_block_append(t, &tab, 1) : -1;
            break;
        }
        case 'B': {
            const bool own = (key[0] == 'F' && key[1] == 'Z') || (key[0] == 'Z' && key[1] == 'M');
            cram_block* t = own ? tagBlock(6) : aux;
            rc = t ? (itf8_put_block(t, static_cast<int32_t>(size)) < 0 ? -1 : 0) |
                         cram_block_append(t, v, size)
                   : -1;
            break;
        }
        default:
            rc = cram_block_append(aux, v, size);
            break;
        }
        if (rc < 0)
            return -1;
    }
    if (cram_block_append(td, "", 1) < 0)
        return -1;
    cr->tag_count = ntags;
    // The same list in the same order shares one index.
    std::string list(reinterpret_cast<const char*>(td->data) + listStart, td->byte - listStart - 1);
    cram_compression_header* h = c->comp_hdr;
    auto it = h->tag_list_index.find(list);
    if (it != h->tag_list_index.end()) {
        td->byte = listStart;
        td->uncomp_size = static_cast<int>(listStart);
        cr->tag_list = it->second;
    } else {
        cr->tag_list = h->n_tag_lists++;
        try {
            h->tag_list_index.emplace(std::move(list), cr->tag_list);
        } catch (const std::bad_alloc&) {
            return -1;
        }
    }
    stat(DS_TL, cr->tag_list);
    cr->aux_size = static_cast<int32_t>(aux->byte) - cr->aux_offset;
    return 0;
}

int RecordEncoder::addFeature(int pos, int code, cram_feature f)
{
    if (grow_features(s) < 0)
        return -1;
    f.pos = pos;
    f.code = code;
    if (cr->feature_count == 0)
        stat(DS_FP, pos);
    else
        stat(DS_FP, pos - lastFeaturePos);
    lastFeaturePos = pos;
    stat(DS_FC, code);
    s->features[s->nfeatures++] = f;
    ++cr->feature_count;
    return 0;
}

int RecordEncoder::addBase(int pos, unsigned char base, unsigned char q)
{
    cram_feature f{};
    f.B.base = base;
    f.B.qual = q;
    stat(DS_BA, base);
    stat(DS_QS, q);
    if (cram_block_append(s->work[QUAL_BLK], &q, 1) < 0)
        return -1;
    return addFeature(pos, 'B', f);
}

int RecordEncoder::addQual(int pos, unsigned char q)
{
    cram_feature f{};
    f.Q.qual = q;
    stat(DS_QS, q);
    if (cram_block_append(s->work[QUAL_BLK], &q, 1) < 0)
        return -1;
    return addFeature(pos, 'Q', f);
}

int RecordEncoder::addSub(int pos, unsigned char base, unsigned char ref, unsigned char q)
{
    if (is_acgt(base) || (base == 'N' && is_acgt(ref))) {
        // A reference base outside ACGTN is read as N: its row is ACGT.
        const bool known = is_acgt(ref) || ref == 'N';
        const int code = known ? fd->sub_matrix[ref & 31][base & 31] : fd->L2[base];
        cram_feature f{};
        f.X.code = code;
        stat(DS_BS, code);
        return addFeature(pos, 'X', f);
    }
    return addBase(pos, base, q);
}

// n bases (Ns without bases) and a NUL.
int RecordEncoder::appendRun(cram_block* to, const char* bases, int n, bool have)
{
    if (cram_block_grow(to, static_cast<size_t>(n) + 1) < 0)
        return -1;
    if (have)
        std::memcpy(to->data + to->byte, bases, n);
    else
        std::memset(to->data + to->byte, 'N', n);
    to->data[to->byte + n] = 0;
    to->byte += n + 1;
    to->uncomp_size = static_cast<int>(to->byte);
    return 0;
}

// Walks the CIGAR: features for every difference from the reference.
int RecordEncoder::walk(const char* seq, const unsigned char* qual)
{
    const int len = cr->len;
    const bool haveRef = c->ref && c->ref_id == cr->ref_id && !fd->no_ref;
    const bool v3 = major >= 3;
    const int ncig = ncigar;
    if (s->ncigar + ncig > s->cigar_alloc) {
        int n = s->cigar_alloc ? s->cigar_alloc : 1024;
        while (n < s->ncigar + ncig)
            n *= 2;
        void* p = std::realloc(s->cigar, static_cast<size_t>(n) * sizeof(uint32_t));
        if (!p)
            return -1;
        s->cigar = static_cast<uint32_t*>(p);
        s->cigar_alloc = n;
    }
    cr->cigar_index = s->ncigar;
    cr->cigar_count = ncig;
    if (ncig > 0) // a record without CIGAR may leave the slice's list unallocated
        std::memcpy(s->cigar + s->ncigar, cigar, 4 * static_cast<size_t>(ncig));
    s->ncigar += ncig;

    const char* ref = haveRef ? c->ref - c->ref_start : nullptr;  // by 1-based position
    int p = 0;                   // 0-based read position
    int r = cr->align_start;     // 1-based reference position
    for (int k = 0; k < ncig; ++k) {
        const uint32_t w = bam1_cigar_word(cigar, k);
        const int op = static_cast<int>(bam_cigar_op(w));
        const int n = static_cast<int>(bam_cigar_oplen(w));
        switch (op) {
        case BAM_CMATCH:
        case BAM_CEQUAL:
        case BAM_CDIFF: {
            if (len == 0) {
                p += n;
                r += n;
                break;
            }
            int j = 0;
            if (ref) {
                const int last = std::min(r + n - 1, c->ref_end);
                const int cmp = last >= r ? last - r + 1 : 0;
                if (cmp > len) {
                    std::fprintf(stderr, "CIGAR and query sequence are of different length\n");
                    fd->err |= CRAM_ERR_IO;
                    return -1;
                }
                // Eight bases at a time while they all match.
                const int whole = std::min(cmp, len - p);
                while (j + 8 <= whole && upper8(ref + r + j) == load8(seq + p + j))
                    j += 8;
                for (; j < cmp && p + j < len; ++j) {
                    const unsigned char rb = kUpper.u[static_cast<unsigned char>(ref[r + j])];
                    const unsigned char qb = static_cast<unsigned char>(seq[p + j]);
                    if (qb != rb && addSub(p + j + 1, qb, rb, qual[p + j]) < 0)
                        return -1;
                }
                for (; j < n && p + j < len; ++j)
                    if (addBase(p + j + 1, static_cast<unsigned char>(seq[p + j]), qual[p + j]) < 0)
                        return -1;
                p += j;
            } else if (v3) {
                cram_feature f{};
                f.b.seq_idx = cr->seq_offset + p;
                f.b.len = n;
                if (addFeature(p + 1, 'b', f) < 0)
                    return -1;
                p += n;
            } else {
                for (; j < n && p + j < len; ++j)
                    if (addBase(p + j + 1, static_cast<unsigned char>(seq[p + j]), qual[p + j]) < 0)
                        return -1;
                p += j;
            }
            r += n;
            break;
        }
        case BAM_CINS: {
            if (n == 1) {
                cram_feature f{};
                f.i.base = len ? static_cast<unsigned char>(seq[p]) : 'N';
                stat(DS_BA, f.i.base);
                if (addFeature(p + 1, 'i', f) < 0)
                    return -1;
            } else {
                cram_feature f{};
                f.I.len = n;
                f.I.seq_idx = cr->seq_offset + p;
                if (appendRun(s->work[BASE_BLK], seq + p, n, len > 0 && p + n <= len) < 0 ||
                    addFeature(p + 1, 'I', f) < 0)
                    return -1;
            }
            if (!ref && len)
                for (int j = 0; j < n && p + j < len; ++j)
                    if (addQual(p + j + 1, qual[p + j]) < 0)
                        return -1;
            p += n;
            break;
        }
        case BAM_CSOFT_CLIP: {
            cram_feature f{};
            f.I.len = n;
            f.I.seq_idx = cr->seq_offset + p;
            cram_block* to = s->work[major == 1 ? BASE_BLK : SOFT_BLK];
            if (appendRun(to, seq + p, n, len > 0 && p + n <= len) < 0 || addFeature(p + 1, 'S', f) < 0)
                return -1;
            if (!ref && !(cr->record_flags & 1))
                for (int j = 0; j < n; ++j)
                    if (addQual(p + j + 1, len && p + j < len ? qual[p + j] : 0xFF) < 0)
                        return -1;
            p += n;
            break;
        }
        case BAM_CDEL:
        case BAM_CREF_SKIP:
        case BAM_CHARD_CLIP:
        case BAM_CPAD: {
            // Length-only features: their code and series by operation.
            const int code = op == BAM_CDEL ? 'D' : op == BAM_CREF_SKIP ? 'N' : op == BAM_CHARD_CLIP ? 'H' : 'P';
            cram_feature f{};
            f.D.len = n;
            stat(op == BAM_CDEL ? DS_DL : op == BAM_CREF_SKIP ? DS_RS : op == BAM_CHARD_CLIP ? DS_HC : DS_PD, n);
            if (addFeature(p + 1, code, f) < 0)
                return -1;
            if (op == BAM_CDEL || op == BAM_CREF_SKIP)
                r += n;
            break;
        }
        default:
            break;
        }
    }
    walked = p;
    if (len > 0 && p != len) {
        std::fprintf(stderr, "CIGAR and query sequence are of different length\n");
        fd->err |= CRAM_ERR_IO;
        return -1;
    }
    cr->align_end = r - 1;
    if (c->ref_end > 0 && c->ref_id == cr->ref_id && cr->align_end > c->ref_end)
        cr->align_end = c->ref_end;
    stat(DS_FN, cr->feature_count);
    return 0;
}

void RecordEncoder::detach()
{
    const int flag = cr->flags;
    cr->mate_flags = (flag & BAM_FMREVERSE ? 1 : 0) | (flag & BAM_FMUNMAP ? 2 : 0);
    stat(DS_MF, cr->mate_flags);
    cr->mate_pos = b->core.mpos < 0 ? 0 : b->core.mpos + 1;
    stat(DS_NP, cr->mate_pos);
    cr->template_len = b->core.isize;
    stat(DS_TS, cr->template_len);
    cr->record_flags |= 2;
    stat(DS_CF, cr->record_flags);
    stat(DS_NS, cr->mate_ref_id);
}

void RecordEncoder::mates(int r, cram_pair_tables* pairs)
{
    const int flag = cr->flags;
    if (!(flag & BAM_FPAIRED)) {
        detach();
        return;
    }
    NameTable& table = pairs->table[flag & BAM_FSECONDARY ? 1 : 0];
    auto [it, fresh] = table.try_emplace(cr->name_offset, r);
    if (fresh) {
        detach();
        return;
    }
    const int pi = it->second;
    cram_record* p = &s->crecs[pi];
    const int left = std::min(cr->align_start, p->align_start);
    const int right = std::max(cr->align_end, p->align_end);
    const int64_t span = static_cast<int64_t>(right) - left + 1;
    const int64_t mine = cram_tlen_positive(cr->align_start, flag, p->align_start) ? span : -span;
    const int64_t theirs = cram_tlen_positive(p->align_start, p->flags, cr->align_start) ? span : -span;
    const int myMatePos = b->core.mpos < 0 ? 0 : b->core.mpos + 1;
    // The decoder rebuilds every mate field of both from each other: attach
    // only when that gives back what the records say.
    const int pflag = p->flags;
    const bool fits =
        (p->record_flags & 2) && p->mate_index < 0 &&
        static_cast<int64_t>(b->core.isize) == mine && myMatePos == p->align_start &&
        b->core.mtid == p->ref_id && p->mate_ref_id == cr->ref_id &&
        !!(flag & BAM_FMUNMAP) == !!(pflag & BAM_FUNMAP) &&
        !!(flag & BAM_FMREVERSE) == !!(pflag & BAM_FREVERSE) &&
        static_cast<int64_t>(p->template_len) == theirs && p->mate_pos == cr->align_start &&
        !!(pflag & BAM_FMUNMAP) == !!(flag & BAM_FUNMAP) &&
        !!(pflag & BAM_FMREVERSE) == !!(flag & BAM_FREVERSE) &&
        !((flag | pflag) & BAM_FSUPPLEMENTARY) &&
        // On equal starts readers differ on which segment counts as the
        // leftmost (the first in the file, or the first of the pair): only a
        // pair where both are the same reads back the same everywhere.
        (cr->align_start != p->align_start || ((pflag & BAM_FREAD1) && !(flag & BAM_FREAD1)));
    if (!fits) {
        detach();
        it->second = r;
        return;
    }
    cram_stats_del(c->stats[DS_NP], p->mate_pos);
    cram_stats_del(c->stats[DS_MF], p->mate_flags);
    cram_stats_del(c->stats[DS_TS], p->template_len);
    cram_stats_del(c->stats[DS_NS], p->mate_ref_id);
    stat(DS_CF, cr->record_flags);
    cram_stats_del(c->stats[DS_CF], p->record_flags);
    p->record_flags = (p->record_flags & ~2) | 4;
    stat(DS_CF, p->record_flags);
    p->mate_index = r - pi - 1;
    stat(DS_NF, p->mate_index);
    it->second = r;
}

int RecordEncoder::run(int r, cram_pair_tables* pairs)
{
    const bam1_core_t& core = b->core;
    cr->len = core.l_qseq;
    cr->tag_count = 0;
    cr->feature_index = s->nfeatures;
    cr->feature_count = 0;
    cr->mate_index = -1;
    cr->tn_index = 0;
    cr->name_len = 0;

    // The bases first: whether MD and NM are kept depends on them.
    cram_block* seqb = s->work[SEQS_BLK];
    if (cram_block_grow(seqb, static_cast<size_t>(cr->len) + 1) < 0)
        return -1;
    cr->seq_offset = static_cast<int32_t>(seqb->byte);
    char* seq = reinterpret_cast<char*>(seqb->data) + seqb->byte;
    bam1_unpack_seq(cr->len, bam1_seq(b), seq, 0);
    seq[cr->len] = 0;
    seqb->byte += cr->len;
    seqb->uncomp_size = static_cast<int>(seqb->byte);
    const char* rgName = nullptr;
    if (encodeAux(&rgName, seq) < 0)
        return -1;
    cr->read_group = -1;
    if (rgName) {
        const sam_hdr_rg* rg = sam_hdr_read_group(fd->header, rgName);
        cr->read_group = rg ? static_cast<int32_t>(rg - fd->header->rg.data()) : -1;
    }
    stat(DS_RG, cr->read_group);

    cr->ref_id = core.tid;
    stat(DS_RI, cr->ref_id);
    cr->flags = core.flag;
    // Bases without a CIGAR cannot be placed: such a record is stored as
    // unmapped. Without bases either it keeps its flags and mapping quality,
    // as samtools keeps them.
    if (core.n_cigar == 0 && core.l_qseq > 0)
        cr->flags |= BAM_FUNMAP;
    stat(DS_BF, fd->cram_flag_swap[cr->flags & 0xFFF]);
    cr->record_flags = fd->no_ref ? (major >= 3 ? 1 : 0) : 1;
    if (major >= 3 && cr->len == 0)
        cr->record_flags |= 9;
    c->num_bases += cr->len;

    cr->align_start = core.pos + 1;
    if (c->pos_sorted) {
        if (cr->align_start < s->last_apos) {
            c->pos_sorted = 0;
        } else {
            stat(DS_AP, cr->align_start - s->last_apos);
            s->last_apos = cr->align_start;
        }
    }
    if (cr->align_start > c->max_apos)
        c->max_apos = cr->align_start;

    cram_block* names = s->work[NAME_BLK];
    cr->name_offset = static_cast<int32_t>(names->byte);
    cr->name_len = core.l_qname;
    if (cram_block_append(names, bam1_qname(b), core.l_qname) < 0)
        return -1;
    // A name must end in its NUL for the name tables and the stop codec.
    if (core.l_qname == 0 || names->data[names->byte - 1] != 0) {
        if (cram_block_append(names, "", 1) < 0)
            return -1;
        cr->name_len = static_cast<int32_t>(names->byte) - cr->name_offset;
    }
    const unsigned char* qual = bam1_qual(b);
    cr->qual_offset = s->work[QUAL_BLK]->uncomp_size;

    if (cr->flags & BAM_FUNMAP) {
        cr->record_flags |= 1;
        cr->cigar_index = cr->cigar_count = 0;
        cr->align_end = cr->align_start;
        for (int i = 0; i < cr->len; ++i)
            stat(DS_BA, static_cast<unsigned char>(seq[i]));
        walked = cr->len;
    } else if (walk(seq, qual) < 0) {
        return -1;
    }

    if (cr->record_flags & 1) {
        cram_block* qb = s->work[QUAL_BLK];
        if (cr->len == 0) {
            cr->len = walked;
            if (cram_block_grow(qb, static_cast<size_t>(walked)) < 0)
                return -1;
            std::memset(qb->data + qb->byte, 0xFF, walked);
            qb->byte += walked;
            qb->uncomp_size = static_cast<int>(qb->byte);
        } else if (cram_block_append(qb, qual, cr->len) < 0) {
            return -1;
        }
    } else if (cr->len == 0) {
        cr->len = walked;
    }
    stat(DS_RL, cr->len);

    cr->mate_ref_id = core.mtid;
    mates(r, pairs);
    cr->mapq = core.mapq;
    stat(DS_MQ, cr->mapq);
    if (!(cr->flags & BAM_FUNMAP)) {
        if (c->first_base == 0 || cr->align_start < c->first_base)
            c->first_base = cr->align_start;
        if (cr->align_end > c->last_base)
            c->last_base = cr->align_end;
    }
    return 0;
}

}  // namespace

int process_one_read(cram_file* fd, cram_container* c, cram_slice* s, cram_record* cr,
                     const bam1_t* b, int r, cram_pair_tables* pairs)
{
    return RecordEncoder(fd, c, s, cr, b).run(r, pairs);
}
