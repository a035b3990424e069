/*
 * Compares each read's stored mate flags and template length with what its mate implies, and keeps
 * only the differences, keyed by the read's address. collectMateFixes passes mates at hand to
 * fixMatePair, then looks up the records of far mates and passes those to fixMateFromInfo. Neither
 * changes a read; applyMateFix later writes the stored values into the packed record, so it must
 * be given the same Read objects.
 */
#include "algo/demo/DedupMateFix.h"

#include <cstdlib>

#include "algo/demo/DupMetrics.h"
#include "algo/demo/MateInfo.h"
#include "algo/demo/ScoreFile.h"
#include "readdata/bam_record.h"

void fixMatePair(MateFixMap& fixes, const Read& a, const Read& b, const MarkingWindow& window)
{
    // The length is computed for p and q gets its negation, so 200 for p means -200 for q. The
    // BAM_FREAD1 bit of b decides which mate is p.
    const bool bFirst = (b.flag & BAM_FREAD1) != 0;
    const Read& p = bFirst ? b : a;
    const Read& q = bFirst ? a : b;
    // The sync works on copies, so a difference from the read's own flag afterwards means that a
    // fix is needed.
    uint16_t fp = p.flag;
    uint16_t fq = q.flag;
    bam1_sync_mate_flags(&fp, &fq);
    const int32_t t = bam1_calc_isize(p.tid, p.flag, static_cast<int32_t>(p.pos), static_cast<int32_t>(p.end),
                                      q.tid, q.flag, static_cast<int32_t>(q.pos), static_cast<int32_t>(q.end));
    if ((fp != p.flag || t != p.isize) && window.contains(p))
        fixes[&p] = {fp, t};
    // -t of the most negative length would overflow; it cannot come from
    // two reads on one contig.
    const int32_t mt = t == INT32_MIN ? t : -t;
    if ((fq != q.flag || q.isize != mt) && window.contains(q))
        fixes[&q] = {fq, mt};
}

void fixMateFromInfo(MateFixMap& fixes, const Read& read, const ScoreRecord& mate, const MarkingWindow& window)
{
    if (!window.contains(read))
        return;
    uint16_t fr = read.flag;
    uint16_t fm = static_cast<uint16_t>(mate.flags);
    bam1_sync_mate_flags(&fr, &fm);
    const int32_t t = bam1_calc_isize(read.tid, read.flag, static_cast<int32_t>(read.pos),
                                      static_cast<int32_t>(read.end), read.mtid,
                                      static_cast<uint32_t>(mate.flags), static_cast<int32_t>(read.mpos), mate.end);
    if (fr != read.flag || t != read.isize)
        fixes[&read] = {fr, t};
}

void collectMateFixes(const DedupParams& params, const MateInfoBase& info, const MarkingWindow& window,
                      const std::vector<Read*>& reads, uint32_t mask, MateFixMap& fixes,
                      std::vector<Read*>& candidates, ReadPairs& pairs)
{
    candidates.clear();
    pairs.clear();
    for (Read* r : reads)
        if (!(r->flag & mask))
            candidates.push_back(r);
    collectMatePairs(candidates, pairs, 0);
    for (const auto& pr : pairs)
        fixMatePair(fixes, *pr.first, *pr.second, window);
    for (const Read* r : candidates) {
        if (!window.contains(*r))
            continue;
        // Only reads with a mate on another contig or at least pairStartDistThr away are looked
        // up; a near mate not paired above gives no fix.
        const bool otherContig = r->tid != r->mtid && r->tid >= 0 && r->mtid >= 0;
        const int64_t distance = std::llabs(static_cast<int64_t>(r->pos) - static_cast<int64_t>(r->mpos));
        if (!otherContig && distance < params.pairStartDistThr)
            continue;
        if (const ScoreRecord* m = info.lookup(*r))
            fixMateFromInfo(fixes, *r, *m, window);
    }
}

void applyMateFix(const MateFixMap& fixes, const Read& read, bam1_t* rec, bool fixisize,
                  LibraryDupCounters& counters)
{
    auto it = fixes.find(&read);
    if (it == fixes.end())
        return;
    const MateFix& fix = it->second;
    const uint16_t flag = static_cast<uint16_t>(fix.flag);
    if (flag != rec->core.flag) {
        // XOR leaves just the bits that differ: 67 in the record and 99 in the fix give 32,
        // BAM_FMREVERSE, which adds one to r_errors.
        const uint16_t changed = flag ^ rec->core.flag;
        rec->core.flag = flag;
        if (changed & BAM_FMUNMAP)
            counters[DUP_U_ERRORS] += 1;
        if (changed & BAM_FMREVERSE)
            counters[DUP_R_ERRORS] += 1;
    }
    if (fixisize && fix.isize != rec->core.isize) {
        rec->core.isize = fix.isize;
        counters[DUP_ISIZE_ERRORS] += 1;
    }
}
