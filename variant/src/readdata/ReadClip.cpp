/*
 * Cuts aligned reads down to clips, each a range of read bases with the reference range it covers,
 * and ties the clips of two mates together where they overlap. CIGAR walks turn reference
 * positions into read offsets and back; the clip makers use them to cut a read at a window, its
 * fragment or its low-quality ends. The pairing functions then match reads by name and store in
 * each clip a pointer to its mate's, an offset, a length and caps, which the quality getters
 * apply. Those pointers aim into the caller's vectors, so clips must be sorted and their vectors
 * full before linking, and not moved after it.
 */
#include "readdata/ReadClip.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/cstr_hash.h"
#include "readdata/Read.h"

namespace {

// Equals -1 stored unsigned; the mpos tests below take it as a read without a mate position.
constexpr uint32_t kNoMate = 0xFFFFFFFFu;

inline uint32_t opOf(const Read* r, int k) { return bam_cigar_op(r->cigar[k]); }
inline uint32_t lenOf(const Read* r, int k) { return bam_cigar_oplen(r->cigar[k]); }
// The operations that use up read and reference bases one for one, so an offset inside them
// carries over directly.
inline bool isAligned(uint32_t op) { return op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF; }

// Where a clip start was found by walking the CIGAR.
struct StartPoint {
    // Equals opQ unless the start lies inside an aligned operation.
    int64_t q;    // read offset of the start
    // Equals n_cigar when the walk ran off the end of the CIGAR.
    int op;       // CIGAR index of the operation holding it
    int64_t opQ;  // read offset where that operation starts
    int64_t opR;  // reference position where it starts
    bool inDel;   // the operation is a D
};

// Walks d reference bases from the alignment start a0: the read offset of
// the position reached. An insertion met with nothing left to pass belongs to
// what follows; a position inside a D or N takes the offset where it sits.
StartPoint findStart(const Read* r, int64_t a0, int64_t d)
{
    // With 5M2D5M at 100 and d = 6, the 5M leaves d = 1 and the D is longer than that: the result
    // is q = 5, opR = 105, inDel set. Callers then move the start to 107, the first base after the
    // deletion.
    int64_t q = 0, rr = a0;
    int k = 0;
    // Every operation the read's last walk passed is passed here as well.
    if (a0 == r->pos && d > 0 && a0 + d <= UINT32_MAX) {
        const Read::CigarPoint p = r->seekCigar(static_cast<uint32_t>(a0 + d));
        k = static_cast<int>(p.index);
        q = p.query;
        rr = p.ref;
        // The seek has already passed the reference bases between a0 and rr, so only the rest is
        // left to walk.
        d -= rr - a0;
    }
    for (; k < r->n_cigar; ++k) {
        const uint32_t op = opOf(r, k);
        const int64_t L = lenOf(r, k);
        if (isAligned(op)) {
            // A distance equal to L passes the operation, so the start falls on what follows. In
            // 5M2I5M at 100, position 105 gives offset 5, the first inserted base.
            if (L > d)
                return {q + d, k, q, rr, false};
            q += L;
            d -= L;
            rr += L;
        } else if (op == BAM_CINS) {
            if (d == 0)
                return {q, k, q, rr, false};
            q += L;
        } else if (op == BAM_CSOFT_CLIP) {
            // Soft-clipped bases are stored in the read but lie on no reference position: they
            // move the offset and leave d alone.
            q += L;
        } else if (op == BAM_CDEL || op == BAM_CREF_SKIP) {
            if (L > d)
                return {q, k, q, rr, op == BAM_CDEL};
            d -= L;
            rr += L;
        }
    }
    return {q, r->n_cigar, q, rr, false};
}

// From the start point, walks the reference bases up to e: the read offset
// there (insertions and clips met before the count is used up included) and
// the clip's reference end, pulled back out of a deletion it ends in or at.
void findEnd(const Read* r, const StartPoint& s, int64_t e, int64_t& qend, int64_t& rend)
{
    // Counts from the start of the operation, not from the clip's start, because that operation is
    // walked again in full from opQ.
    int64_t remaining = e - s.opR;
    int64_t q = s.opQ;
    int64_t lastDel = 0; // length of a D that used up the count exactly
    rend = e;
    int k = s.op;
    for (; k < r->n_cigar; ++k) {
        const uint32_t op = opOf(r, k);
        const int64_t L = lenOf(r, k);
        if (isAligned(op)) {
            // Stopping here rather than when the count reaches 0 lets insertions in between join
            // the clip: 5M2I5M at 100 cut at 105 ends at offset 7. The same insertion also opens a
            // clip that starts at 105.
            if (remaining == 0)
                break;
            if (L > remaining) {
                q += remaining;
                remaining = 0;
                lastDel = 0;
                break;
            }
            q += L;
            remaining -= L;
            lastDel = 0;
        } else if (op == BAM_CINS || op == BAM_CSOFT_CLIP) {
            q += L;
        } else if (op == BAM_CDEL || op == BAM_CREF_SKIP) {
            if (remaining == 0)
                break;
            if (L > remaining) {
                // In 5M2D5M at 100, an end of 106 has one base of the D used up, so rend goes back
                // to 105. An end inside an N stays where it is.
                if (op == BAM_CDEL)
                    rend = e - remaining;
                remaining = 0;
                lastDel = 0;
                break;
            }
            remaining -= L;
            // The end may sit exactly behind this deletion: in 5M2D5M at 100, e = 107 uses up the
            // D and the next M stops the walk, so 2 is taken off and rend is 105.
            lastDel = op == BAM_CDEL ? L : 0;
        }
    }
    // Past the last operation a trailing soft clip is already in q; reference bases still wanted
    // are counted as read bases, which can exceed the read's length.
    if (k == r->n_cigar)
        q += remaining;
    else if (lastDel && remaining == 0)
        rend = e - lastDel;
    qend = q;
}

// Coordinates of a read whose soft-clipped bases count as aligned next to
// the alignment: u the unclipped start (may be below 0), [a0, a1) the
// aligned part, w the unclipped end.
struct Frame {
    // A read at 100 with 5S10M3S has u = 95, a0 = 100, a1 = 110 and w = 113. Outside [a0, a1)
    // bases and positions run one to one, so offsets there need no CIGAR walk.
    const Read* r;
    int64_t u, a0, a1, w;
    int64_t lead, trail;
    // The operation offStart last found the start in (the first before).
    StartPoint start;

