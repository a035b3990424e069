// The events of a region's haplotypes by position, and at each position the
// site's alleles with every read's likelihood for them: a read's value for
// an allele is its best over the haplotypes that carry it.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <set>
#include <string_view>
#include <unordered_map>

#include "algo/annotator/site_evidence.h"
#include "algo/assembler/Haplotype.h"
#include "algo/onco/VIdevurizida2.h"
#include "algo/vcall/PairHMM.h"
#include "base/Assert.h"
#include "readdata/Read.h"

namespace {

// Accepts upper-case A, C, G and T only, so an N or a lower-case base fails. An empty stretch (n
// of 0) passes, so an event is never dropped merely for having no alt bases.
bool allBases(const char* s, int n)
{
    for (int i = 0; i < n; i++)
        if (s[i] != 'A' && s[i] != 'C' && s[i] != 'G' && s[i] != 'T')
            return false;
    return true;
}

// The read's unclipped extent [start, end) as its clip gives it.
void unclippedExtent(const ReadClip& c, int64_t& start, int64_t& end)
{
    // Widened to 64 bits before subtracting, so a clip near the start of the contig can give a
    // negative start instead of wrapping. With rstart 1000 and qstart 5 the start is 995; with
    // rstop 1100, length 110 and qstop 105 the end is 1105.
    start = int64_t{c.rstart} - c.qstart;
    end = int64_t{c.rstop} + (c.read->len - c.qstop);
}

} // namespace

// Lists each haplotype's events under their start position, merges events that share a start, and
// adds one-base spanning entries for reference bases that an event covers beyond its start. The
// entries borrow pointers into ref.bases and the haplotypes' bases, so those must outlive the map.
// Nothing is cleared here: results are added to whatever out and list already hold.
void VIdevurizida2::Engine::buildEventMap(const Haplotype& ref, const std::vector<Haplotype*>& haplotypes,
                                          LocusEventMap& out, std::vector<Allele>& list) const
{
    const int64_t refStart = ref.genomeLoc.start;
    EventMap events;
    std::set<int32_t> insertions;
    for (size_t hi = 0; hi < haplotypes.size(); hi++) {
        const Haplotype& h = *haplotypes[hi];
        const int i = static_cast<int>(hi);
        events.clear();
        h.getEvents(ref, events, max_mnp_distance);
        insertions.clear();
        // Gathered ahead of the main loop because addSpanning runs for an event before the
        // following one has been entered, yet must know whether an insertion starts at the last
        // base it covers.
        for (const HaplotypeEvent& e : events)
            if (e.type == HaplotypeEvent::INSERTION)
                insertions.insert(e.loc.start);

        // The entry the previous kept event left, by position and index.
        uint32_t prevPos = 0;
        // An index, not a pointer, because later pushes can reallocate the list the entry sits in.
        size_t prevIndex = 0;
        bool havePrev = false;
        auto addSpanning = [&]() {
            if (!havePrev)
                return;
            // Taken by copy: with an altLength of 0 the loop below starts at prevPos itself and
            // pushes into the very list that holds this entry.
            const LocusEvent entry = out[prevPos][prevIndex];
            const int L = entry.refLength, A = entry.altLength;
            int k0;
            // An insertion or a single-base change covers nothing beyond its start. A deletion
            // covers what follows its kept bases: ACGT to A at 100 has L 4 and A 1, so 101, 102
            // and 103 get entries.
            if (entry.indel || L < 2) {
                if (A >= L)
                    return;
                k0 = A;
            } else {
                // A multi-base substitution also covers its later bases: three bases replaced by
                // three at 100 leave entries at 101 and 102. If merging made the alt shorter than
                // the reference, the covered part starts after the alt as for a deletion.
                k0 = A >= L ? 1 : A;
            }
            for (int k = k0; k < L; k++) {
                const uint32_t q = prevPos + static_cast<uint32_t>(k);
                // When an insertion of the same haplotype starts at the last covered base, that
                // position is left to the insertion and gets no spanning entry.
                if (k == L - 1 && insertions.count(static_cast<int32_t>(q)))
                    continue;
                // No alt is set; the code that reads the map tells a spanning entry from a real
                // event by its altLength of 0.
                LocusEvent span;
                span.haplotype = i;
                span.ref = entry.ref + k;
                span.refLength = 1;
                out[q].push_back(span);
            }
        };
        for (const HaplotypeEvent& e : events) {
            const int refLength = e.loc.end - e.loc.start;
            const char* refBases = ref.bases + (e.loc.start - refStart);
            const char* altBases = h.bases + e.altOffset;
            // A skipped event leaves prevPos and prevIndex alone, so the last kept event is still
            // the one whose span is added next.
            if (!allBases(refBases, refLength) || !allBases(altBases, e.altLength))
                continue;
            const uint32_t pos = static_cast<uint32_t>(e.loc.start);
            // Events at one start become one entry with the longer of each length, while alt and
            // indel stay those of the first. A 1/1 substitution followed by a 1/3 insertion
            // becomes 1/3, read from the substitution's place in the haplotype. Only the previous
            // kept event is compared, so events with equal starts must be adjacent.
            if (havePrev && prevPos == pos) {
                LocusEvent& entry = out[pos][prevIndex];
                entry.refLength = std::max(entry.refLength, refLength);
                entry.altLength = std::max(entry.altLength, e.altLength);
                continue;
            }
            // Deferred until an event with another start arrives, since a merge could still have
            // lengthened the previous entry.
            addSpanning();
            LocusEvent entry;
            entry.haplotype = i;
            entry.ref = refBases;
            entry.refLength = refLength;
            entry.alt = altBases;
            entry.altLength = e.altLength;
            entry.indel = e.type != HaplotypeEvent::SUBSTITUTION;
            std::vector<LocusEvent>& at = out[pos];
            at.push_back(entry);
            prevPos = pos;
            prevIndex = at.size() - 1;
            havePrev = true;
        }
        // The last entry has no successor to trigger its span, so it is added here.
        addSpanning();
        // Pushed even for a haplotype without events, so that the allele's index in an initially
        // empty list equals the haplotype's index and its column in the likelihood matrix.
        Allele a;
        a.bases = reinterpret_cast<const uint8_t*>(h.bases);
        a.length = static_cast<int32_t>(h.length);
        a.isRef = h.isRef;
        list.push_back(a);
    }
}

