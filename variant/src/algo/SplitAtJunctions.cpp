/*
 * Cuts reads into pieces at the N ops of their CIGAR and hard clips read ends that run into an
 * intron and disagree with the reference there. splitAtJunctions walks the ops, lets extractPiece
 * build a section and passes it to an OverhangClipper, or straight to the queue without one. The
 * clipper checks a new piece against the junctions known so far and a new junction against the
 * pieces already waiting, so either may arrive first. Cuts run through applyClip and clipToWindow,
 * and new reads come from the ReadPieces pool. A window runs as reset, splitAtJunctions per read,
 * then drainInto.
 */
#include "algo/SplitAtJunctions.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/Exception.h"
#include "base/errmsg.h"
#include "readdata/Read.h"
#include "readdata/bam_record.h"

namespace {

// bam_cigar_type sets bit 1 for ops that use read bases (M, I, S, =, X) and bit 2 for ops that use
// reference (M, D, N, =, X).
bool consumesQuery(uint32_t op)
{
    return bam_cigar_type(op) & 1;
}

bool consumesRef(uint32_t op)
{
    return bam_cigar_type(op) & 2;
}

// Lengths of the leading and trailing runs of H and S ops.
int32_t leadingClips(const Cigar& cigar)
{
    int32_t n = 0;
    for (CigarOp w : cigar) {
        const uint32_t op = bam_cigar_op(w);
        if (op != BAM_CHARD_CLIP && op != BAM_CSOFT_CLIP)
            break;
        n += static_cast<int32_t>(bam_cigar_oplen(w));
    }
    return n;
}

// The same sum over the ops of a read. clipToWindow subtracts it from the sum of the new CIGAR to
// see how far the position moved.
int32_t leadingClips(const Read* r)
{
    int32_t n = 0;
    for (int k = 0; k < r->n_cigar; ++k) {
        const uint32_t op = bam_cigar_op(r->cigar[k]);
        if (op != BAM_CHARD_CLIP && op != BAM_CSOFT_CLIP)
            break;
        n += static_cast<int32_t>(bam_cigar_oplen(r->cigar[k]));
    }
    return n;
}

} // namespace

// ---------------------------------------------------------------- ReadPieces

ReadPieces::~ReadPieces()
{
    // Frees the released pieces only. A piece that is still out belongs to its holder.
    for (BAMRead* r : spare_)
        delete r;
    if (scratch_)
        bam1_destroy(scratch_);
}

Read* ReadPieces::make(Read* read, int32_t pos, const Cigar& cigar, int32_t qoff, int32_t qlen)
{
    if (!scratch_)
        scratch_ = bam1_init();
    BAMRead* br = dynamic_cast<BAMRead*>(read);
    const bam1_t* rec = br ? &br->bam : nullptr;
    const int32_t len = read->len;
    // The range is cut to the bases there are: with 100 bases, qoff 90 and qlen 20 give the last
    // 10.
    qoff = std::clamp(qoff, 0, len);
    qlen = std::clamp(qlen, 0, len - qoff);

    // The aux fields stay, but base-aligned BI / BD texts must keep the
    // length of the bases or the record no longer reads back.
    uint8_t* aux = rec ? bam1_aux(rec) : nullptr;
    int auxLen = rec ? rec->l_aux : 0;
    uint8_t* trimmed = aux;
    if (aux && auxLen > 0) {
        // The two counts are the bases lost at the front and at the back. auxLen is updated to the
        // trimmed size, and the result may be a new buffer or aux itself.
        trimmed = bam1_aux_trim_bibd(aux, auxLen, &auxLen, qoff, len - qoff - qlen);
        if (!trimmed)
            throw RuntimeError(ERRMSG_FORMAT("Out of memory\n"));
    }
    int64_t rlen = 0;
    for (CigarOp w : cigar)
        if (consumesRef(bam_cigar_op(w)))
            rlen += bam_cigar_oplen(w);
    const int32_t end = static_cast<int32_t>(pos + rlen);
    const char* bases = read->bases();
    const uint8_t* quals = read->quals();
    const int rc = bam1_set(
        scratch_, read->name, static_cast<int>(std::strlen(read->name)), read->flag,
        rec ? rec->core.tid : read->tid, pos, end, read->mapq, static_cast<int>(cigar.size()),
        cigar.data(), rec ? rec->core.mtid : read->mtid, static_cast<int32_t>(read->mpos),
        read->isize, qlen, bases ? bases + qoff : nullptr, quals ? quals + qoff : nullptr, auxLen,
        trimmed);
    // Freed only if the trim made a new buffer; otherwise the pointer is memory of the source
    // record. It has to happen after bam1_set has read the fields and before the throw, so that a
    // failure does not leak it.
    if (trimmed != aux)
        std::free(trimmed);
    if (rc < 0)
        throw RuntimeError(ERRMSG_FORMAT("Read %s cannot be stored as a BAM record\n", read->name));
    scratch_->end = end;

    BAMRead* piece;
    if (!spare_.empty()) {
        piece = spare_.back();
        spare_.pop_back();
        // A pooled object is refilled from the scratch record, as a new one would be. The fields
        // set below must therefore be set in both cases, or values of the previous use could stay.
        piece->assign(scratch_, br ? br->rg : nullptr, 0, read->input);
    } else {
        piece = new BAMRead(scratch_, br ? br->rg : nullptr, 0, read->input);
    }
    // The record keeps its input's contig numbers; the read the merged ones.
    piece->tid = read->tid;
    piece->mtid = read->mtid;
    piece->flag = read->flag;
    piece->xflag = read->xflag;
    return piece;
}

