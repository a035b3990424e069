// The Genotyper's candidate sites: given alleles, indels found in the reads'
// CIGARs, and the indel site called by scoring reads against one haplotype
// per allele.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "algo/annotator/site_evidence.h"
#include "algo/vcall/Genotyper.h"
#include "base/log10_tables.h"
#include "base/text.h"
#include "readdata/Read.h"
#include "readdata/VCFCache.h"

namespace {

// Reads that must show an indel at a position, window-wide and per allele.
constexpr int kMinIndelCount = 5;
// Share of a sample's reads covering a position that must show an indel there.
constexpr double kMinIndelFraction = 0.25;
// Read-found indels this close to the loaded reference's ends are left alone.
constexpr uint32_t kIndelContextMargin = 80;
// Reference bases on each side of an indel site that reads are scored over.
constexpr int64_t kPairHmmWindow = 200;
constexpr int kClipMinQual = 20;

// At least one character must stand between the brackets, so a bare "<>" is not symbolic.
bool symbolic(const char* text, size_t n)
{
    return n > 2 && text[0] == '<' && text[n - 1] == '>';
}

// strchr also matches the terminating zero of its search string, so a zero byte needs the separate
// test. Empty text passes, which is why the caller checks the length itself.
bool plainBases(const char* text, size_t n)
{
    for (size_t k = 0; k < n; k++)
        if (!std::strchr("ACGTNacgtn", text[k]) || text[k] == '\0')
            return false;
    return true;
}

// Stricter than plainBases: an N fails here. Empty text passes, so the empty side of a pure
// insertion or deletion does not disqualify a candidate.
bool acgt(const char* text, int32_t n)
{
    for (int32_t k = 0; k < n; k++)
        if (kBaseIndex[static_cast<uint8_t>(text[k])] > 3)
            return false;
    return true;
}

std::string_view view(const char* text, int32_t n)
{
    return std::string_view(text, static_cast<size_t>(n));
}

} // namespace

// Returns false only for a record that its filter rejects. A record without a usable alternate
// returns true with type 0, which loadGivenAlleles takes as a reference site. The spans point into
// refText and altText rather than copying them, so both buffers must outlive ref and alts.
bool GivenAlleles::read(uint32_t position, const char* refText, const char* altText, const char* filter)
{
    if (std::strcmp(filter, ".") != 0 && std::strcmp(filter, "PASS") != 0)
        return false;
    pos = position;
    ref = AlleleSpan{refText, static_cast<int32_t>(std::strlen(refText))};
    // A symbolic allele becomes a one-byte code from the lookup. For alternates, a code below 0x20
    // is how the loop below recognises and drops them.
    if (symbolic(ref.bases, static_cast<size_t>(ref.length)))
        ref = AlleleSpan{lookupSymbolicAllele(ref.bases, static_cast<size_t>(ref.length)), 1};
    alts.clear();
    if (std::strcmp(altText, ".") != 0) {
        // Splits on commas without changing the text. An empty piece, as after a trailing comma,
        // has length 0 and is dropped, as are "*" and symbolic codes.
        for (const char* p = altText;;) {
            const char* comma = std::strchr(p, ',');
            AlleleSpan a{p, static_cast<int32_t>(comma ? comma - p : std::strlen(p))};
            if (symbolic(a.bases, static_cast<size_t>(a.length)))
                a = AlleleSpan{lookupSymbolicAllele(a.bases, static_cast<size_t>(a.length)), 1};
            const bool code = a.length == 1 && static_cast<uint8_t>(a.bases[0]) < 0x20;
            const bool star = a.length == 1 && a.bases[0] == '*';
            if (a.length > 0 && !code && !star && plainBases(a.bases, static_cast<size_t>(a.length)))
                alts.push_back(a);
            if (!comma)
                break;
            p = comma + 1;
        }
    }
    type = 0;
    if (alts.empty())
        return true;

    // Trim the bases all alleles share, keeping one in each: first at the
    // end, then at the front, which moves the site right.
    int32_t shortest = ref.length;
    // The shortest allele bounds both trims, so no index leaves an allele and one base survives in
    // each. For REF CAGG and ALT CAG, the end trim removes one G, giving CAG and CA. The front
    // trim then removes the C, giving AG and A one position further right.
    for (const AlleleSpan& a : alts)
        shortest = std::min(shortest, a.length);
    auto sharedAt = [&](auto at) {
        for (const AlleleSpan& a : alts)
            if (at(a) != at(ref))
                return false;
        return true;
    };
    int32_t k = 0;
    while (k < shortest - 1 && sharedAt([k](const AlleleSpan& a) { return a.bases[a.length - 1 - k]; }))
        k++;
    ref.length -= k;
    for (AlleleSpan& a : alts)
        a.length -= k;
    // The front trim must work with the lengths left by the end trim, or the two could together
    // consume a whole allele.
    shortest -= k;
    int32_t f = 0;
    while (f < shortest - 1 && sharedAt([f](const AlleleSpan& a) { return a.bases[f]; }))
        f++;
    ref = AlleleSpan{ref.bases + f, ref.length - f};
    for (AlleleSpan& a : alts)
        a = AlleleSpan{a.bases + f, a.length - f};
    pos += static_cast<uint32_t>(f);
    type = getVariantType(ref, alts);
    return true;
}