    Frame(const Read* read) : r(read)
    {
        int32_t l, t;
        read->softClipLengths(l, t);
        lead = l;
        trail = t;
        a0 = read->pos;
        a1 = read->end;
        u = a0 - lead;
        w = a1 + trail;
        start = StartPoint{0, 0, 0, a0, false};
    }
    void shift(int64_t delta)
    {
        u += delta;
        a0 += delta;
        a1 += delta;
        w += delta;
        // The remembered start holds absolute reference positions, which are wrong once the frame
        // has moved.
        start = StartPoint{0, 0, 0, a0, false};
    }
    // Read offset of a start position; p moves off a deletion it falls in.
    int64_t offStart(int64_t& p)
    {
        // In the 5S10M3S read above, position 97 is offset 2 and position 111 is offset 18 + 111 -
        // 113 = 16.
        if (p < a0)
            return p - u;
        if (p >= a1)
            return r->len + p - w;
        StartPoint s = findStart(r, a0, p - a0);
        // The offset stays the same, since a deletion holds no read bases; the caller's position
        // changes through the reference.
        if (s.inDel)
            p = s.opR + lenOf(r, s.op);
        start = s;
        return s.q;
    }
    // Read offset of an end position; p moves back out of a deletion.
    int64_t offEnd(int64_t& p) const
    {
        if (p <= a0)
            return p - u;
        if (p >= a1)
            return r->len + p - w;
        // The walk from the first operation reaches the one offStart found
        // unchanged when p lies past that operation's start: begin there
        // (a long read's CIGAR is walked once, not twice).
        const StartPoint from = p > start.opR ? start : StartPoint{0, 0, 0, a0, false};
        int64_t q, rend;
        findEnd(r, from, p, q, rend);
        p = rend;
        return q;
    }
    // Reference position of the base at offset off.
    int64_t posStart(int64_t off) const
    {
        // An offset at the edge of a deletion resolves to the far side here and to the near side
        // in posEnd: for 5M2D5M at 100, offset 5 is position 107 as a start and 105 as an end.
        if (off < lead)
            return u + off;
        if (off >= r->len - trail)
            return w - (r->len - off);
        int64_t q = 0, rr = a0;
        for (int k = 0; k < r->n_cigar; ++k) {
            const uint32_t op = opOf(r, k);
            const int64_t L = lenOf(r, k);
            if (isAligned(op)) {
                if (off < q + L)
                    return rr + off - q;
                q += L;
                rr += L;
            } else if (op == BAM_CINS || op == BAM_CSOFT_CLIP) {
                if (off < q + L)
                    return rr;
                q += L;
            } else if (op == BAM_CDEL || op == BAM_CREF_SKIP) {
                rr += L;
            }
        }
        return rr;
    }
    // Reference position just after the bases before offset off.
    int64_t posEnd(int64_t off) const
    {
        // The comparisons include equality, so that a boundary stays with the operation before it
        // and does not cross a deletion or skip that follows.
        if (off <= lead)
            return u + off;
        if (off >= r->len - trail)
            return w - (r->len - off);
        int64_t q = 0, rr = a0;
        for (int k = 0; k < r->n_cigar; ++k) {
            const uint32_t op = opOf(r, k);
            const int64_t L = lenOf(r, k);
            if (isAligned(op)) {
                if (off <= q + L)
                    return rr + off - q;
                q += L;
                rr += L;
            } else if (op == BAM_CINS || op == BAM_CSOFT_CLIP) {
                if (off <= q + L)
                    return rr;
                q += L;
            } else if (op == BAM_CDEL || op == BAM_CREF_SKIP) {
                rr += L;
            }
        }
        return rr;
    }
};

// Paired, both mates mapped, on opposite strands, facing each other.
bool normalPair(const Read* r)
{
    // 0xD covers paired, unmapped and mate unmapped; only the first may be set. An isize of 0
    // gives no fragment length to cut at.
    if ((r->flag & 0xD) != 1 || r->isize == 0)
        return false;
    if (((r->flag >> 4) ^ (r->flag >> 5)) & 1) {
        if (r->flag & BAM_FREVERSE)
            return r->mpos + 1 < r->end;
        // Widened to 64 bits because isize can be negative and would wrap when added to an
        // unsigned position.
        return static_cast<int64_t>(r->isize) + r->mpos >= static_cast<int64_t>(r->pos);
    }
    return false;
}

void setClip(ReadClip& c, Read* read, int64_t qs, int64_t qe, int64_t rs, int64_t re,
             int64_t a0, int64_t a1)
{
    // Callers reuse one clip for many reads, so it starts from the default and keeps no link or
    // cap of the read before.
    c = ReadClip();
    c.read = read;
    c.qstart = static_cast<int32_t>(qs);
    c.qstop = static_cast<int32_t>(qe);
    c.rstart = static_cast<uint32_t>(rs);
    c.rstop = static_cast<uint32_t>(re);
    c.alignStart = static_cast<uint32_t>(a0);
    c.alignEnd = static_cast<uint32_t>(a1);
}

void setCaps(ReadClip& c, uint8_t matchCap, uint8_t mismatchCap, uint8_t indelCap)
{
    c.matchCap = matchCap;
    c.mismatchCap = mismatchCap;
    c.indelCap = indelCap;
}

// Links two clips of mates; A is the one seen first.
void setClipOverlap(ReadClip& A, ReadClip& B, uint8_t matchCap, uint8_t mismatchCap,
                    uint8_t indelCap)
{
    // Ranges are half open, so clips that only touch do not overlap. This test covers B starting
    // behind A; the one on left and right below covers B ending before A.
    if (B.rstart >= A.rstop)
        return;
    ReadClip& left = B.rstart < A.rstart ? B : A;
    ReadClip& right = &left == &A ? B : A;
    if (left.rstart >= right.rstop)
        return;
    // k becomes the offset, within the left clip, of the base at the right clip's start. A left
    // clip of 50M at 100 and a right one at 130 give k = 30, and n is at most 20.
    const int64_t p = right.rstart;
    int64_t k;
    if (right.rstart == left.rstart) {
        k = 0;
    } else if (p <= left.alignStart) {
        // The right clip starts in the left one's leading soft clip, or at its alignment start,
        // where bases and positions run one to one.
        k = p - left.rstart;
    } else if (p < left.alignEnd) {
        const Read* r = left.read;
        // The walk starts at the alignment, not at the clip, so it finds an offset in the whole
        // read; qstart is taken off afterwards. alignStart is used because the clip's frame may
        // have been shifted away from the read's own position.
        int64_t q = 0, rr = left.alignStart;
        k = -1;
        for (int i = 0; i < r->n_cigar && k < 0; ++i) {
            const uint32_t op = opOf(r, i);
            const int64_t L = lenOf(r, i);
            if (isAligned(op)) {
                if (p < rr + L)
                    k = q + p - rr;
                q += L;
                rr += L;
            } else if (op == BAM_CDEL || op == BAM_CREF_SKIP) {
                // A start inside a deletion takes the first base after it.
                if (p < rr + L)
                    k = q;
                rr += L;
            } else if (op == BAM_CINS || op == BAM_CSOFT_CLIP) {
                q += L;
            }
        }
        if (k < 0)
            k = q;
        k -= left.qstart;
    } else {
        // In the trailing soft clip the offset is counted back from the clip's end.
        k = p - left.rstop + left.qstop - left.qstart;
    }
    const int64_t leftLen = left.qstop - left.qstart, rightLen = right.qstop - right.qstart;
    const int64_t n = std::min(leftLen - k, rightLen);
    // An overlap outside either clip would index past its bases.
    if (k < 0 || n <= 0)
        return;
    // The overlap is one stretch without gaps: base i of one clip is held against base i of the
    // other, even where an indel in one CIGAR puts them out of step.
    left.mate = &right;
    left.mateOffset = static_cast<int32_t>(k);
    right.mate = &left;
    right.mateOffset = 0;
    left.mateLen = right.mateLen = static_cast<int32_t>(n);
    setCaps(left, matchCap, mismatchCap, indelCap);
    setCaps(right, matchCap, mismatchCap, indelCap);
}

// Links a region clip with a whole-read clip of its mate over the part both
// alignments cover.
void setMateOverlap(ReadClip& A, ReadClip& B, uint8_t matchCap, uint8_t mismatchCap,
                    uint8_t indelCap)
{
    const Read* ra = A.read;
    const Read* rb = B.read;
    if (ra->pos >= rb->end || rb->pos >= ra->end)
        return;
    // The first reference position that both alignments cover; the read offsets of the shared part
    // are looked up from there.
    const uint32_t p = std::max(ra->pos, rb->pos);
    int32_t sa, ea, sb, eb;
    if (!ra->getAlignment(p, ra->end, sa, ea) || !rb->getAlignment(p, rb->end, sb, eb))
        return;
    int32_t lead, trail;
    // An end offset equal to the read's length takes in the trailing soft clip, which is no part
    // of the alignment.
    if (ea == ra->len) {
        ra->softClipLengths(lead, trail);
        ea -= trail;
    }
    if (eb == rb->len) {
        rb->softClipLengths(lead, trail);
        eb -= trail;
    }
    // A clip may begin after the shared part does. Both offsets move by the same amount to keep
    // the bases opposite each other: sa = 10, sb = 0 and A.qstart = 25 become 25 and 15.
    const int32_t shortfall = std::max({A.qstart - sa, B.qstart - sb, 0});
    sa += shortfall;
    sb += shortfall;
    const int32_t t = std::min(std::min(ea, A.qstop) - sa, std::min(eb, B.qstop) - sb);
    if (t <= 0)
        return;
    A.mate = &B;
    B.mate = &A;
    // Offsets are stored relative to the clip's qstart, which capAt adds back.
    A.mateOffset = sa - A.qstart;
    B.mateOffset = sb - B.qstart;
    A.mateLen = B.mateLen = t;
    setCaps(A, matchCap, mismatchCap, indelCap);
    setCaps(B, matchCap, mismatchCap, indelCap);
}

void wholeReadClip(ReadClip& c, Read* r)
{
    // The reference range is left at 0, so such a clip must not be compared by rstart or rstop;
    // setMateOverlap goes by the reads' positions instead.
    setClip(c, r, 0, r->len, 0, 0, r->pos, r->end);
}

// Removes the marked reads, keeping the order of the others.
void dropMoved(std::vector<Read*>& reads, const std::vector<char>& moved)
{
    size_t out = 0;
    for (size_t i = 0; i < reads.size(); ++i)
        if (!moved[i])
            reads[out++] = reads[i];
    reads.resize(out);
}

uint8_t capAt(const ReadClip& c, int32_t i)
{
    // i counts from the start of the overlap and must lie in [0, mateLen); the clip must have a
    // mate. Both bases are read from the reads at every call.
    Read* r = c.read;
    Read* m = c.mate->read;
    const char a = r->bases()[c.qstart + c.mateOffset + i];
    const char b = m->bases()[c.mate->qstart + c.mate->mateOffset + i];
    return a == b ? c.matchCap : c.mismatchCap;
}

const char* indelQuals(char* buffer, const ReadClip& c, const char* text)
{
    // The result may point into the read's own text or into buffer, which needs room for qstop -
    // qstart bytes. A read without such text gets 'N' throughout, 45 with the offset of 33.
    const int32_t n = c.qstop - c.qstart;
    const char* p;
    if (text) {
        p = text + c.qstart;
    } else {
        std::memset(buffer, 'N', n);
        p = buffer;
    }
    // A cap above 221 is taken as no limit; the highest one applied gives 221 + 33 = 254, which
    // still fits a byte.
    if (!c.mate || c.indelCap > 221)
        return p;
    // The read's text is shared, so capping works on a copy.
    if (p != buffer)
        std::memcpy(buffer, p, n);
    const unsigned char cap = static_cast<unsigned char>(c.indelCap + 33);
    // Compared as unsigned, since plain char may be signed and high values would look negative.
    for (int32_t i = c.mateOffset; i < c.mateOffset + c.mateLen; ++i)
        if (static_cast<unsigned char>(buffer[i]) > cap)
            buffer[i] = static_cast<char>(cap);
    return buffer;
}

} // namespace

