/*
 * Builds and compares the pieces of a joint copy-ratio and SNP segmentation. A piece holds genome
 * bounds plus index ranges into the probes of the two Segments objects it came from; it does not
 * own them, so they must outlive it. Pieces are cut from source segments, joined with a neighbour
 * and then fitted to the probes they hold. The remaining functions score a middle piece against
 * its left and right neighbours, as a pair of shares where the larger one marks the closer side.
 */
#include "algo/cnv/MergedSegment.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "algo/cnv/Segments.h"
#include "algo/cnv/cnv_stats.h"
#include "base/Exception.h"

// Both scans walk forward from the source segment's first probe and stop at the first one past the
// end, so they rely on probes sorted by position within the segment. The bounds must satisfy a <=
// b, as the length is unsigned.
MergedSegment::MergedSegment(std::string contigName, uint32_t a, uint32_t b, const Segment* copyRatio,
                             const Segment* snp)
    : contig(std::move(contigName)), start(a), end(b), length(b - a)
{
    if (copyRatio) {
        copyRatioSource = copyRatio->parent;
        const std::vector<Probe>& probes = copyRatio->parent->probes();
        // A target belongs to the joint segment its start lies in, so that
        // one across a boundary counts once; a site to each segment it
        // overlaps.
        int32_t i = copyRatio->start;
        // With bounds [100, 200), a target at [90, 110) is skipped and belongs to the piece
        // before, while one at [190, 210) is taken although it runs past the end.
        while (i < copyRatio->end && probes[i].start < start)
            ++i;
        int32_t j = i;
        while (j < copyRatio->end && probes[j].start < end)
            ++j;
        if (j > i) {
            firstTarget = i;
            endTarget = j;
            numTargets = j - i;
        }
    }
    if (snp) {
        alleleFractionSource = snp->parent;
        const std::vector<Probe>& probes = snp->parent->probes();
        int32_t i = snp->start;
        // Half-open ranges: a site whose end equals the start of the piece does not touch it. The
        // loop then takes sites until one starts at or after the end.
        while (i < snp->end && probes[i].end <= start)
            ++i;
        int32_t j = i;
        while (j < snp->end && probes[j].start < end)
            ++j;
        if (j > i) {
            firstSite = i;
            endSite = j;
            numSites = j - i;
        }
    }
}

// The left piece must come before the right one, since the bounds and index ranges are taken from
// the outer ends without comparing them.
MergedSegment joinSegments(const MergedSegment& left, const MergedSegment& right)
{
    if (left.contig != right.contig)
        throw RuntimeError("Cannot merge two segements on two contigs.");
    MergedSegment out;
    out.contig = left.contig;
    out.start = left.start;
    out.end = right.end;
    out.length = out.end - out.start;
    // The joined index range is read against this one source, so both pieces are expected to come
    // from the same Segments objects.
    out.copyRatioSource = left.copyRatioSource ? left.copyRatioSource : right.copyRatioSource;
    out.alleleFractionSource = left.alleleFractionSource ? left.alleleFractionSource : right.alleleFractionSource;
    // An empty side is left out, because its -1 indices would spoil the range. Otherwise the
    // result spans both: 3 to 5 joined with 5 to 9 gives 3 to 9 and a count of 6. If both are
    // empty, the right side's 0, -1, -1 is copied.
    const auto range = [](int32_t n1, int32_t f1, int32_t e1, int32_t n2, int32_t f2, int32_t e2, int32_t& n,
                          int32_t& f, int32_t& e) {
        if (n1 == 0) {
            n = n2, f = f2, e = e2;
        } else if (n2 == 0) {
            n = n1, f = f1, e = e1;
        } else {
            f = f1, e = e2, n = e2 - f1;
        }
    };
    range(left.numTargets, left.firstTarget, left.endTarget, right.numTargets, right.firstTarget, right.endTarget,
          out.numTargets, out.firstTarget, out.endTarget);
    range(left.numSites, left.firstSite, left.endSite, right.numSites, right.firstSite, right.endSite, out.numSites,
          out.firstSite, out.endSite);
    return out;
}

// Targets at [120, 180) and [190, 230) turn a piece [100, 200) into [120, 230); a site at [110,
// 111) then widens it to [110, 230). With sites alone, they set both bounds. With neither, the
// bounds stay as they are.
void fitSegmentBounds(MergedSegment& s)
{
    if (s.numTargets > 0) {
        const std::vector<Probe>& targets = s.copyRatioSource->probes();
        s.start = targets[s.firstTarget].start;
        s.end = targets[s.endTarget - 1].end;
    }
    if (s.numSites > 0) {
        const std::vector<Probe>& sites = s.alleleFractionSource->probes();
        const uint32_t first = sites[s.firstSite].start;
        const uint32_t last = sites[s.endSite - 1].end;
        if (s.numTargets == 0) {
            s.start = first;
            s.end = last;
        } else {
            s.start = std::min(s.start, first);
            s.end = std::max(s.end, last);
        }
    }
    s.length = s.end - s.start;
}

std::string segmentKey(const std::string& contig, uint32_t start, uint32_t end)
{
    return contig + ":" + std::to_string(start) + ":" + std::to_string(end);
}