// Narrows start and end to the accepted records' positions and returns true, or returns false with
// both unchanged when no site was stored. Trimming can move a site right, so the new end may lie
// beyond the one passed in.
bool Genotyper::Engine::loadGivenAlleles(uint32_t& start, uint32_t& end)
{
    indelSites.clear();
    givenSnpSites.clear();
    givenRefSites.clear();
    givenEvents_.clear();
    // The stored alleles point into these strings, so the text is cleared together with the site
    // maps and must live as long as they do.
    givenText_.clear();
    given->advance(start, end);
    given->getEvents(start, end, givenEvents_);

    auto addRefSite = [this](uint32_t pos) {
        if (!indelSites.count(pos) && !givenSnpSites.count(pos))
            givenRefSites.insert(pos);
    };
    auto addSite = [](SiteMap& map, uint32_t pos, const AlleleSpan& ref, const std::vector<AlleleSpan>& alts) {
        auto [site, fresh] = map.try_emplace(pos);
        if (!fresh)
            return; // the first record at a position gives its alleles
        for (const AlleleSpan& a : alts)
            site->second.push_back(PileupAllele{ref.bases, ref.length, a.bases, a.length, 0});
    };

    uint32_t lo = UINT32_MAX, hi = 0;
    GivenAlleles& g = givenRecord_;
    // VCF bases may be written in either case; the reads' are upper case.
    auto upper = [this](const char* text) { return givenText_.emplace_back(toUpper(text)).c_str(); };
    for (const VCFCache::Event* e : givenEvents_) {
        // The window test uses the position as written in the record, before read() trims and
        // possibly moves it.
        if (e->start < 0 || static_cast<uint32_t>(e->start) < start || static_cast<uint32_t>(e->start) >= end)
            continue;
        const char* refText = upper(e->column(VCFCache::Event::REF));
        const char* altText = upper(e->column(VCFCache::Event::ALT));
        if (!g.read(static_cast<uint32_t>(e->start), refText, altText, e->column(VCFCache::Event::FILTER)))
            continue;
        if (g.type == VT_SNP) {
            // An N is no base a pile-up can weigh.
            g.alts.erase(std::remove_if(g.alts.begin(), g.alts.end(),
                                        [](const AlleleSpan& a) {
                                            return kBaseIndex[static_cast<uint8_t>(
                                                       std::toupper(static_cast<unsigned char>(a.bases[0])))] > 3;
                                        }),
                         g.alts.end());
            // If N was the only alternate, nothing is left to test and the position is kept as a
            // reference site.
            if (g.alts.empty())
                addRefSite(g.pos);
            else if (param_.var_type & VT_SNP)
                addSite(givenSnpSites, g.pos, g.ref, g.alts);
        } else if (g.type == 0) {
            addRefSite(g.pos);
        } else if (g.type & VT_INDEL) {
            if (param_.var_type & VT_INDEL)
                addSite(indelSites, g.pos, g.ref, g.alts);
        }
        // This also runs for SNPs and indels whose type is switched off in var_type, so the
        // resulting range can be wider than the stored sites need.
        lo = std::min(lo, g.pos);
        hi = std::max(hi, g.pos);
    }
    if (indelSites.empty() && givenSnpSites.empty() && givenRefSites.empty())
        return false;
    start = lo;
    // The end is exclusive: records at 120 and 150 give the range from 120 up to but excluding
    // 151.
    end = hi + 1;
    return true;
}

