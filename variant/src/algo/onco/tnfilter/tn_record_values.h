#ifndef VARIANT_ALGO_TNFILTER_TN_RECORD_VALUES_H
#define VARIANT_ALGO_TNFILTER_TN_RECORD_VALUES_H

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

struct VCFRecord;

// Reading the somatic caller's annotations off a record.

// The number at the start of text (blanks skipped, what follows ignored);
// false when there is none, it is NaN or it does not fit.
bool leadingDouble(const std::string& text, double& out);
bool leadingInt(const std::string& text, int& out);

// The values of an INFO key, or of one sample's FORMAT key, each read as a
// leading number (integers in base 10): `fallback` when the key (or the
// sample) is absent or has no value, none when a value is not a number.
std::optional<std::vector<double>> getInfoDoubles(const VCFRecord& record, const char* key,
                                                  std::vector<double> fallback = {});
std::optional<std::vector<int>> getInfoInts(const VCFRecord& record, const char* key,
                                            std::vector<int> fallback = {});
std::optional<std::vector<double>> getFormatDoubles(const VCFRecord& record,
                                                    const std::string& sample, const char* key,
                                                    std::vector<double> fallback = {});
std::optional<std::vector<int>> getFormatInts(const VCFRecord& record, const std::string& sample,
                                              const char* key, std::vector<int> fallback = {});

// An allele-specific count table ("[1,2|3,4]"): one list per allele, REF
// first. A text ending in ',' or '|' loses the numbers after the last '|'.
// None when a number cannot be read.
std::optional<std::vector<std::vector<int>>> parseAlleleTable(const std::string& text);

// The values of an INFO key as one text, joined with ','.
std::string infoText(const VCFRecord& record, const char* key);
// A one-byte allele of code 31 or less.
bool isSymbolicAllele(const VCFRecord& record, size_t alt);
// ALT length minus REF length.
int alleleLengthChange(const VCFRecord& record, size_t alt);
// The same with both lengths taken as text: a symbolic ALT counts with its
// name ("<NON_REF>" is nine long).
int alleleTextLengthChange(const VCFRecord& record, size_t alt);
// The sum of counts, none when it does not fit an int.
std::optional<int> countTotal(const std::vector<int>& counts);
// The counts of one sample's FORMAT key when there is one per allele (REF
// first), none is negative and their sum fits an int; none otherwise, the
// key absent included.
std::optional<std::vector<int>> alleleCounts(const VCFRecord& record, const std::string& sample,
                                             const char* key);

// The Phred-scaled INFO quality of a probability: min(93, the nearest
// integer to -10 log10 p), raised to 1 when it is 0 or less.
int phredInfoQuality(double p);

#endif
