/*
 * Builds reads whose placement and CIGAR differ from those of the read they come from. place()
 * takes a ready CIGAR and a start, while the constructor that takes edgeClip first walks the
 * source read's own CIGAR and keeps what falls in the clip's window. Both ways fill cigarOps, set
 * pos and end, write the resulting window back to the clip and use finish() to point bases and
 * qualities into the source's buffers. toBam() then packs the read and adds its read group.
 */
#include "algo/vcall/RealignedRead.h"

#include <algorithm>
#include <cstring>

#include "base/Assert.h"
#include "base/Exception.h"
#include "base/errmsg.h"
#include "readdata/BamHeader.h"
#include "readdata/ReadClip.h"
#include "readdata/bam_record.h"

// Clip coordinates that do not fit the read are a caller's bug.
#define CLIP_CHECK(expr, text) VASSERT_TEXT(expr, text)

namespace {

// Bit 2 of htslib's op type marks ops that advance on the reference, bit 1 those that use read
// bases.
bool consumesRef(uint32_t op)
{
    return bam_cigar_type(op) & 2;
}

void append(std::vector<uint32_t>& ops, uint32_t code, int64_t len)
{
    // Equal neighbours merge, so a 10S counted as aligned before 90M gives 100M and not 10M90M.
    // The length sits above the op bits, so adding the shifted length leaves the code alone.
    if (!ops.empty() && bam_cigar_op(ops.back()) == code)
        ops.back() += static_cast<uint32_t>(len) << BAM_CIGAR_SHIFT;
    else
        ops.push_back(bam_cigar_gen(static_cast<uint32_t>(len), code));
}

} // namespace

const ReadGroup* readGroupOf(const Read* r)
{
    return r ? r->readGroup() : nullptr;
}

RealignedRead::RealignedRead(ReadClip& clip, uint32_t newStart, const uint32_t* ops, size_t nOps,
                             int32_t haplotypeIndex, bool edgeClip)
    : Read(*clip.read), haplotypeIndex(haplotypeIndex), rg(readGroupOf(clip.read))
{
    place(clip, newStart, ops, nOps, edgeClip);
}

void RealignedRead::reset(ReadClip& clip, uint32_t newStart, const uint32_t* ops, size_t nOps,
                          int32_t haplotype, bool edgeClip)
{
    VASSERT(clip.read != this);
    Read::operator=(*clip.read);
    haplotypeIndex = haplotype;
    rg = readGroupOf(clip.read);
    // place() takes an empty cigarOps to mean that no op has been kept yet; ops left from an
    // earlier use would switch off its handling of leading deletions.
    cigarOps.clear();
    place(clip, newStart, ops, nOps, edgeClip);
}

void RealignedRead::place(ReadClip& clip, uint32_t newStart, const uint32_t* ops, size_t nOps, bool edgeClip)
{
    pos = end = newStart;
    cigarOps.reserve(nOps);
    for (size_t i = 0; i < nOps; ++i) {
        const uint32_t op = bam_cigar_op(ops[i]);
        const uint32_t n = bam_cigar_oplen(ops[i]);
        // With newStart 100, 3D5M gives pos 103, end 108 and the CIGAR 5M.
        if (cigarOps.empty() && op == BAM_CDEL) {
            pos += n;
            end += n;
            continue;
        }
        cigarOps.push_back(ops[i]);
        if (consumesRef(op))
            end += n;
    }
    // finish() needs the clip's offsets into the source read, so it runs before they are rewritten
    // to 0 and len, which count from this read's own first base.
    finish(edgeClip, *clip.read, clip.qstart, clip.qstop);
    clip.rstart = pos;
    clip.rstop = end;
    clip.qstart = 0;
    clip.qstop = len;
}

