/*
 * Keeps duplication counters per library, prints them, turns them into a table with an estimated
 * library size, and saves and merges them as text. DupMetricsTotals holds parallel vectors in
 * which one index stands for one library. Shards in memory are added by that index, while partial
 * files are matched by library name, since each file numbers its libraries itself. A metrics file
 * is opened, written, checked for stream errors, closed and only then committed.
 */
#include "algo/demo/DupMetrics.h"

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <boost/math/tools/roots.hpp>

#include "base/Exception.h"
#include "base/errmsg.h"
#include "base/text.h"
#include "readdata/IOHandle.h"
#include "readdata/OutputFile.h"

namespace {

// Indexed by DupCounter, so the order must follow the enum. The names are also the keys in partial
// files: the merge looks them up here and refuses a file with a name that is not listed.
const char* const kCounterNames[kDupCounters] = {
    "chimeric_paired", "duped",         "duped_chimeric_paired",   "duped_paired", "duped_unpaired",
    "isize_errors",    "optical_dup",   "paired",                  "reads",        "r_errors",
    "secondary_supplementary", "u_errors", "unmapped",              "unpaired",     "qcfail",
};

const char* const kHeaderWithQcFail =
    "LIBRARY\tUNPAIRED_READS_EXAMINED\tREAD_PAIRS_EXAMINED\tQCFAIL_READS\tSECONDARY_OR_SUPPLEMENTARY_RDS\t"
    "UNMAPPED_READS\tUNPAIRED_READ_DUPLICATES\tREAD_PAIR_DUPLICATES\tREAD_PAIR_OPTICAL_DUPLICATES\t"
    "PERCENT_DUPLICATION\tESTIMATED_LIBRARY_SIZE\n";
const char* const kHeader =
    "LIBRARY\tUNPAIRED_READS_EXAMINED\tREAD_PAIRS_EXAMINED\tSECONDARY_OR_SUPPLEMENTARY_RDS\t"
    "UNMAPPED_READS\tUNPAIRED_READ_DUPLICATES\tREAD_PAIR_DUPLICATES\tREAD_PAIR_OPTICAL_DUPLICATES\t"
    "PERCENT_DUPLICATION\tESTIMATED_LIBRARY_SIZE\n";

long long ll(int64_t v)
{
    return static_cast<long long>(v);
}

[[noreturn]] void cannot(const char* what, const std::string& path, const std::string& why = "")
{
    throw InvalidArgument(std::string("Dedup: cannot ") + what + " file " + path + (why.empty() ? "" : ", " + why));
}

// Parses a whole signed decimal token; false when it is not one.
bool parseInt64(const std::string& token, int64_t& out)
{
    if (token.empty())
        return false;
    // strtoll sets errno on overflow but never clears it, so it is reset first. The end pointer
    // test refuses tokens such as 12x that are only partly a number.
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(token.c_str(), &end, 10);
    if (errno != 0 || *end != '\0')
        return false;
    out = v;
    return true;
}

} // namespace

const char* dupCounterName(int counter)
{
    return counter >= 0 && counter < kDupCounters ? kCounterNames[counter] : "";
}

int dupCounterIndex(const char* name)
{
    for (int c = 0; c < kDupCounters; ++c)
        if (std::strcmp(kCounterNames[c], name) == 0)
            return c;
    return -1;
}

LibraryDupCounters& LibraryDupCounters::operator+=(const LibraryDupCounters& o)
{
    for (size_t i = 0; i < v.size(); ++i)
        v[i] += o.v[i];
    return *this;
}

// Finds a library by name or appends it. Names and counters grow together so that the returned
// index fits both; histograms grow only when they are already in use.
size_t DupMetricsTotals::library(const std::string& name)
{
    for (size_t i = 0; i < libraries.size(); ++i)
        if (libraries[i] == name)
            return i;
    libraries.push_back(name);
    counters.emplace_back();
    if (!histograms.empty())
        histograms.emplace_back();
    return libraries.size() - 1;
}

