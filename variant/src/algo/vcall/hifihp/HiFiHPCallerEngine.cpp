// The per-walker work of DravolinHP: the repeats of a window, the lengths
// their spanning reads show, the repeat-statistics lines and the calls.

#include <algorithm>
#include <cstdio>

#include "algo/vcall/hifihp/HiFiHPCaller.h"
#include "readdata/Contig.h"
#include "readdata/Read.h"
#include "readdata/ReadCache.h"

// Each engine copies the opened known-site caches, because setContig and the window queries work
// on the engine's own copies. param_ and table_ are bound to the caller's members, so the caller
// must outlive its engines.
HiFiHPCaller::Engine::Engine(AlgoContext& ctx, HiFiHPCaller& algo)
    : VariantCallAlgo::Engine(ctx, algo),
      param_(algo.param),
      table_(algo.table),
      keepStats_(!algo.repeatStatPath.empty())
{
    for (const auto& k : algo.knownSites)
        knownSites_.push_back(std::make_unique<VCFCache>(*k));
    // One entry per sample, each sized for the ploidy; genotype() reuses them for every locus.
    likelihoods_.assign(samples->size(), GenotypeLikelihoods(param_.ploidy));
}

HiFiHPCaller::Engine::~Engine() = default;

void HiFiHPCaller::Engine::init()
{
    VariantCallAlgo::Engine::init();
    // Reads that start past a window still count the errors of a repeat
    // that reaches beyond it.
    const uint64_t ahead = uint64_t{fetch_end_} + param_.scan.lookAhead() + 1;
    // The sum is taken in 64 bits and capped, so a window near the top of the 32-bit range cannot
    // wrap round to a small fetch end.
    fetch_end_ = static_cast<uint32_t>(std::min<uint64_t>(ahead, UINT32_MAX));
    for (const auto& k : knownSites_)
        k->setContig(ctx_->shard.contig);
    stats_.clear();
}

Algo::Result* HiFiHPCaller::Engine::finish()
{
    Algo::Result* result = VariantCallAlgo::Engine::finish();
    // Swapping hands the shard's statistics text to the result without copying it. It stays empty
    // when no statistics path was given, since exec() then skips writeStats().
    if (auto* r = dynamic_cast<HiFiHPCaller::Result*>(result))
        r->repeatStats.swap(stats_);
    stats_.clear();
    return result;
}

void HiFiHPCaller::Engine::exec(uint32_t start, uint32_t end)
{
    // The next window needs no read that ends before it.
    fetch_start_ = end;
    const RepeatScanOptions& opt = param_.scan;
    uint32_t valid;
    // Loads the reference for the window plus up to maxUnit and lookAhead() of context. valid
    // receives the end that the later steps may use, and it bounds both the reads and the repeat
    // search.
    if (!readRepeatReference(*ctx_, start, end, static_cast<uint32_t>(opt.maxUnit), opt.lookAhead(), refWindow,
                             refWindowStart, valid))
        return;
    refWindowEnd = valid;

    reads_.clear();
    // Reads are fetched up to valid and not just to end, because the error counts must cover
    // repeats that start in the window and run past it.
    ctx_->reads->getReads(start, valid, param_.read_flag_mask, reads_);
    if (reads_.empty())
        return;
    if (dbsnp) {
        dbsnpEvents.clear();
        dbsnp->advance(start, end);
        dbsnp->getEvents(start, end, dbsnpEvents);
    }

    findRepeats(refWindow.data(), refWindowStart, valid, start, end, opt.maxUnit, opt.minCount, sites_);
    blocked_.clear();
    knownSiteAnchors(knownSites_, start, end, events_, blocked_);
    // Unit 0 marks a slot without a repeat, so a known site drops its locus from the loop below.
    for (uint32_t p : blocked_)
        sites_[p - start].unit = 0;
    // Counting the errors goes through all the reads, so it is skipped when no slot holds a
    // repeat.
    if (std::none_of(sites_.begin(), sites_.end(), [](const RepeatSite& s) { return s.unit != 0; }))
        return;
    // Must run before the loop: gatherEvidence() passes errors_ to the measurement of every read.
    countReadErrors(reads_, opt, refWindow.data(), refWindowStart, valid, errors_);

    for (uint32_t p = start; p < end; ++p) {
        const RepeatSite& site = sites_[p - start];
        if (site.unit == 0 || !gatherEvidence(p, site))
            continue;
        if (keepStats_)
            writeStats(p, site);
        genotype(p, site);
    }
    reads_.clear();
}

