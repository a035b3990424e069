// The somatic caller's per-walker engine: the per-locus activity test, the
// active regions it yields, and their preparation for scoring.
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>

#include "algo/AlgoContext.h"
#include "algo/ReadFilterChain.h"
#include "algo/annotator/site_evidence.h"
#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/Haplotype.h"
#include "algo/onco/SomaticLikelihoodModel.h"
#include "algo/onco/VIdevurizida2.h"
#include "algo/onco/tumor_normal.h"
#include "algo/vcall/HapBamWriter.h"
#include "base/Assert.h"
#include "base/Exception.h"
#include "base/special_functions.h"
#include "base/string_parse.h"
#include "base/text.h"
#include "readdata/Contig.h"
#include "readdata/FAHandle.h"
#include "readdata/Read.h"

namespace {

// Turns a stream of walker windows into scored somatic regions. exec shifts each window back by
// kLag and computes per-locus activity and depth, which go into activity_ and depthQueue_; regions
// popped from activity_ are then split, given reads, clips and reference, assembled into
// haplotypes, trimmed and passed to calcRegion. init must run before exec because it widens the
// fetch range and resets both queues, and finish must come last to flush the remaining regions.
// fetch_start_ is the shared lower bound for reads and VCF records and moves forward as regions
// complete. refWindow is scratch space that both the activity step and the region step overwrite.
constexpr uint32_t kLag = 100;      // activity runs this far behind the reads
constexpr uint32_t kPadding = 100;  // region window around a cut of an active region
constexpr uint32_t kMaxRegion = 300;
constexpr int kMinBaseQual = 7;     // below it a base is no evidence
constexpr int kClipEdgeQual = 30;   // evidence of a base next to a soft clip

// Bases map to 0 to 3 in either case and other characters to 4. The code indexes tables that are
// six slots wide per locus, so a new code must stay below 6.
int alleleCode(char c)
{
    switch (c) {
    case 'A': case 'a': return 0;
    case 'C': case 'c': return 1;
    case 'G': case 'g': return 2;
    case 'T': case 't': return 3;
    default: return 4;
    }
}

// Longer indels are stronger evidence: 1 base gives 30, 3 bases give 50, and from 11 bases on the
// cap of 127 applies. The 64-bit product keeps a huge length from wrapping before the cap.
int indelQual(uint32_t length)
{
    return static_cast<int>(std::min<uint64_t>(10 * uint64_t{length} + 20, 127));
}

// A record without a FILTER column is treated like ".", so unfiltered records count as passing.
bool passes(const VCFCache::Event* e)
{
    const char* f = e->has(VCFCache::Event::FILTER) ? e->column(VCFCache::Event::FILTER) : ".";
    return strcmp(f, ".") == 0 || strcmp(f, "PASS") == 0;
}

bool symbolic(const std::string& a)
{
    return a.size() >= 3 && a.front() == '<' && a.back() == '>';
}

// The first AF value of a germline record ("." or no value reads as 0).
double germlineAf(const std::string& path, const VCFCache::Event& ev, const char* value, int length)
{
    if (!value)
        return 0;
    std::string first(value, static_cast<size_t>(length));
    // With no comma, find returns npos and min leaves the whole text, so single-valued and
    // multi-valued AF fields take the same path.
    first.resize(std::min(first.size(), first.find(',')));
    return germlineAfValue(path, ev, first);
}

} // namespace

double germlineAfValue(const std::string& path, const VCFCache::Event& ev, const std::string& text)
{
    if (text.empty() || text == ".")
        return 0;
    double af;
    // Text that is present but not numeric stops the run instead of counting as 0, since a silent
    // 0 would let a germline site through. The message shows the position 1-based.
    if (parse_double(text.c_str(), af) != 0)
        throw RuntimeError(path + ": AF value '" + text + "' is not a number at position " +
                           std::to_string(int64_t{ev.start} + 1));
    return af;
}

// ---------------------------------------------------------------- life cycle

VIdevurizida2::Engine::Engine(AlgoContext& ctx, VIdevurizida2& a)
    : VariantCallAlgo::Engine(ctx, a), VIdevurizida2::Param(a.param), algo(a), activity_(50, 17.0, 1e-5)
{
    // The filter chain and the VCF caches are advanced along the contig as the engine works, so
    // the engine holds its own instances instead of moving those of the algorithm object.
    if (a.filters)
        filters_.reset(a.filters->clone(&ctx));
    if (a.germline)
        germline_ = std::make_unique<VCFCache>(*a.germline);
    for (const auto& pon : a.pons)
        pons_.push_back(std::make_unique<VCFCache>(*pon));
    if (a.bamWriter)
        shardWriter_ = new HapBamWriter(a.bamWriter.get());
}

VIdevurizida2::Engine::~Engine()
{
    // The writer goes first, then its file. shardBamPath_ is still set here only if finish did not
    // hand the file over, so an aborted shard leaves no temporary BAM behind.
    delete shardWriter_;
    if (!shardBamPath_.empty())
        unlink(shardBamPath_.c_str());
}

