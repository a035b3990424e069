/*
 * Keeps the process-wide table from filter name to builder, along with what read filters share:
 * do-nothing defaults, help output and checked parsing of unsigned parameters. Template builders
 * enter the table from their constructors during static initialisation; later a lookup by name
 * yields the builder that creates and parses a filter. While parsing, a filter reports bad input
 * through unknownOption and parseUnsigned, which print a line and return false, so the caller can
 * carry on and report further problems.
 */
#include "readdata/ReadFilter.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "base/string_parse.h"

namespace {

typedef std::map<std::string, ReadFilterBuilder*> ReadFilterRegistry;

// Function-local: usable by the first registration whatever the order of
// static initialisation. Never destroyed: it holds no resources, and exit
// need not walk it; builders are static objects.
ReadFilterRegistry& registry()
{
    static auto* r = new ReadFilterRegistry;
    return *r;
}

} // namespace

ReadFilter::~ReadFilter() {}

bool ReadFilter::parse(const char*)
{
    return true;
}

bool ReadFilter::init(BamHeader*, FAHandle*, thread_coop*)
{
    return true;
}

int ReadFilter::extraSpace(const ReadGroup*, const bam1_t*)
{
    return 0;
}

void ReadFilter::finish() {}

void ReadFilter::printHelp(const char*) {}

bool ReadFilter::unknownOption(const std::string& key) const
{
    std::fprintf(stderr, "%s: Unknown option %s\n", name.c_str(), key.c_str());
    return false;
}

bool ReadFilter::parseUnsigned(const std::string& key, const std::string& value, uint64_t lo,
                               uint64_t hi, uint64_t& out) const
{
    // An out-of-range value has already been clamped into out when false is returned, so callers
    // must go by the result and not by out.
    switch (parseUnsignedParam(value.c_str(), lo, hi, out)) {
    case 0:
        return true;
    case EINVAL:
        std::fprintf(stderr, "%s: Invalid %s value %s\n", name.c_str(), key.c_str(), value.c_str());
        return false;
    default:
        std::fprintf(stderr, "%s: %s val %s is %s\n", name.c_str(), key.c_str(), value.c_str(),
                     formatRange(lo, hi).c_str());
        return false;
    }
}

RawReadFilter::~RawReadFilter() {}

bool RawReadFilter::parse(const char*)
{
    return true;
}

bool RawReadFilter::init()
{
    return true;
}

bool ReadFilterBuilder::visibleInHelp() const
{
    return tag[0] != '_';
}

// A second registration under the same name replaces the first.
void registerReadFilterBuilder(const std::string& name, ReadFilterBuilder* builder)
{
    registry()[name] = builder;
}

ReadFilterBuilder* findReadFilterBuilder(const std::string& name)
{
    const ReadFilterRegistry& r = registry();
    // Uses find, not operator[], which would insert a null builder for an unknown name that
    // listReadFilters would later dereference.
    auto it = r.find(name);
    return it == r.end() ? nullptr : it->second;
}

std::vector<std::string> listReadFilters(bool all)
{
    std::vector<std::string> names;
    for (const auto& [name, builder] : registry())
        if (all || builder->visibleInHelp())
            names.push_back(name);
    return names;
}

void printReadFilterHelp(int argc, char** argv)
{
    if (argc < 1)
        return;
    if (argc == 1) {
        std::fprintf(stderr, "\nAvailable read filters:\n");
        for (const std::string& n : listReadFilters(false))
            std::fprintf(stderr, "  %s\n", n.c_str());
        std::fprintf(stderr, "\nFor specific read filter help information, type\n");
        std::fprintf(stderr, "  driver --help read_filter read_filter_name\n");
        return;
    }
    // The lookup ignores the tag, so kinds left out of the listing still print their help when
    // named.
    for (int i = 1; i < argc; ++i)
        if (ReadFilterBuilder* b = findReadFilterBuilder(argv[i]))
            b->printHelp(argv[i]);
}

int parseUnsignedParam(const char* text, uint64_t lo, uint64_t hi, uint64_t& out)
{
    // The whole value: "20x" is a typo, not 20.
    int64_t v = 0;
    // Parsing goes into v, so out stays untouched for text that is not a number.
    switch (parse_integer(text, 0, INT64_MIN, INT64_MAX, v)) {
    case 0:
        break;
    case ERANGE:
        // The number does not fit in 64 signed bits, so only its leading sign tells which bound to
        // clamp to.
        out = text[0] == '-' ? lo : hi;
        return ERANGE;
    default:
        return EINVAL;
    }
    // The sign is tested before the cast: -5 would become a huge unsigned value and clamp to hi.
    // With the range [1, 100], -5 gives 1 and 250 gives 100, both with ERANGE.
    if (v < 0 || static_cast<uint64_t>(v) < lo) {
        out = lo;
        return ERANGE;
    }
    if (static_cast<uint64_t>(v) > hi) {
        out = hi;
        return ERANGE;
    }
    out = static_cast<uint64_t>(v);
    return 0;
}

std::string formatRange(uint64_t lo, uint64_t hi)
{
    return "out of range [" + std::to_string(lo) + ", " + std::to_string(hi) + "]";
}
