#ifndef VARIANT_ALGO_QCAL_QUANTIZATIONMAP_H
#define VARIANT_ALGO_QCAL_QUANTIZATIONMAP_H

#include <cstdint>
#include <string>
#include <vector>

// Quality -> output quality, with the count of each quality.
struct QuantizationMap {
    // The most rows a file's map may declare: qualities are 8-bit.
    static constexpr int32_t kMaxLength = 256;

    std::vector<uint8_t> quantized;
    std::vector<int64_t> counts;

    int32_t length() const { return static_cast<int32_t>(quantized.size()); }
    // n entries, all 0.
    void resize(int32_t n);
    // n entries mapping every quality to itself.
    void identity(int32_t n);
    // One row of the Quantized table ("quality\tcount\tquantized"). A quality
    // beyond the map is reported and ignored; false after a message for a
    // wrong field count or a field that is not an integer in its range.
    bool parseLine(const std::string& line);
    // Rounds every entry to a set of static levels (none: no change; one:
    // every entry above 5 becomes it; several: to the nearer level by error
    // probability, or to the lower one when rounding down). Levels are
    // 0..253.
    static void applyStaticLevels(QuantizationMap& map, std::vector<int> levels,
                                  bool roundingDown);
};

#endif
