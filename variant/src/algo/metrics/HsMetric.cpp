/*
 * Measures how well a bait capture worked: how many bases fall on or near baits, how deeply the
 * targets are covered and how much sequencing a coverage goal would take. The builder numbers all
 * targets once, and that number keys the depth arrays. handleRead sorts a read's bases into bait,
 * exclusion and depth counts, using cursors that work best when reads come in start order. Partial
 * metrics are merged as raw counts; finalize then derives ratios, depth statistics and dropouts,
 * and HsMetric adds library size and penalties before the text output is built.
 */
#include "algo/metrics/HsMetric.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "readdata/bam_record.h"

std::string baitSetName(const std::string& path)
{
    // Cuts the directory and the last extension alone: "/data/panel.v2.bed" becomes "panel.v2". A
    // name without a dot is kept whole.
    const size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos)
        name.resize(dot);
    return name;
}

int64_t hsLibrarySize(int64_t pairs, int64_t uniquePairs)
{
    // Without duplicates the equation below has no finite root, so 0 stands for "no estimate";
    // hsPenalty takes it that way as well.
    if (pairs <= 0 || uniquePairs >= pairs)
        return 0;
    const double n = static_cast<double>(pairs), c = static_cast<double>(uniquePairs);
    // Unique pairs expected from a library of X molecules sampled n times,
    // less those seen: a root at the library size.
    auto f = [&](double x) { return c / x - 1 + std::exp(-n / x); };
    // The search runs in multiples of c. At x = c the function is positive, since exp(-n / c) is
    // all that is left, and for large x it turns negative because n exceeds c. The upper end grows
    // tenfold until it lies past the root.
    double m = 100;
    while (f(m * c) >= 0)
        m *= 10;
    double low = 1, high = m;
    // Forty halvings narrow the bracket well below what the cast to a whole number keeps. For 100
    // pairs with 80 unique the root is near 215: 80 / 215 is 0.372 and 1 - exp(-100 / 215) is
    // 0.372 too.
    for (int i = 0; i < 40; ++i) {
        const double r = (low + high) / 2;
        const double v = f(r * c);
        if (v == 0)
            break;
        if (v > 0)
            low = r;
        else
            high = r;
    }
    return static_cast<int64_t>(c * (low + high) / 2);
}

// ---------------------------------------------------------------- HsMetricBuilder

HsMetricBuilder::HsMetricBuilder(const HsMetricOptions& options, BaitSetInfo info,
                                 HsIntervalMap targets, HsIntervalMap baits, int64_t loadedTargets)
    : options_(options), info_(std::move(info)), targets_(std::move(targets)),
      baits_(std::move(baits)), loadedTargets_(loadedTargets)
{
    // Targets get one running number across contigs, in map order. With 3 targets on the first
    // contig and 2 on the second, firstTarget is 0 and 3, and the last target is number 4.
    // targetCoverage and dropouts count through targets() in the same order, so changing the order
    // in one place would attach depths to the wrong targets.
    uint32_t first = 0;
    for (const auto& [name, list] : targets_) {
        ContigIntervals& c = contigs_[name];
        // Points into the member maps, which must not be changed once contigs_ is filled.
        c.targets = &list;
        c.firstTarget = first;
        first += static_cast<uint32_t>(list.size());
    }
    // A contig with baits but no targets gets its entry here, so its reads can still count towards
    // the baits.
    for (const auto& [name, list] : baits_)
        contigs_[name].baits = &list;
}

ReadMetrics* HsMetricBuilder::create() const
{
    return new HsMetric(*this);
}

const HsMetricBuilder::ContigIntervals* HsMetricBuilder::find(const char* contig) const
{
    // handleRead passes null when a read is not a BAMRead. The read is then treated like one on a
    // contig without baits or targets.
    if (!contig)
        return nullptr;
    auto it = contigs_.find(std::string_view(contig));
    return it == contigs_.end() ? nullptr : &it->second;
}

// ---------------------------------------------------------------- TargetMetric

TargetMetric::TargetMetric(const HsMetricBuilder& builder)
    : builder_(builder), opt_(builder.options()),
      baseQualHist_(static_cast<size_t>(opt_.coverageCap) + 1, 0),
      cappedDepthHist_(static_cast<size_t>(opt_.coverageCap) + 1, 0)
{
}

