/*
 * Turns packed BAM records into reads with plain fields and back again, and answers questions
 * about which read bases lie over a reference window. init copies the numeric fields and points
 * name, CIGAR and qualities into the record's buffer, so the view holds just as long as that
 * buffer does. The block walk (initBlockIter, then nextBlock until it returns false) and
 * getAlignment both start from seekCigar, which remembers its last point in the read. BAMRead
 * keeps the record in one buffer that also takes the decoded bases, filled in when bases() is
 * first called. An in-place edit of that record has to be followed by recordEdited before the view
 * is used again.
 */
#include "readdata/Read.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/Assert.h"
#include "base/Exception.h"
#include "base/errmsg.h"
#include "readdata/BamHeader.h"

namespace {

uint32_t opKind(uint32_t op)
{
    switch (op) {
    case BAM_CMATCH:
    case BAM_CEQUAL:
    case BAM_CDIFF:
        return BLOCK_ALIGNED;
    case BAM_CINS:
        return BLOCK_INSERTION;
    case BAM_CDEL:
        return BLOCK_DELETION;
    case BAM_CSOFT_CLIP:
        return BLOCK_SOFTCLIP;
    case BAM_CHARD_CLIP:
        return 0;
    default:
        return BLOCK_OTHER;
    }
}

// The kind of the operation after a block: here H counts as BLOCK_OTHER.
uint32_t nextOpKind(uint32_t op)
{
    // nextKind 0 is kept for the end of the CIGAR, so a following H needs a value of its own.
    // prevKind has no such rule: after an H it is 0, as at the start.
    const uint32_t k = opKind(op);
    return k ? k : BLOCK_OTHER;
}

// A zero-length span bins as one base (also at the largest position).
uint16_t reg2bin(int64_t beg, int64_t end)
{
    return bam_reg2bin(beg, end <= beg ? beg + 1 : end);
}

// Makes out's buffer hold n bytes: kept when big enough, else replaced by
// one of exactly n bytes.
void reserveData(bam1_t* out, int32_t n)
{
    // The old bytes are not carried over to a new buffer; both toBam methods write the whole
    // record after this call.
    if (out->m_data >= n && out->data)
        return;
    bam1_free_data(out);
    out->data = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(std::max(n, 1))));
    if (!out->data)
        throw RuntimeError(ERRMSG_FORMAT("Out of memory\n"));
    out->m_data = n;
}

// Length of the contig that local contig t of input k is merged into; -1
// when the header cannot tell.
int64_t mergedContigLength(const BamHeader* h, int k, int32_t t)
{
    if (k < 0 || static_cast<size_t>(k) >= h->localNames.size())
        return -1;
    const std::vector<const char*>& names = h->localNames[k];
    if (t < 0 || static_cast<size_t>(t) >= names.size())
        return -1;
    // Most inputs list the merged contigs in the same order.
    const std::vector<int32_t>& g2l = h->globalToLocal[k];
    int32_t m = -1;
    // g2l[t] == t says that merged contig t is this input's contig t, which answers the question
    // without a lookup by name.
    if (static_cast<size_t>(t) < g2l.size() && g2l[t] == t)
        m = t;
    else
        m = h->getContigIndex(names[t]);
    if (m < 0 || static_cast<size_t>(m) >= h->contigs.size())
        return -1;
    // Going through uint32_t keeps the result from being negative, so -1 can only mean unknown.
    return static_cast<uint32_t>(h->contigs[m].length);
}

const char* mergedContigName(const ReadGroup* rg, int32_t tid)
{
    if (!rg || !rg->header || tid < 0)
        return nullptr;
    const std::vector<Contig>& contigs = rg->header->contigs;
    return static_cast<size_t>(tid) < contigs.size() ? contigs[tid].name : nullptr;
}

} // namespace

Read::~Read() {}

const char* Read::bases()
{
    return bases_;
}

const uint8_t* Read::quals()
{
    return quals_;
}

const char* Read::insQuals()
{
    return nullptr;
}

const char* Read::delQuals()
{
    return nullptr;
}

