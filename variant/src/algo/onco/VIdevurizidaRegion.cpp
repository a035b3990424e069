// The tumor-normal engine's work on one active region: its read window,
// clips and given alleles, the assembly, then the likelihoods, realigned
// reads, area information and haplotype BAM records of the trimmed region
// before the region caller sees it.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numeric>
#include <string_view>
#include <unordered_map>

#include "algo/AlgoContext.h"
#include "algo/annotator/site_evidence.h"
#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/CigarUtils.h"
#include "algo/assembler/Haplotype.h"
#include "algo/onco/AreaInfo.h"
#include "algo/onco/VIdevurizida.h"
#include "algo/onco/tumor_normal.h"
#include "algo/vcall/HapBamWriter.h"
#include "algo/vcall/Haplotyper.h"
#include "algo/vcall/PairHMM.h"
#include "algo/vcall/RealignedRead.h"
#include "base/text.h"
#include "readdata/Contig.h"
#include "readdata/Read.h"
#include "readdata/ReadClip.h"

namespace {

// The read window reaches this far around an active region.
constexpr uint32_t kPadding = 100;

} // namespace

// One mutex for all engines, made on the first call; C++ guarantees that this initialisation is
// thread-safe. processRegion holds it while it prints, so that the debug text of two regions does
// not mix.
std::mutex& VIdevurizida::debugMutex()
{
    static std::mutex m;
    return m;
}

bool VIdevurizida::Engine::takeRegion(const Region& region)
{
    if (!regionInShard(ctx_->shard.start, ctx_->shard.end, lastStart, lastEnd, region.start, region.end))
        return false;
    // Remembered for accepted regions only, so a refused region does not shift the bounds the next
    // one is compared with.
    lastStart = region.start;
    lastEnd = region.end;
    return true;
}

// Turns the given records that start in the region into events keyed by position. The events hold
// bare pointers into the strings of store; a deque does not move its elements on emplace_back, so
// earlier pointers stay valid, and store must outlive events. A vector could leave them dangling
// when it grows.
void VIdevurizida::Engine::givenEvents(const Region& region, uint32_t windowEnd, AlleleEventMap& events,
                                       std::deque<std::string>& store)
{
    events_.clear();
    given->getEvents(region.start, region.end, events_);
    std::string ref;
    std::vector<std::string> alts, fields;
    for (const VCFCache::Event* ev : events_) {
        // A record that merely overlaps is left out: for a region 500 to 600, a deletion starting
        // at 480 is skipped, while one starting at 599 passes this test.
        if (ev->start < int64_t{region.start} || ev->start >= int64_t{region.end})
            continue;
        const char* filter = ev->has(VCFCache::Event::FILTER) ? ev->column(VCFCache::Event::FILTER) : ".";
        if (strcmp(filter, ".") != 0 && strcmp(filter, "PASS") != 0)
            continue;
        uint32_t pos = static_cast<uint32_t>(ev->start);
        // VCF bases are case-insensitive; reads are upper case.
        ref = toUpper(decodeGivenAllele(ev->column(VCFCache::Event::REF)));
        alts.clear();
        const std::string altText = ev->column(VCFCache::Event::ALT);
        if (altText != ".") {
            splitAlleleList(altText, fields);
            for (const std::string& f : fields) {
                std::string a = toUpper(decodeGivenAllele(f));
                if (usableGivenAlt(a))
                    alts.push_back(std::move(a));
            }
        }
        // Also reached when the record had alternates but usableGivenAlt refused them all.
        if (alts.empty()) {
            // A locus to call without alternate allele: one reference base.
            ref.resize(std::min<size_t>(ref.size(), 1));
        } else {
            if (ref.empty())
                continue;
            trimSharedBases(pos, ref, alts);
            std::vector<AlleleSpan> spans;
            for (const std::string& a : alts)
                spans.push_back(AlleleSpan{a.data(), static_cast<int>(a.size())});
            if (getVariantType(AlleleSpan{ref.data(), static_cast<int>(ref.size())}, spans) == 0)
                continue;
        }
        // The sum is taken in 64 bits so that a position near the top of the 32-bit range cannot
        // wrap. With windowEnd 1000, a 60-base ref at 950 ends at 1010 and is dropped.
        if (ref.empty() || uint64_t{pos} + ref.size() > windowEnd)
            continue;
        const std::string& r = store.emplace_back(ref);
        std::vector<AlleleEvent>& at = events[pos];
        AlleleEvent e;
        e.haplotype = -1;
        e.ref = r.data();
        e.refLength = static_cast<int>(r.size());
        if (alts.empty()) {
            at.push_back(e);
            continue;
        }
        for (const std::string& a : alts) {
            const std::string& kept = store.emplace_back(a);
            e.alt = kept.data();
            e.altLength = static_cast<int>(kept.size());
            at.push_back(e);
        }
    }
}