// Collects the indices of intervals that overlap [start, end) once widened by pad on both sides.
// The list must be sorted by start, as the scan stops at the first interval beyond the read. With
// pad 250, a bait at [1000, 1200) is a hit for a read at [1400, 1500), because 1200 + 250 lies
// past 1400. The 64-bit pad makes the sums signed, so an interval near the contig's start goes
// below zero instead of wrapping.
void TargetMetric::sweep(const std::vector<NamedInterval>* list, uint32_t& cursor, int64_t pad,
                         uint32_t start, uint32_t end, std::vector<uint32_t>& out) const
{
    out.clear();
    if (!list)
        return;
    const size_t n = list->size();
    // Reads come in start order: what ends before this one starts ends
    // before every later one too.
    while (cursor < n && (*list)[cursor].end + pad < start)
        ++cursor;
    for (size_t i = cursor; i < n; ++i) {
        const NamedInterval& iv = (*list)[i];
        if (iv.start - pad > end)
            break;
        if (iv.start - pad < end && iv.end + pad > start)
            out.push_back(static_cast<uint32_t>(i));
    }
}

// Number of this read's reference positions to give up because the mate covers them. Of a pair,
// the read that starts first gives way, so the shared part is counted in one of the two. The
// mate's end plays no part: everything from its start to the end of this read is taken. A read at
// 100 with 100 matched bases and a mate at 150 yields 50.
int64_t TargetMetric::mateOverlap(const Read& read)
{
    const uint16_t flag = read.flag;
    if ((flag & 0x9) != 0x1 || read.mpos < read.pos)
        return 0;
    // Mates that start together: the second of the pair gives way.
    if (read.mpos == read.pos && (flag & 0x40))
        return 0;
    int64_t m = 0;
    uint32_t r = read.pos;
    for (int32_t k = 0; k < read.n_cigar; ++k) {
        const uint32_t w = read.cigar[k];
        const uint32_t op = bam_cigar_op(w), len = bam_cigar_oplen(w);
        // Bit 2 marks operations that consume reference; insertions and clips do not move r.
        if (!(bam_cigar_type(op) & 2))
            continue;
        const uint32_t rb = r, re = r + len;
        r = re;
        // A block that ends before the mate's start has nothing to share.
        if (re < read.mpos)
            continue;
        if (op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF)
            m += re - std::max(rb, read.mpos);
        else if (op == BAM_CDEL)
            m += len;
    }
    return m;
}

