// The Haplotyper's per-walker engine: scores every position of the shard
// from the pile-up, smooths the scores into an activity profile, cuts the
// active regions into tasks that the pool assembles, and calls the tasks in
// position order; in GVCF mode it fills the stretches between them with
// reference blocks.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <immintrin.h>

#include "algo/annotator/site_evidence.h"
#include "algo/vcall/GenotypeLikelihoodTable.h"
#include "algo/vcall/HapBamWriter.h"
#include "algo/vcall/Haplotyper.h"
#include "algo/vcall/clip_shaping.h"
#include "algo/vcall/region_genotyping.h"
#include "base/Assert.h"
#include "base/coop.h"
#include "base/log10_tables.h"
#include "base/text.h"
#include "readdata/Contig.h"
#include "readdata/FAHandle.h"
#include "readdata/Read.h"
#include "readdata/ReadCache.h"

namespace {

// Being the sign bit, the mark makes a depth negative, which forMarked tests for, and it leaves
// the lower 31 bits as the count. Counting goes on unharmed after marking: a marked 7 plus 1 is a
// marked 8, and clearing the bit gives 8.
constexpr int32_t kEvidenceMark = INT32_MIN; // top bit of a position's depth
constexpr int kSoftClipQual = 29;
// A deleted base is scored as if it were a mismatch of quality 30. That is why scoreReads leaves
// deletions out once the minimum quality reaches 30.
constexpr int kDeletionRow = GenotypeLikelihoodTable::kActivityRow + 30;

// Adds 1 to d[0, n), four at a time.
void addOne(int32_t* d, int n)
{
    const __m128i one = _mm_set1_epi32(1);
    int k = 0;
    for (; k + 4 <= n; k += 4) {
        __m128i* at = reinterpret_cast<__m128i*>(d + k);
        _mm_storeu_si128(at, _mm_add_epi32(_mm_loadu_si128(at), one));
    }
    for (; k < n; k++)
        d[k]++;
}

// Marks d[k] for the n bases whose quality is above minQual and that differ
// from the reference, sixteen at a time (most differ nowhere).
void markMismatches(const char* bases, const uint8_t* quals, const char* ref, int minQual, int32_t* d, int n)
{
    // No byte exceeds 255, and minQual + 1 would wrap to 0 in the cast below and let every base
    // through.
    if (minQual >= 255)
        return;
    // Strictly above minQual becomes at least minQual + 1, so 17 gives a floor of 18. A negative
    // minimum is held at 0, which every quality meets.
    const __m128i floor = _mm_set1_epi8(static_cast<char>(static_cast<uint8_t>(std::max(minQual + 1, 0))));
    int k = 0;
    for (; k + 16 <= n; k += 16) {
        const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(quals + k));
        const __m128i same = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bases + k)),
                                            _mm_loadu_si128(reinterpret_cast<const __m128i*>(ref + k)));
        // q >= floor as unsigned bytes
        const __m128i good = _mm_cmpeq_epi8(_mm_max_epu8(q, floor), q);
        // The mask has one bit per base that is good and not equal to the reference; m &= m - 1
        // clears the lowest set bit, so the loop runs once per mismatch.
        for (unsigned m = static_cast<unsigned>(_mm_movemask_epi8(_mm_andnot_si128(same, good))); m; m &= m - 1)
            d[k + __builtin_ctz(m)] |= kEvidenceMark;
    }
    for (; k < n; k++)
        if (quals[k] > minQual && bases[k] != ref[k])
            d[k] |= kEvidenceMark;
}

// Calls f(k) for each marked d[k] of d[0, n), four positions at a time.
template <class F>
void forMarked(const int32_t* d, int n, F f)
{
    int k = 0;
    // movemask_ps collects the four sign bits, so four unmarked positions cost one test.
    for (; k + 4 <= n; k += 4)
        for (unsigned m = static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(d + k)))));
             m; m &= m - 1)
            f(k + __builtin_ctz(m));
    for (; k < n; k++)
        if (d[k] < 0)
            f(k);
}

// A record with no FILTER column counts as unfiltered, like "." and "PASS"; any other text rejects
// it.
bool passes(const VCFCache::Event* e)
{
    const char* f = e->has(VCFCache::Event::FILTER) ? e->column(VCFCache::Event::FILTER) : ".";
    return strcmp(f, ".") == 0 || strcmp(f, "PASS") == 0;
}

bool isBase(char c)
{
    switch (c) {
    case 'A': case 'C': case 'G': case 'T': case 'N':
    case 'a': case 'c': case 'g': case 't': case 'n':
        return true;
    default:
        return false;
    }
}

// pos - margin, within [0, 2^32 - 1].
uint32_t below(uint32_t pos, int margin)
{
    // The subtraction is done in 64 bits, so position 30 with a margin of 100 gives 0 instead of
    // wrapping to a huge unsigned value.
    const int64_t v = int64_t{pos} - margin;
    return static_cast<uint32_t>(std::clamp<int64_t>(v, 0, UINT32_MAX));
}

} // namespace

Haplotyper::Engine::Engine(AlgoContext& ctx, Haplotyper& algo)
    : VariantCallAlgo::Engine(ctx, algo),
      Haplotyper::Param(algo.param),
      pairHMM(algo.pairHMM.get()),
      activity_(50, 17.0, 1e-5),
      table_(algo.likelihoodTable.get())
{
    if (algo.bamWriter)
        shardWriter = new HapBamWriter(algo.bamWriter.get());
    sampleRecords_.resize(samples->size());
    // Number of genotype slots per position: one for each possible count of alternate copies.
    // Scoring treats ploidy 1 as 2, so there are at least 3; ploidy 4 needs 5.
    kE_ = ploidy < 2 ? 3 : static_cast<size_t>(ploidy) + 1;
}