void Read::init(bam1_t* rec)
{
    const bam1_core_t& c = rec->core;
    tid = c.tid;
    pos = static_cast<uint32_t>(c.pos);
    mtid = c.mtid;
    mpos = static_cast<uint32_t>(c.mpos);
    isize = c.isize;
    mapq = c.mapq;
    flag = c.flag;
    len = c.l_qseq;
    n_cigar = c.n_cigar;
    // A nonzero rec->end is taken as the end worked out earlier. Otherwise it comes from the
    // CIGAR, and a read without operations covers one base: pos 100 gives end 101.
    if (rec->end)
        end = static_cast<uint32_t>(rec->end);
    else if (!c.n_cigar)
        end = pos + 1;
    else
        end = static_cast<uint32_t>(bam1_ref_end(rec, bam1_cigar(rec)));
    name = reinterpret_cast<const char*>(rec->data);
    pointCigar(rec);
    // The record's own operation count is needed here, not the member n_cigar, which pointCigar
    // may have just set to the longer count of the CG tag. With l_qname 8, 2 operations and len 5
    // the qualities start at 8 + 8 + 3 = 19, as bases are packed two to a byte.
    quals_ = rec->data + c.l_qname + 4 * c.n_cigar + (len + 1) / 2;
    bases_ = nullptr;
}

void Read::pointCigar(const bam1_t* rec)
{
    // The stand-in CIGAR of a read with more operations than the record
    // holds spans the same bases: the end stays.
    int32_t n = 0;
    if (const uint32_t* ops = bam1_cg_cigar(rec, &n)) {
        // Both ways out go through setCigar, which also clears the walk hint: a point kept from
        // other operations would give wrong offsets.
        setCigar(reinterpret_cast<cigar_word_t*>(const_cast<uint32_t*>(ops)), n);
        return;
    }
    setCigar(reinterpret_cast<cigar_word_t*>(rec->data + rec->core.l_qname), rec->core.n_cigar);
}

namespace {

// Widths of the fields of walkHint_, from the low bits up. A stored point has an index of at least
// 1, so a zero word can stand for no hint.
constexpr int kHintIndexBits = 20, kHintRefBits = 22, kHintQueryBits = 22;
static_assert(kHintIndexBits + kHintRefBits + kHintQueryBits == 64);

constexpr uint64_t lowBits(int n)
{
    return (uint64_t{1} << n) - 1;
}

} // namespace

// Passes operations that end before beg. For a read at pos 1000 with 50M10D50M and beg 1070, 50M
// ends at 1050 and 10D at 1060, so the result is operation 2 at reference 1060 and read offset 50.
// In the CIGAR types, bit 1 means the operation uses read bases and bit 2 that it uses reference
// bases.
Read::CigarPoint Read::seekCigar(uint32_t beg) const
{
    const uint32_t n = static_cast<uint32_t>(std::max(n_cigar, 0));
    // Relaxed order is enough because the word is complete in itself. Whichever thread's point is
    // read, it is a correct place to start and changes just the length of the walk.
    std::atomic_ref<uint64_t> hint(walkHint_);
    const uint64_t h = hint.load(std::memory_order_relaxed);
    const uint32_t k = static_cast<uint32_t>(h & lowBits(kHintIndexBits));
    const uint32_t ref = static_cast<uint32_t>((h >> kHintIndexBits) & lowBits(kHintRefBits));
    CigarPoint p{0, pos, 0};
    // A point at or past beg is no use: walk from the first operation.
    if (k != 0 && k < n && ref < beg - pos && pos < beg)
        p = CigarPoint{k, pos + ref, static_cast<uint32_t>(h >> (kHintIndexBits + kHintRefBits))};
    const uint32_t from = p.index;
    // Only whole operations ending before beg, with no wrap of the
    // position, are passed: a block walk would pass them all the same.
    while (p.index + 1 < n) {
        const uint32_t w = cigar[p.index];
        const uint32_t type = bam_cigar_type(bam_cigar_op(w)), len = bam_cigar_oplen(w);
        const uint32_t rend = p.ref + ((type & 2) ? len : 0);
        // An operation that ends exactly at beg must stay: an insertion placed at beg also has
        // rend == beg, and the block walk reports it.
        if (rend < p.ref || rend >= beg)
            break;
        const uint32_t qend = p.query + ((type & 1) ? len : 0);
        if (qend < p.query)
            break;
        p = CigarPoint{p.index + 1, rend, qend};
    }
    // A value too wide for its field would spill into the next one, so such a point is not kept.
    // The caller still gets the right result, and the next walk starts from an older hint or from
    // the first operation.
    if (p.index != from && p.index <= lowBits(kHintIndexBits) && p.ref - pos <= lowBits(kHintRefBits) &&
        p.query <= lowBits(kHintQueryBits))
        hint.store(uint64_t{p.index} | uint64_t{p.ref - pos} << kHintIndexBits |
                       uint64_t{p.query} << (kHintIndexBits + kHintRefBits),
                   std::memory_order_relaxed);
    return p;
}

