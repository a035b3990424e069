// Assembly of one somatic region into candidate haplotypes, given alleles
// spliced into what the reads gave, and the trimming to the calling span.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "algo/assembler/AssemblyArena.h"
#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/FeatureGraphAssembler.h"
#include "algo/assembler/GraphSequenceSet.h"
#include "algo/assembler/HCLocalAssembler.h"
#include "algo/assembler/Haplotype.h"
#include "algo/assembler/MultiKmerAssembler.h"
#include "algo/assembler/Trimmer.h"
#include "algo/onco/VIdevurizida2.h"
#include "algo/vcall/Haplotyper.h"
#include "base/Logger.h"

namespace {

void logInfo(const char* message)
{
    // The logger is made on the first call and kept for later ones.
    static const Logger log("VIdevurizida2");
    log.log(Logger::INFO, message);
}

// Appends the operations of cigar that cover the haplotype bases [from, to);
// an operation that consumes no haplotype base goes with the bases after it.
void copyCigarRange(const Cigar& cigar, int64_t from, int64_t to, Cigar& out)
{
    // at counts haplotype bases, which take the place of read bases in the CIGAR. A range that
    // cuts an operation takes the part inside it: 20M with the range [5, 12) gives 7M.
    int64_t at = 0;
    for (CigarOp op : cigar) {
        const uint32_t code = cigarOpCode(op);
        const int64_t n = cigarOpLength(op);
        if (!cigarConsumesRead(code)) {
            // Deletions sit at a single offset and the upper bound is exclusive, so cutting
            // 10M2D10M at 10 puts the 2D into the second half and not into both.
            if (at >= from && at < to)
                out.add(static_cast<uint32_t>(n), code);
            continue;
        }
        const int64_t s = std::max(at, from), e = std::min(at + n, to);
        if (s < e)
            out.add(static_cast<uint32_t>(e - s), code);
        at += n;
    }
}

// The haplotype offset of reference position pos, or -1 when h does not
// hold it as an aligned base.
int64_t haplotypeOffset(const Haplotype& h, int64_t pos)
{
    // Reference and haplotype positions advance together through the CIGAR. For a start of 100 and
    // 10M2D10M, position 115 is reached with ref 112 and hap 10 and gives 13, while 111 falls in
    // the deletion and gives -1.
    int64_t ref = h.genomeLoc.start, hap = 0;
    for (CigarOp op : h.cigar) {
        const uint32_t code = cigarOpCode(op);
        const int64_t n = cigarOpLength(op);
        const bool onRef = cigarConsumesRef(code), onHap = cigarConsumesRead(code);
        if (onRef && onHap && pos < ref + n)
            return pos >= ref ? hap + (pos - ref) : -1;
        if (onRef) {
            if (pos < ref + n)
                return -1;
            ref += n;
        }
        if (onHap)
            hap += n;
    }
    return -1;
}

bool represents(const HaplotypeEvent& e, uint32_t pos, const std::string& ref, const std::string& alt)
{
    if (e.loc.start != static_cast<int32_t>(pos))
        return false;
    switch (e.type) {
    case HaplotypeEvent::DELETION:
        // A deletion is matched by its span, which includes the anchor base: REF ACG with ALT A at
        // 100 fits an event from 100 to 103.
        return alt.size() < ref.size() && e.loc.end - e.loc.start == static_cast<int32_t>(ref.size());
    case HaplotypeEvent::SUBSTITUTION:
    case HaplotypeEvent::INSERTION:
        // The lengths are compared first, so memcmp reads no further than the event's own
        // alternate.
        return static_cast<size_t>(e.altLength) == alt.size() &&
               memcmp(e.haplotype->bases + e.altOffset, alt.data(), alt.size()) == 0;
    default:
        return false;
    }
}

} // namespace

SomaticAssemblers somaticAssemblers(int mode, int depth, int resampleDepth)
{
    // Bit 8 is taken out of the mode before the choice and handled apart below. Mode 12 thus
    // chooses as mode 4 does, but sets multiKmer and gets no fallback.
    const AssemblerChoice c = chooseAssemblers(mode & ~8, false, depth >= resampleDepth);
    SomaticAssemblers out;
    out.readThreading = c.readThreading;
    out.featureGraph = c.featureGraph;
    // Only plain mode 4 retries with the feature graph.
    out.fallback = mode == 4;
    out.multiKmer = (mode & 8) != 0;
    return out;
}

