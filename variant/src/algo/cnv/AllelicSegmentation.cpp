// The SNP segmentation of AllelicFraction and its joint segmentation with
// the copy-ratio segments.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <set>

#include "algo/cnv/AllelicFraction.h"
#include "algo/cnv/Segments.h"
#include "base/Exception.h"
#include "base/errmsg.h"
#include "base/JavaRandom.h"
#include "base/tempfile.h"

AllelicFraction::AllelicFraction() = default;
AllelicFraction::~AllelicFraction() = default;

namespace {

// A cached fraction of 0 would give an infinite weight.
constexpr double kMinSiteFraction = 1e-12;

// Never returns null: a failed open throws with the path and the system's reason, so callers write
// to the handle without testing it.
FILE* openDebugFile(const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f)
        throw RuntimeError(ERRMSG_FORMAT("Failed to open file %s: %s\n", path.c_str(), std::strerror(errno)));
    return f;
}

// fclose writes out what is still buffered, so a full disk may show up here rather than in the
// earlier fprintf calls; hence the result is checked.
void closeDebugFile(FILE* f, const std::string& path)
{
    if (std::fclose(f) != 0)
        throw RuntimeError(ERRMSG_FORMAT("Failed to close file %s: %s\n", path.c_str(), std::strerror(errno)));
}

// One edge of a segment, as used by the sweep in mergeSegments. The segment pointer is the one
// that begins here and is null at a plain end, so copying it into the sweep's state both opens and
// closes coverage.
struct Breakpoint {
    std::string contig;
    uint32_t position = 0;
    int32_t source = 0; // 0 copy ratio, 1 SNP
    bool isStart = false;
    const Segment* segment = nullptr;
};

// Contigs compare as strings, so "chr10" sorts before "chr2" and the merged pieces come out in
// that order. Equal positions compare as equal, which leaves their order to the stable sort.
bool breakpointLess(const Breakpoint& x, const Breakpoint& y)
{
    const int c = x.contig.compare(y.contig);
    if (c != 0)
        return c < 0;
    return x.position < y.position;
}

// Appends the breakpoints of every segment of s; a segment starting where the
// previous one of its contig ended shares that breakpoint.
void addBreakpoints(const Segments& s, int32_t source, std::vector<Breakpoint>& out, std::set<std::string>* keys)
{
    const std::vector<Probe>& probes = s.probes();
    const std::string* previous = nullptr;
    for (const auto& seg : s.segments()) {
        // An empty segment has no last probe, and probes[seg->end - 1] would read one that belongs
        // to another segment.
        if (seg->end <= seg->start)
            continue;
        const uint32_t b = probes[seg->start].start;
        const uint32_t e = probes[seg->end - 1].end;
        // Segments 100-200 and 200-300 of one contig give the points 100, 200 and 300, where 200
        // is turned into a start carrying the second segment. previous begins as null on each
        // call, so the first SNP segment is never folded into the last copy-ratio breakpoint
        // already in out.
        if (previous && *previous == seg->contig && !out.empty() && out.back().position == b) {
            out.back().isStart = true;
            out.back().segment = seg.get();
        } else {
            out.push_back({seg->contig, b, source, true, seg.get()});
        }
        out.push_back({seg->contig, e, source, false, nullptr});
        // The exact extents of the copy-ratio segments are remembered so that mergeSegments can
        // tell a whole segment from a fragment of one.
        if (keys)
            keys->insert(segmentKey(seg->contig, b, e));
        previous = &seg->contig;
    }
}

} // namespace

void AllelicFraction::writeDebugFiles(const std::vector<double>& values) const
{
    const std::string path = tempfile(debugDir, "segmentation_signal", 0);
    FILE* f = openDebugFile(path);
    for (size_t i = 0; i < sites.size(); ++i)
        std::fprintf(f, "%s\t%u\t%g\n", sites[i].contig.c_str(), sites[i].position, values[i]);
    closeDebugFile(f, path);
}

void AllelicFraction::writeDebugSegments() const
{
    const std::string path = tempfile(debugDir, "segments", 0);
    FILE* f = openDebugFile(path);
    for (const auto& seg : snpSegmentation_->segments())
        if (seg->end > seg->start)
            std::fprintf(f, "%s\t%u\t%u\t%d\n", seg->contig.c_str(), sites[seg->start].position,
                         sites[seg->end - 1].position, seg->numProbes);
    closeDebugFile(f, path);
}

