// The per-locus steps of the tumor-normal region caller: the alleles of a
// position over one common REF and every read's likelihood per allele, the
// reads that count after contamination downsampling and mate overlap, and
// the known-site lookups.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "algo/annotator/site_evidence.h"
#include "algo/onco/VIdevurizida.h"
#include "algo/onco/contamination_downsample.h"
#include "algo/onco/tumor_normal.h"
#include "base/Assert.h"
#include "readdata/Read.h"
#include "readdata/ReadClip.h"
#include "readdata/VCFRecord.h"

namespace {

// A clip must hold all three of these bits to get a row in locusLikelihoods, to be printed with
// its likelihoods and to be a candidate for the contamination step.
constexpr int kInformative = VIdevurizida::CLIP_PASS_BASE_FILTER | VIdevurizida::CLIP_PASS_HAP_ERROR |
                             VIdevurizida::CLIP_COVERS_ALLELE;
// Likelihoods of mates closer than this favour the lower allele.
constexpr double kOverlapTie = 2e-6;

// The read's span, widened by its clipped bases, reaches [P - 2, P + R + 2).
bool clipCoversLocus(const ReadClip& c, uint32_t P, uint32_t R)
{
    // The clipped bases are b at the front and n - e at the back. The terms are added to the far
    // side of each test so that a small P or rstart does not wrap below zero. With P = 100 and R =
    // 1, a clip with rstart 105 and qstart 3 still counts, because 105 < 106.
    const uint32_t b = static_cast<uint32_t>(c.qstart), e = static_cast<uint32_t>(c.qstop);
    const uint32_t n = static_cast<uint32_t>(c.read->len);
    return c.rstart < P + 2 + R + b && P < n + c.rstop + 2 - e;
}

// Column 0 is the reference, so a near tie with an alternate counts as reference support. A row of
// minus infinities also gives 0, because no later cell is greater.
int bestOverlapAllele(const double* row, size_t columns)
{
    size_t best = 0;
    for (size_t a = 1; a < columns; a++)
        if (row[a] > row[best] + kOverlapTie)
            best = a;
    return static_cast<int>(best);
}

} // namespace

// The start is printed 1-based, and the fifth column is the count of read bases between qstart and
// qstop. A read that is not from the normal is marked T.
void VIdevurizida::Engine::printClipLine(const char* lead, int index, const ReadClip& clip) const
{
    const Read* r = clip.read;
    fprintf(stderr, "%sR%d %s\t%u\t%d\t%s\t%c\n", lead, index, r->name, clip.rstart + 1, clip.qstop - clip.qstart,
            r->cigarString().c_str(), readSampleNumber(r) == normalIndex ? 'N' : 'T');
}

// Adds up the bytes that computeAlleleLikelihoods writes when it pads alleles, so the test and the
// length here must stay in step with that method. Count before that method runs: it lengthens
// altLength in place but leaves refLength, so a later count would come out larger. In a locus
// whose longest REF is 3, an SNV takes 3 + 1 - 1 = 3 bytes.
size_t VIdevurizida::Engine::eventBufferSize(const Region& region, const AlleleEventMap& events)
{
    size_t n = 0;
    for (auto it = events.lower_bound(region.start); it != events.end() && it->first < region.end; ++it) {
        int d = 0;
        for (const AlleleEvent& e : it->second)
            d = std::max(d, e.refLength);
        for (const AlleleEvent& e : it->second)
            if (e.altLength != 0 && (e.refLength < d || e.flags != 0))
                n += static_cast<size_t>(d + e.altLength - e.refLength);
    }
    return n;
}