bool ReadClip::clipToWindow(Read* read, uint32_t beg, uint32_t end, ReadClip& clip)
{
    int64_t s = std::max(beg, read->pos);
    const int64_t e = std::min(end, read->end);
    if (s >= e)
        return false;
    // A window that begins at or before the alignment starts the clip at offset 0, so the leading
    // soft clip comes along although rstart is the alignment start. The trailing one comes along
    // when the window reaches the read's end.
    StartPoint sp{0, 0, 0, read->pos, false};
    if (beg > read->pos)
        sp = findStart(read, read->pos, beg - read->pos);
    if (sp.inDel) {
        s = sp.opR + lenOf(read, sp.op);
        // Moving off the deletion can use up the window: 5M2D5M at 100 in [106, 107) starts at 107
        // and gives no clip.
        if (s >= e)
            return false;
    }
    int64_t qstop, rstop;
    findEnd(read, sp, e, qstop, rstop);
    setClip(clip, read, sp.q, std::min<int64_t>(qstop, read->len), s, rstop, read->pos, read->end);
    return true;
}

bool ReadClip::clipToWindowMinQual(Read* read, uint32_t beg, uint32_t end, int minQual,
                                   ReadClip& clip, int flags)
{
    const uint8_t* qual = read->quals();
    // [f, n) runs from the first to the last base of at least minQual; weak bases between them
    // stay.
    int64_t f = 0, n = read->len;
    while (f < n && qual[f] < minQual)
        ++f;
    while (n > f && qual[n - 1] < minQual)
        --n;
    if (f >= n)
        return false;

    Frame fr(read);
    // Positions below 0 do not exist: their bases cannot start the clip.
    if (fr.u < 0)
        f = std::max(f, -fr.u);
    // All bases kept lie in the leading soft clip, short of the alignment. The frame moves right
    // until they end at the alignment start: for 10S20M at 100 with n = 6, u goes from 90 to 94.
    if (!(flags & NO_SHIFT) && fr.u + n < static_cast<int64_t>(read->pos))
        fr.shift(read->pos - (fr.u + n));

    const bool normal = normalPair(read);
    int64_t F, W;
    // Without a normal pair the fragment's ends are unknown, so FRAGMENT_ONLY falls back to the
    // aligned part.
    if ((flags & ALIGNED_ONLY) || ((flags & FRAGMENT_ONLY) && !normal)) {
        F = fr.a0;
        W = fr.a1;
    } else {
        F = std::max<int64_t>(fr.u, 0);
        W = fr.w;
    }
    // A reverse read is cut at its mate's start, a forward one |isize| bases after its own start:
    // from 95 with an isize of 200, at 295.
    if ((flags & FRAGMENT_ONLY) && normal) {
        if (read->flag & BAM_FREVERSE)
            F = std::max<int64_t>(F, read->mpos);
        else
            W = std::min<int64_t>(W, F + std::abs(static_cast<int64_t>(read->isize)));
    }
    int64_t G = std::max<int64_t>(F, beg), H = std::min<int64_t>(end, W);
    if (G >= H)
        return false;
    // offStart goes first because offEnd resumes from the operation it found. Both may move G and
    // H off a deletion.
    int64_t qs = fr.offStart(G), qe = fr.offEnd(H);
    // When quality trimming is tighter than the window, the reference range has to follow the
    // bases.
    if (qs < f) {
        qs = f;
        G = fr.posStart(f);
    }
    if (qe > n) {
        qe = n;
        H = fr.posEnd(n);
    }
    if (qs >= qe || G >= H)
        return false;
    setClip(clip, read, qs, qe, G, H, fr.a0, fr.a1);
    return true;
}

