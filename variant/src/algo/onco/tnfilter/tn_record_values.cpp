/*
 * Turns the text annotations of a variant record into checked numbers. Two parsers read one number
 * each, and readValues applies them to a whole value list, keeping an absent key (the fallback)
 * apart from an unreadable one (no result). The getters only choose where the list comes from.
 * Allele counts pass through further checks of number, sign and sum, so callers can index them by
 * allele and add them up without overflow.
 */
#include "algo/onco/tnfilter/tn_record_values.h"

#include <cerrno>
#include <cfloat>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "algo/annotator/site_evidence.h"
#include "base/text.h"
#include "readdata/VCFRecord.h"

namespace {

// Text that from_chars reads as the C library does: a digit or '.' first,
// after at most a '-', and no hexadecimal prefix. Blanks, '+', "inf" and
// "0x" go the library's way.
bool plainDecimal(const char* s, const char* e)
{
    if (s < e && *s == '-')
        ++s;
    if (s == e || !((*s >= '0' && *s <= '9') || *s == '.'))
        return false;
    return !(s[0] == '0' && s + 1 < e && (s[1] == 'x' || s[1] == 'X'));
}

} // namespace

// A leading number: blanks skipped, text after it ignored. Both readers
// round correctly, so the quick one gives the library's value; zero, values
// below the normal range and range errors are left to the library, which
// tells an underflow apart.
bool leadingDouble(const std::string& text, double& out)
{
    const char* s = text.c_str();
    if (plainDecimal(s, s + text.size())) {
        double v;
        const auto r = std::from_chars(s, s + text.size(), v);
        if (r.ec == std::errc() && std::fabs(v) >= DBL_MIN && !std::isnan(v)) {
            out = v;
            return true;
        }
    }
    char* end;
    // strtod sets errno on a range error but never resets it, so an old ERANGE would make a good
    // number fail.
    errno = 0;
    const double v = std::strtod(s, &end);
    // Text without a number leaves end at s. "1e999" sets ERANGE and is refused, whereas "inf" is
    // accepted as infinity.
    if (end == s || errno == ERANGE || std::isnan(v))
        return false;
    out = v;
    return true;
}

