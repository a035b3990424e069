#ifndef VARIANT_READDATA_READGROUPMODIFIER_H
#define VARIANT_READDATA_READGROUPMODIFIER_H

#include <cstdint>
#include <string>

#include "readdata/BamHeader.h"
#include "readdata/ReadFilter.h"

// One --replace_rg option: "OLD=ID:NEW\tKEY:VALUE..." replaces the @RG line
// with ID OLD of one input by the given fields (an empty OLD adds the line),
// and, when the ID changes, makes the transform that renames the RG tags of
// that input's records.
class ReadGroupModifier : public ReadHeaderModifier {
public:
    // Throws InvalidArgument on a bad value.
    ReadGroupModifier(const char* value, int inputIndex);
    ~ReadGroupModifier() override;

    bool modify(const std::string& type, HeaderAttrs& attrs, int inputIndex) override;
    RawReadFilter* makeReadTransform() override;

    int32_t inputIndex;
    bool changesId = false;
    std::string optionText; // the value after unescaping
    std::string oldId;
    std::string newId;
    HeaderAttrs attributes; // the whole new @RG field set, ID included
};

// Renames RG oldId to newId in the records of one input; with an empty
// oldId, gives records without an RG tag the new one.
class ReadGroupReadTransform : public RawReadFilter {
public:
    ReadGroupReadTransform(std::string oldId, std::string newId, int inputIndex);
    bam1_t* apply(bam1_t* rec, int inputIndex) override;
    RawReadFilter* clone() override;

    std::string oldId;
    std::string newId;
    int32_t inputIndex;
};

// Option text with \t, \n, \\ and backslash-CR turned into the characters
// they stand for; any other backslash is kept as it is.
std::string unescapeOption(const char* text);

#endif
