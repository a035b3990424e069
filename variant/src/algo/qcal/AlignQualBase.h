#ifndef VARIANT_ALGO_QCAL_ALIGNQUALBASE_H
#define VARIANT_ALGO_QCAL_ALIGNQUALBASE_H

#include <cstdint>
#include <map>
#include <string>

// Shared vocabulary of base-quality recalibration: the numeric tables of the
// empirical-quality estimate, base codes, platform names and the fixed names
// of the recalibration table file. Built once before main, read-only after.
struct AlignQualBase {
    static constexpr int kMaxEmpiricalQuality = 60; // candidates of the estimate
    static constexpr int kPriorWidth = 40;          // largest prior distance
    static constexpr int kUnknownBase = 4;          // base code of a non-base

    double prior[kPriorWidth + 1];        // log10 of the Gaussian prior per distance
    double error[kMaxEmpiricalQuality + 1];   // log10 error probability of quality Q
    double correct[kMaxEmpiricalQuality + 1]; // log10 of its complement
    uint8_t baseCode[256];                // A C G T (either case, * as A) 0..3, else 4
    char complement[256];

    static const AlignQualBase& tables();

private:
    AlignQualBase();
};

// Event letters "MID" (by ReadQualCal::MUTATION) and base letters "ACGT".
extern const char kEventLetters[4];
extern const char kBaseLetters[5];
// Table names of the recalibration table file, in file order.
extern const char* const kRecalTableNames[5];
// Prefixes of read-group keys: by platform unit, else by read-group ID.
extern const char kKeyPrefixPU[3];
extern const char kKeyPrefixRG[3];

// Platform name -> index, ordered by name.
const std::map<std::string, int>& platformIndexByName();
// Index of the first name (byte order) found anywhere inside text, which
// the caller has upper-cased; -1 when none.
int matchPlatform(const char* text);

#endif
