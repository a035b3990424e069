// Shaping of read clips before assembly and genotyping.
#include "algo/vcall/clip_shaping.h"

#include <algorithm>
#include <cstdio>

#include "base/Assert.h"
#include "readdata/Read.h"
#include "readdata/bam_record.h"

namespace {

constexpr uint32_t kMinRunLength = 10;

// Half-open interval [start, end) in reference coordinates, not offsets into ref.
struct Run {
    uint32_t start = 0;
    uint32_t end = 0;
};

// One examined base: its reference position and read offset.
struct Base {
    int64_t pos = 0;
    int32_t off = 0;
};

// The aligned and soft-clipped bases of the clip with reference positions in
// [from, to), in read order; soft-clipped bases sit next to the alignment.
template <typename F>
void forEachBase(const ReadClip& c, int64_t from, int64_t to, F&& f)
{
    const Read* r = c.read;
    int64_t pos = r->pos;
    int32_t off = 0;
    for (int k = 0; k < r->n_cigar; k++) {
        const uint32_t op = bam_cigar_op(r->cigar[k]);
        const int32_t n = static_cast<int32_t>(bam_cigar_oplen(r->cigar[k]));
        const uint32_t type = bam_cigar_type(op);
        // A read at 100 that opens with 5S gives positions 95 to 99 for offsets 0 to 4. Hard clips
        // do not move off, so off == 0 still marks a leading soft clip that follows one.
        if (op == BAM_CSOFT_CLIP) {
            // Leading clip ends at the alignment start, a trailing one starts
            // at its end.
            const int64_t p0 = off == 0 ? pos - n : pos;
            for (int32_t i = 0; i < n; i++)
                if (p0 + i >= from && p0 + i < to && off + i >= c.qstart && off + i < c.qstop)
                    f(Base{p0 + i, off + i});
        } else if ((type & 3) == 3) {
            for (int32_t i = 0; i < n; i++)
                if (pos + i >= from && pos + i < to && off + i >= c.qstart && off + i < c.qstop)
                    f(Base{pos + i, off + i});
        }
        // Insertions advance off alone and deletions pos alone, so neither hands a base to f.
        if (type & 1)
            off += n;
        if ((type & 2) && op != BAM_CSOFT_CLIP)
            pos += n;
    }
}

// Both from and to count as inside, unlike the half-open range of forEachBase. A null map means no
// candidates.
bool candidateIn(const SiteMap* candidates, int64_t from, int64_t to)
{
    if (!candidates)
        return false;
    auto it = candidates->lower_bound(static_cast<uint32_t>(std::max<int64_t>(from, 0)));
    return it != candidates->end() && int64_t{it->first} <= to;
}

} // namespace

// Collects the runs once, then picks for each clip the run it overlaps most and counts mismatches
// beyond it: to the right for a forward read, to the left for a reverse one. Soft-clipped bases
// inside the clip count too, at the positions they would have if aligned.
int clipStrErrors(std::vector<ReadClip>& clips, int minErrors, int minQual, const char* ref, uint32_t refStart,
                  uint32_t refLength, const SiteMap* candidates)
{
    std::vector<Run> runs;
    for (uint32_t i = 0; i < refLength;) {
        uint32_t j = i + 1;
        while (j < refLength && ref[j] == ref[i])
            j++;
        if (j - i >= kMinRunLength)
            runs.push_back(Run{refStart + i, refStart + j});
        i = j;
    }
    if (runs.empty())
        return 0;
    const int64_t refEnd = int64_t{refStart} + refLength;
    int clipped = 0;
    for (ReadClip& c : clips) {
        const bool reverse = (c.read->flag & BAM_FREVERSE) != 0;
        const Run* run = nullptr;
        int64_t best = 0;
        for (const Run& u : runs) {
            // A clip over [100, 150) and a run [120, 132) overlap by 12. A negative value means
            // they are apart, and as best starts at 0 such a run is never chosen. On a tie a
            // forward read takes the later run and a reverse read keeps the earlier one.
            const int64_t overlap = int64_t{std::min(u.end, c.rstop)} - std::max(u.start, c.rstart);
            if (overlap > best || (overlap == best && overlap > 0 && !reverse)) {
                best = overlap;
                run = &u;
            }
        }
        if (!run)
            continue;
        const char* bases = c.read->bases();
        const uint8_t* quals = c.read->quals();
        int n = 0;
        Base first, last;
        auto count = [&](const Base& b) {
            // Positions outside ref have no base to compare with, and without qualities no
            // mismatch is counted.
            if (b.pos < refStart || b.pos >= refEnd || !quals)
                return;
            if (bases[b.off] == ref[b.pos - refStart] || quals[b.off] <= minQual)
                return;
            if (n++ == 0)
                first = b;
            last = b;
        };
        bool cut = false;
        if (!reverse) {
            forEachBase(c, run->end, c.rstop, count);
            // rstop is exclusive and so already one base past the cut stretch; the start alone
            // needs widening by 1.
            if (n >= minErrors && !candidateIn(candidates, first.pos - 1, c.rstop)) {
                // The first mismatch is cut as well: with errors at 135, 138 and 140 and minErrors
                // 3, rstop becomes 135.
                c.rstop = static_cast<uint32_t>(first.pos);
                c.qstop = first.off;
                cut = true;
            }
        } else {
            forEachBase(c, c.rstart, run->start, count);
            if (n >= minErrors && !candidateIn(candidates, int64_t{c.rstart} - 1, last.pos)) {
                // rstart is inclusive, so here the last mismatch stays as the clip's first base.
                c.rstart = static_cast<uint32_t>(last.pos);
                c.qstart = last.off;
                cut = true;
            }
        }
        if (cut) {
            VASSERT_TEXT(c.rstart <= c.rstop && c.qstart <= c.qstop, "c.sloc <= c.eloc && c.soff <= c.eoff");
            clipped++;
        }
    }
    if (clipped)
        std::stable_sort(clips.begin(), clips.end(), readClipLess);
    return clipped;
}