void DupMetricsTotals::add(const std::vector<LibraryDupCounters>& c, const std::vector<LocusStatHistogram>& h)
{
    // Matching is by index, so the shard must number its libraries as these totals do. A shorter
    // shard leaves the later libraries as they were.
    if (counters.size() < c.size())
        counters.resize(c.size());
    for (size_t i = 0; i < c.size(); ++i)
        counters[i] += c[i];
    if (histograms.size() < h.size())
        histograms.resize(h.size());
    for (size_t i = 0; i < h.size(); ++i)
        histograms[i] += h[i];
}

int64_t estimateLibrarySize(const LibraryDupCounters& c, FILE* err)
{
    // Paired counters count reads and are halved into pairs, while the optical counter is already
    // in pairs. With 200 paired reads, 40 of them duplicates, and no optical pairs, n is 100 and u
    // is 80. Optical pairs are taken from n alone, which can bring n down to u; the result is then
    // 0.
    const int64_t pairs = c[DUP_PAIRED] / 2;
    const int64_t n = pairs - c[DUP_OPTICAL_DUP];
    const int64_t u = pairs - c[DUP_DUPED_PAIRED] / 2;
    if (n <= 0 || u >= n)
        return 0;
    const double ratio = static_cast<double>(u) / static_cast<double>(n);
    const double lo = ratio;
    // No unique pairs leave no bracket at all: ln(0) would make one of -0.
    const double hi = u > 0 ? -1.0 / std::log(ratio) : 0.0;
    // The root x is the library size as a multiple of n. At lo the function equals exp(-1 /
    // ratio), above zero; at hi it is below zero for a ratio between 0 and 1. For 0.8 the bracket
    // runs from 0.8 to about 4.48 and the root is near 2.154, so n of 100 gives 215.
    auto f = [ratio](double x) { return ratio / x - 1.0 + std::exp(-1.0 / x); };
    // u is tested first, since a ratio of 0 would make f divide by zero. A very small ratio also
    // ends here: for 1/1000, exp(-1000) underflows to 0 and f(lo) is not positive.
    if (u <= 0 || !(f(lo) > 0) || !(f(hi) < 0) || !(lo < hi)) {
        std::fprintf(err, "range (%f, %f) doesn't bracket a root for c = %f\n", lo, hi, ratio);
        return -1;
    }
    auto tolerance = [](double a, double b) { return std::fabs(b - a) <= 1e-10; };
    const std::pair<double, double> r = boost::math::tools::bisect(f, lo, hi, tolerance);
    return static_cast<int64_t>(std::llrint(static_cast<double>(n) * (r.first + r.second) / 2));
}

void printDupSummary(FILE* out, const DupMetricsTotals& totals, bool histogram)
{
    for (size_t i = 0; i < totals.libraries.size(); ++i) {
        std::fprintf(out, "library %s:\n", totals.libraries[i].c_str());
        // Stands in for a library that has a name but no counters entry yet, which then prints no
        // counter lines.
        const LibraryDupCounters zero;
        const LibraryDupCounters& c = i < totals.counters.size() ? totals.counters[i] : zero;
        for (int k = 0; k < kDupCounters; ++k)
            if (c[k] != 0)
                std::fprintf(out, "%s %lld\n", kCounterNames[k], ll(c[k]));
        if (i >= totals.histograms.size())
            continue;
        const LocusStatHistogram& h = totals.histograms[i];
        std::fprintf(out, "optical dup clusters %lld, maxdup %lld, total optical dup pairs %lld\n", ll(h.total()),
                     ll(static_cast<int64_t>(h.counts.size())), ll(c[DUP_OPTICAL_DUP]));
        if (histogram) {
            std::fprintf(out, "optical duplicates histogram:\n");
            for (size_t j = 0; j < h.counts.size(); ++j)
                std::fprintf(out, "%f %lld\n", static_cast<double>(j) * h.binsize + h.min, ll(h.counts[j]));
        }
    }
}

