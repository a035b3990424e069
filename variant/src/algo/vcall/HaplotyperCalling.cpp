// Region calling: read-by-haplotype likelihoods, sites, genotypes and the
// region's GVCF blocks, on the engine's thread in region order.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <future>
#include <cstring>
#include <iterator>
#include <limits>
#include <list>
#include <memory>
#include <mutex>

#include "algo/annotator/BuggyPhaser.h"
#include "algo/assembler/CigarUtils.h"
#include "algo/assembler/Haplotype.h"
#include "algo/vcall/HapBamWriter.h"
#include "algo/vcall/HapRead.h"
#include "algo/vcall/Haplotyper.h"
#include "algo/vcall/RealignedRead.h"
#include "algo/vcall/PairHMM.h"
#include "algo/vcall/region_genotyping.h"
#include "base/Assert.h"
#include "base/Exception.h"
#include "base/coop.h"
#include "base/errmsg.h"
#include "readdata/Contig.h"
#include "readdata/Read.h"
#include "readdata/bam_record.h"

namespace {

constexpr int kMinClipBases = 10;

// The row states of the likelihood matrix.
double excludedRow()
{
    // The sign bit separates two kinds of NaN: a row starting with a negative NaN was excluded
    // before scoring, one starting with a positive NaN is counted as a poor read. Comparisons
    // cannot tell them apart, so the readers that care test std::signbit as well as std::isnan.
    return -std::numeric_limits<double>::quiet_NaN();
}

} // namespace

