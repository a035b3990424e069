/*
 * Works on BAM records held as one block of bytes per read: name, CIGAR, packed bases, qualities
 * and aux fields, one after another. It creates, copies, compares, edits, checks and prints such
 * records, and copies and compares headers. The parts are found from the lengths in the core, so
 * code that changes a length must also move the bytes behind it and correct data_len, and l_aux
 * for aux changes. Aux fields have no index and are found by walking from the first one. Growing a
 * record may move its block, which leaves earlier pointers into it stale.
 */
#include "readdata/bam_record.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/Exception.h"
#include "base/errmsg.h"
#include "readdata/binning.h"

namespace {

// Aux value classes for bam1_aux_compare, in their order: values of
// different classes order by class.
enum AuxClass : uint8_t { AUX_OTHER, AUX_INTEGER, AUX_FLOAT, AUX_DOUBLE, AUX_CHAR, AUX_TEXT };

// Letters not set here stay 0, which is AUX_OTHER; the array type B is one of them.
constexpr std::array<uint8_t, 128> makeAuxValueClass()
{
    std::array<uint8_t, 128> t{};
    for (char c : {'c', 'C', 's', 'S', 'i', 'I'})
        t[static_cast<uint8_t>(c)] = AUX_INTEGER;
    t['f'] = AUX_FLOAT;
    t['d'] = AUX_DOUBLE;
    t['A'] = AUX_CHAR;
    t['Z'] = AUX_TEXT;
    t['H'] = AUX_TEXT;
    return t;
}
constexpr std::array<uint8_t, 128> AuxValueClass = makeAuxValueClass();

// A type byte of 128 or more lies outside the table and counts as AUX_OTHER.
int auxClass(uint8_t type) { return type < 128 ? AuxValueClass[type] : int{AUX_OTHER}; }

// Letter -> 4-bit code, and letter -> code of its complement.
constexpr char kCompLetters[] = "=TGKCYSBAWRDMHVN";

// Maps a letter, in upper or lower case, to its place in a list of 16; bytes not in the list give
// 15, the code of N. In kCompLetters T stands at place 1, the code of A, so kPackComp gives 1 for
// both T and t.
constexpr std::array<uint8_t, 256> makePackTable(const char* letters)
{
    std::array<uint8_t, 256> t{};
    for (auto& v : t)
        v = 15;
    for (int i = 0; i < 16; ++i) {
        auto c = static_cast<uint8_t>(letters[i]);
        t[c] = static_cast<uint8_t>(i);
        if (c >= 'A' && c <= 'Z')
            t[c + ('a' - 'A')] = static_cast<uint8_t>(i);
    }
    return t;
}
constexpr std::array<uint8_t, 256> kPack = makePackTable(BAM_BASE_STR);
// kCompLetters[i] is the complement of BAM_BASE_STR[i], so indexing by the
// complement letters maps each letter to its complement's code.
constexpr std::array<uint8_t, 256> kPackComp = makePackTable(kCompLetters);

// Packed byte -> its two letters, first base first.
struct LetterPairs {
    char pair[256][2];
    constexpr LetterPairs() : pair()
    {
        // The high four bits hold the first base, so byte 0x12 gives A and then C.
        for (int b = 0; b < 256; ++b) {
            pair[b][0] = BAM_BASE_STR[b >> 4];
            pair[b][1] = BAM_BASE_STR[b & 15];
        }
    }
};
constexpr LetterPairs kLetterPairs;

// Both tables are indexed by bit number. Bits 12 to 15 have no letter and a null description, so
// code that prints descriptions has to pass over them.
constexpr char kFlagLetters[] = "pPuUrR12sqdS----bMn0CNz";
const char* const kFlagLegend[23] = {
    "paired", "Proper pair", "unmap", "mate Unmap", "reverse", "mate Reverse",
    "read1", "read2", "secondary", "QC failure", "dup", "Supplementary",
    nullptr, nullptr, nullptr, nullptr,
    "badmate", "Malformed-Ncigar", "nomapqual", "zeromapqual", "badCigar", "Ncigar", "zeroreflen",
};

// "No next op" past the last one of a CIGAR: no op code is this large.
constexpr uint32_t kNoOp = 0xff;

// True for M, I, D, N, = and X; clips, padding and B are left out.
bool isAlignedOp(uint32_t op)
{
    return op <= BAM_CREF_SKIP || op == BAM_CEQUAL || op == BAM_CDIFF;
}

// Size of an aux value of one element type; -1 for an unknown type.
int auxElemSize(uint8_t type)
{
    switch (type) {
    case 'A': case 'a': case 'c': case 'C':
        return 1;
    case 's': case 'S':
        return 2;
    case 'i': case 'I': case 'f': case 'F':
        return 4;
    case 'd': case 'D':
        return 8;
    default:
        return -1;
    }
}

// Bytes of the value that follows the type letter at s, bounded by end; -1
// when the value runs past end.
int64_t auxValueSize(const uint8_t* s, const uint8_t* end)
{
    const uint8_t* v = s + 1;
    const uint8_t type = *s;
    int size = auxElemSize(type);
    if (size > 0)
        return v + size <= end ? size : -1;
    switch (type) {
    case 'Z': case 'z': case 'H': case 'h': {
        // The length includes the NUL: the text AB takes 3 bytes.
        const void* nul = std::memchr(v, 0, static_cast<size_t>(end - v));
        return nul ? static_cast<const uint8_t*>(nul) - v + 1 : -1;
    }
    case 'B': case 'b': {
        // An array starts with its element type and a four-byte count, so ten elements of type s
        // take 5 + 20 = 25 bytes.
        if (end - v < 5)
            return -1;
        uint32_t n;
        std::memcpy(&n, v + 1, 4);
        int es = auxElemSize(v[0]);
        if (es == 8)  // not an array element type
            es = 0;
        // The product is taken in 64 bits because the count comes from the data and may be huge.
        // An unknown element type counts as zero bytes per element.
        int64_t total = 5 + static_cast<int64_t>(n) * std::max(es, 0);
        return total <= end - v ? total : -1;
    }
    default:
        // An unknown type counts as having no value bytes, so a walk goes on right behind its
        // letter.
        return 0;
    }
}

// Calls f(tag pointer, type pointer) for every whole field of [p, end) until f
// returns true; returns that field's tag pointer or null.
template <class F>
const uint8_t* auxWalk(const uint8_t* p, const uint8_t* end, F&& f)
{
    // A field needs two tag letters and a type letter, so a shorter rest ends the walk. A value
    // that runs past end also ends it, and f sees neither that field nor what follows.
    while (end - p >= 3) {
        int64_t vs = auxValueSize(p + 2, end);
        if (vs < 0)
            return nullptr;
        if (f(p, p + 2))
            return p;
        p += 3 + vs;
    }
    return nullptr;
}

const uint8_t* auxBegin(const bam1_t* b) { return bam1_aux(b); }
const uint8_t* auxEnd(const bam1_t* b) { return b->data + b->data_len; }

// Grows the block to hold need bytes, rounding to a power of two.
int growData(bam1_t* b, int64_t need)
{
    if (need <= b->m_data)
        return 0;
    if (need > INT32_MAX)
        return -1;
    // A need of 100 gives 128. Above 2^30 the next power of two no longer fits in int32_t, so the
    // exact need is taken instead.
    int64_t m = 1;
    while (m < need)
        m <<= 1;
    if (m > INT32_MAX)
        m = need;
    return bam1_resize_data(b, static_cast<size_t>(m)) ? 0 : -1;
}

template <class T>
int sign(T a, T b)
{
    // A plain difference could overflow for operands far apart; two comparisons cannot.
    return (a > b) - (a < b);
}

// Unsigned order of contig indexes: -1 after every contig.
int compareTid(int32_t a, int32_t b)
{
    auto ua = static_cast<uint32_t>(a), ub = static_cast<uint32_t>(b);
    return ua == ub ? 0 : (ua > ub ? 1 : -1);
}

template <class T>
T loadAs(const uint8_t* p)
{
    // Values in the block need not be aligned, so they are copied out rather than read through a
    // cast pointer.
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The first letter weighs more, so comparing these numbers orders tags alphabetically.
int tagValue(const uint8_t* p) { return p[0] << 8 | p[1]; }

// Bounded appender for the text dumps.
struct TextOut {
    char* buf;
    size_t size;
    size_t len = 0;

    void put(const char* s, size_t n)
    {
        // One byte stays reserved for the NUL that bam1_text() adds at the end. Text that does not
        // fit is cut, and a size of 0 or 1 takes none.
        if (len + 1 < size) {
            size_t k = std::min(n, size - 1 - len);
            std::memcpy(buf + len, s, k);
            len += k;
        }
    }
    void puts(const char* s) { put(s, std::strlen(s)); }
    void putc(char c) { put(&c, 1); }
    template <class... A>
    void printf(const char* fmt, A... a)
    {
        // One call adds at most 63 characters, so names of unknown length go through puts()
        // instead.
        char tmp[64];
        int n = std::snprintf(tmp, sizeof tmp, fmt, a...);
        // snprintf() returns the length it wanted, which may be more than tmp holds.
        if (n > 0)
            put(tmp, std::min(static_cast<size_t>(n), sizeof tmp - 1));
    }
    bool full() const { return len + 1 >= size; }
};

}  // namespace

bam1_t* bam1_init()
{
    // Zeroed memory is a valid empty record with no block, zero lengths and nothing borrowed. The
    // result is null when memory runs out.
    return static_cast<bam1_t*>(std::calloc(1, sizeof(bam1_t)));
}

void bam1_destroy(bam1_t* b)
{
    if (!b)
        return;
    bam1_free_data(b);
    std::free(b);
}

void bam1_free_data(bam1_t* b)
{
    // A borrowed block belongs to someone else and is just let go. data_len and l_aux keep their
    // old values, so the caller must set them before the record is read again.
    if (!b->borrowed)
        std::free(b->data);
    b->data = nullptr;
    b->m_data = 0;
    b->borrowed = false;
}

// Leaves the record with a block of its own of cap bytes. A borrowed block must not go to
// realloc(), so its bytes are copied, at most cap of them. On failure the record stays as it was.
bool bam1_resize_data(bam1_t* b, size_t cap)
{
    uint8_t* d;
    if (b->borrowed) {
        d = static_cast<uint8_t*>(std::malloc(std::max<size_t>(cap, 1)));
        if (d && b->data_len > 0)
            std::memcpy(d, b->data, std::min(cap, static_cast<size_t>(b->data_len)));
    } else {
        // At least one byte is requested, because a request for zero bytes may return null and
        // would look like a failure.
        d = static_cast<uint8_t*>(std::realloc(b->data, std::max<size_t>(cap, 1)));
    }
    if (!d)
        return false;
    b->data = d;
    b->m_data = static_cast<int32_t>(std::min<size_t>(cap, INT32_MAX));
    b->borrowed = false;
    return true;
}

// The first difference decides, in the order tested below. Negative contig indexes sort last, and
// forward reads come before reverse ones at the same position.
int bam1_compare(const bam1_t* a, const bam1_t* b, int ignoreTid, uint32_t mask)
{
    const bam1_core_t& x = a->core;
    const bam1_core_t& y = b->core;
    int r;
    if (!ignoreTid && (r = compareTid(x.tid, y.tid)))
        return r;
    if ((r = sign(x.pos, y.pos)))
        return r;
    int rx = x.flag & BAM_FREVERSE, ry = y.flag & BAM_FREVERSE;
    if (rx != ry)
        return rx ? 1 : -1;
    if ((r = std::strcmp(bam1_qname(a), bam1_qname(b))))
        return r;
    // Flag bits set in mask, or outside BAM_CMP_FLAG_BITS, do not take part. Strand was compared
    // above whatever the mask says.
    const uint32_t keep = ~mask & BAM_CMP_FLAG_BITS;
    if ((r = static_cast<int>(x.flag & keep) - static_cast<int>(y.flag & keep)))
        return r;
    if ((r = x.mapq - y.mapq))
        return r;
    if ((r = compareTid(x.mtid, y.mtid)))
        return r;
    if ((r = sign(x.mpos, y.mpos)))
        return r;
    if (!(mask & BAM_CMP_NO_ISIZE) && (r = sign(x.isize, y.isize)))
        return r;
    if (!(mask & BAM_CMP_NO_BIN))
        return x.bin - y.bin;
    return 0;
}

// Joins neighbouring M, = and X ops into one M and copies the others: 5=1X4=2I3M becomes 10M2I3M.
// out needs room for n_cigar ops, since none may be joined; the number written is returned.
int bam1_fold_cigar(const bam1_t* b, uint32_t* out)
{
    const uint32_t* cigar = bam1_cigar(b);
    int n = 0;
    bool inRun = false;
    for (int k = 0; k < b->core.n_cigar; ++k) {
        uint32_t w = bam1_cigar_word(cigar, k);
        uint32_t op = bam_cigar_op(w);
        if (op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF) {
            // inRun is true just when out[n - 1] is an M written here, so there is an entry to
            // extend.
            if (inRun) {
                out[n - 1] = bam_cigar_gen(bam_cigar_oplen(out[n - 1]) + bam_cigar_oplen(w), BAM_CMATCH);
                continue;
            }
            out[n++] = bam_cigar_gen(bam_cigar_oplen(w), BAM_CMATCH);
            inRun = true;
        } else {
            out[n++] = w;
            inRun = false;
        }
    }
    return n;
}

namespace {

void checkBIBD(const bam1_t* b, const uint8_t* s, const char* tag, bool first)
{
    // Other tags and missing fields pass unchecked. A BI or BD field has one character per base,
    // so l_qseq bytes must still follow the type letter at s.
    if (!s || (tag[0] != 'B' || (tag[1] != 'I' && tag[1] != 'D')))
        return;
    if (s + b->core.l_qseq + 1 > b->data + b->data_len) {
        // first affects the wording of the message and nothing else.
        if (first)
            throw RuntimeError(ERRMSG_FORMAT(
                "Corrupted aux data for tag %s in the first bam file, read name %s\n", tag,
                bam1_qname(b)));
        throw RuntimeError(ERRMSG_FORMAT(
            "Corrupted aux data for tag %s in the second bam file, read name %s\n", tag,
            bam1_qname(b)));
    }
}

// Removes one entry at most, matching bam1_aux_find(), which also stops at the first field with a
// tag.
void dropFirstTag(std::vector<const uint8_t*>& list, const char* tag)
{
    for (auto it = list.begin(); it != list.end(); ++it)
        if ((*it)[0] == static_cast<uint8_t>(tag[0]) && (*it)[1] == static_cast<uint8_t>(tag[1])) {
            list.erase(it);
            return;
        }
}

}  // namespace

// Compares in growing depth. Level 0 looks at the core, level 1 adds CIGAR, bases and qualities,
// levels 2 and 3 add the listed tags, and level 4 adds the tags that are not listed. Without a
// list, levels 2 and 3 compare the raw aux bytes, as levels above 4 do.
int bam1_compare_fields(const bam1_t* a, const bam1_t* b, int level,
                        const std::vector<std::string>* tags, int* coreResult, int ignoreTid,
                        uint32_t mask)
{
    int r = bam1_compare(a, b, ignoreTid, mask);
    // Lets the caller tell a difference in the core from one found deeper down.
    if (coreResult)
        *coreResult = r;
    if (level < 1 || r)
        return r;

    const bam1_core_t& x = a->core;
    const bam1_core_t& y = b->core;
    if (mask & BAM_CMP_FOLD_MATCHES) {
        // Scratch reused across calls: sorting calls this per comparison.
        thread_local std::vector<uint32_t> fa, fb;
        // The scratch grows but does not shrink, so it settles at the longest CIGAR a thread has
        // met.
        if (fa.size() < x.n_cigar)
            fa.resize(x.n_cigar);
        if (fb.size() < y.n_cigar)
            fb.resize(y.n_cigar);
        int na = bam1_fold_cigar(a, fa.data());
        int nb = bam1_fold_cigar(b, fb.data());
        if (na != nb)
            return na - nb;
        // The words are compared byte by byte, which gives a fixed order but, on a little-endian
        // machine, not an order by op length.
        for (int k = 0; k < na; ++k)
            if ((r = std::memcmp(&fa[k], &fb[k], 4)))
                return r;
        // Bases and qualities lie next to each other, so one memcmp() covers both. The CIGAR is
        // left out, because its original bytes may differ where the folded ops agree.
        int la = x.l_qseq + (x.l_qseq + 1) / 2, lb = y.l_qseq + (y.l_qseq + 1) / 2;
        if (la != lb)
            return la - lb;
        r = std::memcmp(bam1_seq(a), bam1_seq(b), static_cast<size_t>(la));
    } else {
        // CIGAR, bases and qualities form one stretch: 2 ops and 5 bases take 8 + 3 + 5 = 16
        // bytes. Unequal totals decide first, which keeps memcmp() inside both blocks.
        int la = 4 * x.n_cigar + (x.l_qseq + 1) / 2 + x.l_qseq;
        int lb = 4 * y.n_cigar + (y.l_qseq + 1) / 2 + y.l_qseq;
        if (la != lb)
            return la - lb;
        r = std::memcmp(bam1_cigar(a), bam1_cigar(b), static_cast<size_t>(la));
    }
    if (level < 2 || r)
        return r;

    if ((level == 2 || level == 3) && tags) {
        for (const std::string& tag : *tags) {
            if (tag.size() < 2)
                continue;
            const uint8_t* sa = bam1_aux_find(a, tag.c_str());
            const uint8_t* sb = bam1_aux_find(b, tag.c_str());
            checkBIBD(a, sa, tag.c_str(), true);
            checkBIBD(b, sb, tag.c_str(), false);
            // A tag missing from both records counts as equal; one missing from a single record
            // puts that record first.
            if ((r = bam1_aux_compare(sa, sb)))
                return r;
        }
        return 0;
    }
    if (level == 4) {
        thread_local std::vector<const uint8_t*> la, lb;
        bam1_aux_list(a, la);
        bam1_aux_list(b, lb);
        // The list works the other way round here: the named tags are left out and the rest are
        // compared.
        if (tags)
            for (const std::string& tag : *tags)
                if (tag.size() >= 2) {
                    dropFirstTag(la, tag.c_str());
                    dropFirstTag(lb, tag.c_str());
                }
        if (la.size() != lb.size())
            return static_cast<int>(la.size()) - static_cast<int>(lb.size());
        // Sorting by tag makes the order in which a record stores its fields irrelevant.
        std::sort(la.begin(), la.end(), bam1_aux_tag_less);
        std::sort(lb.begin(), lb.end(), bam1_aux_tag_less);
        for (size_t k = 0; k < la.size(); ++k) {
            if ((r = tagValue(la[k]) - tagValue(lb[k])))
                return r;
            if ((r = bam1_aux_compare(la[k] + 2, lb[k] + 2)))
                return r;
        }
        return 0;
    }
    // Raw bytes are compared, so the same fields stored in another order or integer width count as
    // different.
    if (a->l_aux != b->l_aux)
        return a->l_aux - b->l_aux;
    return std::memcmp(bam1_aux(a), bam1_aux(b), static_cast<size_t>(a->l_aux));
}

// Returns a pointer to the type letter, two bytes behind the tag, or null. That is the form
// bam1_aux_del(), bam1_aux_compare() and the bam1_aux2 functions take. It becomes stale when the
// block moves or bytes in front of it change.
uint8_t* bam1_aux_find(const bam1_t* b, const char tag[2])
{
    const uint8_t* p = auxWalk(auxBegin(b), auxEnd(b), [&](const uint8_t* t, const uint8_t*) {
        return t[0] == static_cast<uint8_t>(tag[0]) && t[1] == static_cast<uint8_t>(tag[1]);
    });
    return p ? const_cast<uint8_t*>(p + 2) : nullptr;
}

// Collects pointers to the tag letters, unlike bam1_aux_find(), which points at the type. They
// lead into the record's block and end with its next change.
void bam1_aux_list(const bam1_t* b, std::vector<const uint8_t*>& fields)
{
    fields.clear();
    auxWalk(auxBegin(b), auxEnd(b), [&](const uint8_t* t, const uint8_t*) {
        fields.push_back(t);
        return false;
    });
}

bool bam1_aux_tag_less(const uint8_t* a, const uint8_t* b) { return tagValue(a) < tagValue(b); }

int bam1_aux_compare(const uint8_t* fa, const uint8_t* fb)
{
    // A missing field sorts before a present one, and two missing fields are equal.
    if (!fa || !fb)
        return fa ? 1 : (fb ? -1 : 0);
    // All integer widths share a class, so a C field of 5 equals an i field of 5. Values of
    // different classes are ordered by class without being read.
    int ca = auxClass(*fa), cb = auxClass(*fb);
    if (ca != cb)
        return ca - cb;
    switch (ca) {
    case AUX_TEXT:
        return std::strcmp(reinterpret_cast<const char*>(fa + 1), reinterpret_cast<const char*>(fb + 1));
    case AUX_CHAR:
        return static_cast<int>(fa[1]) - static_cast<int>(fb[1]);
    case AUX_INTEGER:
        return sign(bam1_aux2i(fa), bam1_aux2i(fb));
    // Matching classes without a case above, such as floats and arrays, count as equal.
    default:
        return 0;
    }
}

int32_t bam1_aux2i(const uint8_t* s)
{
    if (!s)
        return 0;
    // A type that is not an integer gives 0, as a null pointer does, so the result alone does not
    // show whether a field was there.
    switch (*s) {
    case 'C':
        return s[1];
    case 'c':
        return static_cast<int8_t>(s[1]);
    case 'S':
        return loadAs<uint16_t>(s + 1);
    case 's':
        return loadAs<int16_t>(s + 1);
    case 'i':
    case 'I':
        return loadAs<int32_t>(s + 1);
    default:
        return 0;
    }
}

// The type must match exactly: a d field or an integer gives 0 here, just as an f field does in
// bam1_aux2d().
float bam1_aux2f(const uint8_t* s) { return s && *s == 'f' ? loadAs<float>(s + 1) : 0.0f; }

double bam1_aux2d(const uint8_t* s) { return s && *s == 'd' ? loadAs<double>(s + 1) : 0.0; }

char bam1_aux2A(const uint8_t* s) { return s && *s == 'A' ? static_cast<char>(s[1]) : 0; }

const char* bam1_aux2Z(const uint8_t* s)
{
    // The text is not copied; the pointer leads into the record's block and ends with it.
    return s && (*s == 'Z' || *s == 'H') ? reinterpret_cast<const char*>(s + 1) : nullptr;
}

// Adds a field at the end without looking for one with the same tag; bam1_aux_update() is the call
// that replaces. len counts the value bytes, with the NUL for text. value must not point into this
// record's block, because growing may move it. On -1 the record is unchanged.
int bam1_aux_append(bam1_t* b, const char tag[2], char type, int len, const void* value)
{
    if (len < 0 || growData(b, static_cast<int64_t>(b->data_len) + len + 3) < 0)
        return -1;
    uint8_t* p = b->data + b->data_len;
    p[0] = static_cast<uint8_t>(tag[0]);
    p[1] = static_cast<uint8_t>(tag[1]);
    p[2] = static_cast<uint8_t>(type);
    if (len)
        std::memcpy(p + 3, value, static_cast<size_t>(len));
    b->data_len += len + 3;
    b->l_aux += len + 3;
    return 0;
}

int bam1_aux_update(bam1_t* b, const char tag[2], char type, int len, const void* value)
{
    const uint8_t* found = bam1_aux_find(b, tag);
    if (!found)
        return bam1_aux_append(b, tag, type, len, value);
    if (len < 0)
        return -1;
    // Offsets, not pointers: growing may move the block.
    const int64_t off = found - b->data;
    // Not negative, since bam1_aux_find() returns fields that lie whole inside the block.
    const int64_t oldSize = auxValueSize(found, auxEnd(b));
    // Replacing a one-byte C value by a four-byte i value gives a delta of 3, so everything behind
    // the field moves up by three bytes. A shorter value gives a negative delta and moves it down.
    const int64_t delta = len - oldSize;
    const int64_t tailOff = off + 1 + oldSize;
    const int64_t tailLen = b->data_len - tailOff;
    if (growData(b, b->data_len + delta) < 0)
        return -1;
    uint8_t* d = b->data;
    // The tail moves before the value is written, as a longer value would overwrite its first
    // bytes. Old and new place may overlap, hence memmove().
    std::memmove(d + off + 1 + len, d + tailOff, static_cast<size_t>(tailLen));
    d[off] = static_cast<uint8_t>(type);
    if (len)
        std::memcpy(d + off + 1, value, static_cast<size_t>(len));
    b->data_len += static_cast<int32_t>(delta);
    b->l_aux += static_cast<int32_t>(delta);
    return 0;
}

// s is the type letter as bam1_aux_find() returns it, so the field starts two bytes earlier.
int bam1_aux_del(bam1_t* b, uint8_t* s)
{
    int64_t vs = auxValueSize(s, auxEnd(b));
    // A value that runs past the end is taken to fill the rest of the block, so all of that goes
    // with the field.
    if (vs < 0)
        vs = auxEnd(b) - (s + 1);
    uint8_t* field = s - 2;
    uint8_t* next = s + 1 + vs;
    const int64_t removed = next - field;
    std::memmove(field, next, static_cast<size_t>(b->data + b->data_len - next));
    b->data_len -= static_cast<int32_t>(removed);
    b->l_aux -= static_cast<int32_t>(removed);
    return 0;
}

void bam1_aux_remove(bam1_t* b, const char tag[2])
{
    // Removes the first field with the tag; a second one with the same tag would stay.
    if (uint8_t* s = bam1_aux_find(b, tag))
        bam1_aux_del(b, s);
}

void bam1_strip_pg(bam1_t* b)
{
    bam1_aux_remove(b, "PG");
}

// Cuts front characters from the start and back characters from the end of each BI and BD text.
// Without such a field it returns aux itself and leaves outSize unset. Otherwise it returns a new
// block that the caller frees and stores its size in outSize. Null means that memory ran out.
uint8_t* bam1_aux_trim_bibd(uint8_t* aux, int size, int* outSize, int front, int back)
{
    const uint8_t* end = aux + size;
    front = std::max(front, 0);
    back = std::max(back, 0);
    uint8_t* out = nullptr;
    size_t used = 0;
    const uint8_t* p = aux;
    while (end - p >= 3) {
        const int64_t vs = auxValueSize(p + 2, end);
        if (vs < 0)
            break;
        const size_t fieldLen = static_cast<size_t>(3 + vs);
        const uint8_t type = p[2];
        const bool bibd = p[0] == 'B' && (p[1] == 'I' || p[1] == 'D') && (type == 'Z' || type == 'H');
        // Nothing is copied until the first BI or BD field turns up; then all the fields before it
        // are copied in one go.
        if (!out) {
            if (!bibd) {
                p += fieldLen;
                continue;
            }
            // Trimming only shrinks, so the old size is enough.
            out = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size)));
            if (!out)
                return nullptr;
            used = static_cast<size_t>(p - aux);
            std::memcpy(out, aux, used);
        }
        if (bibd) {
            // The 4 bytes taken off are the two tag letters, the type and the NUL. A text of 10
            // characters has fieldLen 14; with front 2 and back 3 it keeps 5, from the third to
            // the seventh. If nothing is left, the field stays with an empty text.
            const int64_t textLen = static_cast<int64_t>(fieldLen) - 4;
            const int64_t keep = textLen - front - back;
            std::memcpy(out + used, p, 3);
            used += 3;
            if (keep > 0) {
                std::memcpy(out + used, p + 3 + front, static_cast<size_t>(keep));
                used += static_cast<size_t>(keep);
            }
            out[used++] = 0;
        } else {
            std::memcpy(out + used, p, fieldLen);
            used += fieldLen;
        }
        p += fieldLen;
    }
    if (!out)
        return aux;
    // A damaged tail is carried over as it is rather than dropped.
    std::memcpy(out + used, p, static_cast<size_t>(end - p));
    used += static_cast<size_t>(end - p);
    *outSize = static_cast<int>(used);
    return out;
}

