#include "algo/debug_loci.h"

#include <cstring>

#include <cstdint>

#include "base/Exception.h"
#include "base/string_parse.h"

#include "base/text.h"

int parseDebugLoci(const std::string& setting, std::vector<std::string>& texts, std::vector<Region>& regions)
{
    texts.clear();
    regions.clear();
    int level = 1;
    std::string value = setting;
    size_t hash = value.find('#');
    if (hash != std::string::npos) {
        const std::string text = value.substr(hash + 1);
        int64_t v;
        if (parse_integer(text.c_str(), 10, INT32_MIN, INT32_MAX, v) != 0)
            throw InvalidArgument("dbgloc: invalid debug level '" + text + "' in '" + setting + "'");
        level = static_cast<int>(v);
        value.resize(hash);
    }
    std::vector<std::string> pieces;
    split_string(value, ",", pieces);
    // The regions point into the stored texts: keep them from moving.
    texts.reserve(pieces.size());
    for (std::string& piece : pieces) {
        texts.push_back(piece);
        Region r;
        if (Region::parse(r, texts.back().data()))
            regions.push_back(r);
    }
    return level;
}

bool debugRegionsMatch(const std::vector<Region>& regions, const char* contig, uint32_t start, uint32_t end)
{
    for (const Region& r : regions) {
        if (strcmp(r.contig, "*") == 0)
            return true;
        if (contig && strcmp(r.contig, contig) == 0 && r.start < end && start < r.end)
            return true;
    }
    return false;
}