// Counts one read, in stages that must keep their order: read totals, then baits for every mapped
// read that passed the platform's quality check, then the exclusions, then target depth.
// Duplicates are left in the bait counts but go no further. The first exclusion that applies takes
// the bases: duplicate, mapping quality, mate overlap, then base by base quality and position.
void TargetMetric::handleRead(Read& read, const std::string&, uint32_t)
{
    const uint16_t flag = read.flag;
    // Secondary alignments repeat a read that is reported elsewhere and would count it twice.
    if (flag & 0x100)
        return;
    const bool supplementary = flag & 0x800, duplicate = flag & 0x400;
    // Supplementary records are parts of a read already counted, so they add no reads; their
    // aligned bases are still used below.
    if (!supplementary) {
        ++TOTAL_READS;
        if (!(flag & 0x200)) {
            ++PF_READS;
            pf_read_bases += std::max(read.len, 0);
            if (!duplicate)
                ++PF_UNIQUE_READS;
        }
    }
    if (flag & (0x4 | 0x200))
        return;

    // The contig lookup is done once per run of reads with the same tid. The cursors belong to one
    // contig's lists and therefore restart with it.
    if (read.tid != tid_) {
        tid_ = read.tid;
        const auto* bam = dynamic_cast<const BAMRead*>(&read);
        contig_ = builder_.find(bam ? bam->contigName() : nullptr);
        targetCursor_ = baitCursor_ = 0;
    } else if (read.pos < lastStart_) {
        targetCursor_ = baitCursor_ = 0;
    }
    lastStart_ = read.pos;
    const uint32_t start = read.pos, end = read.end;
    sweep(contig_ ? contig_->targets : nullptr, targetCursor_, 0, start, end, targetHits_);
    sweep(contig_ ? contig_->baits : nullptr, baitCursor_, opt_.nearDistance, start, end,
          baitHits_);

    // Asks for a paired read that is first of its pair, has a mapped mate and is not
    // supplementary, so that a pair is counted through one record. A bait within nearDistance is
    // enough.
    if ((flag & 0x849) == 0x41 && !baitHits_.empty()) {
        ++selected_pairs;
        if (!duplicate)
            ++selected_unique_pairs;
    }

    BlockIter it;
    int64_t aligned = 0;
    Read::initBlockIter(&read, &it, start, end, BLOCK_ALIGNED);
    while (Read::nextBlock(&read, &it))
        aligned += it.rend - it.rbeg;
    PF_BASES_ALIGNED += aligned;
    // Kept as a base count for now; finalize turns this and the other exc_ fields into fractions
    // of PF_BASES_ALIGNED.
    if (duplicate)
        exc_dupe += static_cast<double>(aligned);
    else
        PF_UQ_BASES_ALIGNED += aligned;

    if (baitHits_.empty()) {
        OFF_BAIT_BASES += aligned;
    } else {
        int64_t on = 0;
        for (uint32_t b : baitHits_) {
            const NamedInterval& bait = (*contig_->baits)[b];
            // The hits were collected with nearDistance added, so some do not touch the read
            // itself. They are in start order, which is why the loop can stop at the first one
            // past the end.
            if (bait.end <= start)
                continue;
            if (bait.start >= end)
                break;
            Read::initBlockIter(&read, &it, bait.start, bait.end, BLOCK_ALIGNED);
            while (Read::nextBlock(&read, &it))
                on += it.rend - it.rbeg;
        }
        // A read of 100 aligned bases with 60 on a bait adds 60 on and 40 near; one that merely
        // lies close to a bait adds all 100 to near. Baits are taken not to overlap one another,
        // since a base shared by two would be counted twice in on.
        ON_BAIT_BASES += on;
        NEAR_BAIT_BASES += aligned - on;
    }

    if (duplicate)
        return;
    // Comes before the mapping-quality test, so reads of low mapping quality are part of the
    // aligned count.
    if (!supplementary)
        ++PF_UQ_READS_ALIGNED;
    if (read.mapq < opt_.minMapQual) {
        exc_mapq += static_cast<double>(aligned);
        return;
    }
    uint32_t usableEnd = end;
    if (opt_.clipOverlappingReads) {
        const int64_t m = mateOverlap(read);
        exc_overlap += static_cast<double>(m);
        // Whatever the mate covers too is counted once, in the mate.
        if (m > 0)
            usableEnd = m >= static_cast<int64_t>(end - start) ? start : end - static_cast<uint32_t>(m);
    }
    if (usableEnd <= start)
        return;

    const uint8_t* quals = read.quals();
    const std::vector<NamedInterval>* targets = contig_ ? contig_->targets : nullptr;
    const size_t cap = static_cast<size_t>(opt_.coverageCap);
    const bool pairedMapped = (flag & 0x9) == 0x1;
    // Positions and candidates both ascend, so k never has to go back within a read. This needs
    // targets that do not overlap; a position is credited to one target at most.
    size_t k = 0;                // first target candidate that may hold the position
    int16_t* depth = nullptr;    // depths of candidate k, once it has some
    Read::initBlockIter(&read, &it, start, usableEnd, BLOCK_ALIGNED);
    while (Read::nextBlock(&read, &it)) {
        uint32_t q = it.qbeg;
        for (uint32_t p = it.rbeg; p < it.rend; ++p, ++q) {
            const uint8_t bq = quals ? quals[q] : 0;
            // Applied before the target test, so such a base counts as excluded for quality even
            // off target. Missing qualities are read as 0 and end here too.
            if (bq < 3) {
                exc_baseq += 1;
                continue;
            }
            // depth belongs to candidate k and must be cleared whenever k moves, or the next
            // target's bases would be written into the previous array.
            while (k < targetHits_.size() && (*targets)[targetHits_[k]].end <= p) {
                ++k;
                depth = nullptr;
            }
            if (k == targetHits_.size() || (*targets)[targetHits_[k]].start > p) {
                exc_off_target += 1;
                continue;
            }
            const NamedInterval& t = (*targets)[targetHits_[k]];
            if (bq < opt_.minBaseQual) {
                exc_baseq += 1;
            } else {
                ++ON_TARGET_BASES;
                if (pairedMapped)
                    ++on_target_paired_bases;
                if (!depth) {
                    // Depths are allocated when the first base arrives, so a target without an
                    // entry in coverage_ has no coverage. targetCoverage relies on that.
                    std::vector<int16_t>& v = coverage_[contig_->firstTarget + targetHits_[k]];
                    if (v.empty())
                        v.assign(t.end - t.start, 0);
                    depth = v.data();
                }
                int16_t& d = depth[p - t.start];
                // Depth stops at kMaxDepth instead of wrapping the 16-bit counter.
                if (d < kMaxDepth)
                    ++d;
            }
            // Includes target bases below minBaseQual. With a minimum of 20, a target base of
            // quality 10 adds to exc_baseq and to slot 10 here but not to depth. Qualities above
            // coverageCap share the last slot.
            ++baseQualHist_[std::min<size_t>(bq, cap)];
        }
    }
}

