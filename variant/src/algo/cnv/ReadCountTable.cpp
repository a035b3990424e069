/*
 * Moves a target-by-sample matrix to and from tab-separated text and checks target lists against
 * it. loadTargetTable collects sample names, targets and rows side by side and moves them into the
 * matrix at the end; a malformed field throws with its line number, while short lines are only
 * counted and reported. writeReadCounts writes starts as stored, 0-based, so its output is read
 * back with startsOneBased false.
 */
#include "algo/cnv/ReadCountTable.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <unordered_map>

#include "algo/cnv/cnv_text.h"
#include "base/Exception.h"
#include "base/Logger.h"
#include "base/errmsg.h"
#include "base/string_parse.h"
#include "base/text.h"

// Shared with the segmentation code, where one message appears only at level 2 exactly.
int cnvDebugLevel = 0;

namespace {

// Exact in a double, and far beyond any real count or copy ratio.
constexpr double kMaxValue = 9007199254740992.0;

[[noreturn]] void badLine(const std::string& path, size_t lineNo, const char* what)
{
    throw RuntimeError(ERRMSG_FORMAT("%s: Invalid %s at line %zu of %s\n", "CNV", what, lineNo, path.c_str()));
}

} // namespace

TargetWeightMatrix loadTargetTable(const std::string& path, bool startsOneBased)
{
    std::ifstream in(path);
    if (!in)
        throw RuntimeError(ERRMSG_FORMAT("%s: Failed to open file %s: %s\n", "CNV", path.c_str(), strerror(errno)));
    std::vector<std::string> names;
    std::vector<Target> targets;
    std::vector<std::vector<double>> rows;
    bool header = false;
    size_t skipped = 0;
    size_t lineNo = 0;
    std::string line;
    while (std::getline(in, line)) {
        ++lineNo;
        if (!line.empty() && line[0] == '#')
            continue;
        auto fields = splitString(trimWhitespace(line), '\t');
        if (fields[0] == "contig") {
            // Headers before the rows add columns; after one, the rows
            // read would lack them.
            if (!rows.empty())
                badLine(path, lineNo, "header");
            if (fields.size() < 5)
                throw RuntimeError("Incomplete header in the input file.");
            // Names from successive headers pile up: one header with samples a and b and another
            // with c make three columns, and each row then needs 4 + 3 = 7 fields.
            names.insert(names.end(), fields.begin() + 4, fields.end());
            header = true;
            continue;
        }
        if (!header)
            throw RuntimeError("Ill-constructed input data file.");
        // Fields beyond the expected number are ignored; a row with too few is dropped whole, so
        // the matrix may hold fewer targets than the file has lines.
        if (fields.size() < 4 + names.size()) {
            ++skipped;
            continue;
        }
        Target t;
        t.contig = fields[0];
        // A 1-based start of 0 must be refused before the decrement below, which would wrap the
        // unsigned value to 4294967295. The end needs no shift, since a 1-based inclusive end
        // equals a 0-based exclusive one: 101-200 becomes [100, 200).
        if (!parseCoordinate(fields[1], t.start) || (startsOneBased && t.start == 0))
            badLine(path, lineNo, "start");
        if (startsOneBased)
            --t.start;
        if (!parseCoordinate(fields[2], t.end))
            badLine(path, lineNo, "end");
        t.name = fields[3];
        std::vector<double> values(names.size());
        for (size_t j = 0; j < names.size(); ++j)
            // NaN passes the range test, and a value near DBL_MAX overflows
            // the sums; either, once normalised, never lets segmentation end.
            if (parse_double_range(fields[4 + j].c_str(), -kMaxValue, kMaxValue, values[j]) != 0 ||
                std::isnan(values[j]))
                badLine(path, lineNo, "value");
        targets.push_back(std::move(t));
        rows.push_back(std::move(values));
    }
    // getline also stops on a read error; without this test a partly read file would pass for a
    // complete table.
    if (in.bad())
        throw RuntimeError(ERRMSG_FORMAT("%s: Failed to read file %s: %s\n", "CNV", path.c_str(), strerror(errno)));
    if (rows.empty())
        throw RuntimeError("Incorrect input target weights file.");
    if (skipped) {
        std::string msg = std::to_string(skipped) + " short lines skipped in " + path;
        Logger("CNV").log(Logger::WARN, msg.c_str());
    }
    // Both sizes are taken before rows and names are moved from.
    auto nRows = int32_t(rows.size());
    auto nCols = int32_t(names.size());
    TargetWeightMatrix m(nRows, nCols, std::move(rows));
    m.sampleNames = std::move(names);
    m.targets = std::move(targets);
    return m;
}

// m.targets must hold one entry per row, since the ordered comparison indexes it up to nRows.
// Names must be equal in both modes: compared directly when ordered, used as the lookup key
// otherwise.
bool matchTargets(const TargetWeightMatrix& m, const std::vector<Target>& targets, bool ordered)
{
    if (targets.size() != size_t(m.nRows)) {
        if (cnvDebugLevel)
            fprintf(stderr, "Number of rows do not match: %zu vs. %zu.\n", targets.size(), size_t(m.nRows));
        return false;
    }
    auto same = [](const Target& a, const Target& b) {
        return a.contig == b.contig && a.start == b.start && a.end == b.end;
    };
    if (ordered) {
        for (size_t i = 0; i < targets.size(); ++i) {
            const Target& a = targets[i];
            const Target& b = m.targets[i];
            if (!same(a, b) || a.name != b.name) {
                if (cnvDebugLevel)
                    fprintf(stderr, "mismatch row: %s:%u-%u vs. %s:%u-%u", a.contig.c_str(), a.start, a.end,
                            b.contig.c_str(), b.start, b.end);
                return false;
            }
        }
        return true;
    }
    // emplace keeps the first row of a repeated name, so later rows with that name are not
    // consulted.
    std::unordered_map<std::string, size_t> byName;
    for (size_t i = 0; i < m.targets.size(); ++i)
        byName.emplace(m.targets[i].name, i);
    for (const auto& t : targets) {
        auto it = byName.find(t.name);
        if (it == byName.end() || !same(t, m.targets[it->second]))
            return false;
    }
    return true;
}

// col is not checked against the shape, because get does no range check.
std::vector<double> columnValues(const TargetWeightMatrix& m, int col)
{
    std::vector<double> out(size_t(m.nRows));
    for (int32_t i = 0; i < m.nRows; ++i)
        out[size_t(i)] = m.get(i, col);
    return out;
}

void writeReadCounts(const TargetWeightMatrix& m, const std::string& path)
{
    CnvTextFile out(path);
    FILE* f = out.get();
    fputs("##fileFormat  = tsv\n##title= Read counts per target and sample\ncontig\tstart\tstop\tname", f);
    for (const auto& name : m.sampleNames)
        fprintf(f, "\t%s", name.c_str());
    fputc('\n', f);
    for (int32_t i = 0; i < m.nRows; ++i) {
        const Target& t = m.targets[size_t(i)];
        fprintf(f, "%s\t%u\t%u\t%s\t", t.contig.c_str(), t.start, t.end, t.name.c_str());
        // %g keeps six significant digits: a count of 1234567 is written as 1.23457e+06. The tab
        // before the first value was already written after the target's name.
        for (int32_t j = 0; j < m.nCols; ++j)
            fprintf(f, j ? "\t%g" : "%g", m.get(i, j));
        fputc('\n', f);
    }
    out.close();
}