// Builds a fresh Segments over the pseudo-targets from the sites' minor fractions under the
// current meanBias. Values and pseudo-targets run parallel to sites, so segment bounds serve as
// site indexes elsewhere. If a step throws after the reset, snpSegmentation_ stays null.
void AllelicFraction::segmentSites()
{
    if (sites.empty())
        throw RuntimeError("The tumor has no heterozygous sites to segment.");
    std::vector<double> values = siteMinorFractions(meanBias);
    // The logarithm only when every fraction is positive: a site that lost
    // its minor allele (fraction 0) must stay, or every later site index
    // would shift.
    const bool allPositive = std::all_of(values.begin(), values.end(), [](double v) { return v > 0; });
    // Has to come before the values are moved into the segmentation below.
    if (debugLevel)
        writeDebugFiles(values);
    snpSegmentation_.reset();
    auto seg = std::make_unique<Segments>(probesOf(pseudoTargets), nullptr);
    seg->setValues(std::move(values));
    seg->prepare(true, allPositive);
    seg->segment();
    snpSegmentation_ = std::move(seg);
    if (debugLevel)
        writeDebugSegments();
}

// Alternates between segmenting the sites and refitting the model on the segments found, until a
// set of boundaries comes back or maxIterations is reached. The first pass has no segments to fit
// and uses the meanBias already present. With boundary sets A, B, A the third pass is the repeat,
// one more pass follows, and passes_ ends at 4.
void AllelicFraction::segmentSNPs(int32_t maxIterations)
{
    if (maxIterations < 1)
        throw InvalidArgument("The SNP segmentation needs at least one iteration.");
    boundaryHistory_.clear();
    passes_ = 0;
    for (int32_t iteration = 0; iteration < maxIterations; ++iteration) {
        if (iteration > 0) {
            std::vector<SiteRange> ranges;
            for (const auto& seg : snpSegmentation_->segments())
                ranges.push_back({seg->start, seg->end});
            setSegments(std::move(ranges));
            fitModel();
        }
        segmentSites();
        ++passes_;
        std::vector<int32_t> boundaries;
        const SegmentList& list = snpSegmentation_->segments();
        // The end of the last segment is left out, so a single segment gives an empty list, which
        // can also match an earlier empty one.
        for (size_t i = 0; i + 1 < list.size(); ++i)
            boundaries.push_back(list[i]->end);
        // Compared with the whole history and not just the previous pass, so that a cycle between
        // two or more segmentations also ends the loop.
        const bool repeated = std::find(boundaryHistory_.begin(), boundaryHistory_.end(), boundaries) !=
                              boundaryHistory_.end();
        boundaryHistory_.push_back(std::move(boundaries));
        if (repeated) {
            segmentSites();
            ++passes_;
            break;
        }
    }
    if (debugLevel) {
        std::fprintf(stderr, "SNP segmentation result:\n");
        const SegmentList& list = snpSegmentation_->segments();
        for (size_t i = 0; i < list.size(); ++i)
            if (list[i]->end > list[i]->start)
                std::fprintf(stderr, "%zu: %s %u -> %u\n", i, list[i]->contig.c_str(),
                             pseudoTargets[list[i]->start].start, pseudoTargets[list[i]->end - 1].end);
    }
}