// Takes one assembled region to records. Haplotype events join the site map, clips are scored
// against all haplotypes, then sites in the calling range are genotyped in position order while
// cursor tracks how far records and reference blocks reach. The working vectors are references
// into regionScratch_ and survive from region to region, so an engine can run one region at a time
// and has to reset them before use.
void Haplotyper::Engine::calcRegion(AssemblyTask& task, const Region& active, const Region& calling,
                                    const Region& extCalling)
{
    const uint32_t length = ctx_->current_contig ? static_cast<uint32_t>(ctx_->current_contig->length) : 0;
    const int ext = std::max(region_extension, 0);
    const bool gvcf = emitMode == EMIT_GVCF;
    SiteMap& sites = task.given;
    const bool givenOnly = given != nullptr;

    if (!regionScratch_)
        regionScratch_ = std::make_unique<RegionScratch>();
    RegionScratch& scratch = *regionScratch_;

    // Haplotype events into the site map.
    const int nHaplotypes = static_cast<int>(task.haplotypes.size());
    std::vector<Allele>& candidates = scratch.candidates;
    // Must come before makeClips, which is handed the site map. Candidate h matches
    // task.haplotypes[h], and so column h of the matrix.
    const int refIndex = addHaplotypeEvents(task, sites, candidates);

    // Likelihood reads: fresh clips of the extended calling region.
    std::vector<ReadClip>& clips = scratch.clips;
    Region window = extCalling;
    makeClips(window, task.reads, clips, ClipUse::Genotyping, &sites);
    std::vector<double>& matrix = scratch.matrix;
    // Row i starts at i * nHaplotypes. With no haplotypes that offset is 0 for all clips, and the
    // max keeps the one cell that is then written.
    matrix.assign(clips.size() * static_cast<size_t>(std::max(nHaplotypes, 1)), 0.0);
    size_t scored = 0;
    for (size_t i = 0; i < clips.size(); i++) {
        const ReadClip& c = clips[i];
        // Exclusion marks the first cell alone and leaves the rest of the row at 0, so tests for
        // it have to look at column 0.
        if (c.qstop - c.qstart < kMinClipBases || c.read->mapq < min_map_qual ||
            (c.read->flagWord() & calling_flag_mask))
            matrix[i * static_cast<size_t>(nHaplotypes)] = excludedRow();
        else
            scored++;
    }

    // Reference confidence of [from, to) from fresh clips of its window.
    auto refConfidenceOf = [&](uint32_t from, uint32_t to, const std::vector<ReadClip>* own, uint32_t refEnd) {
        if (to <= from)
            return;
        if (own) {
            computeRefConfidence(*this, from, to, active.start, refEnd, *own, 6, 10);
            return;
        }
        Region w;
        w.contig = active.contig;
        // Unsigned subtraction would wrap near the contig start: from = 30 with ext = 100 gives 0
        // here. The end is summed in 64 bits and cut at the contig length.
        w.start = from > static_cast<uint32_t>(ext) ? from - static_cast<uint32_t>(ext) : 0;
        w.end = static_cast<uint32_t>(std::min<uint64_t>(length, uint64_t{to} + ext));
        std::vector<ReadClip> fresh;
        makeClips(w, task.reads, fresh);
        computeRefConfidence(*this, from, to, active.start, w.end, fresh, 6, 10);
    };
    auto wholeRegionRefConfidence = [&]() {
        prepareBuffers(active.end - active.start);
        const uint32_t refEnd = static_cast<uint32_t>(std::min<uint64_t>(length, uint64_t{active.end} + ext));
        computeRefConfidence(*this, active.start, active.end, active.start, refEnd, task.clips, 6, 10);
    };
    auto addBlocks = [&](uint32_t from, uint32_t to) {
        if (to <= from || from < refWindowStart)
            return;
        // refRows holds ploidy + 1 values per position: with ploidy 2, a block starting 5 bases
        // into the region begins at value 15.
        const size_t width = static_cast<size_t>(ploidy) + 1;
        addRefConfidence(from, to, refWindow.data() + (from - refWindowStart), depths() + (from - active.start),
                         refRows(0) + (from - active.start) * width, ploidy);
    };

    // Given alleles are written even where no read can be scored.
    if ((scored == 0 && !givenOnly) || nHaplotypes == 0 || refIndex < 0) {
        if (gvcf) {
            wholeRegionRefConfidence();
            addBlocks(active.start, active.end);
        }
        return;
    }

    const size_t likelihoodCalls = scoreHaplotypes(clips, candidates, matrix, calling);
    // Annotation and the haplotype BAM see the reads realigned to their
    // best haplotypes.
    std::vector<ReadClip>& realignedClips = scratch.realignedClips;
    // Realignment works on a copy, because the overlap tests below still use the original clip
    // coordinates. Entry i must stay the same read, since annotate gets these clips beside
    // readRows.
    realignedClips = clips;
    const size_t realignCalls = realignReads(task, realignedClips, matrix, refIndex, calling, scratch.realigned);
    if (regionWorkHook)
        regionWorkHook(clips.size(), static_cast<size_t>(nHaplotypes), likelihoodCalls, realignCalls);
    writeHaplotypeBam(task, realignedClips, matrix, refIndex, active);
    if (debugFlags(calling.contig, calling.start, calling.end) & 16)
        dumpLikelihoods(task, clips, matrix);

    if (output_assemble_metric && !clips.empty()) {
        size_t poor = 0, considered = 0;
        // Excluded rows are left out of both counts; the other NaN rows count as poor, so 3 poor
        // of 40 go to bin 7. considered can be 0 when given alleles let a region through without a
        // scored read, hence the test before dividing.
        for (size_t i = 0; i < clips.size(); i++) {
            const double first = matrix[i * static_cast<size_t>(nHaplotypes)];
            if (std::isnan(first) && std::signbit(first))
                continue;
            considered++;
            poor += std::isnan(first);
        }
        if (considered > 0)
            histograms.hist_poor_read_ratio[100 * poor / considered]++;
        histograms.hist_hcnt[static_cast<size_t>(std::min(nHaplotypes, 128))]++;
    }

    std::unique_ptr<BuggyPhaser> phaser;
    if (phasing != 0) {
        phasingOn = true;
        phaser = std::make_unique<BuggyPhaser>(nHaplotypes, refIndex, &held);
    }

    // A list, because growth never moves its strings. AlleleSpan keeps a c_str() pointer, and a
    // short string in a vector could take its characters along when the vector reallocates.
    std::list<std::string> alleleStore;
    // First position not yet covered by a record or block. A written REF keeps at least one base,
    // so a site moves the cursor on; two tests below read cursor == active.start as nothing
    // written yet.
    uint32_t cursor = active.start;
    bool refConfidenceReady = false;
    RegionSite& site = scratch.site;
    std::vector<std::vector<double>>& readRows = scratch.readRows;
    std::vector<double>& totals = scratch.totals;
    std::vector<char>& takesPart = scratch.takesPart;
    takesPart.assign(clips.size(), 0);
    std::vector<GenotypeLikelihoods>& likelihoodsOf = scratch.likelihoodsOf;
    likelihoodsOf.resize(samples->size());
    for (GenotypeLikelihoods& g : likelihoodsOf) {
        g.ploidy = GenotypeLikelihoods().ploidy;
        g.gl.clear();
    }
    std::vector<AlleleSpan>& alts = scratch.alts;
    alts.clear();
    std::vector<std::vector<const double*>>& sampleRows = scratch.sampleRows;
    sampleRows.resize(samples->size());
    for (auto& rows : sampleRows)
        rows.clear();
    for (auto it = sites.lower_bound(calling.start); it != sites.end() && it->first < calling.end; ++it) {
        const uint32_t p = it->first;
        if (p < refWindowStart || p >= refWindowEnd)
            continue;
        buildSiteAlleles(p, it->second, refWindow.data() + (p - refWindowStart), nHaplotypes, givenOnly, gvcf,
                         site);
        const int L = site.refLength;
        if (L <= 0 || p + static_cast<uint32_t>(L) > refWindowEnd)
            continue;
        for (size_t i = 0; i < clips.size(); i++) {
            const ReadClip& c = clips[i];
            // Clipped bases count as part of the read here. A read with rstart 1000 and qstart 5
            // begins at 995; for L = 1 it takes part from p = 993 on, two bases before it. The
            // sums are signed 64-bit, as the difference could go below 0.
            const int64_t lead = c.qstart, tail = c.read->len - c.qstop;
            takesPart[i] = int64_t{c.rstart} - lead < int64_t{p} + L + 2 && int64_t{p} < int64_t{c.rstop} + tail + 2;
        }
        readAlleleLikelihoods(site, matrix.data(), clips.size(), static_cast<size_t>(nHaplotypes), takesPart,
                              readRows, totals, task.param && task.param->annotate_excluded_reads);
        capAlternates(max_alt_alleles, totals, site, readRows);
        const size_t nAlleles = site.texts.size();
        if (nAlleles < 2) {
            // With REF alone left, EMIT_ALL still writes a one-base record with NAN for its
            // quality. In the other modes cursor stays put, so in GVCF mode the position falls
            // into the next reference block.
            if (emitMode == EMIT_ALL) {
                AlleleSpan ref{site.texts[0].c_str(), 1};
                std::vector<GenotypeLikelihoods> none(samples->size());
                alts.clear();
                annotate(p, ref, alts, none, nullptr, NAN, &realignedClips, &readRows);
                cursor = p + 1;
            }
            continue;
        }

        for (auto& rows : sampleRows)
            rows.clear();
        for (size_t i = 0; i < clips.size(); i++) {
            // A NaN first cell leaves the read out of this site's genotyping. sampleRows holds
            // pointers into readRows, so readRows must not be resized before the likelihoods below
            // are computed.
            if (std::isnan(readRows[i][0]))
                continue;
            const int col = sampleColumn(clips[i].read);
            if (col >= 0)
                sampleRows[static_cast<size_t>(col)].push_back(readRows[i].data());
        }
        // A sample without a read here has flat likelihoods: it is still
        // one of the site's samples, a no-call.
        for (size_t s = 0; s < samples->size(); s++)
            genotypeLikelihoods(ploidy, nAlleles, sampleRows[s], likelihoodsOf[s]);

        // Held records borrow their bases until the region ends.
        for (const std::string& t : site.texts)
            alleleStore.push_back(t);
        // Steps back over the strings just added: with 3 alleles it lands on REF, third from the
        // end, and the loop then moves on to the two alternates.
        auto stored = alleleStore.end();
        std::advance(stored, -static_cast<std::ptrdiff_t>(nAlleles));
        AlleleSpan ref{stored->c_str(), L};
        alts.clear();
        for (size_t a = 1; a < nAlleles; a++) {
            ++stored;
            if (site.nonRef && a == nAlleles - 1)
                alts.push_back(VCFRecord::nonRefAllele);
            else
                alts.push_back(AlleleSpan{stored->c_str(), static_cast<int32_t>(stored->size())});
        }
        double qual = 0;
        const int emitted = computeAlleleCounts(ref, alts, likelihoodsOf, qual, emitMode, callConf, emitConf,
                                                genotypeModel, site.snp);
        if (emitted == 0 && !givenOnly)
            continue;

        if (gvcf) {
            // Computed once, at the first site written. The calling range reuses the genotyping
            // clips, while the flanks out to the active region get clips of their own. A region
            // that never gets here is computed whole at the end.
            if (!refConfidenceReady && cursor == active.start) {
                prepareBuffers(active.end - active.start);
                refConfidenceOf(active.start, calling.start, nullptr, 0);
                refConfidenceOf(calling.start, calling.end, &clips, extCalling.end);
                refConfidenceOf(calling.end, active.end, nullptr, 0);
                refConfidenceReady = true;
            }
            if (cursor < p)
                addBlocks(cursor, std::min(p, active.end));
        }

        // Reads that do not overlap the site give no annotation evidence,
        // excluded ones included (they may still count as filtered reads).
        for (size_t i = 0; i < clips.size(); i++) {
            const ReadClip& c = clips[i];
            const int64_t lead = c.qstart, tail = c.read->len - c.qstop;
            // The same test as for takesPart, without the two-base margin. It has to run after
            // genotyping, which still counts the reads in that margin; blanking their rows first
            // would change the genotypes.
            const bool overlaps = int64_t{c.rstart} - lead < int64_t{p} + L && int64_t{p} < int64_t{c.rstop} + tail;
            if (!overlaps)
                std::fill(readRows[i].begin(), readRows[i].end(), std::numeric_limits<double>::quiet_NaN());
        }

        // Trailing bases that every written allele shares with REF; a
        // breakend keeps its bases.
        auto isBreakend = [](const AlleleSpan& a) {
            return a.length > 0 && (a.bases[0] == '.' || a.bases[a.length - 1] == '.');
        };
        // Starts at L - 1 so that REF keeps a base. With L = 4 and appended counts 2 and 3, trim
        // is 2: REF is left with 2 bases, and alternates that have bases and are not breakends
        // lose 2.
        int trim = L - 1;
        for (size_t a = 1; a < nAlleles; a++) {
            if (site.nonRef && a == nAlleles - 1)
                continue;
            // Alleles an emitted site left out (all of them at a reference
            // site) keep no bases of REF.
            if (emitted != 0 && alts[a - 1].length == 0)
                continue;
            trim = std::min(trim, site.appended[a]);
        }
        trim = std::max(trim, 0);
        ref.length = L - trim;
        bool anyBreakend = false;
        for (size_t a = 1; a < nAlleles; a++) {
            if (site.nonRef && a == nAlleles - 1)
                continue;
            if (isBreakend(alts[a - 1]))
                anyBreakend = true;
            else if (alts[a - 1].length > 0)
                alts[a - 1].length -= trim;
        }
        // One string per alternate, empty where it is not a breakend, so the index follows alts.
        // It is filled before annotate and cleared after, so no later site sees it.
        bndHaps.clear();
        if (anyBreakend) {
            bndHapPos = p;
            for (size_t a = 1; a < nAlleles; a++) {
                const AlleleSpan& alt = alts[a - 1];
                std::string value;
                if (!(site.nonRef && a == nAlleles - 1) && isBreakend(alt)) {
                    const int h = bestHaplotypeForAllele(a, site, matrix.data(), static_cast<size_t>(nHaplotypes),
                                                         readRows);
                    if (h >= 0) {
                        const Haplotype* hap = task.haplotypes[static_cast<size_t>(h)];
                        // cut is the breakend text's length less 2, held to the haplotype's length
                        // so the subtraction cannot wrap. For an ALT of 12 characters and a
                        // haplotype of 200 bases, 10 are dropped and 190 kept: dropped from the
                        // front when the ALT starts with '.', otherwise from the back.
                        const size_t cut = std::min(hap->length, static_cast<size_t>(std::max(alt.length - 2, 0)));
                        value = alt.bases[0] == '.' ? std::string(hap->bases + cut, hap->length - cut)
                                                    : std::string(hap->bases, hap->length - cut);
                        value += "|" + cigarOpsToString(hap->cigar);
                    }
                }
                bndHaps.push_back(value);
            }
        }

        annotate(p, ref, alts, likelihoodsOf, nullptr, qual, &realignedClips, &readRows);
        bndHaps.clear();
        if (phaser) {
            std::vector<VCFRecord::Allele> kept;
            for (const AlleleSpan& a : alts)
                kept.push_back(a);
            phaser->add(kept, site.carriers);
        }
        // p = 1000, L = 4 and trim = 2 put cursor at 1002, the first base after the written REF.
        cursor = p + static_cast<uint32_t>(L - trim);
    }

    if (phaser) {
        phaser->phase(samples->empty() ? std::string() : (*samples)[0]);
        // The phaser was given a pointer to held, so it goes before held is swapped out. The
        // records move to a local first, so held is empty when emitting starts. They still borrow
        // from alleleStore and must be emitted before this function ends.
        phaser.reset();
        phasingOn = false;
        std::vector<VCFRecord> records;
        records.swap(held);
        for (VCFRecord& r : records)
            emit(r);
    }
    if (gvcf) {
        if (cursor == active.start)
            wholeRegionRefConfidence();
        if (cursor < active.end)
            addBlocks(cursor, active.end);
    }
}