Haplotyper::Engine::~Engine()
{
    // Pool jobs still running read their tasks: let them end first.
    awaitJobs();
    queue_.clear();
    delete shardWriter;
    // finish() clears the path once the result has taken it over, so a path still set here belongs
    // to a shard that did not finish, and its temporary file is removed.
    if (!shardBamPath.empty())
        unlink(shardBamPath.c_str());
}

// Uses wait() and not get(), so an error stored by a job is not rethrown here; the destructor and
// the handler in cutRegions rely on that. Tasks without a valid future have nothing to wait for.
void Haplotyper::Engine::awaitJobs()
{
    for (auto& t : queue_)
        if (t->job.valid())
            t->job.wait();
}

// Gives the scan and the confidence code zeroed buffers for n positions. The buffers only grow,
// and stride_, the distance between two samples' rows, stays that of the largest window so far.
// With a capacity of 1000 and 3 slots, stride_ is 3000, and a window of 200 clears just 600 values
// at the start of each sample's part.
void Haplotyper::Engine::prepareBuffers(size_t n)
{
    const size_t nSamples = std::max<size_t>(samples->size(), 1);
    if (n > capacity_) {
        capacity_ = n;
        stride_ = n * kE_;
        work_.assign(nSamples * stride_, 0.0);
        depth_.assign(n, 0);
        intScratch_.assign(n, 0);
        doubleScratch_.assign(n, 0.0);
        return;
    }
    for (size_t s = 0; s < nSamples; s++)
        std::fill_n(work_.begin() + static_cast<std::ptrdiff_t>(s * stride_), n * kE_, 0.0);
    std::fill_n(depth_.begin(), n, 0);
    std::fill_n(intScratch_.begin(), n, 0);
    std::fill_n(doubleScratch_.begin(), n, 0.0);
}

// ---------------------------------------------------------------- shard

void Haplotyper::Engine::init()
{
    VariantCallAlgo::Engine::init();
    std::vector<const Region*> current = regionsReaching(ctx_->shard.start);
    activity_.reset(current.empty() ? ctx_->shard.start : current.back()->start);
    // Scores spread sideways and assembly windows reach past their regions, so the fetch range
    // widens by the larger of the two distances. The right side gets two maximal regions more:
    // with a margin of 100 and a maximum size of 300 it grows by 700, cut off at the contig's end.
    const uint32_t m = std::max<uint32_t>(activity_.spreadDistance(),
                                          static_cast<uint32_t>(std::max(region_extension, 0)));
    const uint64_t length = ctx_->current_contig ? static_cast<uint64_t>(ctx_->current_contig->length) : 0;
    fetch_start_ = fetch_start_ > m ? fetch_start_ - m : 0;
    fetch_end_ = static_cast<uint32_t>(
        std::min<uint64_t>(length, uint64_t{fetch_end_} + m + 2 * static_cast<uint64_t>(std::max(max_region_size, 0))));
    // Equal values mean that no task has been made yet; addRegionTask tests coveredEnd_ >
    // lastTaskStart_ before it lets a region past the shard end.
    lastTaskStart_ = coveredEnd_ = ctx_->shard.start;
    popEnd_ = 0;
    depthQueue_.reset(fetch_start_, resample_read_len);
    activityQueue_.reset(fetch_start_);
    if (shardWriter) {
        shardBamPath = tempfile(*this, static_cast<Haplotyper*>(algo_)->bamOutput, 0);
        shardWriter->open(shardBamPath.c_str());
    }
}

// Scanning trails the given range by region_extension; the first call adds the lead-in and the
// last one the tail. With an extension of 100, a fetch range of 700-3900 and calls for 1000-2000
// and 2000-3000, the scanned windows are 700-900, 900-1900, 1900-2900 and 2900-3900. The calls
// have to follow one another without a gap, as the profile and the queues are filled in position
// order.
void Haplotyper::Engine::exec(uint32_t a, uint32_t b)
{
    const int ext = region_extension;
    const uint32_t e = below(a, ext);
    const uint32_t f = below(b, ext);
    if (a == ctx_->shard.start && fetch_start_ < e)
        scanWindow(fetch_start_, e);
    scanWindow(e, f);
    if (b == ctx_->shard.end && f < fetch_end_)
        scanWindow(f, fetch_end_);
    cutRegions(false);
}

Algo::Result* Haplotyper::Engine::finish()
{
    std::vector<const Region*> current = regionsReaching(ctx_->shard.start);
    // Cutting the profile at the end of the run's region comes before the final cutRegions, which
    // calls everything still queued; only then may the base class build the result from the
    // emitted records.
    activity_.truncate(current.empty() ? ctx_->shard.end : current.back()->end);
    cutRegions(true);
    std::unique_ptr<Result> r(new Result);
    r->vcResult = static_cast<VariantCallAlgo::Result*>(VariantCallAlgo::Engine::finish());
    if (shardWriter) {
        shardWriter->close();
        r->bamPath = shardBamPath;
        shardBamPath.clear();
    }
    // Tasks hold a pointer to histograms. The final cutRegions has emptied the queue, so no
    // assembly is still writing to them when they are swapped out.
    std::swap(r->histograms, histograms);
    histograms.clear();
    return r.release();
}

// ---------------------------------------------------------------- scanning