// Candidates at window offset i form a linked list, newest first, headed by firstCandidate_[i]
// with -1 as its end. Links are indices because candidates_ may reallocate as it grows. The allele
// bytes are not copied, so the reference and the reads must outlive the candidates.
void Genotyper::Engine::addCandidate(uint32_t i, const char* del, int32_t delLength, const char* ins,
                                     int32_t insLength, bool partial)
{
    int32_t* link = &firstCandidate_[i];
    if (partial) {
        // An insertion cut by the read's end is the start of a longer one
        // when one is known (the first in allele order, however the reads
        // came), and takes over the shorter ones it extends.
        Candidate* longer = nullptr;
        for (int32_t k = *link; k >= 0; k = candidates_[static_cast<size_t>(k)].next) {
            Candidate& c = candidates_[static_cast<size_t>(k)];
            // Equal length counts as longer, so a cut "AC" joins a known "AC" or "ACG". Entries
            // with count 0 have been absorbed by another and must stay out of the search.
            if (c.count > 0 && c.delLength == 0 && c.insLength >= insLength &&
                std::memcmp(c.ins, ins, static_cast<size_t>(insLength)) == 0 &&
                (!longer || view(c.ins, c.insLength) < view(longer->ins, longer->insLength)))
                longer = &c;
        }
        if (longer) {
            longer->count++;
            return;
        }
        // A cut "ACGT" that meets "A" seen twice and "ACG" seen once carries 3 over and starts
        // with count 4. The absorbed entries stay linked with count 0, so no links need repair.
        int32_t carried = 0;
        for (int32_t k = *link; k >= 0; k = candidates_[static_cast<size_t>(k)].next) {
            Candidate& c = candidates_[static_cast<size_t>(k)];
            if (c.count > 0 && c.delLength == 0 && c.insLength < insLength &&
                std::memcmp(c.ins, ins, static_cast<size_t>(c.insLength)) == 0) {
                carried += c.count;
                c.count = 0;
            }
        }
        candidates_.push_back(Candidate{del, delLength, ins, insLength, 1 + carried, *link});
        *link = static_cast<int32_t>(candidates_.size() - 1);
        return;
    }
    // A complete indel needs an exact match of both deleted and inserted bases. An absorbed entry
    // is not revived: the same text seen again gets a new entry.
    for (int32_t k = *link; k >= 0; k = candidates_[static_cast<size_t>(k)].next) {
        Candidate& c = candidates_[static_cast<size_t>(k)];
        if (c.count > 0 && view(c.del, c.delLength) == view(del, delLength) &&
            view(c.ins, c.insLength) == view(ins, insLength)) {
            c.count++;
            return;
        }
    }
    candidates_.push_back(Candidate{del, delLength, ins, insLength, 1, *link});
    *link = static_cast<int32_t>(candidates_.size() - 1);
}

// Calls fn(block, position before the indel) for each insertion and deletion
// of the read that starts inside (start, end], within its adapter-clipped
// span and not at the span's start; cover(from, to) first gets the part of
// [start, end) the span covers.
template <class Cover, class Fn>
static void forEachIndelBlock(Read* r, uint32_t start, uint32_t end, Cover&& cover, Fn&& fn)
{
    ReadSpan span;
    BlockIter it;
    // When the walk cannot begin, the read adds neither coverage nor indels.
    if (!Genotyper::Engine::beginBlockWalk(r, it, start, UINT32_MAX, BLOCK_INSERTION | BLOCK_DELETION, span))
        return;
    // The clipped range can come out empty or reversed, so cover must accept from >= to.
    cover(std::max(start, span.from), std::min(end, span.to));
    while (Read::nextBlock(r, &it)) {
        const uint32_t m = it.rbeg;
        // The indel is reported at m - 1, hence the bounds shifted by one. For a window from 100
        // up to but excluding 200, a deletion starting at 200 is reported at 199, while one
        // starting at 100 belongs to 99 and is skipped. An indel at the span's start has no
        // covered base before it.
        if (start < m && m <= end && m != span.from)
            fn(it, m - 1, span);
    }
}