void TargetMetric::merge(const ReadMetrics& other)
{
    // Both sides must still hold raw counts: finalize turns the exc_ fields into fractions, which
    // cannot be added. The target numbers agree only if both metrics come from the same interval
    // lists. cappedDepthHist_ is not merged, as targetCoverage rebuilds it.
    const auto& o = static_cast<const TargetMetric&>(other);
    TOTAL_READS += o.TOTAL_READS;
    PF_READS += o.PF_READS;
    pf_read_bases += o.pf_read_bases;
    PF_UNIQUE_READS += o.PF_UNIQUE_READS;
    selected_pairs += o.selected_pairs;
    selected_unique_pairs += o.selected_unique_pairs;
    PF_UQ_READS_ALIGNED += o.PF_UQ_READS_ALIGNED;
    PF_UQ_BASES_ALIGNED += o.PF_UQ_BASES_ALIGNED;
    ON_BAIT_BASES += o.ON_BAIT_BASES;
    NEAR_BAIT_BASES += o.NEAR_BAIT_BASES;
    OFF_BAIT_BASES += o.OFF_BAIT_BASES;
    ON_TARGET_BASES += o.ON_TARGET_BASES;
    on_target_paired_bases += o.on_target_paired_bases;
    for (const auto& [target, theirs] : o.coverage_) {
        std::vector<int16_t>& mine = coverage_[target];
        // An entry just created by the lookup is empty and takes the other side's length.
        if (mine.size() < theirs.size())
            mine.resize(theirs.size(), 0);
        for (size_t i = 0; i < theirs.size(); ++i)
            mine[i] = static_cast<int16_t>(std::min<int32_t>(mine[i] + theirs[i], kMaxDepth));
    }
    for (size_t i = 0; i < baseQualHist_.size() && i < o.baseQualHist_.size(); ++i)
        baseQualHist_[i] += o.baseQualHist_[i];
    PF_BASES_ALIGNED += o.PF_BASES_ALIGNED;
    exc_dupe += o.exc_dupe;
    exc_mapq += o.exc_mapq;
    exc_baseq += o.exc_baseq;
    exc_overlap += o.exc_overlap;
    exc_off_target += o.exc_off_target;
}

void TargetMetric::reset()
{
    TOTAL_READS = PF_READS = pf_read_bases = PF_UNIQUE_READS = 0;
    selected_pairs = selected_unique_pairs = 0;
    PF_UQ_READS_ALIGNED = PF_UQ_BASES_ALIGNED = 0;
    ON_BAIT_BASES = NEAR_BAIT_BASES = OFF_BAIT_BASES = 0;
    ON_TARGET_BASES = on_target_paired_bases = 0;
    coverage_.clear();
    std::fill(baseQualHist_.begin(), baseQualHist_.end(), 0);
    std::fill(cappedDepthHist_.begin(), cappedDepthHist_.end(), 0);
    PCT_PF_READS = PCT_PF_UQ_READS = PCT_PF_UQ_READS_ALIGNED = 0;
    PCT_SELECTED_BASES = PCT_OFF_BAIT = ON_BAIT_VS_SELECTED = 0;
    MEAN_BAIT_COVERAGE = FOLD_ENRICHMENT = MEAN_TARGET_COVERAGE = ZERO_CVG_TARGETS_PCT = 0;
    PF_BASES_ALIGNED = 0;
    exc_dupe = exc_mapq = exc_baseq = exc_overlap = exc_off_target = 0;
    FOLD_80_BASE_PENALTY = 0;
    std::fill(std::begin(PCT_TARGET_BASES), std::end(PCT_TARGET_BASES), 0.0);
    AT_DROPOUT = GC_DROPOUT = 0;
    // BAM uses -1 for "no contig", so -2 matches no read and the first one after a reset always
    // looks up its contig.
    tid_ = -2;
    contig_ = nullptr;
    lastStart_ = targetCursor_ = baitCursor_ = 0;
}

