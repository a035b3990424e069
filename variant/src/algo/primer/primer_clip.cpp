/*
 * Cuts a packed record down to its amplicon's insert. It first tags the record, then walks the
 * CIGAR to count the query bases to trim at each end, and either lowers their qualities in place
 * or builds a new CIGAR and position, writes them to a spare record and swaps that with the
 * caller's. The CIGAR, base and spare-record buffers belong to the trimmer, so concurrent calls
 * must not share one. When nothing aligned would be left, the record is unmapped instead.
 */
#include "algo/primer/primer_clip.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "algo/primer/Amplicon.h"
#include "algo/primer/ReadLite.h"
#include "algo/primer/TrimPrimer.h"
#include "base/Exception.h"
#include "base/errmsg.h"
#include "readdata/bam_record.h"

namespace {

// Bit value 1 of the type is set for M, I, S, = and X.
bool consumesRead(uint32_t op)
{
    return bam_cigar_type(op) & 1;
}

// Bit value 2 of the type is set for M, D, N, = and X.
bool consumesRef(uint32_t op)
{
    return bam_cigar_type(op) & 2;
}

[[noreturn]] void outOfMemory()
{
    throw RuntimeError(ERRMSG_FORMAT("Out of memory\n"));
}

// A per-base text (BI, BD, OQ) cut to the bases [from, to) a hard clip
// keeps; scratch holds the kept part while the record changes.
void cutBaseText(bam1_t* record, const char tag[2], int64_t from, int64_t to, std::vector<char>& scratch)
{
    const uint8_t* s = bam1_aux_find(record, tag);
    if (!s || *s != 'Z' || !s[1])
        return;
    const char* text = reinterpret_cast<const char*>(s + 1);
    const int64_t n = static_cast<int64_t>(std::strlen(text));
    // Clamped to the text's own length, so a text shorter than the read gives a shorter or empty
    // piece: with n 5, from 3 and to 8 the kept part is [3, 5).
    const int64_t b = std::min(from, n), e = std::max(b, std::min(to, n));
    scratch.assign(text + b, text + e);
    scratch.push_back('\0');
    if (bam1_aux_update(record, tag, 'Z', static_cast<int>(scratch.size()), scratch.data()) < 0)
        outOfMemory();
}

} // namespace

void bam1_make_unmapped(bam1_t* record)
{
    bam1_core_t& c = record->core;
    c.flag = static_cast<uint16_t>((c.flag | BAM_FUNMAP) & ~BAM_FPROPER_PAIR);
    c.mapq = 0;
    if (c.n_cigar) {
        const int32_t at = c.l_qname;
        const int32_t bytes = 4 * c.n_cigar;
        // The CIGAR lies right after the name, so sequence, qualities and tags move down over it,
        // 4 bytes per operation. Source and target can overlap, hence memmove.
        std::memmove(record->data + at, record->data + at + bytes,
                     static_cast<size_t>(record->data_len - at - bytes));
        record->data_len -= bytes;
        c.n_cigar = 0;
    }
    record->end = c.pos + 1;
    // A position of -1 counts as 0 for the bin only; pos itself stays -1 and end becomes 0.
    const int64_t pos = std::max<int32_t>(c.pos, 0);
    c.bin = bam_reg2bin(pos, pos + 1);
}

