/*
 * Computes, from the differences between assembled haplotypes and the reference haplotype H, which
 * span to call variants in and which to draw reads from, then cuts the haplotypes to match. Both
 * entry points gather the events, derive the active region from those overlapping R, pad it into
 * the extended region and hand over to finish. That step may widen the extended region into the
 * haplotype region before trimCigar slices bases and CIGARs. The entries differ in padding: one
 * amount for the whole span, or one for each event. Intervals are half-open, and H.bases is
 * indexed by subtracting H.genomeLoc.start.
 */
#include "algo/assembler/Trimmer.h"

#include <algorithm>
#include <set>

#include "base/Assert.h"

namespace {

// Both intervals are half-open, so an event that merely touches r does not count: [10,12) misses a
// region starting at 12.
bool overlaps(const HaplotypeEvent& e, const GenomeLoc& r) { return e.loc.start < r.end && e.loc.end > r.start; }

bool isIndelLike(const HaplotypeEvent& e)
{
    return e.type == HaplotypeEvent::INSERTION || e.type == HaplotypeEvent::DELETION ||
           e.type == HaplotypeEvent::SOFT_CLIP;
}

// The given events, then those of every haplotype; first[i] is where the
// events of haps[i] begin.
struct Events {
    EventMap all;
    std::vector<size_t> first;
};

Events collect(const Haplotype& H, const std::vector<Haplotype*>& haps, const EventMap& given)
{
    Events ev;
    ev.all = given;
    for (const Haplotype* h : haps) {
        ev.first.push_back(ev.all.size());
        h->getEvents(H, ev.all, 0);
    }
    // This closing entry makes [first[i], first[i + 1]) valid for the last haplotype too. The
    // given events lie before first[0] and belong to no haplotype.
    ev.first.push_back(ev.all.size());
    return ev;
}

// Padding of an indel or soft clip by the tandem repeat it sits in: the
// repeat unit comes from the longer allele (without the anchor base); when
// the reference and the alternate allele each hold a whole unit of it, the
// longer whole run plus repeatPadding, else indelPadding.
int repeatPadding(const TrimParams& p, const HaplotypeEvent& e, const Haplotype& H)
{
    const int S = e.loc.end - e.loc.start, n = e.altLength;
    const int L = std::max(S, n) - 1;
    if (L <= 0)
        return p.indelPadding; // no unit to repeat
    const char* ref = H.bases + (e.loc.start - H.genomeLoc.start);
    const char* alt = e.haplotype->bases + e.altOffset;
    const char* C = (S > n ? ref : alt) + 1;
    int Q = L;
    // Divisors of L are tried from short to long, so the smallest period wins: an inserted ACACAC
    // has L = 6, fails at i = 1 and gives Q = 2. Without a shorter period the whole sequence is
    // the unit.
    if (std::max(S, n) >= 3)
        for (int i = 1; i <= L / 2; ++i) {
            if (L % i)
                continue;
            int j = 0;
            while (j < L - i && C[j] == C[j + i])
                ++j;
            if (j == L - i) {
                Q = i;
                break;
            }
        }
    // Bases after the event's end, up to the end of H.
    const char* after = H.bases + (e.loc.end - H.genomeLoc.start);
    const int afterLen = H.genomeLoc.end - e.loc.end;
    // Counts the bases that follow the repeat, first in the allele and, only if that matches to
    // its end, on into the reference after the event. len + k carries the phase of the unit across
    // the border. An allele of just the anchor base starts directly in the following bases.
    auto run = [&](const char* allele, int len) {
        int m = 0;
        while (m < len && allele[m] == C[m % Q])
            ++m;
        if (m < len)
            return m;
        int k = 0;
        while (k < afterLen && after[k] == C[(len + k) % Q])
            ++k;
        return len + k;
    };
    // Deleting CA from a reference that reads G CA CA CA T gives refRun = 2 + 4 = 6 and altRun = 0
    // + 4 = 4, so the padding is 6 + 75 = 81 by default. Were the deleted CA followed by T, altRun
    // would be 0 and indelPadding would apply.
    const int refRun = run(ref + 1, S - 1);
    const int altRun = run(alt + 1, n - 1);
    // Incomplete units are cut off: a run of 5 with a unit of 2 counts as 4.
    const int refUnits = refRun - refRun % Q, altUnits = altRun - altRun % Q;
    if (refUnits != 0 && altUnits != 0)
        return std::max(refUnits, altUnits) + p.repeatPadding;
    return p.indelPadding;
}

// Moves the ends of r outwards over positions next to indels.
void coverMarked(GenomeLoc& r, const std::vector<uint8_t>& marked, const Haplotype& H)
{
    // The marks are empty when coverIndels is off, and r then stays as it is.
    if (marked.empty())
        return;
    const int32_t h0 = H.genomeLoc.start;
    // The range check comes first because r.end, and an r reaching outside H, would otherwise
    // index past the vector.
    auto isMarked = [&](int32_t pos) {
        return pos >= h0 && pos < H.genomeLoc.end && marked[static_cast<size_t>(pos - h0)];
    };
    while (r.start > h0 && isMarked(r.start))
        --r.start;
    // Testing r.end - 1 as well takes in one unmarked base beyond the marks: with 9 to 12 marked,
    // an end of 10 moves to 14 and 13 is the last base inside. This keeps the edges off indels,
    // since trimCigar drops a haplotype whose cut starts or ends with one.
    while (r.end < H.genomeLoc.end && (isMarked(r.end) || isMarked(r.end - 1)))
        ++r.end;
}

GenomeLoc haplotypeRegion(const TrimParams& p, const GenomeLoc& extended, const Haplotype& H,
                          const std::vector<Haplotype*>& haps, const Events& ev)
{
    if (!p.coverIndels && !p.coverDeletions)
        return extended;
    const int32_t h0 = H.genomeLoc.start, h1 = H.genomeLoc.end;
    std::vector<uint8_t> marked;
    if (p.coverIndels) {
        marked.assign(static_cast<size_t>(std::max(h1 - h0, 0)), 0);
        // One more base is marked on either side of the event: a deletion at [100,104) marks 99 to
        // 104.
        for (const HaplotypeEvent& e : ev.all)
            if (isIndelLike(e))
                for (int32_t x = std::max(h0, e.loc.start - 1); x < std::min(h1, e.loc.end + 1); ++x)
                    marked[static_cast<size_t>(x - h0)] = 1;
    }
    GenomeLoc r = extended;
    coverMarked(r, marked, H);
    if (p.coverDeletions) {
        // Terms are not clamped: a deletion outside the region lowers its
        // haplotype's overlap.
        int64_t widen = 0;
        // Only the haplotypes' own deletions count here, not the given events. With r = [100,200),
        // a deletion at [150,160) adds 10, and one at [210,215) adds 200 - 210 = -10, so a
        // haplotype with both asks for no widening.
        for (size_t i = 0; i < haps.size(); ++i) {
            int64_t overlap = 0;
            for (size_t k = ev.first[i]; k < ev.first[i + 1]; ++k)
                if (ev.all[k].type == HaplotypeEvent::DELETION)
                    overlap += std::min(ev.all[k].loc.end, r.end) - std::max(ev.all[k].loc.start, r.start);
            widen = std::max(widen, overlap);
        }
        // Both ends move by the same amount, the largest sum of a single haplotype, and stop at
        // the ends of H.
        r.start = static_cast<int32_t>(std::max<int64_t>(r.start - widen, h0));
        r.end = static_cast<int32_t>(std::min<int64_t>(r.end + widen, h1));
        // The widened ends may have landed on marked positions, so they are moved off them once
        // more.
        coverMarked(r, marked, H);
    }
    return r;
}

void debugPrint(FILE* debug, const GenomeLoc& active, const GenomeLoc& extended, const GenomeLoc& hapRegion,
                const Haplotype& H, const std::vector<Haplotype*>& trimmed)
{
    // The count includes haplotypes the caller already had in trimmed, and those are printed too.
    if (!debug || trimmed.size() < 2)
        return;
    std::fprintf(debug, "after trim :\n");
    std::fprintf(debug, "active region %s\n", active.toString().c_str());
    std::fprintf(debug, "extended active region %s\n", extended.toString().c_str());
    std::fprintf(debug, "haplotype region %s\n", hapRegion.toString().c_str());
    for (const Haplotype* h : trimmed)
        if (h->isRef) {
            std::fprintf(debug, "refHaplotype : ");
            h->printEvents(debug, H, false);
            std::fputc('\n', debug);
        }
    for (size_t i = 0; i < trimmed.size(); ++i) {
        std::fprintf(debug, "%d : ", static_cast<int>(i));
        trimmed[i]->printEvents(debug, H, false);
        std::fputc('\n', debug);
    }
}

// Steps shared by both entries once the extended region is known.
void finish(const TrimParams& p, const GenomeLoc& active, const GenomeLoc& extended, const Haplotype& H,
            const std::vector<Haplotype*>& haps, const Events& ev, std::vector<Haplotype*>& trimmed, FILE* debug)
{
    // The order matters: the region determines the cut, and the printout lists what trimCigar has
    // appended.
    const GenomeLoc hapRegion = haplotypeRegion(p, extended, H, haps, ev);
    trimCigar(hapRegion, haps, trimmed);
    debugPrint(debug, active, extended, hapRegion, H, trimmed);
}

} // namespace

