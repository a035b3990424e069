/*
 * Reconciles the two primary records of a template, then copies the result to their other
 * alignments. The order matters: a lone unmapped primary is first placed at its partner, then
 * positions and flags are exchanged, then the insert size is computed, and the secondary and
 * supplementary records are filled last, from finished primaries.
 */
#include "algo/primer/template_mate_fix.h"

#include <cstring>
#include <string>

#include "base/Exception.h"
#include "base/errmsg.h"
#include "readdata/Read.h"
#include "readdata/bam_record.h"

namespace {

constexpr uint16_t kNotPrimary = BAM_FSECONDARY | BAM_FSUPPLEMENTARY;

// The record's MC text, when it has one, made the mate's CIGAR; gone when
// the mate is unmapped.
void syncMateCigar(bam1_t* record, const bam1_t* mate)
{
    uint8_t* s = bam1_aux_find(record, "MC");
    if (!s)
        return;
    if (mate->core.flag & BAM_FUNMAP) {
        bam1_aux_del(record, s);
        return;
    }
    const std::string text = cigarToString(
        mate->core.n_cigar, reinterpret_cast<const cigar_word_t*>(bam1_cigar(mate)));
    // An equal text needs no rewrite; a value of another type is replaced by a Z text.
    if (*s == 'Z' && text == reinterpret_cast<const char*>(s + 1))
        return;
    if (bam1_aux_update(record, "MC", 'Z', static_cast<int>(text.size() + 1), text.c_str()) < 0)
        throw RuntimeError(ERRMSG_FORMAT("Out of memory\n"));
}

void setFlag(uint16_t& flag, uint16_t bit, bool on)
{
    flag = static_cast<uint16_t>(on ? flag | bit : flag & ~bit);
}

} // namespace

void fixTemplateMates(bam1_t* const* records, int n)
{
    if (n < 2)
        return;
    bam1_t* read1 = nullptr;
    bam1_t* read2 = nullptr;
    for (int i = 0; i < n; ++i) {
        const uint16_t f = records[i]->core.flag;
        if (f & kNotPrimary)
            continue;
        // A record with both bits counts as read 1, and if several primaries claim the same read
        // the last one is used.
        if (f & BAM_FREAD1)
            read1 = records[i];
        else if (f & BAM_FREAD2)
            read2 = records[i];
    }
    if (!read1 || !read2)
        return;
    bam1_core_t& c1 = read1->core;
    bam1_core_t& c2 = read2->core;

    // An unmapped read sits at its mapped mate, so that both sort together.
    const bool unmapped1 = c1.flag & BAM_FUNMAP, unmapped2 = c2.flag & BAM_FUNMAP;
    // Holds only when exactly one read is unmapped; a pair with both unmapped keeps its places.
    if (unmapped1 != unmapped2) {
        bam1_t* lost = unmapped1 ? read1 : read2;
        const bam1_t* kept = unmapped1 ? read2 : read1;
        if (lost->core.tid != kept->core.tid || lost->core.pos != kept->core.pos) {
            lost->core.tid = kept->core.tid;
            lost->core.pos = kept->core.pos;
            lost->end = lost->core.pos + 1;
            lost->core.bin = bam_reg2bin(lost->core.pos, static_cast<int64_t>(lost->core.pos) + 1);
        }
    }
    // Copied after the placement above, so both mates see the final coordinates.
    c2.mtid = c1.tid;
    c2.mpos = c1.pos;
    c1.mtid = c2.tid;
    c1.mpos = c2.pos;
    bam1_sync_mate_flags(&c1.flag, &c2.flag);
    const int32_t tlen = bam1_calc_tlen(read1, read2);
    c1.isize = tlen;
    // The pair carries opposite signs, for example 300 and -300.
    c2.isize = -tlen;
    syncMateCigar(read1, read2);
    syncMateCigar(read2, read1);

    for (int i = 0; i < n; ++i) {
        bam1_core_t& c = records[i]->core;
        if (!(c.flag & kNotPrimary))
            continue;
        // A record with neither read bit cannot be tied to a primary and keeps its mate fields.
        const bam1_t* primary = (c.flag & BAM_FREAD1) ? read1 : (c.flag & BAM_FREAD2) ? read2 : nullptr;
        if (!primary)
            continue;
        const bam1_t* mate = primary == read1 ? read2 : read1;
        c.mtid = primary->core.mtid;
        c.mpos = primary->core.mpos;
        c.isize = primary->core.isize;
        // Its mate is the primary's mate: the same mate flags.
        setFlag(c.flag, BAM_FMUNMAP, mate->core.flag & BAM_FUNMAP);
        setFlag(c.flag, BAM_FMREVERSE, mate->core.flag & BAM_FREVERSE);
    }
}