// Works in three stages: per sample, count coverage and indels at each position; then collect
// alleles where that sample's indel share is high enough; finally, apply the count thresholds to
// totals over all samples. A sample with few indels among many reads therefore adds no allele
// counts.
void Genotyper::Engine::findIndelCandidates(const std::vector<Read*>& reads, uint32_t start, uint32_t end)
{
    indelSites.clear();
    const size_t length = end - start;
    coverage_.assign(length, 0);
    indelReads_.assign(length, 0);
    windowIns_.assign(length, 0);
    windowDel_.assign(length, 0);
    firstCandidate_.assign(length, -1);
    candidates_.clear();

    // The reads of each sample in list order, sample by sample.
    const size_t nSamples = samples->size();
    auto taken = [this](const Read* r) {
        const int s = sampleColumn(r);
        return s >= 0 && r->mapq >= param_.min_base_qual ? s : -1;
    };
    // A counting sort groups read indices by sample. Sizes go in one slot late so the running sum
    // turns them into start offsets: samples with 3 and 2 reads give 0, 3, 2 and then 0, 3, 5.
    sampleStart_.assign(nSamples + 1, 0);
    for (const Read* r : reads)
        if (const int s = taken(r); s >= 0)
            sampleStart_[static_cast<size_t>(s) + 1]++;
    for (size_t s = 0; s < nSamples; s++)
        sampleStart_[s + 1] += sampleStart_[s];
    sampleOrder_.resize(sampleStart_[nSamples]);
    // A separate copy serves as the write cursors, so sampleStart_ keeps the group bounds for the
    // loops below.
    sampleFill_.assign(sampleStart_.begin(), sampleStart_.end() - 1);
    for (size_t k = 0; k < reads.size(); k++)
        if (const int s = taken(reads[k]); s >= 0)
            sampleOrder_[sampleFill_[static_cast<size_t>(s)]++] = k;

    for (size_t s = 0; s < nSamples; s++) {
        const size_t from = sampleStart_[s], to = sampleStart_[s + 1];
        if (from == to)
            continue;
        // This pass must finish for the whole sample before the next begins, because the share
        // test needs the final coverage and indel totals.
        for (size_t k = from; k < to; k++) {
            forEachIndelBlock(
                reads[sampleOrder_[k]], start, end,
                [&](uint32_t a, uint32_t b) {
                    for (uint32_t p = a; p < b; p++)
                        coverage_[p - start]++;
                },
                [&](const BlockIter&, uint32_t c, const ReadSpan&) { indelReads_[c - start]++; });
        }
        for (size_t k = from; k < to; k++) {
            Read* r = reads[sampleOrder_[k]];
            forEachIndelBlock(
                r, start, end, [](uint32_t, uint32_t) {},
                [&](const BlockIter& it, uint32_t c, const ReadSpan& span) {
                    const uint32_t i = c - start;
                    // The window-wide counters rise before the share test, so they include indels
                    // from samples that fail it.
                    const bool insertion = it.kind == BLOCK_INSERTION;
                    (insertion ? windowIns_ : windowDel_)[i]++;
                    // Equality passes: with 20 covering reads the limit is 5, so 5 indels are
                    // enough and 4 are not. The total includes insertions and deletions of
                    // whatever allele, not just this one.
                    if (coverage_[i] * kMinIndelFraction > indelReads_[i])
                        return;
                    if (!insertion) {
                        // The deleted bases must lie in the loaded reference.
                        if (it.rend > refWindowEnd)
                            return;
                        addCandidate(i, &refWindow[it.rbeg - refWindowStart],
                                     static_cast<int32_t>(it.rend - it.rbeg), "", 0, false);
                    } else if (it.prevKind != BLOCK_DELETION) {
                        // An insertion at the very end of the span may continue beyond what the
                        // read shows, so it is passed as partial. One directly after a deletion is
                        // not made a candidate, though it was counted above.
                        addCandidate(i, "", 0, r->bases() + it.qbeg, static_cast<int32_t>(it.qend - it.qbeg),
                                     it.rbeg == span.to);
                    }
                });
        }
        // Only the per-sample counters are reset. The window-wide counters and the candidates keep
        // building up across samples.
        std::fill(coverage_.begin(), coverage_.end(), 0);
        std::fill(indelReads_.begin(), indelReads_.end(), 0);
    }

    std::vector<const Candidate*>& kept = keptCandidates_;
    for (size_t i = 0; i < length; i++) {
        const uint32_t c = start + static_cast<uint32_t>(i);
        // Insertions and deletions are judged apart: 3 of one and 4 of the other do not reach the
        // minimum of 5.
        if (windowIns_[i] < kMinIndelCount && windowDel_[i] < kMinIndelCount)
            continue;
        // The sum is taken in 64 bits so a position near the 32-bit limit cannot wrap and pass.
        if (c < kIndelContextMargin || uint64_t{c} + kIndelContextMargin >= refWindowEnd)
            continue;
        kept.clear();
        for (int32_t k = firstCandidate_[i]; k >= 0; k = candidates_[static_cast<size_t>(k)].next) {
            const Candidate& cand = candidates_[static_cast<size_t>(k)];
            // Absorbed entries have count 0 and drop out here without a test of their own.
            if (cand.count >= kMinIndelCount && acgt(cand.del, cand.delLength) && acgt(cand.ins, cand.insLength))
                kept.push_back(&cand);
        }
        if (kept.empty())
            continue;
        // Sorting by deleted and then inserted bases makes the allele order independent of read
        // order. Insertions have empty deleted text and so come first. The pointers stay valid
        // because candidates_ no longer grows.
        std::sort(kept.begin(), kept.end(), [](const Candidate* a, const Candidate* b) {
            const auto da = view(a->del, a->delLength), db = view(b->del, b->delLength);
            return da != db ? da < db : view(a->ins, a->insLength) < view(b->ins, b->insLength);
        });
        // The map entry is created only once an allele has survived, so a stored site is not
        // empty.
        std::vector<PileupAllele>& site = indelSites[c];
        for (const Candidate* cand : kept)
            site.push_back(
                PileupAllele{cand->del, cand->delLength, cand->ins, cand->insLength, PileupAllele::kAnchored});
    }
}