// Returns the left and right shares, the larger one marking the neighbour that m resembles more.
// The pair -1, -1 means that one of the three has no sites; it fails the 0.55 test in
// mergeSideScores, which then moves on to the next measure.
std::pair<double, double> AllelicFraction::alleleFractionSimilarity(const MergedSegment& l, const MergedSegment& m,
                                                                    const MergedSegment& r) const
{
    if (l.numSites == 0 || m.numSites == 0 || r.numSites == 0)
        return {-1.0, -1.0};
    const auto collect = [&](const MergedSegment& s, std::vector<double>& x, std::vector<double>& w) {
        for (int32_t i = s.firstSite; i < s.endSite; ++i) {
            x.push_back(altFraction(sites[i].refCount, sites[i].altCount));
            // The weight is the inverse of the cached fraction, so siteFractionCache must already
            // hold an entry for each site of the three segments.
            w.push_back(1.0 / std::max(siteFractionCache[i], kMinSiteFraction));
        }
    };
    std::vector<double> xl, xm, xr, wl, wm, wr;
    collect(l, xl, wl);
    collect(m, xm, wm);
    collect(r, xr, wr);
    // With a single site in one of the segments the distance between distributions says little, so
    // the weights decide instead.
    if (l.numSites < 2 || m.numSites < 2 || r.numSites < 2)
        return shiftShares(wl, wm, wr);
    const double d1 = ksStatistic(xl, xm);
    const double d2 = ksStatistic(xm, xr);
    // Both neighbours look the same as m; the sum of the scaled distances below would be close to
    // zero as a divisor.
    if (std::fabs(d1) < 1e-8 && std::fabs(d2) < 1e-8)
        return {0.5, 0.5};
    if (std::fabs(d1 - d2) > 0.05 && (d1 < 0.95 || d2 < 0.95)) {
        const double nl = l.numSites, nm = m.numSites, nr = r.numSites;
        const double z1 = std::sqrt(nl * nm / (nl + nm)) * d1;
        const double z2 = std::sqrt(nm * nr / (nm + nr)) * d2;
        // The shares are crossed: the distance to the right neighbour feeds the left share. With
        // 10 sites in each segment, d1 = 0.2 and d2 = 0.6 scale to 0.447 and 1.342, which gives
        // 0.75 for the left and 0.25 for the right.
        return {z2 / (z1 + z2), z1 / (z1 + z2)};
    }
    return shiftShares(wl, wm, wr);
}

// Tries allele fractions, then copy ratios, then gaps, and stops at the first measure whose larger
// share exceeds 0.55. Shares of 0.52 and 0.48 are thus passed over, while the gap shares are
// returned whatever they are.
std::pair<double, double> AllelicFraction::mergeSideScores(const MergedSegment& l, const MergedSegment& m,
                                                           const MergedSegment& r) const
{
    std::pair<double, double> s = alleleFractionSimilarity(l, m, r);
    if (std::max(s.first, s.second) > 0.55)
        return s;
    s = copyRatioSimilarity(l, m, r);
    if (std::max(s.first, s.second) > 0.55)
        return s;
    return gapShares(l, m, r);
}

// The random source is drawn from on an exact tie alone, so the outcome of later ties depends on
// the order in which pieces are compared.
bool AllelicFraction::moveLeft(const MergedSegment& l, const MergedSegment& m, const MergedSegment& r) const
{
    const auto [sl, sr] = mergeSideScores(l, m, r);
    if (sl != sr)
        return sl > sr;
    return alleleFractionTieBreaker().nextBoolean();
}

std::vector<MergedSegment> AllelicFraction::mergeSegments(const Segments& copyRatioSegments)
{
    if (!snpSegmentation_)
        throw RuntimeError("The het sites have not been segmented.");
    return mergeSegments(copyRatioSegments, *snpSegmentation_);
}

