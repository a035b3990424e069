// Assembly of one active region into candidate haplotypes.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string_view>
#include <mutex>

#include "algo/assembler/AssemblyArena.h"
#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/FeatureGraphAssembler.h"
#include "algo/assembler/GraphSequenceSet.h"
#include "algo/assembler/HCLocalAssembler.h"
#include "algo/assembler/Haplotype.h"
#include "algo/assembler/MultiKmerAssembler.h"
#include "algo/assembler/Trimmer.h"
#include "algo/vcall/Haplotyper.h"

namespace {

// The reference haplotype of a window: its bases borrowed, one M.
std::unique_ptr<Haplotype> referenceHaplotype(const Haplotyper::AssemblyTask& task)
{
    GenomeLoc loc{static_cast<int32_t>(task.window.start), static_cast<int32_t>(task.window.end),
                  task.window.contig};
    auto ref = std::make_unique<Haplotype>(task.refBases.data(), task.refBases.size(), loc, true, 0);
    ref->cigar.push_back(makeCigarOp(static_cast<uint32_t>(task.refBases.size()), BAM_CMATCH));
    return ref;
}

// The feature-graph assembler's settings from the algo's options.
FeatureGraphAssembler::Param featureGraphParam(const Haplotyper::Param& p)
{
    // featureGraphSettings fills the base settings first; the two read filters are written after
    // it so that they win over whatever it put there.
    FeatureGraphAssembler::Param fg = featureGraphSettings(p);
    fg.minReadLength = p.fg_min_read_len;
    fg.minMapQual = p.fg_min_map_qual;
    return fg;
}

} // namespace

// The task owns its haplotypes through raw pointers. Two tasks holding the same pointers would
// delete them twice, and sites or events that borrow haplotype bases must not be used after this
// runs.
Haplotyper::AssemblyTask::~AssemblyTask()
{
    for (Haplotype* h : haplotypes)
        delete h;
}

// Turns the given alleles that fit in the window into events, adding a spliced haplotype for those
// that have alternate bases. The events hold raw pointers to ref or to elements of haplotypes, so
// both must outlive them; the unique_ptr layer keeps those addresses stable while the vector
// grows.
void buildGivenHaplotypes(const Haplotyper::AssemblyTask& task, const Haplotype& ref,
                          std::vector<std::unique_ptr<Haplotype>>& haplotypes, EventMap& events)
{
    // The end comes from the number of reference bases held, not from window.end. With s = 1000
    // and 500 bases, e is 1500: an allele at 1498 with refLength 2 fits, one at 1499 with
    // refLength 2 is skipped whole.
    const int64_t s = task.window.start, e = s + static_cast<int64_t>(task.refBases.size());
    for (const auto& [pos, alleles] : task.given) {
        for (const SiteAllele& a : alleles) {
            const int64_t p = pos, r = a.refLength, n = a.altLength;
            if (p < s || p + r > e)
                continue;
            HaplotypeEvent ev;
            ev.loc = GenomeLoc{static_cast<int32_t>(p), static_cast<int32_t>(p + r), task.window.contig};
            if (n <= 0) {
                // No alternate sequence: a deletion event on the reference.
                ev.type = HaplotypeEvent::DELETION;
                ev.haplotype = &ref;
                events.push_back(ev);
                continue;
            }
            haplotypes.emplace_back(spliceAllele(ref, p, r, a.alt, n));
            // Lengths alone decide the type: r = 1, n = 1 is a substitution, r = 1, n = 3 an
            // insertion, r = 3, n = 1 a deletion. Equal lengths above one are substitutions too.
            ev.type = n == r ? HaplotypeEvent::SUBSTITUTION
                             : n > r ? HaplotypeEvent::INSERTION : HaplotypeEvent::DELETION;
            ev.haplotype = haplotypes.back().get();
            ev.altOffset = static_cast<int32_t>(p - s);
            ev.altLength = static_cast<int32_t>(n);
            events.push_back(ev);
        }
    }
}