bool clipReadWithSoftClips(Read* read, uint32_t beg, uint32_t end, uint32_t site, int pad,
                           int minQual, ReadClip& clip)
{
    Frame fr(read);
    int64_t F = std::max<int64_t>(fr.u, 0), W = fr.w;
    if (normalPair(read)) {
        if (read->flag & BAM_FREVERSE)
            F = std::max<int64_t>(F, read->mpos);
        else
            W = std::min<int64_t>(read->end, read->pos + std::abs(static_cast<int64_t>(read->isize)));
    }
    int64_t G = std::max<int64_t>(beg, F), H = std::min<int64_t>(end, W);
    // A window that misses the read leaves both offsets 0, and the empty range is rejected after
    // trimming.
    int64_t qs = 0, qe = 0;
    if (G < H) {
        qs = std::max<int64_t>(fr.offStart(G), 0);
        qe = std::min<int64_t>(fr.offEnd(H), read->len);
    }
    const uint8_t* qual = read->quals();
    int64_t ts = qs, te = qe;
    // A base of exactly minQual is trimmed here, whereas clipToWindowMinQual keeps it.
    while (ts < te && qual[ts] <= minQual)
        ++ts;
    while (te > ts && qual[te - 1] <= minQual)
        --te;
    if (ts >= te)
        return false;
    const int64_t Ft = fr.posStart(ts), R = fr.posEnd(te);
    // Moving off a deletion can cross the two ends. For 5M2D3I5M at 100 in [106, 107), G becomes
    // 107 and H 105 while the three inserted bases remain; both are then set to R = 107.
    if (G >= H)
        G = H = R;
    const int64_t s = site, P = std::abs(pad);
    int64_t q0, q1, r0, r1;
    // With an edge of the range close to the site, only the trimmed bases are used. Otherwise the
    // weak ends are taken back in up to the range's edges.
    if ((G >= s - P && G <= s + 1) || (H > s && H <= s + P + 1)) {
        q0 = ts;
        q1 = te;
        r0 = Ft;
        r1 = R;
    } else {
        // Steps back one base for each reference position between G and the first good base: ts =
        // 8, Ft = 103 and G = 100 give 5.
        q0 = std::max<int64_t>(ts - (Ft - G), 0);
        q1 = std::min<int64_t>(te + (H - R), read->len);
        r0 = G;
        r1 = H;
    }
    if (q0 >= q1)
        return false;
    // From here on the reference range is wider than the bases' own positions, by the pad on both
    // sides and by the length of an insertion at an end of the alignment.
    r0 = std::max<int64_t>(r0 - P, 0);
    if (Ft == fr.a0 && read->n_cigar > 0 && opOf(read, 0) == BAM_CINS)
        r0 = std::max<int64_t>(r0 - lenOf(read, 0), 0);
    r1 += P;
    if (R == fr.a1 && read->n_cigar > 0 && opOf(read, read->n_cigar - 1) == BAM_CINS)
        r1 += lenOf(read, read->n_cigar - 1);
    setClip(clip, read, q0, q1, r0, r1, fr.a0, fr.a1);
    return true;
}