// Takes back a read the caller owns. The next make may hand the same object out with other
// contents, so no pointer to it may be kept.
void ReadPieces::release(Read* piece)
{
    if (!piece)
        return;
    BAMRead* br = dynamic_cast<BAMRead*>(piece);
    if (!br) {
        delete piece;
        return;
    }
    spare_.push_back(br);
}

// ---------------------------------------------------------------- ClippedRead

ClippedRead::ClippedRead(Read* r, int32_t own) : read(r), owned(own)
{
    int32_t lead = 0, trail = 0;
    r->softClipLengths(lead, trail);
    // A CIGAR of clips alone counts its one run once.
    bool onlyClips = true;
    for (int k = 0; k < r->n_cigar; ++k) {
        const uint32_t op = bam_cigar_op(r->cigar[k]);
        if (op != BAM_CSOFT_CLIP && op != BAM_CHARD_CLIP)
            onlyClips = false;
    }
    // For a read of 10S alone both lengths describe the same run; counting both would make it 20
    // bases wide.
    if (onlyClips)
        trail = 0;
    // Position 100 with 5S90M ends at 190, which gives the extent [95, 190). Hard clips do not
    // count here.
    unclippedStart = static_cast<int32_t>(r->pos) - lead;
    unclippedEnd = static_cast<int32_t>(r->end) + trail;
    // Position 2 with 5S has the unclipped start -3 but the window start 0. clipToWindow knows
    // this pair of values as an uncut start.
    clipStart = std::max(0, unclippedStart);
    clipEnd = unclippedEnd;
    readLength = r->len;
}

// Does nothing when clipToWindow gives back the same read; the window then stays as the caller set
// it.
void ClippedRead::applyClip(ReadPieces& pieces)
{
    Read* clipped = clipToWindow(*this, pieces);
    if (clipped == read)
        return;
    // Released only now, because the new piece was built from this read's name, bases and aux
    // fields.
    if (owned)
        pieces.release(read);
    *this = ClippedRead(clipped, 1);
}

// ---------------------------------------------------------------- CIGAR work

int32_t foldClipGaps(Cigar& cigar)
{
    auto isGap = [](CigarOp w) {
        const uint32_t op = bam_cigar_op(w);
        return op == BAM_CDEL || op == BAM_CREF_SKIP;
    };
    int32_t headFold = 0;
    // Only an H that is the very first op takes up gaps, and the run of D and N ops must touch it:
    // 5H3D10M becomes 8H10M and 3 is returned. The caller needs that value, as the first aligned
    // base lies 3 further right.
    if (cigar.size() >= 2 && bam_cigar_op(cigar.front()) == BAM_CHARD_CLIP) {
        size_t k = 1;
        while (k < cigar.size() && isGap(cigar[k]))
            headFold += static_cast<int32_t>(bam_cigar_oplen(cigar[k++]));
        if (headFold) {
            cigar[0] = bam_cigar_gen(bam_cigar_oplen(cigar[0]) + headFold, BAM_CHARD_CLIP);
            cigar.erase(cigar.begin() + 1, cigar.begin() + static_cast<std::ptrdiff_t>(k));
        }
    }
    // The size is tested again because the head fold may have left a lone H, which must not be
    // treated as a trailing one too.
    if (cigar.size() >= 2 && bam_cigar_op(cigar.back()) == BAM_CHARD_CLIP) {
        size_t k = cigar.size() - 1;
        uint32_t tailFold = 0;
        while (k > 0 && isGap(cigar[k - 1]))
            tailFold += bam_cigar_oplen(cigar[--k]);
        if (tailFold) {
            const uint32_t h = bam_cigar_oplen(cigar.back()) + tailFold;
            // Removes the gaps but leaves the H as the last op, which then gets the new length:
            // 10M4N6H becomes 10M10H.
            cigar.erase(cigar.begin() + static_cast<std::ptrdiff_t>(k), cigar.end() - 1);
            cigar.back() = bam_cigar_gen(h, BAM_CHARD_CLIP);
        }
    }
    return headFold;
}

