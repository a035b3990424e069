/*
 * Splits probe values, contig by contig, into segments of similar level, calls each one loss,
 * neutral or gain, and writes or reads the result as a table. The usual order is setParameters,
 * prepare, segment, callSegments, writeSegments; readSegments rebuilds the segments from a table
 * instead. Segments store half-open index ranges into probes_ and values_ and point back to their
 * parent, which must outlive them. prepare fills contigRuns_ and trimmedSD_, which segment and the
 * undo steps read. sourceValues_ keeps the values as given, apart from dropped probes, while
 * values_ is transformed and smoothed.
 */
#include "algo/cnv/Segments.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <algorithm>
#include <map>
#include <set>

#include <boost/math/distributions/normal.hpp>

#include "algo/cnv/ChangePoints.h"
#include "algo/cnv/MergedSegment.h"
#include "algo/cnv/PanelOfNormals.h"
#include "algo/cnv/ReadCountTable.h"
#include "algo/cnv/StoppingBoundaries.h"
#include "algo/cnv/cnv_stats.h"
#include "algo/cnv/cnv_text.h"
#include "base/Assert.h"
#include "base/Exception.h"
#include "base/Logger.h"
#include "base/MTRandom.h"
#include "base/coop.h"
#include "base/errmsg.h"
#include "base/string_parse.h"
#include "base/text.h"

// Each probe borrows the contig string of its target, so targets must outlive the probes and must
// not be changed or reallocated meanwhile.
std::vector<Probe> probesOf(const std::vector<Target>& targets)
{
    std::vector<Probe> out;
    out.reserve(targets.size());
    for (const auto& t : targets)
        out.push_back({t.contig.c_str(), t.start, t.end});
    return out;
}

// ---------------------------------------------------------------- Segment

Segment::Segment(Segments* p) : parent(p), params(p->params()) {}

// a and b index the parent's values, not positions inside other, and the values are copied afresh
// from the parent; nothing checks that the range fits.
Segment::Segment(const Segment& other, int32_t a, int32_t b)
    : contig(other.contig), parent(other.parent), start(a), end(b), numProbes(b - a), tss(-1),
      values(other.parent->values().begin() + a, other.parent->values().begin() + b), params(other.params)
{
}

// A non-empty buffer is taken as the values without comparing its size to b - a. Otherwise the
// range is copied from the parent if it fits; if not, values stays empty and valueAt throws.
Segment::Segment(std::string c, int32_t a, int32_t b, Segments* p, std::vector<double> buffer)
    : contig(std::move(c)), parent(p), start(a), end(b), numProbes(b - a), params(p->params())
{
    if (!buffer.empty())
        values = std::move(buffer);
    else if (a >= 0 && b > a && size_t(b) <= p->values().size())
        values.assign(p->values().begin() + a, p->values().begin() + b);
}

// index counts along the parent's values; the result pairs the offset inside the segment with the
// value. In a segment starting at 100, index 103 returns offset 3.
std::pair<int32_t, double> Segment::valueAt(int32_t index) const
{
    if (index < start || index >= end)
        throw InvalidArgument("Subsegment signal index should be between start and end points.");
    if (values.empty())
        throw InvalidArgument("No valid signal is available.");
    return {index - start, values[size_t(index - start)]};
}

// Shrinking from the right keeps the segment's own values, which may have come from a buffer; any
// other change copies from the parent again. The test needs the old start and end, so these are
// updated last.
void Segment::setRange(int32_t a, int32_t b)
{
    if (a == start && b <= end)
        values.resize(size_t(b - a)); // a shrinking range keeps its leading values
    else
        values.assign(parent->values().begin() + a, parent->values().begin() + b);
    start = a;
    end = b;
    numProbes = b - a;
}

// ---------------------------------------------------------------- Segments

Segments::Segments(std::vector<Probe> probes, const double* values)
    : numProbes_(int32_t(probes.size())), probes_(std::move(probes)), sourceValues_(values)
{
    // values must hold one entry per probe. Without it values_ stays empty until setValues is
    // called. sourceValues_ keeps the caller's pointer, so that array must stay alive as long as
    // it is read.
    if (values)
        values_.assign(values, values + numProbes_);
}

Segments::~Segments() = default;

void Segments::setPool(thread_coop* pool)
{
    // One thread gains nothing from tasks and pays for them.
    pool_ = pool && pool->numThreads() > 1 ? pool : nullptr;
}

