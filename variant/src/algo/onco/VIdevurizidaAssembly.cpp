// Assembly of an active region of the tumor-normal engine into candidate
// haplotypes, and the trimming of the result back to the region.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string_view>

#include "algo/assembler/AssemblyArena.h"
#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/FeatureGraphAssembler.h"
#include "algo/assembler/GraphSequenceSet.h"
#include "algo/assembler/HCLocalAssembler.h"
#include "algo/assembler/Haplotype.h"
#include "algo/assembler/MultiKmerAssembler.h"
#include "algo/assembler/Trimmer.h"
#include "algo/onco/VIdevurizida.h"
#include "algo/vcall/Haplotyper.h"
#include "base/Logger.h"
#include "readdata/Read.h"
#include "readdata/ReadClip.h"

namespace {

// The logger is a function-local static, so it is built on the first call and reused by later
// ones.
void logInfo(const char* message)
{
    static const Logger log("Zizu2Zedu");
    log.log(Logger::INFO, message);
}

// Start and end are printed as stored, whereas the stderr header in assembleRegion adds one to the
// start. snprintf cuts the text at the size of the buffer, so a long contig name shortens the line
// instead of overrunning it.
void logCount(const char* what, size_t count, const Region& r)
{
    char line[512];
    snprintf(line, sizeof line, "after %s, got %d haplotypes on %s:%d-%d", what, static_cast<int>(count), r.contig,
             static_cast<int>(r.start), static_cast<int>(r.end));
    logInfo(line);
}

// The shared settings are copied first and two fields are then replaced; in the other order the
// copy would undo the replacements.
FeatureGraphAssembler::Param featureGraphBlock(const VIdevurizida::Param& p)
{
    FeatureGraphAssembler::Param fg = featureGraphSettings(p);
    fg.minReadLength = p.fgBlockLead;
    fg.minMapQual = p.fg_min_map_qual;
    return fg;
}

// Which read clips the assembled haplotypes hold whole, and how much of the
// input each haplotype explains.
void printClipMatches(const std::vector<ReadClip>& clips, const GraphSequenceSet& input,
                      const AssemblyResultSet& results, const Haplotype& ref)
{
    fprintf(stderr, "read clips matching haps:\n");
    int unmatched = 0;
    for (const ReadClip& c : clips) {
        // The piece is a view into the read's own bases over the half-open range qstart to qstop,
        // so 5 and 105 give 100 bases. qstop must not lie below qstart, because the difference is
        // cast to an unsigned size.
        const std::string_view piece(c.read->bases() + c.qstart, static_cast<size_t>(c.qstop - c.qstart));
        fwrite(piece.data(), 1, piece.size(), stderr);
        bool found = false;
        for (size_t k = 0; k < results.haplotypes.size(); k++) {
            const Haplotype* h = results.haplotypes[k];
            // The match is exact and reports the first position in each haplotype, so a single
            // differing base leaves the clip unmatched there.
            const size_t at = std::string_view(h->bases, h->length).find(piece);
            if (at != std::string_view::npos) {
                found = true;
                fprintf(stderr, " (%lu,%ld)", static_cast<unsigned long>(k), static_cast<long>(at));
            }
        }
        fputc('\n', stderr);
        unmatched += !found;
    }
    fprintf(stderr, "Total %d unmatched reads\n", unmatched);
    std::vector<HapCoverInfo> cover;
    // Without haplotypes the cover list stays empty and just the column header below is printed.
    if (!results.haplotypes.empty())
        HCLocalAssembler::evaluateHaplotypes(input, results.haplotypes, cover);
    fprintf(stderr, "p_cover\tp_distinct\to_distinct\to_cover\n");
    for (const HapCoverInfo& c : cover) {
        fprintf(stderr, "%d\t%d\t%d\t%d\t", c.p_cover, c.p_distinct, c.o_distinct, c.o_cover);
        // Each cover row names its haplotype by the index iH, so the rows need not come in
        // haplotype order.
        results.haplotypes[static_cast<size_t>(c.iH)]->printEvents(stderr, ref, true);
        fputc('\n', stderr);
    }
}

} // namespace

// Bit 8 of the mode is taken out before chooseAssemblers sees it and becomes multiKmer instead.
// Mode 12 therefore asks the chooser for mode 4 and sets multiKmer, while featureGraphUnlessMany
// compares the unmasked mode and stays false. multiKmer has an effect in assembleRegion only when
// readThreading is chosen as well.
TNAssemblers tumorNormalAssemblers(int assembleMode, int depth, int resampleDepth, bool haveGiven)
{
    const AssemblerChoice c = chooseAssemblers(assembleMode & ~8, haveGiven, depth >= resampleDepth);
    TNAssemblers out;
    out.readThreading = c.readThreading;
    out.multiKmer = (assembleMode & 8) != 0;
    out.featureGraph = c.featureGraph;
    out.featureGraphUnlessMany = assembleMode == 4;
    return out;
}