// p points at the tag letters, as in the list from bam1_aux_list(). Integers of any width are
// printed with type i, and an array shows a dash in place of its elements. The result is the
// length that snprintf() wanted, which can exceed size.
int bam1_aux_format(char* buf, size_t size, const uint8_t* p)
{
    const uint8_t* s = p + 2;
    const int t0 = p[0], t1 = p[1], type = *s;
    switch (type) {
    case 'A':
        return std::snprintf(buf, size, "%c%c:%c:%c", t0, t1, type, s[1]);
    case 'B':
        return std::snprintf(buf, size, "%c%c:%c:-", t0, t1, type);
    case 'c': case 'C': case 's': case 'S': case 'i': case 'I':
        return std::snprintf(buf, size, "%c%c:i:%d", t0, t1, bam1_aux2i(s));
    case 'Z': case 'H':
        return std::snprintf(buf, size, "%c%c:%c:%s", t0, t1, type, reinterpret_cast<const char*>(s + 1));
    case 'd':
        return std::snprintf(buf, size, "%c%c:%c:%lf", t0, t1, type, bam1_aux2d(s));
    case 'f':
        return std::snprintf(buf, size, "%c%c:%c:%f", t0, t1, type, static_cast<double>(bam1_aux2f(s)));
    default:
        if (size)
            buf[0] = 0;
        return 0;
    }
}

