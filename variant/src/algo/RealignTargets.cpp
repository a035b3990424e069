/*
 * Collects evidence for indels and point differences per locus and turns it into events that cover
 * the stretches to realign. markKnownSite and markRead write flags and a furthest position into a
 * vector of marks in which element i stands for position from + i. settleMarks must run after the
 * last markRead and before makeEvents, because markRead may leave a read's reach at one locus
 * only. makeEvents then walks the marks in order and merges each new event into the last one while
 * that one still reaches past it.
 */
#include "algo/RealignTargets.h"

#include <cstdlib>
#include <cstring>

#include "readdata/Read.h"
#include "readdata/bam_record.h"

// ---------------------------------------------------------------- events

RealignEvent::RealignEvent(const char* c, uint32_t start, uint32_t stop, int32_t farest, int32_t t)
    : contig(c), locStart(start), locStop(stop), farestPos(farest),
      eventStart(t & INDEL ? static_cast<int32_t>(start) : -1),
      eventStop(t & INDEL ? static_cast<int32_t>(stop) : -1), type(t)
{
    // A pure point event keeps start and stop at -1 until merge finds a second point near it.
    if (t & POINT)
        pointEvents.push_back(static_cast<int32_t>(start));
}

// Expects e to come from a later locus than the events merged before it. An indel keeps the
// earliest start and moves the stop to e's.
void RealignEvent::merge(const RealignEvent& e)
{
    if (e.type & INDEL) {
        if (eventStart == -1)
            eventStart = e.eventStart;
        eventStop = e.eventStop;
        farestPos = e.farestPos;
    }
    if ((e.type & POINT) && !e.pointEvents.empty()) {
        const int32_t p = e.pointEvents.front();
        // Two points at most 9 apart make a stretch of their own: 100 and 109 give start 100 and
        // stop 109, while 100 and 110 do not.
        if (!pointEvents.empty() && p - pointEvents.back() <= 9) {
            const int32_t last = pointEvents.back();
            eventStop = std::max(eventStop, p);
            farestPos = e.farestPos;
            eventStart = eventStart == -1 ? last : std::min(eventStart, last);
        }
        // Recorded even when it is too far away, since the next point is measured from this one.
        pointEvents.push_back(p);
    }
}

// ---------------------------------------------------------------- alleles

int classifyAllele(size_t refLength, const char* alt, size_t altLength)
{
    // The symbolic forms have to be ruled out first, as the length tests below would take
    // something like "<DEL>" for an inserted sequence.
    if (altLength == 1 && static_cast<unsigned char>(alt[0]) < 0x20)
        return ALLELE_SYMBOLIC;
    if (altLength >= 3 && alt[0] == '<' && alt[altLength - 1] == '>')
        return ALLELE_SYMBOLIC;
    // Catches a lone "." as well as a dot at either end of a sequence.
    if (altLength > 0 && (alt[0] == '.' || alt[altLength - 1] == '.'))
        return ALLELE_SYMBOLIC;
    if (std::memchr(alt, '[', altLength) || std::memchr(alt, ']', altLength))
        return ALLELE_SYMBOLIC;
    // For a reference of length 1, "AT" is an indel and "T" a SNP; for length 2, "TG" is an MNP.
    if (altLength != refLength)
        return ALLELE_INDEL;
    return altLength == 1 ? ALLELE_SNP : ALLELE_MNP;
}

// Gives the common class of a comma-separated list, or ALLELE_MIXED. An empty list gives
// ALLELE_NONE with count 0, and a comma at the end adds no allele.
int classifyAlleles(size_t refLength, const char* alts, int* alleleCount)
{
    int cls = ALLELE_NONE;
    int count = 0;
    const char* p = alts;
    while (*p) {
        const char* comma = std::strchr(p, ',');
        const size_t n = comma ? static_cast<size_t>(comma - p) : std::strlen(p);
        const int c = classifyAllele(refLength, p, n);
        // With reference length 1, "T,AT" starts as SNP and turns mixed at the indel. It stays
        // mixed, because no single allele has that class.
        cls = count == 0 ? c : (cls == c ? cls : ALLELE_MIXED);
        ++count;
        if (!comma)
            break;
        p = comma + 1;
    }
    if (alleleCount)
        *alleleCount = count;
    return cls;
}