// Prepares the padded window, assembles haplotypes from it, trims the result and hands it to
// calcRegion. The sink sees every region, also those takeRegion then refuses. The early returns
// cover refused regions, an empty or unfetched window, given mode without events, and an assembly
// that yields no haplotypes.
void VIdevurizida::Engine::processRegion(const Region& region)
{
    if (regionSink)
        regionSink(*this, region);
    if (!takeRegion(region))
        return;
    const char* contig = contigName();
    // Without a contig the length is 0, which makes the window empty and ends the work below. On a
    // contig of 1000 bases, region 60 to 950 gets the window 0 to 1000; region 250 to 400 gets 150
    // to 500.
    const uint64_t length = ctx_->current_contig ? static_cast<uint64_t>(ctx_->current_contig->length) : 0;
    Region window;
    window.contig = contig;
    window.start = region.start > kPadding ? region.start - kPadding : 0;
    window.end = static_cast<uint32_t>(std::min<uint64_t>(length, uint64_t{region.end} + kPadding));
    std::vector<Read*> reads;
    // Without the reference bases there is nothing to assemble against.
    if (window.end <= window.start || fetchRegion(window, reads) <= 0)
        return;
    window.end = refWindowEnd;

    std::vector<ReadClip> clips;
    makeReadClipsMinQual(window.start, window.end, min_base_qual, reads, clips, trimFlags);
    // This cut is for assembly alone: calcRegion makes its clips anew from reads, so the
    // minMapQualRegion filter does not carry over to the likelihoods.
    clips.erase(std::remove_if(clips.begin(), clips.end(),
                               [this](const ReadClip& c) { return c.read->mapq < minMapQualRegion; }),
                clips.end());

    AlleleEventMap events;
    std::deque<std::string> givenBases;
    if (given) {
        givenEvents(region, window.end, events, givenBases);
        if (events.empty())
            return;
    }

    // Left unlocked unless debugging covers this window; once taken, the lock is held until the
    // method returns, calcRegion and callRegion included. Nothing called from here may take it
    // again, as std::mutex is not recursive.
    std::unique_lock<std::mutex> lock(VIdevurizida::debugMutex(), std::defer_lock);
    const int F = VIdevurizida::debugWindow(contig, window.start, window.end) ? VIdevurizida::debugFlags() : 0;
    if (F >= 1) {
        lock.lock();
        fprintf(stderr, "@%s:%u-%u ", contig, region.start + 1, region.end);
        fprintf(stderr, "%s:%u-%u\n", contig, window.start + 1, window.end);
    }
    if (F & 0x2) {
        fprintf(stderr, "org reads\n");
        for (size_t i = 0; i < reads.size(); i++) {
            Read* r = reads[i];
            fprintf(stderr, "R%d\t%c\t%s\t%u\t%d\t", static_cast<int>(i),
                    readSampleNumber(r) == normalIndex ? 'N' : 'T', r->name, r->pos + 1, r->mapq);
            fwrite(r->bases(), 1, static_cast<size_t>(r->len), stderr);
            fputc('\t', stderr);
            const uint8_t* q = r->quals();
            for (int k = 0; k < r->len; k++)
                fputc(q ? q[k] + 33 : '!', stderr);
            fprintf(stderr, "\t%s\n", r->cigarString().c_str());
        }
        for (size_t i = 0; i < clips.size(); i++)
            printReadClip(stderr, static_cast<int>(i), clips[i].read, clips[i].rstart, clips[i].qstart,
                          clips[i].qstop, clips[i].read->quals());
    }

    // The depth is read before the queue slides on to the region's end; the order of these two
    // calls matters.
    const int depth = depthQueue.minWindowMean(region.start, region.end);
    depthQueue.slide(region.end);

    // The reference haplotype covers the window, not just the region, and its CIGAR is one match
    // over all fetched bases. It lives on this stack frame, so pointers to it last until the
    // return.
    const GenomeLoc loc{static_cast<int32_t>(window.start), static_cast<int32_t>(window.end), contig};
    Haplotype ref(refWindow.data(), refWindow.size(), loc, true, 0);
    if (!refWindow.empty())
        ref.cigar.add(static_cast<uint32_t>(refWindow.size()), BAM_CMATCH);
    AssemblyResultSet assembled;
    assembleRegion(window, ref, clips, assembled, depth, events);
    Region calling, clipWindow;
    std::vector<Haplotype*> haplotypes;
    trimRegion(region, assembled, calling, clipWindow, haplotypes);
    // Takes ownership of the raw pointers from trimRegion; haplotypes goes on lending them until
    // the method returns.
    std::vector<std::unique_ptr<Haplotype>> owned(haplotypes.begin(), haplotypes.end());
    if (haplotypes.empty())
        return;
    if (F >= 1)
        fprintf(stderr, "#%s:%u-%u\n", contig, calling.start + 1, calling.end);
    calcRegion(region, calling, clipWindow, ref, haplotypes, reads, events);
}