void VIdevurizida2::Engine::init()
{
    VariantCallAlgo::Engine::init();
    const uint32_t shardStart = ctx_->shard.start;
    activity_.reset(shardStart);
    // Activity spreads to neighbouring loci, so reads are needed at least that far outside the
    // shard; the padding also has to cover the lag of exec.
    const uint32_t pad = std::max<uint32_t>(kLag, activity_.spreadDistance());
    const uint64_t length = ctx_->current_contig ? static_cast<uint64_t>(ctx_->current_contig->length) : 0;
    fetch_start_ = fetch_start_ > pad ? fetch_start_ - pad : 0;
    // The sum is done in 64 bits so it cannot wrap near the top of the range, then it is cut to
    // the contig length.
    fetch_end_ = static_cast<uint32_t>(std::min<uint64_t>(length, uint64_t{fetch_end_} + pad + 600));
    // An empty region at the shard start gives regionCovered a previous region to compare the
    // first one with.
    lastStart_ = lastEnd_ = shardStart;
    depthQueue_.reset(fetch_start_, resample_read_len);
    if (germline_)
        germline_->setContig(contigName());
    for (auto& pon : pons_)
        pon->setContig(contigName());
    if (shardWriter_) {
        shardBamPath_ = tempfile(*this, algo.bamOutput, 0);
        shardWriter_->open(shardBamPath_.c_str());
    }
    callable = 0;
}

// With a lag of 100, window 1000-1300 computes activity for 900-1200, so consecutive windows still
// join without gaps. The first window of the shard adds the stretch from fetch_start_ up to the
// lagged start, and the last one adds the stretch up to fetch_end_, so the ranges reach activity_
// in ascending order.
void VIdevurizida2::Engine::exec(uint32_t ws, uint32_t we)
{
    if (filters_)
        filters_->advance(fetch_start_);
    const uint32_t a = ws > kLag ? ws - kLag : 0;
    const uint32_t b = we > kLag ? we - kLag : 0;
    if (ws == ctx_->shard.start && fetch_start_ < a)
        computeLocusActivity(fetch_start_, a);
    computeLocusActivity(a, b);
    if (we == ctx_->shard.end && b < fetch_end_)
        computeLocusActivity(b, fetch_end_);
    processActiveRegions();
}


Algo::Result* VIdevurizida2::Engine::finish()
{
    uint32_t from = 0, to = 0;
    currentInterval(*ctx_, from, to);
    // Activity past the interval end is cut off before the last regions are popped. That has to
    // happen before the shard BAM is closed, since processing a region may still produce output.
    activity_.truncate(to);
    processActiveRegions();
    auto r = std::make_unique<Result>();
    if (shardWriter_) {
        shardWriter_->close();
        r->bamPath = shardBamPath_;
        // Clearing the path passes the file to the result; otherwise the destructor would delete
        // it while the result still names it.
        shardBamPath_.clear();
    }
    if (filters_)
        filters_->advance(UINT32_MAX);
    r->vcResult = static_cast<VariantCallAlgo::Result*>(VariantCallAlgo::Engine::finish());
    r->callable = callable;
    return r.release();
}

// ---------------------------------------------------------------- activity

