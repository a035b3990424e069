// OrientationBias engines: each window's tumor bases counted by base and
// read orientation, then every reference position turned into a reference,
// single-alternate or alt-table example.

#include <algorithm>
#include <cstdlib>

#include "algo/ReadFilterChain.h"
#include "algo/onco/orientation/OrientationBias.h"
#include "algo/onco/orientation/trinucleotide_contexts.h"
#include "base/Exception.h"
#include "readdata/BamHeader.h"
#include "readdata/Contig.h"
#include "readdata/FAHandle.h"
#include "readdata/Read.h"

namespace {

// Deeper sites are rare enough to count in a map.
constexpr int kDenseBins = 1024;

// Deletions count like bases of this quality.
constexpr int kDeletionQual = 16;

// One mapping quality into a site: below min_median_map_qual or not, the
// same for every base of a read.
template <bool Below>
inline void addMapQual(OrientationBias::Engine::Site& s, uint8_t mapq)
{
    // Below is a template argument, so the compiler settles this branch and the loop over bases
    // does not test it.
    if (Below) {
        ++s.mapQualsBelow;
        s.maxBelow = std::max(s.maxBelow, mapq);
    } else {
        // Sites start with minAtLeast at 255 and maxBelow at 0, so the first quality on either
        // side replaces the start value or equals it.
        s.minAtLeast = std::min(s.minAtLeast, mapq);
    }
}

// The bases of one aligned run into their sites, one site per base: those
// of quality above minQual that are A, C, G or T.
template <bool F1r2, bool Below>
void countBases(OrientationBias::Engine::Site* site, const char* bases, const uint8_t* quals, uint32_t n,
                int minQual, uint8_t mapq)
{
    const uint8_t* codes = baseCodeTable().data();
    for (uint32_t i = 0; i < n; ++i) {
        // The comparison is strict: with a minimum of 20, a base of quality 20 is left out and one
        // of 21 counts.
        if (quals[i] <= minQual)
            continue;
        const uint8_t code = codes[static_cast<uint8_t>(bases[i])];
        if (code > 3)
            continue;
        OrientationBias::Engine::Site& s = site[i];
        ++s.counts[code];
        if (F1r2)
            ++s.f1r2[code];
        // Adding one quality per counted base keeps the number of qualities equal to depth plus
        // deletedMapQuals, as medianMapQualReached assumes.
        addMapQual<Below>(s, mapq);
    }
}

} // namespace

// With 200 bins all are dense; with 5000 the first 1024 are dense and the rest go to the map.
// width_ is declared before dense_, so it is already set when dense_ is sized.
DepthCounter::DepthCounter(size_t names, int bins)
    : width_(std::min(bins, kDenseBins)), dense_(names * static_cast<size_t>(width_), 0)
{
}

void DepthCounter::drain(std::vector<OrientationBias::Result::BinCount>& out)
{
    const size_t width = static_cast<size_t>(width_);
    for (size_t i = 0; i < dense_.size(); ++i)
        if (dense_[i] != 0) {
            // This undoes the index from add: with a width of 200, index 1005 is name 5, bin 5.
            out.push_back({static_cast<uint32_t>(i / width), static_cast<uint32_t>(i % width), dense_[i]});
            dense_[i] = 0;
        }
    for (const auto& [key, count] : deep_)
        out.push_back({key.first, static_cast<uint32_t>(key.second), count});
    deep_.clear();
}

// The chain is cloned from the algorithm's own, so OrientationBias::init must have run first.
OrientationBias::Engine::Engine(AlgoContext& ctx, OrientationBias& algo)
    : Algo::Engine(ctx, algo), algo_(algo), chain_(algo.chain_->clone(&ctx)),
      refCounts_(allContexts().size(), algo.maxDepth), altCounts_(allArtifactNames().size(), algo.maxDepth)
{
}

OrientationBias::Engine::~Engine() = default;

void OrientationBias::Engine::init()
{
    Algo::Engine::init();
    // The counters need no reset here, since finish drains them to 0.
    lastPos_ = ctx_->shard_start;
    altRecords_.clear();
}

