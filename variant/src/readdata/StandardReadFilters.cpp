/*
 * Read filters that hand back the read to keep it and null to drop it. parse() turns the option
 * text into the fields that apply() tests, so it has to run first unless the defaults will do, and
 * clone() copies the filter with its parsed options. The filters on read marks only fill in a mask
 * and the accepted values, and leave parsing and testing to ReadFlagFilter.
 */
#include "readdata/StandardReadFilters.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include "base/string_parse.h"
#include "base/text.h"
#include "readdata/Read.h"

REGISTER_READ_FILTER(MapQualFilter, "MapQualFilter", "_hidden");
REGISTER_READ_FILTER(ReadLengthFilter, "ReadLengthFilter", "_hidden");
REGISTER_READ_FILTER(OverclippingFilter, "OverclippingFilter", "filter");
REGISTER_READ_FILTER(ReadTagFilter, "ReadTagFilter", "_hidden");
REGISTER_READ_FILTER(MalformedReadFilter, "MalformedReadFilter", "_hidden");
REGISTER_READ_FILTER(WellformedReadFilter, "WellformedReadFilter", "_hidden");
REGISTER_READ_FILTER(BadCigarReadFilter, "BadCigarReadFilter", "_hidden");
REGISTER_READ_FILTER(GoodCigarReadFilter, "GoodCigarReadFilter", "_hidden");

namespace {

// The marks are shifted into the upper 16 bits of the word that the flag filters' masks apply to;
// the cast comes first so that the shift is done unsigned.
constexpr uint32_t kMarkMalformed = static_cast<uint32_t>(BAM_MARK_MALFORMED) << 16;
constexpr uint32_t kMarkBadCigar = static_cast<uint32_t>(BAM_MARK_BADCIGAR) << 16;
constexpr uint32_t kMarkNCigar = static_cast<uint32_t>(BAM_MARK_NCIGAR) << 16;

// The line is itself a format string and must hold exactly one %s, which the filter's name fills.
void usage(const char* name, const char* line)
{
    std::fprintf(stderr, "%s option:\n", name);
    std::fprintf(stderr, line, name);
    std::fprintf(stderr, "\n");
}

} // namespace

Read* MapQualFilter::apply(Read* r)
{
    return r->mapq < min_map_qual || r->mapq > max_map_qual ? nullptr : r;
}

bool MapQualFilter::parse(const char* text)
{
    // No options is valid: the default bounds 0 and 255 stay.
    if (!text)
        return true;
    std::map<std::string, std::string> kv;
    parse_key_values(text, ",", "=", kv);
    // The parsing call stands to the left of "&& ok" below, so the remaining options are still
    // parsed after one has failed.
    bool ok = true;
    for (const auto& [key, value] : kv) {
        if (key == "min_map_qual")
            ok = parseUnsigned(key, value, 0, 255, min_map_qual) && ok;
        else if (key == "max_map_qual")
            ok = parseUnsigned(key, value, 0, 255, max_map_qual) && ok;
        else
            ok = unknownOption(key) && ok;
    }
    // Compared only after the loop, as the map yields max_map_qual before min_map_qual whatever
    // order the user gave.
    if (ok && min_map_qual > max_map_qual) {
        std::fprintf(stderr, "%s: min_map_qual %u is larger than max_map_qual %u\n", name.c_str(),
                     min_map_qual, max_map_qual);
        return false;
    }
    return ok;
}

ReadFilter* MapQualFilter::clone(FAHandle*) { return new MapQualFilter(*this); }

void MapQualFilter::printHelp(const char* name)
{
    usage(name, "\n  --read_filter %s,min_map_qual=INT,max_map_qual=INT\n");
}

Read* ReadLengthFilter::apply(Read* r)
{
    // Unsigned like the bounds, since max_read_len may go up to 4294967295.
    const uint32_t len = static_cast<uint32_t>(r->len);
    return len < min_read_len || len > max_read_len ? nullptr : r;
}

bool ReadLengthFilter::parse(const char* text)
{
    if (!text)
        return true;
    std::map<std::string, std::string> kv;
    parse_key_values(text, ",", "=", kv);
    bool ok = true;
    for (const auto& [key, value] : kv) {
        if (key == "min_read_len")
            ok = parseUnsigned(key, value, 0, 4294967295u, min_read_len) && ok;
        else if (key == "max_read_len")
            ok = parseUnsigned(key, value, 0, 4294967295u, max_read_len) && ok;
        else
            ok = unknownOption(key) && ok;
    }
    if (ok && min_read_len > max_read_len) {
        std::fprintf(stderr, "%s: min_read_len %u is larger than max_read_len %u\n", name.c_str(),
                     min_read_len, max_read_len);
        return false;
    }
    return ok;
}

ReadFilter* ReadLengthFilter::clone(FAHandle*) { return new ReadLengthFilter(*this); }

void ReadLengthFilter::printHelp(const char* name)
{
    usage(name, "\n  --read_filter %s,min_read_len=INT,max_read_len=INT\n");
}

// The aligned length is what the soft clips leave. With the defaults, a read of 100 bases clipped
// by 40 and 35 keeps 25, fewer than 30, and is dropped; one clipped by 75 at a single end also
// keeps 25 but passes, unless count_both_ends is off. A short read with no clips passes in both
// modes.
Read* OverclippingFilter::apply(Read* r)
{
    int32_t lead, trail;
    r->softClipLengths(lead, trail);
    if (r->len - lead - trail >= min_align_len)
        return r;
    const int ends = (lead > 0) + (trail > 0);
    const bool drop = count_both_ends ? ends == 2 : ends >= 1;
    return drop ? nullptr : r;
}