namespace {

void writeTable(FILE* f, const DupMetricsTotals& totals)
{
    // The QCFAIL_READS column appears when any library has such reads, so the sum is needed before
    // the header, and every row must follow the same choice.
    int64_t qcfail = 0;
    for (const LibraryDupCounters& c : totals.counters)
        qcfail += c[DUP_QCFAIL];
    const bool withQcFail = qcfail != 0;
    std::fputs(withQcFail ? kHeaderWithQcFail : kHeader, f);
    int64_t onlySize = 0;
    const LibraryDupCounters zero;
    for (size_t i = 0; i < totals.libraries.size(); ++i) {
        const LibraryDupCounters& c = i < totals.counters.size() ? totals.counters[i] : zero;
        const std::string& name = totals.libraries[i].empty() ? "Unknown Library" : totals.libraries[i];
        const int64_t examined = c[DUP_PAIRED] + c[DUP_UNPAIRED];
        // The column holds a fraction: 30 duplicates among 200 examined reads print as 0.150000.
        const double percent = examined ? static_cast<double>(c[DUP_DUPED]) / static_cast<double>(examined) : 0.0;
        const int64_t size = estimateLibrarySize(c);
        onlySize = size;
        std::fprintf(f, "%s\t%lld\t%lld\t", name.c_str(), ll(c[DUP_UNPAIRED]), ll(c[DUP_PAIRED] / 2));
        if (withQcFail)
            std::fprintf(f, "%lld\t", ll(c[DUP_QCFAIL]));
        std::fprintf(f, "%lld\t%lld\t%lld\t%lld\t%lld\t%f\t%lld\n", ll(c[DUP_SECONDARY_SUPPLEMENTARY]),
                     ll(c[DUP_UNMAPPED]), ll(c[DUP_DUPED_UNPAIRED]), ll(c[DUP_DUPED_PAIRED] / 2),
                     ll(c[DUP_OPTICAL_DUP]), percent, ll(size));
    }
    // An estimate of at least 1 also means that u below is above zero, since estimateLibrarySize
    // otherwise returns 0 or -1; the division depends on it.
    if (totals.libraries.size() != 1 || onlySize < 1)
        return;
    const LibraryDupCounters& c = totals.counters.empty() ? zero : totals.counters[0];
    const double s = static_cast<double>(onlySize);
    const double p = static_cast<double>(c[DUP_PAIRED] / 2);
    const double u = static_cast<double>(c[DUP_PAIRED] / 2 - c[DUP_DUPED_PAIRED] / 2);
    std::fprintf(f, "\n#HISTOGRAM\nBIN\tVALUE\n");
    // Each value is the expected number of unique pairs at x times the present sequencing,
    // relative to the unique pairs seen now. With p 100, u 80 and s 215, x of 1 gives about 1.0
    // and x of 2 about 1.63.
    for (int x = 1; x <= 100; ++x)
        std::fprintf(f, "%.1f\t%f\n", static_cast<double>(x), s * (1 - std::exp(-(p * x) / s)) / u);
}

void writePartial(FILE* f, const DupMetricsTotals& totals)
{
    // A library's position here is the index that starts its counter lines below. Zero counters
    // can be left out, as the merge only adds what it finds.
    for (const std::string& name : totals.libraries)
        std::fprintf(f, "#LIBRARY %s\n", name.c_str());
    for (size_t i = 0; i < totals.counters.size(); ++i)
        for (int k = 0; k < kDupCounters; ++k)
            if (totals.counters[i][k] != 0)
                std::fprintf(f, "%zu %s %lld\n", i, kCounterNames[k], ll(totals.counters[i][k]));
}

} // namespace

void writeDupMetrics(const DupMetricsTotals& totals, const std::string& path, bool partial,
                     const std::string& cmdline)
{
    OutputFile output(path, "Dedup");
    writeDupMetrics(totals, output, partial, cmdline);
}

