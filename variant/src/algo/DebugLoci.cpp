#include "algo/DebugLoci.h"

#include <cstdlib>

#include "base/text.h"
#include "readdata/Region.h"

void DebugLoci::parse(const char* text)
{
    loci_.clear();
    level_ = 1;
    std::string value = text ? text : "";
    const size_t hash = value.find('#');
    if (hash != std::string::npos) {
        level_ = std::atoi(value.c_str() + hash + 1);
        value.resize(hash);
    }
    std::vector<std::string> pieces;
    split_string(value, ",", pieces);
    for (std::string& piece : pieces) {
        Region r;
        if (Region::parse(r, piece.data()))
            loci_.push_back({r.contig, r.start, r.end});
    }
}

int DebugLoci::levelFor(const char* contig, uint32_t start, uint32_t end) const
{
    for (const Locus& l : loci_) {
        if (l.contig == "*")
            return level_;
        if (contig && l.contig == contig && l.start < end && start < l.end)
            return level_;
    }
    return 0;
}
