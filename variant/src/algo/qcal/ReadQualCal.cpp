/*
 * Loads a text recalibration table into maps keyed by read group and prepares the lookups built
 * from them. Each table announces its column and row counts, and the tables must come in a fixed
 * order. While rows are stored, the ranges of the quality keys and cycles are widened, and the
 * size of the later lookup is checked from the quality ranges before anything is built. Most
 * faults in the file are printed where they are found and passed up as false, which load() turns
 * into one exception. Lookups are built at the end of load() or, when deferred, once a thread pool
 * is set.
 */
#include "algo/qcal/ReadQualCal.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "algo/qcal/AlignQualBase.h"
#include "algo/qcal/recal_text.h"
#include "base/Exception.h"
#include "base/errmsg.h"
#include "base/text.h"
#include "readdata/IOHandle.h"

namespace {

// Column counts of the five tables, in file order.
constexpr int kTableColumns[5] = {2, 3, 6, 6, 8};

void failedToRead(const std::string& path)
{
    std::fprintf(stderr, "Error: failed to read table file %s\n", path.c_str());
}

// True means the row is bad and the message has been printed.
bool wrongFieldCount(const std::vector<std::string>& f, size_t n, const std::string& line)
{
    if (f.size() == n)
        return false;
    std::fprintf(stderr, "Error: there should be %zu tokens in this line: %s\n", n, line.c_str());
    return true;
}

} // namespace

// False covers both the end of the input and a read error. An empty line is a success with an
// empty string, which is how the blank line between tables gets through.
bool readTableLine(IOHandle* in, std::string& line)
{
    char buf[kMaxTableLine];
    const int64_t n = in->read_until(buf, sizeof buf, '\n');
    if (n <= 0)
        return false;
    // A count that fills the buffer may mean a line cut short, and its remainder would then be
    // taken for the next row. This throws directly instead of returning false.
    if (n >= kMaxTableLine)
        throw RuntimeError(ERRMSG_LOOKUP("Recal table line is too long\n"));
    line.assign(buf, static_cast<size_t>(n));
    if (!line.empty() && line.back() == '\n')
        line.pop_back();
    return true;
}

int parseEventType(const std::string& text)
{
    if (text.size() == 1)
        for (int e = 0; e < ReadQualCal::kEvents; ++e)
            if (text[0] == kEventLetters[e])
                return e;
    std::fprintf(stderr, "Error: invalid operation %s\n", text.c_str());
    // 3 lies past the event indices; splitRow() recognises it by comparing with kEvents, so it
    // must not become a valid event.
    return 3;
}

ReadQualCal::ReadQualCal(const std::string& path, bool noLookup) : path(path), noLookup(noLookup)
{
}

ReadQualCal::~ReadQualCal() {}

void ReadQualCal::setStaticLevels(const std::vector<int32_t>& levels)
{
    staticLevels = levels;
    // The flag tells an empty set of levels apart from levels that were not given.
    staticLevelsGiven = true;
    if (levels.empty())
        std::fprintf(stderr, "Warning: the static quantization level is 0!\n");
}

int ReadQualCal::platformIndex(const char* text)
{
    if (!text)
        return -1;
    // Upper-casing first makes the match independent of the case of the text.
    return matchPlatform(toUpper(text).c_str());
}

// Returns the index of the read group, or -1 for a null or unknown id. With a platform text it
// also records the platform, and an unrecognised platform gives -1 too, even when the id is known.
// Without one it is a plain lookup that changes nothing.
int ReadQualCal::bindReadGroup(const char* id, const char* pl)
{
    // Sized on first use, because the number of read groups is known only after load(). -1 marks a
    // group with no platform bound yet.
    if (pl && platformByReadGroup.size() != readGroupIndex.size())
        platformByReadGroup.resize(readGroupIndex.size(), -1);
    auto it = id ? readGroupIndex.find(id) : readGroupIndex.end();
    if (it == readGroupIndex.end())
        return -1;
    if (!pl)
        return it->second;
    const int platform = platformIndex(pl);
    // Returning here leaves an earlier binding of the group as it was.
    if (platform < 0)
        return -1;
    platformByReadGroup[static_cast<size_t>(it->second)] = platform;
    return it->second;
}