void VIdevurizida2::Engine::computeLocusActivity(uint32_t start, uint32_t end)
{
    // An empty range is normal here, for example when the lagged start and end are both clamped to
    // 0.
    if (start >= end || !ctx_->reference)
        return;
    refWindow.resize(end - start);
    const int64_t got = ctx_->reference->getSequence(contigName(), start, end, refWindow.data());
    if (got <= 0)
        return;
    // The reference may return fewer bases than asked for. The range shrinks to what was read, so
    // the arrays below and refWindow keep the same length n.
    end = start + static_cast<uint32_t>(got);
    refWindow.resize(static_cast<size_t>(got));
    refWindowStart = start;
    refWindowEnd = end;
    const size_t n = end - start;

    reads_.clear();
    if (filters_)
        filters_->fetch(start, end, reads_);
    for (auto& pon : pons_)
        pon->advance(fetch_start_, end);
    if (germline_)
        germline_->advance(fetch_start_, end);

    // These arrays must be fresh for the range: lociCalcSingleRead1 adds to the depths and
    // decideActiveLoci ORs into the flags.
    tumor.assign(n, TumorLocus());
    normal.assign(n, NormalLocus());
    flags.assign(n, 0);

    const int level = debugLoci().level;
    int64_t pileupAt = -1;
    if (level & 0xC0) {
        const DebugLoci& loci = debugLoci();
        for (size_t i = 0; i < n; i++) {
            const uint32_t p = start + static_cast<uint32_t>(i);
            // With no debug regions listed, the marks apply to the whole range. Only the first
            // marked position is remembered, so one pileup is printed per computed range.
            if (!loci.regions.empty() && debugLevelAt(contigName(), p, p + 1) == 0)
                continue;
            if (level & 0x40)
                flags[i] |= kMarkPositions;
            if (level & 0x80) {
                flags[i] |= kMarkPileup;
                if (pileupAt < 0)
                    pileupAt = p;
            }
        }
    }

    // Zeros are the result for a range without reads. They are still passed on below, so the
    // activity and depth queues receive the range even when it is empty of data.
    activityValues_.assign(n, 0.0);
    eventLengths_.assign(n, 0);
    depths_.assign(n, 0);
    if (!reads_.empty()) {
        if (pileupAt >= 0) {
            const uint32_t at = static_cast<uint32_t>(pileupAt);
            fprintf(stderr, "S Tumor pileup :\n");
            for (Read* r : reads_)
                if (readSampleNumber(r) == algo.tumorIndex)
                    dumpPileupForRead(refWindow.data(), start, end, r, at);
            fprintf(stderr, "S Normal pileup :\n");
            for (Read* r : reads_)
                if (readSampleNumber(r) != algo.tumorIndex)
                    dumpPileupForRead(refWindow.data(), start, end, r, at);
        }
        // Evidence is gathered first because the decision step reads the tumor and normal
        // summaries it leaves behind.
        lociCalcSingleRead1(start, end, reads_);
        decideActiveLoci(start);
        uint32_t from = 0, to = 0;
        currentInterval(*ctx_, from, to);
        mask_.assign(n, 0);
        // Loci outside the current interval keep activity 0 whatever their evidence, while their
        // depth is still recorded for the region averages.
        for (uint32_t p = std::max(start, from); p < std::min(end, to); p++)
            mask_[p - start] = 1;
        for (size_t i = 0; i < n; i++) {
            if (mask_[i])
                activityValues_[i] = (flags[i] & 0xff) == 0 ? 1.0 : 0.0;
            depths_[i] = tumor[i].depth + normal[i].depth;
        }
    }

    // Given alleles run after the read evidence so that they override it: their loci become active
    // even with no reads, a rejection flag, or a position outside the interval mask.
    if (given) {
        given->advance(fetch_start_, end);
        events_.clear();
        given->getEvents(start, end, events_);
        for (const VCFCache::Event* ev : events_) {
            if (ev->start < 0)
                continue;
            const std::string ref = ev->column(VCFCache::Event::REF);
            const int64_t s = ev->start;
            // A symbolic REF such as "<X>" spans one base, not the length of its text. A plain REF
            // "ACG" starting at 100 makes 100, 101 and 102 active.
            const int64_t e = s + (symbolic(ref) ? 1 : static_cast<int64_t>(ref.size()));
            if (e < start || s >= end)
                continue;
            if (!given_include_all && !passes(ev))
                continue;
            for (int64_t p = std::max<int64_t>(s, start); p < std::min<int64_t>(e, end); p++) {
                activityValues_[static_cast<size_t>(p - start)] = 1.0;
                eventLengths_[static_cast<size_t>(p - start)] = 0;
            }
        }
    }

    activity_.addRange(start, end, activityValues_.data(), eventLengths_.data());
    depthQueue_.assign(start, end, depths_.data());

    if (!reads_.empty()) {
        // The computed range can reach into the padding, so it is cut to the shard; otherwise
        // neighbouring shards would count the same loci twice.
        const uint32_t from = std::max(start, ctx_->shard.start), to = std::min(end, ctx_->shard.end);
        for (uint32_t p = from; p < to; p++) {
            const size_t i = p - start;
            if (activityValues_[i] != 0 || depths_[i] >= callable_depth)
                callable++;
        }
    }
}