void bam1_trim(TrimPrimer& trimmer, const Amplicon* amplicon, const ReadLite& read, bam1_t* record,
               int ends, int clip)
{
    const std::string number = std::to_string(amplicon->ordinal);
    // Replaced, not appended: a read tagged by an earlier run keeps one tag.
    if (bam1_aux_update(record, trimmer.ampliconTag.c_str(), 'Z', static_cast<int>(number.size() + 1),
                        number.c_str()) < 0)
        outOfMemory();

    const TrimPrimer::Candidate& best = trimmer.best_;
    const int64_t iS = best.amplicon ? best.insertStart : amplicon->insertStart;
    const int64_t iE = best.amplicon ? best.insertEnd : amplicon->insertEnd;

    // Bases to trim at the start (qs) and at the end (te); soft-clipped
    // bases count as if aligned next to the alignment.
    int32_t lead = 0, trail = 0;
    read.softClipLengths(lead, trail);
    // g is the reference coordinate of the walk. It starts before the leading soft clip, so pos
    // 100 with 5S begins at 95, and soft clips advance it below although they consume no
    // reference.
    int64_t g = read.pos() - lead;
    int64_t qs = 0, te = 0;
    // Read after the tag update, because growing the record can relocate its data.
    const uint32_t* cigar = bam1_cigar(record);
    const int nCigar = record->core.n_cigar;
    for (int k = 0; k < nCigar; ++k) {
        const uint32_t w = bam1_cigar_word(cigar, k);
        const uint32_t op = bam_cigar_op(w);
        const int64_t n = bam_cigar_oplen(w);
        // An insertion has no reference length, so it is trimmed whole or not at all: one at g
        // equal to iS stays, one at g equal to iE goes.
        if (op == BAM_CINS) {
            if ((ends & TrimPrimer::END_START) && g < iS)
                qs += n;
            else if ((ends & TrimPrimer::END_END) && g >= iE)
                te += n;
        } else if (op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF || op == BAM_CSOFT_CLIP) {
            // With iS 100, iE 150 and 60M at g 95, the start loses clamp(5, 0, 60) = 5 bases and
            // the end loses 155 - 150 = 5.
            if (ends & TrimPrimer::END_START)
                qs += std::clamp<int64_t>(iS - g, 0, n);
            if (ends & TrimPrimer::END_END)
                te += std::max<int64_t>(0, g + n - std::max(g, iE));
        }
        if (consumesRef(op) || op == BAM_CSOFT_CLIP)
            g += n;
    }
    const int64_t len = record->core.l_qseq;
    // Bounded by the stored sequence, whose length is 0 for a record without bases even if its
    // CIGAR implies some.
    qs = std::min(qs, len);
    te = std::min(te, len);
    const int64_t qe = len - te;

    // Only qualities change in this mode, so CIGAR, position, NM and MD still hold and the rebuild
    // is skipped.
    if (clip == TrimPrimer::CLIP_LOW_BQ) {
        uint8_t* q = bam1_qual(record);
        const uint8_t low = static_cast<uint8_t>(trimmer.trimBaseQual & 0xff);
        for (int64_t i = 0; i < qs; ++i)
            q[i] = low;
        for (int64_t i = qe; i < len; ++i)
            q[i] = low;
        return;
    }
    if (qs == 0 && te == 0)
        return;
    // The two trims meet or cross: with 50 bases, qs 30 and te 25, qe is 25 and no base is left
    // between them. The bases themselves stay in the record, even for a hard clip.
    if (qs >= qe) {
        bam1_make_unmapped(record);
        return;
    }

    std::vector<uint32_t>& out = trimmer.cigar_;
    out.clear();
    int64_t m = 0;
    int64_t newPos = read.pos();
    for (int k = 0; k < nCigar; ++k) {
        const uint32_t w = bam1_cigar_word(cigar, k);
        const uint32_t op = bam_cigar_op(w);
        const int64_t n = bam_cigar_oplen(w);
        if (consumesRead(op)) {
            const int64_t u = m + n;
            // Keeps the overlap of query range [m, u) with [qs, qe). For 10S40M with qs 15 and qe
            // 50, the 10S vanishes, the 40M becomes 35M and newPos moves by 15 - 10 = 5.
            const int64_t kb = std::max(m, qs), ke = std::min(u, qe);
            if (kb < ke)
                out.push_back(bam_cigar_gen(static_cast<uint32_t>(ke - kb), op));
            if (m < qs && consumesRef(op))
                newPos += std::min(u, qs) - m;
            m = u;
        } else if (m < qs) {
            // A deletion or skip inside the trimmed start is dropped, but the reference it spans
            // still moves the position.
            if (op == BAM_CDEL || op == BAM_CREF_SKIP)
                newPos += n;
        } else if (m < qe) {
            out.push_back(w);
        }
    }
    const uint32_t clipOp = clip == TrimPrimer::CLIP_HARD ? BAM_CHARD_CLIP : BAM_CSOFT_CLIP;
    if (qs > 0 && !out.empty()) {
        // A trim that ends inside an old soft clip leaves a piece of it, which is merged instead
        // of giving two clips in a row: 10S soft clipped with qs 5 keeps 5S, which grows back to
        // 10S.
        if (bam_cigar_op(out.front()) == clipOp)
            out.front() += static_cast<uint32_t>(qs) << BAM_CIGAR_SHIFT;
        else
            out.insert(out.begin(), bam_cigar_gen(static_cast<uint32_t>(qs), clipOp));
    }
    if (len - qe > 0 && !out.empty()) {
        if (bam_cigar_op(out.back()) == clipOp)
            out.back() += static_cast<uint32_t>(len - qe) << BAM_CIGAR_SHIFT;
        else
            out.push_back(bam_cigar_gen(static_cast<uint32_t>(len - qe), clipOp));
    }
    int64_t refLen = 0;
    bool aligned = false;
    for (uint32_t w : out) {
        const uint32_t op = bam_cigar_op(w);
        if (consumesRef(op))
            refLen += bam_cigar_oplen(w);
        aligned = aligned || op == BAM_CMATCH || op == BAM_CINS || op == BAM_CDEL ||
                  op == BAM_CREF_SKIP || op == BAM_CEQUAL || op == BAM_CDIFF;
    }
    // Clips alone are no alignment. The caller's CIGAR is still untouched here, so unmapping works
    // on the original record.
    if (!aligned) {
        bam1_make_unmapped(record);
        return;
    }

    const bool hard = clip == TrimPrimer::CLIP_HARD;
    std::vector<char>& bases = trimmer.bases_;
    bases.resize(static_cast<size_t>(len) + 1);
    bam1_unpack_seq(static_cast<int>(len), bam1_seq(record), bases.data(), 0);
    // A hard clip passes on only the kept slice of bases and qualities; a soft clip keeps the full
    // length.
    const int64_t from = hard ? qs : 0;
    const int64_t newLen = hard ? qe - qs : len;
    const int64_t newEnd = newPos + refLen;
    // Created at the first rebuild and kept by the trimmer for later ones.
    if (!trimmer.rebuilt_)
        trimmer.rebuilt_ = bam1_init();
    bam1_t* rebuilt = trimmer.rebuilt_;
    const bam1_core_t& c = record->core;
    const char* name = bam1_qname(record);
    // Name, qualities and tags are read straight from the caller's record, so the result has to go
    // into a different one.
    if (bam1_set(rebuilt, name, static_cast<int>(std::strlen(name)), c.flag, c.tid,
                 static_cast<int32_t>(newPos), static_cast<int32_t>(newEnd), c.mapq,
                 static_cast<int>(out.size()), out.data(), c.mtid, c.mpos, c.isize,
                 static_cast<int>(newLen), bases.data() + from, bam1_qual(record) + from, record->l_aux,
                 bam1_aux(record)) < 0)
        outOfMemory();
    // The caller's pointer now holds the new contents, and the spare takes over the old buffers
    // for the next call.
    std::swap(*record, *rebuilt);
    record->end = static_cast<int32_t>(newEnd);

    // Alignment-derived tags no longer describe the alignment.
    bam1_aux_remove(record, "NM");
    bam1_aux_remove(record, "MD");
    // These texts hold one character per base, so they must shrink with the sequence. The bases
    // are already packed by now, which frees their buffer to serve as scratch.
    if (hard) {
        for (const char* tag : {"BI", "BD", "OQ"})
            cutBaseText(record, tag, qs, qe, bases);
    }
}
