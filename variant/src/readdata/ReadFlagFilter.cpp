/*
 * Decides from a read's BAM flag word whether the read is kept, either by ordered drop and pass
 * rules reduced to one mask and a default, or by a mask whose result must be among listed values.
 * Both filters do their text work in parse, so apply needs only a bit test or a lookup, and
 * returns the read itself or null. parseReadFlagMask reuses the rule parser to adjust an existing
 * mask of dropped flags. Flag names and numbers go through parseBamFlagName, which shares
 * BamFlagTable with the help output.
 */
#include "readdata/ReadFlagFilter.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "base/Exception.h"
#include "base/env_knobs.h"
#include "base/errmsg.h"
#include "base/text.h"
#include "readdata/bam_record.h"
#include "readdata/Read.h"

// One row per bit from 0x1 to 0x800, together exactly kAllFlags; a change to the rows has to keep
// the two in step.
const BamFlagName BamFlagTable[12] = {
    {"PAIRED", 0x1, "paired-end (or multiple-segment) sequencing technology"},
    {"PROPER_PAIR", 0x2, "each segment properly aligned according to the aligner"},
    {"UNMAP", 0x4, "segment unmapped"},
    {"MUNMAP", 0x8, "next segment in the template unmapped"},
    {"REVERSE", 0x10, "SEQ is reverse complemented"},
    {"MREVERSE", 0x20, "SEQ of the next segment in the template is reversed"},
    {"READ1", 0x40, "the first segment in the template"},
    {"READ2", 0x80, "the last segment in the template"},
    {"SECONDARY", 0x100, "secondary alignment"},
    {"QCFAIL", 0x200, "not passing quality controls"},
    {"DUP", 0x400, "PCR or optical duplicate"},
    {"SUPPLEMENTARY", 0x800, "supplementary alignment"},
};

namespace {

// A rule holding exactly these bits counts as "all" in fold, so 0xFFF written as a number acts
// like the word.
constexpr uint32_t kAllFlags = 0xFFF;

// The leading '_' of the tag keeps both kinds out of the help listing, while lookup by name still
// finds them.
REGISTER_READ_FILTER(AlgoFlagFilterModifier, "AlgoFlagFilterModifier", "_hidden");
REGISTER_READ_FILTER(ReadFlagFilter, "ReadFlagFilter", "_hidden");

void printFlagTable()
{
    std::fprintf(stderr, "  %*s\tflag\tdescr\n", 12, "abbr");
    std::fprintf(stderr,
                 "  --------------------------------------------------------------------\n");
    for (const BamFlagName& f : BamFlagTable)
        std::fprintf(stderr, "  %*s\t0x%x\t%s\n", 12, f.name, f.bit, f.description);
    std::fprintf(stderr, "\n");
}

} // namespace

// Tries a number first, then the table without regard to case, so 1024, 0x400 and dup all give
// 0x400. Returns -1 when neither matches.
int parseBamFlagName(const char* token)
{
    uint64_t v = 0;
    if (parseUnsignedParam(token, 0, 4294967295u, v) == 0)
        return static_cast<int32_t>(static_cast<uint32_t>(v));
    for (const BamFlagName& f : BamFlagTable)
        if (strcasecmp(token, f.name) == 0)
            return static_cast<int>(f.bit);
    return -1;
}

// ORs the pieces together, so PAIRED+DUP gives 0x401 and a repeated flag changes nothing. On
// failure out holds the bits gathered so far and must not be used.
int parseBamFlagSum(const char* text, uint32_t& out)
{
    out = 0;
    std::vector<std::string> pieces;
    split_string(text, "+", pieces);
    for (const std::string& p : pieces) {
        const int v = parseBamFlagName(p.c_str());
        if (v < 0)
            return -1;
        out |= static_cast<uint32_t>(v);
    }
    return 0;
}