// Builds a haplotype per allele, scores the reads against them and the reference, turns the scores
// into genotype likelihoods, and emits a record if the site is called. The position must already
// be a key of indelSites, since at() throws otherwise.
void Genotyper::Engine::callIndel(uint32_t pos, uint32_t start, const std::vector<Read*>& reads)
{
    (void)start;
    const std::vector<PileupAllele>& alleles = indelSites.at(pos);
    const uint32_t refStart = refWindowStart;
    const size_t L = refWindow.size();
    // Keeps the sign of the largest length change: alleles of +2 and -3 give -3. The first wins a
    // tie in size.
    int32_t maxChange = 0;
    for (const PileupAllele& a : alleles) {
        // One allele running past the loaded reference abandons the whole site, since its
        // haplotype could not be built.
        if (uint64_t{pos} + static_cast<uint64_t>(a.offset()) + static_cast<uint64_t>(a.refLength) > refWindowEnd)
            return;
        const int32_t change = a.altLength - a.refLength;
        if (std::abs(change) > std::abs(maxChange))
            maxChange = change;
    }

    // One haplotype per allele: the loaded reference with the allele in.
    haplotypeBases_.clear();
    haplotypes_.clear();
    const uint8_t* ref = reinterpret_cast<const uint8_t*>(refWindow.data());
    for (const PileupAllele& a : alleles) {
        const size_t s = pos - refStart + static_cast<size_t>(a.offset());
        // Haplotypes are recorded by offset, not pointer, because appending the next one may move
        // the buffer.
        const size_t offset = haplotypeBases_.size();
        haplotypeBases_.insert(haplotypeBases_.end(), ref, ref + s);
        haplotypeBases_.insert(haplotypeBases_.end(), a.alt, a.alt + a.altLength);
        haplotypeBases_.insert(haplotypeBases_.end(), ref + s + static_cast<size_t>(a.refLength), ref + L);
        haplotypes_.push_back(
            Haplotype{offset, static_cast<int32_t>(haplotypeBases_.size() - offset), a.altLength - a.refLength});
    }
    auto bytes = [this](const Haplotype& h) {
        return std::string_view(reinterpret_cast<const char*>(haplotypeBases_.data()) + h.offset,
                                static_cast<size_t>(h.length));
    };
    // Given alleles keep the order of their record. Read-found ones are ordered by full haplotype
    // sequence, and alts_ and the matrix columns follow that order.
    if (!given)
        std::stable_sort(haplotypes_.begin(), haplotypes_.end(),
                         [&](const Haplotype& a, const Haplotype& b) { return bytes(a) < bytes(b); });
    // The extra column, number 0, is the reference itself.
    const size_t nHaps = haplotypes_.size() + 1;

    // Each read over the site, scored against the same stretch of every
    // haplotype around it.
    clips_.clear();
    rowSample_.clear();
    matrix_.clear();
    // R is inclusive and S exclusive. If enough reference is loaded, position 10000 gives 9800 and
    // 10201, which is 200 bases on either side plus the site.
    const int64_t R = pos < kPairHmmWindow ? 0 : std::max<int64_t>(refStart, int64_t{pos} - kPairHmmWindow);
    const int64_t S = std::min<int64_t>(refWindowEnd, int64_t{pos} + kPairHmmWindow + 1);
    windows_.resize(nHaps);
    for (Read* r : reads) {
        if (!(r->pos <= pos && pos < r->end) || r->mapq < param_.min_base_qual)
            continue;
        if (!adapterClippedSpan(*r).contains(pos) || R + 4 >= S - 3)
            continue;
        ReadClip clip;
        // The limits passed are narrower than R and S, leaving room for the three bases of padding
        // added to each side below.
        if (!clipReadWithSoftClips(r, static_cast<uint32_t>(R + 4), static_cast<uint32_t>(S - 3), pos,
                                             maxChange, kClipMinQual, clip))
            continue;
        const int64_t readLength = clip.qstop - clip.qstart;
        const int64_t cs = clip.rstart, ce = clip.rstop;
        const int64_t hs = std::max<int64_t>(R, cs < 3 ? 0 : cs - 3);
        int64_t he = std::min<int64_t>(S, ce + 3);
        // A read with a large insertion spans little reference, so the stretch is lengthened to
        // suit the read. With clip 1000 to 1100 and 150 read bases, hs is 997 and he goes from
        // 1103 to 1147.
        if (he < hs + readLength + 2)
            he = hs + readLength;
        // The haplotype with a deletion is shorter than the reference. Holding back the largest
        // change keeps the same offset and length inside every haplotype's bytes.
        he = std::min<int64_t>(he, S - std::abs(maxChange) - 1);
        const int64_t n = he - hs - 1;
        if (n <= 0)
            continue;
        // All windows start at the same offset and have equal length, so haplotypes agree up to
        // the site and differ only from there on. The pointers are sound because haplotypeBases_
        // is complete by now.
        windows_[0] = Allele{ref + (hs - refStart), static_cast<int32_t>(n), 1};
        for (size_t h = 0; h < haplotypes_.size(); h++)
            windows_[h + 1] =
                Allele{haplotypeBases_.data() + haplotypes_[h].offset + (hs - refStart), static_cast<int32_t>(n), 0};
        const uint32_t row = static_cast<uint32_t>(clips_.size());
        clips_.push_back(clip);
        rowSample_.push_back(sampleColumn(r));
        // Rows are stored one after another with nHaps columns, so growing the matrix leaves
        // earlier rows in place. Only the new row is computed, since windows_ is rebuilt for the
        // next read.
        matrix_.resize(clips_.size() * nHaps, 0.0);
        hmm_.computeLikelihoods(clips_, windows_, matrix_.data(), row, row + 1, 0);
    }
    const bool anyData = indelGenotypes(nHaps);

    // The site's alleles as written: REF one base longer than the longest
    // deletion, each alternate the same stretch of its haplotype.
    alts_.clear();
    for (const Haplotype& h : haplotypes_)
        alts_.push_back(AlleleSpan{reinterpret_cast<const char*>(haplotypeBases_.data() + h.offset), h.length});
    // An alternate of length 0 counts as dropped and stays empty. With changes -3 and +2, Y is 4,
    // so REF has 4 bases and the alternates 1 and 6. If only +2 is kept, Y is 1 and the alternate
    // has 3.
    auto siteAlleles = [&](bool keptOnly) {
        int32_t smallest = 0;
        for (size_t h = 0; h < haplotypes_.size(); h++)
            if (!keptOnly || alts_[h].length > 0)
                smallest = std::min(smallest, haplotypes_[h].change);
        const int32_t Y = 1 - smallest;
        for (size_t h = 0; h < haplotypes_.size(); h++)
            if (alts_[h].length > 0)
                alts_[h] = AlleleSpan{reinterpret_cast<const char*>(haplotypeBases_.data() + haplotypes_[h].offset +
                                                                     (pos - refStart)),
                                      Y + haplotypes_[h].change};
        return AlleleSpan{refWindow.data() + (pos - refStart), Y};
    };
    rows_.resize(clips_.size());
    for (size_t k = 0; k < clips_.size(); k++)
        rows_[k].assign(matrix_.begin() + static_cast<ptrdiff_t>(k * nHaps),
                        matrix_.begin() + static_cast<ptrdiff_t>((k + 1) * nHaps));

    if (anyData) {
        double qual = NAN;
        const AlleleSpan whole{refWindow.data(), static_cast<int32_t>(L)};
        // The alternates go in as whole haplotypes against the whole loaded reference, and are cut
        // down to the site only afterwards. A result of 0 emits nothing; a negative one sizes REF
        // from all alternates, including dropped ones.
        const int called =
            computeAlleleCounts(whole, alts_, likelihoods_, qual, emitMode, callConf, emitConf, genotypeModel, false);
        if (called == 0)
            return;
        const AlleleSpan siteRef = siteAlleles(called > 0);
        annotate(pos, siteRef, alts_, likelihoods_, &reads, qual, &clips_, &rows_);
    } else if (emitMode == EMIT_ALL && given && !givenSnpSites.count(pos)) {
        const AlleleSpan siteRef = siteAlleles(false);
        emitWithoutData(pos, siteRef, reads, &clips_, &rows_);
    }
}

