// The panel of normals as an HDF5 file: save and load.

#include "algo/cnv/PanelFile.h"

#include <hdf5.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "algo/cnv/Hdf5File.h"
#include "algo/cnv/PanelOfNormals.h"
#include "algo/cnv/cnv_text.h"
#include "base/Assert.h"
#include "base/Exception.h"
#include "base/errmsg.h"
#include "base/string_parse.h"
#include "readdata/OutputFile.h"

using namespace panel_file;

namespace {

// Refuses a dataset whose size does not agree with what it describes.
void expectSize(const std::string& path, const PanelDataset& d, const char* unit, size_t have, size_t want,
                const std::string& of)
{
    // The sizes must match exactly. 90 names for 100 targets are reported as "has 90 names for the
    // 100 targets of" followed by the path of the table.
    if (have != want)
        panelFileDamaged(path, d.path,
                         "has " + std::to_string(have) + " " + unit + " for the " + std::to_string(want) + " " + of);
}

// The targets of a table of contig, 1-based start and end strings (a
// trailing partial entry is ignored) named by names, which must list each.
std::vector<Target> parseTargets(const std::string& path, const PanelDataset& tableSet,
                                 const std::vector<std::string>& table, const PanelDataset& namesSet,
                                 const std::vector<std::string>& names)
{
    // The table is flat, three strings per target, so 7 strings make 2 targets and the last string
    // is dropped.
    const size_t n = table.size() / 3;
    // Must come before the loop, which indexes names by target number without a further check.
    expectSize(path, namesSet, "names", names.size(), n, std::string("targets of ") + tableSet.path);
    std::vector<Target> targets(n);
    for (size_t i = 0; i < n; ++i) {
        int64_t start = 0, end = 0;
        // A start of at least 1 keeps the subtraction below from wrapping, and the upper limit
        // makes both casts to 32 bits lossless.
        if (parse_integer(table[3 * i + 1].c_str(), 10, 1, UINT32_MAX, start) != 0 ||
            parse_integer(table[3 * i + 2].c_str(), 10, 0, UINT32_MAX, end) != 0)
            panelFileDamaged(path, tableSet.path, "has an invalid range for target " + std::to_string(i + 1));
        // Undoes the start + 1 of the writer. An inclusive 1-based end equals an exclusive 0-based
        // one, so 101 and 200 become [100, 200) with the end unchanged.
        targets[i] = Target{table[3 * i], uint32_t(start - 1), uint32_t(end), names[i]};
    }
    return targets;
}

// A matrix stored transposed: one row per sample name, one column per
// target.
void expectStoredShape(const std::string& path, const PanelDataset& d, const RowMajorMatrix& m, size_t targets,
                       const PanelDataset& targetSet, size_t samples, const PanelDataset& sampleSet)
{
    // Columns are compared with targets because the file holds one sample per row: 3 samples over
    // 1000 targets are stored as 3 rows of 1000 values.
    expectSize(path, d, "columns", size_t(m.nCols), targets, std::string("targets of ") + targetSet.path);
    expectSize(path, d, "rows", size_t(m.nRows), samples, std::string("names of ") + sampleSet.path);
}

// Serves the target tables as well as the name lists, since both are flat lists of strings. A
// dataset that cannot be opened becomes a RuntimeError with the caller's text; an Hdf5Failure
// passes through to the handler in load.
std::vector<std::string> readNames(Hdf5File& f, const PanelDataset& d, const char* failure)
{
    std::vector<std::string> out;
    if (!f.readStrings(d.path, out))
        throw RuntimeError(failure);
    return out;
}

// A value that is not finite spreads through the normalisation into every
// copy ratio; as NaN it keeps segmentation from ever ending.
void expectFinite(const std::string& path, const PanelDataset& d, const std::vector<double>& values)
{
    // For a matrix the reported index counts through the row-major values, so index 2005 with 1000
    // columns is row 2, column 5.
    for (size_t i = 0; i < values.size(); ++i)
        if (!std::isfinite(values[i]))
            panelFileDamaged(path, d.path, "has a value that is not finite at index " + std::to_string(i));
}

// Every matrix of the panel is loaded through here, so none gets past without the check for finite
// values. The shape is left to the caller, who knows which labels it has to match.
RowMajorMatrix readMatrix(Hdf5File& f, const std::string& path, const PanelDataset& d, const char* failure)
{
    RowMajorMatrix m(0, 0);
    if (!f.readMatrix(d.path, m))
        throw RuntimeError(failure);
    expectFinite(path, d, m.data);
    return m;
}

// Turns the stored layout back into targets by samples and attaches the labels. It does not
// compare sizes, so expectStoredShape has to run on the stored matrix first. The labels are taken
// by value so that the caller can move them in.
std::unique_ptr<TargetWeightMatrix> targetMatrix(const RowMajorMatrix& stored, std::vector<std::string> samples,
                                                 std::vector<Target> targets)
{
    auto m = std::make_unique<TargetWeightMatrix>(stored.transpose());
    m->sampleNames = std::move(samples);
    m->targets = std::move(targets);
    return m;
}

} // namespace