// Writes the same text as bam1_aux_format() without a size, so buf must have room for the whole
// field and its NUL. An unknown type leaves buf untouched.
int bam1_aux_sprint(char* buf, const uint8_t* p)
{
    const uint8_t* s = p + 2;
    const int t0 = p[0], t1 = p[1], type = *s;
    switch (type) {
    case 'A':
        return std::sprintf(buf, "%c%c:%c:%c", t0, t1, type, s[1]);
    case 'B':
        return std::sprintf(buf, "%c%c:%c:-", t0, t1, type);
    case 'c': case 'C': case 's': case 'S': case 'i': case 'I':
        return std::sprintf(buf, "%c%c:i:%d", t0, t1, bam1_aux2i(s));
    case 'Z': case 'H':
        return std::sprintf(buf, "%c%c:%c:%s", t0, t1, type, reinterpret_cast<const char*>(s + 1));
    case 'd':
        return std::sprintf(buf, "%c%c:%c:%lf", t0, t1, type, bam1_aux2d(s));
    case 'f':
        return std::sprintf(buf, "%c%c:%c:%f", t0, t1, type, static_cast<double>(bam1_aux2f(s)));
    default:
        return 0;
    }
}

// Returns the 0-based position just past the last reference base. The cigar argument may differ
// from the record's own, but it must have n_cigar ops.
int32_t bam1_ref_end(const bam1_t* b, const uint32_t* cigar)
{
    const int n = b->core.n_cigar;
    int64_t end = b->core.pos;
    // Without a B op (nearly always) the end is the position plus the
    // reference bases.
    int i = 0;
    for (; i < n; ++i) {
        const uint32_t w = bam1_cigar_word(cigar, i);
        if (bam_cigar_op(w) == BAM_CBACK)
            break;
        if (bam_cigar_type(bam_cigar_op(w)) & 2)
            end += bam_cigar_oplen(w);
    }
    if (i == n)
        return static_cast<int32_t>(std::clamp<int64_t>(end, INT32_MIN, INT32_MAX));
    // Starts over from the position, because the second loop walks the whole CIGAR again, this
    // time with its B ops.
    end = b->core.pos;
    // Prefix sums of query and reference lengths, and the last query op at or
    // before each op, made at the first B op that walks back: one walk per B
    // op would cost n * n steps on a CIGAR of many B ops.
    thread_local std::vector<int64_t> qsum, rsum;
    thread_local std::vector<int32_t> lastQuery;
    bool prefixed = false;
    for (int k = 0; k < n; ++k) {
        const uint32_t w = bam1_cigar_word(cigar, k);
        const uint32_t op = bam_cigar_op(w), len = bam_cigar_oplen(w);
        if (op != BAM_CBACK) {
            if (bam_cigar_type(op) & 2)
                end += len;
            continue;
        }
        // With no op behind it, a B op in last place moves nothing, so the end stays where it is.
        if (k == n - 1)
            break;
        if (k == 0) {
            end = b->core.pos;
            continue;
        }
        if (!prefixed) {
            qsum.resize(static_cast<size_t>(n) + 1);
            rsum.resize(static_cast<size_t>(n) + 1);
            lastQuery.resize(static_cast<size_t>(n));
            qsum[0] = rsum[0] = 0;
            // For 5M2D3M this gives qsum 0, 5, 5, 8, rsum 0, 5, 7, 10 and lastQuery 0, 0, 2. Entry
            // l of a sum covers the ops before l.
            for (int l = 0; l < n; ++l) {
                const uint32_t w2 = bam1_cigar_word(cigar, l);
                const uint32_t t = bam_cigar_type(bam_cigar_op(w2)), len2 = bam_cigar_oplen(w2);
                qsum[l + 1] = qsum[l] + ((t & 1) ? len2 : 0);
                rsum[l + 1] = rsum[l] + ((t & 2) ? len2 : 0);
                lastQuery[l] = (t & 1) ? l : (l ? lastQuery[l - 1] : -1);
            }
            prefixed = true;
        }
        // Walking back from op k-1, the walk stops at the first query op l
        // whose bases and those after it up to k reach len:
        // qsum[k] - qsum[l] >= len. That sum only grows as l falls, so the
        // stop is the last query op at or before the last such l.
        const int64_t target = qsum[k] - static_cast<int64_t>(len);
        int32_t l = -1;
        // A negative target means that the B op goes back over more bases than came before it; l
        // stays -1 and the end returns to the position.
        if (target >= 0) {
            auto at = std::upper_bound(qsum.begin(), qsum.begin() + k, target);
            l = lastQuery[static_cast<size_t>(at - qsum.begin()) - 1];
        }
        if (l < 0) {
            // Passed the first op without stopping.
            end = b->core.pos;
            continue;
        }
        const uint32_t t = bam_cigar_type(bam_cigar_op(bam1_cigar_word(cigar, l)));
        // For 4B after 5M2D3M, k is 3 and target is 8 - 4 = 4, which leads to l = 0. The ops
        // behind l cover 10 - 5 = 5 reference bases, and 4 - (8 - 5) = 1 more comes out of the 5M.
        // So the end moves back by 6: three matched, two deleted and one matched base.
        int64_t v = rsum[k] - rsum[l + 1];
        if (t & 2)
            v += static_cast<int64_t>(len) - (qsum[k] - qsum[l + 1]);
        end -= v;
    }
    // A position near the largest one plus long operations would wrap round.
    return static_cast<int32_t>(std::clamp<int64_t>(end, INT32_MIN, INT32_MAX));
}

