#ifndef VARIANT_ALGO_CNV_SEGMENTS_H
#define VARIANT_ALGO_CNV_SEGMENTS_H

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class thread_coop;
struct Target;
struct MergedSegment;
class Segments;

// What the segmentation reads of a caller's probe record (a target, a het
// site): contig, 0-based start, exclusive end. contig points into the
// caller's record, which must outlive the Segments object.
struct Probe {
    const char* contig = nullptr;
    uint32_t start = 0;
    uint32_t end = 0;
};

// Probes over targets (the targets must outlive the probes).
std::vector<Probe> probesOf(const std::vector<Target>& targets);

// The search parameters, copied into every segment.
struct SegmentParams {
    int32_t minWidth = 2;
    double alpha = 0.01;
    int32_t nperm = 10000;
    std::string method = "hybrid";
    int32_t kmax = 25;
    int32_t nmin = 200;
    double eta = 0.05;
    double trim = 0.025;
    double undoPrune = 0.05;
    int32_t undoSD = 3;
};

// A range [start, end) of the parent's probes, with its own working copy of
// the values there.
struct Segment {
    // An empty range.
    explicit Segment(Segments* parent);
    // The parent's prepared values over [a, b) are copied.
    Segment(const Segment& other, int32_t a, int32_t b);
    // Adopts buffer when it is not empty, else copies the parent's values.
    Segment(std::string contig, int32_t a, int32_t b, Segments* parent, std::vector<double> buffer = {});
    Segment(const Segment&) = default;
    Segment& operator=(const Segment&) = default;

    // {index - start, value there}; throws InvalidArgument outside the range
    // or without values.
    std::pair<int32_t, double> valueAt(int32_t index) const;
    // Moves the range to [a, b); values follow the parent's prepared values.
    void setRange(int32_t a, int32_t b);

    std::string contig;
    Segments* parent = nullptr;
    int32_t start = 0;
    int32_t end = 0;
    int32_t numProbes = 0;
    double stat = -1.0;
    double tss = 0;
    std::vector<double> values;
    double mean = 0;
    double sum = 0;
    double median = 0;
    SegmentParams params;
    bool hybrid = false;
    double delta = 0;
    int32_t ngrid = 100;
    double tol = 1e-6;
    // +1 gain, -1 loss, 0 neutral.
    int32_t call = 0;
};

using SegmentList = std::vector<std::unique_ptr<Segment>>;

// One sample's per-probe values in genome order (all probes of a contig
// consecutive), cut into segments of constant level by circular binary
// segmentation. The random generator and the stopping boundaries are
// process-wide: every draw is taken on the calling thread, in order; a pool
// only evaluates what the draws made.
//
// Order of use: construct, setParameters, prepare once, segment once, then
// callSegments / writeSegments / mergeNeutral.
class Segments {
public:
    struct ContigRun {
        std::string name;
        int32_t numProbes = 0;
    };

    Segments() = default;
    // values (one per probe, or null) is kept as the caller's source values
    // and copied as the working values; with null the caller installs the
    // working values with setValues before prepare.
    Segments(std::vector<Probe> probes, const double* values);
    virtual ~Segments();
    Segments(const Segments&) = delete;
    Segments& operator=(const Segments&) = delete;

    // undoSD is truncated toward zero.
    void setParameters(int32_t minWidth, int32_t nperm, int32_t kmax, int32_t nmin, const std::string& undoSplits,
                       double alpha, double eta, double trim, double undoPrune, double undoSD);
    void setValues(std::vector<double> values);

    // Optional log2 (probes with values not above 0 are dropped unless all
    // are positive), contig runs, optional outlier smoothing, the robust
    // standard deviation, and the stopping boundaries for these parameters.
    // Throws InvalidArgument without probes or when a contig's probes are
    // not consecutive.
    void prepare(bool smooth, bool logTransform);
    // Fills segments(), in probe order.
    void segment();

    // Calls each segment gain (+1), loss (-1) or neutral (0) against a
    // threshold learnt from the segments below neutralCutoff (log2).
    void callSegments(double neutralCutoff, double outlierMultiple);
    // The segment table, contigs in contigOrder.
    void writeSegments(const std::string& path, const std::string& sampleName,
                       const std::vector<std::string>& contigOrder) const;
    // A segment table over probes and values; throws InvalidArgument when the
    // file cannot be opened and RuntimeError for a table that does not fit.
    static std::unique_ptr<Segments> readSegments(const std::string& sampleName, const std::string& path,
                                                  std::vector<Probe> probes, const double* values);
    // Joins neighbouring neutral segments of one contig; the first one's mean
    // and call stay.
    void mergeNeutral();
    // One segment per joint segment, over its site range, in order.
    void setSegments(const std::vector<MergedSegment>& pieces);

    // The undos of one contig's segments, in genome order.
    void pruneSplits(SegmentList& list) const;
    void undoSplitsSD(SegmentList& list) const;

    int32_t numProbes() const { return numProbes_; }
    const std::vector<Probe>& probes() const { return probes_; }
    const double* sourceValues() const { return sourceValues_; }
    const std::vector<double>& values() const { return values_; }
    const SegmentParams& params() const { return params_; }
    double trimmedSD() const { return trimmedSD_; }
    const std::string& undoSplits() const { return undoSplits_; }
    const std::vector<ContigRun>& contigRuns() const { return contigRuns_; }
    // The stopping boundaries of the permutation tests, set by prepare.
    const std::vector<int32_t>& boundaries() const { return *boundaries_; }
    const SegmentList& segments() const { return segments_; }
    SegmentList& segments() { return segments_; }
    // With a pool of two threads or more the tail integral and the
    // permutations' statistics are computed on it; the results are the same
    // bytes as without.
    void setPool(thread_coop* pool);
    thread_coop* pool() const { return pool_; }

private:
    void smoothOutliers();

    int32_t numProbes_ = 0;
    std::vector<Probe> probes_;
    const double* sourceValues_ = nullptr;
    std::vector<double> keptSource_; // source values of the kept probes, when log2 dropped some
    std::vector<double> values_;
    std::string tag_ = "CNV";
    SegmentParams params_;
    int32_t outlierSDScale_ = 4;
    int32_t smoothSDScale_ = 2;
    int32_t smoothRegion_ = 10;
    double trimmedSD_ = 0;
    std::string undoSplits_;
    SegmentList segments_;
    std::vector<ContigRun> contigRuns_;
    const std::vector<int32_t>* boundaries_ = nullptr;
    thread_coop* pool_ = nullptr;
};

// The names the tumour-normal caller uses for the table reader and the
// neutral merge.
inline std::unique_ptr<Segments> loadCnvCalls(const std::string& sampleName, const std::string& path,
                                              std::vector<Probe> probes, const double* values)
{
    return Segments::readSegments(sampleName, path, std::move(probes), values);
}
inline void mergeNeutralSegments(Segments& segments) { segments.mergeNeutral(); }

// Robust standard deviation of successive differences, trimming the
// fraction trim at the top.
double trimmedStandardDeviation(const std::vector<double>& values, double trim);

#endif