// Either completes or throws InvalidArgument for a file that cannot be opened or is refused; the
// detail has by then gone to stderr. With noLookup the maps are filled, but no size is checked, no
// index is assigned and no lookup is built.
void ReadQualCal::load(int32_t deferredFlag)
{
    deferred = deferredFlag;
    std::unique_ptr<IOHandle> in(openIOHandle(path.c_str(), "r"));
    bool ok = false;
    if (!in) {
        std::fputs(ERRMSG_FORMAT("Failed to open file %s: %s\n", path.c_str(), std::strerror(errno)),
                   stderr);
    } else {
        // The size check needs the complete quality ranges, so it can run only after the whole
        // file has been read.
        ok = readFile(in.get()) && (noLookup || checkLookupSizes());
    }
    in.reset();
    if (!ok)
        throw InvalidArgument("Error: QualCal failed to load table file " + path);
    if (noLookup)
        return;
    // Indices follow the iteration order of the read group table, so a group named only in the
    // later tables gets none.
    int32_t index = 0;
    for (const auto& entry : readGroupTable)
        readGroupIndex[entry.first] = index++;
    if (!deferred)
        buildLookupTables();
}

void ReadQualCal::setThreadPool(thread_coop* p)
{
    pool = p;
    // When load() was told to defer, this call does the building, so it has to come after load().
    // The flag is cleared first, so that setting another pool later does not build the lookups
    // again.
    if (deferred && !noLookup) {
        deferred = 0;
        buildLookupTables();
    }
}

bool ReadQualCal::readFile(IOHandle* in)
{
    std::string line;
    std::vector<std::string> f;
    if (!readTableLine(in, line)) {
        failedToRead(path);
        return false;
    }
    // The first line splits at the colons into "#", the name with its version, and the table
    // count, so field 2 is the count.
    split_string(line, ":", f);
    if (f.size() < 3) {
        std::fprintf(stderr, "Error: wrong format for quality table\n");
        return false;
    }
    int64_t tables = 0;
    if (!integerField(f[2], "table count", line, tables))
        return false;
    // Fewer than five tables are accepted, as long as they are the first ones in order.
    for (int64_t i = 0; i < tables; ++i) {
        if (!readTableLine(in, line)) {
            failedToRead(path);
            return false;
        }
        f.clear();
        split_string(line, ":", f);
        // A line such as "#:QUORVANE_QCAL_TABLE:3:94" gives 3 columns and 94 rows.
        if (f.size() < 4) {
            std::fprintf(stderr, "Error: wrong format for quality table\n");
            return false;
        }
        // The Arguments row count is written "17;".
        std::string rowText = f[3];
        if (!rowText.empty() && rowText.back() == ';')
            rowText.pop_back();
        int64_t ncols = 0, nrows = 0;
        if (!integerField(f[2], "column count", line, ncols) ||
            !integerField(rowText, "row count", line, nrows))
            return false;
        if (!readTableLine(in, line)) {
            failedToRead(path);
            return false;
        }
        f.clear();
        split_string(line, ":", f);
        if (f.size() < 3) {
            std::fprintf(stderr, "Error: wrong format for quality table\n");
            return false;
        }
        // The second header line is prefix, name and description, so the name is field 2 as well.
        const std::string name = f[2];
        if (i >= 5) {
            std::fprintf(stderr, "Error: unsupported table %s\n", name.c_str());
            return false;
        }
        if (name != kRecalTableNames[i]) {
            std::fprintf(stderr, "Error: expecting %ld-th table %s but got %s\n",
                         static_cast<long>(i), kRecalTableNames[i], name.c_str());
            return false;
        }
        // The titles are read only to step over them; the columns are checked by their number from
        // the header.
        if (!readTableLine(in, line)) { // the column titles
            failedToRead(path);
            return false;
        }
        if (ncols != kTableColumns[i]) {
            std::fprintf(stderr, "Error: there should be %d columns but got %ld in this table: %s\n",
                         kTableColumns[i], static_cast<long>(ncols), name.c_str());
            return false;
        }
        if (i == 1) {
            // Sized from the header: refuse a count no 8-bit quality can fill.
            if (nrows > QuantizationMap::kMaxLength) {
                std::fprintf(stderr,
                             "Error: there should be at most %d rows but got %ld in this table: %s\n",
                             QuantizationMap::kMaxLength, static_cast<long>(nrows), name.c_str());
                return false;
            }
            quantizationMap.resize(static_cast<int32_t>(nrows));
        }
        // Reads exactly as many rows as declared. With a wrong count, either a row is taken for
        // the blank line or the blank line for a row.
        for (int64_t r = 0; r < nrows; ++r) {
            if (!readTableLine(in, line)) {
                std::fprintf(stderr, "Error: table file terminates prematurely: %s\n", path.c_str());
                return false;
            }
            bool rowOk = false;
            switch (i) {
            // The arguments have to come first, because later rows are checked against limits held
            // in args, such as the maximum cycle.
            case 0: rowOk = args.parseLine(line); break;
            case 1: rowOk = quantizationMap.parseLine(line); break;
            case 2: rowOk = parseReadGroupRow(line); break;
            case 3: rowOk = parseQualityScoreRow(line); break;
            default: rowOk = parseCovariateRow(line); break;
            }
            if (!rowOk)
                return false;
        }
        // The last table needs this line as well; a file that ends right after its last row is
        // refused.
        if (!readTableLine(in, line)) { // the empty line after the table
            failedToRead(path);
            return false;
        }
    }
    return true;
}