// Works in two passes. The first walks the alignment blocks of the reads and records, per locus,
// depth and evidence against the reference; the second picks the strongest allele per locus and
// computes the terms of the tumor score. The caller must have sized and reset tumor and normal for
// the range and loaded refWindow for it.
void VIdevurizida2::Engine::lociCalcSingleRead1(uint32_t start, uint32_t end, const std::vector<Read*>& reads)
{
    const size_t n = end - start;
    // The outer vector only grows and its entries are cleared, not destroyed, so the inner buffers
    // can be reused from range to range.
    if (evidence_.size() < n)
        evidence_.resize(n);
    for (size_t i = 0; i < n; i++)
        evidence_[i].clear();
    normalCounts_.assign(6 * n, 0);
    normalQuals_.assign(6 * n, 0);

    for (Read* read : reads) {
        const bool isTumor = readSampleNumber(read) == algo.tumorIndex;
        // Tumor evidence is kept read by read, with the allele code in the high half and the
        // quality in the low 16 bits, because the model below needs the separate qualities. For
        // the normal, counts and sums per allele are enough.
        auto record = [&](size_t i, int code, int qual) {
            if (isTumor) {
                evidence_[i].push_back(code << 16 | qual);
            } else {
                normalCounts_[6 * i + static_cast<size_t>(code)]++;
                normalQuals_[6 * i + static_cast<size_t>(code)] += qual;
            }
        };
        auto addDepth = [&](size_t i) {
            if (isTumor)
                tumor[i].depth++;
            else
                normal[i].depth++;
        };
        const ReadSpan window = adapterClippedSpan(*read);
        const uint32_t wfrom = window.from, wto = window.to;
        if (wfrom >= wto)
            continue;
        const char* bases = read->bases();
        const uint8_t* quals = read->quals();
        const bool mateMapped = (read->flag & 0x1) && !(read->flag & 0x8);
        BlockIter it;
        Read::initBlockIter(read, &it, wfrom, wto, BLOCK_ALIGNED | BLOCK_INSERTION | BLOCK_DELETION);
        while (Read::nextBlock(read, &it)) {
            const uint32_t s = it.rbeg, e = it.rend;
            // The test is > and not >= because an indel starting exactly at end belongs to the
            // base before it, which is the last locus of this range.
            if (s > end)
                break;
            if (e <= start && !(it.kind == BLOCK_INSERTION && s > start))
                continue;
            const int64_t i = int64_t{s} - start;
            if (it.kind == BLOCK_INSERTION) {
                // An insertion has no reference base of its own, so it is charged to the aligned
                // base before it. With start 1000, a 3-base insertion at 1050 puts quality 50 on
                // index 49. At i == 0 that base lies before this range and the index would be -1.
                if (i > 0 && it.prevKind == BLOCK_ALIGNED)
                    record(static_cast<size_t>(i - 1), kIndelCode, indelQual(it.qend - it.qbeg));
                continue;
            }
            if (it.kind == BLOCK_DELETION) {
                const int q = indelQual(e - s);
                if (i > 0 && it.prevKind == BLOCK_ALIGNED)
                    record(static_cast<size_t>(i - 1), kIndelCode, q);
                // Deleted bases count as depth and as evidence. A 2-base deletion at 1050 puts
                // quality 40 on 1049, 1050 and 1051; the depth of 1049 comes from its aligned
                // block.
                for (uint32_t p = std::max(s, start); p < std::min(e, end); p++) {
                    addDepth(p - start);
                    record(p - start, kIndelCode, q);
                }
                continue;
            }
            VASSERT(it.kind == BLOCK_ALIGNED);
            for (uint32_t p = std::max(s, start); p < std::min(e, end); p++) {
                const size_t k = p - start;
                const uint32_t o = it.qbeg + (p - s);
                addDepth(k);
                // A read without qualities still counts as depth, but its aligned bases give no
                // evidence.
                if (!quals)
                    continue;
                if (p + 1 == e) {
                    // The indel block records its evidence on this same base, so judging the base
                    // too would count the read twice at one locus.
                    if (it.nextKind == BLOCK_INSERTION || it.nextKind == BLOCK_DELETION)
                        continue;
                    // A base beside a soft clip hints at an indel or breakpoint even when it
                    // matches the reference. Both it and its clipped neighbour need a usable
                    // quality; if not, the base falls through to the ordinary mismatch test.
                    if (it.nextKind == BLOCK_SOFTCLIP && o + 1 < static_cast<uint32_t>(read->len) &&
                        quals[o] >= kMinBaseQual && quals[o + 1] >= kMinBaseQual) {
                        record(k, kIndelCode, kClipEdgeQual);
                        continue;
                    }
                }
                if (p == s && it.prevKind == BLOCK_SOFTCLIP && o > 0 && quals[o] >= kMinBaseQual &&
                    quals[o - 1] >= kMinBaseQual) {
                    record(k, kIndelCode, kClipEdgeQual);
                    continue;
                }
                const int q = quals[o];
                if (bases[o] == refWindow[k] || q < kMinBaseQual)
                    continue;
                const int code = alleleCode(bases[o]);
                int evidence;
                if (code == 4) {
                    evidence = std::min(q, 20);
                } else {
                    // Where the mate covers the same position, the two reads are not independent,
                    // so the quality is capped. The mate's end is estimated from this read's
                    // length. A mismatch of quality 37 scores 42 alone and 25 under the mate.
                    const bool mateOverlaps = mateMapped && read->mpos <= p &&
                                              int64_t{p} < int64_t{read->mpos} + read->len;
                    evidence = (mateOverlaps ? std::min(q, 20) : q) + 5;
                }
                record(k, code, evidence);
            }
        }
    }

    for (size_t i = 0; i < n; i++) {
        TumorLocus& t = tumor[i];
        int counts[6] = {0}, sums[6] = {0};
        for (int32_t v : evidence_[i]) {
            counts[v >> 16]++;
            sums[v >> 16] += v & 0xffff;
        }
        int alt = 0;
        // The allele with the highest quality sum wins, not the one with the most reads. The
        // strict comparison gives ties to the lower code, and a locus without evidence ends with
        // code 0 and count 0.
        for (int c = 1; c < 6; c++)
            if (sums[c] > sums[alt])
                alt = c;
        t.altCode = alt;
        t.altCount = counts[alt];
        if (t.altCount > 0 && t.depth > 0) {
            int r = t.depth - t.altCount + 1;
            // The gamma and digamma arguments must stay positive even if the evidence count
            // exceeds the depth.
            if (r <= 0)
                r = 1;
            const double a = t.altCount + 1.0;
            // This is the log of the Beta function of the alt and other counts, each plus one.
            // Depth 10 with 3 alt reads gives a = 4 and r = 8, so B = 1/1320 and logBeta is about
            // -7.19.
            t.logBeta = logGamma(a) + logGamma(double(r)) - logGamma(a + r);
            const double f = 1.0 - std::exp(SomaticLikelihoodModel::digamma(double(r)) - SomaticLikelihoodModel::digamma(a));
            for (int32_t v : evidence_[i]) {
                if ((v >> 16) != alt)
                    continue;
                const int q = v & 0xffff;
                // Phred to error probability: quality 30 becomes 0.001. Recorded evidence is at
                // least 7, which keeps eps below 1 and the logarithms below finite.
                const double eps = std::exp(-q * std::log(10.0) * 0.1);
                // z is the weight that this read truly shows the alt allele and is not an error,
                // given the expected log fractions folded into f. With depth 10, 3 alt reads and
                // quality 30, f is about -1.137 and z about 0.998.
                const double z = (1.0 - eps) / (1.0 - f * eps);
                const double u = z * (1.0 - z);
                // A rational approximation of the entropy of z that needs no logarithm. At z = 0.5
                // it gives 0.6875 against the exact ln 2 = 0.6931, and at z = 0 or 1 it gives 0.
                t.entropy += u * (33.0 * u + 11.0) / (20.0 * u + 2.0);
                t.weightedLogOdds += z * (std::log1p(-eps) - std::log(eps));
                t.altQualSum += q;
            }
        }
        // The normal gets the same choice by quality sum but no model, since the later test looks
        // at its count, depth and quality sum.
        NormalLocus& m = normal[i];
        const int32_t* nc = &normalCounts_[6 * i];
        const int32_t* nq = &normalQuals_[6 * i];
        int nalt = 0;
        for (int c = 1; c < 6; c++)
            if (nq[c] > nq[nalt])
                nalt = c;
        m.altCode = nalt;
        m.altCount = nc[nalt];
        m.altQualSum = nq[nalt];
    }
}

