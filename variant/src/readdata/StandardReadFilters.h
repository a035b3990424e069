#ifndef VARIANT_READDATA_STANDARDREADFILTERS_H
#define VARIANT_READDATA_STANDARDREADFILTERS_H

#include <cstdint>
#include <string>

#include "readdata/ReadFilter.h"
#include "readdata/ReadFlagFilter.h"

// The plain read filters: bounds on mapping quality and read length, reads
// mostly soft-clipped, one aux tag, and fixed tests on the read marks. None
// changes a read.

// Keeps reads with min_map_qual <= mapq <= max_map_qual.
class MapQualFilter : public ReadFilter {
public:
    explicit MapQualFilter(const char* name) : ReadFilter(name) {}
    Read* apply(Read* r) override;
    bool parse(const char* text) override;
    ReadFilter* clone(FAHandle* reference) override;
    static void printHelp(const char* name);

    uint32_t min_map_qual = 0;
    uint32_t max_map_qual = 255;
};

// Keeps reads with min_read_len <= len <= max_read_len.
class ReadLengthFilter : public ReadFilter {
public:
    explicit ReadLengthFilter(const char* name) : ReadFilter(name) {}
    Read* apply(Read* r) override;
    bool parse(const char* text) override;
    ReadFilter* clone(FAHandle* reference) override;
    static void printHelp(const char* name);

    uint32_t min_read_len = 0;
    uint32_t max_read_len = 4294967295u;
};

// Drops reads aligned over fewer than min_align_len bases that are soft-
// clipped at both ends (or, without count_both_ends, at either end).
class OverclippingFilter : public ReadFilter {
public:
    explicit OverclippingFilter(const char* name) : ReadFilter(name) {}
    Read* apply(Read* r) override;
    bool parse(const char* text) override;
    ReadFilter* clone(FAHandle* reference) override;
    static void printHelp(const char* name);

    int32_t min_align_len = 30;
    bool count_both_ends = true;
};

// Keeps reads whose aux field printed as SAM text matches TAG:TYPE:VALUE (an
// empty VALUE: any value of that type); a leading '-' keeps the others.
class ReadTagFilter : public ReadFilter {
public:
    explicit ReadTagFilter(const char* name) : ReadFilter(name) {}
    Read* apply(Read* r) override;
    bool parse(const char* text) override;
    ReadFilter* clone(FAHandle* reference) override;
    static void printHelp(const char* name);

    bool matchReadTag(Read* r) const;

    std::string pattern;
    bool negate = false;
};

// Flag-word filters with fixed masks over the read marks.
class MalformedReadFilter : public ReadFlagFilter {
public:
    explicit MalformedReadFilter(const char* name);
    static void printHelp(const char* name) { printReadFlagFilterHelp(name); }
};

class WellformedReadFilter : public ReadFlagFilter {
public:
    explicit WellformedReadFilter(const char* name);
    static void printHelp(const char* name) { printReadFlagFilterHelp(name); }
};

class BadCigarReadFilter : public ReadFlagFilter {
public:
    explicit BadCigarReadFilter(const char* name);
    static void printHelp(const char* name) { printReadFlagFilterHelp(name); }
};

class GoodCigarReadFilter : public ReadFlagFilter {
public:
    explicit GoodCigarReadFilter(const char* name);
    static void printHelp(const char* name) { printReadFlagFilterHelp(name); }
};

#endif