// Prints haplotypes in column order, then the rows. The stride is the haplotype count, so it must
// be the one the matrix was filled with; rows starting with either NaN are left out. It takes
// debugMutex itself, so the caller must not hold it.
void Haplotyper::Engine::dumpLikelihoods(const AssemblyTask& task, const std::vector<ReadClip>& clips,
                                         const std::vector<double>& matrix) const
{
    std::lock_guard<std::mutex> lock(debugMutex());
    const size_t H = task.haplotypes.size();
    for (const Haplotype* h : task.haplotypes) {
        fprintf(stderr, "%s\t%d\t%zu\t%s\t", h->isRef ? "REF" : "HAP", h->genomeLoc.start + 1, h->length,
                cigarOpsToString(h->cigar).c_str());
        fwrite(h->bases, 1, h->length, stderr);
        fputc('\n', stderr);
    }
    for (size_t i = 0; i < clips.size(); i++) {
        const double* row = matrix.data() + i * H;
        if (std::isnan(row[0]))
            continue;
        const ReadClip& c = clips[i];
        fprintf(stderr, "%s\t%u\t%d\t%s", c.read->name, c.rstart + 1, c.qstop - c.qstart,
                c.read->cigarString().c_str());
        for (size_t h = 0; h < H; h++)
            fprintf(stderr, "\t%f", row[h]);
        fputc('\n', stderr);
    }
}

