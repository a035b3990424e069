/*
 * Parses one read-group replacement option and applies it in two places. The constructor splits
 * the unescaped value into an old ID and a new field set; modify() then swaps that set into the
 * matching @RG header line, and makeReadTransform() supplies a per-record filter that rewrites RG
 * tags to agree with the header. Both act on a single input, chosen by inputIndex.
 */
#include "readdata/ReadGroupModifier.h"

#include <cstring>
#include <utility>

#include "base/Exception.h"
#include "base/errmsg.h"
#include "base/text.h"
#include "readdata/bam_record.h"

std::string unescapeOption(const char* text)
{
    std::string out;
    for (const char* p = text; *p; ++p) {
        // A backslash that ends the text has nothing to pair with, so it is copied as it is.
        if (*p != '\\' || !p[1]) {
            out += *p;
            continue;
        }
        switch (p[1]) {
        case 't':
            out += '\t';
            break;
        case 'n':
            out += '\n';
            break;
        case '\\':
            out += '\\';
            break;
        case '\r':
            out += '\r';
            break;
        default:
            out += *p; // not an escape: the backslash stays, the next character follows
            continue;
        }
        ++p;
    }
    return out;
}

ReadGroupModifier::ReadGroupModifier(const char* value, int inputIndex) : inputIndex(inputIndex)
{
    if (!value)
        throw InvalidArgument(ERRMSG_FORMAT("%s: Empty option\n", "replace_rg"));
    optionText = unescapeOption(value);
    // Only the first '=' separates, so later ones stay in the field values: "rg1=ID:rg2\tDS:a=b"
    // gives oldId "rg1" and a DS field of "a=b".
    const size_t eq = optionText.find('=');
    if (eq == std::string::npos)
        throw InvalidArgument(ERRMSG_FORMAT("%s: Invalid option \"%s\"\n", "replace_rg", value));
    oldId = optionText.substr(0, eq);
    parse_key_values(optionText.substr(eq + 1), "\t", ":", attributes);
    auto id = attributes.find("ID");
    if (id == attributes.end())
        throw InvalidArgument(ERRMSG_FORMAT("%s: Invalid option \"%s\", no ID for readgroup %s\n",
                                            "replace_rg", value, oldId.c_str()));
    newId = id->second;
    changesId = newId != oldId;
}

ReadGroupModifier::~ReadGroupModifier() {}

bool ReadGroupModifier::modify(const std::string& type, HeaderAttrs& attrs, int input)
{
    if (type != "RG" || input != inputIndex)
        return false;
    auto id = attrs.find("ID");
    if (id == attrs.end() || id->second != oldId)
        return false;
    // An identical line is reported as unchanged, so true means that attrs really differs now.
    if (attrs == attributes)
        return false;
    attrs = attributes;
    return true;
}

RawReadFilter* ReadGroupModifier::makeReadTransform()
{
    // With the ID kept, the records' tags still match the header and need no transform.
    return changesId ? new ReadGroupReadTransform(oldId, newId, inputIndex) : nullptr;
}

ReadGroupReadTransform::ReadGroupReadTransform(std::string oldId, std::string newId, int inputIndex)
    : RawReadFilter("ReadGroupReadTransform"),
      oldId(std::move(oldId)),
      newId(std::move(newId)),
      inputIndex(inputIndex)
{
}

bam1_t* ReadGroupReadTransform::apply(bam1_t* rec, int input)
{
    if (input != inputIndex)
        return rec;
    if (uint8_t* type = bam1_aux_find(rec, "RG")) {
        // The value is text up to its NUL, never read past the record.
        const char* text = reinterpret_cast<const char*>(type + 1);
        const size_t room = static_cast<size_t>(rec->data + rec->data_len - (type + 1));
        // The lengths must agree first, so "rg1" does not match a tag of "rg10" and memcmp stays
        // within the value.
        if (strnlen(text, room) != oldId.size() || std::memcmp(text, oldId.data(), oldId.size()))
            return rec;
        // The old tag goes before the new one is appended, or the record would carry two RG tags.
        bam1_aux_del(rec, type);
    } else if (!oldId.empty()) {
        return rec;
    }
    if (bam1_aux_append(rec, "RG", 'Z', static_cast<int>(newId.size() + 1), newId.c_str()) < 0)
        throw RuntimeError(ERRMSG_FORMAT("Out of memory\n"));
    return rec;
}

RawReadFilter* ReadGroupReadTransform::clone()
{
    return new ReadGroupReadTransform(oldId, newId, inputIndex);
}