// Runs a region from reference haplotype to trimmed result: given alleles are spliced first, then
// assemble gathers candidates and, at its end, has trim fill haplotypes and the calling ranges.
// The reference and the spliced haplotypes are locals of this call, so nothing the task keeps may
// point at them afterwards.
void Haplotyper::AssemblyTask::operator()()
{
    state = 1;
    if (active.end <= active.start)
        return;
    // A hook replaces everything below, trimming included, so it has to supply haplotypes, calling
    // and extendedCalling itself.
    if (assembleHook) {
        (*assembleHook)(*this);
        return;
    }
    const int flags = Haplotyper::debugFlags(window.contig, window.start, window.end);
    // The lock is deferred and taken just for regions with debug flags; it is then held until this
    // call returns, so one region's output stays in one piece. std::mutex is not recursive, so
    // nothing called below may lock debugMutex again.
    std::unique_lock<std::mutex> lock(Haplotyper::debugMutex(), std::defer_lock);
    if (flags >= 1) {
        lock.lock();
        fprintf(stderr, "@%s:%u-%u ", active.contig, active.start + 1, active.end);
        fprintf(stderr, "%s:%u-%u\n", window.contig, window.start + 1, window.end);
        if (flags & 2)
            printReadClips(stderr, clips);
    }
    std::unique_ptr<Haplotype> ref = referenceHaplotype(*this);
    if (flags & 4) {
        fprintf(stderr, "extened active region %s:%u-%u\n", window.contig, window.start + 1, window.end);
        fprintf(stderr, "refHaplotype : ");
        ref->printEvents(stderr, *ref, true);
        fprintf(stderr, "\n");
    }
    std::vector<std::unique_ptr<Haplotype>> givenHaplotypes;
    EventMap givenEvents;
    buildGivenHaplotypes(*this, *ref, givenHaplotypes, givenEvents);
    assemble(*ref, givenHaplotypes, givenEvents, flags);
    if (flags >= 1 && !haplotypes.empty())
        fprintf(stderr, "#%s:%u-%u R%zu H%zu\n", calling.contig, calling.start + 1, calling.end, clips.size(),
                haplotypes.size());
}

void printAssembledHaplotypes(FILE* out, const AssemblyResultSet& results, const Haplotype& ref)
{
    // Sorts a copy of the pointers, so the order in results stays as it was. The printed number is
    // therefore a rank in this listing and can differ from the haplotype index printed with the
    // matching read clips.
    std::vector<const Haplotype*> listed(results.haplotypes.begin(), results.haplotypes.end());
    std::stable_sort(listed.begin(), listed.end(), HaplotypeRankLess());
    fprintf(out, "haplotype after assembleReads:%zu\n", listed.size());
    for (size_t i = 0; i < listed.size(); i++) {
        fprintf(out, "%d : ", static_cast<int>(i));
        listed[i]->printEvents(out, ref, true);
        fprintf(out, "\n");
    }
}

// Maps the mode to the assemblers to run. Given alleles override the mode: mode 2 with given
// alleles runs read threading and no feature graph. Without them, mode 3 runs both, and a value
// outside 0 to 4 runs neither, leaving trim with an empty result set.
AssemblerChoice chooseAssemblers(int mode, bool hasGiven, bool deep)
{
    AssemblerChoice c;
    // The fallback looks only at what read threading found, given alleles
    // or not.
    c.fallback = mode == 4;
    if (hasGiven) {
        c.readThreading = true;
        return c;
    }
    switch (mode) {
    case 0:
        c.readThreading = true;
        break;
    case 1:
    case 4:
        // Deep regions go to the feature graph.
        c.readThreading = !deep;
        c.featureGraph = deep;
        break;
    case 2:
        c.featureGraph = true;
        break;
    case 3:
        c.readThreading = c.featureGraph = true;
        break;
    default:
        break;
    }
    return c;
}

