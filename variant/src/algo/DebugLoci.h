#ifndef VARIANT_ALGO_DEBUGLOCI_H
#define VARIANT_ALGO_DEBUGLOCI_H

#include <cstdint>
#include <string>
#include <vector>

// The loci an algo dumps in detail, from the dbgloc setting: region texts
// separated by ',' ("*" matches everything), optionally followed by '#' and
// a number whose bits select the dumps (1 when none is given). A region text
// that does not parse is left out without a message; a level that is not a
// whole number is an error.
class DebugLoci {
public:
    // Replaces the loci and the level with those of the text.
    void parse(const char* text);

    bool empty() const { return loci_.empty(); }
    int level() const { return level_; }
    // The level when some locus is "*" or lies on contig and overlaps
    // [start, end); else 0.
    int levelFor(const char* contig, uint32_t start, uint32_t end) const;
    // The level when some locus is "*" or lies on contig and holds pos.
    int levelAt(const char* contig, uint32_t pos) const { return levelFor(contig, pos, pos + 1); }

private:
    struct Locus {
        std::string contig;
        uint32_t start = 0;
        uint32_t end = 0;
    };
    std::vector<Locus> loci_;
    int level_ = 1;
};

#endif