// Sums log10 likelihoods over the reads of each sample for every genotype, and returns whether
// some read counted. A sample without usable reads keeps an empty gl, which sets it apart from one
// with data.
bool Genotyper::Engine::indelGenotypes(size_t nHaps)
{
    const int P = param_.ploidy;
    const double log10Ploidy = std::log10(static_cast<double>(P));
    for (GenotypeLikelihoods& g : likelihoods_)
        g.gl.clear();
    size_t genotypes = 0;
    for (siteGenotype_.init(static_cast<int>(nHaps) - 1, P); siteGenotype_.index >= 0; siteGenotype_.next())
        genotypes++;

    bool any = false;
    for (size_t k = 0; k < clips_.size(); k++) {
        const double* row = &matrix_[k * nHaps];
        const int s = rowSample_[k];
        // A negative sample or a NaN in the reference column excludes the read, so it neither adds
        // to the sums nor counts as data.
        if (s < 0 || std::isnan(row[0]))
            continue;
        std::vector<double>& gl = likelihoods_[static_cast<size_t>(s)].gl;
        if (gl.empty())
            gl.assign(P == 1 ? nHaps : genotypes, 0.0);
        any = true;
        if (P == 1) {
            for (size_t a = 0; a < nHaps; a++)
                gl[a] += row[a];
        } else if (P == 2) {
            size_t g = 0;
            // Genotype a/b lands at index b(b+1)/2 + a, so 3 haplotypes fill 6 entries. Each read
            // adds the log of the mean of its two likelihoods: scores -1 and -3 add -1 to the
            // first homozygote and about -1.30 to the heterozygote.
            for (size_t b = 0; b < nHaps; b++)
                for (size_t a = 0; a <= b; a++)
                    gl[g++] += log10_add(row[a], row[b]) - log10Ploidy;
        } else {
            size_t g = 0;
            // The enumeration restarts for each read so that g means the same genotype every time.
            // Haplotypes are weighted by copy number: with ploidy 4 and counts 3 and 1, the read
            // adds log10 of (3x + y) / 4. Zero counts are skipped, as they have no logarithm.
            for (siteGenotype_.init(static_cast<int>(nHaps) - 1, P); siteGenotype_.index >= 0; siteGenotype_.next()) {
                double sum = -INFINITY;
                for (size_t a = 0; a < nHaps; a++)
                    if (siteGenotype_.counts[a] > 0)
                        sum = log10_add(sum, row[a] + log10_int(siteGenotype_.counts[a]));
                gl[g++] += sum - log10Ploidy;
            }
        }
    }
    for (GenotypeLikelihoods& g : likelihoods_)
        if (!g.gl.empty())
            roundRelative(g.gl, true);
    return any;
}