void addGivenAlleleHaplotypes(const Haplotype& ref, const GivenAlleleMap& given, int maxMnpDistance,
                              AssemblyResultSet& results)
{
    if (given.empty())
        return;
    // At most the first five haplotypes serve as backgrounds for the given alleles. The event list
    // of the reference haplotype stays empty, so nothing blocks a splice into it.
    const size_t n = std::min<size_t>(5, results.haplotypes.size());
    const std::vector<Haplotype*> first(results.haplotypes.begin(), results.haplotypes.begin() + n);
    std::vector<EventMap> events(n);
    for (size_t i = 0; i < n; i++)
        if (!first[i]->isRef)
            first[i]->getEvents(ref, events[i], maxMnpDistance);

    std::vector<std::unique_ptr<Haplotype>> made;
    for (const auto& [pos, alleles] : given) {
        for (const auto& [r, a] : alleles) {
            if (a.empty())
                continue;
            // An allele that one of these haplotypes already carries needs no haplotype of its
            // own.
            bool known = false;
            for (const EventMap& list : events)
                for (const HaplotypeEvent& e : list)
                    known = known || represents(e, pos, r, a);
            if (known)
                continue;
            const int64_t q = pos, rl = static_cast<int64_t>(r.size()), al = static_cast<int64_t>(a.size());
            for (size_t i = 0; i < n; i++) {
                const Haplotype& h = *first[i];
                if (h.genomeLoc.start > q || h.genomeLoc.end < q + rl)
                    continue;
                bool blocked = false;
                // The early break relies on events in order of start. An event that overlaps the
                // REF span blocks the splice; one that ends exactly at q blocks it just for an
                // indel. With q 100, an SNV at 99 thus rules out an insertion but not another SNV.
                for (const HaplotypeEvent& e : events[i]) {
                    if (e.loc.start >= q + rl)
                        break;
                    if (e.loc.end > q || (e.loc.end == q && rl != al)) {
                        blocked = true;
                        break;
                    }
                }
                const int64_t offset = blocked ? -1 : haplotypeOffset(h, q);
                // Blocked and unaligned positions share the -1. The second test keeps the tail
                // copy below from starting past the end of the bases.
                if (offset < 0 || offset + rl > static_cast<int64_t>(h.length))
                    continue;
                std::string bases(h.bases, static_cast<size_t>(offset));
                bases += a;
                bases.append(h.bases + offset + rl, h.length - static_cast<size_t>(offset + rl));
                Cigar cigar;
                if (rl == al) {
                    cigar = h.cigar;
                } else {
                    // The indel follows the bases the two alleles share in
                    // length (the anchor).
                    const int64_t at = offset + std::min(rl, al);
                    // In a 50M haplotype with offset 10, REF A and ALT ATG give 11M2I39M, and REF
                    // ATG and ALT A give 11M2D37M. The CIGAR's haplotype length must equal
                    // bases.size(), here 52 and 48.
                    copyCigarRange(h.cigar, 0, at, cigar);
                    if (al > rl) {
                        cigar.add(static_cast<uint32_t>(al - rl), BAM_CINS);
                        copyCigarRange(h.cigar, at, static_cast<int64_t>(h.length), cigar);
                    } else {
                        cigar.add(static_cast<uint32_t>(rl - al), BAM_CDEL);
                        copyCigarRange(h.cigar, at + (rl - al), static_cast<int64_t>(h.length), cigar);
                    }
                }
                std::unique_ptr<Haplotype> hap(
                    Haplotype::makeOwned(bases.data(), bases.size(), h.genomeLoc, false, h.score, cigar));
                auto same = std::find_if(made.begin(), made.end(), [&](const std::unique_ptr<Haplotype>& m) {
                    return m->length == hap->length && memcmp(m->bases, hap->bases, hap->length) == 0;
                });
                // The same bases can arise from different backgrounds, and one copy is enough. A
                // copy built on the reference haplotype replaces an earlier one; otherwise the
                // first stays.
                if (same == made.end())
                    made.push_back(std::move(hap));
                else if (h.isRef)
                    *same = std::move(hap);
            }
        }
    }
    // Adding comes after the loops, so a new haplotype does not become the background for the next
    // allele, and two given alleles are not combined by this step.
    for (const auto& h : made)
        results.add(h.get());
}