// Compares the haplotypes with the reference one, files their accepted events in sites and adds
// one candidate per haplotype, with or without events, so candidate and haplotype indexes match.
// Returns the index of the first reference haplotype, or -1 for an empty list; a non-empty list
// without one fails the assertion.
int Haplotyper::Engine::addHaplotypeEvents(AssemblyTask& task, SiteMap& sites, std::vector<Allele>& candidates)
{
    candidates.clear();
    if (task.haplotypes.empty())
        return -1;
    const Haplotype* ref = nullptr;
    int refIndex = -1;
    for (size_t i = 0; i < task.haplotypes.size() && !ref; i++) {
        if (task.haplotypes[i]->isRef) {
            ref = task.haplotypes[i];
            refIndex = static_cast<int>(i);
        }
    }
    VASSERT(ref != 0);
    const bool givenOnly = given != nullptr;
    // Accepts uppercase A, C, G and T. A length of 0 passes, so the empty side of an insertion or
    // deletion does not reject it.
    auto plain = [](const char* b, int n) {
        for (int k = 0; k < n; k++)
            if (b[k] != 'A' && b[k] != 'C' && b[k] != 'G' && b[k] != 'T')
                return false;
        return true;
    };
    EventMap events;
    for (size_t i = 0; i < task.haplotypes.size(); i++) {
        const Haplotype* h = task.haplotypes[i];
        events.clear();
        h->getEvents(*ref, events, 0);
        // The previous accepted event of this haplotype: its site and slot.
        int64_t lastStart = -1;
        size_t lastSlot = 0;
        bool lastBreakend = false;
        for (const HaplotypeEvent& e : events) {
            const bool breakend = e.type == HaplotypeEvent::SOFT_CLIP;
            if (breakend && !(task.varType & VT_BREAKEND))
                continue;
            // A caller asked for some variant types only skips the others;
            // multi-base substitutions always pass.
            const bool snp = e.type == HaplotypeEvent::SUBSTITUTION && e.loc.end - e.loc.start == 1;
            const bool indel = e.type == HaplotypeEvent::INSERTION || e.type == HaplotypeEvent::DELETION;
            if ((snp && !(task.varType & VT_SNP)) || (indel && !(task.varType & VT_INDEL)))
                continue;
            const uint32_t start = static_cast<uint32_t>(e.loc.start);
            if (givenOnly && !sites.count(start))
                continue;
            const int64_t refOffset = int64_t{e.loc.start} - ref->genomeLoc.start;
            const int refLength = e.loc.end - e.loc.start;
            if (refOffset < 0 || refOffset + refLength > static_cast<int64_t>(ref->length) ||
                e.altOffset < 0 || static_cast<size_t>(e.altOffset + e.altLength) > h->length)
                continue;
            const char* refBases = ref->bases + refOffset;
            const char* altBases = h->bases + e.altOffset;
            if (!plain(refBases, refLength) || !plain(altBases, e.altLength))
                continue;
            // A further event at the same start in one haplotype widens the entry just added
            // instead of adding another: lengths 1/1 followed by 1/4 become 1/4. The base pointers
            // stay those of the first event. Breakends are kept apart.
            if (lastStart == int64_t{start} && !lastBreakend && !breakend) {
                SiteAllele& a = sites[start][lastSlot];
                a.refLength = std::max(a.refLength, refLength);
                a.altLength = std::max(a.altLength, e.altLength);
                continue;
            }
            SiteAllele a;
            a.haplotype = static_cast<int>(i);
            a.ref = refBases;
            a.refLength = refLength;
            a.alt = altBases;
            a.altLength = e.altLength;
            a.flags = e.type == HaplotypeEvent::INSERTION || e.type == HaplotypeEvent::DELETION ? SiteAllele::kIndel : 0;
            if (breakend)
                a.flags = e.altOffset == 0 ? SiteAllele::kBreakendStart : SiteAllele::kBreakendEnd;
            lastBreakend = breakend;
            std::vector<SiteAllele>& entry = sites[start];
            lastSlot = entry.size();
            lastStart = start;
            entry.push_back(a);
        }
        Allele c;
        const char* b = h->bases;
        int32_t n = static_cast<int32_t>(h->length);
        // Bases written as a bracketed symbol, with at least one character inside, are swapped for
        // the looked-up text and given length 1.
        if (n >= 3 && b[0] == '<' && b[n - 1] == '>') {
            b = lookupSymbolicAllele(b, static_cast<size_t>(n));
            n = 1;
        }
        c.bases = reinterpret_cast<const uint8_t*>(b);
        c.length = n;
        c.isRef = h->isRef;
        candidates.push_back(c);
    }
    return refIndex;
}