void VIdevurizida::Engine::assembleRegion(const Region& extended, const Haplotype& ref,
                                          const std::vector<ReadClip>& clips, AssemblyResultSet& out, int depth,
                                          const AlleleEventMap& given)
{
    // The graphs of the region are gone when this scope ends.
    AssemblyArena::Scope arenaScope;
    // Outside the debug window the flags are zero; inside it, bit 4 alone is kept. The same value
    // switches the printing here and is handed to the assemblers as their trace flags.
    const int flags =
        VIdevurizida::debugWindow(extended.contig, extended.start, extended.end) ? VIdevurizida::debugFlags() & 4 : 0;
    const bool verbose = flags != 0;
    if (verbose) {
        fprintf(stderr, "extened active region %s:%u-%u\n", extended.contig, extended.start + 1, extended.end);
        fprintf(stderr, "refHaplotype : ");
        ref.printEvents(stderr, ref, true);
        fprintf(stderr, "\n");
    }
    const TNAssemblers choice = tumorNormalAssemblers(assemble_mode, depth, resample_depth, !given.empty());
    if (verbose) {
        char line[512];
        snprintf(line, sizeof line, "%s:%d-%d, %lu reads, doFeatureAssemble=%c doHCAssemble=%c", extended.contig,
                 static_cast<int>(extended.start), static_cast<int>(extended.end),
                 static_cast<unsigned long>(clips.size()), choice.featureGraph ? 't' : 'f',
                 choice.readThreading ? 't' : 'f');
        logInfo(line);
    }
    const int8_t minBaseQual = static_cast<int8_t>(min_base_qual_asm);
    // kmer_sizes must not be empty, since the result of min_element is dereferenced at once, even
    // when read threading is not chosen.
    const int minK = *std::min_element(kmer_sizes.begin(), kmer_sizes.end());
    if (choice.readThreading) {
        // Given alleles enter the assembly as sequences of their own; one
        // without alternate bases brings the reference.
        std::vector<std::unique_ptr<Haplotype>> made;
        // This list holds plain pointers while made owns the spliced haplotypes. The unique_ptr
        // elements keep those addresses valid when made grows, and both live until the end of this
        // block, past the assembly.
        std::vector<Haplotype*> givenList;
        const int64_t refEnd = ref.genomeLoc.end;
        for (const auto& [pos, alleles] : given)
            for (const AlleleEvent& a : alleles) {
                // An allele that does not fit inside the reference haplotype is dropped, as it
                // could not be spliced in. With a haplotype from 1000 to 1300, position 1298 with
                // two reference bases ends at 1300 and stays, and with three it ends at 1301 and
                // is skipped. The sum is taken in 64 bits so that it cannot wrap.
                if (int64_t{pos} + a.refLength > refEnd || int64_t{pos} < ref.genomeLoc.start)
                    continue;
                if (a.altLength < 1) {
                    // The reference belongs to the caller, so it goes into the list without
                    // entering made. It is added once per such allele and may appear several
                    // times.
                    givenList.push_back(const_cast<Haplotype*>(&ref));
                    continue;
                }
                made.emplace_back(spliceAllele(ref, pos, a.refLength, a.alt, a.altLength));
                givenList.push_back(made.back().get());
            }
        HCLocalAssembler hc(&kmer_sizes, minBaseQual);
        hc.pruneFactor = prune_factor;
        hc.traceFlags = flags;
        // A low-fraction tumor allele near a read's start is all a branch may show.
        hc.minDanglingBranchLength = 0;
        // The input is collected by hc even when the multi-k-mer assembler does the assembly, so
        // both choices work from the same sequences. It has to outlive the assembly because
        // printClipMatches scores the haplotypes against it.
        std::unique_ptr<GraphSequenceSet> input = hc.collectSequences(clips, ref, givenList, verbose ? stderr : nullptr, minK);
        if (choice.multiKmer) {
            // This assembler starts from the smallest k-mer size, whereas hc was given the whole
            // list.
            MultiKmerAssembler mk(minK, minBaseQual);
            mk.pruneFactor = prune_factor;
            mk.traceFlags = flags;
            mk.useTumorNormalLimits();
            mk.runLocalAssembly(input.get(), ref, &out);
        } else {
            hc.runLocalAssembly(input.get(), ref, &out);
        }
        if (verbose) {
            logCount("local assembler", out.haplotypes.size(), extended);
            printClipMatches(clips, *input, out, ref);
            logCount("hc assembler", out.haplotypes.size(), extended);
        }
    }
    // The decision takes the number of haplotypes found so far, so it must follow the
    // read-threading block; if that block was skipped, the count is whatever out held on entry.
    // Both assemblers write to the same result set.
    if (choice.runFeatureGraph(out.haplotypes.size())) {
        // The settings are kept in a named local because the assembler receives their address.
        const FeatureGraphAssembler::Param fg = featureGraphBlock(*this);
        FeatureGraphAssembler(&fg, static_cast<uint32_t>(flags)).assemble(ref, clips, &out);
        if (verbose)
            logCount("fg assembler", out.haplotypes.size(), extended);
    }
    if (verbose)
        printAssembledHaplotypes(stderr, out, ref);
}

void VIdevurizida::Engine::trimRegion(const Region& active, const AssemblyResultSet& assembled, Region& calling,
                                      Region& clipWindow, std::vector<Haplotype*>& haplotypes) const
{
    // Both windows start as the active region, contig included, so the early return below leaves
    // usable values. After trimming, only start and end are overwritten. On that early return the
    // haplotype list is left as the caller passed it.
    calling = clipWindow = active;
    if (!assembled.refHaplotype)
        return;
    // Positions change from unsigned to signed 32 bits here and back again at the end, so they
    // must fit the signed range.
    const GenomeLoc region{static_cast<int32_t>(active.start), static_cast<int32_t>(active.end), active.contig};
    GenomeLoc first = region, second = region;
    const bool debug = VIdevurizida::debugWindow(active.contig, active.start, active.end) &&
                       (VIdevurizida::debugFlags() & 0x20);
    // The trimmer takes an event map, and this path gives it an empty one.
    const EventMap none;
    trimAssemblyResult(algo.regionSettings, region, 100, *assembled.refHaplotype, assembled.haplotypes, none, first,
                       second, haplotypes, debug ? stderr : nullptr);
    calling.start = static_cast<uint32_t>(first.start);
    calling.end = static_cast<uint32_t>(first.end);
    clipWindow.start = static_cast<uint32_t>(second.start);
    clipWindow.end = static_cast<uint32_t>(second.end);
}