// Scores the clips of the trimmed window against the haplotypes and gathers what callRegion needs.
// alleles and haplotypes must match index for index: the matrix columns follow the one, the scores
// and BAM records come from the other.
void VIdevurizida::Engine::calcRegion(const Region& active, const Region& calling, const Region& clipWindow,
                                      const Haplotype& ref, const std::vector<Haplotype*>& haplotypes,
                                      const std::vector<Read*>& reads, AlleleEventMap& events)
{
    if (dbsnp)
        dbsnp->advance(clipWindow.start, clipWindow.end);
    for (auto& c : cosmicCaches)
        c->advance(clipWindow.start, clipWindow.end);
    for (auto& p : ponCaches)
        p->advance(clipWindow.start, clipWindow.end);
    std::vector<Allele> alleles;
    collectEvents(ref, haplotypes, events, alleles, given != nullptr);

    std::vector<ReadClip> clips;
    std::vector<int> mates;
    if (clip_by_minbq) {
        makeReadClipsMinQual(clipWindow.start, clipWindow.end, min_base_qual, reads, clips, kTrimAdaptor);
        mates.assign(clips.size(), -1);
        std::unordered_map<std::string_view, int> byName;
        byName.reserve(clips.size());
        for (size_t i = 0; i < clips.size(); i++) {
            // Links clips with equal read names both ways: if clips 2 and 5 share a name, mates[5]
            // is 2 and mates[2] is 5. A clip without a partner keeps -1. The map's keys point into
            // the reads' names, which outlive it.
            const auto [it, fresh] = byName.emplace(clips[i].read->name, static_cast<int>(i));
            if (!fresh) {
                mates[i] = it->second;
                mates[static_cast<size_t>(it->second)] = static_cast<int>(i);
            }
        }
        linkOverlappingMates(clips);
    } else {
        pairOverlappingClips(clipWindow.start, clipWindow.end, reads, clips, mates);
    }

    const int flags = VIdevurizida::debugWindow(calling.contig, calling.start, calling.end)
                          ? VIdevurizida::debugFlags()
                          : 0;
    if (flags & 0x20)
        for (size_t i = 0; i < clips.size(); i++)
            printReadClip(stderr, static_cast<int>(i), clips[i].read, clips[i].rstart, clips[i].qstart,
                          clips[i].qstop, clips[i].read->quals());

    std::vector<int> status;
    std::vector<double> matrix;
    pairhmm(calling, alleles, clips, flags, status, matrix);

    // Realignment works on a copy, because the error test below and the BAM output under novo
    // rules still need the clips as read.
    std::vector<ReadClip> realigned = clips;
    // Mate links of the copy point into the copy.
    for (ReadClip& c : realigned)
        if (c.mate)
            c.mate = &realigned[static_cast<size_t>(c.mate - clips.data())];
    // Owns the reads that realigned may point to, so it must live until callRegion has returned.
    std::vector<std::unique_ptr<RealignedRead>> owned;
    realign(ref, haplotypes, matrix, flags, realigned, owned);

    const size_t H = alleles.size();
    // Must run before the area information and the BAM records, which go by the
    // CLIP_PASS_HAP_ERROR bit set here.
    if (!clips.empty() && H > 0)
        markWellAligned(clips, matrix, H, max_error_per_read, CLIP_PASS_HAP_ERROR, status);

    // Haplotype indices from highest score to lowest, ties in their old order: scores 3, 9, 9 give
    // 1, 2, 0.
    std::vector<int> order(H);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return haplotypes[static_cast<size_t>(a)]->score >
                                                haplotypes[static_cast<size_t>(b)]->score; });
    AreaInfo all, tumorOnly, normalOnly;
    bool counted = false;
    if (areaInfo_)
        counted = calc_area_info(alleles, order, matrix, realigned, status, CLIP_PASS_HAP_ERROR, tumorIndex, true,
                                 true, all);
    // Without ann_entropy both stay empty, yet callRegion still gets their addresses.
    if (ann_entropy) {
        calc_area_info(alleles, order, matrix, realigned, status, CLIP_PASS_HAP_ERROR, tumorIndex, true, false,
                       tumorOnly);
        calc_area_info(alleles, order, matrix, realigned, status, CLIP_PASS_HAP_ERROR, tumorIndex, false, true,
                       normalOnly);
    }

    if (shardWriter_ && !realigned.empty()) {
        shardWriter_->flush(static_cast<int32_t>(active.start > kPadding ? active.start - kPadding : 0));
        std::vector<ReadClip>* written = &realigned;
        std::vector<ReadClip> asRead;
        std::vector<char> leads;
        if (novoRules_) {
            // A read that failed the error test is written as it was read.
            asRead = realigned;
            leads.assign(realigned.size(), 0);
            for (size_t k = 0; k < realigned.size(); k++) {
                // A read leads only if it passed and was really realigned; the dynamic_cast tells
                // a RealignedRead from an original left in place. The others take their entry from
                // clips.
                if (k < status.size() && (status[k] & CLIP_PASS_HAP_ERROR) &&
                    dynamic_cast<const RealignedRead*>(realigned[k].read))
                    leads[k] = 1;
                else
                    asRead[k] = clips[k];
            }
            written = &asRead;
        }
        pushHaplotypeBamRecords(*shardWriter_, haplotypes, static_cast<uint32_t>(ref.genomeLoc.start),
                                static_cast<uint32_t>(ref.genomeLoc.end), *written, matrix.data(), true,
                                novoRules_ ? &leads : nullptr);
    }

    if (flags & 0x10) {
        for (const Haplotype* h : haplotypes) {
            fprintf(stderr, "%s\t%d\t%lu\t%s\t", h->isRef ? "REF" : "HAP", h->genomeLoc.start + 1,
                    static_cast<unsigned long>(h->length), cigarOpsToString(h->cigar).c_str());
            fwrite(h->bases, 1, h->length, stderr);
            fputc('\n', stderr);
        }
        // Tumor reads come first, then the rest, each with its row of H likelihoods; clips without
        // the pass bit are left out.
        for (const bool tumorPass : {true, false})
            for (size_t i = 0; i < realigned.size(); i++) {
                const ReadClip& c = realigned[i];
                const int sample = readSampleNumber(c.read);
                if ((sample == tumorIndex) != tumorPass || !(status[i] & CLIP_PASS_HAP_ERROR))
                    continue;
                fprintf(stderr, "R%d %s\t%u\t%d\t%s\t%c\n", static_cast<int>(i), c.read->name, c.rstart + 1,
                        c.qstop - c.qstart, c.read->cigarString().c_str(), sample == normalIndex ? 'N' : 'T');
                for (size_t h = 0; h < H; h++)
                    fprintf(stderr, "\t%f", matrix[i * H + h]);
                fputc('\n', stderr);
            }
    }

    // Carries addresses of locals, valid only while callRegion runs; the region caller must not
    // keep them.
    CalledRegion called;
    called.calling = calling;
    called.refHaplotype = &ref;
    called.reads = &reads;
    called.clips = &realigned;
    called.haplotypes = &alleles;
    called.tumorArea = &tumorOnly;
    called.normalArea = &normalOnly;
    called.debugFlags = flags;
    called.mates = &mates;
    called.likelihoods = &matrix;
    called.events = &events;
    called.clipStatus = &status;
    called.phaseSpan = 0;
    callRegion(called);

    // Written last, because callRegion may fill in phaseSpan.
    if (areaInfo_ && counted) {
        all.phaseSpan = called.phaseSpan;
        writeAreaInfoLine(areaInfo_, calling, all);
    }
}