// Turns the events at P into allele columns, then reduces each read's haplotype likelihoods to one
// value per column. likelihoods holds one row of carried.size() cells per clip. carried must be
// all zero on entry and is zero again on return. cursor is the next free byte of eventBuffer and
// moves on with each padded allele. The result tells whether any clip reaches the locus, even one
// that failed the other filters.
bool VIdevurizida::Engine::computeAlleleLikelihoods(uint32_t P, const std::vector<ReadClip>& clips,
                                                   std::vector<AlleleEvent>& events, int debugFlags,
                                                   size_t& cursor, const std::vector<double>& likelihoods,
                                                   std::vector<int>& clipStatus, std::vector<char>& carried,
                                                   LocusAlleles& out)
{
    const size_t H = carried.size();
    int R = 0;
    out.ref = AlleleSpan{};
    // The longest REF at the locus becomes the common one, and the first event wins among equal
    // lengths.
    for (const AlleleEvent& e : events)
        if (out.ref.bases == nullptr || e.refLength > R) {
            R = e.refLength;
            out.ref = AlleleSpan{e.ref, e.refLength};
        }
    out.refLength = R;
    // These three lists grow together: entry k describes the allele of column k + 1, since column
    // 0 is the reference.
    locusAlts.clear();
    locusOrigins.clear();
    locusEvents.clear();
    out.haplotypes.assign(1, {});

    for (AlleleEvent& e : events) {
        // An event without alternate bases opens no allele and does not mark its haplotype, which
        // therefore counts as reference unless another event here marks it. Its REF length has
        // still counted towards R.
        if (e.altLength <= 0)
            continue;
        const int h = e.haplotype;
        // A negative haplotype means the event came from no haplotype. Its REF is pointed into the
        // reference window so that the padding below can read bases from it.
        if (h >= 0) {
            VASSERT(static_cast<size_t>(h) < H);
            carried[static_cast<size_t>(h)] = 1;
        } else if (P >= refWindowStart && P < refWindowEnd) {
            e.ref = refWindow.data() + (P - refWindowStart);
        }
        // Example: with the locus REF CAG, an SNV C to T has A = 1 and t = 2. It becomes T
        // followed by the last two REF bases, TAG.
        if (e.refLength < R || e.flags != 0) {
            // Every allele spans the locus REF; an indel keeps the reference
            // base before it as its first base.
            const int A = e.altLength, t = R - e.refLength;
            const size_t n = static_cast<size_t>(A + t);
            VASSERT(cursor + n <= eventBuffer.size());
            char* o = eventBuffer.data() + cursor;
            o[0] = e.flags != 0 ? e.ref[0] : e.alt[0];
            memcpy(o + 1, e.alt + 1, static_cast<size_t>(A - 1));
            memcpy(o + A, e.ref + e.refLength, static_cast<size_t>(t));
            // From here on the allele's bases live in eventBuffer, so the spans stored below hold
            // only while that buffer is neither moved nor overwritten.
            e.alt = o;
            e.altLength = A + t;
            e.flags = t;
            cursor += n;
        }
        // Equal alleles are found by comparing bases, which works only after padding has put them
        // over the same REF. A repeat adds its haplotype to the list of the column already open.
        size_t k = 0;
        while (k < locusAlts.size() &&
               !(locusAlts[k].length == e.altLength &&
                 memcmp(locusAlts[k].bases, e.alt, static_cast<size_t>(e.altLength)) == 0))
            k++;
        if (k < locusAlts.size()) {
            if (h >= 0)
                out.haplotypes[k + 1].push_back(h);
            continue;
        }
        // With given alleles only they open alleles.
        if (given && h >= 0)
            continue;
        // Columns are numbered in the order in which alleles first appear. With given alleles,
        // these must therefore come before the haplotype events that match them, or those
        // haplotypes join no column.
        locusAlts.push_back(AlleleSpan{e.alt, e.altLength});
        locusOrigins.push_back(TNAlleleOrigin{AlleleSpan{e.ref, e.refLength}, AlleleSpan{e.alt, e.altLength}});
        // Points into the caller's events vector, so that vector must not grow while locusEvents
        // is in use.
        locusEvents.push_back(&e);
        out.haplotypes.emplace_back();
        if (h >= 0)
            out.haplotypes.back().push_back(h);
    }
    // Haplotypes that no event marked support the reference. One whose allele was turned away in
    // favour of the given ones is marked too, so it lands in no column at all. The marks are
    // cleared here for the next locus.
    for (size_t i = 0; i < H; i++) {
        if (carried[i])
            carried[i] = 0;
        else
            out.haplotypes[0].push_back(static_cast<int>(i));
    }

    out.texts.clear();
    out.texts.emplace_back(std::string(out.ref.bases ? out.ref.bases : "", static_cast<size_t>(R)), 0);
    for (size_t k = 0; k < locusAlts.size(); k++)
        out.texts.emplace_back(std::string(locusAlts[k].bases, static_cast<size_t>(locusAlts[k].length)),
                               static_cast<int>(k + 1));
    // The reference stays first and the alternates are sorted by sequence, each keeping its column
    // number. Alternates T and A in columns 1 and 2 become (A, 2), (T, 1).
    std::stable_sort(out.texts.begin() + 1, out.texts.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });

    const bool debug = (debugFlags & 0x100) != 0;
    if (debug) {
        fprintf(stderr, "Events at loc %d\n", static_cast<int>(P + 1));
        fprintf(stderr, "[%s*", out.texts[0].first.c_str());
        for (const AlleleSpan& a : locusAlts)
            fprintf(stderr, ", %.*s", a.length, a.bases);
        fprintf(stderr, "]\n");
        for (const std::vector<int>& list : out.haplotypes) {
            for (size_t k = 0; k < list.size(); k++)
                fprintf(stderr, k ? " %d" : "%d", list[k]);
            fprintf(stderr, "\n");
        }
    }

    bool any = false;
    for (size_t j = 0; j < clips.size(); j++) {
        // Drops the bits set at an earlier locus, such as those for coverage, downsampling and
        // overlap, and keeps the two filter results that do not depend on the locus.
        clipStatus[j] &= CLIP_PASS_BASE_FILTER | CLIP_PASS_HAP_ERROR;
        if (clipCoversLocus(clips[j], P, static_cast<uint32_t>(R))) {
            clipStatus[j] |= CLIP_COVERS_ALLELE;
            any = true;
        }
    }

    const size_t C = locusAlts.size() + 1;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double minusInf = -std::numeric_limits<double>::infinity();
    // A row that stays NaN marks a read without a score here, and later steps test the first cell
    // for it.
    locusLikelihoods.assign(clips.size() * C, nan);
    for (size_t j = 0; j < clips.size(); j++) {
        const double* hapRow = likelihoods.data() + j * H;
        if ((clipStatus[j] & kInformative) != kInformative || H == 0 || std::isnan(hapRow[0]))
            continue;
        double* row = locusLikelihoods.data() + j * C;
        // An allele is worth its best haplotype: -4.0 and -2.5 give -2.5. A column without
        // haplotypes, such as a given allele that none carries, stays at minus infinity.
        for (size_t c = 0; c < C; c++) {
            double best = minusInf;
            for (int h : out.haplotypes[c])
                if (!std::isnan(hapRow[h]))
                    best = std::max(best, hapRow[h]);
            row[c] = best;
        }
    }

    combineMateLikelihoods(clips, clipStatus, debugFlags);

    if (debug) {
        fprintf(stderr, "org read likelihoods per allele\n");
        for (const bool tumorPass : {true, false})
            for (size_t j = 0; j < clips.size(); j++) {
                if ((clipStatus[j] & kInformative) != kInformative ||
                    (readSampleNumber(clips[j].read) == tumorIndex) != tumorPass)
                    continue;
                printClipLine("", static_cast<int>(j), clips[j]);
                for (size_t c = 0; c < C; c++)
                    fprintf(stderr, "\t%f", locusLikelihoods[j * C + c]);
                fputc('\n', stderr);
            }
    }
    return any;
}