void writeDupMetrics(const DupMetricsTotals& totals, OutputFile& output, bool partial,
                     const std::string& cmdline)
{
    const std::string& path = output.path();
    FILE* f = output.openFile();
    if (!f) {
        std::string why = std::strerror(errno);
        if (why.size() > 255)
            why.resize(255);
        throw RuntimeError(ERRMSG_FORMAT("Failed to open file %s for write, %s\n", path.c_str(), why.c_str()));
    }
    // One comment line, whatever the paths on the command line hold: the
    // merge of partial files reads the file line by line.
    std::fprintf(f, "#QuorvaneCommandLine: %s\n", escapeLineBreaks(cmdline, false).c_str());
    if (partial)
        writePartial(f, totals);
    else
        writeTable(f, totals);
    // The stream state and errno are taken before the close, which ends the use of f and may
    // change errno. Buffered data can fail as late as the close, so its result counts too;
    // standard output is flushed and left open.
    const bool failed = std::ferror(f) != 0;
    const int savedErrno = errno;
    const bool closeFailed = !output.isStdout() ? std::fclose(f) != 0 : std::fflush(f) != 0;
    if (failed || closeFailed)
        throw RuntimeError(ERRMSG_FORMAT("%s: Failed to close file %s: %s\n", "Dedup", path.c_str(),
                                         std::strerror(failed ? (savedErrno ? savedErrno : EIO) : errno)));
    output.commit();
}

// Reads and checks all lines before touching totals, so a malformed line or an unknown library
// index leaves them unchanged. An overflow shows only during the final adding, when earlier lines
// have already been added. Repeated lines for one counter add up.
void mergePartialMetricsText(const std::string& path, const std::string& text, DupMetricsTotals& totals)
{
    std::vector<std::string> names; // this file's libraries, by its own index
    struct Line {
        int64_t library;
        int counter;
        int64_t value;
    };
    std::vector<Line> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t eol = text.find('\n', at);
        if (eol == std::string::npos)
            eol = text.size();
        std::string line = text.substr(at, eol - at);
        at = eol + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // This must precede the skip of # lines below. The name starts after the eight characters
        // and one separator; a bare #LIBRARY stands for an empty name.
        if (line.compare(0, 8, "#LIBRARY") == 0) {
            // The rest of the line: a library name may hold blanks.
            names.push_back(line.size() > 9 ? line.substr(9) : "");
            continue;
        }
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> tokens;
        size_t p = 0;
        while (p < line.size()) {
            while (p < line.size() && (line[p] == ' ' || line[p] == '\t'))
                ++p;
            size_t q = p;
            while (q < line.size() && line[q] != ' ' && line[q] != '\t')
                ++q;
            if (q > p)
                tokens.push_back(line.substr(p, q - p));
            p = q;
        }
        int64_t library = 0;
        int64_t value = 0;
        if (tokens.size() != 3 || !parseInt64(tokens[0], library) || library < 0 ||
            !parseInt64(tokens[2], value) || value < 0)
            cannot("read", path);
        const int counter = dupCounterIndex(tokens[1].c_str());
        if (counter < 0)
            cannot("merge", path);
        lines.push_back({library, counter, value});
    }
    // Checked after the last line, so #LIBRARY lines may come after the counters that refer to
    // them.
    for (const Line& l : lines)
        if (static_cast<uint64_t>(l.library) >= names.size())
            cannot("merge", path, "library index " + std::to_string(l.library) + " has no #LIBRARY line");
    // Libraries meet by name: files of runs over other inputs may list them
    // in another order.
    std::vector<size_t> index;
    for (const std::string& n : names)
        index.push_back(totals.library(n));
    for (const Line& l : lines) {
        int64_t& total = totals.counters[index[static_cast<size_t>(l.library)]][l.counter];
        if (__builtin_add_overflow(total, l.value, &total))
            cannot("merge", path, std::string("counter ") + kCounterNames[l.counter] + " overflows");
    }
}

void mergePartialMetrics(const std::string& path, DupMetricsTotals& totals)
{
    std::unique_ptr<IOHandle> in(openIOHandle(path.c_str(), "r"));
    if (!in)
        cannot("open", path, std::strerror(errno));
    std::string text;
    char buffer[16384];
    int64_t n;
    while ((n = in->read(buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    if (n < 0 || in->error())
        cannot("read", path, in->strerror());
    mergePartialMetricsText(path, text, totals);
}
