/*
 * Turns one called site into a finished VCF record. The engine overload adds its own contig,
 * reference window and dbSNP events and forwards to the algo. There the inputs are gathered in a
 * context, the engine's reusable record is filled from it, the annotators add to that record, and
 * emitVariant writes it. Settings come from the algo, while per-site state stays in the engine.
 */
#include <cmath>

#include "algo/VariantCallAlgo.h"
#include "algo/VariantCallEngine.h"
#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/Annotator.h"
#include "algo/vcall/site_fields.h"

void VariantCallAlgo::annotate(Engine& engine, const char* contig, uint32_t pos, const VCFRecord::Allele& ref,
                               const std::vector<VCFRecord::Allele>& alts,
                               std::vector<GenotypeLikelihoods>& likelihoods, const std::vector<Read*>* pileup,
                               double qual, const std::vector<ReadClip>* reads,
                               const std::vector<std::vector<double>>* readLikelihoods, uint32_t refWindowStart,
                               uint32_t refWindowEnd, const std::vector<char>& refWindow,
                               const std::vector<const VCFCache::Event*>& dbsnpEvents)
{
    // The context holds the addresses of the arguments, not copies, so it must not outlive this
    // call.
    AnnotationContext ctx;
    ctx.contig = contig;
    ctx.pos = pos;
    ctx.ref = &ref;
    ctx.alts = &alts;
    ctx.qual = qual;
    ctx.likelihoods = &likelihoods;
    ctx.pileup = pileup;
    ctx.reads = reads;
    ctx.readLikelihoods = readLikelihoods;
    // This is engine state that computeAlleleCounts also uses, not an argument, so it must still
    // belong to this site.
    ctx.afResult = &engine.afResult;
    ctx.refWindowStart = refWindowStart;
    ctx.refWindowEnd = refWindowEnd;
    ctx.refWindow = &refWindow;
    ctx.samples = &samples;
    ctx.sampleInputIndex = &sampleInputIndex;
    ctx.inputSampleColumn = &inputSampleColumn;
    ctx.variantType = static_cast<uint32_t>(getVariantType(ref, alts));

    VCFRecord& record = engine.record;
    fillSiteFields(ctx, record);
    fillGenotypeFields(ctx, record);
    markDbsnp(ctx, record, dbsnpEvents);
    for (const auto& a : annotators)
        a->annotate(record, ctx);
    // With callConf 30, a QUAL of 29.9 is marked and exactly 30 is not.
    if (callConf > qual) // a NaN QUAL is never low
        record.filters.insert("LowQual");
    engine.emitVariant(record, refWindowStart, refWindowEnd, refWindow);
    // The record is reused for the next site, so a filter such as LowQual would otherwise carry
    // over.
    record.clear();
}

void VariantCallAlgo::Engine::annotate(uint32_t pos, const AlleleSpan& ref, const std::vector<AlleleSpan>& alts,
                                       std::vector<GenotypeLikelihoods>& likelihoods,
                                       const std::vector<Read*>* pileup, double qual,
                                       const std::vector<ReadClip>* reads,
                                       const std::vector<std::vector<double>>* readLikelihoods)
{
    vcAlgo().annotate(*this, contigName(), pos, ref, alts, likelihoods, pileup, qual, reads, readLikelihoods,
                      refWindowStart, refWindowEnd, refWindow, dbsnpEvents);
}