RealignedRead::RealignedRead(bool edgeClip, ReadClip& clip)
    : Read(*clip.read), haplotypeIndex(-1), rg(readGroupOf(clip.read))
{
    const Read& r = *clip.read;
    const int64_t rs = clip.qstart, re = clip.qstop;
    int64_t ws = clip.rstart, we = clip.rstop;
    int64_t l = r.pos, h = 0;
    bool first = true;
    for (int32_t i = 0; i < r.n_cigar; ++i) {
        const uint32_t op = bam_cigar_op(r.cigar[i]);
        const int64_t opl = bam_cigar_oplen(r.cigar[i]);
        if (op == BAM_CHARD_CLIP)
            continue;
        uint32_t code = op;
        int64_t refBeg = l;
        int64_t refLen = consumesRef(op) ? opl : 0;
        const int64_t readLen = bam_cigar_type(op) & 1 ? opl : 0;
        int64_t refStep = refLen;
        if (op == BAM_CSOFT_CLIP) {
            if (first && ws < l) {
                // The window reaches into the leading clip: it is aligned
                // just before the read's start.
                const int64_t sloc = l - opl;
                // Where the first kept base would lie: for a read at 100 with 10S and qstart 4,
                // sloc is 90 and s is 94.
                const int64_t s = sloc + rs;
                if (s < ws) {
                    CLIP_CHECK(we < ws + opl, "clip.eloc < clip.sloc + opl");
                    we -= ws - s;
                    ws = s;
                } else {
                    CLIP_CHECK(ws == s, "clip.sloc == sloc + clip.soff - soff");
                }
                code = BAM_CMATCH;
                refBeg = sloc;
                refLen = opl;
                // l is already the alignment start, so the leading clip must not move it.
                refStep = 0;
            } else if (!first && l < we) {
                CLIP_CHECK(we == l + (re - h), "clip.eloc == sloc + clip.eoff - soff");
                code = BAM_CMATCH;
                refLen = refStep = opl;
            }
        }
        first = false;
        // Both ends must be reached: an insertion right at we takes no reference but may still
        // hold read bases before re.
        if (refBeg >= we && h >= re)
            break;
        const int64_t refEnd = refBeg + refLen, readEnd = h + readLen;
        if (refEnd > ws || readEnd > rs) {
            int64_t n = std::min(refEnd, we) - std::max(refBeg, ws);
            // An insertion has no extent on the reference, so its overlap there is 0 and the read
            // offsets give the length: 5I at offset 20 in a clip over offsets 0 to 60 gives 25 -
            // 20 = 5.
            if (n == 0)
                n = std::min(readEnd, re) - std::max(h, rs);
            CLIP_CHECK(n > 0, "opl > 0");
            append(cigarOps, code, n);
        }
        l += refStep;
        h += readLen;
    }
    clip.rstart = static_cast<uint32_t>(ws);
    clip.rstop = static_cast<uint32_t>(we);
    pos = static_cast<uint32_t>(ws);
    end = static_cast<uint32_t>(we);
    finish(edgeClip, r, clip.qstart, clip.qstop);
}

void RealignedRead::finish(bool edgeClip, const Read& source, int32_t qstart, int32_t qstop)
{
    if (edgeClip && !cigarOps.empty()) {
        // With a single op both pointers are the same; the second pass then finds a soft clip and
        // changes nothing.
        for (uint32_t* w : {&cigarOps.front(), &cigarOps.back()})
            if (bam_cigar_op(*w) == BAM_CINS)
                *w = bam_cigar_gen(bam_cigar_oplen(*w), BAM_CSOFT_CLIP);
    }
    setCigar(cigarOps.data(), static_cast<int32_t>(cigarOps.size()));
    Read& src = const_cast<Read&>(source);
    const char* b = src.bases();
    const uint8_t* q = src.quals();
    bases_ = b ? const_cast<char*>(b) + qstart : nullptr;
    quals_ = q ? const_cast<uint8_t*>(q) + qstart : nullptr;
    len = qstop - qstart;
}

void RealignedRead::toBam(bam1_t* out)
{
    Read::toBam(out);
    encodeAux(out);
}

void RealignedRead::encodeAux(bam1_t* out)
{
    if (!rg || !rg->id)
        return;
    // A Z value is stored with its ending NUL, hence the extra byte.
    const int n = static_cast<int>(std::strlen(rg->id)) + 1;
    if (bam1_aux_append(out, "RG", 'Z', n, rg->id) < 0)
        throw RuntimeError(ERRMSG_FORMAT("Read %s cannot be stored as a BAM record\n", name));
}