namespace {

// Takes every pair, so time and memory grow with the product of the two sizes. That product is
// handed on as an int32_t and has to fit in one.
double medianOfDifferences(const std::vector<double>& a, const std::vector<double>& b)
{
    std::vector<double> d;
    d.reserve(a.size() * b.size());
    for (double x : a)
        for (double y : b)
            d.push_back(x - y);
    if (d.empty())
        throw RuntimeError("No values to compare neighbouring segments.");
    return median(d.data(), int32_t(d.size()), true);
}

// Share of the values of sorted s below or at v; equal values resolve to the
// index the search hits first.
double edf(const std::vector<double>& s, double v)
{
    // When the value is absent, lo ends as the number of smaller elements: for {1, 2, 2, 3} and
    // 2.5 it ends at 3, giving 0.75.
    const int64_t n = int64_t(s.size());
    int64_t lo = 0, hi = n - 1;
    while (lo <= hi) {
        const int64_t mid = (lo + hi) / 2;
        if (v > s[mid]) {
            lo = mid + 1;
        } else if (s[mid] > v) {
            hi = mid - 1;
        } else {
            // Neither value is greater here, so the bit patterns decide. They differ for -0.0 and
            // 0.0, and as signed integers -0.0 sorts first.
            int64_t bitsMid, bitsV;
            std::memcpy(&bitsMid, &s[mid], sizeof bitsMid);
            std::memcpy(&bitsV, &v, sizeof bitsV);
            if (bitsMid == bitsV)
                return double(mid + 1) / double(n);
            if (bitsMid < bitsV)
                lo = mid + 1;
            else
                hi = mid - 1;
        }
    }
    return double(lo) / double(n);
}

} // namespace

// The smaller the shift towards a neighbour, the larger that neighbour's share. Medians of 0.1 on
// the left and 0.3 on the right give shares of 0.75 and 0.25.
std::pair<double, double> shiftShares(const std::vector<double>& a, const std::vector<double>& b,
                                      const std::vector<double>& c)
{
    const double d1 = medianOfDifferences(a, b);
    const double d2 = medianOfDifferences(b, c);
    if (d1 == 0 && d2 == 0)
        return {0.5, 0.5};
    // Opposite signs mean the middle lies above or below both neighbours, so the nearer one takes
    // everything; a tie goes right. Past this point the signs agree or one median is zero, so the
    // sum below cannot be zero.
    if (d1 * d2 < 0)
        return std::fabs(d2) > std::fabs(d1) ? std::make_pair(1.0, 0.0) : std::make_pair(0.0, 1.0);
    return {std::fabs(d2 / (d1 + d2)), std::fabs(d1 / (d1 + d2))};
}

// The samples are taken by value because sorting must not disturb the caller's order. For {1, 2}
// and {3, 4} the gap is largest at 2, where the shares are 1 and 0, so the result is 1.
double ksStatistic(std::vector<double> a, std::vector<double> b)
{
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    const double nA = double(a.size()), nB = double(b.size());
    double d = 0;
    for (size_t i = 0; i < a.size(); ++i)
        d = std::max(d, std::fabs(double(i + 1) / nA - edf(b, a[i])));
    for (size_t j = 0; j < b.size(); ++j)
        d = std::max(d, std::fabs(edf(a, b[j]) - double(j + 1) / nB));
    return d;
}

double altFraction(int32_t refCount, int32_t altCount)
{
    // Summed in 64 bits so that two large counts cannot overflow. 30 reference and 10 alternative
    // reads give 0.25.
    const int64_t total = int64_t(refCount) + altCount;
    if (total == 0)
        throw RuntimeError("Failed to estimate Alt allele fraction.");
    return double(altCount) / double(total);
}

std::pair<double, double> copyRatioSimilarity(const MergedSegment& l, const MergedSegment& m, const MergedSegment& r)
{
    // Real shares lie between 0 and 1, so -1 cannot be mistaken for one; callers must test for it
    // before using the pair.
    if (l.numTargets == 0 || m.numTargets == 0 || r.numTargets == 0)
        return {-1.0, -1.0};
    // The values run parallel to the probes, so the target index range selects them directly.
    const auto values = [](const MergedSegment& s) {
        const std::vector<double>& v = s.copyRatioSource->values();
        return std::vector<double>(v.begin() + s.firstTarget, v.begin() + s.endTarget);
    };
    return shiftShares(values(l), values(m), values(r));
}

std::pair<double, double> gapShares(const MergedSegment& l, const MergedSegment& m, const MergedSegment& r)
{
    // Signed: overlapping neighbours would wrap round in unsigned arithmetic
    // and pick the far side.
    const double gl = double(std::max<int64_t>(0, int64_t(m.start) + 1 - int64_t(l.end)));
    // With the left piece ending at 100, the middle at [109, 200) and the right starting at 229,
    // the gaps are 10 and 30 and the shares 0.75 and 0.25. Pieces that touch have a gap of 1; only
    // overlapping ones reach 0.
    const double gr = double(std::max<int64_t>(0, int64_t(r.start) + 1 - int64_t(m.end)));
    if (gl + gr == 0)
        return {0.5, 0.5};
    return {gr / (gl + gr), gl / (gl + gr)};
}

// Goes to standard error, with the starts printed 0-based as they are stored.
void printMergedSegments(const char* title, const std::vector<MergedSegment>& pieces)
{
    std::fprintf(stderr, "%s\n", title);
    for (size_t i = 0; i < pieces.size(); ++i)
        std::fprintf(stderr, "%zu: %s %u -> %u\n", i + 1, pieces[i].contig.c_str(), pieces[i].start, pieces[i].end);
}