// Call this before prepare, which already uses trim, nperm, alpha and eta. undoSD is cut to a
// whole number, so 2.5 acts as 2.
void Segments::setParameters(int32_t minWidth, int32_t nperm, int32_t kmax, int32_t nmin,
                             const std::string& undoSplits, double alpha, double eta, double trim, double undoPrune,
                             double undoSD)
{
    params_.minWidth = minWidth;
    params_.nperm = nperm;
    params_.kmax = kmax;
    params_.nmin = nmin;
    undoSplits_ = undoSplits;
    params_.alpha = alpha;
    params_.eta = eta;
    params_.trim = trim;
    params_.undoPrune = undoPrune;
    params_.undoSD = int32_t(undoSD);
}

// Only values_ is replaced: when the constructor received an array, callSegments goes on reading
// that one.
void Segments::setValues(std::vector<double> values)
{
    VASSERT_TEXT(values.size() == probes_.size(), "one value per probe");
    values_ = std::move(values);
}

// ---------------------------------------------------------------- calls

void Segments::callSegments(double neutralCutoff, double outlierMultiple)
{
    const double* source = sourceValues_ ? sourceValues_ : values_.data();
    // Neutral: close to log2 0 on either side; a deep loss is not neutral.
    std::vector<double> sample;
    // mean is a ratio, so its log2 is compared: a cutoff of 0.2 accepts means from about 0.87 to
    // 1.15. Segments with a negative start have no range to read and are passed over.
    for (const auto& s : segments_)
        if (std::fabs(std::log2(s->mean)) < neutralCutoff && s->start >= 0)
            sample.insert(sample.end(), source + s->start, source + s->end);
    if (sample.size() < 2) {
        Logger("CNV").log(Logger::WARN, "Fewer than two values in neutral segments: the call threshold comes "
                                        "from all values");
        // A single neutral value may already be in sample; the loop below gathers every segment
        // again and would count it twice.
        sample.clear();
        for (const auto& s : segments_)
            if (s->start >= 0)
                sample.insert(sample.end(), source + s->start, source + s->end);
    }
    const auto n = int32_t(sample.size());
    double m = 0;
    for (double v : sample)
        m += v;
    m /= n;
    const double sd = standardDeviation(sample.data(), n);
    // One pass drops the values at least outlierMultiple standard deviations from the mean, and
    // the spread of the rest becomes the call threshold t, so a few extreme probes do not widen
    // it.
    std::vector<double> kept;
    for (double v : sample)
        if (std::fabs(v - m) < outlierMultiple * sd)
            kept.push_back(v);
    const double t = standardDeviation(kept.data(), int32_t(kept.size()));
    if (cnvDebugLevel == 2)
        fprintf(stderr, "Neutral count %d with mean %g and variance %g.\n", n, m, sd);
    if (cnvDebugLevel)
        fprintf(stderr, "Filtering threshold to call variant: %g.\n", t);
    // The threshold applies on the log2 scale. With t = 0.25 a mean of 0.8 (log2 -0.32) is called
    // -1, and a mean of 1.1 (log2 0.14) is called 0; a value exactly at the threshold is neutral.
    for (auto& s : segments_) {
        const double l = std::log2(s->mean);
        s->call = l < -t ? -1 : l > t ? 1 : 0;
    }
}

// ---------------------------------------------------------------- table

void Segments::writeSegments(const std::string& path, const std::string& sampleName,
                             const std::vector<std::string>& contigOrder) const
{
    CnvTextFile out(path);
    FILE* f = out.get();
    fputs("Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n", f);
    // Maps each contig to the first segment of its run, so that the loop below can print contigs
    // in the order of contigOrder; a contig missing from that list is not written.
    std::map<std::string, size_t> firstOf;
    for (size_t i = 0; i < segments_.size(); ++i)
        if (i == 0 || segments_[i]->contig != segments_[i - 1]->contig)
            firstOf.emplace(segments_[i]->contig, i);
    for (const auto& name : contigOrder) {
        auto it = firstOf.find(name);
        if (it == firstOf.end())
            continue;
        for (size_t i = it->second; i < segments_.size() && segments_[i]->contig == name; ++i) {
            const Segment& s = *segments_[i];
            // The locus runs from the first probe's start, turned 1-based, to the last probe's
            // end: probes [100, 200) and [300, 400) are printed as 101 and 400. The segment must
            // therefore hold at least one probe and have a start of 0 or more.
            const Probe& first = probes_[size_t(s.start)];
            const Probe& last = probes_[size_t(s.end - 1)];
            fprintf(f, "%s\t%s\t%d\t%d\t%d\t%f\t%s\n", sampleName.c_str(), first.contig, int(first.start + 1),
                    int(last.end), s.numProbes, s.mean, s.call > 0 ? "+" : s.call < 0 ? "-" : "0");
        }
    }
    out.close();
}