const uint8_t* ReadClip::getQuals(uint8_t* buffer, const ReadClip& clip)
{
    // Without a mate the read's own array is returned and buffer stays untouched; otherwise buffer
    // needs room for qstop - qstart values. Caps only lower a quality.
    const uint8_t* q = clip.read->quals() + clip.qstart;
    if (!clip.mate)
        return q;
    std::memcpy(buffer, q, clip.qstop - clip.qstart);
    for (int32_t i = 0; i < clip.mateLen; ++i) {
        const uint8_t cap = capAt(clip, i);
        uint8_t& v = buffer[clip.mateOffset + i];
        if (v > cap)
            v = cap;
    }
    return buffer;
}

uint8_t ReadClip::getQual(const ReadClip& clip, int32_t x)
{
    // x is an offset in the read, not in the clip. It gives the value getQuals would put at x -
    // qstart.
    const uint8_t v = clip.read->quals()[x];
    const int32_t first = clip.qstart + clip.mateOffset;
    if (!clip.mate || x < first || x >= first + clip.mateLen)
        return v;
    return std::min(v, capAt(clip, x - first));
}

const char* ReadClip::getInsQuals(char* buffer, const ReadClip& clip)
{
    return indelQuals(buffer, clip, clip.read->insQuals());
}

const char* ReadClip::getDelQuals(char* buffer, const ReadClip& clip)
{
    return indelQuals(buffer, clip, clip.read->delQuals());
}