// Checks that the panel agrees with itself, writes all datasets to the temporary path, closes the
// HDF5 file and only then commits the output. The layout has to stay in step with load, which
// verifies the same shapes.
void PanelOfNormals::save(const std::string& path) const
{
    VASSERT(fntControlMatrix && logNormals);
    // Rows are targets and columns are samples, so there is one name per column, and one target
    // and one factor per row. load refuses a file in which these sizes disagree.
    VASSERT(fntControlMatrix->sampleNames.size() == size_t(fntControlMatrix->nCols) &&
            fntControlMatrix->targets.size() == size_t(fntControlMatrix->nRows) &&
            targetFactors.size() == size_t(fntControlMatrix->nRows));
    VASSERT(logNormals->sampleNames.size() == size_t(logNormals->nCols) &&
            logNormals->targets.size() == size_t(logNormals->nRows) && logNormals->nRows == numTargets &&
            logNormals->nCols == numSamples && targetVariances.size() == size_t(numTargets));

    // The handler below reads errno to tell a system error from a library one, so a value left
    // over from earlier work must be cleared first.
    errno = 0;
    Hdf5File::checkLibraryVersion();
    // Built under a temporary name: a run that fails later leaves no panel.
    const std::unique_ptr<OutputFile> out = openCnvOutput(path);
    Hdf5File f(out->writePath(), H5F_ACC_TRUNC);
    try {
        f.writeDoubles(kVersionValues, &kVersion, 1);
        f.writeTargetTable(kTargets, fntControlMatrix->targets);
        f.writeTargetTable(kRawTargets, rawTargets);
        f.writeTargetTable(kLogNormalsTargets, logNormals->targets);
        // The factors belong to the targets of the control matrix and the variances to those of
        // the log normals; the two target lists can differ in length.
        f.writeDoubles(kTargetFactors, targetFactors.data(), targetFactors.size());
        f.writeDoubles(kTargetVariances, targetVariances.data(), targetVariances.size());
        // Stored with one row per sample, as load expects.
        f.writeMatrixTransposed(kControlMatrix, *fntControlMatrix);
        f.writeMatrixTransposed(kLogNormals, *logNormals);
        // Written as it is, because the pseudo-inverse already has samples as rows and targets as
        // columns. The reduced panel has targets as rows and is transposed, so all five stored
        // matrices have one column per target.
        f.writeMatrix(kLogNormalsPinv, logNormalsPinv);
        f.writeMatrixTransposed(kReducedPon, reducedPon);
        f.writeMatrix(kReducedPonPinv, reducedPonPinv);
        // The names go into groups that also hold numeric data, such as the target factors or the
        // reduced panel, and not next to the target tables they describe.
        f.writeTargetNames(kTargetNames, fntControlMatrix->targets);
        f.writeTargetNames(kRawTargetNames, rawTargets);
        f.writeTargetNames(kPanelTargetNames, logNormals->targets);
        f.writeStrings(kControlSamples, fntControlMatrix->sampleNames);
        f.writeStrings(kLogNormalsSamples, logNormals->sampleNames);
        // An empty list creates no dataset, and load then reports the number of singular values as
        // -1 and not as 0.
        f.writeDoubles(kSingularValues, singularValues.data(), singularValues.size());
        // Closing belongs inside the try block: a library failure at this point must be reported
        // like a failed write and must keep the commit from being reached.
        f.close();
    } catch (const Hdf5Failure& e) {
        // A nonzero errno gives the more useful message, such as a full disk; without one, the
        // library's own description is all there is.
        if (errno != 0)
            throw RuntimeError(
                ERRMSG_FORMAT("%s: Failed to write to file %s: %s\n", "CNV", path.c_str(), strerror(errno)));
        throw RuntimeError(e.what());
    }
    // Reached only after every dataset was written and the file was closed, since each failure
    // above leaves by an exception.
    out->commit();
}

