#ifndef VARIANT_ALGO_VCALL_INDELQUALMODEL_H
#define VARIANT_ALGO_VCALL_INDELQUALMODEL_H

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// PCR indel error models: PCR makes insertions and deletions more likely
// inside tandem repeats, so a read position's gap-open qualities are capped
// by the repeat that follows it. Read-only once built.
class IndelQualModel {
public:
    virtual ~IndelQualModel();
    // Lowers insQual and delQual to the caps of the repeat of repeatCount
    // copies of the unit (unitLength bases, at most 8).
    virtual void adjust(const uint8_t* unitBases, int32_t unitLength, int32_t repeatCount,
                        uint8_t& insQual, uint8_t& delQual) const = 0;
};

// A fixed curve over the repeat count for a pcr_indel_model level:
// 1 hostile, 2 aggressive, 3 conservative.
class OriginalIndelQualModel : public IndelQualModel {
public:
    explicit OriginalIndelQualModel(int32_t level);
    void adjust(const uint8_t* unitBases, int32_t unitLength, int32_t repeatCount,
                uint8_t& insQual, uint8_t& delQual) const override;

    // Caps for repeat counts 0 .. 20; larger counts use the last.
    std::array<uint8_t, 21> caps;
};

// Caps per repeat unit and count from a PCR indel model file: lines of a
// unit, a repeat length rl and an insertion and a deletion cap. A unit's
// lines come in increasing rl; each covers the counts above the previous
// line's rl up to its own, and counts beyond the last line use its caps.
class IndelQualCalTable : public IndelQualModel {
public:
    // Throws RuntimeError when the file cannot be read; bad lines are
    // reported on standard error with their line number and skipped.
    explicit IndelQualCalTable(const std::string& path);
    void adjust(const uint8_t* unitBases, int32_t unitLength, int32_t repeatCount,
                uint8_t& insQual, uint8_t& delQual) const override;

private:
    // The caps of one line: counts up to upTo not covered by an earlier line.
    struct Step {
        uint32_t upTo; // the line's rl
        uint8_t ins;
        uint8_t del;
    };
    // Looked up by the read's unit without making a string.
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
    };

    std::unordered_map<std::string, std::vector<Step>, Hash, std::equal_to<>> steps_;
};

#endif
