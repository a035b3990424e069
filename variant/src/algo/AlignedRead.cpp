/*
 * Carries a read from its old alignment to a new one and builds the BAM record for the result. A
 * caller sets newCigar, directly or through setNewCigar or stripClipOps, and newPos, then asks
 * acceptNewAlignment whether the change counts. computeMdNm derives the edit distance that
 * getRecord later stores in NM, so it has to run before the record is built. The built record is
 * cached in the object until it is detached, dropped by acceptNewAlignment or freed by the
 * destructor.
 */
#include "algo/AlignedRead.h"

#include <cstdlib>
#include <cstring>

#include "readdata/Read.h"
#include "readdata/bam_record.h"

namespace {

bool isClipOp(uint32_t op)
{
    return op == BAM_CSOFT_CLIP || op == BAM_CHARD_CLIP || op == BAM_CPAD;
}

// Length of the leading run of clip ops, and the start of the trailing one.
void clipRuns(const Read* r, int& lead, int& trailFrom)
{
    const int n = r->n_cigar;
    lead = 0;
    while (lead < n && isClipOp(bam_cigar_op(r->cigar[lead])))
        ++lead;
    // The trailing scan stops at lead, so a CIGAR made of clips alone gives lead = trailFrom = n
    // and no op is counted twice. For 5S90M5S the results are lead 1 and trailFrom 2.
    trailFrom = n;
    while (trailFrom > lead && isClipOp(bam_cigar_op(r->cigar[trailFrom - 1])))
        --trailFrom;
}

} // namespace

AlignedRead::AlignedRead(Read* r, int32_t lead, int32_t trail)
    : read(r), leadingSoftClip(lead), trailingSoftClip(trail), mapq(r->mapq)
{
}

AlignedRead::~AlignedRead()
{
    dropRecord();
}

void AlignedRead::dropRecord()
{
    if (record) {
        bam1_destroy(record);
        record = nullptr;
    }
}

int32_t AlignedRead::alignedLength() const
{
    return read->len - leadingSoftClip - trailingSoftClip;
}

// For an old CIGAR 5S90M5S and ops 40M2D50M the result is 5S40M2D50M5S. ops must not be newCigar
// itself, which is cleared before ops is copied in.
void AlignedRead::setNewCigar(const std::vector<uint32_t>& ops)
{
    if (leadingSoftClip + trailingSoftClip == 0) {
        newCigar = ops;
        return;
    }
    int lead, trailFrom;
    clipRuns(read, lead, trailFrom);
    // Op by op, each word copied out first: the read's CIGAR words may be
    // unaligned, and push_back would bind a reference to one.
    newCigar.clear();
    for (int i = 0; i < lead; ++i)
        newCigar.push_back(uint32_t{read->cigar[i]});
    newCigar.insert(newCigar.end(), ops.begin(), ops.end());
    for (int i = trailFrom; i < read->n_cigar; ++i)
        newCigar.push_back(uint32_t{read->cigar[i]});
}

void AlignedRead::stripClipOps()
{
    const int n = read->n_cigar;
    int i = 0;
    while (i < n && isClipOp(bam_cigar_op(read->cigar[i])))
        ++i;
    newCigar.clear();
    for (; i < n && !isClipOp(bam_cigar_op(read->cigar[i])); ++i)
        newCigar.push_back(uint32_t{read->cigar[i]}); // a copy: the word may be unaligned
}

// A false result leaves newCigar as it was, and getRecord uses any newCigar that is not empty, so
// a caller that wants the old alignment back has to clear it.
bool AlignedRead::acceptNewAlignment(int32_t maxShift)
{
    // A record cached earlier may describe another alignment, so it goes first, whatever the
    // answer turns out to be.
    dropRecord();
    if (newCigar.empty())
        return false;
    // The CIGAR alone decides here: an identical one is refused even if newPos differs from the
    // old start.
    if (newCigar.size() == static_cast<size_t>(read->n_cigar)) {
        bool same = true;
        for (int i = 0; same && i < read->n_cigar; ++i)
            same = newCigar[static_cast<size_t>(i)] == read->cigar[i];
        if (same)
            return false;
    }
    const int32_t old = static_cast<int32_t>(read->pos);
    // -1 means no new start was set; the old one is then filled in and the shift test is not
    // needed.
    if (newPos == -1) {
        newPos = old;
        return true;
    }
    // Both ends count: from 1000 with maxShift 200, starts 800 to 1200 pass.
    return old - maxShift <= newPos && newPos <= old + maxShift;
}