void computePairHMMChunk(const PairHMM& hmm, const std::vector<ReadClip>& clips,
                         const std::vector<Allele>& candidates, double* matrix, uint32_t first, uint32_t end,
                         int debug)
{
    hmm.computeLikelihoods(clips, candidates, matrix, first, end, debug);
}

// Splits the rows into jobs of about chunkCells cells and returns how many calls were made. It
// stays a single call on this thread without a pool, with chunkCells at 0 or below, or when one
// chunk would hold the whole matrix.
size_t runRowChunks(thread_coop* pool, size_t rows, size_t cols, int chunkCells,
                    const std::function<void(uint32_t, uint32_t)>& job, const Region* trace)
{
    const size_t R = rows, H = cols;
    if (R == 0 || H == 0)
        return 0;
    const size_t C = chunkCells > 0 ? static_cast<size_t>(chunkCells) : 0;
    if (C >= 1 && C < R * H && pool) {
        // Rounds up to whole rows: 1000 cells at 30 columns is 34 rows, so 100 rows split into 34,
        // 34 and 32.
        const size_t n = std::max<size_t>((C + H - 1) / H, 1);
        std::vector<std::future<void>> jobs;
        for (size_t first = 0; first < R; first += n) {
            const uint32_t a = static_cast<uint32_t>(first), b = static_cast<uint32_t>(std::min(first + n, R));
            jobs.push_back(pool->submit([&job, a, b] { job(a, b); }));
        }
        if (trace)
            fprintf(stderr, "CHUNK %s:%u-%u R%zuxH%zu split into %zu chunks\n", trace->contig, trace->start,
                    trace->end, R, H, jobs.size());
        const size_t calls = jobs.size();
        // Every chunk is waited for before a failure leaves.
        pool->wait(jobs);
        return calls;
    }
    job(0, static_cast<uint32_t>(R));
    return 1;
}