// ---------------------------------------------------------------- intervals

const Region* intervalFrom(const std::vector<Region>& intervals, int32_t& index, uint32_t pos)
{
    // The index only moves forward, so the intervals must be sorted and pos must not go down
    // between calls. The result may start after pos: with 10-20 and 30-40, position 20 gives the
    // second interval, so the caller has to check the start.
    const int32_t n = static_cast<int32_t>(intervals.size());
    while (index < n && intervals[static_cast<size_t>(index)].end <= pos)
        ++index;
    return index < n ? &intervals[static_cast<size_t>(index)] : nullptr;
}

// ---------------------------------------------------------------- marks

namespace {

bool inShard(const TargetDebug& dbg, int64_t locus)
{
    return dbg.out && locus >= dbg.shardStart && locus < dbg.shardEnd;
}

} // namespace

void markKnownSite(std::vector<LocusMark>& loci, uint32_t from, int32_t pos, size_t refLength,
                   const char* alts, const char* id, const TargetDebug& dbg)
{
    // Computed in 64 bits so that sites near the top of the range cannot overflow.
    const int64_t to = int64_t{from} + static_cast<int64_t>(loci.size());
    const int64_t n = static_cast<int64_t>(refLength);
    const bool marks = dbg.level & 0x10;
    // A site may begin before the window or run past it; loci outside give null and are skipped.
    auto at = [&](int64_t locus) -> LocusMark* {
        return locus >= from && locus < to ? &loci[static_cast<size_t>(locus - from)] : nullptr;
    };
    if (std::strlen(alts) == 1 && refLength == 1) {
        if (LocusMark* m = at(pos)) {
            m->flags |= LocusMark::POINT;
            if (marks && inShard(dbg, pos))
                std::fprintf(dbg.out, "locus:%d set point event by event %s\n", pos + 1, id);
            // Only a locus already marked as indel gets a reach from a point site. Elsewhere
            // farestPos stays as it is, and while it is -1 makeEvents passes the locus over.
            if (m->flags & LocusMark::INDEL)
                m->farestPos = pos + 1;
        }
        return;
    }
    int count = 0;
    const int c = classifyAlleles(refLength, alts, &count);
    if (c == ALLELE_SYMBOLIC)
        return;
    // These sites set no flags of their own; they only set the reach of indels already marked
    // under them.
    if (c == ALLELE_NONE || c == ALLELE_MNP) {
        for (int64_t k = 0; k < n; ++k)
            if (LocusMark* m = at(pos + k); m && (m->flags & LocusMark::INDEL)) {
                m->farestPos = static_cast<int32_t>(pos + n);
                if (marks && inShard(dbg, pos + k))
                    std::fprintf(dbg.out, "locus:%d set by event %s farestPos=%d\n",
                                 static_cast<int>(pos + k + 1), id, m->farestPos);
            }
        return;
    }
    // A single alternative longer than its one reference base is an insertion after pos. The
    // separate flag lets makeEvents stretch the event to the next base.
    if (c == ALLELE_INDEL && n == 1 && count == 1 && pos >= static_cast<int64_t>(from)) {
        if (LocusMark* m = at(pos)) {
            m->flags |= LocusMark::INDEL | LocusMark::INSERTION;
            m->farestPos = pos + 1;
            if (marks && inShard(dbg, pos))
                std::fprintf(dbg.out, "locus:%d set insert by event %s farestPos=%d\n", pos + 1, id,
                             m->farestPos);
        }
        return;
    }
    for (int64_t k = 0; k < n; ++k) {
        const int64_t locus = pos + k;
        if (locus < from)
            continue;
        if (locus >= to)
            break;
        LocusMark& m = loci[static_cast<size_t>(locus - from)];
        if (c == ALLELE_SNP || c == ALLELE_MIXED) {
            m.flags |= LocusMark::POINT;
            if (marks && inShard(dbg, locus))
                std::fprintf(dbg.out, "locus:%d set point event by event %s\n", static_cast<int>(locus + 1), id);
        }
        if (c == ALLELE_SNP && (m.flags & LocusMark::INDEL))
            m.farestPos = static_cast<int32_t>(locus + 1);
        if (c == ALLELE_INDEL || c == ALLELE_MIXED) {
            // Every reference base of the site gets the same reach: at position 100 with length 4,
            // loci 100 to 103 all get 104.
            m.farestPos = static_cast<int32_t>(pos + n);
            m.flags |= LocusMark::INDEL;
            if (marks && inShard(dbg, locus))
                std::fprintf(dbg.out, "locus:%d set indel by event %s farestPos=%d\n",
                             static_cast<int>(locus + 1), id, m.farestPos);
        }
    }
}