// Reads the labels first, then the numbers, and checks each dataset against the labels or matrices
// it depends on before the panel relies on its shape. Members are filled along the way, so a load
// that throws leaves the object partly filled and it must not be used as a panel.
void PanelOfNormals::load(const std::string& path)
{
    errno = 0;
    Hdf5File::checkLibraryVersion();
    Hdf5File f(path, H5F_ACC_RDONLY);
    try {
        std::vector<double> version;
        // Tested before all other datasets: an HDF5 file of another kind fails here with a message
        // that says so, and not with one about missing target names.
        if (!f.readDoubles(kVersionValues.path, version))
            throw RuntimeError(ERRMSG_FORMAT("%s: %s is not a Panel of Normals file: no dataset %s\n", "CNV",
                                             path.c_str(), kVersionValues.path));
        if (version.empty())
            panelFileDamaged(path, kVersionValues.path, "is empty");
        loadedFromFile = true;

        auto targetNames = readNames(f, kTargetNames, "Failed to load target names from Panel of Normals input file.\n");
        auto rawNames =
            readNames(f, kRawTargetNames, "Failed to load raw target names from Panel of Normals input file.\n");
        auto panelNames =
            readNames(f, kPanelTargetNames, "Failed to load panel target names from Panel of Normals input file.\n");
        auto targetTable = readNames(f, kTargets, "Failed to load target list from Panel of Normals input file.\n");
        auto rawTable = readNames(f, kRawTargets, "Failed to load raw target list from Panel of Normals input file.\n");
        auto panelTable =
            readNames(f, kLogNormalsTargets, "Failed to load panel target list from Panel of Normals input file.\n");
        auto controlSamples =
            readNames(f, kControlSamples, "Failed to load sample names from Panel of Normals input file.\n");
        auto panelSamples =
            readNames(f, kLogNormalsSamples, "Failed to load panel sample names from Panel of Normals input file.\n");

        if (!f.readDoubles(kTargetFactors.path, targetFactors))
            throw RuntimeError("Failed to load target factors (raw target count medians values) from Panel of Normals "
                               "input file.\n");
        if (!f.readDoubles(kTargetVariances.path, targetVariances))
            throw RuntimeError("Failed to load target variances from Panel of Normals input file.\n");
        // These two vectors do not pass through readMatrix, so they need the check for finite
        // values here.
        expectFinite(path, kTargetFactors, targetFactors);
        expectFinite(path, kTargetVariances, targetVariances);

        const char* countFailure = "Failed to load target normalized count from Panel of Normals input file.\n";
        auto controlTargets = parseTargets(path, kTargets, targetTable, kTargetNames, targetNames);
        const size_t fntTargets = controlTargets.size();
        // Read, checked and only then moved into its final form. The shape check needs the sizes
        // of controlTargets and controlSamples, which the move below empties.
        RowMajorMatrix control = readMatrix(f, path, kControlMatrix, countFailure);
        expectStoredShape(path, kControlMatrix, control, controlTargets.size(), kTargets, controlSamples.size(),
                         kControlSamples);
        expectSize(path, kTargetFactors, "values", targetFactors.size(), fntTargets,
                   std::string("targets of ") + kTargets.path);
        ownedControl_ = targetMatrix(control, std::move(controlSamples), std::move(controlTargets));
        // The public pointer refers to the matrix owned by this panel, so it is valid only as long
        // as ownedControl_ keeps that matrix.
        fntControlMatrix = ownedControl_.get();

        // Same steps as for the control matrix, with the panel's own targets and samples.
        auto panelTargets = parseTargets(path, kLogNormalsTargets, panelTable, kPanelTargetNames, panelNames);
        RowMajorMatrix normals = readMatrix(f, path, kLogNormals, countFailure);
        expectStoredShape(path, kLogNormals, normals, panelTargets.size(), kLogNormalsTargets, panelSamples.size(),
                         kLogNormalsSamples);
        ownedLogNormals_ = targetMatrix(normals, std::move(panelSamples), std::move(panelTargets));
        logNormals = ownedLogNormals_.get();

        auto raw = parseTargets(path, kRawTargets, rawTable, kRawTargetNames, rawNames);
        // Appends, so rawTargets must be empty beforehand if it is to hold just the list from the
        // file.
        rawTargets.insert(rawTargets.end(), raw.begin(), raw.end());

        RowMajorMatrix pinv = readMatrix(
            f, path, kLogNormalsPinv, "Failed to load target count inverse matrix from Panel of Normals input file.\n");
        RowMajorMatrix reduced = readMatrix(
            f, path, kReducedPon, "Failed to load reduced target count matrix from Panel of Normals input file.\n");
        RowMajorMatrix reducedPinv =
            readMatrix(f, path, kReducedPonPinv,
                       "Failed to load inverse of reduced target count matrix from Panel of Normals input file.\n");
        // Every factor of the panel spans its targets and samples.
        const size_t panelTargetCount = size_t(logNormals->nRows);
        // The label vectors have been moved away by now, so both counts come from the log-normals
        // matrix, whose shape was checked against them.
        const size_t panelSampleCount = size_t(logNormals->nCols);
        expectStoredShape(path, kLogNormalsPinv, pinv, panelTargetCount, kLogNormalsTargets, panelSampleCount,
                         kLogNormalsSamples);
        const std::string panelTargetsOf = std::string("targets of ") + kLogNormalsTargets.path;
        // No label list gives the number of rows of the reduced panel, so only its columns are
        // checked against the targets. Its pseudo-inverse must then have the same number of rows.
        expectSize(path, kReducedPon, "columns", size_t(reduced.nCols), panelTargetCount, panelTargetsOf);
        expectSize(path, kReducedPonPinv, "columns", size_t(reducedPinv.nCols), panelTargetCount, panelTargetsOf);
        expectSize(path, kReducedPonPinv, "rows", size_t(reducedPinv.nRows), size_t(reduced.nRows),
                   std::string("rows of ") + kReducedPon.path);
        expectSize(path, kTargetVariances, "values", targetVariances.size(), panelTargetCount, panelTargetsOf);

        // The pseudo-inverses keep their shape and only change their memory order. The reduced
        // panel needs no copying: stored rows (1, 2, 3) and (4, 5, 6) are, in the same memory, the
        // two columns of a 3 by 2 column-major matrix.
        logNormalsPinv = ColumnMajorMatrix(pinv);
        // Stored transposed: its row-major values are the column-major ones.
        reducedPon = ColumnMajorMatrix(reduced.nCols, reduced.nRows, std::move(reduced.data));
        reducedPonPinv = ColumnMajorMatrix(reducedPinv);
        // The pseudo-inverse is samples by targets, so its columns give the targets. The checks
        // above tie both counts to the log normals, which is what save asserts.
        numTargets = logNormalsPinv.nCols;
        numSamples = logNormalsPinv.nRows;
        numEigenSamples = reducedPonPinv.nRows;

        // The only optional dataset: when it cannot be opened, loading goes on and -1 marks the
        // count as unknown.
        if (f.readDoubles(kSingularValues.path, singularValues))
            numSingularValues = int32_t(singularValues.size());
        else
            numSingularValues = -1;
        f.close();
    } catch (const Hdf5Failure& e) {
        // Only library failures arrive here; the RuntimeErrors thrown above keep their own text.
        // As in save, a system error is preferred over the library's description.
        if (errno != 0)
            throw RuntimeError(ERRMSG_FORMAT("%s: Failed to load file %s: %s\n", "CNV", path.c_str(), strerror(errno)));
        throw RuntimeError(e.what());
    }
}