// Where the fields of a data row of the cell tables are.
struct RecalRowLayout {
    size_t fields;
    size_t event;
    bool keyed;               // QualityScore (field 1) keys the cell
    size_t reported;          // the reported quality
    const char* reportedName;
    size_t empirical;         // EmpiricalQuality: checked, not kept
    size_t observed;          // Observations, then Errors
};

namespace {

// The numbers are field positions in the order of the column titles, so a moved or added column
// has to be changed here, in kTableColumns and in the writer together.
constexpr RecalRowLayout kReadGroupRow{6, 1, false, 3, "EstimatedQReported", 2, 4};
constexpr RecalRowLayout kQualityScoreRow{6, 2, true, 1, "QualityScore", 3, 4};
constexpr RecalRowLayout kCovariateRow{8, 4, true, 1, "QualityScore", 5, 6};

// Quality key of a row: the score, plus 33 for I and D (their keys are the
// characters of the BI and BD texts). -1: the row is skipped with a warning;
// -2: the score is not an integer of 0 or more and the file is refused.
int qualityKey(const std::string& score, int event, int maxQuality, const std::string& line)
{
    int64_t q = 0;
    if (!integerField(score, "QualityScore", line, q))
        return -2;
    if (q < 0) {
        std::fprintf(stderr, "Error: invalid quality score %s in this line: %s\n", score.c_str(),
                     line.c_str());
        return -2;
    }
    const int64_t k = event == ReadQualCal::M ? q : q + 33;
    if (k > maxQuality || k > 255) {
        std::fprintf(stderr, "Warning: skip this large score %s in this line: %s\n", score.c_str(),
                     line.c_str());
        return -1;
    }
    return static_cast<int>(k);
}

// The cell of a data row from its numbers; false after a message when a
// field is not a number or out of range.
bool rowCell(const std::vector<std::string>& f, const RecalRowLayout& layout, const std::string& line,
             QCalDataUnit& cell)
{
    double quality = 0, empiricalQuality = 0, errors = 0;
    int64_t observations = 0;
    // Observations and errors must be 0 or more. The cell is assigned only when the four fields
    // have passed, so a refused row leaves it untouched.
    if (!decimalField(f[layout.reported], layout.reportedName, line, quality) ||
        !decimalField(f[layout.empirical], "EmpiricalQuality", line, empiricalQuality) ||
        !integerField(f[layout.observed], "Observations", line, observations, 0) ||
        !decimalField(f[layout.observed + 1], "Errors", line, errors, 0))
        return false;
    cell = QCalDataUnit::fromRow(quality, observations, errors);
    return true;
}

} // namespace

// The fields of a data row of the cell tables, its event and its cell; with
// a quality, also the row's quality key, and its range widened. 1: use the
// row; 0: skip it; -1: refuse the file.
int ReadQualCal::splitRow(const std::string& line, const RecalRowLayout& layout,
                          std::vector<std::string>& f, int& event, int& key, QCalDataUnit& cell)
{
    split_string(line, "\t", f);
    if (wrongFieldCount(f, layout.fields, line))
        return -1;
    // The event must be known before the score is read, as it decides whether 33 is added to the
    // key.
    event = parseEventType(f[layout.event]);
    if (event >= kEvents)
        return -1;
    if (layout.keyed) {
        key = qualityKey(f[1], event, args.max_quality, line);
        // Only a malformed score ends here; a score that is merely too large waits until the
        // numbers of the row have been checked.
        if (key == -2)
            return -1;
    }
    // A row skipped for its score is still checked.
    if (!rowCell(f, layout, line, cell))
        return -1;
    if (!layout.keyed)
        return 1;
    if (key < 0)
        return 0;
    // Only accepted rows widen the range, so a skipped large score does not enlarge the lookup.
    qualityRange[f[0]][static_cast<size_t>(event)].widen(static_cast<uint8_t>(key));
    return 1;
}