int compareReads(const Read* a, const Read* b)
{
    // Compares instead of subtracting, which could wrap for unsigned fields or overflow.
    auto cmp = [](auto x, auto y) { return x < y ? -1 : x > y ? 1 : 0; };
    // Forward reads come before reverse ones. The later keys make the order independent of the
    // input's, except between reads that agree in all of them.
    int c = cmp(a->flag & BAM_FREVERSE, b->flag & BAM_FREVERSE);
    if (c)
        return c;
    c = std::strcmp(a->name, b->name);
    if (c)
        return c < 0 ? -1 : 1;
    if ((c = cmp(a->flag, b->flag)))
        return c;
    if ((c = cmp(a->mapq, b->mapq)))
        return c;
    if ((c = cmp(a->mtid, b->mtid)))
        return c;
    if ((c = cmp(a->mpos, b->mpos)))
        return c;
    return cmp(a->isize, b->isize);
}

bool readClipLess(const ReadClip& a, const ReadClip& b)
{
    if (a.rstart != b.rstart)
        return a.rstart < b.rstart;
    // std::sort does not keep the order of equal clips, so ties at one start are settled by the
    // reads.
    return compareReads(a.read, b.read) < 0;
}

void makeReadClips(uint32_t beg, uint32_t end, const std::vector<Read*>& reads,
                   std::vector<ReadClip>& clips)
{
    clips.clear();
    clips.reserve(reads.size());
    ReadClip c;
    // A read without bases in the window adds no clip, so an index into clips is not one into
    // reads.
    for (Read* r : reads)
        if (ReadClip::clipToWindow(r, beg, end, c))
            clips.push_back(c);
    std::sort(clips.begin(), clips.end(), readClipLess);
}

