/*
 * Sorts diploid genotype text into classes without copying it or needing a terminator:
 * genotypeClass reads both allele numbers through scanDecimal, which looks at no character from
 * the given end on.
 */
#include "algo/vcf_genotype.h"

#include <algorithm>

const char* scanDecimal(const char* p, const char* end, int64_t* out)
{
    while (p < end && (*p == ' ' || (*p >= '\t' && *p <= '\r')))
        ++p;
    bool negative = false;
    if (p < end && (*p == '-' || *p == '+'))
        negative = *p++ == '-';
    if (p == end || *p < '0' || *p > '9')
        return nullptr;
    int64_t v = 0;
    // The cap at 2^32 keeps the next multiplication by ten within 64 bits, yet stays above
    // INT32_MAX, so the clamp below still yields the 32-bit limit.
    for (; p < end && *p >= '0' && *p <= '9'; ++p)
        v = std::min<int64_t>(v * 10 + (*p - '0'), int64_t{1} << 32);
    v = negative ? -v : v;
    *out = std::clamp<int64_t>(v, INT32_MIN, INT32_MAX);
    return p;
}

int genotypeClass(const char* text, const char* end)
{
    if (end - text >= 3 && text[0] == '.' && (text[1] == '/' || text[1] == '|') && text[2] == '.')
        return GT_NO_CALL;
    int64_t a = 0, b = 0;
    const char* p = scanDecimal(text, end, &a);
    if (!p || p == end || (*p != '/' && *p != '|') || !scanDecimal(p + 1, end, &b))
        return GT_OTHER;
    return a != b ? GT_HET : a == 0 ? GT_HOM_REF : GT_HOM_VAR;
}