void Read::toBam(bam1_t* out)
{
    const size_t l_name = std::strlen(name);
    // More operations than the record counts: the BAM stand-in
    // "<len>S<span>N" and the operations in a CG:B,I tag.
    const bool standIn = n_cigar > 0xffff;
    const int32_t stored = standIn ? 2 : n_cigar;
    const int64_t cgBytes = standIn ? bam1_cg_tag_bytes(n_cigar) : 0;
    // Both are stored in narrow fields of the record.
    if (l_name > 254 || n_cigar < 0 || len < 0 ||
        (standIn && (len == 0 || len > 0xfffffff || end <= pos || end - pos > 0xfffffff)))
        throw RuntimeError(ERRMSG_FORMAT("Read %s cannot be stored as a BAM record\n", name));
    bam1_core_t& c = out->core;
    c.tid = tid;
    c.pos = static_cast<int32_t>(pos);
    c.mtid = mtid;
    c.mpos = static_cast<int32_t>(mpos);
    c.isize = isize;
    c.mapq = mapq;
    c.flag = flag;
    c.l_qseq = len;
    c.n_cigar = static_cast<uint16_t>(stored);
    c.bin = reg2bin(static_cast<int32_t>(pos), static_cast<int32_t>(end));
    // The count includes the NUL, so a name of 254 letters gives 255, the most the byte can hold.
    c.l_qname = static_cast<uint8_t>(l_name + 1);
    out->l_aux = static_cast<int32_t>(cgBytes);
    // Summed in 64 bits so that the limit test below sees the true size. A 7-letter name, 3
    // operations and len 101 need 8 + 12 + 51 + 101 = 172 bytes.
    const int64_t need = static_cast<int64_t>(c.l_qname) + 4LL * stored + (len + 1LL) / 2 + len + cgBytes;
    if (need > INT32_MAX)
        throw RuntimeError(ERRMSG_FORMAT("Read %s cannot be stored as a BAM record\n", name));
    out->data_len = static_cast<int32_t>(need);
    reserveData(out, out->data_len);

    uint8_t* p = out->data;
    std::memcpy(p, name, l_name + 1);
    p += c.l_qname;
    // The operations are copied bytewise because p follows the name and may be unaligned. A read
    // of len 150000 that spans 140000 reference bases gets 150000S140000N.
    if (standIn) {
        uint32_t ops[2];
        bam1_cg_stand_in(static_cast<uint32_t>(len), end - pos, ops);
        std::memcpy(p, ops, sizeof ops);
    } else if (n_cigar) {
        std::memcpy(p, cigar, 4 * static_cast<size_t>(n_cigar));
    }
    p += 4 * stored;
    if (const char* b = bases())
        bam1_pack_seq(len, p, b, 0);
    else
        std::memset(p, 0xff, static_cast<size_t>(len + 1) / 2); // all N
    p += (len + 1) / 2;
    // Bytes of 0xff are BAM's mark for qualities that are absent.
    if (const uint8_t* q = quals())
        std::memcpy(p, q, static_cast<size_t>(len));
    else
        std::memset(p, 0xff, static_cast<size_t>(len));
    if (standIn)
        bam1_put_cg_tag(p + len, cigar, static_cast<uint32_t>(n_cigar));
    // Kept in the record so that init need not work the end out again.
    out->end = static_cast<int32_t>(end);
}

