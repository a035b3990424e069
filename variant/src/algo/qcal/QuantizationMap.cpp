/*
 * Fills a map from quality to output score from table rows, as an identity, or by rounding its
 * entries to a set of levels. The scores and counts are parallel arrays, and parsing writes only
 * into entries that already exist, so the map must be resized before its rows are read.
 */
#include "algo/qcal/QuantizationMap.h"

#include <algorithm>
#include <cstdio>

#include "algo/qcal/recal_text.h"
#include "base/log10_tables.h"
#include "base/text.h"

// A negative n gives an empty map.
void QuantizationMap::resize(int32_t n)
{
    const size_t len = n > 0 ? static_cast<size_t>(n) : 0;
    quantized.assign(len, 0);
    counts.assign(len, 0);
}

void QuantizationMap::identity(int32_t n)
{
    resize(n);
    for (size_t i = 0; i < quantized.size(); ++i)
        quantized[i] = static_cast<uint8_t>(i);
}

bool QuantizationMap::parseLine(const std::string& line)
{
    std::vector<std::string> f;
    split_string(line, "\t", f);
    if (f.size() != 3) {
        std::fprintf(stderr, "Error: there should be %d tokens in this line: %s\n", 3, line.c_str());
        return false;
    }
    int64_t q = 0, count = 0, score = 0;
    if (!integerField(f[0], "QualityScore", line, q) ||
        !integerField(f[1], "Count", line, count, 0) ||
        !integerField(f[2], "QuantizedScore", line, score, 0, 255))
        return false;
    if (q < 0 || q >= length()) {
        std::fprintf(stderr, "Error: the quantization level %ld exceeds the maximum %d in this line: %s\n",
                     static_cast<long>(q), length(), line.c_str());
        // True lets the load go on: the row is dropped, not the file.
        return true;
    }
    quantized[static_cast<size_t>(q)] = static_cast<uint8_t>(score);
    counts[static_cast<size_t>(q)] = count;
    return true;
}

void QuantizationMap::applyStaticLevels(QuantizationMap& map, std::vector<int> levels,
                                        bool roundingDown)
{
    if (levels.empty())
        return;
    if (levels.size() == 1) {
        // Entries 0..5 stay as they are, so low qualities are not raised to the level.
        for (uint8_t& m : map.quantized)
            if (m > 5)
                m = static_cast<uint8_t>(levels[0]);
        return;
    }
    std::sort(levels.begin(), levels.end());
    auto p = [](int x) { return 1.0 - pow10_d(-x / 10.0); };
    // Every 8-bit entry has a target; qualities from the last level up keep it.
    uint8_t table[256];
    for (int i = 0; i < 6; ++i)
        table[i] = static_cast<uint8_t>(i);
    // Qualities from 6 up to the first level have 6 as their lower neighbour.
    int prev = 6;
    for (int level : levels) {
        // Nearness is judged on the probability of being correct. Between 10 and 20, quality 12
        // goes to 10 but 13 already goes to 20, as 0.9499 is closer to 0.99 than to 0.9.
        for (int i = std::max(prev, 0); i < std::min(level, 256); ++i) {
            if (roundingDown)
                table[i] = static_cast<uint8_t>(prev);
            else
                table[i] = static_cast<uint8_t>(p(i) - p(prev) > p(level) - p(i) ? level : prev);
        }
        prev = level;
    }
    const int last = levels.back();
    for (int i = std::clamp(last, 0, 256); i < 256; ++i)
        table[i] = static_cast<uint8_t>(last);
    for (uint8_t& m : map.quantized)
        m = table[m];
}