size_t computePairHMMChunks(const PairHMM& hmm, thread_coop* pool, const std::vector<ReadClip>& clips,
                            const std::vector<Allele>& candidates, double* matrix, int chunkCells, int debug,
                            const Region* trace)
{
    return runRowChunks(
        pool, clips.size(), candidates.size(), chunkCells,
        [&](uint32_t a, uint32_t b) { computePairHMMChunk(hmm, clips, candidates, matrix, a, b, debug); }, trace);
}

// The matrix must already have clips times candidates cells, with the excluded rows marked.
// Returns the number of scoring calls, 0 when either side is empty.
size_t Haplotyper::Engine::scoreHaplotypes(const std::vector<ReadClip>& clips, const std::vector<Allele>& candidates,
                                           std::vector<double>& matrix, const Region& calling)
{
    const size_t R = clips.size(), H = candidates.size();
    if (R == 0 || H == 0)
        return 0;
    const int flags = debugFlags(calling.contig, calling.start, calling.end);
    const int debug = (flags & 8) ? -1 : 0;
    if (flags & 8)
        fprintf(stderr, "+%s:%u-%u R%zuxH%zu\n", calling.contig, calling.start, calling.end, R, H);
    return computePairHMMChunks(*pairHMM, ctx_->pool, clips, candidates, matrix.data(), phmm_chunk_size, debug,
                                (flags & 8) ? &calling : nullptr);
}