void markRead(std::vector<LocusMark>& loci, uint32_t from, const Read* r, const TargetDebug& dbg)
{
    const uint32_t to = from + static_cast<uint32_t>(loci.size());
    BlockIter it;
    Read::initBlockIter(r, &it, from, to, BLOCK_ALIGNED | BLOCK_INSERTION | BLOCK_DELETION);
    // The window never extends beyond the read's own aligned range.
    it.wbeg = std::max(it.wbeg, r->pos);
    it.wend = std::min(it.wend, r->end);
    // Bases past a short fragment's end are adapter: no evidence.
    const int32_t isize = r->isize;
    const bool reverse = r->flag & BAM_FREVERSE;
    // The mask 0xD tests the paired, unmapped and mate-unmapped bits together, so both ends must
    // be mapped; they must also lie on opposite strands. Negative sizes pass the upper limit
    // whatever their length.
    if (isize != 0 && isize <= 100 && (r->flag & 0xD) == BAM_FPAIRED &&
        reverse != static_cast<bool>(r->flag & BAM_FMREVERSE)) {
        const int64_t fragment = std::abs(int64_t{isize});
        if (!reverse) {
            // A forward read at 1000 with insert size 60 counts as evidence only up to 1060.
            if (int64_t{r->mpos} + isize >= r->pos)
                it.wend = static_cast<uint32_t>(std::min<int64_t>(it.wend, r->pos + fragment));
        } else if (int64_t{r->end} > int64_t{r->mpos} + 1) {
            // On a reverse read the surplus bases lie to the left, before the mate's start.
            it.wbeg = std::max(it.wbeg, r->mpos);
        }
    }
    const int32_t readEnd = static_cast<int32_t>(r->end);
    const bool marks = dbg.level & 0x10;
    // A read whose reference bases are all aligned or deleted covers its
    // loci without a gap from the window start to its end, or past the
    // range: its raise waits for settleMarks, one entry instead of one per
    // locus.
    bool pending = !marks && (it.wend == r->end || it.wend >= to);
    for (int32_t k = 0; pending && k < r->n_cigar; ++k) {
        const uint32_t op = bam_cigar_op(r->cigar[k]);
        // A reference skip (N) leaves a gap in the covered loci, so such a read has to raise its
        // loci one by one.
        pending = !(bam_cigar_type(op) & 2) || op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF ||
                  op == BAM_CDEL;
    }
    if (pending) {
        // With a window from 1000, a read from 1010 to 1110 leaves 1110 at element 10. An empty
        // range leaves nothing.
        const uint32_t first = std::max(it.wbeg, from), stop = std::min(it.wend, to);
        if (first < stop) {
            int32_t& reach = loci[first - from].reach;
            reach = std::max(reach, readEnd);
        }
    }
    auto raise = [&](uint32_t locus, const char* what) {
        LocusMark& m = loci[locus - from];
        if (m.farestPos < readEnd)
            m.farestPos = readEnd;
        if (marks && what && inShard(dbg, locus))
            std::fprintf(dbg.out, "locus:%u %s by read %s farestPos=%d\n", locus + 1, what, r->name,
                         readEnd);
    };
    // Flags for deletions and insertions are set here for every read, pending or not, since
    // settleMarks only spreads the reach.
    while (Read::nextBlock(r, &it)) {
        const uint32_t bs = it.rbeg, be = it.rend;
        if (bs >= to || be <= from)
            continue;
        if (it.kind == BLOCK_ALIGNED) {
            if (!pending)
                for (uint32_t l = std::max(bs, from); l < be && l < to; ++l)
                    raise(l, "update farestPos");
        } else if (it.kind == BLOCK_DELETION && be > bs) {
            for (uint32_t l = std::max(bs, from); l < be && l < to; ++l) {
                loci[l - from].flags |= LocusMark::INDEL;
                raise(l, "set del");
            }
        }
        if (it.nextKind == BLOCK_INSERTION && be <= to && be > from) {
            // The insertion is marked on the last base before it: after a block from 100 to 150
            // that is locus 149.
            loci[be - 1 - from].flags |= LocusMark::INDEL | LocusMark::INSERTION;
            raise(be - 1, "set insertion");
        }
    }
}