void TargetMetric::finalize()
{
    // With no reads the derived values stay as they were. Otherwise finalize should run once per
    // filling: the exc_ fields are divided in place and the dropouts are added up, so a second run
    // would distort both.
    if (TOTAL_READS == 0)
        return;
    const auto ratio = [](int64_t a, int64_t b) {
        return static_cast<double>(a) / static_cast<double>(b);
    };
    PCT_PF_READS = ratio(PF_READS, TOTAL_READS);
    PCT_PF_UQ_READS = ratio(PF_UNIQUE_READS, TOTAL_READS);
    if (PF_UNIQUE_READS > 0)
        PCT_PF_UQ_READS_ALIGNED = ratio(PF_UQ_READS_ALIGNED, PF_UNIQUE_READS);

    const int64_t selected = ON_BAIT_BASES + NEAR_BAIT_BASES;
    // ON, NEAR and OFF split the aligned bases of each read, duplicates included, so their sum is
    // the base for the shares below.
    const int64_t all = selected + OFF_BAIT_BASES;
    if (all > 0) {
        PCT_SELECTED_BASES = ratio(selected, all);
        PCT_OFF_BAIT = ratio(OFF_BAIT_BASES, all);
    }
    if (selected > 0)
        ON_BAIT_VS_SELECTED = ratio(ON_BAIT_BASES, selected);
    const BaitSetInfo& info = builder_.info();
    if (info.baitTerritory > 0) {
        MEAN_BAIT_COVERAGE = ratio(ON_BAIT_BASES, info.baitTerritory);
        // Share of bases on baits against the share of the genome the baits make up: 50 % of the
        // bases on 1 % of the genome is a 50-fold enrichment.
        if (all > 0 && info.genomeSize > 0)
            FOLD_ENRICHMENT = ratio(ON_BAIT_BASES, all) / ratio(info.baitTerritory, info.genomeSize);
    }

    // Setting this environment variable prints each covered target to stderr with its depth sum
    // and depths, using a 1-based start.
    if (std::getenv("debugDump")) {
        for (const auto& [contig, list] : builder_.targets()) {
            // Not null, because the builder's constructor entered every contig of targets().
            const uint32_t first = builder_.find(contig.c_str())->firstTarget;
            for (size_t i = 0; i < list.size(); ++i) {
                auto c = coverage_.find(first + static_cast<uint32_t>(i));
                if (c == coverage_.end())
                    continue;
                int64_t sum = 0;
                for (int16_t d : c->second)
                    sum += d;
                if (sum <= 0)
                    continue;
                std::fprintf(stderr, "%s:%u-%u:%ld:", contig.c_str(), list[i].start + 1, list[i].end,
                             static_cast<long>(sum));
                for (size_t p = 0; p < c->second.size(); ++p)
                    std::fprintf(stderr, p ? ", %d" : "%d", c->second[p]);
                std::fputc('\n', stderr);
            }
        }
    }

    // The denominator includes duplicates, matching the bases that exc_dupe was collected from.
    if (PF_BASES_ALIGNED > 0) {
        const double n = static_cast<double>(PF_BASES_ALIGNED);
        exc_dupe /= n;
        exc_mapq /= n;
        exc_baseq /= n;
        exc_overlap /= n;
        exc_off_target /= n;
    }
    targetCoverage();
    dropouts();
}

