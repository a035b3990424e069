#include "algo/debug_loci.h"

#include <cstdlib>

#include "base/text.h"

int parseDebugLoci(const std::string& setting, std::vector<std::string>& texts, std::vector<Region>& regions)
{
    texts.clear();
    regions.clear();
    int level = 1;
    std::string value = setting;
    size_t hash = value.find('#');
    if (hash != std::string::npos) {
        level = atoi(value.c_str() + hash + 1);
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