void Read::initBlockIter(const Read* r, BlockIter* it, uint32_t beg, uint32_t end, uint32_t kinds)
{
    *it = BlockIter{};
    it->wbeg = std::max(beg, r->pos);
    it->wend = std::min(end, r->end);
    it->rend = r->pos;
    it->qend = 0;
    it->index = 0;
    it->kind = 0;
    it->kinds = kinds;
    // The operations before the window would all be passed over; with an
    // empty one the walk may stop before them.
    if (it->wbeg <= it->wend && it->wbeg > r->pos) {
        const CigarPoint p = r->seekCigar(it->wbeg);
        if (p.index > 0) {
            it->index = p.index;
            it->rend = p.ref;
            it->qend = p.query;
            // nextBlock takes prevKind from kind, so after a jump kind must be that of the
            // operation just before the new start.
            it->kind = opKind(bam_cigar_op(r->cigar[p.index - 1]));
        }
    }
}

// Each call moves the cursors over one or more operations and leaves the next wanted block in it,
// cut to the window. For pos 100, 10M5I10M and window [105, 112) with all kinds wanted, the blocks
// are reference 105-110 with read 5-10, the insertion at 110 with read 10-15, and reference
// 110-112 with read 15-17.
bool Read::nextBlock(const Read* r, BlockIter* it)
{
    const uint32_t n = static_cast<uint32_t>(std::max(r->n_cigar, 0));
    while (it->index < n) {
        // With rend equal to wend the walk goes on, so an insertion right at the window's end is
        // still reported.
        if (it->rend > it->wend)
            return false;
        const uint32_t w = r->cigar[it->index];
        const uint32_t op = bam_cigar_op(w), oplen = bam_cigar_oplen(w);
        it->prevKind = it->kind;
        it->nextKind = 0;
        it->rbeg = it->rend;
        it->qbeg = it->qend;
        it->op = static_cast<uint32_t>(bam_cigar_opchr(op));
        it->index += 1;
        const uint32_t type = bam_cigar_type(op);
        if (type & 1)
            it->qend += oplen;
        if (type & 2)
            it->rend += oplen;
        it->kind = opKind(op);

        const bool refBlock = it->rend != it->rbeg;
        // A reference block that ends at wbeg has no base in the window and is passed over, while
        // an insertion placed at wbeg is reported.
        if (!(it->kind & it->kinds) || it->rend < it->wbeg || (refBlock && it->rend <= it->wbeg))
            continue;

        // The block starts before the window: 50M from 80 with wbeg 100 loses 20 bases on both
        // reference and read. prevKind becomes the block's own kind, since the same operation goes
        // on to the left of the cut.
        if (it->rbeg < it->wbeg) {
            if (type & 1)
                it->qbeg += it->wbeg - it->rbeg;
            it->rbeg = it->wbeg;
            it->prevKind = it->kind;
        }
        if (it->rend > it->wend) {
            if (type & 1)
                it->qend -= it->rend - it->wend;
            it->rend = it->wend;
            it->nextKind = it->kind;
            // rend and qend are also the cursors, and cutting them has taken them off the end of
            // the operation. The walk therefore has to stop here.
            it->index = n;
        } else if (it->index < n) {
            it->nextKind = nextOpKind(bam_cigar_op(r->cigar[it->index]));
        }
        // An operation that starts right at wend is cut down to nothing, and that ends the walk.
        return it->rend > it->rbeg || it->qend > it->qbeg;
    }
    return false;
}