bool AlgoFlagFilterModifier::parse(const char* text)
{
    if (!text)
        return true;
    // A new text replaces the earlier rules instead of adding to them.
    rules.clear();
    std::vector<std::pair<std::string, std::string>> pairs;
    parse_key_value_list(text, ",", "=", pairs);
    const char* label = name.c_str();
    // Problems are counted instead of ending the loop, so one run prints them all before parse
    // returns false.
    int errors = 0;
    for (const auto& [key, value] : pairs) {
        if (key != "pass" && key != "drop") {
            unknownOption(key);
            ++errors;
            continue;
        }
        std::vector<std::string> pieces;
        split_string(value, "+", pieces);
        if (pieces.empty()) {
            std::fprintf(stderr, "%s: Empty %s\n", label, key.c_str());
            ++errors;
        }
        uint32_t bits = 0;
        for (const std::string& p : pieces) {
            if (p == "all") {
                if (pieces.size() == 1) {
                    // The mask applied when the rule is stored trims this to kAllFlags, the value
                    // fold looks for.
                    bits = ~0u;
                } else {
                    std::fprintf(stderr,
                                 "%s: \"all\" cannot be combined with other flags with \"+\"\n",
                                 label);
                    ++errors;
                }
                continue;
            }
            const int v = parseBamFlagName(p.c_str());
            if (v < 0) {
                std::fprintf(stderr, "%s: Unknown bam flag value %s\n", label, p.c_str());
                ++errors;
                continue;
            }
            bits |= static_cast<uint32_t>(v);
        }
        // Rules keep the order of the text, because in fold a later rule overrides an earlier one
        // on the same bits.
        rules.push_back({key == "pass", bits & kAllFlags});
    }
    uint32_t bits = 0;
    passByDefault = fold(bits);
    mask = bits;
    return errors == 0;
}

// Reduces the rules, in order, to a default and the set of bits that are exceptions to it; bits
// holds the starting exceptions on entry. From 0, drop=0x500 sets 0x500 and a following pass=0x100
// leaves 0x400, with the default still pass.
bool AlgoFlagFilterModifier::fold(uint32_t& bits) const
{
    bool byDefault = true;
    for (const Rule& r : rules) {
        if (r.bits == kAllFlags) {
            // An "all" rule sets the default and clears the exceptions, so nothing before it has
            // any effect.
            byDefault = r.pass;
            bits = 0;
        } else if (byDefault == r.pass) {
            // The rule agrees with the default, so its bits stop being exceptions.
            bits &= ~r.bits;
        } else {
            bits |= r.bits;
        }
    }
    return byDefault;
}

Read* AlgoFlagFilterModifier::apply(Read* r)
{
    // One exception bit is enough to decide. With drop=all,pass=0x3 the default is drop and the
    // mask 0x3, so a read with only 0x1 set is kept.
    const uint32_t w = r->flagWord() & mask;
    const bool keep = passByDefault ? w == 0 : w != 0;
    return keep ? r : nullptr;
}

ReadFilter* AlgoFlagFilterModifier::clone(FAHandle*)
{
    // The copy carries the parsed rules and mask, so a clone needs no parse; the reference is
    // unused because only the flag word matters.
    return new AlgoFlagFilterModifier(*this);
}

void AlgoFlagFilterModifier::printHelp(const char* name)
{
    std::fprintf(stderr, "%s option:\n", name);
    std::fprintf(stderr, "\n  --read_filter %s,drop=xxx,pass=yyy\n\n", name);
    printFlagMaskHelp(name);
}

