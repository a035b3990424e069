/*
 * Builds candidate haplotypes for a reference window from the features found in its reads.
 * assemble collects features, optionally extends soft clips, and splits the features into a multi
 * list, whose alleles vary between haplotypes, and a single list, whose first allele goes into
 * every one built. With two or more multi features, scaffolds built from the reads are turned into
 * colors, each giving one allele choice per feature. createHaplotype writes each choice out as
 * sequence and CIGAR. The candidates and the reference gather in a local set and are passed to the
 * caller in rank order.
 */
#include "algo/assembler/FeatureGraphAssembler.h"

#include <algorithm>
#include <cstdio>

#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/Haplotype.h"
#include "base/Assert.h"
#include "base/Logger.h"
#include "readdata/ReadClip.h"

using Feature = FeatureGraphAssembler::Feature;

namespace {
Logger featureGraphAssemblerLog("FeatureGraphAssembler");
} // namespace

// Each case consumes exactly one reference base, which is why the caller moves on by one position
// afterwards: an empty allele gives 1D, "A" gives 1M and "ACG" gives 2I1M. index must be a valid
// allele number; negative choices have to be filtered out before.
void appendAllele(const std::vector<FeatureGraphAssembler::FeatureAllele>& alleles, int index, std::string& sequence,
                  Cigar& cigar)
{
    const std::string& s = alleles[static_cast<size_t>(index)].sequence;
    sequence += s;
    if (s.empty()) {
        cigar.add(1, BAM_CDEL);
    } else if (s.size() == 1) {
        cigar.add(1, BAM_CMATCH);
    } else {
        // Extra bases inserted before a one-base match, whichever side the
        // allele was placed on.
        cigar.add(static_cast<uint32_t>(s.size() - 1), BAM_CINS);
        cigar.push_back(makeCigarOp(1, BAM_CMATCH));
    }
}

// Merges the two feature lists by position and copies the reference between them. Both must be
// sorted by position and share none. With window [100, 110) and a deletion allele at 104, it
// copies 100 to 103, skips 104 and copies 105 to 109, giving nine bases and 4M1D5M. An empty
// choice leaves all multi features out; otherwise choice needs one entry for each of them.
std::unique_ptr<Haplotype> createHaplotype(const std::vector<Feature>& multi, const std::vector<int>& choice,
                                           const std::vector<Feature>& single, Locus hapStart, Locus hapEnd,
                                           const char* refBases, bool realign)
{
    std::string sequence;
    Cigar cigar;
    // The next reference position not yet written; refBases[0] is the base at hapStart.
    Locus a = hapStart;
    // A haplotype with any single feature is not counted as reference. Without them it stays
    // reference as long as every chosen allele is just the reference base.
    bool isRef = single.empty();
    auto copyReference = [&](Locus to) {
        // Features at neighbouring positions leave no gap to copy, and the check also keeps to - a
        // from going below zero.
        if (to <= a)
            return;
        sequence.append(refBases + (a - hapStart), to - a);
        cigar.add(to - a, BAM_CMATCH);
    };
    auto apply = [&](const Feature& f, int allele) {
        copyReference(f.pos);
        appendAllele(f.alleles, allele, sequence, cigar);
        a = f.pos + 1;
    };
    size_t s = 0, m = 0;
    const size_t nm = choice.empty() ? 0 : multi.size();
    while (s < single.size() || m < nm) {
        if (m == nm || (s < single.size() && single[s].pos < multi[m].pos)) {
            apply(single[s++], 0);
            continue;
        }
        if (s < single.size() && single[s].pos == multi[m].pos)
            VASSERT(0);
        const Feature& f = multi[m];
        const int c = choice[m++];
        // A negative choice means no allele for this feature: a is not moved, so the next copy
        // covers the position with the reference base.
        if (c < 0)
            continue;
        const std::string& seq = f.alleles[static_cast<size_t>(c)].sequence;
        isRef = isRef && seq.size() == 1 && seq[0] == f.refBase;
        apply(f, c);
    }
    // Adds the reference after the last feature, or the whole window if nothing was applied.
    copyReference(hapEnd);

    std::unique_ptr<Haplotype> h(Haplotype::makeOwned(sequence.data(), sequence.size(), GenomeLoc(), isRef, 0, cigar));
    if (realign) {
        Cigar aligned;
        // If the path alignment fails, the haplotype keeps the CIGAR put together from its
        // features.
        if (alignPathToReference(refBases, static_cast<int>(hapEnd - hapStart), h->bases,
                                 static_cast<int>(h->length), aligned))
            h->cigar = std::move(aligned);
    }
    return h;
}

namespace {

// header is used as the printf format and must take contig, position, reference base and depth in
// that order, as %s, %u, %c and %d.
void printFeatures(const char* header, const char* contig, const std::vector<Feature>& features)
{
    for (const Feature& f : features) {
        std::fprintf(stderr, header, contig, f.pos, f.refBase, f.depth);
        std::fputs(featureAllelesToString(f).c_str(), stderr);
    }
}

} // namespace