void Haplotyper::AssemblyTask::assemble(const Haplotype& ref,
                                        const std::vector<std::unique_ptr<Haplotype>>& givenHaplotypes,
                                        const EventMap& givenEvents, int flags)
{
    // The graphs of the region are gone when this scope ends.
    AssemblyArena::Scope arenaScope;
    const Param& p = *param;
    // Bit 8 is a modifier, so it is masked off before the mode is chosen: 9 becomes mode 1 and 12
    // becomes mode 4, both with the multi-k-mer assembler. A depth equal to resample_depth already
    // counts as deep.
    const AssemblerChoice choice = chooseAssemblers(p.assemble_mode & ~8, !given.empty(),
                                                    depthEstimate >= p.resample_depth);
    const bool readThreading = choice.readThreading;
    bool featureGraph = choice.featureGraph;
    FILE* verbose = (flags & 4) ? stderr : nullptr;
    if (verbose) {
        char line[512];
        snprintf(line, sizeof line, "%s:%d-%d, %zu reads, doFeatureAssemble=%c doHCAssemble=%c", window.contig,
                 static_cast<int>(window.start), static_cast<int>(window.end), clips.size(), featureGraph ? 't' : 'f',
                 readThreading ? 't' : 'f');
        Haplotyper::logInfo(line, p.log_tag);
    }
    (void)givenEvents;
    // Declared after arenaScope, so it is destroyed before the arena scope closes. Both assemblers
    // are handed this one set.
    AssemblyResultSet results;
    if (readThreading) {
        // Bit value 8 puts the multi-k-mer assembler in read threading's place.
        const bool multiKmer = (p.assemble_mode & 8) != 0;
        const int8_t minBaseQual = static_cast<int8_t>(p.assembly_min_base_qual);
        const int minK = *std::min_element(p.kmer_sizes.begin(), p.kmer_sizes.end());
        std::vector<Haplotype*> givenList;
        for (const auto& h : givenHaplotypes)
            givenList.push_back(h.get());
        std::unique_ptr<AssemblerBase> assembler;
        std::unique_ptr<GraphSequenceSet> input;
        if (multiKmer) {
            auto mk = std::make_unique<MultiKmerAssembler>(minK, minBaseQual);
            mk->setParam(p.multi_kmer, std::min(p.expect_dcov_MK, depthEstimate));
            mk->activeLocusThreshold = p.clean_nocall_base ? 90.0 : 0.0;
            mk->maskInactiveMismatch = p.clean_nocall_base;
            mk->coalignHap = p.coalign_hap;
            mk->keepDanglingSoftClips = (varType & 8) != 0;
            // Thinning goes into a separate vector, so clips keeps all reads for the feature graph
            // and the counts. The vector dies with this branch, before the assembly runs, so
            // nothing in input may point into it.
            std::vector<ReadClip> thinned;
            downsampleReadClips(clips, thinned, static_cast<int>(refBases.size()), p.expect_dcov_MK);
            input = mk->collectSequences(thinned, ref, givenList, verbose, minK, activity);
            assembler = std::move(mk);
        } else {
            auto hc = std::make_unique<HCLocalAssembler>(&p.kmer_sizes, minBaseQual);
            input = hc->collectSequences(clips, ref, givenList, verbose, minK);
            assembler = std::move(hc);
        }
        assembler->pruneFactor = p.prune_factor;
        assembler->traceFlags = flags;
        assembler->runLocalAssembly(input.get(), ref, &results);
        assemblersRan |= multiKmer ? kRanMultiKmer : kRanReadThreading;
        if (flags != 0 && p.warn_long_indel > 0) {
            uint32_t longest = 0;
            for (const Haplotype* h : results.haplotypes)
                for (CigarOp op : h->cigar)
                    if (cigarOpCode(op) == BAM_CINS || cigarOpCode(op) == BAM_CDEL)
                        longest = std::max(longest, cigarOpLength(op));
            if (longest > static_cast<uint32_t>(p.warn_long_indel))
                fprintf(stderr, "WARN : detect long indel len = %u at %s\n", longest,
                        ref.genomeLoc.toString().c_str());
        }
        const size_t n = results.haplotypes.size();
        size_t unmatched = 0;
        if (verbose)
            fprintf(stderr, "read clips matching haps:\n");
        // Looks for the [start, stop) range of each input sequence as an exact substring of the
        // haplotypes. This costs sequences times haplotypes, so it is limited to metrics and
        // verbose output. The search goes on after a hit, because verbose output lists all
        // matching haplotypes.
        if (p.output_assemble_metric || verbose) {
            for (const GraphSequenceSet::Entry& e : input->entries) {
                if (verbose)
                    fprintf(stderr, "%s", e.sequence.toString().c_str());
                const std::string_view piece(e.sequence.bases + e.sequence.start,
                                             static_cast<size_t>(e.sequence.stop - e.sequence.start));
                bool found = false;
                for (size_t k = 0; k < results.haplotypes.size(); k++) {
                    const Haplotype* h = results.haplotypes[k];
                    const size_t at = std::string_view(h->bases, h->length).find(piece);
                    if (at != std::string_view::npos) {
                        found = true;
                        if (verbose)
                            fprintf(stderr, " (%zu,%ld)", k, static_cast<long>(at));
                    }
                }
                if (verbose)
                    fputc('\n', stderr);
                unmatched += !found;
            }
        }
        if (p.output_assemble_metric && !input->entries.empty()) {
            std::lock_guard<std::mutex> lock(Haplotyper::histogramMutex());
            // Bin 128 collects 128 haplotypes and more, so the histogram needs 129 bins; the ratio
            // is a whole percentage from 0 to 100, 3 unmatched of 40 giving bin 7.
            histograms->hist_org_hcnt[std::min<size_t>(n, 128)]++;
            histograms->hist_unmatched_read_ratio[100 * unmatched / input->entries.size()]++;
        }
        if (verbose) {
            char line[512];
            snprintf(line, sizeof line, "after local assembler, got %d haplotypes on %s:%d-%d", static_cast<int>(n),
                     window.contig, static_cast<int>(window.start), static_cast<int>(window.end));
            Haplotyper::logInfo(line, p.log_tag);
            fprintf(stderr, "Total %zu unmatched reads\n", unmatched);
            std::vector<HapCoverInfo> cover;
            if (!results.haplotypes.empty())
                HCLocalAssembler::evaluateHaplotypes(*input, results.haplotypes, cover);
            fprintf(stderr, "p_cover\tp_distinct\to_distinct\to_cover\n");
            for (const HapCoverInfo& c : cover) {
                fprintf(stderr, "%d\t%d\t%d\t%d\t", c.p_cover, c.p_distinct, c.o_distinct, c.o_cover);
                results.haplotypes[static_cast<size_t>(c.iH)]->printEvents(stderr, ref, true);
                fprintf(stderr, "\n");
            }
        }
    }
    // In fallback mode, fewer than two haplotypes brings in the feature graph as well. It is
    // handed the same result set, not a fresh one. A deep region has the flag set already.
    if (choice.fallback && results.haplotypes.size() < 2)
        featureGraph = true;
    if (featureGraph) {
        const FeatureGraphAssembler::Param fg = featureGraphParam(p);
        FeatureGraphAssembler(&fg, static_cast<uint32_t>(flags)).assemble(ref, clips, &results);
        assemblersRan |= kRanFeatureGraph;
        if (verbose) {
            char line[512];
            snprintf(line, sizeof line, "after fg assembler, got %d haplotypes on %s:%d-%d",
                     static_cast<int>(results.haplotypes.size()), window.contig, static_cast<int>(window.start),
                     static_cast<int>(window.end));
            Haplotyper::logInfo(line, p.log_tag);
        }
    }
    if (verbose)
        printAssembledHaplotypes(stderr, results, ref);
    trim(results, ref, givenEvents, flags);
}