void pairOverlappingClips(uint32_t beg, uint32_t end, const std::vector<Read*>& reads,
                          std::vector<ReadClip>& clips, std::vector<int>& mates)
{
    makeReadClips(beg, end, reads, clips);
    // Holds indices into the sorted clips, -1 for none; the clips themselves are not linked.
    mates.assign(clips.size(), -1);
    CStrMap<int> seen;
    seen.max_load_factor(1.0f);
    for (size_t i = 0; i < clips.size(); ++i) {
        auto [it, fresh] = seen.emplace(clips[i].read->name, static_cast<int>(i));
        if (!fresh) {
            // The first clip of a name stays in the map. With three of one name at 0, 3 and 5,
            // both 3 and 5 point to 0, while 0 points to 5.
            mates[i] = it->second;
            mates[it->second] = static_cast<int>(i);
        }
    }
}

void makeReadClipsMinQual(uint32_t beg, uint32_t end, int minQual,
                          const std::vector<Read*>& reads, std::vector<ReadClip>& clips,
                          int flags)
{
    clips.clear();
    clips.reserve(reads.size());
    ReadClip c;
    for (Read* r : reads)
        if (ReadClip::clipToWindowMinQual(r, beg, end, minQual, c, flags))
            clips.push_back(c);
    std::sort(clips.begin(), clips.end(), readClipLess);
}

void pairOverlappingClipsByName(std::vector<ReadClip>& clips, uint8_t matchCap,
                                uint8_t mismatchCap, uint8_t indelCap)
{
    CStrMap<size_t> waiting;
    waiting.max_load_factor(1.0f);
    for (size_t i = 0; i < clips.size(); ++i) {
        const Read* r = clips[i].read;
        // A mate that starts at or after this clip's end cannot overlap it, so the clip neither
        // waits nor pairs.
        if (r->mpos == kNoMate || r->mpos >= clips[i].rstop)
            continue;
        auto [it, fresh] = waiting.emplace(r->name, i);
        if (!fresh) {
            const size_t j = it->second;
            // The entry goes once used, so a third clip of the name waits for a fourth. The index
            // is read first, as erasing invalidates the iterator.
            waiting.erase(it);
            setClipOverlap(clips[j], clips[i], matchCap, mismatchCap, indelCap);
        }
    }
}