// Derives depth statistics by walking all targets and the ordered coverage_ side by side, with
// index repeating the builder's numbering. Two histograms are filled: cappedDepthHist_ covers
// every target and goes to the output, while depthHist covers just the targets with depth and
// serves the fold-80 value.
void TargetMetric::targetCoverage()
{
    static constexpr int kLevels[8] = {1, 2, 10, 20, 30, 40, 50, 100};
    const size_t cap = static_cast<size_t>(opt_.coverageCap);
    cappedDepthHist_.assign(cap + 1, 0);
    std::vector<int64_t> depthHist;
    int64_t atLeast[8] = {}, depthSum = 0, lengthSum = 0, targetCount = 0, zeroTargets = 0;
    bool seen = false;
    auto cov = coverage_.begin();
    uint32_t index = 0;
    for (const auto& entry : builder_.targets()) {
        for (const NamedInterval& t : entry.second) {
            const int64_t len = static_cast<int64_t>(t.end) - t.start;
            while (cov != coverage_.end() && cov->first < index)
                ++cov;
            const std::vector<int16_t>* depths =
                cov != coverage_.end() && cov->first == index ? &cov->second : nullptr;
            ++index;
            lengthSum += len;
            ++targetCount;
            // An uncovered target puts its whole length at depth 0 of the output histogram but
            // stays out of depthHist. It still lowers the PCT_TARGET_BASES shares through
            // lengthSum.
            if (!depths || std::none_of(depths->begin(), depths->end(), [](int16_t d) { return d > 0; })) {
                ++zeroTargets;
                cappedDepthHist_[0] += len;
                continue;
            }
            for (int16_t d : *depths) {
                seen = true;
                if (static_cast<size_t>(d) >= depthHist.size())
                    depthHist.resize(static_cast<size_t>(d) + 1, 0);
                ++depthHist[d];
                ++cappedDepthHist_[std::min<size_t>(d, cap)];
                depthSum += d;
                // A depth of 25 counts for the levels 1, 2, 10 and 20.
                for (int l = 0; l < 8; ++l)
                    atLeast[l] += d >= kLevels[l];
            }
        }
    }
    const int64_t territory = builder_.info().targetTerritory;
    if (seen && territory > 0)
        MEAN_TARGET_COVERAGE = static_cast<double>(depthSum) / static_cast<double>(territory);

    // The depth that 80 % of the positions of covered targets reach or
    // exceed; none when a fifth of them or more have no depth at all.
    int64_t n = 0;
    for (int64_t c : depthHist)
        n += c;
    // Take 10 positions: one of depth 0, two of 5 and seven of 10. The limit is 2, the running
    // count is 1 at depth 0 and 3 at depth 5, so the depth chosen is 5. If they are the whole
    // territory, the mean is 8 and the penalty 8 / 5 = 1.6. Fewer than five positions give a limit
    // of 0, which stops at depth 0 and leaves the penalty unset.
    const int64_t limit = std::max<int64_t>(0, static_cast<int64_t>(std::floor(0.2 * static_cast<double>(n))));
    int64_t cumulative = 0;
    for (size_t j = 0; j < depthHist.size(); ++j) {
        cumulative += depthHist[j];
        if (cumulative >= limit) {
            if (j > 0)
                FOLD_80_BASE_PENALTY = MEAN_TARGET_COVERAGE / static_cast<double>(j);
            break;
        }
    }
    if (builder_.loadedTargets() > 0 && targetCount > 0)
        ZERO_CVG_TARGETS_PCT = static_cast<double>(zeroTargets) / static_cast<double>(targetCount);
    if (lengthSum > 0)
        for (int l = 0; l < 8; ++l)
            PCT_TARGET_BASES[l] = static_cast<double>(atLeast[l]) / static_cast<double>(lengthSum);
}

// Compares, per GC percentage, the share of target length with the share of depth it received, and
// sums the shortfalls. As in finalizeLevel of the GC bias metric, bin 50 counts on both sides.
void TargetMetric::dropouts()
{
    double territory[101] = {}, coverage[101] = {};
    const auto& gcMap = builder_.info().targetGc;
    uint32_t index = 0;
    for (const auto& [contig, list] : builder_.targets()) {
        auto gc = gcMap.find(contig);
        for (size_t i = 0; i < list.size(); ++i, ++index) {
            // targetGc is matched by position in the contig's list. A target without a value is
            // treated as 50 % GC.
            const double f = gc != gcMap.end() && i < gc->second.size() ? gc->second[i] : 0.5;
            const int bin = std::clamp(static_cast<int>(std::round(f * 100)), 0, 100);
            territory[bin] += static_cast<double>(list[i].end - list[i].start);
            auto c = coverage_.find(index);
            if (c != coverage_.end())
                for (int16_t d : c->second)
                    coverage[bin] += d;
        }
    }
    double t = 0, c = 0;
    for (int i = 0; i <= 100; ++i) {
        t += territory[i];
        c += coverage[i];
    }
    // Leaves both dropouts untouched when there is no territory or no depth, as the shares below
    // would divide by zero.
    if (t <= 0 || c <= 0)
        return;
    for (int i = 0; i <= 100; ++i) {
        // A bin with 10 % of the territory and 7 % of the depth is short by 3 points. Bins with
        // more than their share are skipped and do not offset the others.
        const double x = (coverage[i] / c - territory[i] / t) * 100;
        if (x >= 0)
            continue;
        if (i <= 50)
            AT_DROPOUT += -x;
        if (i >= 50)
            GC_DROPOUT += -x;
    }
}

// ---------------------------------------------------------------- HsMetric

void HsMetric::reset()
{
    TargetMetric::reset();
    BAIT_DESIGN_EFFICIENCY = PCT_USABLE_BASES_ON_BAIT = PCT_USABLE_BASES_ON_TARGET = 0;
    HS_LIBRARY_SIZE = 0;
    std::fill(std::begin(HS_PENALTY), std::end(HS_PENALTY), 0.0);
}

