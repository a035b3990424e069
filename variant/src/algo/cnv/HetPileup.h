#ifndef VARIANT_ALGO_CNV_HETPILEUP_H
#define VARIANT_ALGO_CNV_HETPILEUP_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// One heterozygous site of one sample: reads showing the reference base and
// reads showing another of A, C, G, T.
struct HetPileup {
    std::string contig;
    uint32_t position = 0; // 0-based
    int32_t refCount = 0;
    int32_t altCount = 0;

    bool operator==(const HetPileup& o) const
    {
        return contig == o.contig && position == o.position && refCount == o.refCount && altCount == o.altCount;
    }
};

// The het-site file: optional header "CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT",
// then one tab-separated line per site with a 1-based position.
extern const char kHetPileupHeader[];

// Writes the records (and the header when asked) to out; false on a write
// error.
bool writeHetPileups(FILE* out, const std::vector<HetPileup>& sites, bool header);

// Reads a het-site file. Header lines, "#" lines and empty lines are skipped;
// fields after the fourth are ignored. Throws InvalidArgument when the file
// cannot be opened and RuntimeError naming the line for a record that is
// short, has a position that is not a number above 0, counts that are not
// numbers or add up to 0, or a contig whose sites do not form one run.
std::vector<HetPileup> readHetPileupFile(const std::string& path);

#endif