// Shared last step for all modes, run even when no assembler found anything. It starts from the
// active region, not the assembly window, and leaves its output in the task's haplotypes, calling
// and extendedCalling.
void Haplotyper::AssemblyTask::trim(const AssemblyResultSet& results, const Haplotype& ref,
                                    const EventMap& givenEvents, int flags)
{
    TrimParams t;
    t.indelPadding = 150;
    t.snpPadding = 20;
    t.repeatPadding = 75;
    t.maxExtension = given.empty() ? 25 : 300;
    t.activeIsVariantSpan = gvcf;
    t.coverIndels = (param->assemble_mode & 8) != 0;
    t.coverDeletions = param->trim_cover_deletions;
    GenomeLoc region{static_cast<int32_t>(active.start), static_cast<int32_t>(active.end), active.contig};
    GenomeLoc callingLoc = region, extendedLoc = region;
    // Prefers the reference haplotype recorded with the results; with none recorded, the window's
    // own reference stands in.
    const Haplotype& refHap = results.refHaplotype ? *results.refHaplotype : ref;
    trimAssemblyResult(t, region, param->region_extension, refHap, results.haplotypes, givenEvents, callingLoc,
                       extendedLoc, haplotypes, (flags & 4) ? stderr : nullptr);
    calling.contig = extendedCalling.contig = active.contig;
    calling.start = static_cast<uint32_t>(callingLoc.start);
    calling.end = static_cast<uint32_t>(callingLoc.end);
    extendedCalling.start = static_cast<uint32_t>(extendedLoc.start);
    extendedCalling.end = static_cast<uint32_t>(extendedLoc.end);
}