// Runs the rejection tests in order and stops at the first that fails, so a locus carries one
// reason: no tumor read, low tumor score, germline evidence, then panel of normals. A locus that
// passes is left without a new flag, which is what marks it active for the caller.
void VIdevurizida2::Engine::decideActiveLoci(uint32_t start)
{
    const bool debug = (debugLoci().level & 1) != 0;
    const bool paired = algo.normalIndex >= 0;
    constexpr double kLog10e = 0.4342944819032518;
    constexpr double kLn10 = 2.302585092994046;
    for (size_t i = 0; i < flags.size(); i++) {
        const uint32_t p = start + static_cast<uint32_t>(i);
        const TumorLocus& t = tumor[i];
        if (t.depth == 0) {
            flags[i] |= kNoTumorRead;
            continue;
        }
        // The three terms are natural logs; the sum is converted to log10 to match
        // min_init_tumor_lod. The debug lines convert back, so a score of 2.0 is printed as 4.605.
        const double L = (t.logBeta + t.weightedLogOdds + t.entropy) * kLog10e;
        if (debug)
            fprintf(stderr, "At locus %d tumorAltCount=%d tumorRefCount=%d tumorQualSum=%d tumorLOD=%.6f\n",
                    int(p + 1), t.altCount, t.depth - t.altCount, t.altQualSum, L * kLn10);
        if (min_init_tumor_lod > L) {
            flags[i] |= kLowTumorLod;
            if (debug)
                fprintf(stderr, "Locus %d is not active due to tumorLod(%.6f) < %.6f\n", int(p + 1), L * kLn10,
                        double(min_init_tumor_lod) * kLn10);
            continue;
        }
        if (!call_germline_sites) {
            // The germline resource is consulted only when there is no matched normal; with one,
            // the normal's own reads decide.
            if (!paired && germline_) {
                events_.clear();
                germline_->getEvents(p, p + 1, events_);
                bool flagged = false;
                for (const VCFCache::Event* ev : events_) {
                    // The event must cover p itself, so a record that merely comes back from the
                    // query does not reject the locus.
                    if (!(ev->start <= int64_t{p} && int64_t{p} < ev->end))
                        continue;
                    double af = 0;
                    // The length test makes the match exact, so a longer key that starts with AF
                    // is not taken for it. The search ends at the first AF.
                    for (EventFieldIterator it(*ev, -1); !it.done(); it.next())
                        if (it.keyLength == 2 && strncmp(it.key, "AF", 2) == 0) {
                            af = germlineAf(germline_->path(), *ev, it.value, it.valueLength);
                            break;
                        }
                    if (af > max_germline_af) {
                        flags[i] |= kGermline;
                        if (debug)
                            fprintf(stderr, "Locus %d is not active due to germline af %.6f > %.6f \n", int(p + 1),
                                    af, max_germline_af);
                        flagged = true;
                        break;
                    }
                }
                if (flagged)
                    continue;
            } else if (paired) {
                const NormalLocus& m = normal[i];
                if (debug)
                    fprintf(stderr, "At locus %d normalAltCount=%d normalQualSum=%d\n", int(p + 1), m.altCount,
                            m.altQualSum);
                // The normal must show the same allele code in more than 30% of its depth and with
                // enough total quality. At depth 21 the limit is 6.3, so 7 reads of quality 25,
                // summing to 175, reject the locus, while 6 do not.
                if (m.altCode == t.altCode && m.altCount > 0.3 * m.depth && m.altQualSum > 100) {
                    flags[i] |= kNormalSupports;
                    if (debug)
                        fprintf(stderr, "Locus %d is not active due to normalAltCount(%d) > %.6f && normalQualSum %d > %d\n",
                                int(p + 1), m.altCount, 0.3 * m.depth, m.altQualSum, 100);
                    continue;
                }
            }
        }
        bool inPon = false;
        if (!call_pon_sites) {
            // Presence alone rejects here: an event from one panel is enough, and its alleles are
            // not compared with the tumor's.
            for (auto& pon : pons_) {
                events_.clear();
                pon->getEvents(p, p + 1, events_);
                if (!events_.empty()) {
                    inPon = true;
                    break;
                }
            }
            if (inPon) {
                flags[i] |= kPon;
                if (debug)
                    fprintf(stderr, "Locus %d is not active due to pon\n", int(p + 1));
            }
        }
        if (debug && !inPon)
            fprintf(stderr, "Locus %d is active\n", int(p + 1));
    }
}