void trimAssemblyResult(const TrimParams& p, const GenomeLoc& R, int maxExtendedPadding, const Haplotype& H,
                        const std::vector<Haplotype*>& haps, const EventMap& given, GenomeLoc& active,
                        GenomeLoc& extended, std::vector<Haplotype*>& trimmed, FILE* debug)
{
    const Events ev = collect(H, haps, given);
    if (ev.all.empty())
        return;
    const int32_t h0 = H.genomeLoc.start, h1 = H.genomeLoc.end;

    // The span stays R when no event overlaps R; the padding is then snpPadding.
    GenomeLoc variant = R;
    bool any = false, foundNonSnp = false;
    for (const HaplotypeEvent& e : ev.all) {
        if (!overlaps(e, R))
            continue;
        variant.start = any ? std::min(variant.start, e.loc.start) : e.loc.start;
        variant.end = any ? std::max(variant.end, e.loc.end) : e.loc.end;
        any = true;
        foundNonSnp |= e.type != HaplotypeEvent::SUBSTITUTION;
    }
    variant.start = std::max(variant.start, h0);
    variant.end = std::min(variant.end, h1);
    // A single event other than a substitution is enough to pad the whole span by indelPadding.
    const int padding = foundNonSnp ? p.indelPadding : p.snpPadding;

    // Ends are summed in 64 bits: near the end of a contig of 2^31 - 1 bases
    // end + padding would wrap.
    const int32_t maxStart = std::max(std::max(R.start - p.maxExtension, 0), h0);
    const int32_t maxEnd = static_cast<int32_t>(std::min<int64_t>(int64_t{R.end} + p.maxExtension, h1));
    // The padded span, within the maximum span, but never smaller than the
    // variant span.
    const int32_t finalStart = std::min(std::max({std::max(variant.start - padding, 0), h0, maxStart}), variant.start);
    const int32_t finalEnd = std::max(
        variant.end, static_cast<int32_t>(std::min<int64_t>(int64_t{variant.end} + padding, std::min(h1, maxEnd))));

    // With default parameters, R = [1000,1300), a variant span [1100,1204) holding a deletion, and
    // H reaching far beyond, the padded span 950 to 1354 is limited to [975,1325). The active
    // region is then cut back to [1000,1300).
    active.start = std::max(p.activeIsVariantSpan ? variant.start : finalStart, R.start);
    active.end = std::min(p.activeIsVariantSpan ? variant.end : finalEnd, R.end);
    active.contigName = R.contigName;

    // The larger overhang, capped by maxExtendedPadding, is applied to both sides. In the example
    // above it is 25, which gives [975,1325). With activeIsVariantSpan the active region is
    // [1100,1204) and the gap is max(121, 125) = 125, if the cap allows it.
    const int32_t gap = std::min(std::max({finalEnd - active.end, active.start - finalStart, 0}), maxExtendedPadding);
    extended.start = std::max({active.start - gap, 0, h0});
    extended.end = static_cast<int32_t>(std::min<int64_t>(int64_t{active.end} + gap, h1));
    extended.contigName = R.contigName;

    finish(p, active, extended, H, haps, ev, trimmed, debug);
}

