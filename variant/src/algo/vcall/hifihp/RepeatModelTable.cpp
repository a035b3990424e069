#include "algo/vcall/hifihp/RepeatModelTable.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/text.h"

namespace {

// Units are carried up to this many copies.
constexpr int kExtendTo = 50;
// Lines of the item format are read in pieces of this many characters.
constexpr size_t kLinePiece = 1023;

bool acgt(const std::string& unit)
{
    return !unit.empty() && unit.find_first_not_of("ACGT") == std::string::npos;
}

// The entry of (unit, c), sized 3c when new; null when (unit, c) has no key.
std::vector<double>* entry(const std::string& unit, long long c, const std::string& owner, RepeatModelTable& table)
{
    if (c < 1 || c > kMaxRepeatKeyCount || unit.size() > static_cast<size_t>(kMaxRepeatKeyUnit)) {
        std::fprintf(stderr, "Warning: %s: repeat model entry %s with count %lld skipped\n", owner.c_str(),
                     unit.c_str(), c);
        return nullptr;
    }
    std::vector<double>& v = table[makeRepeatKey(unit.data(), static_cast<int>(unit.size()), static_cast<int>(c))];
    if (v.empty())
        v.assign(3 * static_cast<size_t>(c), 0.0);
    return &v;
}

// A value that is not a number would turn every genotype of its loci into
// NaN or infinity; it is dropped like any other unreadable item.
bool finiteValue(double v, const std::string& unit, long long c, const std::string& owner)
{
    if (std::isfinite(v))
        return true;
    std::fprintf(stderr, "Warning: %s: repeat model value for %s with count %lld is not a finite number, skipped\n",
                 owner.c_str(), unit.c_str(), c);
    return false;
}

void noteCount(std::map<RepeatKey, int>& largest, const std::string& unit, int c)
{
    int& m = largest[makeRepeatKey(unit.data(), static_cast<int>(unit.size()), 0)];
    m = std::max(m, c);
}

void readRecords(const std::string& text, const std::string& owner, RepeatModelTable& table,
                 std::map<RepeatKey, int>& largest)
{
    const char* p = text.c_str();
    char unit[16];
    int c, d, used;
    double v;
    while (std::sscanf(p, "%15s%d%d%lf%n", unit, &c, &d, &v, &used) == 4) {
        p += used;
        if (!acgt(unit) || !finiteValue(v, unit, c, owner))
            continue;
        std::vector<double>* e = entry(unit, c, owner, table);
        if (!e)
            continue;
        const long long k = static_cast<long long>(c) + d;
        if (k >= 0 && k < static_cast<long long>(e->size()))
            (*e)[static_cast<size_t>(k)] = -0.1 * v;
        noteCount(largest, unit, c);
    }
}

void readItems(const std::string& text, const std::string& owner, RepeatModelTable& table,
               std::map<RepeatKey, int>& largest)
{
    size_t at = 0;
    while (at < text.size()) {
        size_t len = text.find('\n', at);
        len = (len == std::string::npos ? text.size() : len + 1) - at;
        len = std::min(len, kLinePiece);
        const bool lastPiece = at + len == text.size();
        const std::string line = text.substr(at, len);
        at += len;
        int unitEnd = 0, end = 0;
        unsigned c, ins, del;
        if (std::sscanf(line.c_str(), "%*s%n%u%u%u%n", &unitEnd, &c, &ins, &del, &end) != 3 || line[end] != '\t')
            continue;
        const size_t unitStart = line.find_first_not_of(" \t\n\v\f\r");
        const std::string unit = line.substr(unitStart, static_cast<size_t>(unitEnd) - unitStart);
        if (!acgt(unit))
            continue;
        std::vector<double>* e = entry(unit, c, owner, table);
        if (!e)
            continue;
        const char* p = line.c_str() + end + 1;
        for (;;) {
            char* q;
            const long k = std::strtol(p, &q, 0);
            if (q == p || *q != ':')
                break;
            p = q + 1;
            const double v = std::strtod(p, &q);
            // The document's last item needs no newline after it. A file
            // saved with CRLF line ends, or with blanks after the last item,
            // keeps its last item of each line: losing it would extrapolate
            // the upper tail upward.
            char* tail = q;
            while (*tail == ' ' || *tail == '\t')
                ++tail;
            if (*tail == '\r' && tail[1] == '\n')
                ++tail;
            if (q != p && (*tail == '\n' || (*tail == '\0' && lastPiece)))
                q = tail;
            if (q == p || (*q != '\n' && *q != ',' && !(*q == '\0' && lastPiece)))
                break;
            if (!finiteValue(v, unit, c, owner))
                break;
            if (k >= 0 && static_cast<size_t>(k) < e->size())
                (*e)[static_cast<size_t>(k)] = -0.1 * v;
            noteCount(largest, unit, static_cast<int>(c));
            if (*q != ',')
                break;
            p = q + 1;
        }
    }
}

// Zeros between two given elements by linear steps from the nearer anchor
// at the true count outward; past the last one, by the last step.
void fillGaps(std::vector<double>& v, size_t c)
{
    const size_t S = v.size();
    size_t a = c;
    for (size_t i = c; i-- > 0;) {
        if (v[i] == 0)
            continue;
        const double step = (v[i] - v[a]) / static_cast<double>(a - i);
        double x = v[a];
        for (size_t j = a - 1; j > i; --j)
            v[j] = (x += step);
        a = i;
    }
    if (a > 0 && a + 1 < S) {
        const double step = v[a] - v[a + 1];
        double x = v[a];
        for (size_t j = a; j-- > 0;)
            v[j] = (x += step);
    }
    a = c;
    for (size_t i = c + 1; i < S; ++i) {
        if (v[i] == 0)
            continue;
        const double step = (v[i] - v[a]) / static_cast<double>(i - a);
        double x = v[a];
        for (size_t j = a + 1; j < i; ++j)
            v[j] = (x += step);
        a = i;
    }
    if (a + 1 < S && a > 0) {
        const double step = v[a] - v[a - 1];
        double x = v[a];
        for (size_t j = a + 1; j < S; ++j)
            v[j] = (x += step);
    }
}

} // namespace

void loadRepeatModelTable(const std::string& text, const std::string& owner, RepeatModelTable& table)
{
    std::map<RepeatKey, int> largest;
    // A byte-order mark would make the first unit unreadable and drop it.
    const std::string body = text.substr(byteOrderMarkLength(text));
    if (body.find(':') != std::string::npos)
        readItems(body, owner, table, largest);
    else
        readRecords(body, owner, table, largest);

    for (const auto& [unitKey, m] : largest) {
        if (m >= kExtendTo)
            continue;
        const std::vector<double> from = table[unitKey | static_cast<RepeatKey>(m)];
        for (int n = m + 1; n <= kExtendTo; ++n) {
            std::vector<double>& to = table[unitKey | static_cast<RepeatKey>(n)];
            to.resize(3 * static_cast<size_t>(n), 0.0);
            std::copy(from.begin(), from.end(), to.begin() + (n - m));
        }
    }
    for (auto& [key, v] : table)
        fillGaps(v, static_cast<size_t>(repeatKeyCount(key)));
}