// Neighbouring windows share no read bases. For pos 100 and 10M5I10M, [105, 110) gives read [5,
// 15), insertion included, and [110, 112) gives [15, 17).
bool Read::getAlignment(uint32_t beg, uint32_t end, int32_t& qbeg, int32_t& qend) const
{
    if (pos >= end || beg >= this->end)
        return false;
    const int n = n_cigar;
    uint32_t rpos = pos;
    int64_t q = 0;
    int k = 0;
    if (beg > pos) {
        const CigarPoint p = seekCigar(beg);
        k = static_cast<int>(p.index);
        rpos = p.ref;
        q = p.query;
    }
    // Up to the operation holding beg; clips and insertions before it are out.
    for (; k < n; ++k) {
        const uint32_t w = cigar[k];
        const uint32_t type = bam_cigar_type(bam_cigar_op(w)), oplen = bam_cigar_oplen(w);
        if (type & 2) {
            if (rpos + oplen > beg)
                break;
            rpos += oplen;
            if (type & 1)
                q += oplen;
        } else if (type & 1) {
            q += oplen;
        }
    }
    // skip is the part of the first operation that lies before beg. Inside a deletion it moves no
    // read offset, so qbeg is then the first read base after the deletion.
    uint32_t skip = 0;
    if (k < n && beg > rpos) {
        skip = beg - rpos;
        if (bam_cigar_type(bam_cigar_op(cigar[k])) & 1)
            q += skip;
    }
    qbeg = static_cast<int32_t>(q);

    // Then the window's reference bases, with the clips and insertions that
    // follow the last one of them.
    const uint32_t wend = std::min(end, this->end);
    // Reference bases still to cover, counted from beg or from the read's start if that is later.
    // At 0 the next operation that uses the reference ends the loop, while insertions and clips
    // before it are still added.
    uint32_t need = wend > rpos + skip ? wend - rpos - skip : 0;
    for (; k < n; ++k) {
        const uint32_t w = cigar[k];
        const uint32_t type = bam_cigar_type(bam_cigar_op(w));
        uint32_t oplen = bam_cigar_oplen(w);
        if (skip) {
            oplen -= skip;
            skip = 0;
        }
        if (type & 2) {
            if (!need)
                break;
            const uint32_t take = std::min(oplen, need);
            need -= take;
            if (type & 1)
                q += take;
            // The window ends inside this operation, so an insertion after it belongs to a later
            // window.
            if (take < oplen)
                break;
        } else if (type & 1) {
            q += oplen;
        }
    }
    const int64_t eoff = q;
    // Fails when the CIGAR claims more read bases than the read has.
    VASSERT(eoff <= len);
    qend = static_cast<int32_t>(eoff);
    return true;
}

// Soft clips move the start left and hard clips do not: 5H10S50M at pos 100 gives 90. The result
// stops at 0, as for 5S at pos 3, because the position is unsigned.
uint32_t Read::unclippedStart() const
{
    uint32_t start = pos;
    for (int k = 0; k < n_cigar; ++k) {
        const uint32_t w = cigar[k];
        const uint32_t op = bam_cigar_op(w);
        if (op == BAM_CHARD_CLIP)
            continue;
        if (op != BAM_CSOFT_CLIP)
            break;
        const uint32_t oplen = bam_cigar_oplen(w);
        start = oplen > start ? 0 : start - oplen;
    }
    return start;
}

// Each scan goes inward from its end, past H, to the first operation that is not a clip. In a
// CIGAR of clips alone both scans see the same ones: 100S gives 100 for lead and for trail.
void Read::softClipLengths(int32_t& lead, int32_t& trail) const
{
    lead = trail = 0;
    for (int k = 0; k < n_cigar; ++k) {
        const uint32_t op = bam_cigar_op(cigar[k]);
        if (op == BAM_CSOFT_CLIP)
            lead += static_cast<int32_t>(bam_cigar_oplen(cigar[k]));
        else if (op != BAM_CHARD_CLIP)
            break;
    }
    for (int k = n_cigar - 1; k >= 0; --k) {
        const uint32_t op = bam_cigar_op(cigar[k]);
        if (op == BAM_CSOFT_CLIP)
            trail += static_cast<int32_t>(bam_cigar_oplen(cigar[k]));
        else if (op != BAM_CHARD_CLIP)
            break;
    }
}

void Read::hardClipLengths(int32_t& lead, int32_t& trail) const
{
    lead = trail = 0;
    if (n_cigar > 0 && bam_cigar_op(cigar[0]) == BAM_CHARD_CLIP)
        lead = static_cast<int32_t>(bam_cigar_oplen(cigar[0]));
    // Needs a second operation, so that a lone H is counted as leading and not twice.
    if (n_cigar > 1 && bam_cigar_op(cigar[n_cigar - 1]) == BAM_CHARD_CLIP)
        trail = static_cast<int32_t>(bam_cigar_oplen(cigar[n_cigar - 1]));
}

void Read::countHighQualSoftClips(int32_t& lead, int32_t& trail, int minQual)
{
    lead = trail = 0;
    if (n_cigar <= 0)
        return;
    int32_t sl, st;
    softClipLengths(sl, st);
    const uint8_t* q = quals();
    if (!q)
        return;
    // Clip lengths come from the CIGAR and may exceed len; the limit keeps the indexes inside the
    // qualities.
    sl = std::min(sl, len);
    st = std::min(st, len);
    for (int32_t i = 0; i < sl; ++i)
        lead += q[i] >= minQual;
    for (int32_t i = len - st; i < len; ++i)
        trail += q[i] >= minQual;
}