Read* extractPiece(Read* read, int first, int end, ReadPieces& pieces)
{
    const int n = read->n_cigar;
    // c ends up as the reference position where op first begins, r as the one after the last op
    // kept; qf and qe are the matching read offsets. Ops before first move both members of a pair,
    // so qe - qf is the number of bases kept.
    int64_t c = read->pos, r = read->pos;
    int32_t qf = 0, qe = 0;
    for (int k = 0; k < end && k < n; ++k) {
        const uint32_t w = read->cigar[k];
        const uint32_t op = bam_cigar_op(w);
        const int32_t len = static_cast<int32_t>(bam_cigar_oplen(w));
        if (consumesRef(op)) {
            if (k < first)
                c += len;
            r += len;
        }
        if (consumesQuery(op)) {
            if (k < first)
                qf += len;
            qe += len;
        }
    }
    int32_t leadSoft = 0, trailSoft = 0;
    read->softClipLengths(leadSoft, trailSoft);

    Cigar cigar;
    if (first > 0) {
        // The H covers the cut reference span plus the leading soft clip. For 5S20M50N30M at 100,
        // the piece of op 3 starts at 170 with 75H30M, and 170 - 75 is 95, the unclipped start of
        // the whole read.
        const int64_t h = leadSoft + c - read->pos;
        if (h > 0)
            cigar.push_back(bam_cigar_gen(static_cast<uint32_t>(h), BAM_CHARD_CLIP));
    }
    for (int k = first; k < end && k < n; ++k)
        cigar.push_back(uint32_t{read->cigar[k]}); // a copy: the word may be unaligned
    if (end < n - 1) {
        // The same at the other side: the first section of that read ends at 120 and the read at
        // 200, which gives 5S20M80H.
        const int64_t h = static_cast<int64_t>(read->end) + trailSoft - r;
        if (h > 0)
            cigar.push_back(bam_cigar_gen(static_cast<uint32_t>(h), BAM_CHARD_CLIP));
    }
    // A section that begins with a D op has it folded into the H, so the position must move right
    // by the same length.
    const int32_t fold = foldClipGaps(cigar);
    return pieces.make(read, static_cast<int32_t>(c) + fold, cigar, qf, qe - qf);
}

