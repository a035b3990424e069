#ifndef VARIANT_READDATA_READFLAGFILTER_H
#define VARIANT_READDATA_READFLAGFILTER_H

#include <cstdint>
#include <set>
#include <vector>

#include "readdata/ReadFilter.h"

// The BAM flag vocabulary and the two ways of selecting reads by flags. Both
// test a read's flag word (BAM flag, read marks in bits 16-22).

struct BamFlagName {
    const char* name;
    uint32_t bit;
    const char* description;
};
// The twelve BAM flags in bit order.
extern const BamFlagName BamFlagTable[12];

// A number (any unsigned base-0 text up to 2^32-1, read as signed 32-bit) or
// a flag name (any case); -1 when neither.
int parseBamFlagName(const char* token);
// Names or numbers joined by '+', ORed into out; -1 at the first unknown
// piece. An empty text gives 0.
int parseBamFlagSum(const char* text, uint32_t& out);

// Drop and pass rules over the twelve BAM flags, e.g. drop=DUP+SECONDARY,
// pass=PROPER_PAIR, folded into a mask. Rules are kept in written order.
class AlgoFlagFilterModifier : public ReadFilter {
public:
    struct Rule {
        bool pass;
        uint32_t bits; // 12 flag bits; "all" is 0xFFF
    };

    explicit AlgoFlagFilterModifier(const char* name) : ReadFilter(name) {}
    Read* apply(Read* r) override;
    bool parse(const char* text) override;
    ReadFilter* clone(FAHandle* reference) override;
    static void printHelp(const char* name);

    // Folds the rules starting from bits; returns whether the result passes
    // by default (bits then names the flags that drop) or not (bits names
    // the flags that pass).
    bool fold(uint32_t& bits) const;

    std::vector<Rule> rules;
    bool passByDefault = true;
    uint32_t mask = 0;
};

// Keeps a read when (flag word & mask) is one of values.
class ReadFlagFilter : public ReadFilter {
public:
    explicit ReadFlagFilter(const char* name) : ReadFilter(name) {}
    Read* apply(Read* r) override;
    // "mask:v1[,v2...]": replaces mask, adds to values.
    bool parse(const char* text) override;
    ReadFilter* clone(FAHandle* reference) override;
    static void printHelp(const char* name);

    uint32_t mask = 0;
    std::set<uint32_t> values;
};

// An algo's --read_flag_mask: applies the rule text to the current drop
// mask; bits in fixed keep their current value. Throws InvalidArgument on a
// text that does not parse.
uint32_t parseReadFlagMask(uint32_t current, const char* text, uint32_t fixed);

void printFlagMaskHelp(const char* name);
// Help topic "read_flag_bits": the flag table.
void printReadFlagBits(int argc = 0, char** argv = nullptr);
void printReadFlagFilterHelp(const char* name);

#endif
