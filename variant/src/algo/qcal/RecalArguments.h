#ifndef VARIANT_ALGO_QCAL_RECALARGUMENTS_H
#define VARIANT_ALGO_QCAL_RECALARGUMENTS_H

#include <cstdint>
#include <string>
#include <vector>

// The settings of a recalibration table, in the order of their binary form.
// Fields without a use here are carried from file to file unchanged.
struct RecalArguments {
    // Bounds of what a table may declare: beyond them the count arrays and
    // lookup buffers would not fit in memory.
    static constexpr int32_t kMaxCycleValue = 1000000;
    static constexpr int32_t kMaxContextSize = 8;

    int32_t max_quality = 93;
    std::string binary_tag_name;
    std::vector<std::string> covariate;
    std::string default_platform;
    int8_t deletions_default_quality = 45;
    std::string force_platform;
    int32_t indels_context_size = 3;
    int8_t insertions_default_quality = 45;
    int8_t low_quality_tail = 2;
    int32_t maximum_cycle_value = 500;
    int32_t mismatches_context_size = 2;
    int8_t mismatches_default_quality = -1;
    bool no_standard_covs = false;
    int32_t quantizing_levels = 16;
    double prior = -1.0;
    bool run_without_dbsnp = false;
    int32_t min_qual = 6;
    int32_t use_table_quantization = 0;
    uint8_t context_tail_quality = 2;

    // One row of the Arguments table ("name\tvalue"). False after printing
    // why: a wrong field count, a bad boolean, or an integer setting that is
    // not an integer or out of bounds.
    bool parseLine(const std::string& line);
};

#endif