std::unique_ptr<Segments> Segments::readSegments(const std::string& sampleName, const std::string& path,
                                                 std::vector<Probe> probes, const double* values)
{
    std::ifstream in(path);
    if (!in)
        throw InvalidArgument("Failed to open file segment file.");
    auto seg = std::make_unique<Segments>(std::move(probes), values);
    const auto illFormed = [] { return RuntimeError("CNV result file  is ill-formed."); };
    // cum counts the probes used up by the lines read so far. Each line takes the next k probes,
    // so probes must come in the order of the table's rows.
    int64_t cum = 0;
    std::string line;
    while (std::getline(in, line)) {
        if ((!line.empty() && line[0] == '#') || line.compare(0, 6, "Sample") == 0)
            continue;
        const auto fields = splitString(trimWhitespace(line), '\t');
        if (fields.size() != 7)
            throw illFormed();
        if (fields[0] != sampleName)
            throw RuntimeError("Sample name of the CNV result file does not match.");
        uint32_t start = 0;
        uint32_t end = 0;
        int64_t k = 0;
        double mean = 0;
        // k is at least 1 and cum + k at most the probe count, which keeps both probe lookups
        // below in range; this check has to come before them.
        if (!parseCoordinate(fields[2], start) || !parseCoordinate(fields[3], end) ||
            parse_integer(fields[4].c_str(), 10, 1, INT32_MAX, k) != 0 || parse_double(fields[5].c_str(), mean) != 0 ||
            cum + k > seg->numProbes_)
            throw illFormed();
        const Probe& first = seg->probes_[size_t(cum)];
        const Probe& last = seg->probes_[size_t(cum + k - 1)];
        if (fields[1] != first.contig || first.start != start - 1 || last.end != end)
            throw RuntimeError("Interval list contig/start/end locus does not match those in the CNV result file.");
        // The back pointer stays valid after the return, because the unique_ptr hands over
        // ownership without moving the object.
        auto s = std::make_unique<Segment>(fields[1], int32_t(cum), int32_t(cum + k), seg.get());
        // The mean is rounded to single precision, and a call other than "+" or "-" becomes
        // neutral.
        s->mean = double(float(mean));
        s->call = fields[6] == "+" ? 1 : fields[6] == "-" ? -1 : 0;
        seg->segments_.push_back(std::move(s));
        cum += k;
    }
    if (in.bad())
        throw RuntimeError(ERRMSG_FORMAT("%s: Failed to read file %s: %s\n", "CNV", path.c_str(), strerror(errno)));
    // The table covers every target of the list: a file cut after a line
    // would silently leave the last targets out of the segmentation.
    if (cum != seg->numProbes_)
        throw RuntimeError(ERRMSG_FORMAT("%s: CNV result file %s covers %lld of %lld targets\n", "CNV", path.c_str(),
                                         static_cast<long long>(cum), static_cast<long long>(seg->numProbes_)));
    return seg;
}

// Destroys the current segments, so pointers to them become invalid. Each new one copies its range
// from values_ when that range fits.
void Segments::setSegments(const std::vector<MergedSegment>& pieces)
{
    segments_.clear();
    for (const MergedSegment& piece : pieces)
        segments_.push_back(std::make_unique<Segment>(piece.contig, piece.firstSite, piece.endSite, this));
}

void Segments::mergeNeutral()
{
    size_t i = 0;
    while (i + 1 < segments_.size()) {
        // After a merge i stays put, so the grown segment is compared with its next neighbour and
        // a run of three neutral segments ends as one. The joined segment keeps the mean of its
        // first piece.
        Segment& a = *segments_[i];
        Segment& b = *segments_[i + 1];
        if (a.contig == b.contig && a.call == 0 && b.call == 0) {
            a.values.insert(a.values.end(), b.values.begin(), b.values.end());
            a.end = b.end;
            a.numProbes += b.numProbes;
            segments_.erase(segments_.begin() + std::ptrdiff_t(i) + 1);
        } else {
            ++i;
        }
    }
}

