/*
 * Checks and converts the numeric fields of recalibration tables. integerField and decimalField
 * first walk the text to see that it has the right form up to its last character, then let the C
 * library convert it and compare the result with the bounds. A refused field is reported on stderr
 * together with its whole line.
 */
#include "algo/qcal/recal_text.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace {

bool isDigit(char c)
{
    // isdigit is undefined for negative values other than EOF, which a plain char above 127 can
    // be.
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

// Past the decimal number at p (sign, digits, fraction, exponent), or p
// itself when no digit is there.
const char* scanDecimal(const char* p)
{
    const char* start = p;
    if (*p == '+' || *p == '-')
        ++p;
    const char* digits = p;
    while (isDigit(*p))
        ++p;
    // Digits on either side of the point are enough: "5." and ".5" pass, "." and "-" do not.
    bool any = p != digits;
    if (*p == '.') {
        const char* frac = ++p;
        while (isDigit(*p))
            ++p;
        any = any || p != frac;
    }
    if (!any)
        return start;
    // The exponent counts only with a digit in it. For "1e+" the scan stops at the 'e', and
    // decimalField then refuses the field for its leftover text.
    if (*p == 'e' || *p == 'E') {
        const char* e = p + 1;
        if (*e == '+' || *e == '-')
            ++e;
        if (isDigit(*e)) {
            while (isDigit(*e))
                ++e;
            p = e;
        }
    }
    return p;
}

void invalid(const char* column, const std::string& text, const char* what,
             const std::string& line)
{
    std::fprintf(stderr, "Error: %s %s is %s in this line: %s\n", column, text.c_str(), what,
                 line.c_str());
}

} // namespace

int64_t leadingInteger(const char* text)
{
    return std::strtoll(text, nullptr, 10);
}

bool integerField(const std::string& text, const char* column, const std::string& line,
                  int64_t& out, int64_t lo, int64_t hi)
{
    const char* p = text.c_str();
    // The bool adds 0 or 1, which skips at most one sign.
    const char* digits = p + (*p == '+' || *p == '-');
    const char* end = digits;
    while (isDigit(*end))
        ++end;
    if (end == digits || *end != '\0') {
        invalid(column, text, "not an integer", line);
        return false;
    }
    out = std::strtoll(p, nullptr, 10); // saturates
    // A number too long for 64 bits arrives here as the nearest limit, so narrower bounds still
    // refuse it.
    if (out < lo || out > hi) {
        std::fprintf(stderr, "Error: %s %s is out of range [%ld, %ld] in this line: %s\n", column,
                     text.c_str(), static_cast<long>(lo), static_cast<long>(hi), line.c_str());
        return false;
    }
    return true;
}

bool decimalField(const std::string& text, const char* column, const std::string& line,
                  double& out, double lo)
{
    const char* p = text.c_str();
    const char* end = scanDecimal(p);
    if (end == p || *end != '\0') {
        invalid(column, text, "not a number", line);
        return false;
    }
    // Only the checked form reaches strtod, so it cannot take "inf" or "0x".
    out = std::strtod(p, nullptr);
    if (out < lo) {
        std::fprintf(stderr, "Error: %s %s is below %g in this line: %s\n", column, text.c_str(),
                     lo, line.c_str());
        return false;
    }
    return true;
}