// Sweeps the sorted breakpoints of both segmentations, cuts the genome into pieces between
// neighbouring points, and afterwards joins fragments without sites to a neighbour.
std::vector<MergedSegment> AllelicFraction::mergeSegments(const Segments& copyRatioSegments,
                                                          const Segments& snpSegments)
{
    std::vector<Breakpoint> points;
    std::set<std::string> keys;
    addBreakpoints(copyRatioSegments, 0, points, &keys);
    addBreakpoints(snpSegments, 1, points, nullptr);
    std::stable_sort(points.begin(), points.end(), breakpointLess);

    std::vector<MergedSegment> pieces;
    // The copy-ratio segment (0) and SNP segment (1) that cover the stretch being looked at; null
    // where there is none.
    const Segment* current[2] = {nullptr, nullptr};
    for (size_t i = 0; i + 1 < points.size(); ++i) {
        const Breakpoint& p = points[i];
        const Breakpoint& q = points[i + 1];
        if (q.contig != p.contig) {
            current[0] = current[1] = nullptr;
            continue;
        }
        current[p.source] = p.segment;
        // Two edges at one position enclose nothing, so just the state is updated. Without this a
        // zero-length piece would be built.
        if (q.position == p.position) {
            current[q.source] = q.segment;
            continue;
        }
        if (!current[0] && !current[1])
            continue;
        MergedSegment piece(p.contig, p.position, q.position, current[0], current[1]);
        if (piece.numTargets == 0 && piece.numSites == 0)
            continue;
        if (!current[0] || current[1]) {
            pieces.push_back(std::move(piece));
            continue;
        }
        // Inside a copy-ratio segment, outside every SNP segment.
        if (p.source == 0 && q.source == 1 && i + 2 < points.size() && points[i + 2].contig == q.contig &&
            points[i + 2].position != q.position) {
            // Covers the lead-in before an SNP segment. For a copy-ratio segment 100-500 and an
            // SNP segment 200-400, the piece 100-200 is joined to 200-400 at once. The breakpoint
            // at 200 is then skipped, which is why current[1] is set by hand.
            const MergedSegment next(q.contig, q.position, points[i + 2].position, current[0], q.segment);
            pieces.push_back(joinSegments(piece, next));
            current[1] = q.segment;
            ++i;
        } else if (p.source == 1 && q.source == 0 && !q.isStart && !pieces.empty() &&
                   pieces.back().contig == piece.contig) {
            // The tail after the last SNP segment goes to the piece before it: in the same example
            // 400-500 extends 100-400 to 100-500.
            pieces.back() = joinSegments(pieces.back(), piece);
        } else {
            pieces.push_back(std::move(piece));
        }
    }
    if (debugLevel)
        printMergedSegments("Merged segments:", pieces);

    for (size_t i = 1; i + 1 < pieces.size();) {
        const MergedSegment& l = pieces[i - 1];
        const MergedSegment& m = pieces[i];
        const MergedSegment& r = pieces[i + 1];
        // Candidates are inner pieces without sites whose two neighbours lie on the same contig. A
        // piece that is a complete copy-ratio segment is kept, since its edges were found from the
        // copy ratios themselves.
        if (l.contig != m.contig || r.contig != m.contig || m.numSites != 0 ||
            keys.count(segmentKey(m.contig, m.start, m.end))) {
            ++i;
            continue;
        }
        if (moveLeft(l, m, r)) {
            pieces[i - 1] = joinSegments(l, m);
            pieces.erase(pieces.begin() + std::ptrdiff_t(i));
            // Steps back because the widened left piece may itself be a candidate now, but never
            // to 0, which has no left neighbour.
            i = std::max<size_t>(1, i - 1);
        } else {
            pieces[i + 1] = joinSegments(m, r);
            pieces.erase(pieces.begin() + std::ptrdiff_t(i));
        }
    }
    if (debugLevel)
        printMergedSegments("Merged segments after removing spurious middles:", pieces);
    return pieces;
}

// Joins pieces with fewer than minWidth targets to a neighbour on the same contig. After a join to
// the right i stays put, so the widened piece is measured again before the loop moves on.
std::vector<MergedSegment> AllelicFraction::mergeSmallSegments(std::vector<MergedSegment> pieces, int32_t minWidth)
{
    size_t i = 0;
    while (i < pieces.size()) {
        const MergedSegment& p = pieces[i];
        if (p.numTargets >= minWidth) {
            ++i;
            continue;
        }
        const bool hasLeft = i > 0 && pieces[i - 1].contig == p.contig;
        const bool hasRight = i + 1 < pieces.size() && pieces[i + 1].contig == p.contig;
        // The first piece of a contig has no choice of side and goes right without scoring; a
        // contig's sole piece stays as it is, however short.
        if (!hasLeft) {
            if (hasRight) {
                pieces[i + 1] = joinSegments(p, pieces[i + 1]);
                pieces.erase(pieces.begin() + std::ptrdiff_t(i));
            } else {
                ++i;
            }
            continue;
        }
        if (i + 1 == pieces.size()) {
            pieces[i - 1] = joinSegments(pieces[i - 1], p);
            pieces.pop_back();
            break;
        }
        if (!hasRight) {
            ++i;
            continue;
        }
        if (moveLeft(pieces[i - 1], p, pieces[i + 1])) {
            pieces[i - 1] = joinSegments(pieces[i - 1], p);
            pieces.erase(pieces.begin() + std::ptrdiff_t(i));
            --i;
        } else {
            pieces[i + 1] = joinSegments(p, pieces[i + 1]);
            pieces.erase(pieces.begin() + std::ptrdiff_t(i));
        }
    }
    if (debugLevel)
        printMergedSegments("After merging small segments:", pieces);
    return pieces;
}
