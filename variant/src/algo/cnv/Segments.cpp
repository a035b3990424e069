#include "algo/cnv/Segments.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>

#include "algo/cnv/PanelOfNormals.h"
#include "algo/cnv/ReadCountTable.h"
#include "algo/cnv/cnv_stats.h"
#include "algo/cnv/cnv_text.h"
#include "base/Assert.h"
#include "base/Exception.h"
#include "base/Logger.h"
#include "base/errmsg.h"
#include "base/string_parse.h"
#include "base/text.h"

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

Segment::Segment(const Segment& other, int32_t a, int32_t b)
    : contig(other.contig), parent(other.parent), start(a), end(b), numProbes(b - a), tss(-1),
      values(other.parent->values().begin() + a, other.parent->values().begin() + b), params(other.params)
{
}

Segment::Segment(std::string c, int32_t a, int32_t b, Segments* p, std::vector<double> buffer)
    : contig(std::move(c)), parent(p), start(a), end(b), numProbes(b - a), params(p->params())
{
    if (!buffer.empty())
        values = std::move(buffer);
    else if (a >= 0 && b > a && size_t(b) <= p->values().size())
        values.assign(p->values().begin() + a, p->values().begin() + b);
}

std::pair<int32_t, double> Segment::valueAt(int32_t index) const
{
    if (index < start || index >= end)
        throw InvalidArgument("Subsegment signal index should be between start and end points.");
    if (values.empty())
        throw InvalidArgument("No valid signal is available.");
    return {index - start, values[size_t(index - start)]};
}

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
    if (values)
        values_.assign(values, values + numProbes_);
}

Segments::~Segments() = default;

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
    for (const auto& s : segments_)
        if (std::fabs(std::log2(s->mean)) < neutralCutoff && s->start >= 0)
            sample.insert(sample.end(), source + s->start, source + s->end);
    if (sample.size() < 2) {
        Logger("CNV").log(Logger::WARN, "Fewer than two values in neutral segments: the call threshold comes "
                                        "from all values");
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
    std::vector<double> kept;
    for (double v : sample)
        if (std::fabs(v - m) < outlierMultiple * sd)
            kept.push_back(v);
    const double t = standardDeviation(kept.data(), int32_t(kept.size()));
    if (cnvDebugLevel == 2)
        fprintf(stderr, "Neutral count %d with mean %g and variance %g.\n", n, m, sd);
    if (cnvDebugLevel)
        fprintf(stderr, "Filtering threshold to call variant: %g.\n", t);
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
        if (!parseCoordinate(fields[2], start) || !parseCoordinate(fields[3], end) ||
            parse_integer(fields[4].c_str(), 10, 1, INT32_MAX, k) != 0 || parse_double(fields[5].c_str(), mean) != 0 ||
            cum + k > seg->numProbes_)
            throw illFormed();
        const Probe& first = seg->probes_[size_t(cum)];
        const Probe& last = seg->probes_[size_t(cum + k - 1)];
        if (fields[1] != first.contig || first.start != start - 1 || last.end != end)
            throw RuntimeError("Interval list contig/start/end locus does not match those in the CNV result file.");
        auto s = std::make_unique<Segment>(fields[1], int32_t(cum), int32_t(cum + k), seg.get());
        s->mean = double(float(mean));
        s->call = fields[6] == "+" ? 1 : fields[6] == "-" ? -1 : 0;
        seg->segments_.push_back(std::move(s));
        cum += k;
    }
    if (in.bad())
        throw RuntimeError(ERRMSG_FORMAT("%s: Failed to read file %s: %s\n", "CNV", path.c_str(), strerror(errno)));
    return seg;
}

void Segments::mergeNeutral()
{
    size_t i = 0;
    while (i + 1 < segments_.size()) {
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