void trimAssemblyResultWithEvents(const TrimParams& p, const GenomeLoc& R, const Haplotype& H,
                                  const std::vector<Haplotype*>& haps, const EventMap& given, GenomeLoc& active,
                                  GenomeLoc& extended, std::vector<Haplotype*>& trimmed, FILE* debug)
{
    const Events ev = collect(H, haps, given);
    if (ev.all.empty())
        return;
    int32_t spanStart = R.start, spanEnd = R.end, padStart = R.start;
    // 64 bits, because an end plus its padding can exceed int32_t. If no event overlaps R, these
    // starting values stand and the active region is R.
    int64_t padEnd = R.end;
    bool any = false;
    for (const HaplotypeEvent& e : ev.all) {
        if (!overlaps(e, R))
            continue;
        // The outermost event need not set the padded span: a mismatch at 1100 padded by 20
        // reaches back to 1080, while a deletion at 1150 padded by 81 reaches 1069.
        const int pad = e.type == HaplotypeEvent::SUBSTITUTION ? p.snpPadding : repeatPadding(p, e, H);
        // The first event replaces the starting values; merging with them would keep the span from
        // ever being smaller than R.
        if (!any) {
            spanStart = e.loc.start, spanEnd = e.loc.end;
            padStart = e.loc.start - pad, padEnd = int64_t{e.loc.end} + pad;
            any = true;
        } else {
            spanStart = std::min(spanStart, e.loc.start), spanEnd = std::max(spanEnd, e.loc.end);
            padStart = std::min(padStart, e.loc.start - pad), padEnd = std::max(padEnd, int64_t{e.loc.end} + pad);
        }
    }
    // activeIsVariantSpan plays no part here: the active region is the event span within R, and
    // padding goes into the extended region alone.
    active.start = std::max(spanStart, R.start);
    active.end = std::min(spanEnd, R.end);
    active.contigName = R.contigName;
    extended.start = std::max({padStart, std::max(R.start - p.maxExtension, 0), H.genomeLoc.start});
    extended.end = static_cast<int32_t>(
        std::min({padEnd, int64_t{R.end} + p.maxExtension, int64_t{H.genomeLoc.end}}));
    extended.contigName = R.contigName;

    finish(p, active, extended, H, haps, ev, trimmed, debug);
}