Read* clipToWindow(const ClippedRead& r, ReadPieces& pieces)
{
    // A start below 0 was raised to 0 by the constructor. That is no cut, and head has to stay 0
    // for it.
    const bool negativeStart = r.clipStart == 0 && r.unclippedStart < 0;
    if ((r.clipStart == r.unclippedStart || negativeStart) && r.clipEnd == r.unclippedEnd)
        return r.read;
    if (r.clipEnd <= r.clipStart)
        return r.read;
    Read* read = r.read;
    const int32_t len = read->len;
    const int32_t head = negativeStart ? 0 : r.clipStart - r.unclippedStart;
    // The first read offset to drop. With 50M at 100 and the window [104, 147), head is 4 and
    // keepEnd is 47, which leaves 43 bases.
    const int32_t keepEnd = r.readLength - (r.unclippedEnd - r.clipEnd);
    // Reference distances stand for read offsets here; a cut that would not
    // fall inside the bases leaves the read as it is.
    if (head < 0 || keepEnd > len || keepEnd <= head)
        return r.read;

    int32_t leadH = 0, trailH = 0;
    read->hardClipLengths(leadH, trailH);
    Cigar cigar;
    cigar.push_back(bam_cigar_gen(0, BAM_CHARD_CLIP)); // the leading H, set below
    int32_t t = 0, removedHead = 0, headAdj = 0, tailAdj = 0;
    for (int k = 0; k < read->n_cigar; ++k) {
        const uint32_t w = read->cigar[k];
        const uint32_t op = bam_cigar_op(w);
        const int32_t oplen = static_cast<int32_t>(bam_cigar_oplen(w));
        // Old hard clips are left out here and come back through leadH and trailH.
        if (op == BAM_CHARD_CLIP)
            continue;
        if (consumesQuery(op)) {
            const int32_t s = t, e = t + oplen;
            // The part of the op inside [head, keepEnd). An op across a border is kept shortened,
            // and one fully outside gives zero or less and vanishes.
            const int32_t in = std::min(e, keepEnd) - std::max(s, head);
            if (in > 0)
                cigar.push_back(bam_cigar_gen(static_cast<uint32_t>(in), op));
            removedHead += std::max(0, std::min(e, head) - s);
            if (op == BAM_CINS) {
                if (s < head)
                    headAdj -= std::min(oplen, head - s);
                if (e > keepEnd)
                    tailAdj -= std::min(oplen, e - keepEnd);
            }
            t = e;
        } else {
            // Gaps do not advance t. One that sits exactly at a cut start is kept here, and
            // foldClipGaps then moves it into the H.
            if (head <= t && t < keepEnd)
                cigar.push_back(w);
            if (op == BAM_CDEL) {
                if (t < head)
                    headAdj += oplen;
                else if (t >= keepEnd)
                    tailAdj += oplen;
            }
        }
    }
    const int32_t lead = std::max(0, leadH + head + headAdj);
    if (lead)
        cigar[0] = bam_cigar_gen(static_cast<uint32_t>(lead), BAM_CHARD_CLIP);
    else
        cigar.erase(cigar.begin());
    // A read with a single op would report the same H as leading and trailing, so the trailing one
    // counts only with more ops.
    const int32_t trail =
        tailAdj + (r.unclippedEnd - r.clipEnd) + (read->n_cigar > 1 ? trailH : 0);
    if (trail > 0)
        cigar.push_back(bam_cigar_gen(static_cast<uint32_t>(trail), BAM_CHARD_CLIP));
    foldClipGaps(cigar);

    int64_t pos = read->pos;
    // The position moves by the growth of the leading clips. 5S20M at 100 cut at 103 becomes
    // 8H17M, and 100 + 8 - 5 is 103. If only soft clipped bases go, as in 3H2S20M, the sums are
    // equal and the position stays.
    if (removedHead > 0)
        pos += leadingClips(cigar) - leadingClips(read);
    return pieces.make(read, static_cast<int32_t>(pos), cigar, removedHead, keepEnd - head);
}

// ---------------------------------------------------------------- splitting

namespace {

void handOn(const ClippedRead& r, std::deque<ClippedRead>& queue, OverhangClipper* clipper)
{
    if (clipper)
        clipper->addPiece(r);
    else
        queue.push_back(r);
}

} // namespace

void splitAtJunctions(Read* read, std::deque<ClippedRead>& queue, int32_t lo, int32_t hi,
                      OverhangClipper* clipper, ReadPieces& pieces)
{
    const int n = read->n_cigar;
    bool spliced = false;
    for (int k = 0; k < n && !spliced; ++k)
        spliced = bam_cigar_op(read->cigar[k]) == BAM_CREF_SKIP;
    // A read without N op is handed on as it is, not owned, and without a test against [lo, hi).
    if (!spliced) {
        handOn(ClippedRead(read, 0), queue, clipper);
        return;
    }
    // [g, l) is the reference span of the section being walked, and h is the index of the last N
    // op, so the section's ops start at h + 1.
    int64_t l = read->pos, g = read->pos;
    int h = -1;
    for (int t = 0; t < n; ++t) {
        const uint32_t w = read->cigar[t];
        const uint32_t op = bam_cigar_op(w);
        const int32_t len = static_cast<int32_t>(bam_cigar_oplen(w));
        if (op != BAM_CREF_SKIP) {
            if (consumesRef(op))
                l += len;
            continue;
        }
        if (g < hi && lo < l)
            handOn(ClippedRead(extractPiece(read, h + 1, t, pieces), 1), queue, clipper);
        const Junction j{static_cast<int32_t>(l), static_cast<int32_t>(l + len)};
        g = j.end;
        // Registered even if the section before it lay outside the window, since reads of the
        // window may still overhang this junction.
        if (clipper && lo < j.end && j.start < hi)
            clipper->addJunction(j);
        h = t;
        l = g;
    }
    if (g < hi && lo < l)
        handOn(ClippedRead(extractPiece(read, h + 1, n, pieces), 1), queue, clipper);
}

// ---------------------------------------------------------------- OverhangClipper