// ---------------------------------------------------------------- preparation

double trimmedStandardDeviation(const std::vector<double>& values, double trim)
{
    // Estimates the noise from differences between neighbouring values instead of from the values
    // themselves: a level change adds one large difference, which the trimming tends to remove, so
    // real segments hardly inflate the result.
    double q;
    // A trim of 0 asks for the quantile at 1, which is infinite; boost reports that by an
    // exception, passed on here as InvalidArgument.
    try {
        q = boost::math::quantile(boost::math::normal_distribution<double>(), 1 - trim);
    } catch (const std::exception& e) {
        throw InvalidArgument(e.what());
    }
    // Variance of the standard normal truncated to [-q, q], by the midpoint
    // rule; its inverse corrects the trimmed sum.
    constexpr int32_t kSteps = 10000;
    const double step = 2 * q / kSteps;
    double area = 0;
    for (int32_t k = 0; k < kSteps; ++k) {
        const double x = -q + (2 * k + 1) * q / kSteps;
        area += x * x * boost::math::pdf(boost::math::normal_distribution<double>(), x) / (1 - 2 * trim) * step;
    }
    // For trim 0.025, q is about 1.96 and the truncated variance about 0.76, so the trimmed sum is
    // scaled up by about 1.32.
    const double factor = 1 / area;
    const size_t n = values.size();
    if (n < 2)
        return 0;
    std::vector<double> d(n - 1);
    for (size_t i = 0; i + 1 < n; ++i)
        d[i] = std::fabs(values[i + 1] - values[i]);
    std::sort(d.begin(), d.end());
    // The differences are absolute and sorted, so cutting both tails of the normal means dropping
    // the largest ones: 101 values give 100 differences, of which trim 0.025 keeps 95.
    const long keep = std::lround((1 - 2 * trim) * double(n - 1));
    if (keep < 1)
        return 0;
    double sum = 0;
    for (long i = 0; i < keep; ++i)
        sum += d[size_t(i)] * d[size_t(i)];
    // The difference of two independent values has twice the variance of one, hence the 2 in the
    // divisor.
    return std::sqrt(factor * sum / (2.0 * double(keep)));
}

// Meant to run once per object, before segment: contigRuns_ is appended to and never reset. The
// steps depend on each other: probes are dropped before the runs are counted, smoothing needs the
// runs, and the noise is measured on the smoothed values.
void Segments::prepare(bool smooth, bool logTransform)
{
    if (logTransform) {
        // A NaN fails the test as well, so its probe is dropped below. An empty values_ passes it
        // and is caught by the size check further down.
        const bool allPositive = std::all_of(values_.begin(), values_.end(), [](double v) { return v > 0; });
        if (allPositive) {
            for (double& v : values_)
                v = std::log2(v);
        } else {
            // Drop the probes without a positive value; the source values
            // are narrowed alike so that they stay one per probe.
            std::vector<Probe> probes;
            std::vector<double> values;
            std::vector<double> source;
            for (size_t i = 0; i < probes_.size(); ++i) {
                if (!(values_[i] > 0))
                    continue;
                probes.push_back(probes_[i]);
                values.push_back(std::log2(values_[i]));
                if (sourceValues_)
                    source.push_back(sourceValues_[i]);
            }
            probes_ = std::move(probes);
            values_ = std::move(values);
            if (sourceValues_) {
                keptSource_ = std::move(source);
                // From here on the object reads its own narrowed copy instead of the caller's
                // array, so segment indexes fit values_, probes_ and the source alike.
                sourceValues_ = keptSource_.data();
            }
            numProbes_ = int32_t(probes_.size());
        }
    }
    if (probes_.empty())
        throw InvalidArgument("No probe values to segment.");
    if (values_.size() != probes_.size())
        throw InvalidArgument("The probe values to segment are missing.");

    // Runs are stored only as a name and a length, and offsets come from adding up the lengths.
    // The order chr1, chr2, chr1 is therefore refused.
    std::set<std::string> seen;
    for (const Probe& p : probes_) {
        if (!contigRuns_.empty() && contigRuns_.back().name == p.contig) {
            ++contigRuns_.back().numProbes;
            continue;
        }
        if (!seen.insert(p.contig).second)
            throw InvalidArgument(std::string("Probes of contig ") + p.contig + " are not consecutive.");
        contigRuns_.push_back({p.contig, 1});
    }
    if (smooth)
        smoothOutliers();
    trimmedSD_ = trimmedStandardDeviation(values_, params_.trim);
    boundaries_ = &stoppingBoundaries(params_.nperm, params_.alpha, params_.eta);
}