// In an op's type, the bit of value 1 means that it uses read bases and the bit of value 2 that it
// uses reference bases. So 5S10M2D3I counts 18 here and 12 in bam1_cigar_rlen().
int32_t bam1_cigar_qlen(const bam1_t* b, const uint32_t* cigar)
{
    int64_t l = 0;
    for (int k = 0; k < b->core.n_cigar; ++k) {
        const uint32_t w = bam1_cigar_word(cigar, k);
        if (bam_cigar_type(bam_cigar_op(w)) & 1)
            l += bam_cigar_oplen(w);
    }
    return static_cast<int32_t>(l);
}

int32_t bam1_cigar_rlen(const bam1_t* b, const uint32_t* cigar)
{
    int64_t l = 0;
    for (int k = 0; k < b->core.n_cigar; ++k) {
        const uint32_t w = bam1_cigar_word(cigar, k);
        if (bam_cigar_type(bam_cigar_op(w)) & 2)
            l += bam_cigar_oplen(w);
    }
    return static_cast<int32_t>(l);
}

int bam1_check_cigar(const bam1_t* b, const uint32_t* cigar) { return bam1_check_cigar_n(b, cigar, b->core.n_cigar); }

// The SAM format keeps a CIGAR of more than 65535 ops in a CG tag and puts two ops in its place, a
// soft clip of the whole read and a skip over its reference span. This returns the ops in the tag
// and their count, or null when the record does not have that shape. The pointer leads into the
// record's block.
const uint32_t* bam1_cg_cigar(const bam1_t* b, int32_t* n)
{
    const bam1_core_t& c = b->core;
    if (c.n_cigar != 2 || c.l_qseq <= 0)
        return nullptr;
    const uint32_t* own = bam1_cigar(b);
    const uint32_t w0 = bam1_cigar_word(own, 0), w1 = bam1_cigar_word(own, 1);
    if (bam_cigar_op(w0) != BAM_CSOFT_CLIP || bam_cigar_oplen(w0) != static_cast<uint32_t>(c.l_qseq) ||
        bam_cigar_op(w1) != BAM_CREF_SKIP)
        return nullptr;
    const uint8_t* t = bam1_aux_find(b, "CG");
    if (!t || t[0] != 'B' || (t[1] != 'I' && t[1] != 'i'))
        return nullptr;
    uint32_t count;
    // bam1_aux_find() has checked that the whole array lies inside the block, so count can be
    // relied on for the loop below.
    std::memcpy(&count, t + 2, 4);
    if (count == 0 || count > static_cast<uint32_t>(INT32_MAX))
        return nullptr;
    const uint32_t* ops = reinterpret_cast<const uint32_t*>(t + 6);
    int64_t qlen = 0, rlen = 0;
    for (uint32_t k = 0; k < count; ++k) {
        const uint32_t w = bam1_cigar_word(ops, static_cast<int>(k));
        const uint32_t type = bam_cigar_type(bam_cigar_op(w));
        qlen += (type & 1) ? bam_cigar_oplen(w) : 0;
        rlen += (type & 2) ? bam_cigar_oplen(w) : 0;
    }
    if (qlen != c.l_qseq || rlen != bam_cigar_oplen(w1))
        return nullptr;
    *n = static_cast<int32_t>(count);
    return ops;
}