// Prints at most the one base, or deletion mark, that a read shows at the chosen position, walking
// blocks the way lociCalcSingleRead1 does. R means the base equals the reference; N marks a
// mismatch or a base beside an indel or soft clip.
void VIdevurizida2::Engine::dumpPileupForRead(const char* ref, uint32_t start, uint32_t end, Read* read,
                                              uint32_t at) const
{
    const ReadSpan window = adapterClippedSpan(*read);
    const uint32_t wfrom = window.from, wto = window.to;
    const char* bases = read->bases();
    const uint8_t* quals = read->quals();
    if (!quals || wfrom >= wto)
        return;
    BlockIter it;
    Read::initBlockIter(read, &it, wfrom, wto, BLOCK_ALIGNED | BLOCK_INSERTION | BLOCK_DELETION);
    while (Read::nextBlock(read, &it)) {
        const uint32_t s = it.rbeg, e = it.rend;
        if (s > end)
            break;
        if (it.kind != BLOCK_ALIGNED) {
            // The base before an indel is printed from the indel block, and the aligned block
            // skips it below, so it does not appear twice.
            if (s > start && s - 1 == at && it.prevKind == BLOCK_ALIGNED && it.qbeg > 0)
                fprintf(stderr, "%s %d %c %d %c\n", read->name, read->mapq, bases[it.qbeg - 1], quals[it.qbeg - 1],
                        'N');
            if (it.kind == BLOCK_DELETION && s <= at && at < e)
                fprintf(stderr, "%s %d %c %d %c\n", read->name, read->mapq, 'D', 16, 'N');
            continue;
        }
        if (!(s <= at && at < e) || at < start || at >= end)
            continue;
        const uint32_t o = it.qbeg + (at - s);
        const bool last = at + 1 == e;
        if (last && (it.nextKind == BLOCK_INSERTION || it.nextKind == BLOCK_DELETION))
            continue;
        char mark;
        if ((last && it.nextKind == BLOCK_SOFTCLIP) || (at == s && it.prevKind == BLOCK_SOFTCLIP))
            mark = 'N';
        else
            mark = bases[o] == ref[at - start] ? 'R' : 'N';
        fprintf(stderr, "%s %d %c %d %c\n", read->name, read->mapq, bases[o], quals[o], mark);
    }
}

// Thins reads whose mates map far away, on another contig or at least 1,000,000 bases off. Such
// reads are grouped by sample, pair end and unclipped start; one read is kept for the mate contig
// that holds the majority of a group, and the rest of the group is dropped.
void VIdevurizida2::Engine::removeDistantMateDuplicates(std::vector<Read*>& reads) const
{
    struct Key {
        int sample;
        int64_t start;
        bool operator<(const Key& o) const { return sample != o.sample ? sample < o.sample : start < o.start; }
    };
    std::map<Key, std::pair<int, std::map<std::string, std::vector<size_t>>>> groups;
    for (size_t i = 0; i < reads.size(); i++) {
        const Read* r = reads[i];
        if (!(r->flag & 0x1) || (r->flag & 0x8))
            continue;
        const BAMRead* b = dynamic_cast<const BAMRead*>(r);
        const char* mate = b ? b->mateContigName() : nullptr;
        if (!mate)
            continue;
        const bool otherContig = r->tid >= 0 && r->mtid >= 0 && r->tid != r->mtid;
        if (!otherContig && std::abs(int64_t{r->isize}) < 1000000)
            continue;
        const int64_t us = r->unclippedStart();
        // The sign separates first-in-pair reads from the others at one start: for 500 the keys
        // are 501 and -501, so the two ends do not share a group.
        const Key key{readSampleNumber(r), (r->flag & 0x40) ? us + 1 : ~us};
        auto& g = groups[key];
        g.first++;
        g.second[mate].push_back(i);
    }
    if (groups.empty())
        return;
    std::vector<char> drop(reads.size(), 0);
    for (const auto& [key, g] : groups)
        for (const auto& [mate, members] : g.second) {
            // Five reads split 3 and 2 between two mate contigs keep one of the three and lose
            // both others, as 5 / 2 is 2. A 2 and 2 split keeps none, while a read alone in its
            // group stays because 1 > 0.
            const bool keepOne = static_cast<int>(members.size()) > g.first / 2;
            for (size_t k = keepOne ? 1 : 0; k < members.size(); k++)
                drop[members[k]] = 1;
        }
    size_t w = 0;
    // Compacts in place and keeps the order of the survivors; the dropped entries are just
    // pointers and are not freed here.
    for (size_t i = 0; i < reads.size(); i++)
        if (!drop[i])
            reads[w++] = reads[i];
    reads.resize(w);
}