bool OverclippingFilter::parse(const char* text)
{
    if (!text)
        return true;
    std::map<std::string, std::string> kv;
    parse_key_values(text, ",", "=", kv);
    bool ok = true;
    for (const auto& [key, value] : kv) {
        if (key == "min_align_len") {
            int64_t v = 0;
            // The signed range lets a negative number parse, so that it gets its own message
            // below. Text that does not parse here goes to parseUnsigned(), whose result counts.
            if (parse_integer(value.c_str(), 10, INT32_MIN, INT32_MAX, v) != 0) {
                ok = parseUnsigned(key, value, 0, INT32_MAX, min_align_len) && ok;
            } else {
                min_align_len = static_cast<int32_t>(v);
                if (min_align_len < 0) {
                    std::fprintf(stderr, "%s: min_align_len need be non-negative\n", name.c_str());
                    ok = false;
                }
            }
        } else if (key == "count_both_ends") {
            if (strcasecmp(value.c_str(), "true") == 0) {
                count_both_ends = true;
            } else if (strcasecmp(value.c_str(), "false") == 0) {
                count_both_ends = false;
            } else {
                std::fprintf(stderr, "%s: Unknown count_both_ends val %s\n", name.c_str(),
                             value.c_str());
                ok = false;
            }
        } else {
            ok = unknownOption(key) && ok;
        }
    }
    return ok;
}

ReadFilter* OverclippingFilter::clone(FAHandle*) { return new OverclippingFilter(*this); }

void OverclippingFilter::printHelp(const char* name)
{
    usage(name, "\n  --read_filter %s,min_align_len=INT,count_both_ends=true/false\n");
}

bool ReadTagFilter::matchReadTag(Read* r) const
{
    // A read that is not a BAMRead has no aux fields to search and counts as no match, so a
    // negated filter keeps it.
    BAMRead* br = dynamic_cast<BAMRead*>(r);
    if (!br || pattern.size() < 5)
        return false;
    const uint8_t* type = bam1_aux_find(&br->bam, pattern.data());
    if (!type)
        return false;
    // Only as much text as the pattern can match is printed; the full length
    // tells a longer value apart.
    char buf[512];
    std::string big;
    char* out = buf;
    // The stack buffer serves patterns of up to 511 characters and their terminator; longer ones
    // use the string.
    if (pattern.size() + 1 > sizeof buf) {
        big.resize(pattern.size() + 1);
        out = big.data();
    }
    // The field starts two bytes before its type byte, with the two letters of the tag.
    const int full = bam1_aux_format(out, pattern.size() + 1, type - 2);
    if (full < static_cast<int>(pattern.size()))
        return false;
    // Five characters are TAG:TYPE: with no value, so only tag and type are compared. Otherwise
    // the lengths must agree too: for RG:Z:a1 the field RG:Z:a12 has the same first 7 characters,
    // but its full length of 8 rules it out.
    if (pattern.size() == 5)
        return std::memcmp(out, pattern.data(), 5) == 0;
    return full == static_cast<int>(pattern.size()) &&
           std::memcmp(out, pattern.data(), pattern.size()) == 0;
}

// The inequality flips the match when negate is set.
Read* ReadTagFilter::apply(Read* r) { return matchReadTag(r) != negate ? r : nullptr; }

bool ReadTagFilter::parse(const char* text)
{
    // Unlike the other filters here, this one has no usable default, so missing text is an error.
    if (!text) {
        std::fprintf(stderr, "%s: tag missing\n", name.c_str());
        return false;
    }
    std::string t = text;
    // The sign comes off before the shape is checked: -NM:i:0 sets negate and leaves the pattern
    // NM:i:0. A '+' means the same as no sign.
    if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
        negate = t[0] == '-';
        t.erase(0, 1);
    }
    // Only the places of the two colons are checked, not whether the type letter exists.
    if (t.size() > 4 && t[2] == ':' && t[4] == ':') {
        pattern = t;
        return true;
    }
    std::fprintf(stderr, "%s: invalid tag %s\n", name.c_str(), t.c_str());
    return false;
}

ReadFilter* ReadTagFilter::clone(FAHandle*) { return new ReadTagFilter(*this); }

void ReadTagFilter::printHelp(const char* name)
{
    usage(name, "\n  --read_filter %s,[-]TAG:TYPE:VALUE\n");
}

MalformedReadFilter::MalformedReadFilter(const char* name) : ReadFlagFilter(name)
{
    // The three values are either mark alone and both together, so one mark is enough.
    mask = kMarkMalformed | kMarkNCigar;
    values = {kMarkMalformed, kMarkNCigar, kMarkMalformed | kMarkNCigar};
}

WellformedReadFilter::WellformedReadFilter(const char* name) : ReadFlagFilter(name)
{
    // Zero under the same mask means neither mark is set, the exact opposite of
    // MalformedReadFilter.
    mask = kMarkMalformed | kMarkNCigar;
    values = {0};
}

BadCigarReadFilter::BadCigarReadFilter(const char* name) : ReadFlagFilter(name)
{
    mask = kMarkBadCigar;
    values = {kMarkBadCigar};
}

GoodCigarReadFilter::GoodCigarReadFilter(const char* name) : ReadFlagFilter(name)
{
    // The opposite of BadCigarReadFilter; the two marks tested by WellformedReadFilter play no
    // part.
    mask = kMarkBadCigar;
    values = {0};
}