namespace {

// Spanning entries are ignored, so a position holding nothing else yields 0.
int maxRefLength(const std::vector<VIdevurizida2::LocusEvent>& events)
{
    int m = 0;
    for (const VIdevurizida2::LocusEvent& e : events)
        if (e.altLength > 0)
            m = std::max(m, e.refLength);
    return m;
}

} // namespace

// Uses the same condition and size as the padding step in computeAlleleLikelihoods, and the two
// must change together. With a longest reference of 4, a 1/1 substitution needs 4 bytes and a 4/1
// deletion needs 1. Duplicates are counted too, because they are written before being recognised.
size_t VIdevurizida2::Engine::alleleScratchNeed(const LocusEventMap& events)
{
    size_t n = 0;
    for (const auto& [pos, list] : events) {
        const int m = maxRefLength(list);
        for (const LocusEvent& e : list)
            if (e.altLength > 0 && (e.indel || e.refLength < m))
                n += static_cast<size_t>(m + e.altLength - e.refLength);
    }
    return n;
}

// Sizes the buffer once for all positions to come, so that allele pointers into it stay valid
// while it fills. Calling it again invalidates the bases of alleles built earlier.
void VIdevurizida2::Engine::resetAlleleScratch(size_t bytes)
{
    alleleScratch_.clear();
    alleleScratch_.resize(std::max<size_t>(bytes, 1024));
    alleleScratchUsed_ = 0;
}