void HsMetric::finalize()
{
    // Must come first, as the penalties use FOLD_80_BASE_PENALTY from there. It returns early when
    // there are no reads, so the steps below check their own denominators.
    TargetMetric::finalize();
    const BaitSetInfo& info = builder_.info();
    if (info.baitTerritory > 0)
        BAIT_DESIGN_EFFICIENCY =
            static_cast<double>(info.targetTerritory) / static_cast<double>(info.baitTerritory);
    if (pf_read_bases > 0) {
        PCT_USABLE_BASES_ON_BAIT =
            static_cast<double>(ON_BAIT_BASES) / static_cast<double>(pf_read_bases);
        PCT_USABLE_BASES_ON_TARGET =
            static_cast<double>(ON_TARGET_BASES) / static_cast<double>(pf_read_bases);
    }
    // Has to be set before the loop, which passes it to hsPenalty. If no duplicate pairs were seen
    // it is 0, and so are all penalties.
    HS_LIBRARY_SIZE = hsLibrarySize(selected_pairs, selected_unique_pairs);
    static constexpr int kGoals[6] = {10, 20, 30, 40, 50, 100};
    for (int i = 0; i < 6; ++i)
        HS_PENALTY[i] = hsPenalty(HS_LIBRARY_SIZE, kGoals[i]);
}

// Estimates how much more sequencing than the ideal it takes to bring most target positions to
// depth g, allowing for duplicates, uneven depth and off-target bases. Returns 0 when there is no
// library size and -1 when the goal cannot be reached or the inputs are missing.
double HsMetric::hsPenalty(int64_t librarySize, int g) const
{
    if (librarySize <= 0)
        return 0;
    const double L = static_cast<double>(librarySize);
    const int64_t territory = builder_.info().targetTerritory;
    const double meanCov = territory > 0 ? static_cast<double>(on_target_paired_bases) /
                                               static_cast<double>(territory)
                                         : 0;
    const double onTarget = PF_UQ_BASES_ALIGNED > 0 ? static_cast<double>(ON_TARGET_BASES) /
                                                          static_cast<double>(PF_UQ_BASES_ALIGNED)
                                                    : 0;
    // How many times the present unique pairs are needed. For g 30, a mean of 60 and a fold-80
    // value of 1.5 it is 30 / 60 * 1.5 = 0.75, less than was sequenced. A mean of 0 gives a goal
    // of 0, which ends in -1 below.
    const double goal = meanCov > 0 ? g / meanCov * FOLD_80_BASE_PENALTY : 0;
    const double n = static_cast<double>(selected_pairs), c = static_cast<double>(selected_unique_pairs);
    // The fold of sequencing x at which the unique pairs expected from the
    // library reach the goal, by a walk that halves its step at each turn.
    double x = goal, step = 1;
    // w grows ever more slowly with x and is about 1 at x = 1. From x = goal it therefore falls
    // short when the goal exceeds 1 and overshoots when it is below, which fixes the first
    // direction.
    bool up = goal >= 1, converged = false;
    for (int i = 0; i < 10000; ++i) {
        // Unique pairs expected at x times the sequencing, as a multiple of those seen. It cannot
        // exceed L / c, so a goal beyond that never converges and runs out the loop.
        const double w = (1 - std::exp(-(x * n) / L)) * L / c;
        if (std::fabs(w - goal) <= 0.001 * goal) {
            converged = true;
            break;
        }
        if ((up && w > goal) || (!up && w < goal)) {
            step /= 2;
            up = !up;
        }
        x = up ? x + step : x - step;
    }
    if (!converged || x == -1 || x * n <= 0 || onTarget <= 0)
        return -1;
    // Expected share of unique pairs at that depth of sequencing. For 80 unique of 100 pairs and a
    // goal of 2, x is about 2.93 and u about 0.55. With a fold-80 value of 1.5 and 60 % of bases
    // on target the penalty is about 1.83 * 1.5 / 0.6, or 4.6.
    const double u = goal * c / (x * n);
    if (u <= 0)
        return -1;
    return (1 / u) * FOLD_80_BASE_PENALTY * (1 / onTarget);
}