void bam1_cg_stand_in(uint32_t len, uint32_t span, uint32_t out[2])
{
    out[0] = bam_cigar_gen(len, BAM_CSOFT_CLIP);
    out[1] = bam_cigar_gen(span, BAM_CREF_SKIP);
}

// Writes 8 + 4 * n bytes, the header CG, B and I, the count and the ops, and returns the position
// behind them. The caller provides the room. The numbers are stored in the host's byte order.
uint8_t* bam1_put_cg_tag(uint8_t* p, const uint32_t* ops, uint32_t n)
{
    std::memcpy(p, "CGBI", 4);
    std::memcpy(p + 4, &n, 4);
    std::memcpy(p + 8, ops, 4 * static_cast<size_t>(n));
    return p + 8 + 4 * static_cast<size_t>(n);
}

// Returns a combination of BAM_CHECK bits, 0 when no rule is broken. The ops are passed in because
// those of a CG tag can outnumber what n_cigar holds.
int bam1_check_cigar_n(const bam1_t* b, const uint32_t* cigar, int32_t n)
{
    // An empty CIGAR covers no reference, and it matches the read length only if there are no
    // bases.
    if (n == 0)
        return BAM_CHECK_MALFORMED | BAM_CHECK_NO_REFLEN |
               (b->core.l_qseq != 0 ? BAM_CHECK_QLEN : 0);
    if (n == 1) {
        // Most reads align whole: one M, = or X block has nothing to break.
        const uint32_t w = bam1_cigar_word(cigar, 0);
        if (bam_cigar_type(bam_cigar_op(w)) == 3 && bam_cigar_oplen(w) > 0)
            return bam_cigar_oplen(w) == static_cast<uint32_t>(b->core.l_qseq) ? 0 : BAM_CHECK_QLEN;
    }
    auto opAt = [&](int k) { return bam_cigar_op(bam1_cigar_word(cigar, k)); };
    int bits = 0;
    int64_t qlen = 0, rlen = 0;
    bool anyAligned = false;
    for (int i = 0; i < n; ++i) {
        const uint32_t w = bam1_cigar_word(cigar, i);
        const uint32_t o = bam_cigar_op(w), len = bam_cigar_oplen(w);
        const uint32_t t = bam_cigar_type(o);
        if (t & 1)
            qlen += len;
        if (t & 2)
            rlen += len;
        if (isAlignedOp(o))
            anyAligned = true;
        if (len == 0)
            bits |= BAM_CHECK_MALFORMED;
        // A skip is reported by its own bit and is spared the neighbour rules below, though it
        // still counts as aligned and as reference length.
        if (o == BAM_CREF_SKIP) {
            bits |= BAM_CHECK_REF_SKIP;
            continue;
        }
        // Codes above B are unknown. They are reported through the query length bit, even if the
        // lengths happen to agree.
        if (o > BAM_CBACK) {
            bits |= BAM_CHECK_QLEN;
            continue;
        }
        const bool last = i == n - 1;
        // The first op has no left neighbour and gets its own rules: a deletion may not open the
        // CIGAR, and padding may do so only in front of an aligned op. Clips and an insertion may
        // come first.
        if (i == 0) {
            if (o == BAM_CDEL)
                bits |= BAM_CHECK_MALFORMED;
            else if (o == BAM_CPAD && !(n > 1 && isAlignedOp(opAt(1))))
                bits |= BAM_CHECK_MALFORMED;
            continue;
        }
        const uint32_t prev = opAt(i - 1);
        const uint32_t next = last ? kNoOp : opAt(i + 1);
        const bool prevClip = prev == BAM_CSOFT_CLIP || prev == BAM_CHARD_CLIP;
        const bool nextClip = next == BAM_CSOFT_CLIP || next == BAM_CHARD_CLIP;
        const bool prevIndel = prev == BAM_CINS || prev == BAM_CDEL;
        switch (o) {
        case BAM_CDEL:
            // 5M2I1D5M breaks this rule, because the deletion follows an insertion directly; a
            // deletion next to a clip or at the end breaks it too.
            if (prevClip || last || nextClip || prevIndel)
                bits |= BAM_CHECK_MALFORMED;
            break;
        case BAM_CPAD:
            if (last || !isAlignedOp(prev) || !isAlignedOp(next))
                bits |= BAM_CHECK_MALFORMED;
            break;
        case BAM_CINS:
            if (prevIndel)
                bits |= BAM_CHECK_MALFORMED;
            break;
        case BAM_CSOFT_CLIP:
            // Soft clips belong at the ends, with at most a hard clip outside them: 3H5S10M passes
            // and 5M3S5M does not.
            if (!(prev == BAM_CHARD_CLIP || last || next == BAM_CHARD_CLIP))
                bits |= BAM_CHECK_MALFORMED;
            break;
        case BAM_CHARD_CLIP:
            // A first hard clip was dealt with above, so any other has to be the last op.
            if (!last)
                bits |= BAM_CHECK_MALFORMED;
            break;
        default:
            break;
        }
    }
    if (qlen != b->core.l_qseq)
        bits |= BAM_CHECK_QLEN;
    // Insertions count as aligned here, so 10I passes this test and is caught by the reference
    // length below.
    if (!anyAligned)
        bits |= BAM_CHECK_MALFORMED;
    if (rlen == 0)
        bits |= BAM_CHECK_NO_REFLEN;
    return bits;
}

int32_t bam1_calc_end(const bam1_t* b)
{
    // A read without a CIGAR counts as covering one base.
    if (b->core.n_cigar)
        return bam1_ref_end(b, bam1_cigar(b));
    // A position read from a file may be the largest one.
    return b->core.pos == INT32_MAX ? INT32_MAX : b->core.pos + 1;
}