// Fills the shared locus for position p, replacing what the previous call left. Column 0 stands
// for the reference and column k + 1 for alleles[k], in the haplotype lists as in the rows. The
// matrix holds one row of nHap values per clip, and the scratch buffer must have been reset to a
// sufficient size beforehand.
void VIdevurizida2::Engine::computeAlleleLikelihoods(
    uint32_t p, const std::vector<ReadClip>& clips, const double* matrix, size_t nHap,
    const std::vector<LocusEvent>& events, const std::vector<std::pair<std::string, std::string>>* givenAlleles,
    int level, const std::vector<Fragment>* fragments, std::vector<int>& clipstatus)
{
    LocusAlleles& L = locus;
    L.maxRefLen = maxRefLength(events);
    L.ref = nullptr;
    for (const LocusEvent& e : events)
        if (e.altLength > 0 && e.refLength == L.maxRefLen) {
            // Taken from an entry of full length, so maxRefLen bases can be read from it; it stays
            // null when there are only spanning entries.
            L.ref = e.ref;
            break;
        }
    L.alleles.clear();
    L.forced.clear();
    L.haplotypes.assign(1, {});

    std::vector<char> carries(nHap, 0);
    for (const LocusEvent& event : events) {
        // Spanning entries count as well, so a haplotype that deletes this position is not taken
        // for a reference carrier.
        if (event.haplotype >= 0 && static_cast<size_t>(event.haplotype) < nHap)
            carries[static_cast<size_t>(event.haplotype)] = 1;
        SiteAllele allele;
        int refLength = event.refLength;
        if (event.altLength > 0 && (event.refLength < L.maxRefLen || event.indel)) {
            // Alleles are brought to the longest reference by appending the reference bases that
            // follow. Beside a deletion of ACGT to A, the substitution A to G gets 3 bases
            // appended and becomes GCGT against ACGT.
            const int appended = L.maxRefLen - event.refLength;
            const size_t n = static_cast<size_t>(event.altLength + appended);
            VASSERT(alleleScratchUsed_ + n <= alleleScratch_.size());
            char* out = alleleScratch_.data() + alleleScratchUsed_;
            alleleScratchUsed_ += n;
            // An indel takes its first base from the reference. Other entries take it from the
            // haplotype, so a substitution merged with an insertion keeps its changed base.
            out[0] = event.indel ? event.ref[0] : event.alt[0];
            memcpy(out + 1, event.alt + 1, static_cast<size_t>(event.altLength - 1));
            memcpy(out + event.altLength, event.ref + event.refLength, static_cast<size_t>(appended));
            allele.bases = out;
            allele.length = static_cast<int>(n);
            allele.appended = appended;
            refLength = L.maxRefLen;
        } else if (event.altLength > 0) {
            allele.bases = event.alt;
            allele.length = event.altLength;
        }
        size_t k = 0;
        for (; k < L.alleles.size(); k++)
            // Spanning deletions have no bases to compare.
            if (L.alleles[k].length == allele.length &&
                (allele.length == 0 ||
                 memcmp(L.alleles[k].bases, allele.bases, static_cast<size_t>(allele.length)) == 0))
                break;
        // An allele already listed only gains a carrier, so equal padded alleles share one column
        // and all spanning deletions fall into one.
        if (k < L.alleles.size()) {
            L.haplotypes[k + 1].push_back(event.haplotype);
            continue;
        }
        int forced = 0;
        if (givenAlleles)
            for (const auto& [gr, ga] : *givenAlleles) {
                const int64_t gRef = static_cast<int64_t>(gr.size()), gAlt = static_cast<int64_t>(ga.size());
                // The net length change must agree, and the given alleles need only be prefixes of
                // the padded ones: A to G matches ACGT to GCGT, as 1 - 1 equals 4 - 4. With gAlt
                // within the allele's length, this equality also keeps gr within refLength, which
                // bounds the second memcmp.
                if (gAlt == 0 || gAlt > allele.length || gRef - gAlt != refLength - allele.length)
                    continue;
                if (memcmp(ga.data(), allele.bases, ga.size()) == 0 && memcmp(gr.data(), event.ref, gr.size()) == 0) {
                    forced = 1;
                    break;
                }
            }
        L.alleles.push_back(allele);
        L.forced.push_back(forced);
        L.haplotypes.push_back({event.haplotype});
    }
    for (size_t h = 0; h < nHap; h++)
        if (!carries[h])
            L.haplotypes[0].push_back(static_cast<int>(h));

    L.sorted.clear();
    L.sorted.emplace_back(std::string(L.ref ? L.ref : "", static_cast<size_t>(L.ref ? L.maxRefLen : 0)), 0);
    for (size_t k = 0; k < L.alleles.size(); k++)
        L.sorted.emplace_back(std::string(L.alleles[k].bases ? L.alleles[k].bases : "",
                                          static_cast<size_t>(L.alleles[k].length)),
                              static_cast<int>(k + 1));
    // The reference stays first because sorting starts after it. The number beside each string
    // remains its column, and a spanning deletion's empty string sorts ahead of the other alleles.
    std::stable_sort(L.sorted.begin() + 1, L.sorted.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });

    const size_t C = L.columns(), R = clips.size();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    L.readRows.assign(R * C, 0.0);
    L.fragmentRows.assign(fragments ? R * C : 0, 0.0);
    auto fill = [&](const double* hapRow, double* row) {
        for (size_t a = 0; a < C; a++) {
            // A column without carriers keeps minus infinity, as the reference does when every
            // haplotype has an entry here.
            double best = -std::numeric_limits<double>::infinity();
            for (int h : L.haplotypes[a])
                best = std::max(best, hapRow[h]);
            row[a] = best;
        }
    };
    const int64_t pos = p;
    for (size_t c = 0; c < R; c++) {
        // The status outlives a single position, so the previous position's CLIP_AT_LOCUS has to
        // be dropped.
        clipstatus[c] &= CLIP_PASS_BASE_FILTER | CLIP_WELL_ALIGNED;
        int64_t s, e;
        unclippedExtent(clips[c], s, e);
        // Allows two bases of slack on either side: at pos 100 with a reference length of 1, a
        // start up to 102 or an exclusive end from 99 still counts.
        const bool at = s < pos + L.maxRefLen + 2 && e + 2 > pos;
        const double* hapRow = matrix + c * nHap;
        double* row = L.readRows.data() + c * C;
        // Without fragments a read needs all three flags; with them, a scored row at the locus is
        // enough. In both cases only column 0 of an unusable row is set to NaN and the rest stay
        // 0, so test row[0] before using a row.
        if (!fragments) {
            if (at)
                clipstatus[c] |= CLIP_AT_LOCUS;
            const int all = CLIP_PASS_BASE_FILTER | CLIP_WELL_ALIGNED | CLIP_AT_LOCUS;
            if (!std::isnan(hapRow[0]) && (clipstatus[c] & all) == all)
                fill(hapRow, row);
            else
                row[0] = nan;
            continue;
        }
        if (!std::isnan(hapRow[0]) && at) {
            clipstatus[c] |= CLIP_AT_LOCUS;
            fill(hapRow, row);
        } else {
            row[0] = nan;
        }
        const Fragment& f = (*fragments)[c];
        double* frow = L.fragmentRows.data() + c * C;
        // Only the clip that heads a fragment has a row, so each fragment is counted once. No
        // slack is added because buildFragments already put it into start and end.
        if (f.row && f.start < pos + L.maxRefLen && f.end > pos)
            fill(f.row, frow);
        else
            frow[0] = nan;
    }

    if (!(level & 0x100))
        return;
    fprintf(stderr, "Events at loc %d\n", static_cast<int>(p + 1));
    fprintf(stderr, "[%s*", L.sorted[0].first.c_str());
    for (const SiteAllele& a : L.alleles)
        if (a.length > 0)
            fprintf(stderr, ", %.*s", a.length, a.bases);
    fprintf(stderr, "]\n");
    for (size_t a = 0; a < C; a++) {
        if (a > 0 && L.alleles[a - 1].length == 0)
            continue;
        for (size_t k = 0; k < L.haplotypes[a].size(); k++)
            fprintf(stderr, k ? " %d" : "%d", L.haplotypes[a][k]);
        fprintf(stderr, "\n");
    }
    fprintf(stderr, "org read likelihoods per allele\n");
    int tumorReads = 0, normalReads = 0, number = 0;
    for (const bool tumorPass : {true, false}) {
        for (size_t c = 0; c < R; c++) {
            const Read* r = clips[c].read;
            const bool isTumor = readSampleNumber(r) == algo.tumorIndex;
            const double* row = L.readRows.data() + c * C;
            if (isTumor != tumorPass || !(clipstatus[c] & CLIP_PASS_BASE_FILTER) || std::isnan(row[0]))
                continue;
            (isTumor ? tumorReads : normalReads)++;
            fprintf(stderr, "R%d %s\t%u\t%d\t%s\t%c\n", number++, r->name, clips[c].rstart + 1,
                    clips[c].qstop - clips[c].qstart, r->cigarString().c_str(), isTumor ? 'T' : 'N');
            for (size_t a = 0; a < C; a++)
                fprintf(stderr, "\t%.2f", row[a]);
            fprintf(stderr, "\n");
        }
    }
    fprintf(stderr, "Tumor reads: %d, normal reads: %d\n", tumorReads, normalReads);
}