// Sets CLIP_PASS_DOWNSAMPLE, which call_region_removeOverlap requires. It reads locusLikelihoods,
// so computeAlleleLikelihoods must have run for the same clips.
void VIdevurizida::Engine::applyContaminationDownsampling(const std::vector<ReadClip>& clips,
                                                          const std::vector<std::pair<std::string, int>>& texts,
                                                          int debugFlags, std::vector<int>& clipStatus)
{
    const bool debug = (debugFlags & 0x100) != 0;
    for (const bool tumor : {false, true}) {
        const double fraction = tumor ? tumor_contamination_frac : normal_contamination_frac;
        if (fraction > 0) {
            contaminationDownsample(clips, clipStatus, kInformative, tumor, debug, fraction, locusLikelihoods, texts);
            continue;
        }
        // Without a contamination fraction nothing is thinned out, and every informative read of
        // the sample passes.
        for (size_t j = 0; j < clips.size(); j++)
            if ((clipStatus[j] & kInformative) == kInformative &&
                (readSampleNumber(clips[j].read) == tumorIndex) == tumor)
                clipStatus[j] |= CLIP_PASS_DOWNSAMPLE;
    }
    if (!debug)
        return;
    fprintf(stderr, "read filtered by contamination downsample\n");
    // Equality over the low four bits picks reads that were informative but did not gain the pass
    // bit.
    for (size_t j = 0; j < clips.size(); j++)
        if ((clipStatus[j] & 0xf) == kInformative)
            printClipLine("", static_cast<int>(j), clips[j]);
}