bool leadingInt(const std::string& text, int& out)
{
    const char* s = text.c_str();
    // Reading stops at the first character that is not a digit, so "3.7" gives 3. A leading '.'
    // has no integer part and is left to strtol, which refuses it.
    if (plainDecimal(s, s + text.size()) && *s != '.') {
        long v;
        const auto r = std::from_chars(s, s + text.size(), v);
        if (r.ec == std::errc()) {
            // A long may be wider than an int: "3000000000" can parse without error and still has
            // to be refused here.
            if (v < INT_MIN || v > INT_MAX)
                return false;
            out = static_cast<int>(v);
            return true;
        }
    }
    char* end;
    errno = 0;
    const long v = std::strtol(s, &end, 10);
    if (end == s || errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return false;
    out = static_cast<int>(v);
    return true;
}

namespace {

// One unreadable value rejects the whole list: "3" and "." together give no result, not a shorter
// list whose indices no longer match the alleles.
template <class T, class Read>
std::optional<std::vector<T>> readValues(const VCFRecord::Values* values, std::vector<T> fallback,
                                         Read read)
{
    if (!values || values->empty())
        return fallback;
    std::vector<T> out(values->size());
    for (size_t i = 0; i < values->size(); ++i)
        if (!read((*values)[i], out[i]))
            return std::nullopt;
    return out;
}

} // namespace

std::optional<std::vector<double>> getInfoDoubles(const VCFRecord& record, const char* key,
                                                  std::vector<double> fallback)
{
    return readValues(infoValues(record, key), std::move(fallback), leadingDouble);
}

std::optional<std::vector<int>> getInfoInts(const VCFRecord& record, const char* key,
                                            std::vector<int> fallback)
{
    return readValues(infoValues(record, key), std::move(fallback), leadingInt);
}

std::optional<std::vector<double>> getFormatDoubles(const VCFRecord& record,
                                                    const std::string& sample, const char* key,
                                                    std::vector<double> fallback)
{
    return readValues(formatValues(record, sample.c_str(), key), std::move(fallback), leadingDouble);
}

std::optional<std::vector<int>> getFormatInts(const VCFRecord& record, const std::string& sample,
                                              const char* key, std::vector<int> fallback)
{
    return readValues(formatValues(record, sample.c_str(), key), std::move(fallback), leadingInt);
}

// Brackets are skipped, ',' ends a number, and '|' ends a number and its list. In "[1,2|3,4]" the
// first ',' stores 1, '|' stores 2 and closes {1,2}, the next ',' stores 3, and the end of the
// text stores 4 and closes {3,4}.
std::optional<std::vector<std::vector<int>>> parseAlleleTable(const std::string& text)
{
    std::vector<std::vector<int>> lists;
    std::vector<int> current;
    std::string token;
    auto takeToken = [&]() {
        int v;
        if (!leadingInt(token, v))
            return false;
        current.push_back(v);
        token.clear();
        return true;
    };
    char last = 0;
    for (char c : text) {
        if (c == '[' || c == ']')
            continue;
        last = c;
        if (c == ',') {
            // An empty token is an error before ',' but not before '|', so "1,,2" fails while
            // "1,|2" gives {1} and {2}.
            if (!takeToken())
                return std::nullopt;
        } else if (c == '|') {
            if (!token.empty() && !takeToken())
                return std::nullopt;
            // Empty lists are not stored: "1||3" gives two lists, not three.
            if (!current.empty()) {
                lists.push_back(std::move(current));
                current.clear();
            }
        } else {
            token += c;
        }
    }
    // Closes the last list, which has no '|' after it. An empty text leaves last at 0 and gives an
    // empty table, not a failure.
    if (last != ',' && last != '|' && last != 0) {
        if (!takeToken())
            return std::nullopt;
        lists.push_back(std::move(current));
    }
    return lists;
}

std::string infoText(const VCFRecord& record, const char* key)
{
    const VCFRecord::Values* v = infoValues(record, key);
    return v ? joinStrings(*v, ',') : std::string();
}

bool isSymbolicAllele(const VCFRecord& record, size_t alt)
{
    return record.alts[alt].isSymbolic();
}

int alleleLengthChange(const VCFRecord& record, size_t alt)
{
    return record.alts[alt].length - record.refLength;
}

int alleleTextLengthChange(const VCFRecord& record, size_t alt)
{
    return static_cast<int>(alleleToString(record.alts[alt]).size()) - record.refLength;
}

std::optional<int> countTotal(const std::vector<int>& counts)
{
    // The 64-bit sum makes an overflow visible: two counts of 2000000000 add up to more than
    // INT_MAX and give none. Only the upper bound is tested, so negative counts have to be ruled
    // out beforehand, as alleleCounts does.
    int64_t total = 0;
    for (int c : counts)
        total += c;
    if (total > INT_MAX)
        return std::nullopt;
    return static_cast<int>(total);
}

std::optional<std::vector<int>> alleleCounts(const VCFRecord& record, const std::string& sample,
                                             const char* key)
{
    auto counts = getFormatInts(record, sample, key);
    // An absent key arrives as an empty list, and this size test refuses it too, since REF alone
    // already needs one count.
    if (!counts || counts->size() != record.alts.size() + 1)
        return std::nullopt;
    for (int c : *counts)
        if (c < 0)
            return std::nullopt;
    if (!countTotal(*counts))
        return std::nullopt;
    return counts;
}

int phredInfoQuality(double p)
{
    const double v = -10 * std::log10(p);
    // The cap is applied before rounding because p = 0 gives infinity, which lround cannot
    // represent. A p of 0.001 gives 30, and 0.9 gives 0.46, which rounds to 0 and is raised to 1.
    const long q = v > 93 ? 93 : std::lround(v);
    return q <= 0 ? 1 : static_cast<int>(q);
}