void VIdevurizida2::Engine::assembleReads(const Region& window, const Haplotype& ref,
                                          const std::vector<ReadClip>& clips, AssemblyResultSet& out, int depth,
                                          const GivenAlleleMap& givenAlleles, int level)
{
    // The graphs of the region are gone when this scope ends.
    AssemblyArena::Scope arenaScope;
    const SomaticAssemblers choice = somaticAssemblers(assemble_mode, depth, resample_depth);
    FILE* verbose = (level & 4) ? stderr : nullptr;
    char line[512];
    if (verbose) {
        fprintf(stderr, "extened active region %s:%u-%u\n", window.contig, window.start + 1, window.end);
        fprintf(stderr, "refHaplotype : ");
        ref.printEvents(stderr, ref, true);
        fprintf(stderr, "\n");
        snprintf(line, sizeof line, "%s:%d-%d, %zu reads, doFeatureAssemble=%c doHCAssemble=%c", window.contig,
                 static_cast<int>(window.start), static_cast<int>(window.end), clips.size(),
                 choice.featureGraph ? 't' : 'f', choice.readThreading ? 't' : 'f');
        logInfo(line);
    }
    const int minK = *std::min_element(kmer_sizes.begin(), kmer_sizes.end());
    const int8_t minBaseQual = static_cast<int8_t>(assembly_min_base_qual);
    bool featureGraph = choice.featureGraph;
    if (choice.readThreading) {
        HCLocalAssembler hc(&kmer_sizes, minBaseQual);
        hc.cycleCheckAfterPruning = true;
        hc.adaptivePruning = adaptive_pruning;
        hc.pruneInitErr = prune_init_err;
        hc.pruneMinLod = prune_min_lod;
        hc.pruneMinSeedLod = prune_min_seed_lod;
        hc.pruneMaxVariants = prune_max_variants;
        // The fixed prune factor is set to 0 when adaptive pruning decides instead.
        hc.pruneFactor = adaptive_pruning ? 0 : prune_factor;
        hc.traceFlags = level & 4;
        // Given alleles enter as haplotypes after the assembly, not as input.
        const std::vector<Haplotype*> none;
        // Both assemblers work on the input collected here. This function owns it, so it has to
        // live until the run below is over.
        std::unique_ptr<GraphSequenceSet> input = hc.collectSequences(clips, ref, none, verbose, minK);
        if (choice.multiKmer) {
            MultiKmerAssembler mk(minK, minBaseQual);
            mk.useTumorNormalLimits();
            // A prune_factor of 0 becomes 2 for this assembler; other values go through unchanged.
            mk.pruneFactor = prune_factor != 0 ? prune_factor : 2;
            mk.traceFlags = level & 4;
            mk.runLocalAssembly(input.get(), ref, &out);
        } else {
            hc.runLocalAssembly(input.get(), ref, &out);
        }
        if (verbose) {
            snprintf(line, sizeof line, "after hc assembler, got %d haplotypes on %s:%d-%d",
                     static_cast<int>(out.haplotypes.size()), window.contig, static_cast<int>(window.start),
                     static_cast<int>(window.end));
            logInfo(line);
        }
        // The splice needs the assembled haplotypes as backgrounds, so it follows the run. It also
        // comes before the fallback test, so a haplotype made for a given allele counts towards
        // the two that keep the feature graph out.
        addGivenAlleleHaplotypes(ref, givenAlleles, max_mnp_distance, out);
        if (choice.fallback && out.haplotypes.size() < 2)
            featureGraph = true;
    }
    if (featureGraph) {
        // The settings are a local copy, so the mapping quality set here does not reach the
        // engine's own parameters.
        FeatureGraphAssembler::Param fg = featureGraphSettings(static_cast<const Param&>(*this));
        fg.minMapQual = min_map_qual_asm;
        FeatureGraphAssembler(&fg, static_cast<uint32_t>(level & 4)).assemble(ref, clips, &out);
        if (verbose) {
            snprintf(line, sizeof line, "after fg assembler, got %d haplotypes on %s:%d-%d",
                     static_cast<int>(out.haplotypes.size()), window.contig, static_cast<int>(window.start),
                     static_cast<int>(window.end));
            logInfo(line);
        }
    }
    if (verbose)
        printAssembledHaplotypes(stderr, out, ref);
}

void VIdevurizida2::Engine::trimRegion(const Region& piece, const AssemblyResultSet& assembled, const Haplotype& ref,
                                       Region& calling, Region& padded, std::vector<Haplotype*>& trimmed,
                                       int level) const
{
    const GenomeLoc region{static_cast<int32_t>(piece.start), static_cast<int32_t>(piece.end), piece.contig};
    // Both spans start out as the piece itself, so a trimmer that leaves them alone yields the
    // untrimmed region.
    GenomeLoc active = region, extended = region;
    const Haplotype& H = assembled.refHaplotype ? *assembled.refHaplotype : ref;
    const EventMap none;
    trimAssemblyResultWithEvents(algo.trim, region, H, assembled.haplotypes, none, active, extended, trimmed,
                                 (level & 0x20) ? stderr : nullptr);
    // Copying the piece first carries over its other fields; just the bounds are replaced. The
    // casts mirror those above, from the signed GenomeLoc back to the unsigned Region.
    calling = piece;
    calling.start = static_cast<uint32_t>(active.start);
    calling.end = static_cast<uint32_t>(active.end);
    padded = piece;
    padded.start = static_cast<uint32_t>(extended.start);
    padded.end = static_cast<uint32_t>(extended.end);
}