void trimLargeInserts(std::vector<ReadClip>& clips, int half)
{
    const int32_t h = half;
    // Clips appended below lie past n and are not walked again. The current walk goes on with the
    // right-hand part, so a further large insertion in the same read splits that part.
    const size_t n = clips.size();
    bool changed = false;
    for (size_t i = 0; i < n; i++) {
        const Read* r = clips[i].read;
        int64_t pos = r->pos;
        int32_t off = 0;
        for (int k = 0; k < r->n_cigar; k++) {
            const uint32_t op = bam_cigar_op(r->cigar[k]);
            const int32_t len = static_cast<int32_t>(bam_cigar_oplen(r->cigar[k]));
            const int32_t r0 = off, r1 = off + len;
            // Taken anew for each op, since the push_back below may move the vector's storage.
            ReadClip& c = clips[i];
            if (op == BAM_CINS && len > 2 * h && r0 > c.qstart && r1 < c.qstop && pos > c.rstart &&
                pos < c.rstop) {
                // With half 5, a 30-base insertion at offset 40 and position 1000 leaves a left
                // clip ending at offset 45 and a right one starting at 65. Both meet at position
                // 1000, and the 20 bases between them belong to neither.
                ReadClip before = c;
                before.qstop = r0 + h;
                before.rstop = static_cast<uint32_t>(pos);
                c.qstart = r1 - h;
                c.rstart = static_cast<uint32_t>(pos);
                clips.push_back(before); // c is not used past here
                changed = true;
            } else if (op == BAM_CSOFT_CLIP && len > h) {
                const ReadClip old = c;
                if (r0 != 0) {
                    // For 20S at offset 80 and position 1080 with half 5, the limits are offset 85
                    // and position 1085. A clip that starts past a limit becomes empty there
                    // rather than inverted.
                    c.qstop = std::max(c.qstart, std::min(c.qstop, r0 + h));
                    c.rstop = static_cast<uint32_t>(std::max<int64_t>(c.rstart, std::min<int64_t>(c.rstop, pos + h)));
                } else {
                    // pos is the alignment start: the clip's bases lie before it.
                    c.qstart = std::min(c.qstop, std::max(r1 - h, c.qstart));
                    c.rstart = static_cast<uint32_t>(std::min<int64_t>(c.rstop, std::max<int64_t>(pos - h, c.rstart)));
                }
                changed = changed || c.qstart != old.qstart || c.qstop != old.qstop || c.rstart != old.rstart ||
                          c.rstop != old.rstop;
            }
            const uint32_t type = bam_cigar_type(op);
            if (type & 1)
                off += len;
            if ((type & 2) && op != BAM_CSOFT_CLIP)
                pos += len;
        }
    }
    if (changed)
        std::stable_sort(clips.begin(), clips.end(), readClipLess);
}