// Reference ACGT against read ACTT with 4M gives md "2G1" and nm 1. With 2M1D2M, reference ACGTT
// and the same read give "2^G2" and nm 1.
void AlignedRead::computeMdNm(const std::string& ref, int32_t refStart)
{
    md.clear();
    nm = 0;
    if (newCigar.empty())
        return;
    const char* bases = read->bases();
    const int64_t rlen = static_cast<int64_t>(ref.size());
    int64_t qi = 0;
    int64_t ri = (newPos != -1 ? newPos : static_cast<int32_t>(read->pos)) - int64_t{refStart};
    int32_t matches = 0, indels = 0, mismatches = 0;
    const size_t n = newCigar.size();
    for (size_t k = 0; k < n; ++k) {
        const uint32_t op = bam_cigar_op(newCigar[k]);
        const int32_t len = static_cast<int32_t>(bam_cigar_oplen(newCigar[k]));
        switch (op) {
        case BAM_CMATCH:
        case BAM_CEQUAL:
        case BAM_CDIFF:
            for (int32_t j = 0; j < len; ++j, ++qi, ++ri) {
                const bool inside = ri >= 0 && ri < rlen;
                // Positions outside ref read as 'N': a differing base there goes into md but does
                // not add to nm.
                const char rb = inside ? ref[static_cast<size_t>(ri)] : 'N';
                if (qi < read->len && bases[qi] == rb) {
                    ++matches;
                } else {
                    md += std::to_string(matches);
                    md += rb;
                    if (inside)
                        ++mismatches;
                    matches = 0;
                }
            }
            break;
        // Inserted bases have no reference base to show, so they count in nm and leave md and the
        // running match count alone.
        case BAM_CINS:
            qi += len;
            indels += len;
            break;
        case BAM_CDEL:
            // A deletion at either end of the CIGAR adds nothing to md or nm, yet the reference
            // position still moves past it.
            if (k != 0 && k + 1 != n) {
                md += std::to_string(matches);
                md += '^';
                for (int32_t j = 0; j < len; ++j) {
                    const int64_t at = ri + j;
                    md += at >= 0 && at < rlen ? ref[static_cast<size_t>(at)] : 'N';
                }
                indels += len;
                matches = 0;
            }
            ri += len;
            break;
        case BAM_CSOFT_CLIP:
            qi += len;
            break;
        default:
            break;
        }
    }
    // The closing count is written even when it is 0, so md ends in a number, as the MD format
    // requires.
    md += std::to_string(matches);
    nm = indels + mismatches;
}

