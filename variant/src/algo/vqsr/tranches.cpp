/*
 * Turns scored variants into truth-sensitivity tranches, and writes and reads these as
 * comma-separated text. computeTranches sorts the data by ascending lod, lets the metric fill one
 * running value per datum, and then looks for the cut of each target; the lod at the cut becomes
 * the minimum score of that tranche. writeTranches orders rows by target because each filter name
 * spans from the previous target to its own. readTranches accepts rows in that layout, rejects bad
 * ones by throwing, and returns the highest target first.
 */
#include "algo/vqsr/tranches.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <strings.h>

#include "algo/metrics/MetricsFile.h"
#include "algo/vqsr/vqsr_types.h"
#include "base/Exception.h"
#include "base/errmsg.h"

// The running values stay 0 until fillRunning is called, so that must happen before runningAt is
// used. The data must already be in ascending lod order.
SelectionMetric::SelectionMetric(std::string name, const std::vector<VariantDatum*>& sorted)
    : name_(std::move(name)), running_(sorted.size(), 0.0), data_(sorted)
{
}

SelectionMetric::~SelectionMetric() = default;

double SelectionMetric::runningAt(size_t index) const
{
    return running_[index];
}

TruthSensitivityMetric::TruthSensitivityMetric(const std::vector<VariantDatum*>& sorted, int32_t truthSites)
    : SelectionMetric("TruthSensitivity", sorted), truthSites_(truthSites)
{
}

double TruthSensitivityMetric::thresholdFor(double target) const
{
    // Turns a sensitivity in percent into the share of truth sites that may fall below the cut: 75
    // gives 0.25, 100 gives 0.
    return target / -100.0 + 1.0;
}

void TruthSensitivityMetric::fillRunning()
{
    int32_t above = 0;
    // Goes from the highest score down, so running_[i] is the share of truth sites that sort
    // before i. Four data that are all truth sites give 0, 0.25, 0.5 and 0.75. With no truth sites
    // the division gives NaN in every entry.
    for (size_t i = data_.size(); i-- > 0;) {
        if (data_[i]->truth)
            ++above;
        running_[i] = 1.0 - static_cast<double>(above) / static_cast<double>(truthSites_);
    }
}

namespace {

// The cut for target t, with the counts of everything at or above it; no
// tranche when no running value reaches the threshold.
bool selectTranche(const std::vector<VariantDatum*>& sorted, const SelectionMetric& metric, int32_t model,
                   double t, std::vector<Tranche>& out)
{
    const double threshold = metric.thresholdFor(t);
    size_t cut = 0;
    // The values do not fall as the index rises, so the first one to reach the threshold is the
    // cut. In the example of four truth sites, target 75 stops at index 1 and keeps three of them.
    // The negated test also steps over NaN, so without truth sites the search runs to the end and
    // yields no tranche.
    while (cut < sorted.size() && !(metric.runningAt(cut) >= threshold))
        ++cut;
    if (cut == sorted.size())
        return false;
    const double minLod = sorted[cut]->lod;
    int32_t accessible = 0, called = 0, numKnown = 0, numNovel = 0;
    int32_t knownTi = 0, knownTv = 0, novelTi = 0, novelTv = 0;
    // Every datum at or above the cut counts, also those that sort before it
    // with an equal lod.
    for (const VariantDatum* d : sorted) {
        // Counted before the score test, so accessible covers all truth sites and called only
        // those at or above the cut.
        if (d->truth)
            ++accessible;
        // Written as a negation so that a NaN score is skipped as well.
        if (!(d->lod >= minLod))
            continue;
        if (d->truth)
            ++called;
        if (d->known) {
            ++numKnown;
            if (d->snp)
                ++(d->ti ? knownTi : knownTv);
        } else {
            ++numNovel;
            // Only the known side is limited to SNPs: a novel indel counts as
            // a transversion.
            ++(d->ti ? novelTi : novelTv);
        }
    }
    const double knownTiTv = knownTv > 0 ? static_cast<double>(knownTi) / knownTv : 0.0;
    const double novelTiTv = novelTv > 0 ? static_cast<double>(novelTi) / novelTv : 0.0;
    // The name is a placeholder; writeTranches builds its own from the model and the target range.
    out.emplace_back("anonymous", t, minLod, knownTiTv, novelTiTv, numKnown, numNovel, model, accessible, called);
    return true;
}

} // namespace