uint8_t bam1_read_marks(const bam1_t* b)
{
    const bam1_core_t& c = b->core;
    uint8_t m = 0;
    // Mates on different contigs, as long as the read is paired and its mate is mapped.
    if ((c.flag & BAM_FPAIRED) && !(c.flag & BAM_FMUNMAP) && c.tid != c.mtid)
        m |= BAM_MARK_BADMATE;
    const bool mapped = !(c.flag & BAM_FUNMAP);
    int32_t cgOps = 0;
    const uint32_t* cg = mapped ? bam1_cg_cigar(b, &cgOps) : nullptr;
    const int cig = !mapped ? 0 : cg ? bam1_check_cigar_n(b, cg, cgOps) : bam1_check_cigar(b, bam1_cigar(b));
    // A read without bases gets this mark whether it is mapped or not. A length mismatch counts
    // only if there are ops at all.
    if ((mapped && c.pos < 0) || c.l_qseq == 0 || (c.n_cigar > 0 && (cig & BAM_CHECK_QLEN)))
        m |= BAM_MARK_MALFORMED;
    if (c.mapq == 255)
        m |= BAM_MARK_NOMAPQ;
    if (c.mapq == 0)
        m |= BAM_MARK_ZEROMAPQ;
    if (cig & BAM_CHECK_MALFORMED)
        m |= BAM_MARK_BADCIGAR;
    if (cig & BAM_CHECK_REF_SKIP)
        m |= BAM_MARK_NCIGAR;
    if (cig & BAM_CHECK_NO_REFLEN)
        m |= BAM_MARK_ZEROREFLEN;
    return m;
}

int32_t bam1_calc_isize(int32_t tid, uint32_t flag, int32_t pos, int32_t end, int32_t mtid,
                        uint32_t mflag, int32_t mpos, int32_t mend)
{
    if (tid != mtid || (flag & BAM_FUNMAP) || (mflag & BAM_FUNMAP))
        return 0;
    // The distance runs between the two 5' ends, which is the start of a forward read and the last
    // base of a reverse one. A read at 100 whose reverse mate ends at 300 gives 299 - 100 + 1 =
    // 200, and the same call for the mate gives -200. Equal ends give 0. 64 bits keep the
    // difference from overflowing.
    const int64_t s = (flag & BAM_FREVERSE) ? static_cast<int64_t>(end) - 1 : pos;
    const int64_t m = (mflag & BAM_FREVERSE) ? static_cast<int64_t>(mend) - 1 : mpos;
    if (m > s)
        return static_cast<int32_t>(m - s + 1);
    if (m < s)
        return static_cast<int32_t>(m - s - 1);
    return 0;
}

// The sign is seen from a; swapping the arguments flips it.
int32_t bam1_calc_tlen(const bam1_t* a, const bam1_t* b)
{
    return bam1_calc_isize(a->core.tid, a->core.flag, a->core.pos, bam1_calc_end(a), b->core.tid,
                           b->core.flag, b->core.pos, bam1_calc_end(b));
}

void bam1_sync_mate_flags(uint16_t* fa, uint16_t* fb)
{
    auto setBit = [](uint16_t* f, uint16_t bit, bool on) {
        *f = static_cast<uint16_t>(on ? (*f | bit) : (*f & ~bit));
    };
    // Each read's own bits are the authority and the mate bits in the other record follow them.
    // The ! turns both tests into 0 or 1, since the two flags are different bits and could not be
    // compared directly.
    if (!(*fa & BAM_FUNMAP) != !(*fb & BAM_FMUNMAP))
        setBit(fb, BAM_FMUNMAP, *fa & BAM_FUNMAP);
    if (!(*fb & BAM_FUNMAP) != !(*fa & BAM_FMUNMAP))
        setBit(fa, BAM_FMUNMAP, *fb & BAM_FUNMAP);
    if (!(*fa & BAM_FREVERSE) != !(*fb & BAM_FMREVERSE))
        setBit(fb, BAM_FMREVERSE, *fa & BAM_FREVERSE);
    if (!(*fb & BAM_FREVERSE) != !(*fa & BAM_FMREVERSE))
        setBit(fa, BAM_FMREVERSE, *fb & BAM_FREVERSE);
}

char bam_complement_base(char c)
{
    // The result is an upper-case letter, and a character that is no base code gives N.
    return BAM_BASE_STR[kPackComp[static_cast<unsigned char>(c)]];
}

// Writes l_qseq letters and no NUL, so a caller that wants a string has to add one.
void bam1_unpack_seq(int l_qseq, const uint8_t* packed, char* out, int reverse)
{
    if (!reverse) {
        // Two letters a byte.
        int i = 0;
        for (; i + 1 < l_qseq; i += 2)
            std::memcpy(out + i, kLetterPairs.pair[packed[i >> 1]], 2);
        // An odd last base sits in the high four bits of its byte.
        if (i < l_qseq)
            out[i] = kLetterPairs.pair[packed[i >> 1]][0];
    } else {
        // Bases come out back to front as their complements: AC becomes GT.
        for (int i = 0; i < l_qseq; ++i)
            out[l_qseq - 1 - i] = kCompLetters[bam1_seqi(packed, i)];
    }
}

void bam1_pack_seq(int l_qseq, uint8_t* out, const char* letters, int reverse)
{
    const std::array<uint8_t, 256>& table = reverse ? kPackComp : kPack;
    // When reversing, base i is taken from the far end: of 5 letters, i = 0 reads letter 4. The
    // cast keeps a negative char from indexing in front of the table.
    auto letter = [&](int i) {
        return static_cast<uint8_t>(letters[reverse ? l_qseq - 1 - i : i]);
    };
    int i = 0;
    for (; i + 1 < l_qseq; i += 2)
        out[i >> 1] = static_cast<uint8_t>(table[letter(i)] << 4 | table[letter(i + 1)]);
    // The unused low four bits become 0, so equal sequences have equal bytes for memcmp().
    if (i < l_qseq)
        out[i >> 1] = static_cast<uint8_t>(table[letter(i)] << 4);
}

// Fills the whole record from separate parts; l_name excludes the NUL, seq holds letters and not
// packed codes. The source pointers must not lead into this record's own block, which is
// overwritten. On -1 the record's fields and contents are as before.
int bam1_set(bam1_t* b, const char* name, int l_name, uint16_t flag, int32_t tid, int32_t pos,
             int32_t end, uint8_t mapq, int n_cigar, const uint32_t* cigar, int32_t mtid,
             int32_t mpos, int32_t isize, int l_qseq, const char* seq, const uint8_t* qual,
             int l_aux, const uint8_t* aux)
{
    // The name length (with NUL) and op count are stored in 8 and 16 bits.
    if (l_name < 0 || l_name > 254 || n_cigar < 0 || n_cigar > 0xffff || l_qseq < 0 || l_aux < 0)
        return -1;
    // A name of 3 characters, one op, 5 bases and no aux data need 4 + 4 + 5 + 3 = 16 bytes.
    const int64_t needed = static_cast<int64_t>(l_name) + 1 + 4LL * n_cigar + l_qseq +
                           (static_cast<int64_t>(l_qseq) + 1) / 2 + l_aux;
    if (growData(b, needed) < 0)
        return -1;
    bam1_core_t& c = b->core;
    b->data_len = static_cast<int32_t>(needed);
    b->l_aux = l_aux;
    c.tid = tid;
    c.pos = pos;
    c.mapq = mapq;
    c.flag = flag;
    c.n_cigar = static_cast<uint16_t>(n_cigar);
    c.l_qseq = l_qseq;
    c.mtid = mtid;
    c.mpos = mpos;
    c.isize = isize;
    c.l_qname = static_cast<uint8_t>(l_name + 1);
    // The bin comes from the end passed in, which is not checked against the CIGAR.
    c.bin = bam_reg2bin(pos, end);

    uint8_t* p = b->data;
    std::memcpy(p, name, static_cast<size_t>(l_name));
    p[l_name] = 0;
    p += l_name + 1;
    if (n_cigar)
        std::memcpy(p, cigar, 4 * static_cast<size_t>(n_cigar));
    p += 4 * n_cigar;
    bam1_pack_seq(l_qseq, p, seq, 0);
    p += (l_qseq + 1) / 2;
    // In BAM, quality bytes of 0xff mean that the read has no qualities.
    if (qual)
        std::memcpy(p, qual, static_cast<size_t>(l_qseq));
    else
        std::memset(p, 0xff, static_cast<size_t>(l_qseq));
    p += l_qseq;
    if (l_aux)
        std::memcpy(p, aux, static_cast<size_t>(l_aux));
    return 0;
}

bam1_t* bam1_dup(const bam1_t* b)
{
    bam1_t* d = bam1_init();
    if (!d)
        return nullptr;
    // The copy has a block of exactly data_len bytes and owns it, even when the source borrows its
    // own. end starts at 0, whereas bam1_copy() carries it over.
    d->core = b->core;
    d->l_aux = b->l_aux;
    d->data_len = b->data_len;
    d->m_data = b->data_len;
    d->end = 0;
    if (b->data_len > 0) {
        d->data = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(b->data_len)));
        if (!d->data) {
            std::free(d);
            return nullptr;
        }
        std::memcpy(d->data, b->data, static_cast<size_t>(b->data_len));
    }
    return d;
}