std::string Read::cigarString() const
{
    return cigarToString(n_cigar, cigar);
}

std::string cigarToString(int n, const cigar_word_t* ops)
{
    // Every mate fixed gets its MC text from here: digits without printf.
    std::string s;
    char buf[16];
    for (int k = 0; k < n; ++k) {
        const uint32_t w = ops[k];
        // A length has at most 28 bits, so 9 digits, and the conversion cannot run out of room.
        // The last byte of buf is held back for the operation letter.
        char* end = std::to_chars(buf, buf + sizeof buf - 1, bam_cigar_oplen(w)).ptr;
        *end++ = bam_cigar_opchr(bam_cigar_op(w));
        s.append(buf, end);
    }
    return s;
}

BAMRead::BAMRead(const bam1_t* rec, const ReadGroup* rg, int extra, int input) : bam{}
{
    assign(rec, rg, extra, input);
}

BAMRead::BAMRead(const bam1_t* rec, const ReadGroup* rg, int extra, int input, uint8_t* buffer)
    : bam{}
{
    // The lent buffer is described before assign runs: its size is exactly what assign asks
    // reserve for, so reserve keeps it.
    bam.data = buffer;
    bam.m_data = room(rec, extra);
    bam.borrowed = true;
    assign(rec, rg, extra, input);
}

// Size of the whole buffer, negative counts taken as 0. With data_len 300, extra 64 and len 100 it
// is 464: record at 0, spare bytes from 300, decoded bases from 364.
int32_t BAMRead::room(const bam1_t* rec, int extra)
{
    const int64_t room = static_cast<int64_t>(std::max(extra, 0)) +
                         std::max(rec->core.l_qseq, 0) + std::max(rec->data_len, 0);
    if (room > INT32_MAX)
        throw RuntimeError(ERRMSG_FORMAT("Out of memory\n"));
    return static_cast<int32_t>(room);
}

// The contents are dropped on growth, so this must come before the data is written. A buffer of
// 1000 grows to 2000 for a need of 1100, and to 2500 for a need of 2500.
void BAMRead::reserve(int32_t room)
{
    if (room <= bam.m_data && bam.data)
        return;
    const int64_t grown =
        std::min<int64_t>(std::max<int64_t>(room, 2 * int64_t{bam.m_data}), INT32_MAX);
    bam1_free_data(&bam);
    bam.data = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(std::max<int64_t>(grown, 1))));
    if (!bam.data)
        throw RuntimeError(ERRMSG_FORMAT("Out of memory\n"));
    bam.m_data = static_cast<int32_t>(grown);
}

// rec must not be this read's own record, since reserve may drop that buffer before the copy.
void BAMRead::assign(const bam1_t* rec, const ReadGroup* rg, int extra, int input)
{
    reserve(room(rec, extra));
    if (rec->data_len > 0)
        std::memcpy(bam.data, rec->data, static_cast<size_t>(rec->data_len));
    setFrom(rec, rg, input);
}

void BAMRead::take(bam1_t* rec, const ReadGroup* rg, int extra, int input)
{
    if (bam.borrowed) {
        // A lent buffer must not end up in rec, which reallocates it.
        assign(rec, rg, extra, input);
        return;
    }
    const int32_t need = room(rec, extra);
    if (!rec->data || rec->m_data < need) {
        // Grown here, the buffers that go round between records and reads
        // are soon all big enough.
        auto* d = static_cast<uint8_t*>(std::realloc(rec->data, static_cast<size_t>(need)));
        // A failed realloc leaves the old buffer in place, so rec can still be copied from.
        if (!d) {
            assign(rec, rg, extra, input);
            return;
        }
        rec->data = d;
        rec->m_data = need;
    }
    // The capacity goes with its buffer. rec's other fields still describe the record that was
    // taken, and setFrom reads those and not rec's data.
    std::swap(bam.data, rec->data);
    std::swap(bam.m_data, rec->m_data);
    setFrom(rec, rg, input);
}