std::vector<Tranche> computeTranches(const std::vector<VariantDatum*>& data, const std::vector<double>& targets,
                                     int32_t model)
{
    // Sorts a copy of the pointers, so the caller's order is left as it was.
    std::vector<VariantDatum*> sorted(data);
    // NaN scores first, so the order stays a strict one.
    std::sort(sorted.begin(), sorted.end(), [](const VariantDatum* a, const VariantDatum* b) {
        if (std::isnan(a->lod) || std::isnan(b->lod))
            return std::isnan(a->lod) && !std::isnan(b->lod);
        return a->lod < b->lod;
    });
    int32_t truthSites = 0;
    for (const VariantDatum* d : sorted)
        truthSites += d->truth;
    TruthSensitivityMetric metric(sorted, truthSites);
    metric.fillRunning();
    std::vector<double> ordered(targets);
    std::sort(ordered.begin(), ordered.end());
    std::vector<Tranche> out;
    // A target without a cut is skipped, so the result can be shorter than the target list; what
    // there is comes in ascending target order.
    for (double t : ordered)
        selectTranche(sorted, metric, model, t, out);
    return out;
}

void writeTranches(const std::vector<Tranche>& tranches, const std::string& path)
{
    std::vector<const Tranche*> sorted;
    for (const Tranche& t : tranches)
        sorted.push_back(&t);
    std::stable_sort(sorted.begin(), sorted.end(), [](const Tranche* a, const Tranche* b) {
        return a->targetTruthSensitivity < b->targetTruthSensitivity;
    });
    MetricsFile file;
    file.open(path, "VarCal");
    FILE* f = file.file();
    std::fputs("# Variant quality score tranches file\n", f);
    std::fprintf(f, "# Version number %d\n", 5);
    // readTranches recognises this line by its first column name and skips it, as it does lines
    // starting with '#'.
    std::fputs("targetTruthSensitivity,numKnown,numNovel,knownTiTv,novelTiTv,minVQSLod,filterName,model,"
               "accessibleTruthSites,callsAtTruthSites,truthSensitivity\n",
               f);
    // The lower end of the range in the next filter name: targets 90 and 99 give names ending in
    // 0.00to90.00 and 90.00to99.00.
    double previous = 0.0;
    for (const Tranche* t : sorted) {
        const char* model = recalModelName(t->model);
        const double sensitivity = t->accessibleTruthSites > 0
                                       ? static_cast<double>(t->callsAtTruthSites) / t->accessibleTruthSites
                                       : 0.0;
        // The field order must agree with parseRow.
        std::fprintf(f, "%.2f,%d,%d,%.4f,%.4f,%.4f,VQSRTranche%s%.2fto%.2f,%s,%d,%d,%.4f\n",
                     t->targetTruthSensitivity, t->numKnown, t->numNovel, t->knownTiTv, t->novelTiTv,
                     t->minVQSLod, model, previous, t->targetTruthSensitivity, model, t->accessibleTruthSites,
                     t->callsAtTruthSites, sensitivity);
        previous = t->targetTruthSensitivity;
    }
    file.close();
}

namespace {

// The row "%lf,%d,%d,%lf,%lf,%lf,%255[^,],%63[^,],%d,%d,%lf" read as scanf
// reads it (numbers after optional blanks, text fields of 1 to their width
// of non-commas, anything after the last number ignored), except that an
// integer out of range does not convert.
class RowReader {
public:
    explicit RowReader(const char* text) : p_(text) {}