// Writes the haplotypes first, then the reads, all tagged with s, e and a haplotype index so that
// they can be grouped. Haplotype records are built with the first clip's read, so clips must not
// be empty when there are haplotypes. A read's mapq is changed for its record and put back
// afterwards.
void pushHaplotypeBamRecords(HapBamWriter& writer, const std::vector<Haplotype*>& haplotypes, uint32_t s,
                             uint32_t e, std::vector<ReadClip>& clips, const double* matrix, bool nanKeepsMapq,
                             const std::vector<char>* leads)
{
    const size_t H = haplotypes.size();
    char tag[96];
    auto pack = [&](Read& read) {
        // The deleter frees the record if tagging throws; release later hands ownership to the
        // writer.
        std::unique_ptr<bam1_t, void (*)(bam1_t*)> b(bam1_init(), bam1_destroy);
        read.toBam(b.get());
        VASSERT(b->core.pos >= (int)s);
        return b;
    };
    auto addTag = [&](bam1_t* b, const char* name) {
        if (bam1_aux_append(b, name, 'Z', static_cast<int>(strlen(tag)) + 1, tag) < 0)
            throw RuntimeError(ERRMSG_FORMAT("Read %s cannot be stored as a BAM record\n", bam1_qname(b)));
    };
    for (size_t i = 0; i < H; i++) {
        HapRead hr(*haplotypes[i], *clips[0].read);
        auto b = pack(hr);
        snprintf(tag, sizeof tag, "A%u_%u_H%zu", s, e, i);
        addTag(b.get(), "ZH");
        writer.push(b.release());
    }
    for (size_t k = 0; k < clips.size(); k++) {
        const RealignedRead* realigned = dynamic_cast<const RealignedRead*>(clips[k].read);
        std::unique_ptr<RealignedRead> own;
        if (!realigned) {
            ReadClip copy = clips[k];
            own = std::make_unique<RealignedRead>(true, copy);
            realigned = own.get();
        }
        RealignedRead& r = const_cast<RealignedRead&>(*realigned);
        const uint8_t mapq = r.mapq;
        const double* row = matrix + k * H;
        // Scored rows of reads that do not lead get 0, other scored rows their lead over the
        // runner-up. A positive NaN gives 0 unless nanKeepsMapq is set, and an excluded row keeps
        // the read's own mapq.
        if (!std::isnan(row[0]) && leads && !(*leads)[k]) {
            r.mapq = 0;
        } else if (!std::isnan(row[0])) {
            // A row of -5.0, -7.3, -6.1 ends with best -5.0 and second -6.1, so q is 11. A tie for
            // best lands in second and gives 0.
            double best = -std::numeric_limits<double>::infinity(), second = best;
            for (size_t h = 0; h < H; h++) {
                if (row[h] > best) {
                    second = best;
                    best = row[h];
                } else if (row[h] > second) {
                    second = row[h];
                }
            }
            // With one haplotype there is no runner-up to lead; the field
            // holds 255 at most, so a larger lead is capped, not wrapped.
            const double q = H < 2 ? 0.0 : std::round(10.0 * (best - second));
            // With two or more haplotypes, all cells at minus infinity make the difference NaN,
            // which becomes 0; a single finite cell among them makes it infinite, which is capped
            // at 255.
            r.mapq = std::isnan(q) ? 0 : static_cast<uint8_t>(std::clamp(q, 0.0, 255.0));
        } else if (!std::signbit(row[0]) && !nanKeepsMapq) {
            r.mapq = 0;
        }
        auto b = pack(r);
        // Put back at once, because the clip's read outlives this record and calcRegion passes the
        // same clips to annotate later.
        r.mapq = mapq;
        snprintf(tag, sizeof tag, "A%u_%u_H%d", s, e, r.haplotypeIndex);
        addTag(b.get(), "ZH");
        snprintf(tag, sizeof tag, "A%u_%u_H%d_R%zu", s, e, r.haplotypeIndex, k);
        addTag(b.get(), "ZR");
        writer.push(b.release());
    }
}

void Haplotyper::Engine::writeHaplotypeBam(AssemblyTask& task, std::vector<ReadClip>& clips,
                                           const std::vector<double>& matrix, int refIndex, const Region& active)
{
    if (!shardWriter || clips.empty())
        return;
    // The flush bound is the active start less the extension, in signed 64-bit so it cannot wrap,
    // and kept at 0 or above: start 50 with extension 100 gives 0. It comes before this region's
    // records are pushed.
    shardWriter->flush(static_cast<int32_t>(std::max<int64_t>(0, int64_t{active.start} - std::max(region_extension, 0))));
    const Haplotype& ref = *task.haplotypes[static_cast<size_t>(refIndex)];
    pushHaplotypeBamRecords(*shardWriter, task.haplotypes, static_cast<uint32_t>(ref.genomeLoc.start),
                            static_cast<uint32_t>(ref.genomeLoc.end), clips, matrix.data());
}