bam1_t* AlignedRead::getRecord(bool detach)
{
    if (!record) {
        bam1_t old{};
        read->toBam(&old);
        bam1_t* b = bam1_init();
        if (!b) {
            std::free(old.data);
            return nullptr;
        }
        b->core = old.core;
        bool ok = true;
        // Without a new CIGAR the record is a plain copy, and newPos, mapq and nm are not applied.
        if (newCigar.empty()) {
            ok = bam1_copy(b, &old) != nullptr;
        } else {
            const bam1_core_t& c = old.core;
            const int32_t nc = static_cast<int32_t>(newCigar.size());
            // Bases are packed two to a byte, rounded up, with one quality byte each: 5 bases take
            // 3 + 5 = 8 bytes.
            const int32_t seqBytes = (c.l_qseq + 1) / 2 + c.l_qseq;
            const int64_t need = int64_t{c.l_qname} + 4 * int64_t{nc} + seqBytes + old.l_aux;
            // The record's n_cigar field has 16 bits, so a longer CIGAR fails here instead of
            // being cut.
            ok = nc <= 0xffff && need < INT32_MAX / 2;
            if (ok) {
                int32_t cap = 64;
                // Doubling leaves at least 64 spare bytes for the tags added below: a need of 300
                // gives 512.
                while (cap < need + 64)
                    cap *= 2;
                b->data = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(cap)));
                ok = b->data != nullptr;
                b->m_data = cap;
            }
            if (ok) {
                uint8_t* p = b->data;
                std::memcpy(p, old.data, c.l_qname);
                p += c.l_qname;
                std::memcpy(p, newCigar.data(), 4 * static_cast<size_t>(nc));
                p += 4 * nc;
                // Bases, qualities and tags lie back to back after the old CIGAR, so one copy
                // moves them all.
                std::memcpy(p, bam1_seq(&old), static_cast<size_t>(seqBytes + old.l_aux));
                b->data_len = static_cast<int32_t>(need);
                b->l_aux = old.l_aux;
                b->core.n_cigar = static_cast<uint16_t>(nc);
                const bool moved = newPos != -1 && newPos != c.pos;
                if (newPos != -1)
                    b->core.pos = newPos;
                if (mapq != -1)
                    b->core.mapq = static_cast<uint8_t>(mapq);
                // The span changes with the CIGAR even where the start stays.
                const int32_t end = bam1_ref_end(b, bam1_cigar(b));
                b->core.bin = bam_reg2bin(b->core.pos, end);

                const std::string oc = cigarToString(c.n_cigar, reinterpret_cast<const cigar_word_t*>(bam1_cigar(&old)));
                // Removing any earlier OC first keeps the tag single, holding the CIGAR of the
                // read as it came in.
                bam1_aux_remove(b, "OC");
                ok = bam1_aux_append(b, "OC", 'Z', static_cast<int>(oc.size() + 1), oc.c_str()) == 0;
                if (ok && moved) {
                    bam1_aux_remove(b, "OP");
                    // OP is 1-based while core.pos is 0-based: an old start of 99 is stored as
                    // 100.
                    const int32_t op = c.pos + 1;
                    ok = bam1_aux_append(b, "OP", 'i', 4, &op) == 0;
                }
                // The old MD describes the replaced alignment, so it is taken out.
                bam1_aux_remove(b, "MD");
                // NM keeps its place among the tags.
                if (ok && bam1_aux_find(b, "NM")) {
                    if (nm >= 0 && nm <= 255) {
                        const uint8_t v = static_cast<uint8_t>(nm);
                        ok = bam1_aux_update(b, "NM", 'C', 1, &v) == 0;
                    } else {
                        ok = bam1_aux_update(b, "NM", 'i', 4, &nm) == 0;
                    }
                }
            }
        }
        std::free(old.data);
        if (!ok) {
            bam1_destroy(b);
            return nullptr;
        }
        b->end = bam1_calc_end(b);
        record = b;
    }
    bam1_t* r = record;
    // Clearing the pointer hands ownership over: the destructor no longer frees the record, and a
    // later call builds a new one.
    if (detach)
        record = nullptr;
    return r;
}

void AlignedRead::print(FILE* out) const
{
    const int32_t ns = newPos != -1 ? newPos : static_cast<int32_t>(read->pos);
    std::fprintf(out, "ns=%d mismatchScore=%d alignedScore=%d realignedMappingQual=%d\t", ns + 1,
                 mismatchScore, alignedScore, mapq);
    std::fprintf(out, "%s\t", read->name);
    const char* b = read->bases();
    const uint8_t* q = read->quals();
    std::fwrite(b, 1, static_cast<size_t>(read->len), out);
    std::fputc('\t', out);
    // A read without qualities prints one '*' per base.
    for (int32_t i = 0; i < read->len; ++i)
        std::fputc(q ? q[i] + 33 : '*', out);
    std::fputc('\t', out);
    if (newCigar.empty())
        std::fputs(read->cigarString().c_str(), out);
    else
        std::fputs(cigarToString(static_cast<int>(newCigar.size()),
                             reinterpret_cast<const cigar_word_t*>(newCigar.data()))
                       .c_str(),
                   out);
    std::fputc('\n', out);
}