// ---------------------------------------------------------------- regions

void VIdevurizida2::Engine::processActiveRegions()
{
    uint32_t s = 0, e = 0;
    std::vector<Region> pieces;
    while (activity_.popRegion(s, e, 50, kMaxRegion)) {
        splitRegion(s, e, kMaxRegion, pieces);
        for (const Region& piece : pieces)
            processRegion(piece);
    }
    // The lower fetch bound stays 100 bases behind e because the next region's window reaches back
    // by kPadding. With e at 5000 it becomes 4900, and max keeps it from moving backwards when no
    // region was popped.
    const uint32_t next = e > kLag ? e - kLag : 0;
    fetch_start_ = std::max(fetch_start_, next);
}

bool VIdevurizida2::Engine::regionCovered(uint32_t s, uint32_t e) const
{
    return regionInShard(ctx_->shard.start, ctx_->shard.end, lastStart_, lastEnd_, s, e);
}

// Takes one piece from padded window to scoring. Pieces that regionCovered turns down are left
// out; the others become the new last region before any work starts, so a piece that ends early
// still counts as handled.
void VIdevurizida2::Engine::processRegion(const Region& piece)
{
    const uint32_t s = piece.start, e = piece.end;
    if (!regionCovered(s, e))
        return;
    lastStart_ = s;
    lastEnd_ = e;
    const char* contig = contigName();
    if (debugLoci().level & 1)
        fprintf(stderr, "%s\t%d\t%d\tsize=%d\t1.00000\n", contig, int(s), int(e), int(e - s));

    const uint64_t length = ctx_->current_contig ? static_cast<uint64_t>(ctx_->current_contig->length) : e;
    SomaticRegion region;
    region.active = piece;
    region.window.contig = contig;
    region.window.start = s > kPadding ? s - kPadding : 0;
    region.window.end = static_cast<uint32_t>(std::min<uint64_t>(length, uint64_t{e} + kPadding));

    std::vector<Read*> reads;
    // refWindow still holds the bases of the activity range, so its start and end must be updated
    // along with its contents.
    refWindow.resize(region.window.end - region.window.start);
    const int64_t got =
        ctx_->reference->getSequence(contig, region.window.start, region.window.end, refWindow.data());
    if (got <= 0) {
        // No reference bases: nothing to assemble against.
        fprintf(stderr, "Warning: %s: cannot read the reference of %s:%u-%u; region skipped\n", algo.name().c_str(),
                contig, region.window.start + 1, region.window.end);
        // The depth queue is moved on here too, so a skipped region leaves it at the same place as
        // a processed one.
        depthQueue_.slide(e);
        return;
    }
    region.window.end = region.window.start + static_cast<uint32_t>(got);
    refWindow.resize(static_cast<size_t>(got));
    refWindowStart = region.window.start;
    refWindowEnd = region.window.end;
    if (filters_)
        filters_->fetch(region.window.start, region.window.end, reads);
    // Must come before the clips are built, or the removed reads would still reach assembly
    // through clips_.
    removeDistantMateDuplicates(reads);
    clips_.clear();
    makeReadClipsMinQual(region.window.start, region.window.end, min_base_qual, reads, clips_,
                         clip_mode | ReadClip::NO_SHIFT);

    GivenAlleleMap givenAlleles;
    if (given)
        addGiven(piece, region.window, givenAlleles);

    region.debugLevel = debugLevelAt(contig, region.window.start, region.window.end);
    // The lock is taken only when this region is dumped and is then held until the method returns,
    // which keeps the region's debug lines together.
    std::unique_lock<std::mutex> lock(debugMutex(), std::defer_lock);
    if (region.debugLevel >= 1) {
        lock.lock();
        fprintf(stderr, "@%s:%u-%u ", contig, s + 1, e);
        fprintf(stderr, "%s:%u-%u\n", contig, region.window.start + 1, region.window.end);
        if (region.debugLevel & 2) {
            fprintf(stderr, "c org reads for active region\n");
            dumpReads(reads);
        }
    }
    // The depth has to be read before slide moves the queue past this region.
    region.depth = depthQueue_.minWindowMean(s, e);
    depthQueue_.slide(e);
    region.reads = &reads;
    region.clips = &clips_;
    region.given = &givenAlleles;
    // The hook runs before assembly, so the region it sees has reads, clips, depth and given
    // alleles, but no haplotypes or calling range yet.
    if (regionHook)
        regionHook(*this, region);

    const GenomeLoc loc{static_cast<int32_t>(region.window.start), static_cast<int32_t>(region.window.end), contig};
    Haplotype ref(refWindow.data(), refWindow.size(), loc, true, 0);
    ref.cigar.add(static_cast<uint32_t>(refWindow.size()), BAM_CMATCH);
    AssemblyResultSet assembled;
    assembleReads(region.window, ref, clips_, assembled, region.depth, givenAlleles, region.debugLevel);
    if (region.debugLevel & 0x20) {
        fprintf(stderr, "c reads before trim\n");
        dumpReads(reads);
    }
    std::vector<std::unique_ptr<Haplotype>> owned;
    std::vector<Haplotype*> trimmed;
    trimRegion(piece, assembled, ref, region.calling, region.padded, trimmed, region.debugLevel);
    // The raw pointers from trimRegion are owned here, ahead of the early return, so they are
    // freed on both ways out.
    for (Haplotype* h : trimmed)
        owned.emplace_back(h);
    // A lone haplotype has nothing to tell the reads apart by.
    if (trimmed.size() < 2)
        return;
    if (region.debugLevel)
        fprintf(stderr, "#%s:%u-%u\n", contig, region.calling.start + 1, region.calling.end);
    // The region now points at locals of this method, so calcRegion must not keep it beyond the
    // call.
    region.refHaplotype = &ref;
    region.haplotypes = &trimmed;
    calcRegion(region);
}