void HsMetric::getTitles(std::vector<std::string>& out) const
{
    // The first title ends with a tab because getTextOutputs ends every value with one. Its
    // columns must keep the order of the calls there.
    out.emplace_back(
        "BAIT_SET\tGENOME_SIZE\tBAIT_TERRITORY\tTARGET_TERRITORY\tBAIT_DESIGN_EFFICIENCY\t"
        "TOTAL_READS\tPF_READS\tPF_UNIQUE_READS\tPCT_PF_READS\tPCT_PF_UQ_READS\t"
        "PF_UQ_READS_ALIGNED\tPCT_PF_UQ_READS_ALIGNED\tPF_BASES_ALIGNED\tPF_UQ_BASES_ALIGNED\t"
        "ON_BAIT_BASES\tNEAR_BAIT_BASES\tOFF_BAIT_BASES\tON_TARGET_BASES\tPCT_SELECTED_BASES\t"
        "PCT_OFF_BAIT\tON_BAIT_VS_SELECTED\tMEAN_BAIT_COVERAGE\tMEAN_TARGET_COVERAGE\t"
        "PCT_USABLE_BASES_ON_BAIT\tPCT_USABLE_BASES_ON_TARGET\tFOLD_ENRICHMENT\t"
        "ZERO_CVG_TARGETS_PCT\tPCT_EXC_DUPE\tPCT_EXC_MAPQ\tPCT_EXC_BASEQ\tPCT_EXC_OVERLAP\t"
        "PCT_EXC_OFF_TARGET\tFOLD_80_BASE_PENALTY\tPCT_TARGET_BASES_1X\tPCT_TARGET_BASES_2X\t"
        "PCT_TARGET_BASES_10X\tPCT_TARGET_BASES_20X\tPCT_TARGET_BASES_30X\t"
        "PCT_TARGET_BASES_40X\tPCT_TARGET_BASES_50X\tPCT_TARGET_BASES_100X\tHS_LIBRARY_SIZE\t"
        "HS_PENALTY_10X\tHS_PENALTY_20X\tHS_PENALTY_30X\tHS_PENALTY_40X\tHS_PENALTY_50X\t"
        "HS_PENALTY_100X\tAT_DROPOUT\tGC_DROPOUT\t");
    out.emplace_back("coverage\tcount\tbaseq_count");
}

void HsMetric::getTextOutputs(std::vector<std::vector<std::string>>& out) const
{
    const BaitSetInfo& info = builder_.info();
    std::string line = info.name + "\t";
    char buf[64];
    // Both helpers add the value and its tab to line, so the order of the calls that follow is the
    // column order of the first title.
    auto integer = [&](int64_t v) {
        std::snprintf(buf, sizeof buf, "%ld\t", static_cast<long>(v));
        line += buf;
    };
    auto real = [&](double v) {
        std::snprintf(buf, sizeof buf, "%g\t", v);
        line += buf;
    };
    integer(info.genomeSize);
    integer(info.baitTerritory);
    integer(info.targetTerritory);
    real(BAIT_DESIGN_EFFICIENCY);
    integer(TOTAL_READS);
    integer(PF_READS);
    integer(PF_UNIQUE_READS);
    real(PCT_PF_READS);
    real(PCT_PF_UQ_READS);
    integer(PF_UQ_READS_ALIGNED);
    real(PCT_PF_UQ_READS_ALIGNED);
    integer(PF_BASES_ALIGNED);
    integer(PF_UQ_BASES_ALIGNED);
    integer(ON_BAIT_BASES);
    integer(NEAR_BAIT_BASES);
    integer(OFF_BAIT_BASES);
    integer(ON_TARGET_BASES);
    real(PCT_SELECTED_BASES);
    real(PCT_OFF_BAIT);
    real(ON_BAIT_VS_SELECTED);
    real(MEAN_BAIT_COVERAGE);
    real(MEAN_TARGET_COVERAGE);
    real(PCT_USABLE_BASES_ON_BAIT);
    real(PCT_USABLE_BASES_ON_TARGET);
    real(FOLD_ENRICHMENT);
    real(ZERO_CVG_TARGETS_PCT);
    // Printed as fractions of the aligned bases, which they become in finalize; before that they
    // are plain counts.
    for (double v : {exc_dupe, exc_mapq, exc_baseq, exc_overlap, exc_off_target})
        real(v);
    real(FOLD_80_BASE_PENALTY);
    for (double v : PCT_TARGET_BASES)
        real(v);
    integer(HS_LIBRARY_SIZE);
    for (double v : HS_PENALTY)
        real(v);
    real(AT_DROPOUT);
    real(GC_DROPOUT);

    std::vector<std::string> histogram;
    const size_t n = std::min(static_cast<size_t>(opt_.coverageCap) + 1, cappedDepthHist_.size());
    // Each row joins two separate histograms by index: target positions of depth i and target
    // bases of quality i. The last row gathers everything at or above coverageCap. The depth
    // column is filled by targetCoverage, so it is all zero until finalize has run.
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%zu\t%ld\t%ld", i, static_cast<long>(cappedDepthHist_[i]),
                      static_cast<long>(i < baseQualHist_.size() ? baseQualHist_[i] : 0));
        histogram.emplace_back(buf);
    }
    // Two tables, in the order of the two titles from getTitles.
    out.push_back({line});
    out.push_back(std::move(histogram));
}