void makePairedReadClips(std::vector<ReadClip>& regionClips, const std::vector<Read*>& reads,
                         std::vector<ReadClip>& mateClips, uint8_t matchCap,
                         uint8_t mismatchCap, uint8_t indelCap)
{
    // Finds the region clip of a read; when a read has several, the first is kept.
    std::unordered_map<const Read*, size_t> clipOf;
    for (size_t i = 0; i < regionClips.size(); ++i)
        clipOf.emplace(regionClips[i].read, i);
    std::vector<Read*> cand;
    for (Read* r : reads)
        if (r->mpos != kNoMate && r->mpos < r->end)
            cand.push_back(r);
    // Brings mates next to each other, so one pass over neighbours finds the pairs.
    std::stable_sort(cand.begin(), cand.end(),
                     [](const Read* a, const Read* b) { return std::strcmp(a->name, b->name) < 0; });

    // Links point into mateClips: size it for every clip it will get first.
    size_t need = 0;
    for (size_t i = 0; i + 1 < cand.size(); ++i)
        if (std::strcmp(cand[i]->name, cand[i + 1]->name) == 0)
            need += clipOf.count(cand[i]) + clipOf.count(cand[i + 1]);
    // Within the loop no emplace_back may reallocate, as that would leave the links just made
    // dangling.
    mateClips.reserve(mateClips.size() + std::max(need, regionClips.size()));

    for (size_t i = 0; i + 1 < cand.size(); ++i) {
        Read* a = cand[i];
        Read* b = cand[i + 1];
        if (std::strcmp(a->name, b->name) != 0)
            continue;
        auto ia = clipOf.find(a);
        if (ia != clipOf.end()) {
            // The mate may have no clip in the region, so it gets one over its whole length. With
            // both mates in the region, each is linked to a separate clip of the other. The new
            // clip stays, unlinked, when the alignments do not overlap.
            mateClips.emplace_back();
            wholeReadClip(mateClips.back(), b);
            setMateOverlap(regionClips[ia->second], mateClips.back(), matchCap, mismatchCap,
                           indelCap);
        }
        auto ib = clipOf.find(b);
        if (ib != clipOf.end()) {
            mateClips.emplace_back();
            wholeReadClip(mateClips.back(), a);
            setMateOverlap(regionClips[ib->second], mateClips.back(), matchCap, mismatchCap,
                           indelCap);
        }
    }
}

void pairOverlappingMates(std::vector<Read*>& reads, ReadPairs& pairs)
{
    CStrMap<size_t> waiting;
    waiting.max_load_factor(1.0f);
    // Pairs are only marked during the loop: the map holds indices into reads, which removal would
    // shift.
    std::vector<char> moved(reads.size(), 0);
    for (size_t i = 0; i < reads.size(); ++i) {
        Read* r = reads[i];
        if (r->mpos == kNoMate || r->mpos >= r->end)
            continue;
        auto [it, fresh] = waiting.emplace(r->name, i);
        if (!fresh) {
            const size_t j = it->second;
            waiting.erase(it);
            // The read that came first in the list is the pair's first.
            pairs.emplace_back(reads[j], r);
            moved[i] = moved[j] = 1;
        }
    }
    dropMoved(reads, moved);
}

void pairMatesForPileup(std::vector<Read*>& reads, ReadPairs& pairs)
{
    CStrMap<size_t> waiting;
    waiting.max_load_factor(1.0f);
    std::vector<char> moved(reads.size(), 0);
    for (size_t i = 0; i < reads.size(); ++i) {
        Read* r = reads[i];
        if (!(r->flag & BAM_FPAIRED))
            continue;
        auto [it, fresh] = waiting.emplace(r->name, i);
        if (fresh)
            continue;
        const size_t j = it->second;
        // Checks the alignments themselves instead of mpos. Looking at one side only is enough
        // when reads come in position order.
        if (reads[j]->end > r->pos) {
            waiting.erase(it);
            pairs.emplace_back(reads[j], r);
            moved[i] = moved[j] = 1;
        } else {
            // The earlier read ends before this one starts, so it stays single and this one waits
            // in its place.
            it->second = i;
        }
    }
    dropMoved(reads, moved);
}

void collectMatePairs(std::vector<Read*>& reads, ReadPairs& pairs, uint32_t mask)
{
    CStrMap<size_t> waiting;
    waiting.max_load_factor(1.0f);
    std::vector<char> moved(reads.size(), 0);
    for (size_t i = 0; i < reads.size(); ++i) {
        Read* r = reads[i];
        // Masked and unpaired reads stay in reads. Others pair by name alone, whether or not they
        // overlap.
        if (!(r->flag & BAM_FPAIRED) || (r->flagWord() & mask))
            continue;
        auto [it, fresh] = waiting.emplace(r->name, i);
        if (!fresh) {
            const size_t j = it->second;
            waiting.erase(it);
            pairs.emplace_back(reads[j], r);
            moved[i] = moved[j] = 1;
        }
    }
    dropMoved(reads, moved);
}