// Pulls in single outliers: a value more than oSD away from all neighbours within k positions on
// its contig, and above or below all of them, moves to sSD from the window's median. Replacements
// go to a copy, so one change does not affect the test of the next value.
void Segments::smoothOutliers()
{
    const double s = trimmedStandardDeviation(values_, 0.025);
    const double oSD = outlierSDScale_ * s;
    const double sSD = smoothSDScale_ * s;
    const int32_t k = smoothRegion_;
    const std::vector<double>& v = values_;
    std::vector<double> out(v);
    std::vector<double> window;
    int32_t lo = 0;
    for (const ContigRun& run : contigRuns_) {
        const int32_t hi = lo + run.numProbes;
        for (int32_t j = lo; j < hi; ++j) {
            const int32_t a = std::max(lo, j - k);
            const int32_t b = std::min(hi - 1, j + k);
            const double vj = v[size_t(j)];
            bool near = false;
            // up stays positive only if vj exceeds all neighbours, down only if it is below them
            // all. With oSD 1 and the window 0.1, 0, 3, 0.1, -0.1, the 3 has up = 2.9 and down =
            // -3.1 and becomes the median 0.1 plus sSD.
            double up = 100 * oSD;
            double down = 100 * oSD;
            // Stopping at the first close neighbour leaves up and down incomplete, which does no
            // harm because the value is then left as it is.
            for (int32_t p = a; p <= b && !near; ++p) {
                if (p == j)
                    continue;
                const double vp = v[size_t(p)];
                near = std::fabs(vj - vp) <= oSD;
                up = std::min(up, vj - vp);
                down = std::min(down, vp - vj);
            }
            if (near || (up <= 0 && down <= 0))
                continue;
            window.assign(v.begin() + a, v.begin() + b + 1);
            const double m = median(window.data(), int32_t(window.size()), true);
            if (up > 0)
                out[size_t(j)] = m + sSD;
            if (down > 0)
                out[size_t(j)] = m - sSD;
        }
        lo = hi;
    }
    values_ = std::move(out);
}

// ---------------------------------------------------------------- segmentation

void Segments::segment()
{
    // Contigs are searched in name order, which fixes the random numbers each
    // one draws; the result keeps the probes' contig order.
    std::vector<std::pair<std::string, int32_t>> byName; // name, first probe
    int32_t offset = 0;
    for (const ContigRun& run : contigRuns_) {
        byName.emplace_back(run.name, offset);
        offset += run.numProbes;
    }
    // Names are ordered as strings, so chr10 is searched before chr2. Sorting indexes instead of
    // the runs lets each result go back to its run's place in perRun.
    std::vector<size_t> order(byName.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return byName[a].first < byName[b].first; });

    // The generator is shared, so it is reseeded to make the result independent of numbers drawn
    // earlier.
    segmentationRandom().seed(-1);
    std::vector<SegmentList> perRun(contigRuns_.size());
    for (size_t r : order) {
        const ContigRun& run = contigRuns_[r];
        const int32_t first = byName[r].second;
        if (cnvDebugLevel)
            fprintf(stderr, "Perform segmentation on contig %s.\n", run.name.c_str());
        SegmentList list =
            findChangePoints(std::make_unique<Segment>(run.name, first, first + run.numProbes, this));
        // Any other value of undoSplits_ keeps all change points that were found.
        if (undoSplits_ == "prune")
            pruneSplits(list);
        else if (undoSplits_ == "sdundo")
            undoSplitsSD(list);
        if (cnvDebugLevel)
            fprintf(stderr, "Contig %s: number of segments: %lu.\n", run.name.c_str(), (unsigned long)list.size());
        perRun[r] = std::move(list);
    }
    for (auto& list : perRun)
        for (auto& s : list)
            segments_.push_back(std::move(s));
    // Averages the log2 values and turns the result back into a ratio, which is a geometric mean:
    // log2 values 0 and 1 give 2^0.5, about 1.41. The sums come from values_, so ranges changed by
    // the undo steps are covered.
    for (auto& s : segments_) {
        double sum = 0;
        for (int32_t i = s->start; i < s->end; ++i)
            sum += values_[size_t(i)];
        s->mean = std::exp2(sum / s->numProbes);
    }
    if (cnvDebugLevel)
        fprintf(stderr, "Total number of segments: %lu.\n", (unsigned long)segments_.size());
}