void OrientationBias::Engine::exec(uint32_t start, uint32_t end)
{
    // lastPos_ is the end of the previous window, or the shard start for the first one.
    chain_->advance(lastPos_);
    lastPos_ = end;
    fetch_start_ = end; // no read left of the window end is needed again
    if (end <= start)
        return;

    // One extra base on each side gives the window's positions their neighbours. For 1000 to 1100
    // this starts at 999 and reads 102 bases, giving 100 sites, 1000 to 1099. Position 0 has no
    // left neighbour and gets no site.
    refStart_ = start > 0 ? start - 1 : 0;
    ref_.resize(static_cast<size_t>(end) + 1 - refStart_);
    const char* contig = ctx_->current_contig->name;
    const int64_t t = ctx_->reference->getSequence(contig, refStart_, end + 1, ref_.data());
    // A read error of the reference must not pass for a window without sites.
    if (t < 0)
        throw RuntimeError(algo_.name() + ": cannot read the reference bases of " + contig + ":" +
                           std::to_string(refStart_ + 1) + "-" + std::to_string(end + 1));
    if (t == 0)
        return;
    // The contig may end inside the window, in which case fewer bases come back and the fetch
    // stops with them.
    const uint32_t fetchEnd = std::min(refStart_ + static_cast<uint32_t>(t), end);
    reads_.clear();
    if (chain_->fetch(start, fetchEnd, reads_) == 0)
        return;

    // The first and last base read serve only as neighbours, so they have no site.
    siteCount_ = t > 2 ? static_cast<size_t>(t - 2) : 0;
    if (sites_.size() < siteCount_)
        sites_.resize(siteCount_);
    // The vector only grows and is reused between windows, so the part in use must be reset before
    // counting.
    std::fill_n(sites_.begin(), siteCount_, Site{{0, 0, 0, 0}, {0, 0, 0, 0}, 0, 0, 0, 0, UINT8_MAX});
    for (Read* read : reads_)
        countRead(read, start, fetchEnd);
    for (size_t i = 0; i < siteCount_; ++i)
        classify(i);
}

void OrientationBias::Engine::countRead(Read* read, uint32_t windowStart, uint32_t fetchEnd)
{
    const ReadGroup* rg = static_cast<BAMRead*>(read)->rg;
    if (!rg || rg->sampleIndex != algo_.tumorSampleIndex)
        return;
    // A read that covers no reference position has nothing to count.
    if (read->end == read->pos)
        return;
    const uint32_t flag = read->flag;
    uint32_t lo = read->pos, hi = read->end;
    // Bases past the fragment's end are adapter, not template.
    const bool reverse = flag & 0x10;
    if (read->isize != 0 && read->isize <= 100 && (flag & 0x1) && !(flag & 0xC) &&
        reverse != static_cast<bool>(flag & 0x20)) {
        const int64_t insert = std::llabs(static_cast<int64_t>(read->isize));
        // A forward read loses its right end: at 1000 to 1100 with its mate at 1000 and an insert
        // of 60, hi becomes 1060. A reverse read loses what lies left of its mate's start: at 960
        // to 1060 with the mate at 1000, lo becomes 1000.
        if (!reverse) {
            if (static_cast<int64_t>(read->mpos) + read->isize >= static_cast<int64_t>(read->pos))
                hi = static_cast<uint32_t>(std::min<int64_t>(hi, read->pos + insert));
        } else if (static_cast<int64_t>(read->end) > static_cast<int64_t>(read->mpos) + 1) {
            lo = std::max(lo, read->mpos);
        }
    }
    if (lo >= hi)
        return;
    const bool firstOfPair = (flag & 0x1) && (flag & 0x40);
    // A forward first read and a reverse second read both give true, so the two mates of a normal
    // pair agree. An unpaired read is treated like a second one.
    const bool f1r2 = firstOfPair != reverse;
    const int minQual = algo_.minBaseQual;
    const uint8_t mapq = read->mapq;
    const bool mapqBelow = mapq < algo_.minMedianMapQual;
    const uint8_t* quals = read->quals();
    const char* bases = read->bases();
    const uint32_t firstSite = refStart_ + 1;
    const uint32_t endSite = firstSite + static_cast<uint32_t>(siteCount_);

    BlockIter it;
    // Insertions are not visited as blocks; they show up only as the prevKind of the aligned block
    // after them.
    Read::initBlockIter(read, &it, lo, hi, BLOCK_ALIGNED | BLOCK_DELETION);
    while (Read::nextBlock(read, &it)) {
        if (it.rbeg >= fetchEnd)
            break;
        if (!(windowStart < it.rend))
            continue;
        if (it.kind == BLOCK_DELETION) {
            // The same strict rule as for bases: the default minimum of 20 ignores deletions,
            // while a minimum of 15 counts them.
            if (minQual >= kDeletionQual)
                continue;
            for (uint32_t p = it.rbeg; p < it.rend; ++p)
                if (Site* s = siteAt(p)) {
                    // A deleted position adds to the indel count and to the median, but not to the
                    // depth.
                    ++s->indelCount;
                    ++s->deletedMapQuals;
                    if (mapqBelow)
                        addMapQual<true>(*s, mapq);
                    else
                        addMapQual<false>(*s, mapq);
                }
            continue;
        }
        // An empty block has no last base, and the qend - 1 and rend - 1 below would point outside
        // it.
        if (it.rend == it.rbeg)
            continue;
        bool nextToDeletion = false;
        // A deletion is also charged to the last aligned base before it, if that base passes the
        // quality limit.
        if (it.nextKind == BLOCK_DELETION && quals[it.qend - 1] > minQual) {
            nextToDeletion = true;
            if (Site* s = siteAt(it.rend - 1))
                ++s->indelCount;
        }
        // An insertion is charged to the first base after it. A single base between an insertion
        // and a deletion was counted just above and must not count twice.
        if (!(nextToDeletion && it.rend - it.rbeg == 1) && it.prevKind == BLOCK_INSERTION &&
            quals[it.qbeg] > minQual)
            if (Site* s = siteAt(it.rbeg))
                ++s->indelCount;
        // The block's positions that have a site.
        const uint32_t from = std::max(it.rbeg, firstSite);
        const uint32_t to = std::min(it.rend, endSite);
        if (from >= to)
            continue;
        Site* site = sites_.data() + (from - firstSite);
        // The read offset moves with the clamped start: a block at 990 with qbeg 5 and a first
        // site at 1000 starts at read base 15.
        const uint32_t q = it.qbeg + (from - it.rbeg);
        if (f1r2 && mapqBelow)
            countBases<true, true>(site, bases + q, quals + q, to - from, minQual, mapq);
        else if (f1r2)
            countBases<true, false>(site, bases + q, quals + q, to - from, minQual, mapq);
        else if (mapqBelow)
            countBases<false, true>(site, bases + q, quals + q, to - from, minQual, mapq);
        else
            countBases<false, false>(site, bases + q, quals + q, to - from, minQual, mapq);
    }
}