void OverhangClipper::reset(int32_t maxBases, int32_t maxMismatches, const char* refBases,
                            int32_t refStart, int32_t refEnd)
{
    // The queue is emptied without giving owned pieces back to the pool, so drainInto has to come
    // first. refBases is kept as a pointer whose first base is refStart; it must stay valid while
    // pieces are checked.
    junctionsByStart_.clear();
    junctionsByEnd_.clear();
    junctionCount_ = 0;
    pending_.clear();
    maxBases_ = maxBases;
    maxMismatches_ = maxMismatches;
    refBases_ = refBases;
    refStart_ = refStart;
    refEnd_ = refEnd;
}

void OverhangClipper::addPiece(const ClippedRead& piece)
{
    ClippedRead r = piece;
    if (r.read) {
        found_.clear();
        const int32_t a = r.unclippedStart, b = r.unclippedEnd;
        // An overhang needs one junction end inside the read, and that may be either one, so both
        // maps are searched. The range is one wider at each side, and the overlap test below does
        // the exact selection.
        for (const auto* map : {&junctionsByStart_, &junctionsByEnd_})
            for (auto it = map->lower_bound(a - 1); it != map->end() && it->first <= b + 1; ++it)
                for (const Junction& j : it->second)
                    if (j.start < b && j.end > a)
                        found_.push_back(j);
        // A junction with both ends in range was found through both maps; sorting brings the
        // copies together for unique.
        std::sort(found_.begin(), found_.end());
        found_.erase(std::unique(found_.begin(), found_.end()), found_.end());
        // r changes along the way: after a cut, the next junction is compared with the new,
        // shorter extent.
        for (const Junction& j : found_)
            clipOverhang(j, r);
    }
    pending_.push_back(r);
}

void OverhangClipper::addJunction(const Junction& j)
{
    // The queued pieces have already met a known junction, either when it was registered or when
    // they were added.
    auto it = junctionsByStart_.find(j.start);
    if (it != junctionsByStart_.end() && it->second.count(j))
        return;
    for (ClippedRead& r : pending_)
        clipOverhang(j, r);
    junctionsByStart_[j.start].insert(j);
    junctionsByEnd_[j.end].insert(j);
    ++junctionCount_;
}

void OverhangClipper::drainInto(std::deque<ClippedRead>& queue)
{
    for (ClippedRead& r : pending_)
        queue.push_back(r);
    // The ownership flag travels with the copies, so whoever empties the queue has to release the
    // owned reads. The junctions stay registered until reset.
    pending_.clear();
}

void OverhangClipper::clipOverhang(const Junction& j, ClippedRead& r)
{
    if (!r.read)
        return;
    const int32_t a = r.unclippedStart, b = r.unclippedEnd, len = r.readLength;
    // The read must end, or for left begin, strictly inside the intron and reach beyond the other
    // side. A section that stops exactly at j.start is no overhang.
    const bool right = a < j.start && j.start < b && b < j.end;
    const bool left = j.start < a && a < j.end && j.end < b;
    if (!right && !left)
        return;
    // With the junction [200, 500) and a read over [150, 206), n is 6 and the bases are compared
    // with the reference from 200 on.
    const int32_t n = right ? b - j.start : j.end - a;
    const int32_t refFrom = right ? j.start : a;
    const int32_t refTo = right ? b : j.end;
    // An overhang longer than half the read or than maxBases_ is taken as real alignment, and
    // without reference for the whole stretch there is nothing to compare with.
    if (n > len / 2 || n > maxBases_ || refFrom < refStart_ || refTo > refEnd_ || !refBases_)
        return;
    const char* bases = r.read->bases();
    if (!bases || len > r.read->len)
        return;
    const char* readPart = bases + (right ? len - n : 0);
    const char* refPart = refBases_ + (refFrom - refStart_);
    int32_t mismatches = 0;
    for (int32_t k = 0; k < n && mismatches <= maxMismatches_; ++k)
        mismatches += readPart[k] != refPart[k];
    // The read stays whole if its mismatches are within the limit and below half of n, rounded up.
    // With a limit of 1, one mismatch in 3 bases is kept (1 < 2), but one in 2 bases is clipped (1
    // is not below 1).
    if (mismatches <= maxMismatches_ && mismatches < (n + 1) / 2)
        return;
    if (left) {
        r.clipStart = std::max(r.clipStart, j.end);
    } else {
        r.clipStart = std::max(0, r.clipStart);
        r.clipEnd = std::min(r.clipEnd, j.start);
    }
    r.applyClip(*pieces_);
}
