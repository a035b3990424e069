// The likelihood step of a tumor-normal region, the realignment of its
// reads to their haplotypes, and the annotation of a called site.
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>

#include "algo/AlgoContext.h"
#include "algo/annotator/Annotator.h"
#include "algo/annotator/site_evidence.h"
#include "algo/assembler/Haplotype.h"
#include "algo/onco/VIdevurizida.h"
#include "algo/vcall/Haplotyper.h"
#include "algo/vcall/PairHMM.h"
#include "algo/vcall/RealignedRead.h"
#include "base/Assert.h"
#include "readdata/Read.h"
#include "readdata/ReadClip.h"

namespace {

// A later haplotype takes a read only when it is this much more likely.
constexpr double kRealignTie = 1e-4;

} // namespace

// Writes one tab-separated line for the read bases [begin, end). The position is printed 1-based,
// so a refStart of 99 shows as 100. The quality column appears only when quals is given, shifted
// by 33: quality 30 prints as a question mark.
void VIdevurizida::Engine::printReadClip(FILE* out, int index, Read* read, uint32_t refStart, int begin,
                                         int end, const uint8_t* quals) const
{
    fprintf(out, "R%d\t%c\t%s\t%u\t%d\t%d\t", index, readSampleNumber(read) == normalIndex ? 'N' : 'T', read->name,
            refStart + 1, read->mapq, static_cast<int>(read->flagWord()));
    const char* bases = read->bases();
    for (int i = begin; i < end; i++)
        fputc(bases[i], out);
    if (quals) {
        fputc('\t', out);
        for (int i = begin; i < end; i++)
            fputc(quals[i] + 33, out);
    }
    fputc('\n', out);
}

// Fills the likelihood matrix, one row per clip and one column per haplotype: clip i against
// haplotype h is at i * H + h, so with 3 haplotypes clip 2 starts at cell 6.
void VIdevurizida::Engine::pairhmm(const Region& region, const std::vector<Allele>& haplotypes,
                                   const std::vector<ReadClip>& clips, int debugFlags, std::vector<int>& clipStatus,
                                   std::vector<double>& likelihoods)
{
    const size_t R = clips.size(), H = haplotypes.size();
    // A resize keeps what is already there, so status bits set by the caller survive and only
    // added entries start at 0.
    clipStatus.resize(R, 0);
    likelihoods.resize(R * H, 0.0);
    // Has to run before the pair-HMM: the NaN it puts at the head of a rejected row is what makes
    // that row be skipped.
    filterReadClips(haplotypes, clips, clipStatus, likelihoods);
    if (debugFlags & 0x10) {
        fprintf(stderr, "reads after filtering:\n");
        for (size_t i = 0; i < R && H > 0; i++) {
            // The NaN and the status bit have to agree: a row marked as skipped must not carry the
            // base filter's pass bit. The loop's test on H keeps this from reading a cell when
            // there are no haplotypes.
            if (std::isnan(likelihoods[i * H])) {
                VASSERT_TEXT(!(clipStatus[i] & CLIP_PASS_BASE_FILTER), "!(clipstatus[ir] & CLIP_PASS_BASE_FILTER)");
                continue;
            }
            const ReadClip& c = clips[i];
            printReadClip(stderr, static_cast<int>(i), c.read, c.rstart, c.qstart, c.qstop, c.read->quals());
        }
    }
    const bool verbose = (debugFlags & 0x08) != 0;
    if (verbose)
        fprintf(stderr, "+%s:%u-%u R%zuxH%zu\n", region.contig, region.start, region.end, R, H);
    // Fills the matrix in place, in chunks of phmm_chunk_size on the context's pool. The region is
    // passed along only for verbose output.
    computePairHMMChunks(*pairHmm, ctx_->pool, clips, haplotypes, likelihoods.data(), phmm_chunk_size,
                         verbose ? -1 : 0, verbose ? &region : nullptr);
}

// Realigns all clips as a single chunk. The clips are open to change here, while the realigned
// reads belong to owned.
void VIdevurizida::Engine::realign(const Haplotype& ref, const std::vector<Haplotype*>& haplotypes,
                                   const std::vector<double>& likelihoods, int debugFlags,
                                   std::vector<ReadClip>& clips,
                                   std::vector<std::unique_ptr<RealignedRead>>& owned) const
{
    // Frees the reads of an earlier call and leaves one empty slot per clip, so slot i goes with
    // clip i. Nothing may still point to the earlier reads.
    owned.clear();
    owned.resize(clips.size());
    realignReadChunk(haplotypes, likelihoods.data(), ref, clips, 0, clips.size(), debugFlags, owned, kRealignTie);
}