// Groups scored clips by read name and stores each group's fragment at its first clip's index,
// leaving the others empty. Rows point into matrix or sums, so neither may be resized or freed
// while the fragments are in use.
void buildFragments(const std::vector<ReadClip>& clips, const std::vector<double>& matrix, size_t nHap,
                    std::vector<VIdevurizida2::Fragment>& out, std::vector<double>& sums)
{
    out.assign(clips.size(), {});
    sums.clear();
    if (nHap == 0)
        return;
    std::unordered_map<std::string_view, std::vector<size_t>> byName;
    // Keeps first-seen order, since the hash map's iteration order is unspecified.
    std::vector<std::string_view> order;
    for (size_t c = 0; c < clips.size(); c++) {
        if (std::isnan(matrix[c * nHap]))
            continue;
        const std::string_view name(clips[c].read->name);
        auto [it, added] = byName.try_emplace(name);
        if (added)
            order.push_back(name);
        it->second.push_back(c);
    }
    size_t multi = 0;
    for (const auto& [name, members] : byName)
        multi += members.size() > 1;
    // Rows of several clips are summed here; the vector never moves after.
    sums.reserve(multi * nHap);
    auto extent = [&](size_t c, int64_t& s, int64_t& e) { unclippedExtent(clips[c], s, e); };
    for (const std::string_view name : order) {
        const std::vector<size_t>& members = byName[name];
        VIdevurizida2::Fragment& f = out[members.front()];
        int64_t s, e;
        if (members.size() == 1) {
            extent(members[0], s, e);
            f.row = matrix.data() + members[0] * nHap;
            f.start = s - 2;
            f.end = e + 2;
            continue;
        }
        const size_t at = sums.size();
        sums.resize(at + nHap, 0.0);
        // The values are logarithms, so adding them multiplies the mates' likelihoods: -1.5 and
        // -2.0 give -3.5.
        for (size_t c : members)
            for (size_t h = 0; h < nHap; h++)
                sums[at + h] += matrix[c * nHap + h];
        f.row = sums.data() + at;
        // The span of two mates; of more clips, of the first two primary
        // ones (or the one primary, or the first clip).
        std::vector<size_t> spanned;
        if (members.size() == 2) {
            spanned = members;
        } else {
            // Skips secondary, duplicate and supplementary records by their SAM flags. Every
            // member still contributed to the sum above; only the span is restricted.
            for (size_t c : members)
                if (!(clips[c].read->flag & (0x100 | 0x400 | 0x800)) && spanned.size() < 2)
                    spanned.push_back(c);
            if (spanned.empty())
                spanned.push_back(members.front());
        }
        // The span includes the gap between mates: extents 100 to 200 and 300 to 400 give 98 to
        // 402, so a site at 250 is covered although neither mate reaches it.
        int64_t lo = INT64_MAX, hi = INT64_MIN;
        for (size_t c : spanned) {
            extent(c, s, e);
            lo = std::min(lo, s);
            hi = std::max(hi, e);
        }
        f.start = lo - 2;
        f.end = hi + 2;
    }
}
