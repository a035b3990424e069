/*
 * Splits a filter argument at its first comma and lets the named builder make the filter.
 */
#include "driver/ReadFilterString.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "readdata/ReadFilter.h"

ReadFilter* parseReadFilterString(const char* text)
{
    const char* comma = std::strchr(text, ',');
    const std::string name = comma ? std::string(text, static_cast<size_t>(comma - text)) : text;
    ReadFilterBuilder* builder = findReadFilterBuilder(name);
    if (!builder) {
        std::fprintf(stderr, "Unknown ReadFilter %s\n", name.c_str());
        return nullptr;
    }
    // "A,b,c" passes "b,c"; "A," passes an empty string, not null.
    return builder->create(name.c_str(), comma ? comma + 1 : nullptr);
}