// Builds the annotators' view of one site with a single allele chosen, runs them over record and
// returns the results they left in the context. The context holds pointers to the arguments and to
// member buffers, so it is good only within this call, and refWindow must still be the window of
// this region.
TNAnnotationResults VIdevurizida::Engine::annotateSite(uint32_t position, const AlleleSpan& ref,
                                                       const std::vector<AlleleSpan>& alleles,
                                                       const AlleleSpan& locusRef,
                                                       const std::vector<TNAlleleOrigin>* alleleOrigins,
                                                       const std::vector<Read*>& reads,
                                                       const std::vector<ReadClip>& clips,
                                                       const std::vector<double>& likelihoods,
                                                       const std::vector<int>& clipStatus, int chosenAllele,
                                                       VCFRecord& record)
{
    // The annotators see copies: the region caller's rows and alleles serve
    // later records at the same position unchanged.
    const size_t width = alleles.size() + 1;
    annotationRows_.assign(likelihoods.begin(), likelihoods.end());
    // Clips without the annotation bit get NaN at the head of their row, as in the likelihood
    // step. The second test stops at the last complete row: with a width of 3 and 7 values, only
    // clips 0 and 1 are looked at.
    for (size_t i = 0; i < clips.size() && (i + 1) * width <= annotationRows_.size(); i++)
        if (!(clipStatus[i] & CLIP_FOR_ANNOTATION))
            annotationRows_[i * width] = std::numeric_limits<double>::quiet_NaN();
    annotationAlleles_.assign(alleles.begin(), alleles.end());
    // The other alleles are emptied rather than removed, so that chosenAllele and the matrix
    // columns keep their numbering.
    for (size_t k = 0; k < annotationAlleles_.size(); k++)
        if (static_cast<int>(k) != chosenAllele)
            annotationAlleles_[k].length = 0;

    AnnotationContextTNnovo ctx;
    ctx.contig = contigName();
    ctx.pos = position;
    ctx.ref = &ref;
    ctx.alts = &annotationAlleles_;
    ctx.qual = 0;
    std::vector<GenotypeLikelihoods> genotypes(2);
    ctx.likelihoods = &genotypes;
    ctx.pileup = &reads;
    ctx.reads = &clips;
    ctx.refWindowStart = refWindowStart;
    ctx.refWindowEnd = refWindowEnd;
    ctx.refWindow = &refWindow;
    ctx.samples = samples;
    ctx.sampleInputIndex = sampleInputIndex;
    ctx.inputSampleColumn = inputSampleColumn;
    // Worked out from the copies, in which only the chosen allele still has a length, so the other
    // alleles at the site do not bring in their own.
    ctx.variantType = static_cast<uint32_t>(getVariantType(ref, annotationAlleles_));
    ctx.normalSampleIndex = normalIndex;
    ctx.tumorSampleIndex = tumorIndex;
    ctx.locusRef = &locusRef;
    ctx.alleleOrigins = alleleOrigins;
    ctx.readStatus = &clipStatus;
    ctx.statusMask = CLIP_FOR_ANNOTATION;
    ctx.calledAllele = chosenAllele;
    ctx.alleleLikelihoods = &annotationRows_;
    ctx.novo = novoRules_;
    // The shared annotators (FS and SOR at indels) take the same matrix row by row.
    annotationRowsByRead_.resize(clips.size());
    for (size_t i = 0; i < clips.size(); i++) {
        // Both ends are held to the matrix size, so a clip past its end gets a short or empty row
        // instead of a read out of bounds. With a width of 3 and 7 values, clip 2 gets one value
        // and clip 3 none.
        const size_t from = std::min(i * width, annotationRows_.size());
        const size_t to = std::min(from + width, annotationRows_.size());
        annotationRowsByRead_[i].assign(annotationRows_.begin() + static_cast<std::ptrdiff_t>(from),
                                        annotationRows_.begin() + static_cast<std::ptrdiff_t>(to));
    }
    ctx.readLikelihoods = &annotationRowsByRead_;
    // The annotators run in list order on the same record and context, so a later one finds the
    // record as the earlier ones left it.
    if (annotators)
        for (const auto& annotator : *annotators)
            annotator->annotate(record, ctx);
    return ctx.results;
}