void FeatureGraphAssembler::assemble(const Haplotype& refHap, const std::vector<ReadClip>& reads,
                                     AssemblyResultSet* results)
{
    const Param& p = *param;
    const bool trace = traceFlags & 4;
    AssemblyResultSet found;
    // The reference goes in first, so it is a candidate even if no feature is found.
    found.add(&refHap);
    const Locus hapStart = static_cast<Locus>(refHap.genomeLoc.start), hapEnd = static_cast<Locus>(refHap.genomeLoc.end);
    const char* contig = refHap.genomeLoc.contigName;
    const char* refBases = refHap.bases;

    std::vector<Feature> features, multi, single;
    SoftClipTable clips;
    ClipExtensionTable extensions;
    collectReadFeatures(hapStart, hapEnd, reads, refBases, features, clips, p.minBaseQual, p.extendSoftclip,
                        p.minReadLength, p.minMapQual);
    // Has to run before selectFeatures, because it still works on the feature list. When it is
    // skipped, extensions stays empty.
    if (p.extendSoftclip)
        handleSoftClips(hapStart, hapEnd, refBases, clips, features, extensions, p.extendSoftclipThresh);
    selectFeatures(features, multi, single, p);

    if (trace) {
        for (size_t i = 0; i < extensions.size(); ++i) {
            // extensions is indexed by offset from hapStart.
            const Locus anchor = hapStart + static_cast<Locus>(i);
            for (const ClipExtension& e : extensions[i].leading)
                std::fputs(clipExtensionToString(e, true, contig, anchor).c_str(), stderr);
            for (const ClipExtension& e : extensions[i].trailing)
                std::fputs(clipExtensionToString(e, false, contig, anchor).c_str(), stderr);
        }
        printFeatures("Features at %s:%u(%c,%d) ", contig, multi);
        printFeatures("Single Features at %s:%u(%c,%d) ", contig, single);
    }

    // Completes the location that createHaplotype leaves blank, then hands the haplotype to found.
    // h owns it and destroys it when keep returns.
    auto keep = [&](std::unique_ptr<Haplotype> h) {
        h->genomeLoc = GenomeLoc{static_cast<int32_t>(hapStart), static_cast<int32_t>(hapEnd), contig};
        if (trace)
            std::fprintf(stderr, "haplotype: %s \n", h->toString(true).c_str());
        found.add(h.get());
    };
    // No position varies, so one haplotype with all single features is enough; without those
    // either, it spells the reference.
    if (multi.empty()) {
        keep(createHaplotype(multi, {}, single, hapStart, hapEnd, refBases, p.realignHaplotypes));
    } else if (multi.size() == 1) {
        // A lone varying feature has nothing to be combined with, so each allele directly gives
        // one haplotype and no scaffolds are needed.
        for (size_t a = 0; a < multi[0].alleles.size(); ++a)
            keep(createHaplotype(multi, {static_cast<int>(a)}, single, hapStart, hapEnd, refBases,
                                 p.realignHaplotypes));
    } else {
        ScaffoldMap scaffolds;
        buildScaffolds(hapStart, hapEnd, reads, p.minBaseQual, multi, extensions, scaffolds, p.minScaffoldSupport,
                       p.extendSoftclip, p.minReadLength, p.minMapQual);
        if (trace)
            for (const auto& [scaffold, count] : scaffolds)
                std::fprintf(stderr, "%s(%d)\n", scaffoldToString(scaffold, multi).c_str(), count);
        // Scaffolds become vertices, and the coloring of these yields the allele choices, under
        // the limit maxHaplotypes.
        const std::vector<Vertex> vertices = makeVertices(scaffolds);
        const std::vector<Color> colors = colorScaffolds(vertices, multi, p.maxHaplotypes, traceFlags, contig);
        for (const Color& c : colors) {
            std::unique_ptr<Haplotype> h =
                createHaplotype(multi, c.choice, single, hapStart, hapEnd, refBases, p.realignHaplotypes);
            // Must come before the move, which leaves h empty.
            h->score = c.weight;
            keep(std::move(h));
        }
        if (trace) {
            char line[128];
            std::snprintf(line, sizeof line, "%lu features, %lu scaffolds, %lu colors",
                          static_cast<unsigned long>(multi.size()), static_cast<unsigned long>(vertices.size()),
                          static_cast<unsigned long>(colors.size()));
            featureGraphAssemblerLog.log(Logger::INFO, line);
        }
    }
    if (trace)
        std::fprintf(stderr, "total haplotype: %d \n", static_cast<int>(found.getHaplotypeCount()));

    // Sorts pointers and leaves found itself in its order. They point at haplotypes held by found,
    // which therefore has to outlive the loop below. The stable sort keeps found's order among
    // equal ranks, so the output is repeatable.
    std::vector<const Haplotype*> ranked(found.haplotypes.begin(), found.haplotypes.end());
    std::stable_sort(ranked.begin(), ranked.end(), HaplotypeRankLess());
    for (const Haplotype* h : ranked)
        results->add(h);

    if (trace) {
        std::fprintf(stderr, "select %d haplotypes\n", static_cast<int>(results->getHaplotypeCount()));
        for (size_t i = 0; i < results->haplotypes.size(); ++i)
            std::fprintf(stderr, "haplotype %d : %s \n", static_cast<int>(i),
                         results->haplotypes[i]->toString(true).c_str());
    }
}