void Haplotyper::Engine::scanWindow(uint32_t s, uint32_t e)
{
    if (s >= e)
        return;
    const size_t n = e - s;
    prepareBuffers(n);
    refWindow.resize(n);
    // Fewer bases than asked for shorten the window: everything below works on [s, c), not [s, e).
    const int64_t got = ctx_->reference->getSequence(contigName(), s, e, refWindow.data());
    if (got <= 0)
        return;
    const uint32_t c = s + static_cast<uint32_t>(got);
    refWindow.resize(static_cast<size_t>(got));
    refWindowStart = s;
    refWindowEnd = c;

    readScratch_.clear();
    if (ctx_->reads)
        ctx_->reads->getReads(s, c, read_flag_mask, readScratch_);
    const bool haveReads = !readScratch_.empty();
    if (haveReads)
        scoreReads(s, c, readScratch_);

    // Nothing outside the run's regions may become active.
    std::vector<char>& mask = refScratch_;
    mask.assign(c - s, 0);
    for (const Region* r : regionsReaching(s)) {
        const uint32_t from = std::max(r->start, s), to = std::min(r->end, c);
        for (uint32_t p = from; p < to; p++)
            mask[p - s] = 1;
    }
    // Zeroing the whole word drops the evidence mark along with the count, so computeActivity
    // gives the position 0 activity and 0 length.
    for (uint32_t i = 0; i < c - s; i++)
        if (!mask[i])
            depth_[i] = 0;

    // doubleScratch_ and intScratch_ change meaning here. After scoreReads they hold the mean clip
    // length and its number of entries; computeActivity overwrites them in place with activity and
    // spread length. Without reads they are still zero from prepareBuffers.
    double* activity = doubleScratch_.data();
    int32_t* lengths = intScratch_.data();
    if (haveReads)
        computeActivity(s, c, activity, lengths);

    if (given) {
        given->advance(fetch_start_, c);
        eventScratch_.clear();
        given->getEvents(s, c, eventScratch_);
        for (const VCFCache::Event* ev : eventScratch_) {
            const uint32_t p = static_cast<uint32_t>(ev->start);
            // An event that reaches in from the left is skipped, as it counts only in the window
            // that holds its start. This runs after computeActivity, so a given site gets full
            // activity whatever the reads say.
            if (ev->start < 0 || p < s || p >= c || !passes(ev))
                continue;
            activity[p - s] = 1.0;
            lengths[p - s] = 0;
        }
    }
    if (scanHook)
        scanHook(s, c, activity, lengths, depth_.data());
    // The profile takes activity and lengths for cutting regions; the two queues keep the raw
    // depth and activity until addRegionTask reads them for a region's depth estimate and window.
    activity_.addRange(s, c, activity, lengths);
    depthQueue_.assign(s, c, depth_.data());
    activityQueue_.assign(s, c, activity);
}