bam1_t* bam1_copy(bam1_t* dst, const bam1_t* src)
{
    // Copying a record onto itself would hand memcpy() overlapping ranges.
    if (dst == src)
        return dst;
    // dst keeps its block when that is large enough, so one record can be refilled many times. If
    // growing fails, dst stays as it was.
    if (growData(dst, src->data_len) < 0)
        return nullptr;
    dst->core = src->core;
    dst->l_aux = src->l_aux;
    dst->data_len = src->data_len;
    dst->end = src->end;
    if (src->data_len > 0)
        std::memcpy(dst->data, src->data, static_cast<size_t>(src->data_len));
    return dst;
}

namespace {

void setSeqi(uint8_t* seq, int i, int code)
{
    // Even bases have shift 4 and odd ones shift 0; the other half of the byte is kept.
    const int shift = (~i & 1) << 2;
    seq[i >> 1] = static_cast<uint8_t>((seq[i >> 1] & ~(0xf << shift)) | code << shift);
}

}  // namespace

// Rewrites a mapped record so that its CIGAR has no B ops and bases read twice become one. i
// counts the old bases read and j the new ones kept, both in the same arrays. It returns 0 when
// done or when there was nothing to do. If the ops cannot be resolved or memory runs out, it marks
// the read unmapped and returns -1.
int bam1_remove_back_ops(bam1_t* b)
{
    bam1_core_t& c = b->core;
    if (c.flag & BAM_FUNMAP)
        return 0;
    const int n = c.n_cigar;
    bool anyBack = false;
    for (int k = 0; k < n; ++k)
        anyBack |= bam_cigar_op(bam1_cigar_word(bam1_cigar(b), k)) == BAM_CBACK;
    if (!anyBack)
        return 0;
    if (bam_cigar_op(bam1_cigar_word(bam1_cigar(b), 0)) == BAM_CBACK) {
        c.flag |= BAM_FUNMAP;
        return -1;
    }
    // Growing may move the block, so the pointers into it are taken afterwards. data_len stays the
    // same while the spare room is in use.
    if (growData(b, b->data_len + 4LL * (n + 1)) < 0) {
        c.flag |= BAM_FUNMAP;
        return -1;
    }
    // The new CIGAR is built in the spare room behind the block.
    const uint32_t* cigar = bam1_cigar(b);
    uint8_t* scratch = b->data + b->data_len;
    auto getNew = [&](int k) { return bam1_cigar_word(reinterpret_cast<uint32_t*>(scratch), k); };
    auto setNew = [&](int k, uint32_t w) { std::memcpy(scratch + 4 * k, &w, 4); };
    uint8_t* seq = bam1_seq(b);
    uint8_t* qual = bam1_qual(b);
    // Merging may change the first quality, so the mark for missing qualities is remembered and
    // put back after the loop.
    const bool noQual = c.l_qseq > 0 && qual[0] == 0xff;

    int64_t i = 0, j = 0, endJ = -1;
    int l = 0;
    for (int k = 0; k < n; ++k) {
        const uint32_t w = bam1_cigar_word(cigar, k);
        const uint32_t op = bam_cigar_op(w), len = bam_cigar_oplen(w);
        if (op == BAM_CBACK) {
            if (k == n - 1)
                break;
            // Going back further than the j bases kept so far is not possible.
            if (len > j) {
                c.flag |= BAM_FUNMAP;
                return -1;
            }
            int64_t u = 0;
            // Goes back through the new ops and shortens the one in which len bases are reached.
            // In 5M3B4M the 5M becomes 2M, j falls from 5 to 2 and endJ is 5. The 4M then merges
            // with bases 2 to 4 and adds base 5, which leaves 6M.
            for (int m = l - 1; m >= 0; --m) {
                const uint32_t w2 = getNew(m);
                const uint32_t len2 = bam_cigar_oplen(w2);
                if (!(bam_cigar_type(bam_cigar_op(w2)) & 1))
                    continue;
                if (u + len2 >= len) {
                    const auto left = static_cast<uint32_t>(len2 - (len - u));
                    setNew(m, bam_cigar_gen(left, bam_cigar_op(w2)));
                    // Ops behind m are dropped, and m as well if nothing of it is left.
                    l = left == 0 ? m : m + 1;
                    break;
                }
                u += len2;
            }
            endJ = j;
            j -= len;
            continue;
        }
        setNew(l++, w);
        if (!(bam_cigar_type(op) & 1))
            continue;
        // While i equals j, no B op has taken effect and the bases are already in place.
        if (i != j) {
            // j is at most i, so copying upwards does not overwrite a base that is still to be
            // read.
            for (int64_t t = 0; t < len; ++t) {
                const int si = static_cast<int>(i + t), dj = static_cast<int>(j + t);
                const int bi = bam1_seqi(seq, si);
                const uint8_t qi = qual[si];
                if (dj < endJ) {
                    // Overlap of two passes over the same bases.
                    const int bj = bam1_seqi(seq, dj);
                    const uint8_t qj = qual[dj];
                    // Where both passes agree, the higher quality stays. Where they differ, the
                    // better base wins with the difference: 30 against 20 leaves 10.
                    if (bi == bj) {
                        qual[dj] = std::max(qi, qj);
                    } else if (qi > qj) {
                        setSeqi(seq, dj, bi);
                        qual[dj] = static_cast<uint8_t>(qi - qj);
                    } else {
                        qual[dj] = static_cast<uint8_t>(qj - qi);
                    }
                } else {
                    setSeqi(seq, dj, bi);
                    qual[dj] = qi;
                }
            }
        }
        i += len;
        j += len;
    }
    if (noQual)
        qual[0] = 0xff;

    // Merge neighbours with equal codes, drop empty ops.
    int nn = 0;
    for (int k = 0; k < l; ++k) {
        const uint32_t w = getNew(k);
        if (bam_cigar_oplen(w) == 0)
            continue;
        if (nn > 0 && bam_cigar_op(getNew(nn - 1)) == bam_cigar_op(w))
            setNew(nn - 1, bam_cigar_gen(bam_cigar_oplen(getNew(nn - 1)) + bam_cigar_oplen(w),
                                         bam_cigar_op(w)));
        else
            setNew(nn++, w);
    }

    const int jj = static_cast<int>(j);
    // Clears the spare half of the last base byte.
    if (jj & 1)
        setSeqi(seq, jj, 0);
    // The parts are closed up in block order. Each one goes to the same or a lower address, as the
    // new CIGAR and read are no longer than the old, so none is overwritten before it moves.
    uint8_t* dst = b->data + c.l_qname;
    std::memcpy(dst, scratch, 4 * static_cast<size_t>(nn));
    dst += 4 * nn;
    std::memmove(dst, seq, static_cast<size_t>((jj + 1) / 2));
    dst += (jj + 1) / 2;
    std::memmove(dst, qual, static_cast<size_t>(jj));
    dst += jj;
    std::memmove(dst, bam1_aux(b), static_cast<size_t>(b->l_aux));
    dst += b->l_aux;
    // The lengths change after the last move, because the parts are located from the old ones.
    c.n_cigar = static_cast<uint16_t>(nn);
    c.l_qseq = jj;
    b->data_len = static_cast<int32_t>(dst - b->data);
    return 0;
}

// Reverses the bytes of CIGAR words and of aux values wider than one byte; name, bases and
// qualities need no change. b supplies the lengths and must already be in host order. isHost says
// whether data is in host order on entry. A field that runs past the end stops the work, and the
// rest is left as it is.
void bam1_swap_data(const bam1_t* b, int data_len, uint8_t* data, int isHost)
{
    auto swapInPlace = [](uint8_t* p, int n) { std::reverse(p, p + n); };
    uint8_t* end = data + data_len;
    uint8_t* p = data + b->core.l_qname;
    for (int k = 0; k < b->core.n_cigar && end - p >= 4; ++k, p += 4)
        swapInPlace(p, 4);
    p += (b->core.l_qseq + 1) / 2 + b->core.l_qseq;
    while (p < end && end - p >= 3) {
        uint8_t* s = p + 2;
        const uint8_t type = *s;
        int es = auxElemSize(type);
        if (es > 0) {
            if (end - (s + 1) < es)
                return;
            if (es > 1)
                swapInPlace(s + 1, es);
            p = s + 1 + es;
        } else if (type == 'B') {
            if (end - (s + 1) < 5)
                return;
            uint32_t n;
            // The count has to be read while it is in host order, which is before the swap or
            // after it depending on isHost.
            if (isHost)
                std::memcpy(&n, s + 2, 4);
            swapInPlace(s + 2, 4);
            if (!isHost)
                std::memcpy(&n, s + 2, 4);
            int sub = auxElemSize(s[1]);
            if (sub == 8)
                sub = 0;
            sub = std::max(sub, 0);
            uint8_t* v = s + 6;
            if (static_cast<int64_t>(n) * sub > end - v)
                return;
            if (sub > 1)
                for (uint32_t e = 0; e < n; ++e)
                    swapInPlace(v + static_cast<size_t>(e) * sub, sub);
            p = v + static_cast<size_t>(n) * sub;
        } else {
            // Texts and unknown types hold nothing to reverse and are just stepped over.
            int64_t vs = auxValueSize(s, end);
            if (vs < 0)
                return;
            p = s + 1 + vs;
        }
    }
}