bool ReadQualCal::parseReadGroupRow(const std::string& line)
{
    std::vector<std::string> f;
    int event = 0, key = 0;
    QCalDataUnit cell;
    const int use = splitRow(line, kReadGroupRow, f, event, key, cell);
    // A skipped row counts as success and a refused one as failure, so 0 becomes true and -1
    // false.
    if (use <= 0)
        return use == 0;
    // A repeated row for the same group and event replaces the earlier one.
    readGroupTable[f[0]][event] = cell;
    // Gives the group a range entry even if no quality row follows, without disturbing one that
    // exists.
    qualityRange.try_emplace(f[0]);
    return true;
}

bool ReadQualCal::parseQualityScoreRow(const std::string& line)
{
    std::vector<std::string> f;
    int event = 0, k = 0;
    QCalDataUnit cell;
    const int use = splitRow(line, kQualityScoreRow, f, event, k, cell);
    if (use <= 0)
        return use == 0;
    qualityScoreTable[f[0]][event][static_cast<uint8_t>(k)] = cell;
    return true;
}

bool ReadQualCal::parseCovariateRow(const std::string& line)
{
    std::vector<std::string> f;
    int event = 0, k = 0;
    QCalDataUnit cell;
    // This also widens the quality range, so a row dropped below for its cycle has still been
    // counted there.
    const int use = splitRow(line, kCovariateRow, f, event, k, cell);
    if (use <= 0)
        return use == 0;
    const std::string& value = f[2];
    std::map<std::string, CovariateCells>* table = &cycleTable;
    if (f[3] == "Cycle") {
        int64_t v = 0;
        if (!integerField(value, "CovariateValue", line, v))
            return false;
        // The negation is done in 64 bits, where no 32-bit maximum can overflow. Both limits
        // themselves are allowed.
        if (v > args.maximum_cycle_value || v < -static_cast<int64_t>(args.maximum_cycle_value)) {
            std::fprintf(stderr, "Warning: skip this large cycle %ld in this line: %s\n",
                         static_cast<long>(v), line.c_str());
            return true;
        }
        // Only cycles that are kept move these extremes.
        minCycle = std::min(minCycle, static_cast<int32_t>(v));
        maxCycle = std::max(maxCycle, static_cast<int32_t>(v));
    } else if (f[3] == "Context") {
        // The required length depends on the event, since substitutions and indels may use
        // different context sizes. A wrong length refuses the file, unlike a cycle that is too
        // large.
        if (value.size() != static_cast<size_t>(contextSize(event))) {
            std::fprintf(stderr,
                         "Error: length of context %s does not meet the requirement in this line: %s\n",
                         value.c_str(), line.c_str());
            return false;
        }
        // Only base letters have a context number.
        const AlignQualBase& t = AlignQualBase::tables();
        for (char c : value) {
            if (t.baseCode[static_cast<uint8_t>(c)] == AlignQualBase::kUnknownBase) {
                std::fprintf(stderr, "Error: invalid context %s in this line: %s\n", value.c_str(),
                             line.c_str());
                return false;
            }
        }
        table = &contextTable;
    }
    (*table)[f[0]][event][static_cast<uint8_t>(k)][value] = cell;
    return true;
}

// Adds up what the lookup of each read group and event would take and refuses the file if one
// exceeds the limit, before any of that memory is requested.
bool ReadQualCal::checkLookupSizes() const
{
    for (const auto& [name, cells] : readGroupTable) {
        auto r = qualityRange.find(name);
        for (const auto& [event, cell] : cells) {
            (void)cell;
            // Without an accepted quality row there is no range to size, so the pair is passed
            // over.
            if (r == qualityRange.end() || r->second[static_cast<size_t>(event)].empty())
                continue;
            const DimensionIndex& d = r->second[static_cast<size_t>(event)];
            // Four letters per position plus one extra slot: a context size of 2 gives 16 + 1 =
            // 17.
            const int64_t contexts = (int64_t(1) << (2 * contextSize(event))) + 1;
            // The arithmetic is 64-bit so that a huge size is compared and not wrapped. Keys 2..45
            // are 44 qualities; with 17 contexts and, say, 1001 cycle slots that makes 748749
            // bytes.
            const int64_t bytes = 1 + (int64_t(d.max) - d.min + 1) * contexts * cycleSlots();
            if (bytes > kMaxLookupBytes) {
                std::fprintf(stderr,
                             "Error: read group %s needs a lookup of %ld bytes for event %c, more "
                             "than %ld\n",
                             name.c_str(), static_cast<long>(bytes), kEventLetters[event],
                             static_cast<long>(kMaxLookupBytes));
                return false;
            }
        }
    }
    return true;
}