// Two passes over the reads: the first counts depth and marks the positions
// with evidence against the reference (a deletion, or a good base that
// differs or stands next to an indel or clip); the second adds the genotype
// likelihoods, which only marked positions use, of every read in the same
// order, so each marked position gets the same sums as when every base was
// added.
void Haplotyper::Engine::scoreReads(uint32_t s, uint32_t c, const std::vector<Read*>& reads)
{
    // Must agree with kE_, which reserves max(ploidy, 2) + 1 slots per position; n + 1 of them are
    // written below.
    const int n = std::max(ploidy, 2);
    const GenotypeLikelihoodTable& table = *table_;
    const uint32_t edgeKinds = BLOCK_INSERTION | BLOCK_DELETION | BLOCK_SOFTCLIP;
    const int minQual = min_base_qual; // a local: the marks stored below cannot change it
    const bool countDeletions = minQual <= 29;
    int32_t* const depth = depth_.data();
    const char* const ref = refWindow.data();
    // A read scores only if it belongs to one of the samples and maps well enough; loadWindow
    // applies the same test.
    auto scored = [&](const Read* read) { return sampleColumn(read) >= 0 && read->mapq >= min_map_qual; };
    // The aligned and deleted blocks of a read within [s, c).
    auto forBlocks = [&](Read* read, auto f) {
        BlockIter it;
        Read::initBlockIter(read, &it, s, c, BLOCK_ALIGNED | BLOCK_DELETION);
        while (Read::nextBlock(read, &it))
            f(it);
    };
    for (Read* read : reads) {
        if (!scored(read))
            continue;
        // Depth counts the read's whole span without adapter, deleted positions included. The
        // marks and likelihoods below follow the blocks instead and are not limited to this span.
        ReadSpan span = adapterClippedSpan(*read);
        const uint32_t from = std::max(span.from, s), to = std::min(span.to, c);
        if (from < to)
            addOne(depth + (from - s), static_cast<int>(to - from));

        int32_t cs = 0, ce = 0;
        read->countHighQualSoftClips(cs, ce, kSoftClipQual);
        const double clipped = cs + ce;
        const char* bases = read->bases();
        const uint8_t* quals = read->quals();
        forBlocks(read, [&](const BlockIter& it) {
            if (it.kind == BLOCK_DELETION) {
                if (countDeletions)
                    for (uint32_t p = it.rbeg; p < it.rend; p++)
                        depth[p - s] |= kEvidenceMark;
                return;
            }
            // A read without qualities still adds its depth and deletions, but none of its bases
            // are scored.
            if (it.kind != BLOCK_ALIGNED || !quals)
                return;
            const char* rb = bases + it.qbeg;
            const uint8_t* rq = quals + it.qbeg;
            const char* rf = ref + (it.rbeg - s);
            int32_t* d = depth + (it.rbeg - s);
            const int len = static_cast<int>(it.rend - it.rbeg);
            markMismatches(rb, rq, rf, minQual, d, len);
            // The block's ends next to an indel or clip count as evidence
            // whatever their base; next to a clip they also add, once, to
            // the mean clip length.
            auto edge = [&](int k, bool byClip) {
                if (rq[k] <= minQual)
                    return;
                d[k] |= kEvidenceMark;
                if (byClip) {
                    const size_t i = it.rbeg - s + static_cast<uint32_t>(k);
                    // Running mean of the clip lengths without a stored sum: clips of 10 and then
                    // 4 give 10, then 10 + (4 - 10) / 2 = 7. The count has to go up after the
                    // division, which uses count + 1.
                    doubleScratch_[i] += (clipped - doubleScratch_[i]) / (intScratch_[i] + 1);
                    intScratch_[i]++;
                }
            };
            const bool firstEdge = len > 0 && (it.prevKind & edgeKinds);
            const bool lastEdge = len > 0 && (it.nextKind & edgeKinds);
            // A block of one base is both its first and its last edge. This call then looks at the
            // clip on either side, and the second call is skipped, so the read enters the mean
            // only once.
            if (firstEdge)
                edge(0, it.prevKind == BLOCK_SOFTCLIP || (len == 1 && it.nextKind == BLOCK_SOFTCLIP));
            if (lastEdge && !(len == 1 && firstEdge))
                edge(len - 1, it.nextKind == BLOCK_SOFTCLIP);
        });
    }
    // This needs the finished marks of the first pass: a position may be marked only by a read
    // late in the list, yet the earlier reads over it must add their likelihoods too.
    for (Read* read : reads) {
        if (!scored(read))
            continue;
        const int col = sampleColumn(read);
        const char* bases = read->bases();
        const uint8_t* quals = read->quals();
        forBlocks(read, [&](const BlockIter& it) {
            if (it.kind == BLOCK_DELETION) {
                if (!countDeletions)
                    return;
                // The row is indexed by alternate copies for a base that agrees with the
                // reference; reading it backwards scores one that disagrees. For n = 2 a deletion
                // adds row[2] to L[0] and row[0] to L[2].
                const double* row = table.row(kDeletionRow);
                for (uint32_t p = it.rbeg; p < it.rend; p++) {
                    double* L = likelihoods(static_cast<size_t>(col), p - s);
                    for (int m = 0; m <= n; m++)
                        L[m] += row[n - m];
                }
                return;
            }
            if (it.kind != BLOCK_ALIGNED || !quals)
                return;
            const uint32_t last = it.rend - it.rbeg - 1;
            forMarked(depth + (it.rbeg - s), static_cast<int>(it.rend - it.rbeg), [&](int k) {
                const uint32_t q = it.qbeg + static_cast<uint32_t>(k);
                const int qual = quals[q];
                // The mark may come from another read, so this read's own base still has to pass
                // the quality test.
                if (qual <= minQual)
                    return;
                // The same edge test as in the first pass: a base beside an indel or clip counts
                // against the reference even when it matches, as the alignment there may hide a
                // difference.
                const bool first = k == 0 && (it.prevKind & edgeKinds);
                const bool end = static_cast<uint32_t>(k) == last && (it.nextKind & edgeKinds);
                const double* row = table.row(GenotypeLikelihoodTable::kActivityRow + qual);
                double* L = likelihoods(static_cast<size_t>(col), it.rbeg - s + static_cast<uint32_t>(k));
                if (bases[q] == ref[it.rbeg - s + static_cast<uint32_t>(k)] && !first && !end) {
                    for (int m = 0; m <= n; m++)
                        L[m] += row[m];
                } else {
                    for (int m = 0; m <= n; m++)
                        L[m] += row[n - m];
                }
            });
        });
    }
}

void Haplotyper::Engine::computeActivity(uint32_t s, uint32_t c, double* activity, int32_t* lengths)
{
    const int n = std::max(ploidy, 2);
    const size_t nSamples = samples->size();
    for (uint32_t p = s; p < c; p++) {
        const size_t i = p - s;
        // No read spoke against the reference here, so the genotype computation is skipped. Most
        // positions of a quiet stretch end at this test.
        if (!(depth_[i] & kEvidenceMark)) {
            activity[i] = 0;
            lengths[i] = 0;
            continue;
        }
        // The mark has to go before the depths are copied to depthQueue_, or the count would be
        // read as a large negative number.
        depth_[i] &= ~kEvidenceMark;
        bool any = false;
        for (size_t col = 0; col < nSamples; col++) {
            GenotypeLikelihoods& rec = sampleRecords_[col];
            rec.gl.clear();
            const double* L = likelihoods(col, i);
            // A sum still at zero means that no base of this sample was added; its gl stays empty
            // and it takes no part in the call.
            if (L[0] == 0)
                continue;
            // Likelihoods are taken relative to the best genotype and rounded to one decimal, that
            // is, to whole phred units: a difference of -1.234 becomes 12.34, then 12, then -1.2.
            // The best one becomes 0.
            const double best = *std::max_element(L, L + n + 1);
            rec.ploidy = n;
            for (int m = 0; m <= n; m++)
                rec.gl.push_back(-0.1 * std::round(-10.0 * (L[m] - best)));
            any = true;
        }
        double qual = 0;
        int result = 0;
        if (any) {
            activityAlleles_.assign(1, VCFRecord::nonRefAllele);
            AlleleSpan ref{&refWindow[i], 1};
            // Both thresholds are capped at 4 for the scan, so a calling threshold of 30 does not
            // keep a weak site from opening a region; lower settings are used as they are.
            result = computeAlleleCounts(ref, activityAlleles_, sampleRecords_, qual, EMIT_VARIANT,
                                         std::min(callConf, 4.0), std::min(emitConf, 4.0), genotypeModel, true);
        }
        if (result != 0) {
            // Read before the next line overwrites it: activity[i] still holds the mean clip
            // length. A quality of 20 then becomes an activity of 0.99, and only a mean above 6 is
            // passed on as a length, cut to a whole number.
            const double mean = activity[i];
            activity[i] = 1.0 - std::pow(10.0, -qual / 10.0);
            lengths[i] = mean > 6.0 ? static_cast<int32_t>(mean) : 0;
        } else {
            // A position that was not called stores its negated quality instead of a probability;
            // with no sample data qual is 0.
            activity[i] = -qual;
            lengths[i] = 0;
        }
    }
}