// Writes the highest bit first: 0x63 gives -----1R---Pp. buf needs 13 bytes, or 24 when a bit
// above 15 is set.
void bam1_flag2str(uint32_t flag, char* buf)
{
    const int top = flag < 0x10000 ? 11 : 22;
    int k = 0;
    for (int bit = top; bit >= 0; --bit)
        buf[k++] = (flag >> bit & 1) ? kFlagLetters[bit] : '-';
    buf[k] = 0;
}

void bam1_flag_legend(int extended)
{
    std::fputs("-------------------------\n", stderr);
    std::fputs("abbr\tflag\tdescr\n", stderr);
    const int top = extended ? 22 : 11;
    for (int bit = 0; bit <= top; ++bit) {
        // These bits have a null description, which must not reach the %s below.
        if (bit >= 12 && bit <= 15)
            continue;
        std::fprintf(stderr, "%c\t0x%x\t%s\n", kFlagLetters[bit], 1u << bit, kFlagLegend[bit]);
    }
}

const char* bam1_tid_name(const char* const* names, int count, int tid)
{
    if (tid < 0)
        return "*";
    return tid < count ? names[tid] : "INVALID_TID";
}

void bam1_text_legend(char* buf, int long_)
{
    std::strcpy(buf, long_ ? "#qname flag tid pos qual cigar mtid mpos isize bases quals"
                           : "#tid pos end flag qname qual mtid mpos isize");
}

// Level 0 and below gives a short form, level 1 a line in SAM column order, and level 2 adds the
// aux fields. Text that does not fit is cut. The length written is returned, and the text ends in
// NUL unless size is 0.
int bam1_text(const bam1_t* b, char* buf, size_t size, int level, const char* const* names,
              int count)
{
    const bam1_core_t& c = b->core;
    const int32_t e = bam1_calc_end(b);
    const char* rname = bam1_tid_name(names, count, c.tid);
    const char* qname = bam1_qname(b);
    TextOut out{buf, size};
    if (level <= 0) {
        out.puts(rname);
        // 1-based positions in 64 bits: the largest 0-based one has no
        // 32-bit successor.
        out.printf(" %u %u %d ", static_cast<unsigned>(int64_t(c.pos) + 1),
                   static_cast<unsigned>(int64_t(e) + 1),
                   static_cast<int>(c.flag));
        out.puts(qname);
        out.printf(" %d ", static_cast<int>(c.mapq));
        out.puts(bam1_tid_name(names, count, c.mtid));
        out.printf(" %lld %d", static_cast<long long>(c.mpos) + 1, c.isize);
    } else {
        out.puts(qname);
        out.printf("\t%d\t", static_cast<int>(c.flag));
        out.puts(rname);
        out.printf("\t%lld\t%d\t", static_cast<long long>(c.pos) + 1, static_cast<int>(c.mapq));
        // Above 2048 bases, dots replace the CIGAR, the bases and the qualities.
        const bool tooLong = c.l_qseq > 2048;
        if (tooLong) {
            out.puts("...");
        } else if (c.n_cigar == 0) {
            out.putc('*');
        } else {
            const uint32_t* cigar = bam1_cigar(b);
            for (int k = 0; k < c.n_cigar && !out.full(); ++k) {
                const uint32_t w = bam1_cigar_word(cigar, k);
                out.printf("%u%c", bam_cigar_oplen(w), bam_cigar_opchr(bam_cigar_op(w)));
            }
        }
        out.putc('\t');
        if (c.mtid == c.tid)
            out.putc('=');
        else
            out.puts(bam1_tid_name(names, count, c.mtid));
        out.printf("\t%lld\t%d\t", static_cast<long long>(c.mpos) + 1, c.isize);
        if (tooLong) {
            out.puts("...\t...");
        } else {
            const uint8_t* seq = bam1_seq(b);
            for (int i = 0; i < c.l_qseq && !out.full(); ++i)
                out.putc(BAM_BASE_STR[bam1_seqi(seq, i)]);
            out.putc('\t');
            const uint8_t* qual = bam1_qual(b);
            // Adding 33 turns a quality into its printable SAM character.
            for (int i = 0; i < c.l_qseq && !out.full(); ++i)
                out.putc(static_cast<char>(qual[i] + 33));
        }
        if (level >= 2) {
            thread_local std::vector<const uint8_t*> fields;
            bam1_aux_list(b, fields);
            for (const uint8_t* f : fields) {
                if (out.full())
                    break;
                out.putc('\t');
                // Formats straight into the rest of the buffer. The returned length may be more
                // than what fitted, so len is capped at size - 1.
                const int n = bam1_aux_format(out.buf + out.len, out.size - out.len, f);
                if (n > 0)
                    out.len = std::min(out.len + static_cast<size_t>(n), out.size - 1);
            }
            // A stored bin is shown only if it differs from the one computed from position and
            // end.
            const uint16_t bin = bam_reg2bin(c.pos, e);
            if (bin != c.bin)
                out.printf("\tbin=%u(!)", static_cast<unsigned>(c.bin));
        }
    }
    if (size)
        buf[out.len] = 0;
    return static_cast<int>(out.len);
}

bam_hdr_t* bam_hdr_dup(const bam_hdr_t* h)
{
    if (!h)
        return nullptr;
    auto* d = static_cast<bam_hdr_t*>(std::calloc(1, sizeof(bam_hdr_t)));
    if (!d)
        return nullptr;
    bool ok = true;
    const int n = std::max(h->n_targets, 0);
    // Set before the names are filled in, so that bam_hdr_destroy() can free a half-built copy;
    // names not yet copied are null from calloc().
    d->n_targets = n;
    if (h->target_name) {
        // At least one element, because calloc() may return null for none and that would count as
        // a failure.
        const size_t m = static_cast<size_t>(std::max(n, 1));
        d->target_name = static_cast<char**>(std::calloc(m, sizeof(char*)));
        d->target_len = static_cast<uint32_t*>(std::calloc(m, sizeof(uint32_t)));
        ok = d->target_name && d->target_len;
        for (int i = 0; ok && i < n; ++i) {
            d->target_name[i] = strdup(h->target_name[i]);
            ok = d->target_name[i] != nullptr;
            d->target_len[i] = h->target_len[i];
        }
    }
    d->l_text = h->l_text;
    if (ok) {
        d->text = static_cast<char*>(std::malloc(static_cast<size_t>(h->l_text) + 1));
        ok = d->text != nullptr;
        if (ok) {
            if (h->l_text)
                std::memcpy(d->text, h->text, h->l_text);
            d->text[h->l_text] = 0;
        }
    }
    if (!ok) {
        bam_hdr_destroy(d);
        std::free(d);
        return nullptr;
    }
    return d;
}

// Frees what the header points to but not the struct itself, which stays with the caller. The
// fields are cleared, so a second call does no harm.
void bam_hdr_destroy(bam_hdr_t* h)
{
    if (!h)
        return;
    if (h->target_name)
        for (int i = 0; i < h->n_targets; ++i)
            std::free(h->target_name[i]);
    std::free(h->target_name);
    std::free(h->target_len);
    std::free(h->text);
    h->target_name = nullptr;
    h->target_len = nullptr;
    h->text = nullptr;
    h->n_targets = 0;
    h->l_text = 0;
}

// Compares the contig lists and ignores the header text. A header without a list comes first, then
// fewer contigs; after that the first contig that differs decides, by length and then by name.
int bam_hdr_compare(const bam_hdr_t* a, const bam_hdr_t* b)
{
    if (!a->target_name || !b->target_name)
        return (a->target_name ? 1 : 0) - (b->target_name ? 1 : 0);
    if (a->n_targets != b->n_targets)
        return a->n_targets - b->n_targets;
    for (int i = 0; i < a->n_targets; ++i) {
        if (a->target_len[i] != b->target_len[i])
            return a->target_len[i] < b->target_len[i] ? -1 : 1;
        if (int r = std::strcmp(a->target_name[i], b->target_name[i]))
            return r;
    }
    return 0;
}

uint16_t bam_reg2bin(int64_t beg, int64_t end)
{
    // The record's field is 16 bits wide.
    return static_cast<uint16_t>(reg2bin(beg, end, kIndexMinShift, kIndexLevels));
}
