/*
 * Turns a collector's counts into a recalibration table, either as text or in the collector's own
 * partial form, and commits the output when it is complete. The text form first condenses the
 * quality cells into a histogram and a reported quality for each read group and event, then
 * derives the quantization map from that histogram, and lastly prints the cells beside those
 * estimates. Both public writers end in the same sequence of write, error check, close and commit,
 * and a failure throws before the commit. Quantization is a greedy merge of neighbouring quality
 * ranges that can also be called by itself.
 */
#include "algo/qcal/QualCalTableWriter.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "algo/qcal/AlignQualBase.h"
#include "algo/qcal/QualCalCollector.h"
#include "base/Exception.h"
#include "base/env_knobs.h"
#include "base/errmsg.h"
#include "base/log10_tables.h"
#include "readdata/IOHandle.h"
#include "readdata/OutputFile.h"

namespace {

constexpr const char* kTablePrefix = "#:QUORVANE_QCAL_TABLE";

// Going through unsigned makes a sum beyond the 64-bit range wrap around, where a signed overflow
// would be undefined behaviour.
int64_t addWrapping(int64_t a, int64_t b)
{
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

// Qualities outside the table, negative ones included, are computed instead of indexed. A q of -10
// yields pow10_d(1.0), so the result is not limited to 1.
double errorProbability(int q)
{
    const auto& table = qualityErrorProbabilities();
    return q >= 0 && static_cast<size_t>(q) < table.size() ? table[static_cast<size_t>(q)]
                                                           : pow10_d(-q / 10.0);
}

// The reported quality of a key: the quality itself for M, the BI / BD
// character less 33 for I and D.
int reportedQuality(int event, int key)
{
    return event == 0 ? key : key - 33;
}

struct Interval {
    int start, end; // qualities [start, end)
    int64_t count;
    int64_t errors;
    double logError;
};

// The error number is a parameter because callers take it from the stream, with EIO when the
// stream reports none, and do not rely on errno surviving the calls in between.
[[noreturn]] void writeFailed(const std::string& path, int error)
{
    throw RuntimeError(
        ERRMSG_FORMAT("Failed to write to file %s: %s\n", path.c_str(), std::strerror(error)));
}

// Finds the largest error count of any cell and prints it with the number of bits it needs. Counts
// are held in fractions of kErrorUnit, hence the division before printing.
void diagnostics(const QualCalCollector& c)
{
    if (!envKnob(EnvKnob::QualCalPrintMaxError))
        return;
    uint64_t most = 0;
    for (const auto& cells : c.counts)
        if (cells)
            for (int32_t i = 0; i < c.cellsPerGroup; ++i)
                most = std::max(most, cells.get(static_cast<size_t>(i)).errors);
    const long whole = static_cast<long>(static_cast<double>(most) / QCalDataUnit::kErrorUnit);
    int bits = 0;
    // The number of shifts until nothing is left is the bit width: 5 is binary 101 and gives 3,
    // while 0 gives 0.
    for (unsigned long v = static_cast<unsigned long>(whole); v; v >>= 1)
        ++bits;
    std::fprintf(stderr, "maxError = %ld, %d bits\n", whole, bits);
}

// Writes the five text tables in the order the loader demands. It borrows the collector and the
// stream, so both must outlive it. Print failures are not reported here; the caller asks the
// stream for its error state afterwards.
class TextTable {
public:
    TextTable(QualCalCollector& c, IOHandle* out) : c_(c), out_(out) {}

    void write()
    {
        const RecalArguments& a = c_.args;
        out_->printf("%s.V1:5\n", kTablePrefix);
        writeArguments(a);
        // Must come before the next two calls: writeQuantized() reads histogram_ and writeCells()
        // reads reported_, and both are empty until this has run.
        estimate();
        writeQuantized();
        writeCells();
    }

private:
    // The result points into s, so it is good only while that string lives unchanged.
    static const char* orNull(const std::string& s) { return s.empty() ? "null" : s.c_str(); }

    void writeArguments(const RecalArguments& a)
    {
        // The 17 is the number of argument lines printed below. The loader reads exactly that many
        // rows and then a blank line, so adding or removing an argument means changing this number
        // too.
        out_->printf("%s:2:17;\n%s:%s:Recalibration argument collection values used in this run\n"
                     "Argument\tValue\n",
                     kTablePrefix, kTablePrefix, kRecalTableNames[0]);
        out_->printf("binary_tag_name\t%s\n", orNull(a.binary_tag_name));
        out_->printf("covariate\tReadGroupCovariate,QualityScoreCovariate,ContextCovariate,"
                     "CycleCovariate\n");
        out_->printf("default_platform\t%s\n", orNull(a.default_platform));
        out_->printf("deletions_default_quality\t%d\n", a.deletions_default_quality);
        out_->printf("force_platform\t%s\n", orNull(a.force_platform));
        out_->printf("indels_context_size\t%d\n", a.indels_context_size);
        out_->printf("insertions_default_quality\t%d\n", a.insertions_default_quality);
        out_->printf("low_quality_tail\t%d\n", a.low_quality_tail);
        out_->printf("maximum_cycle_value\t%d\n", a.maximum_cycle_value);
        out_->printf("mismatches_context_size\t%d\n", a.mismatches_context_size);
        out_->printf("mismatches_default_quality\t%d\n", a.mismatches_default_quality);
        out_->printf("no_standard_covs\t%s\n", a.no_standard_covs ? "true" : "false");
        out_->printf("quantizing_levels\t%d\n", a.quantizing_levels);
        out_->printf("recalibration_report\tnull\n");
        out_->printf("run_without_dbsnp\t%s\n", a.run_without_dbsnp ? "true" : "false");
        out_->printf("solid_nocall_strategy\tTHROW_EXCEPTION\n");
        // The second newline is the blank line that the loader expects after each table.
        out_->printf("solid_recal_mode\tSET_Q_ZERO\n\n");
    }

    // A cell of a read group's event section, by its offset in the section.
    const QCalCount& cell(size_t g, int event, size_t offset) const
    {
        // Within a section, offset 0 is the total, 1 + key is a quality cell, and the context
        // cells and then the cycle cells follow.
        return c_.counts[g].get(static_cast<size_t>(c_.sectionOffset(event)) + offset);
    }

    // Empirical qualities of the quality cells, their histogram, and the
    // estimated reported quality of every read group and event.
    void estimate()
    {
        const int maxq = c_.args.max_quality;
        // One bin for each quality 0..max_quality, shared by all read groups and all three events.
        histogram_.assign(static_cast<size_t>(maxq) + 1, 0);
        // Three slots per read group, indexed g * 3 + event. Groups without counts keep 0.
        reported_.assign(c_.counts.size() * 3, 0.0);
        for (size_t g = 0; g < c_.counts.size(); ++g) {
            if (!c_.counts[g])
                continue;
            for (int e = 0; e < 3; ++e) {
                int64_t observed = 0;
                double weighted = 0;
                for (int key = 0; key < QualCalCollector::kQualities; ++key) {
                    const QCalCount& cell = this->cell(g, e, 1 + static_cast<size_t>(key));
                    if (!cell.observations)
                        continue;
                    const int q = reportedQuality(e, key);
                    const double x = cell.empiricalQuality(maxq, q);
                    // Bins are whole qualities: 29.6 is counted under 30. A value that rounds to
                    // outside 0..maxq is left out of the histogram but still enters the reported
                    // estimate below.
                    const long bin = std::lround(x);
                    if (bin >= 0 && bin <= maxq)
                        histogram_[static_cast<size_t>(bin)] =
                            addWrapping(histogram_[static_cast<size_t>(bin)], cell.observations);
                    observed = addWrapping(observed, cell.observations);
                    // Averaging is done on expected errors, not on qualities. 100 observations at
                    // 20 and 100 at 30 expect 1 + 0.1 errors, a ratio of 0.0055, which becomes
                    // 22.6 and not 25.
                    weighted += static_cast<double>(cell.observations) * errorProbability(q);
                }
                // No quality cell counted (every base above the table's
                // qualities): no estimate, and 0 stands in for it.
                const double ratio = observed > 0 ? weighted / static_cast<double>(observed) : 0.0;
                // The logarithm is taken only of a positive, finite ratio; anything else would put
                // an infinity or NaN into the table.
                reported_[g * 3 + static_cast<size_t>(e)] =
                    ratio > 0 && std::isfinite(ratio) ? -10.0 * std::log10(ratio) : 0.0;
            }
        }
    }

    void writeQuantized()
    {
        const int maxq = c_.args.max_quality;
        const std::vector<uint8_t> z =
            quantizeQualities(histogram_, maxq, c_.args.quantizing_levels, c_.minCountedQuality);
        // One row for each quality 0..maxq, matching the sizes of both histogram_ and z. The
        // loader refuses more than 256 rows, so a table meant for it needs a max_quality of at
        // most 255.
        out_->printf("%s:3:%d\n%s:%s:Quality quantization map\nQualityScore\tCount\tQuantizedScore\n",
                     kTablePrefix, maxq + 1, kTablePrefix, kRecalTableNames[1]);
        for (int q = 0; q <= maxq; ++q)
            out_->printf("%d\t%ld\t%d\n", q, static_cast<long>(histogram_[static_cast<size_t>(q)]),
                         z[static_cast<size_t>(q)]);
        out_->printf("\n");
    }

    // The names a read group's rows are written under.
    std::vector<std::string> names(size_t g) const
    {
        // Several read groups may share one set of counts. Each member then gets its own copy of
        // the rows, and a group with no members listed is written under its key.
        const std::string& key = c_.groups[g].key;
        auto it = c_.groupMembers.find(key);
        if (it != c_.groupMembers.end() && !it->second.empty())
            return it->second;
        return {key};
    }

    // rows(emit) produces the table's lines; a first run only counts them
    // for the table's header.
    void writeTable(int index, int columns, const char* titles,
                    const std::function<void(const std::function<void(const char*)>&)>& rows)
    {
        // The row count stands ahead of the rows, so the producer runs twice. It must emit the
        // same lines both times, or the header would disagree with the body and the loader would
        // stop at the wrong line.
        int64_t count = 0;
        rows([&count](const char*) { ++count; });
        out_->printf("%s:%d:%ld\n%s:%s:\n%s\n", kTablePrefix, columns, static_cast<long>(count),
                     kTablePrefix, kRecalTableNames[index], titles);
        rows([this](const char* line) { out_->printf("%s\n", line); });
        out_->printf("\n");
    }

    // fn(g, event, names) for every read group with counts and every event.
    template <class F>
    void eachGroupEvent(F&& fn)
    {
        // Groups come in index order and events in the order M, I, D, which fixes the row order of
        // the cell tables. The names are looked up once per group and shared by its three events.
        for (size_t g = 0; g < c_.counts.size(); ++g) {
            if (!c_.counts[g])
                continue;
            const std::vector<std::string> ns = names(g);
            for (int e = 0; e < 3; ++e)
                fn(g, e, ns);
        }
    }

    void writeCells()
    {
        const int maxq = c_.args.max_quality;
        // Grown to the longest row: a read group ID has no length limit, and
        // a cut row would load with its last fields missing or shortened.
        std::string line;
        static const char* const letters[3] = {"M", "I", "D"};
        // Prints one line for each name. The format must begin with a %s for the name, and the
        // remaining conversions must match values in order and type, since the compiler cannot
        // check a format passed this way.
        auto row = [&](const std::function<void(const char*)>& emit, const std::vector<std::string>& ns,
                       const char* format, auto... values) {
            for (const std::string& n : ns) {
                // With a null buffer snprintf only reports the length it needs, without the
                // terminator.
                const int len = std::snprintf(nullptr, 0, format, n.c_str(), values...);
                if (len < 0)
                    throw RuntimeError(ERRMSG_FORMAT("Failed to format a recalibration table row\n"));
                // The extra character is room for the terminator. The buffer is reused, so emit
                // must be done with the pointer before the next row is formatted.
                line.resize(static_cast<size_t>(len) + 1);
                std::snprintf(&line[0], line.size(), format, n.c_str(), values...);
                emit(line.c_str());
            }
        };
        typedef const std::function<void(const char*)>& Emit;

        writeTable(2, 6, "ReadGroup\tEventType\tEmpiricalQuality\tEstimatedQReported\tObservations\tErrors",
                   [&](Emit emit) {
                       eachGroupEvent([&](size_t g, int e, const std::vector<std::string>& ns) {
                           // Offset 0 is the total of the group for this event.
                           const QCalCount& cell = this->cell(g, e, 0);
                           if (!cell.observations)
                               return;
                           // Unlike the other tables, which pass the whole quality of their key,
                           // this one measures the total against the averaged estimate.
                           const double eq = reported_[g * 3 + static_cast<size_t>(e)];
                           const double emp = cell.empiricalQuality(maxq, eq);
                           row(emit, ns, "%s\t%s\t%.4f\t%.4f\t%ld\t%.2f", letters[e], emp, eq,
                               static_cast<long>(cell.observations), cell.errorCount());
                       });
                   });
        writeTable(3, 6, "ReadGroup\tQualityScore\tEventType\tEmpiricalQuality\tObservations\tErrors",
                   [&](Emit emit) {
                       eachGroupEvent([&](size_t g, int e, const std::vector<std::string>& ns) {
                           for (int key = 0; key < QualCalCollector::kQualities; ++key) {
                               // The row carries the decoded quality, not the key. For I, key 78
                               // is written as 45 and the loader adds the 33 back.
                               const QCalCount& cell = this->cell(g, e, 1 + static_cast<size_t>(key));
                               if (cell.observations)
                                   row(emit, ns, "%s\t%d\t%s\t%.2f\t%ld\t%.2f", reportedQuality(e, key),
                                       letters[e], cell.empiricalQuality(maxq, reportedQuality(e, key)),
                                       static_cast<long>(cell.observations), cell.errorCount());
                           }
                       });
                   });
        const int maxCycle = c_.args.maximum_cycle_value;
        writeTable(4, 8,
                   "ReadGroup\tQualityScore\tCovariateValue\tCovariateName\tEventType\t"
                   "EmpiricalQuality\tObservations\tErrors",
                   [&](Emit emit) {
                       // Every context row first, then every cycle row.
                       for (int kind = 0; kind < 2; ++kind) {
                           eachGroupEvent([&](size_t g, int e, const std::vector<std::string>& ns) {
                               // The buffer for the value below has 32 characters, so a context
                               // size must not exceed 31 letters plus the terminator.
                               const int k = e == 0 ? c_.args.mismatches_context_size
                                                    : c_.args.indels_context_size;
                               const int32_t slots = c_.contextSlots(e);
                               const size_t contexts = 1 + QualCalCollector::kQualities;
                               // Context cells form a block of slots entries per quality key, and
                               // the cycle cells start after the last block. With 17 slots, key 2
                               // and context 5 lie at contexts + 39.
                               const size_t cycles =
                                   contexts + static_cast<size_t>(QualCalCollector::kQualities) * static_cast<size_t>(slots);
                               // The last context slot of each key is not written. Cycles run from
                               // -maxCycle to maxCycle, so a maximum of 500 gives 1001 values.
                               const int values = kind == 0 ? slots - 1 : 2 * maxCycle + 1;
                               for (int key = 0; key < QualCalCollector::kQualities; ++key) {
                                   const int q = reportedQuality(e, key);
                                   for (int v = 0; v < values; ++v) {
                                       const QCalCount& cell =
                                           this->cell(g, e, kind == 0 ? contexts + static_cast<size_t>(key * slots + v)
                                                                      : cycles + static_cast<size_t>(key * c_.cycleSlots() + v));
                                       if (!cell.observations)
                                           continue;
                                       char value[32];
                                       if (kind == 0) {
                                           // A context number holds two bits per letter, the first
                                           // letter in the lowest bits. With k = 2, number 6 gives
                                           // kBaseLetters[2] and then kBaseLetters[1].
                                           for (int i = 0; i < k; ++i)
                                               value[i] = kBaseLetters[(v >> (2 * i)) & 3];
                                           value[k] = '\0';
                                       } else {
                                           // Slots are shifted to be non-negative: with a maximum
                                           // of 500, slot 0 is cycle -500 and slot 500 is cycle 0.
                                           std::snprintf(value, sizeof value, "%d", v - maxCycle);
                                       }
                                       const double emp = cell.empiricalQuality(maxq, q);
                                       row(emit, ns, "%s\t%d\t%s\t%s\t%s\t%.2f\t%ld\t%.2f", q, value,
                                           kind == 0 ? "Context" : "Cycle", letters[e], emp,
                                           static_cast<long>(cell.observations), cell.errorCount());
                                   }
                               }
                           });
                       }
                   });
    }

    QualCalCollector& c_;
    IOHandle* out_;
    // Observations by rounded empirical quality, filled by estimate().
    std::vector<int64_t> histogram_;
    std::vector<double> reported_; // by read group and event
};

} // namespace

// Starts with one interval per quality and, round by round, joins the neighbouring pair with the
// smallest penalty until the wanted number is left. The choice is greedy, so an early merge is not
// reconsidered.
std::vector<uint8_t> quantizeQualities(const std::vector<int64_t>& histogram, int maxQuality,
                                       int levels, int minQuality)
{
    const int q = maxQuality;
    std::vector<Interval> singles;
    for (int i = 0; i <= q; ++i) {
        // A histogram shorter than the quality range is read as if padded with zeros.
        const int64_t n = static_cast<size_t>(i) < histogram.size() ? histogram[static_cast<size_t>(i)] : 0;
        const double p = errorProbability(i);
        // 64-bit: a deep genome's counts times an error rate overflow 32 bits.
        const double product = std::trunc(static_cast<double>(n) * p);
        // Converting a double outside the 64-bit range is undefined, so such products are pinned
        // to the limits first. In the normal case the fraction is dropped: 1500 observations at
        // quality 30 expect 1.5 errors and store 1.
        const int64_t e = product >= 9.2e18 ? std::numeric_limits<int64_t>::max()
                          : product <= -9.2e18 ? std::numeric_limits<int64_t>::min()
                                               : static_cast<int64_t>(product);
        singles.push_back(Interval{i, i + 1, n, e, std::log10(p)});
    }
    // The singles stay unchanged while iv shrinks, because the penalty of a merge is measured
    // against the original qualities.
    std::vector<Interval> iv = singles;
    // Exactly `levels` intervals: at least one, at most one per quality.
    const int target = std::clamp(levels, 1, q + 1);
    // The penalty sums, over the qualities above minQuality, the distance between their own log
    // error and the merged one, times their count. With 1050 observations each at 20 and 21, the
    // errors are 10 and 8, the merged log error is log10(19 / 2101) = -2.04 and the penalty is
    // 105, given a minQuality below 20.
    auto merged = [&](const Interval& a, const Interval& b, double& penalty) {
        Interval m{a.start, b.end, addWrapping(a.count, b.count), addWrapping(a.errors, b.errors), 0};
        penalty = 0;
        // An empty interval costs nothing to form, so stretches without observations are joined
        // ahead of pairs with a positive penalty.
        if (m.count == 0)
            return m;
        // Adding 1 to both numbers keeps the logarithm finite when no errors were counted.
        m.logError = std::log10((static_cast<double>(m.errors) + 1.0) /
                                (static_cast<double>(m.count) + 1.0));
        for (int j = std::max(m.start, minQuality + 1); j < m.end; ++j)
            penalty += std::fabs(singles[static_cast<size_t>(j)].logError - m.logError) *
                       static_cast<double>(singles[static_cast<size_t>(j)].count);
        return m;
    };
    // Each round removes exactly one interval, so the loop ends after q + 1 - target rounds.
    while (q >= target && static_cast<int>(iv.size()) > target) {
        double best = std::numeric_limits<double>::max();
        size_t at = 0;
        Interval winner{};
        bool found = false;
        for (size_t i = 0; i + 1 < iv.size(); ++i) {
            double penalty;
            const Interval m = merged(iv[i], iv[i + 1], penalty);
            if (penalty < best) { // a NaN penalty never wins; ties go to the lowest pair
                best = penalty;
                at = i;
                winner = m;
                found = true;
            }
        }
        if (!found) { // no penalty is a number: merge the lowest pair
            double unused;
            winner = merged(iv[0], iv[1], unused);
            at = 0;
        }
        // Replacing the left one and erasing the right one keeps iv sorted and contiguous, so
        // neighbours in iv remain neighbours in quality.
        iv[at] = winner;
        iv.erase(iv.begin() + static_cast<ptrdiff_t>(at) + 1);
    }
    std::vector<uint8_t> z(static_cast<size_t>(q) + 1, 0);
    for (const Interval& i : iv) {
        // A quality left by itself keeps its own value, even 0. A merged interval without
        // observations takes the top quality, and any other takes its merged error rate, held to
        // 1..q. Merging needs at least two qualities, so q is 1 or more there and the bounds are
        // in order.
        int score;
        if (i.end == i.start + 1)
            score = i.start;
        else if (i.count == 0)
            score = q < 1 ? 1 : q;
        else
            score = static_cast<int>(std::clamp(std::round(-10.0 * i.logError), 1.0,
                                                static_cast<double>(q)));
        for (int j = i.start; j < i.end; ++j)
            z[static_cast<size_t>(j)] = static_cast<uint8_t>(score);
    }
    return z;
}

std::unique_ptr<OutputFile> openQualCalTable(const std::string& path, bool binary)
{
    // The final table is the run's own argument (a bad path is the user's);
    // a partial table's is the sharded run's.
    try {
        // Only a RuntimeError is translated below; other exceptions pass through as they are.
        return std::make_unique<OutputFile>(path, "QualCal");
    } catch (const RuntimeError& e) {
        if (binary)
            throw;
        throw InvalidArgument(e.what());
    }
}

namespace {

// Leaving by an exception releases the stream and skips the commit.
void writeTable(QualCalCollector& collector, OutputFile& output, bool binary)
{
    const std::string& path = output.path();
    std::unique_ptr<IOHandle> out(output.openStream());
    if (!out) {
        // The message is built at once, while errno still belongs to the failed open.
        const char* msg = ERRMSG_FORMAT("Failed to open file %s: %s\n", path.c_str(), std::strerror(errno));
        if (binary)
            throw RuntimeError(msg);
        throw InvalidArgument(msg);
    }
    bool ok;
    if (binary) {
        ok = collector.writePartial(out.get());
    } else {
        TextTable(collector, out.get()).write();
        // The many printf results are not looked at one by one; the stream is asked once, after
        // the last of them.
        ok = !out->error();
    }
    if (!ok)
        writeFailed(path, out->error() ? out->error() : EIO);
    // A close that fails loses the table as surely as a write.
    if (out->close() != 0)
        writeFailed(path, out->error() ? out->error() : EIO);
    // Reached only after the data was written and the stream closed without error.
    output.commit();
}

} // namespace

void writeQualCalTable(QualCalCollector& collector, const std::string& path, bool binary)
{
    // An empty path also skips the diagnostics.
    if (path.empty())
        return;
    diagnostics(collector);
    // The temporary output lives until this statement ends, so it outlasts the write and the
    // commit.
    writeTable(collector, *openQualCalTable(path, binary), binary);
}

void writeQualCalTable(QualCalCollector& collector, OutputFile& output, bool binary)
{
    // The flag should be the one given to openQualCalTable(), since it selects both the format and
    // the kind of exception.
    diagnostics(collector);
    writeTable(collector, output, binary);
}