// Fills the per-locus vectors in step: entry k of clips_, observed_, quals_ and rowSample_
// describes the same read. genotype() relies on this, so a read that is skipped must add to none
// of them.
bool HiFiHPCaller::Engine::gatherEvidence(uint32_t p, const RepeatSite& site)
{
    // Z is the first base of the repeat, just after the anchor, and repEnd is one past its last.
    // With p = 100, a unit of 2 and 5 copies, Z is 101 and repEnd is 111.
    const uint32_t Z = p + 1;
    const uint64_t repEnd = Z + uint64_t{site.count} * static_cast<uint64_t>(site.unit);
    lengths_.clear();
    clips_.clear();
    observed_.clear();
    quals_.clear();
    rowSample_.clear();
    rejected_ = 0;
    for (Read* r : reads_) {
        // A read has to start at or before the anchor to show where the repeat begins.
        if (r->pos >= Z)
            break; // reads come in position order
        if (!repeatReadUsable(r, param_.scan))
            continue;
        RepeatSpan span;
        const RepeatRead got =
            measureRepeatSpan(r, refWindow.data(), refWindowStart, errors_, Z, site.unit, site.count, span);
        if (got != RepeatRead::Measured) {
            // Only reads rejected by the measurement count against the locus; the other unmeasured
            // outcomes are passed over without a trace.
            rejected_ += got == RepeatRead::Rejected;
            continue;
        }
        ++lengths_[span.length];
        ReadClip clip;
        clip.read = r;
        clip.qstart = span.firstOffset;
        clip.qstop = span.endOffset;
        clip.rstart = p;
        clip.rstop = static_cast<uint32_t>(repEnd);
        clips_.push_back(clip);
        observed_.push_back(span.length);
        // The base nearest the repeat's start in sequencing order.
        const int32_t at = std::clamp(r->flag & 0x10 ? span.endOffset - 1 : span.firstOffset, 0,
                                      std::max(r->len - 1, 0));
        quals_.push_back(r->len > 0 ? r->quals()[at] : 0);
        rowSample_.push_back(sampleColumn(r));
    }
    return !lengths_.empty() && enoughRepeatEvidence(clips_.size(), rejected_, param_.ploidy);
}

// Appends one line: contig, p + 1, unit, reference length in bases, then length:reads pairs. Five
// copies of CA, seen as 8 bases by 2 reads and 10 bases by 20, give the fields CA and "10 8:2
// 10:20".
void HiFiHPCaller::Engine::writeStats(uint32_t p, const RepeatSite& site)
{
    const char* unit = &refWindow[p + 1 - refWindowStart];
    char buf[64];
    stats_ += contigName();
    std::snprintf(buf, sizeof buf, "\t%u\t", p + 1);
    stats_ += buf;
    stats_.append(unit, static_cast<size_t>(site.unit));
    std::snprintf(buf, sizeof buf, "\t%d", static_cast<int32_t>(site.count * static_cast<uint32_t>(site.unit)));
    stats_ += buf;
    for (const auto& [length, reads] : lengths_) {
        std::snprintf(buf, sizeof buf, " %d:%u", length, reads);
        stats_ += buf;
    }
    stats_ += '\n';
}

void HiFiHPCaller::Engine::genotype(uint32_t p, const RepeatSite& site)
{
    const int32_t u = site.unit;
    const int32_t span = static_cast<int32_t>(site.count) * u;
    // This runs after writeStats() because it receives lengths_ itself; the statistics line is
    // built from the lengths as gathered.
    if (!wholeCopyLengths(lengths_, u, span))
        return;
    const char* unit = &refWindow[p + 1 - refWindowStart];
    AlleleSpan ref;
    repeatAlleles(refWindow[p - refWindowStart], unit, u, span, lengths_, alleleBases_, alleleLengths_, ref, alts_);

    repeatReadLikelihoods(table_, makeRepeatKey(unit, u, 0), u, alleleLengths_, observed_, quals_, param_.lambda,
                          matrix_);
    // The matrix has one row per measured read and one column per allele length; rowSample_ tells
    // which sample each row belongs to.
    repeatGenotypeLikelihoods(matrix_, alleleLengths_.size(), rowSample_, param_.ploidy, param_.beta, likelihoods_,
                              genotype_);
    double qual = 0;
    // Zero means there is nothing to report at this locus. Trimming and annotation are done only
    // for loci that pass.
    if (computeAlleleCounts(ref, alts_, likelihoods_, qual, emitMode, callConf, emitConf, genotypeModel, false) == 0)
        return;
    trimRepeatAlleles(ref, alts_);

    const size_t n = alleleLengths_.size();
    rows_.resize(clips_.size());
    // Cuts the flat matrix into one vector per read for annotate(). With 3 alleles, read 2 takes
    // elements 6 to 8.
    for (size_t k = 0; k < clips_.size(); ++k)
        rows_[k].assign(matrix_.begin() + static_cast<ptrdiff_t>(k * n),
                        matrix_.begin() + static_cast<ptrdiff_t>((k + 1) * n));
    annotate(p, ref, alts_, likelihoods_, nullptr, qual, &clips_, &rows_);
}