// Keeps overlapping mates from counting twice. During the main loop mates[i] == i marks an earlier
// clip that has passed. For a pair 2 and 5, mates[5] stays 2, clip 2 sets mates[2] = 2, and clip 5
// then finds it and compares the two.
void VIdevurizida::Engine::call_region_removeOverlap(uint32_t P, const std::vector<ReadClip>& clips, int debugFlags,
                                                     std::vector<int>& mates, std::vector<int>& clipStatus)
{
    const size_t N = clips.size(), C = locusAlts.size() + 1;
    // Only the later clip of a pair keeps the index of the earlier one.
    for (size_t j = 0; j < N; j++)
        if (mates[j] >= 0 && static_cast<size_t>(mates[j]) >= j)
            mates[j] = -1;
    // Uses the aligned span alone, without the margin and clipped bases that clipCoversLocus
    // allows. If either mate fails this test, both are kept.
    auto covers = [&](size_t j) { return clips[j].rstart <= P && P < clips[j].rstop; };
    for (size_t k = 0; k < N; k++) {
        if (!(clipStatus[k] & CLIP_PASS_DOWNSAMPLE))
            continue;
        const double* rk = locusLikelihoods.data() + k * C;
        VASSERT_TEXT(!std::isnan(*rk), "!isnan(*t)");
        // Each passing clip starts out as kept. The earlier mate already has its bit by the time
        // the later one arrives, so clearing either bit below is final.
        clipStatus[k] |= CLIP_ALLELE_PASS_OVERLAP;
        const int i = mates[k];
        if (i < 0) {
            mates[k] = static_cast<int>(k);
            continue;
        }
        const int B = mates[static_cast<size_t>(i)];
        if (B < 0) {
            // The earlier mate did not pass the contamination step.
            mates[static_cast<size_t>(i)] = static_cast<int>(k);
            continue;
        }
        const size_t b = static_cast<size_t>(B);
        if (!(clipStatus[b] & CLIP_PASS_DOWNSAMPLE) || !covers(k) || !covers(b))
            continue;
        const double* rb = locusLikelihoods.data() + b * C;
        const int a = bestOverlapAllele(rk, C), c = bestOverlapAllele(rb, C);
        // When the mates agree, the one with the higher likelihood for that allele stays, and on
        // an exact tie the later clip stays.
        if (a == c) {
            if (rb[a] > rk[a])
                clipStatus[k] &= ~CLIP_ALLELE_PASS_OVERLAP;
            else
                clipStatus[b] &= ~CLIP_ALLELE_PASS_OVERLAP;
        } else if (readSampleNumber(clips[k].read) == tumorIndex) {
            // Tumor mates that disagree say nothing reliable about the fragment, so neither
            // counts.
            clipStatus[k] &= ~CLIP_ALLELE_PASS_OVERLAP;
            clipStatus[b] &= ~CLIP_ALLELE_PASS_OVERLAP;
        } else if (c != 0) {
            // The normal keeps the mate that supports an alternate allele.
            clipStatus[k] &= ~CLIP_ALLELE_PASS_OVERLAP;
        } else {
            // The earlier mate leans to the reference here, and since the two differ the later one
            // must support an alternate.
            clipStatus[b] &= ~CLIP_ALLELE_PASS_OVERLAP;
        }
    }
    // Makes the links mutual again, so mates can be passed in for the next locus. A passing clip
    // without a mate is left pointing at itself, which the first loop resets on the next call.
    for (size_t i = 0; i < N; i++)
        if (mates[i] >= 0)
            mates[static_cast<size_t>(mates[i])] = static_cast<int>(i);

    if (!(debugFlags & 0x100))
        return;
    for (const bool tumorPass : {true, false}) {
        fprintf(stderr, tumorPass ? "tumor read filtered by overlapping reads\n"
                                  : "normal read filtered by overlapping reads\n");
        for (size_t j = 0; j < N; j++)
            if ((readSampleNumber(clips[j].read) == tumorIndex) == tumorPass &&
                (clipStatus[j] & (CLIP_PASS_DOWNSAMPLE | CLIP_ALLELE_PASS_OVERLAP)) == CLIP_PASS_DOWNSAMPLE)
                printClipLine("", static_cast<int>(j), clips[j]);
    }
}

