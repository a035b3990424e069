#ifndef VARIANT_ALGO_VCALL_HIFIHP_REPEATKEY_H
#define VARIANT_ALGO_VCALL_HIFIHP_REPEATKEY_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// A tandem-repeat class packed in 32 bits: bits 0-7 the reference copy
// count, bits 8-11 the unit length, from bit 12 the unit's bases two bits
// each (A 0, C 1, G 2, T 3, first base lowest). With the count bits zero it
// is the unit's own key. Units with any other letter share the key 0.
using RepeatKey = uint32_t;

constexpr int kMaxRepeatKeyUnit = 10;   // unit bases that fit above bit 12
constexpr int kMaxRepeatKeyCount = 255; // copies that fit in bits 0-7

// The key of (unit, count); 0 for a unit with a letter other than A, C, G,
// T. The unit must be 1 to 10 bases and the count at most 255.
RepeatKey makeRepeatKey(const char* unit, int length, int count);
inline int repeatKeyCount(RepeatKey key) { return static_cast<int>(key & 0xff); }
inline int repeatKeyUnitLength(RepeatKey key) { return static_cast<int>((key >> 8) & 0xf); }
inline RepeatKey repeatKeyUnitKey(RepeatKey key) { return key & ~RepeatKey{0xff}; }
// The unit's bases; empty for key 0.
std::string repeatKeyUnit(RepeatKey key);

// Reads per observed copy count of one repeat class.
struct RepeatHistogram {
    std::vector<uint32_t> counters;
};

using RepeatHistograms = std::map<RepeatKey, RepeatHistogram>;

// Adds src's counts into dst. Histograms of one non-zero key have one length
// (3 x unit length x count); key 0 holds repeats of many lengths, so its
// histogram grows to the longer one.
void mergeRepeatHistograms(RepeatHistograms& dst, RepeatHistograms& src);

// The unit's rotations and the rotations of its reverse complement, each
// once, in byte order: the first is the canonical unit of the class.
std::vector<std::string> repeatUnitClass(const std::string& unit);

#endif
