#include "algo/qcal/recal_text.h"

#include <cctype>
#include <cstdlib>
#include <string>

int64_t leadingInteger(const char* text)
{
    return std::strtoll(text, nullptr, 10);
}

double leadingDecimal(const char* text)
{
    const char* p = text;
    while (std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    const char* start = p;
    if (*p == '+' || *p == '-')
        ++p;
    const char* digits = p;
    while (std::isdigit(static_cast<unsigned char>(*p)))
        ++p;
    bool any = p != digits;
    if (*p == '.') {
        const char* frac = ++p;
        while (std::isdigit(static_cast<unsigned char>(*p)))
            ++p;
        any = any || p != frac;
    }
    if (!any)
        return 0.0;
    if (*p == 'e' || *p == 'E') {
        const char* e = p + 1;
        if (*e == '+' || *e == '-')
            ++e;
        if (std::isdigit(static_cast<unsigned char>(*e))) {
            while (std::isdigit(static_cast<unsigned char>(*e)))
                ++e;
            p = e;
        }
    }
    // strtod on the checked prefix only, so it cannot take "inf" or "0x".
    const std::string number(start, p);
    return std::strtod(number.c_str(), nullptr);
}