void settleMarks(std::vector<LocusMark>& loci, uint32_t from)
{
    // A pending read reaches every locus from its first to its end (or past
    // the range), so the furthest end among those starting at or before a
    // locus counts there when it lies beyond it.
    int64_t reach = -1;
    for (size_t k = 0; k < loci.size(); ++k) {
        LocusMark& m = loci[k];
        reach = std::max<int64_t>(reach, m.reach);
        // The end is exclusive: a reach of 1110 left at 1010 raises loci up to 1109, but not 1110
        // itself. A larger farestPos is kept.
        if (reach > int64_t{from} + static_cast<int64_t>(k) && reach > m.farestPos)
            m.farestPos = static_cast<int32_t>(reach);
        // Cleared so that a later call on the same marks does not spread old values again.
        m.reach = -1;
    }
}

void makeEvents(const std::vector<LocusMark>& loci, uint32_t from, const char* contig,
                const std::vector<Region>* intervals, int32_t& intervalIndex,
                std::vector<RealignEvent>& events, const TargetDebug& dbg)
{
    const uint32_t to = from + static_cast<uint32_t>(loci.size());
    for (uint32_t p = from; p < to; ++p) {
        if (intervals) {
            // The index belongs to the caller and carries over, so windows have to be handled in
            // ascending order.
            const Region* iv = intervalFrom(*intervals, intervalIndex, p);
            if (!iv || p < iv->start)
                continue;
        }
        const LocusMark& m = loci[p - from];
        // A flag alone is not enough: a locus without any reach makes no event.
        if (!(m.flags & (LocusMark::INDEL | LocusMark::POINT)) || m.farestPos == -1)
            continue;
        const bool indel = m.flags & LocusMark::INDEL, point = m.flags & LocusMark::POINT;
        const bool insertion = m.flags & LocusMark::INSERTION;
        // An insertion lies between two bases, so its event covers both: a mark at 149 gives 149
        // to 150.
        RealignEvent e(contig, p, insertion ? p + 1 : p, m.farestPos,
                       (indel ? RealignEvent::INDEL : 0) | (point ? RealignEvent::POINT : 0));
        if ((dbg.level & 0x8) && inShard(dbg, p)) {
            std::fprintf(dbg.out, "locus:%s:%u-%u indel:%c point:%c insertion:%c farestPos:%d\n",
                         contig, p + 1, e.locStop + 1, indel ? 't' : 'f', point ? 't' : 'f',
                         insertion ? 't' : 'f', m.farestPos);
            std::fprintf(dbg.out, "Event: start=%d stop=%d farestPos:%d\n",
                         e.eventStart == -1 ? -1 : e.eventStart + 1,
                         e.eventStop == -1 ? -1 : e.eventStop + 1, e.farestPos);
        }
        // The last event may come from an earlier window, so a stretch can grow across the border.
        // One that reaches 1110 takes in a mark at 1109, while a mark at 1110 starts a new event.
        // Contigs are not compared, so the list must hold events of one contig only.
        if (!events.empty() && events.back().farestPos > 0 &&
            events.back().farestPos > static_cast<int32_t>(p))
            events.back().merge(e);
        else
            events.push_back(std::move(e));
    }
}