void OrientationBias::Engine::classify(size_t index)
{
    Site& s = sites_[index];
    // The site is the middle of these three bases, at reference position refStart_ + 1 + index.
    const char* context = &ref_[index];
    const uint8_t middle = baseCode(context[1]);
    if (context[0] == 'N' || context[1] == 'N' || context[2] == 'N' || middle > 3)
        return;
    int depth = 0;
    for (int b = 0; b < 4; ++b)
        depth += s.counts[b];
    int alt = -1;
    // On a tie the earlier base in A, C, G, T order wins, because a later one needs a strictly
    // higher count.
    for (int b = 0; b < 4; ++b)
        if (b != middle && s.counts[b] > 0 && (alt < 0 || s.counts[b] > s.counts[alt]))
            alt = b;
    // The indel count may reach but not exceed depth times the ratio: at depth 250 and 0.01 the
    // limit is 2.5, so 2 indels pass and 3 reject the site.
    if (depth < 1 || static_cast<float>(depth) * algo_.maxIndelRatio < static_cast<float>(s.indelCount) ||
        !medianMapQualReached(s, depth))
        return;

    const int altCount = alt < 0 ? 0 : s.counts[alt];
    const int ctx = contextIndex(context);
    const int bin = algo_.binning_->binOf(depth);
    if (s.counts[middle] > 0 && altCount == 0) {
        if (ctx >= 0)
            refCounts_.add(static_cast<uint32_t>(ctx), bin);
    } else if (altCount == 1) {
        // With just one alternate read, a non-zero F1R2 count gives that read's orientation.
        if (ctx >= 0)
            altCounts_.add(static_cast<uint32_t>(artifactIndex(ctx, alt, s.f1r2[alt] > 0)), bin);
    } else {
        SiteCounts r;
        // The context is stored as read from the reference; readAltTable later moves it to the
        // canonical strand or skips it if unknown.
        r.context.assign(context, 3);
        r.refCount = s.counts[middle];
        r.refF1r2 = s.f1r2[middle];
        r.altCount = altCount;
        r.altF1r2 = alt < 0 ? 0 : s.f1r2[alt];
        r.depth = depth;
        r.alt = alt < 0 ? 'N' : "ACGT"[alt];
        altRecords_.push_back(std::move(r));
    }
}

// The median of the mapping qualities: the middle one of an odd number, the
// truncated mean of the two middle ones of an even number, 0 of none.
bool OrientationBias::Engine::medianMapQualReached(const Site& s, int depth) const
{
    const int m = algo_.minMedianMapQual;
    const int n = depth + s.deletedMapQuals;
    if (n == 0)
        return m <= 0;
    const int k = n / 2; // the (upper) middle index
    // With 5 qualities the median has index 2, so it reaches the minimum if at most 2 lie below.
    if (n % 2)
        return s.mapQualsBelow <= k;
    // With fewer than k below, both middle values reach the minimum; with more, both miss it.
    if (s.mapQualsBelow != k)
        return s.mapQualsBelow < k;
    // The middle two straddle m: the largest below it and the smallest above.
    return (s.maxBelow + s.minAtLeast) / 2 >= m;
}

Algo::Result* OrientationBias::Engine::finish()
{
    chain_->advance(UINT32_MAX);
    auto r = std::make_unique<Result>();
    refCounts_.drain(r->refCounts);
    altCounts_.drain(r->altCounts);
    // The swap leaves altRecords_ empty, as drain leaves the counters at 0.
    r->altRecords.swap(altRecords_);
    // The caller now owns the result; merge frees it.
    return r.release();
}