// Reports a site as at risk of being germline when dbSNP has an event starting exactly at P and no
// COSMIC cache has one. Alleles are not compared, unlike in setDbsnpId.
bool VIdevurizida::Engine::knownSiteFlags(uint32_t P, int debugFlags)
{
    auto startsAt = [&](VCFCache& cache) {
        // knownEvents_ is a scratch list shared with setDbsnpId, so its contents last only until
        // the next lookup.
        knownEvents_.clear();
        cache.getEvents(P, P + 1, knownEvents_);
        for (const VCFCache::Event* ev : knownEvents_)
            if (ev->start == static_cast<int64_t>(P))
                return true;
        return false;
    };
    const bool inDbsnp = dbsnp && startsAt(*dbsnp);
    bool inCosmic = false;
    for (auto& c : cosmicCaches)
        if (startsAt(*c)) {
            inCosmic = true;
            break;
        }
    const bool atRisk = inDbsnp && !inCosmic;
    if (debugFlags & 0x100)
        fprintf(stderr, "dbsnp %c cosmic %c germlineAtRisk %c\n", inDbsnp ? 't' : 'f', inCosmic ? 't' : 'f',
                atRisk ? 't' : 'f');
    return atRisk;
}

// Copies the ID of the first dbSNP event that starts at P and has the same REF and ALT. With no
// cache or no match, the record is left as it was.
void VIdevurizida::Engine::setDbsnpId(uint32_t P, VCFRecord& record, const AlleleSpan& ref, const AlleleSpan& alt)
{
    knownEvents_.clear();
    if (!dbsnp)
        return;
    dbsnp->getEvents(P, P + 1, knownEvents_);
    auto same = [](const std::string& text, const AlleleSpan& a) {
        return text.size() == static_cast<size_t>(a.length) && memcmp(text.data(), a.bases, text.size()) == 0;
    };
    std::vector<std::string> alts;
    for (const VCFCache::Event* ev : knownEvents_) {
        // Stopping here relies on the events coming in order of start.
        if (ev->start > static_cast<int64_t>(P))
            break;
        if (ev->start < static_cast<int64_t>(P))
            continue;
        // The bases must match in full, without trimming: CAG to TAG does not match an event
        // written as C to T.
        if (!same(decodeGivenAllele(ev->column(VCFCache::Event::REF)), ref))
            continue;
        splitAlleleList(ev->column(VCFCache::Event::ALT), alts);
        for (const std::string& a : alts)
            if (same(decodeGivenAllele(a), alt)) {
                record.id = ev->column(VCFCache::Event::ID);
                record.setInfoFlag("DB", true);
                return;
            }
    }
}