void VIdevurizida2::Engine::addGiven(const Region& piece, const Region& window, GivenAlleleMap& out)
{
    events_.clear();
    given->getEvents(piece.start, piece.end, events_);
    for (const VCFCache::Event* ev : events_) {
        if (ev->start < 0)
            continue;
        uint32_t pos = static_cast<uint32_t>(ev->start);
        // A record is taken by its start alone, so one that spans two pieces is added to the piece
        // where it begins.
        if (pos < piece.start || pos >= piece.end || (!given_include_all && !passes(ev)))
            continue;
        // VCF bases may be written in either case; haplotypes and reads are upper case.
        std::string ref = toUpper(decodeGivenAllele(ev->column(VCFCache::Event::REF)));
        std::vector<std::string> alts;
        const char* altText = ev->column(VCFCache::Event::ALT);
        if (strcmp(altText, ".") != 0) {
            std::vector<std::string> pieces;
            split_string(altText, ",", pieces);
            for (const std::string& text : pieces) {
                std::string a = decodeGivenAllele(text);
                if (usableGivenAlt(a))
                    alts.push_back(toUpper(a));
            }
        }
        trimSharedBases(pos, ref, alts);

        int type = 0;
        for (const std::string& a : alts)
            type |= alleleVariantType(ref.c_str(), static_cast<int>(ref.size()), a.c_str(),
                                      static_cast<int>(a.size()));
        // Type 0 covers records left without a usable alt, such as ALT ".". A reference allele
        // that runs past the window cannot be placed on its haplotype.
        if (type == 0 || uint64_t{pos} + ref.size() > window.end)
            continue;
        for (const std::string& a : alts) {
            std::string r = ref, x = a;
            // With several alts, bases shared by just one pair can remain at the end. REF "ACAC"
            // with alt "AC" loses the last C and becomes "ACA" to "A". The shorter allele must
            // match apart from its first base; otherwise the alt is left out.
            if (r.size() >= 2 && x.size() >= 2 && r.size() != x.size()) {
                const size_t m = std::min(r.size(), x.size()) - 1;
                if (r.compare(r.size() - m, m, x, x.size() - m, m) != 0)
                    continue;
                r.resize(r.size() - m);
                x.resize(x.size() - m);
            }
            out[pos].emplace_back(r, x);
        }
    }
}

void VIdevurizida2::Engine::dumpReads(const std::vector<Read*>& reads) const
{
    int k = 0;
    for (Read* r : reads) {
        const char* bases = r->bases();
        const uint8_t* quals = r->quals();
        fprintf(stderr, "R%d\t%c\t%s\t%u\t%d\t", k++, readSampleNumber(r) == algo.tumorIndex ? 'T' : 'N', r->name,
                r->pos + 1, r->mapq);
        fwrite(bases, 1, static_cast<size_t>(r->len), stderr);
        fputc('\t', stderr);
        // Qualities are printed as characters offset by 33; a read without them shows '!', the
        // character for quality 0, so the columns keep their length.
        for (int i = 0; i < r->len; i++)
            fputc(quals ? quals[i] + 33 : '!', stderr);
        fprintf(stderr, "\t%s\n", r->cigarString().c_str());
    }
}