void trimCigar(const GenomeLoc& region, const std::vector<Haplotype*>& haps, std::vector<Haplotype*>& trimmed)
{
    std::set<Haplotype*, HaplotypeLess> unique;
    for (const Haplotype* h : haps) {
        const int32_t f = std::max(region.start, h->genomeLoc.start);
        const int32_t e = std::min(region.end, h->genomeLoc.end);
        if (f >= e)
            continue;
        // The window in h's reference coordinates.
        const int64_t ws = f - h->genomeLoc.start, we = e - h->genomeLoc.start;
        // refPos and hapPos are the positions before the current operation. alnStart and alnEnd
        // will bound the kept part of h->bases and are -1 until found.
        int64_t refPos = 0, hapPos = 0, alnStart = -1, alnEnd = -1;
        Cigar cut;
        for (size_t i = 0; i < h->cigar.size(); ++i) {
            const uint32_t code = cigarOpCode(h->cigar[i]);
            const int64_t len = cigarOpLength(h->cigar[i]);
            // At the end of the window only a soft clip is still accepted, so a clip closing the
            // haplotype stays attached. An insertion at that point is left out.
            if (refPos > we || (refPos == we && code != BAM_CSOFT_CLIP))
                break;
            bool done = false;
            switch (code) {
            case BAM_CMATCH:
            case BAM_CDEL:
            case BAM_CEQUAL:
            case BAM_CDIFF: {
                const bool del = code == BAM_CDEL;
                const int64_t opEnd = refPos + len;
                if (ws < opEnd) {
                    // For a window [3,8) and a first operation 10M, cutLeft is 3 and cutRight is
                    // 2, so 5M is kept with alnStart = 3 and alnEnd = 8.
                    const int64_t cutLeft = std::max<int64_t>(ws - refPos, 0);
                    const int64_t cutRight = std::max<int64_t>(opEnd - we, 0);
                    cut.add(static_cast<uint32_t>(std::max<int64_t>(len - cutLeft - cutRight, 0)), code);
                    refPos += cutLeft;
                    // A leading soft clip has already set alnStart to 0, and the operation after
                    // it starts at the same refPos; without the -1 test the clipped bases would be
                    // lost. A deletion holds no haplotype bases, so its edge is hapPos itself.
                    if (alnStart == -1 && refPos == ws)
                        alnStart = hapPos + (del ? 0 : cutLeft);
                    if (opEnd - cutRight == we)
                        alnEnd = hapPos + (del ? 0 : len - cutRight);
                }
                refPos = opEnd;
                if (!del)
                    hapPos += len;
                break;
            }
            case BAM_CINS:
                // An insertion exactly at ws is kept and can become the first operation of the
                // cut, which drops the haplotype below. Earlier insertions only advance hapPos.
                if (ws <= refPos)
                    cut.add(static_cast<uint32_t>(len), code);
                hapPos += len;
                break;
            case BAM_CSOFT_CLIP:
                if (i == 0) {
                    // The leading clip is kept only if the window starts at the haplotype's first
                    // reference base; otherwise its bases are just stepped over.
                    if (ws == refPos) {
                        cut.add(static_cast<uint32_t>(len), code);
                        alnStart = 0;
                    }
                    hapPos += len;
                } else {
                    // A clip after the first operation is taken as the end of the haplotype, so
                    // the walk stops here.
                    cut.add(static_cast<uint32_t>(len), code);
                    alnEnd = hapPos + len;
                    done = true;
                }
                break;
            default:
                VASSERT(0);
            }
            if (done)
                break;
        }
        // Both ends are found as long as the CIGAR covers the reference length of h->genomeLoc.
        // They give the pointer and length of the bases taken below.
        VASSERT(alnStart >= 0 && alnEnd >= 0);
        if (cut.empty())
            continue;
        const uint32_t firstOp = cigarOpCode(cut.front()), lastOp = cigarOpCode(cut.back());
        if (firstOp == BAM_CINS || firstOp == BAM_CDEL || lastOp == BAM_CINS || lastOp == BAM_CDEL)
            continue;
        Haplotype* t = Haplotype::makeOwned(h->bases + alnStart, static_cast<size_t>(alnEnd - alnStart),
                                            GenomeLoc{f, e, region.contigName}, h->isRef, h->score, cut);
        // The set keeps the first of equal haplotypes, with its isRef and score; the later copy
        // has no other holder and is freed here.
        if (!unique.insert(t).second)
            delete t;
    }
    trimmed.insert(trimmed.end(), unique.begin(), unique.end());
}
