// Plot mode: recalibration tables (before, after, ...) as one CSV file of
// observations, errors, empirical and reported quality per read group,
// covariate value and event.

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "algo/qcal/QualCal.h"
#include "algo/qcal/ReadQualCal.h"
#include "base/Exception.h"
#include "base/errmsg.h"
#include "readdata/IOHandle.h"
#include "readdata/OutputFile.h"

namespace {

// Covariates in the order their names sort.
enum Covariate { CONTEXT, CYCLE, QUALITY_SCORE };
// Indexed by Covariate, so the order must follow the enum.
const char* const kCovariateNames[] = {"Context", "Cycle", "QualityScore"};
// Indexed by the event number used as key in the tables, so the order must follow those numbers.
const char* const kEventNames[] = {"Base Substitution", "Base Insertion", "Base Deletion"};

// Keyed by read group, covariate, value and event, which is also the order of the CSV lines.
// Values sort as text: "10" comes before "9".
typedef std::map<std::string, std::map<int, std::map<std::string, std::map<int, QCalDataUnit>>>>
    PlotRows;

// Adds a cell to a row; the row's reported quality becomes the quality of
// the pooled error rate.
void addToRow(QCalDataUnit& row, const QCalDataUnit& cell)
{
    // A new row has no rate to pool with, so the first cell is copied.
    if (!row.observations) {
        row.estimatedQReported = cell.estimatedQReported;
        row.observations = cell.observations;
        row.errors = cell.errors;
        return;
    }
    const double nr = static_cast<double>(row.observations);
    const double nc = static_cast<double>(cell.observations);
    // Error rates are averaged by observations, not the qualities themselves. Pooling 100
    // observations at 10 with 100 at 20 gives (10 + 1) / 200 = 0.055, a quality of about 12.6
    // rather than 15.
    row.estimatedQReported =
        -10.0 * std::log10((std::pow(10.0, -cell.estimatedQReported / 10.0) * nc +
                            std::pow(10.0, -row.estimatedQReported / 10.0) * nr) /
                           (nr + nc));
    row.add(cell);
}

void addCovariate(PlotRows& rows, const std::map<std::string, ReadQualCal::CovariateCells>& table,
                  Covariate covariate)
{
    for (const auto& [rg, byEvent] : table)
        for (const auto& [event, byQuality] : byEvent)
            for (const auto& [q, byValue] : byQuality) {
                (void)q;
                // The reported quality q is not part of the row key, so cells of all qualities for
                // one value are pooled.
                for (const auto& [value, cell] : byValue)
                    addToRow(rows[rg][covariate][value][event], cell);
            }
}

} // namespace

void writePlotRows(ReadQualCal& table, IOHandle* out, const char* label)
{
    PlotRows rows;
    // Keys of events other than M lie 33 above the quality, which is taken off for the row: key 78
    // becomes "45".
    for (const auto& [rg, byEvent] : table.qualityScoreTable)
        for (const auto& [event, byKey] : byEvent)
            for (const auto& [key, cell] : byKey)
                addToRow(rows[rg][QUALITY_SCORE]
                             [std::to_string(event == ReadQualCal::M ? key : key - 33)][event],
                         cell);
    addCovariate(rows, table.contextTable, CONTEXT);
    addCovariate(rows, table.cycleTable, CYCLE);

    char numbers[1024];
    for (auto& [rg, byCovariate] : rows)
        for (auto& [covariate, byValue] : byCovariate)
            for (auto& [value, byEvent] : byValue)
                for (auto& [event, row] : byEvent) {
                    const double reported = row.estimatedQReported;
                    // Computed from the pooled counts, so it must wait until all cells are in
                    // their rows.
                    const double empirical =
                        row.computeEmpiricalQuality(table.args.max_quality, reported);
                    // The last number is the Accuracy column: empirical 25 against reported 30
                    // gives -5.00, a quality that was overstated.
                    std::snprintf(numbers, sizeof numbers, "%ld,%.2f,%.2f,%.2f,%.2f,",
                                  static_cast<long>(row.observations), row.errorCount(), empirical,
                                  reported, empirical - reported);
                    out->printf("%s,%s,%s,%s,%s%s\n", rg.c_str(), value.c_str(),
                                kCovariateNames[covariate], kEventNames[event], numbers, label);
                }
}

void QualCal::writePlot()
{
    OutputFile output(output_, name_);
    std::unique_ptr<IOHandle> out(output.openStream());
    if (!out)
        throw RuntimeError(
            ERRMSG_FORMAT("Failed to open file %s: %s\n", output_.c_str(), std::strerror(errno)));
    out->printf("ReadGroup,CovariateValue,CovariateName,EventType,Observations,Errors,"
                "EmpiricalQuality,AverageReportedQuality,Accuracy,Recalibration\n");
    // One table in memory at a time.
    for (const auto& [path, label] : plotInputs_) {
        ReadQualCal table(path, true);
        table.load(0);
        writePlotRows(table, out.get(), label.c_str());
    }
    // Buffered data may fail only at close, so close() is tested before commit(); a throw here
    // skips the commit. EIO stands in when the stream names no error.
    if (out->error() || out->close() != 0)
        throw RuntimeError(ERRMSG_FORMAT("Failed to write to file %s: %s\n", output_.c_str(),
                                         std::strerror(out->error() ? out->error() : EIO)));
    output.commit();
}