// ---------------------------------------------------------------- undo

void Segments::pruneSplits(SegmentList& list) const
{
    const size_t m = list.size();
    if (m < 2)
        return;
    // A segment explains sum * sum / count of the total sum of squares, and the remainder is the
    // residual. For 0, 2, 4, 6 cut in the middle, ssq is 56 and e0 is 2 + 50 = 52, so r0 = 4;
    // without the cut the residual is 56 - 36 = 20.
    double ssq = 0;
    for (int32_t i = list.front()->start; i < list.back()->end; ++i)
        ssq += values_[size_t(i)] * values_[size_t(i)];
    double e0 = 0;
    for (auto& s : list) {
        s->sum = 0;
        for (int32_t i = s->start; i < s->end; ++i)
            s->sum += values_[size_t(i)];
        e0 += s->sum * s->sum / s->numProbes;
    }
    const double r0 = ssq - e0;
    // Merge the longest run of change points whose removal keeps the
    // residual sum of squares within the tolerance.
    long c = -1;
    size_t eBest = 0;
    // e is the number of neighbouring change points removed at once. For each e every start k is
    // tried, pooling segments k to k + e and leaving the others alone, so the work grows with the
    // cube of the segment count.
    for (size_t e = 1; e < m; ++e) {
        double bestR = 0;
        long bestK = -1;
        for (size_t k = 0; k + e < m; ++k) {
            double pooledSum = 0;
            double pooledCount = 0;
            double explained = 0;
            for (size_t i = 0; i < m; ++i) {
                if (i >= k && i <= k + e) {
                    pooledSum += list[i]->sum;
                    pooledCount += list[i]->numProbes;
                } else {
                    explained += list[i]->sum * list[i]->sum / list[i]->numProbes;
                }
            }
            const double r = ssq - (explained + pooledSum * pooledSum / pooledCount);
            if (bestK < 0 || r < bestR) {
                bestR = r;
                bestK = long(k);
            }
        }
        // Pooling more segments cannot lower the residual, so once the best run of length e fails,
        // longer ones fail too. The negated test also stops on the NaN that 0 / 0 gives when r0 is
        // 0.
        if (!(bestR / r0 <= 1 + params_.undoPrune))
            break;
        c = bestK;
        eBest = e;
    }
    if (c < 0)
        return;
    if (cnvDebugLevel)
        fprintf(stderr, "Skip segments %ld - %ld.\n", c + 1, c + long(eBest));
    const auto first = size_t(c);
    // The end of the last pooled segment must be read before the erase destroys it.
    list[first]->setRange(list[first]->start, list[first + eBest]->end);
    list.erase(list.begin() + std::ptrdiff_t(first + 1), list.begin() + std::ptrdiff_t(first + eBest + 1));
}

// Joins the two neighbours with the closest medians, again and again, until the smallest gap
// reaches undoSD times trimmedSD_. With undoSD 3 and a noise of 0.2 the threshold is 0.6, so
// medians 0 and 0.5 are joined while 0 and 0.7 stay apart.
void Segments::undoSplitsSD(SegmentList& list) const
{
    const double threshold = params_.undoSD * trimmedSD_;
    const auto medianOf = [this](Segment& s) {
        // median receives a writable buffer, so it works on a copy and values_ stays in probe
        // order.
        std::vector<double> v(values_.begin() + s.start, values_.begin() + s.end);
        s.median = median(v.data(), int32_t(v.size()), true);
    };
    for (auto& s : list)
        medianOf(*s);
    while (list.size() >= 2) {
        size_t at = 0;
        double smallest = std::fabs(list[0]->median - list[1]->median);
        for (size_t i = 1; i + 1 < list.size(); ++i) {
            const double d = std::fabs(list[i]->median - list[i + 1]->median);
            // The strict comparison picks the leftmost pair on a tie, which keeps the merge order
            // fixed.
            if (d < smallest) {
                smallest = d;
                at = i;
            }
        }
        if (threshold <= smallest)
            return;
        // Only the merged segment needs a new median, as the others keep their ranges. The right
        // neighbour is erased last because its end is read here.
        list[at]->setRange(list[at]->start, list[at + 1]->end);
        medianOf(*list[at]);
        list.erase(list.begin() + std::ptrdiff_t(at + 1));
    }
}