// ---------------------------------------------------------------- regions

void Haplotyper::Engine::cutRegions(bool final)
{
    // Turns the finished part of the profile into tasks, adds a filler task for the reference
    // stretch behind them, and has callTasks run and emit what is due. exec calls it after each
    // scan, finish once with final set to drain the queue.
    uint32_t rs = 0, re = 0;
    std::vector<Region> pieces;
    while (activity_.popRegion(rs, re, 50, static_cast<uint32_t>(std::max(max_region_size, 1)))) {
        splitRegion(rs, re, regionSize(), pieces);
        for (const Region& piece : pieces)
            addRegionTask(piece);
    }
    popEnd_ = re;
    // No region can start before popEnd_ any more: keep the queues short
    // through long inactive stretches.
    if (popEnd_ > 0) {
        // Depth is needed only from the region's own start, but a task copies activity for its
        // whole window, which begins up to region_extension earlier, so that queue keeps the
        // margin.
        depthQueue_.slide(popEnd_);
        activityQueue_.slide(below(popEnd_, std::max(region_extension, 0)));
    }

    const uint32_t shardEnd = ctx_->shard.end;
    // In GVCF mode the inactive stretch up to popEnd_ becomes a task of its own, so its blocks
    // wait their turn in the queue. With coveredEnd_ at 5000, popEnd_ at 8000 and the shard end at
    // 7000 the gap is 5000-7000.
    if (emitMode == EMIT_GVCF && coveredEnd_ < popEnd_ && coveredEnd_ < shardEnd) {
        auto task = std::make_unique<AssemblyTask>();
        const uint32_t to = std::min(shardEnd, popEnd_);
        task->gap.contig = task->active.contig = task->window.contig = contigName();
        task->gap.start = coveredEnd_;
        task->gap.end = to;
        // An empty active region: calcRegion writes the gap and then returns before it would call
        // anything.
        task->active.start = task->active.end = popEnd_;
        task->window.start = task->window.end = popEnd_;
        task->gvcf = true;
        task->param = this;
        task->histograms = &histograms;
        lastTaskStart_ = coveredEnd_ = to;
        queue_.push_back(std::move(task));
    }

    try {
        callTasks(final);
    } catch (...) {
        // A failed task leaves only after the others: they read the reads
        // and buffers the unwinding run would free.
        awaitJobs();
        throw;
    }

    // Only called tasks move the fetch start, so through a stretch without
    // active regions the read source would keep every read since the last
    // one. With nothing queued, no later region or gap piece reaches back
    // past the first position that can still start one, less the margin.
    if (!final && queue_.empty() && popEnd_ > 0) {
        const uint32_t needed = emitMode == EMIT_GVCF ? std::min(popEnd_, coveredEnd_) : popEnd_;
        fetch_start_ = std::max(fetch_start_, below(needed, region_extension));
    }
}

// Runs a queued task on this thread if no worker is idle and none has claimed it, and returns true
// only then. The exchange on taken decides the race: whichever side sets the flag first assembles.
// It comes last in the condition, so the flag is not claimed when the task is to be left to the
// pool.
bool Haplotyper::Engine::assembleHere(AssemblyTask& task)
{
    // An idle worker takes it sooner than this thread would, and this one
    // goes on loading the next regions meanwhile.
    if (!task.taken || ctx_->pool->hasIdleWorker() || task.taken->exchange(true, std::memory_order_acq_rel))
        return false;
    // Its job will find the task taken and end without touching it.
    task.job = std::future<void>();
    task();
    return true;
}