    bool real(double& out)
    {
        char* end;
        errno = 0;
        out = std::strtod(p_, &end);
        // No characters consumed means no number. An overflowing value still converts, to
        // infinity, which is why readTranches tests minVQSLod for being finite.
        if (end == p_)
            return false;
        p_ = end;
        return true;
    }
    bool integer(int32_t& out)
    {
        char* end;
        errno = 0;
        const long v = std::strtol(p_, &end, 10);
        // The limits are tested separately because long can be wider than 32 bits, and ERANGE
        // alone would then miss a value that does not fit out.
        if (end == p_ || errno == ERANGE || v < INT32_MIN || v > INT32_MAX)
            return false;
        out = static_cast<int32_t>(v);
        p_ = end;
        return true;
    }
    bool text(size_t width, std::string& out)
    {
        const size_t n = std::strcspn(p_, ",");
        // A field that is too long fails instead of being cut short.
        if (n == 0 || n > width)
            return false;
        out.assign(p_, n);
        p_ += n;
        return true;
    }
    bool comma()
    {
        // At the end of the text this sees the terminator and fails without moving beyond it.
        if (*p_ != ',')
            return false;
        ++p_;
        return true;
    }

private:
    const char* p_;
};

struct Row {
    double target, knownTiTv, novelTiTv, minVQSLod, sensitivity;
    int32_t numKnown, numNovel, accessible, called;
    std::string filterName, model;
};

bool parseRow(const char* line, Row& r)
{
    RowReader in(line);
    // The chain relies on && going left to right and stopping at the first failure, since each
    // call advances the same position. After a failure, r is only partly filled and must not be
    // used.
    return in.real(r.target) && in.comma() && in.integer(r.numKnown) && in.comma() && in.integer(r.numNovel) &&
           in.comma() && in.real(r.knownTiTv) && in.comma() && in.real(r.novelTiTv) && in.comma() &&
           in.real(r.minVQSLod) && in.comma() && in.text(255, r.filterName) && in.comma() &&
           in.text(63, r.model) && in.comma() && in.integer(r.accessible) && in.comma() &&
           in.integer(r.called) && in.comma() && in.real(r.sensitivity);
}

template <class... Args>
std::string formatted(const char* fmt, Args... args)
{
    // The first call only measures, so a path of any length fits. The second writes its terminator
    // over the string's own; a formatting error gives an empty string.
    const int n = std::snprintf(nullptr, 0, fmt, args...);
    std::string s(static_cast<size_t>(std::max(n, 0)), '\0');
    std::snprintf(s.data(), s.size() + 1, fmt, args...);
    return s;
}

// getline's buffer, freed however the read ends.
struct LineBuffer {
    char* text = nullptr;
    size_t capacity = 0;
    // getline allocates and enlarges the buffer with malloc and realloc, so it must be released
    // with free.
    ~LineBuffer() { std::free(text); }
};

} // namespace

std::vector<Tranche> readTranches(const std::string& path)
{
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "r"), &std::fclose);
    if (!file)
        throw InvalidArgument("cannot open file " + path + ", " + std::strerror(errno));
    std::vector<Tranche> out;
    LineBuffer buffer;
    ssize_t length;
    // A negative result means either end of file or an error; the ferror test after the loop tells
    // them apart.
    while ((length = getline(&buffer.text, &buffer.capacity, file.get())) >= 0) {
        const char* line = buffer.text;
        // Blank only when it holds nothing at all: a lone line break is a row.
        if (length == 0 || line[0] == '#' || std::strncmp(line, "targetTruthSensitivity", 22) == 0)
            continue;
        Row r;
        if (!parseRow(line, r))
            throw InvalidArgument("Unsupported tranche file " + path);
        int32_t model = -1;
        for (int32_t m : {RecalModel::SNP, RecalModel::INDEL, RecalModel::BOTH})
            if (strcasecmp(r.model.c_str(), recalModelName(m)) == 0)
                model = m;
        if (model < 0)
            throw InvalidArgument(formatted("Unsupported model=%s in tranche file %s", r.model.c_str(), path.c_str()));
        // The negated form also rejects NaN, which strtod accepts as a number.
        if (!(r.target >= 0.0 && r.target <= 100.0))
            throw InvalidArgument(formatted("Invalid targetTruthSensitivity %f: should be in range [0.0, 100.0] in "
                                            "tranch file %s",
                                            r.target, path.c_str()));
        // A threshold no value can reach (NaN) or every value passes (inf)
        // would filter or pass every record without a word.
        if (!std::isfinite(r.minVQSLod))
            throw InvalidArgument(formatted("Invalid minVQSLod %f in tranche file %s", r.minVQSLod, path.c_str()));
        out.emplace_back(r.filterName, r.target, r.minVQSLod, r.knownTiTv, r.novelTiTv, r.numKnown, r.numNovel,
                         model, r.accessible, r.called);
    }
    if (std::ferror(file.get()))
        throw RuntimeError("Failed to read tranche file " + path + ": " + std::strerror(errno ? errno : EIO));
    std::stable_sort(out.begin(), out.end(), [](const Tranche& a, const Tranche& b) {
        return a.targetTruthSensitivity < b.targetTruthSensitivity;
    });
    // Rows for 90, 99 and 99.9 come back as 99.9, 99, 90; rows with equal targets end up in
    // reverse file order.
    std::reverse(out.begin(), out.end());
    return out;
}
