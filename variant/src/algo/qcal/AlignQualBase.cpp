/*
 * Computes the numeric and base lookup tables for recalibration and finds a platform index by
 * name. Tables and platform map live in function-local statics, and the references at the end
 * touch both during static initialization, so that later callers only read them.
 */
#include "algo/qcal/AlignQualBase.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "base/log10_tables.h"

const char kEventLetters[4] = "MID";
const char kBaseLetters[5] = "ACGT";
const char* const kRecalTableNames[5] = {"Arguments", "Quantized", "RecalTable0", "RecalTable1",
                                         "RecalTable2"};
const char kKeyPrefixPU[3] = "PU";
const char kKeyPrefixRG[3] = "RG";

AlignQualBase::AlignQualBase()
{
    const double minusMax = -std::numeric_limits<double>::max();
    for (int d = 0; d <= kPriorWidth; ++d) {
        // A Gaussian of height 0.9 and standard deviation 0.5 quality steps.
        const double v = std::log10(0.9 * std::exp(-2.0 * d * d) + 0.0);
        // The exponential underflows to 0 from distance 20 on (exp(-800)), which would give minus
        // infinity; the lowest finite double is stored instead.
        prior[d] = std::isinf(v) ? minusMax : v;
    }
    for (int q = 0; q <= kMaxEmpiricalQuality; ++q) {
        error[q] = -q / 10.0;
        // At q 10 the error entry is -1 and this one is log10(0.9). At q 0 the error probability
        // is 1, so this entry is minus infinity.
        correct[q] = std::log10(1.0 - pow10_d(-q / 10.0));
    }
    std::memset(baseCode, kUnknownBase, sizeof baseCode);
    for (int i = 0; i < 4; ++i) {
        baseCode[static_cast<uint8_t>(kBaseLetters[i])] = static_cast<uint8_t>(i);
        // Setting bit 0x20 turns an ASCII capital into its lower-case letter.
        baseCode[static_cast<uint8_t>(kBaseLetters[i] | 0x20)] = static_cast<uint8_t>(i);
    }
    baseCode[static_cast<uint8_t>('*')] = 0;
    // Starts as the identity, so characters other than the four bases map to themselves.
    for (int i = 0; i < 256; ++i)
        complement[i] = static_cast<char>(i);
    const char pairs[][2] = {{'A', 'T'}, {'C', 'G'}, {'G', 'C'}, {'T', 'A'}};
    for (const auto& p : pairs) {
        complement[static_cast<uint8_t>(p[0])] = p[1];
        // Lower-case bases complement to upper case: 'a' gives 'T'.
        complement[static_cast<uint8_t>(p[0] | 0x20)] = p[1];
    }
}

const AlignQualBase& AlignQualBase::tables()
{
    static const AlignQualBase t;
    return t;
}

const std::map<std::string, int>& platformIndexByName()
{
    // No name maps to 4 or 7: those indices are not supported.
    static const std::map<std::string, int> names = {
        {"ILLUMINA", 0}, {"SLX", 0},      {"SOLEXA", 0},     {"ELEMENT", 0},   {"SOLID", 1},
        {"PACBIO", 2},   {"COMPLETE", 3}, {"DNBSEQ", 3},     {"LS454", 5},     {"454", 5},
        {"IONTORRENT", 6}, {"CAPILLARY", 8}, {"HELICOS", 9},
    };
    return names;
}

int matchPlatform(const char* text)
{
    if (!text)
        return -1;
    // The map's order decides between several hits, not their place in the text: "PACBIO ILLUMINA"
    // gives 0, for ILLUMINA.
    for (const auto& [name, index] : platformIndexByName())
        if (std::strstr(text, name.c_str()))
            return index;
    return -1;
}

namespace {

// Before main, while only one thread runs.
[[maybe_unused]] const AlignQualBase& kTablesBuilt = AlignQualBase::tables();
[[maybe_unused]] const std::map<std::string, int>& kPlatformsBuilt = platformIndexByName();

} // namespace