// Applies drop/pass text to current, a mask of flags whose reads are dropped, and returns the new
// mask. Bits in fixed keep their value from current whatever the text says; null text leaves
// current as it is. Throws InvalidArgument after parse has printed the details.
uint32_t parseReadFlagMask(uint32_t current, const char* text, uint32_t fixed)
{
    AlgoFlagFilterModifier rules("read_flag_mask");
    if (!rules.parse(text))
        throw InvalidArgument(
            ERRMSG_FORMAT("%s: Invalid value \"%s\"\n", "read_flag_mask", text ? text : ""));
    // Folding starts from current, so the text edits that mask: 0x704 with pass=DUP becomes 0x304.
    uint32_t bits = current;
    // The condition runs first and updates bits. When the default is drop, bits holds the passing
    // flags and is inverted: drop=all,pass=0x2 gives 0xFFD.
    const uint32_t m = rules.fold(bits) ? bits : ~bits & kAllFlags;
    const uint32_t result = (current & fixed) | (m & ~fixed);
    if (envKnob(EnvKnob::PrintReadFlagMask)) {
        char letters[24];
        bam1_flag2str(result, letters);
        std::fprintf(stderr, "%s: %s\n", "read_flag_mask", letters);
    }
    return result;
}

bool ReadFlagFilter::parse(const char* text)
{
    if (!text)
        return true;
    // Prints the general message and returns false, so each syntax check can fail in one
    // statement.
    auto general = [&] {
        std::fprintf(stderr, "%s: Invalid value %s. Should be \"mask:v1[,v2,v3]\"\n", name.c_str(),
                     text);
        return false;
    };
    std::vector<std::string> parts;
    split_string(text, ":", parts);
    if (parts.size() != 2)
        return general();
    if (parseBamFlagSum(parts[0].c_str(), mask) < 0)
        return general();
    std::vector<std::string> pieces;
    split_string(parts[1], ",", pieces);
    if (pieces.empty())
        return general();
    for (const std::string& p : pieces) {
        uint32_t v = 0;
        if (parseBamFlagSum(p.c_str(), v) < 0)
            return general();
        // A value with a bit outside the mask could never equal flag & mask. For 0x2:0x3 the stray
        // bit is 0x1, and the text is refused.
        if (v & ~mask) {
            std::fprintf(stderr, "%s: Invalid value %u, having bits not included mask\n",
                         name.c_str(), v);
            return false;
        }
        values.insert(v);
    }
    return true;
}

Read* ReadFlagFilter::apply(Read* r)
{
    // The masked word must equal a listed value as a whole. With 12:0 a read flagged 0x63 gives 0
    // and is kept, while 0x49 gives 0x8 and is dropped.
    return values.count(r->flagWord() & mask) ? r : nullptr;
}

ReadFilter* ReadFlagFilter::clone(FAHandle*)
{
    return new ReadFlagFilter(*this);
}

void ReadFlagFilter::printHelp(const char* name)
{
    printReadFlagFilterHelp(name);
}

void printFlagMaskHelp(const char* name)
{
    std::fprintf(stderr,
                 "  %s option supports any combinations of drop and pass,\n"
                 "  separated by ',', while drop/pass value could be 'all' or \n"
                 "  combination of bam flags separated by '+'.\n"
                 "  bam flag can be abbreviation (case-insensitive) or bits as: \n\n",
                 name);
    printFlagTable();
}

void printReadFlagBits(int, char**)
{
    printFlagTable();
}

void printReadFlagFilterHelp(const char* name)
{
    std::fprintf(stderr, "%s option:\n", name);
    std::fprintf(stderr, "  %s option supports one flag mask against one or multiple values\n",
                 name);
    std::fprintf(stderr,
                 "  that reads will pass through if (mask & flag) is one of the listed values.\n");
    std::fprintf(stderr, "  Multiple %s will be applied one by one in order.\n", name);
    std::fprintf(stderr, "  Exmaples:\n");
    std::fprintf(stderr, "  1. Proper paired reads only\n");
    std::fprintf(stderr, "\t--%s 0x2:0x2\n", name);
    std::fprintf(stderr, "  2. No unmapped or mate unmapped\n");
    std::fprintf(stderr, "\t--%s 12:0\n", name);
    std::fprintf(stderr, "\n  BAM flag description:\n");
    printFlagTable();
}