void BAMRead::setFrom(const bam1_t* rec, const ReadGroup* rg, int input)
{
    this->rg = rg;
    this->input = input;
    bi_offset = bd_offset = 0;
    bam.core = rec->core;
    bam.l_aux = rec->l_aux;
    bam.data_len = rec->data_len;
    bam.end = rec->end;
    // Runs on the read's own record, after its fields are set, so that the pointers lead into this
    // buffer and not into rec's. The marks follow because they replace xflag.
    init(&bam);
    xflag = bam1_read_marks(&bam);
    if (!rg) {
        xflag |= BAM_MARK_MALFORMED;
    } else if (rg->header && tid >= 0) {
        const int64_t contigLen = mergedContigLength(rg->header, input, tid);
        // end is exclusive: on a contig of 1000 bases an end of 1000 is in order and 1001 is
        // marked. An unknown length of -1 marks nothing.
        if (contigLen >= 0 && end > contigLen)
            xflag |= BAM_MARK_MALFORMED;
    }
}

BAMRead::~BAMRead()
{
    bam1_free_data(&bam);
}

const char* BAMRead::bases()
{
    if (bases_)
        return bases_;
    const BAMRead* r = this;
    // The letters take the last len bytes of the buffer, so the record with its appended tags must
    // end before them. They run up to the buffer's end, with no NUL after them.
    VASSERT(r->bam.data_len + r->len <= r->bam.m_data);
    char* out = reinterpret_cast<char*>(bam.data + bam.m_data - len);
    bam1_unpack_seq(len, bam1_seq(&bam), out, 0);
    bases_ = out;
    return bases_;
}

char BAMRead::baseAt(uint32_t i)
{
    return bases_ ? bases_[i] : BAM_BASE_STR[bam1_seqi(bam1_seq(&bam), static_cast<int>(i))];
}

const char* BAMRead::auxQuals(const char tag[2], int32_t& offset, bool ins)
{
    if (offset > 0)
        return reinterpret_cast<const char*>(bam.data + offset);
    if (offset < 0)
        return nullptr;
    const uint8_t* s = bam1_aux_find(&bam, tag);
    if (!s) {
        offset = -1;
        return nullptr;
    }
    offset = static_cast<int32_t>(s + 1 - bam.data);
    const char* text = reinterpret_cast<const char*>(s + 1);
    const size_t room = static_cast<size_t>(bam.data_len - offset);
    // The search stops at the end of the record's data, so a text without its NUL is not followed
    // beyond it. The text needs one character for each base.
    if (strnlen(text, room) != static_cast<size_t>(len)) {
        if (ins)
            throw RuntimeError(
                ERRMSG_FORMAT("Read %s has BI length not consistent with seq length\n", name));
        throw RuntimeError(
            ERRMSG_FORMAT("Read %s has BD length not consistent with seq length\n", name));
    }
    return text;
}

const char* BAMRead::insQuals()
{
    return auxQuals("BI", bi_offset, true);
}

const char* BAMRead::delQuals()
{
    return auxQuals("BD", bd_offset, false);
}

void BAMRead::toBam(bam1_t* out)
{
    // pos, mpos, isize and mapq come from the stored record: a change made to those members of the
    // read alone does not reach out.
    out->core = bam.core;
    out->core.tid = tid;
    out->core.mtid = mtid;
    out->core.flag = flag;
    out->l_aux = bam.l_aux;
    out->data_len = bam.data_len;
    reserveData(out, bam.data_len);
    if (bam.data_len > 0)
        std::memcpy(out->data, bam.data, static_cast<size_t>(bam.data_len));
    bam1_strip_pg(out);
    // A reused record must not keep the end of the read it held before.
    out->end = 0;
}

// name, cigar and quals_ are raw pointers into the buffer, and the decoded bases sit at its end,
// so all of them are set anew. pos, end, len, flag and the marks are not read again, so an edit
// that changes them in the record does not show in the read.
void BAMRead::recordEdited()
{
    name = reinterpret_cast<const char*>(bam.data);
    pointCigar(&bam);
    quals_ = bam1_qual(&bam);
    bases_ = nullptr;
    bi_offset = 0;
    bd_offset = 0;
}

const char* BAMRead::contigName() const
{
    return mergedContigName(rg, tid);
}

const char* BAMRead::mateContigName() const
{
    return mergedContigName(rg, mtid);
}