void Haplotyper::Engine::callTasks(bool final)
{
    // With every worker busy, what none took is assembled here, where its
    // reads were just loaded: on another core they would be fetched again.
    for (auto& t : queue_)
        assembleHere(*t);

    // Tasks leave the queue from the front only: output stays in order.
    while (!queue_.empty()) {
        AssemblyTask& t = *queue_.front();
        // Stops at the first task still in work, even if later ones are done. A task without a
        // valid future was either assembled here or never submitted; calcRegion assembles it in
        // the second case.
        if (t.job.valid() && t.job.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            break;
        std::unique_ptr<AssemblyTask> task = std::move(queue_.front());
        queue_.pop_front();
        finishTask(std::move(task));
    }

    // Number of tasks that may stay queued. The final call leaves none; a negative assemble_qlen
    // means two per pool thread, so 8 threads allow 16, and no pool allows 0.
    size_t limit = 0;
    if (!final) {
        if (assemble_qlen >= 0)
            limit = static_cast<size_t>(assemble_qlen);
        else
            limit = 2 * (ctx_->pool ? ctx_->pool->numThreads() : 0);
    }
    while (queue_.size() > limit) {
        std::unique_ptr<AssemblyTask> task = std::move(queue_.front());
        queue_.pop_front();
        // Over the limit, the front task has to finish now: here if nobody took it, otherwise by
        // waiting for its worker. get() rethrows an assembly error and leaves the future invalid,
        // so finishTask does not wait a second time.
        if (task->job.valid() && !assembleHere(*task)) {
            ctx_->pool->serve(0);
            task->job.get();
        }
        finishTask(std::move(task));
    }
}

void Haplotyper::Engine::finishTask(std::unique_ptr<AssemblyTask> task)
{
    if (task->job.valid())
        task->job.get(); // an error of the assembly surfaces here
    calcRegion(*task);
    // The next region starts no earlier than this one's end, so its window needs reads from at
    // most region_extension before it. The maximum keeps the fetch start from moving back.
    fetch_start_ = std::max(fetch_start_, below(task->active.end, region_extension));
}

void Haplotyper::Engine::addRegionTask(const Region& piece)
{
    const uint32_t w = piece.start, o = piece.end;
    const uint32_t shardStart = ctx_->shard.start, shardEnd = ctx_->shard.end;
    if (o <= shardStart)
        return;
    // A region past the shard end is taken only if it directly continues one that began inside the
    // shard. With the shard ending at 1000 and the last piece at 900-1100, a piece at 1100-1300 is
    // taken; lastTaskStart_ is then 1100, so one at 1300 is dropped.
    if (w >= shardEnd &&
        !(lastTaskStart_ < shardEnd && coveredEnd_ >= w && coveredEnd_ > lastTaskStart_))
        return;

    const uint32_t length = ctx_->current_contig ? static_cast<uint32_t>(ctx_->current_contig->length) : o;
    const int ext = std::max(region_extension, 0);
    auto task = std::make_unique<AssemblyTask>();
    task->active = piece;
    task->window.contig = task->gap.contig = piece.contig;
    task->window.start = below(w, ext);
    task->window.end = static_cast<uint32_t>(std::min<uint64_t>(length, uint64_t{o} + ext));
    task->gvcf = emitMode == EMIT_GVCF;
    task->varType = varType;
    task->gap.start = coveredEnd_;
    // For a region that begins before coveredEnd_, as the first one of a shard may, the maximum
    // makes the gap empty instead of reversed.
    task->gap.end = std::max(coveredEnd_, w);
    lastTaskStart_ = w;
    coveredEnd_ = o;
    task->param = this;
    task->histograms = &histograms;
    if (assembleHook)
        task->assembleHook = &assembleHook;

    // Read before the slide, which discards the positions before o. The activity queue is cut only
    // to the window's start, because the next region's window can overlap this one.
    task->depthEstimate = depthQueue_.minWindowMean(w, o);
    depthQueue_.slide(o);
    activityQueue_.copyRange(task->window.start, task->window.end, task->activity);
    activityQueue_.slide(task->window.start);

    // loadWindow leaves the reference in the shared refWindow, where makeClips reads it; only
    // afterwards is it moved into the task, so that later scans cannot overwrite it.
    loadWindow(task->window, task->reads);
    if (refWindow.empty() && task->window.end > task->window.start) {
        // Calling against another region's bases would be wrong.
        fprintf(stderr, "Warning: %s: cannot read the reference of %s:%u-%u; region skipped\n", log_tag,
                piece.contig, w + 1, o);
        return;
    }
    // STR clipping reads the window's reference before the task takes it.
    makeClips(task->window, task->reads, task->clips, ClipUse::Assembly);
    task->refBases = std::move(refWindow);
    refWindow.clear();

    if (given) {
        addGiven(*task);
        // With a given-allele file only regions that hold given alleles
        // are called.
        if (task->given.empty())
            return;
    }
    // Without a pool of at least two threads, or with assemble_qlen 0, the task gets no job and
    // calcRegion assembles it when its turn comes.
    if (assemble_qlen != 0 && ctx_->pool && ctx_->pool->numThreads() >= 2) {
        // The job holds a plain pointer, which stays valid while the unique_ptr moves through the
        // queue. The flag is shared because the job may run after the task was assembled here and
        // freed: it then finds the flag set and does not touch t.
        AssemblyTask* t = task.get();
        task->taken = std::make_shared<std::atomic<bool>>(false);
        task->job = ctx_->pool->submit([t, taken = task->taken] {
            if (!taken->exchange(true, std::memory_order_acq_rel))
                (*t)();
        });
    }
    queue_.push_back(std::move(task));
}

void Haplotyper::Engine::addGiven(AssemblyTask& task)
{
    eventScratch_.clear();
    given->getEvents(task.active.start, task.active.end, eventScratch_);
    for (const VCFCache::Event* ev : eventScratch_) {
        if (ev->start < 0)
            continue;
        uint32_t pos = static_cast<uint32_t>(ev->start);
        // Only events that start inside the active region are taken, so neighbouring regions with
        // overlapping windows do not both get the same allele.
        if (pos < task.active.start || pos >= task.active.end || !passes(ev))
            continue;
        // VCF bases may be written in either case; haplotypes and reads are upper case.
        auto symbolic = [](const std::string& a) {
            if (a.size() >= 3 && a.front() == '<' && a.back() == '>')
                return std::string(lookupSymbolicAllele(a.c_str(), a.size()));
            return toUpper(a);
        };
        std::string ref = symbolic(ev->column(VCFCache::Event::REF));
        std::vector<std::string> alts;
        const char* altText = ev->column(VCFCache::Event::ALT);
        if (strcmp(altText, ".") != 0) {
            std::vector<std::string> pieces;
            split_string(altText, ",", pieces);
            for (std::string& a : pieces) {
                a = symbolic(a);
                // An unusable alternate is dropped on its own; the other alternates of the record
                // are kept.
                bool usable = !a.empty() && a != "*" &&
                              std::all_of(a.begin(), a.end(), [](char ch) { return isBase(ch); });
                if (usable)
                    alts.push_back(a);
            }
        }
        if (alts.empty()) {
            // With no usable alternate the site is still recorded, with one reference base and an
            // empty alternate, so the region counts as holding a given allele.
            task.givenBases.push_back(ref);
            SiteAllele allele;
            allele.ref = task.givenBases.back().c_str();
            allele.refLength = 1;
            allele.alt = "";
            allele.altLength = 0;
            if (uint64_t{pos} + 1 > task.window.end)
                continue;
            task.given[pos].push_back(allele);
            continue;
        }
        // Common suffix, then common prefix, each keeping one base.
        auto minLength = [&]() {
            size_t m = ref.size();
            for (const std::string& a : alts)
                m = std::min(m, a.size());
            return m;
        };
        // Trims to the shortest form that all alternates share. For ATG to ACG at 100 the common G
        // goes first, leaving AT and AC, then the common A, leaving T to C at 101. For CAGG to CGG
        // the suffix loop stops at CA and C, where one allele is down to a single base.
        while (minLength() > 1) {
            const char last = ref.back();
            if (!std::all_of(alts.begin(), alts.end(), [&](const std::string& a) { return a.back() == last; }))
                break;
            ref.pop_back();
            for (std::string& a : alts)
                a.pop_back();
        }
        size_t prefix = 0;
        while (minLength() - prefix > 1) {
            const char first = ref[prefix];
            if (!std::all_of(alts.begin(), alts.end(), [&](const std::string& a) { return a[prefix] == first; }))
                break;
            prefix++;
        }
        ref.erase(0, prefix);
        for (std::string& a : alts)
            a.erase(0, prefix);
        pos += static_cast<uint32_t>(prefix);
        std::vector<AlleleSpan> spans;
        for (const std::string& a : alts)
            spans.push_back(AlleleSpan{a.c_str(), static_cast<int32_t>(a.size())});
        if (getVariantType(AlleleSpan{ref.c_str(), static_cast<int32_t>(ref.size())}, spans) == 0)
            continue;
        if (uint64_t{pos} + ref.size() > task.window.end)
            continue;
        // The SiteAllele entries point into the strings of givenBases, so those strings must live
        // as long as the task and must not move when more are added.
        task.givenBases.push_back(ref);
        const std::string& storedRef = task.givenBases.back();
        for (const std::string& a : alts) {
            task.givenBases.push_back(a);
            SiteAllele allele;
            allele.ref = storedRef.c_str();
            allele.refLength = static_cast<int>(storedRef.size());
            allele.alt = task.givenBases.back().c_str();
            allele.altLength = static_cast<int>(a.size());
            task.given[pos].push_back(allele);
        }
    }
}

// Loads the reference bases and the usable reads of a window. On an empty window or a failed
// reference read, refWindow is left empty and no reads are loaded; callers test refWindow to
// notice it.
void Haplotyper::Engine::loadWindow(const Region& window, std::vector<Read*>& reads)
{
    reads.clear();
    refWindow.resize(window.end > window.start ? window.end - window.start : 0);
    refWindowStart = refWindowEnd = window.start;
    if (window.end <= window.start)
        return;
    const int64_t got = ctx_->reference->getSequence(contigName(), window.start, window.end, refWindow.data());
    if (got <= 0) {
        refWindow.clear();
        return;
    }
    refWindow.resize(static_cast<size_t>(got));
    refWindowEnd = window.start + static_cast<uint32_t>(got);
    // Everything but the four upper-case letters becomes N, so the assembly and the confidence
    // code meet just five symbols.
    for (char& b : refWindow)
        if (b != 'A' && b != 'C' && b != 'G' && b != 'T')
            b = 'N';
    if (!ctx_->reads)
        return;
    ctx_->reads->getReads(window.start, window.end, read_flag_mask, reads);
    reads.erase(std::remove_if(reads.begin(), reads.end(),
                               [this](Read* r) { return sampleColumn(r) < 0 || r->mapq < min_map_qual; }),
                reads.end());
}

// Builds the clips the given use needs. It reads refWindow, which must already hold this window's
// reference. Assembly trims STR errors from level 1, genotyping from level 2 and with the
// candidate sites; Plain does neither that nor the insert cut.
void Haplotyper::Engine::makeClips(const Region& window, const std::vector<Read*>& reads,
                                   std::vector<ReadClip>& clips, ClipUse use, const SiteMap* candidates) const
{
    clips.clear();
    makeReadClipsMinQual(window.start, window.end, min_base_qual, reads, clips, static_cast<int>(read_clip_flags));
    const uint32_t refLength = refWindowEnd > refWindowStart ? refWindowEnd - refWindowStart : 0;
    if (use == ClipUse::Assembly && trim_str_errors > 0)
        clipStrErrors(clips, 3, assembly_min_base_qual, refWindow.data(), refWindowStart, refLength, nullptr);
    if (use == ClipUse::Genotyping && trim_str_errors >= 2)
        clipStrErrors(clips, 5, min_base_qual, refWindow.data(), refWindowStart, refLength, candidates);
    // Inserts are cut before pairing: the mates' overlap is worked out on
    // the clips as they stay.
    if (use != ClipUse::Plain && trim_large_insert > 0)
        trimLargeInserts(clips, largeInsertHalf(trim_large_insert));
    pairOverlappingClipsByName(clips, 20, 0, 255);
}

// ---------------------------------------------------------------- calling

void Haplotyper::Engine::calcRegion(AssemblyTask& task)
{
    // The gap lies before the region, so its blocks are written first. It also has to come before
    // the swap below, because addGapRefConfidence loads its own reference into refWindow.
    if (emitMode == EMIT_GVCF && task.gap.end > task.gap.start) {
        std::vector<Region> pieces;
        splitRegion(task.gap.start, task.gap.end, regionSize(), pieces);
        for (const Region& piece : pieces)
            addGapRefConfidence(piece.start, piece.end);
    }
    // State 0 is not yet assembled, 1 assembled, 2 called; the assertion stops a task from being
    // called twice.
    if (task.state == 0)
        task();
    VASSERT(task.state == 1);
    task.state = 2;
    if (task.active.end <= task.active.start)
        return;

    // Puts the task's own reference back into the shared window, with start and end set to match,
    // since scans and other tasks have used refWindow since the task was made.
    refWindow.swap(task.refBases);
    refWindowStart = task.window.start;
    refWindowEnd = task.window.start + static_cast<uint32_t>(refWindow.size());

    if (!task.haplotypes.empty()) {
        dbsnpEvents.clear();
        if (dbsnp) {
            dbsnp->advance(task.calling.start, task.calling.end);
            dbsnp->getEvents(task.calling.start, task.calling.end, dbsnpEvents);
        }
        calcRegion(task, task.active, task.calling, task.extendedCalling);
        return;
    }
    // Assembly found no haplotypes to call. GVCF output still has to cover the region, so all of
    // it is written as reference confidence; other modes write nothing.
    if (emitMode == EMIT_GVCF) {
        const uint32_t a = task.active.start, b = task.active.end;
        prepareBuffers(b - a);
        computeRefConfidence(*this, a, b, a, task.window.end, task.clips, 6, 10);
        addRefConfidence(a, b, refWindow.data() + (a - refWindowStart), depths(), refRows(0), ploidy);
    }
}

// Loads reads and reference anew for one piece of a gap, with the usual margin on both sides, and
// writes the reference blocks of [a, b) from the confidence computed over it.
void Haplotyper::Engine::addGapRefConfidence(uint32_t a, uint32_t b)
{
    const uint32_t length = ctx_->current_contig ? static_cast<uint32_t>(ctx_->current_contig->length) : b;
    const int ext = std::max(region_extension, 0);
    Region window;
    window.contig = contigName();
    window.start = below(a, ext);
    window.end = static_cast<uint32_t>(std::min<uint64_t>(length, uint64_t{b} + ext));
    std::vector<Read*> reads;
    loadWindow(window, reads);
    // The reference may end early; unless it reaches b the piece is left out, as the block code
    // reads a base for each position up to b.
    if (refWindow.empty() || refWindowEnd < b)
        return;
    std::vector<ReadClip> clips;
    makeClips(window, reads, clips);

    // The lock is taken only when debug output is asked for, and then held until the method
    // returns, so dumps from several threads do not mix.
    std::unique_lock<std::mutex> lock(debugMutex(), std::defer_lock);
    const int flags = debugFlags(window.contig, window.start, window.end);
    if (flags > 0) {
        lock.lock();
        fprintf(stderr, "@%s:%u-%u ", window.contig, a + 1, b);
        fprintf(stderr, "%s:%u-%u\n", window.contig, window.start + 1, window.end);
        if (flags & 2)
            printReadClips(stderr, clips);
    }
    prepareBuffers(b - a);
    computeRefConfidence(*this, a, b, a, window.end, clips, 6, 10);
    addRefConfidence(a, b, refWindow.data() + (a - refWindowStart), depths(), refRows(0), ploidy);
}

void Haplotyper::Engine::emitBlock(GQBlock& block)
{
    // Held records go out in order with the blocks between them.
    if (phasingOn && !held.empty())
        VariantCallAlgo::Engine::emitBlock(block);
    else
        writeBlock(block);
}

void Haplotyper::Engine::emit(VCFRecord& rec)
{
    // A reference block is known by its first alternate, the one-byte symbolic non-reference
    // allele.
    const bool nonRef = !rec.alts.empty() && rec.alts[0].length == 1 &&
                        static_cast<unsigned char>(rec.alts[0].bases[0]) == VCFRecord::SYMBOLIC_NON_REF;
    // The site's breakend haplotypes, not the reference block closed before it.
    if (!bndHaps.empty() && !nonRef && static_cast<uint32_t>(rec.position) == bndHapPos) {
        for (const std::string& v : bndHaps)
            rec.setInfo("BNDHAP", "%s", v.c_str());
        bndHaps.clear();
    }
    // With phasing on, variants are held back; a block may pass straight through only while
    // nothing is held, or it would overtake the records before it.
    if (!phasingOn || (held.empty() && nonRef)) {
        VariantCallAlgo::Engine::emit(rec);
        return;
    }
    held.push_back(rec);
    if (nonRef) {
        // The held block's reference base points into refWindow, so held records have to go out
        // before that buffer is loaded with another window. A position outside the window keeps
        // the reference it was copied with.
        VCFRecord& copy = held.back();
        const uint32_t p = static_cast<uint32_t>(copy.position);
        if (p >= refWindowStart && p < refWindowEnd) {
            copy.ref = &refWindow[p - refWindowStart];
            copy.refLength = 1;
        }
    }
}

// Debug dump with one tab-separated line per clip: index, read name, 1-based start, the bases left
// after clipping and, if the clip has them, its qualities.
void printReadClips(FILE* out, const std::vector<ReadClip>& clips)
{
    std::vector<uint8_t> buffer;
    for (size_t i = 0; i < clips.size(); i++) {
        const ReadClip& c = clips[i];
        fprintf(out, "R%d\t%s\t%u\t", static_cast<int>(i), c.read->name, c.rstart + 1);
        const char* bases = c.read->bases();
        fwrite(bases + c.qstart, 1, static_cast<size_t>(std::max(c.qstop - c.qstart, 0)), out);
        buffer.resize(static_cast<size_t>(std::max(c.qstop - c.qstart, 0)));
        if (const uint8_t* q = ReadClip::getQuals(buffer.data(), c)) {
            fputc('\t', out);
            // Qualities are printed as in FASTQ, offset by 33: 30 appears as '?'.
            for (int32_t k = 0; k < c.qstop - c.qstart; k++)
                fputc(q[k] + 33, out);
        }
        fputc('\n', out);
    }
}
