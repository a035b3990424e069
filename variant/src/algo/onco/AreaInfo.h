#ifndef VARIANT_ALGO_ONCO_AREAINFO_H
#define VARIANT_ALGO_ONCO_AREAINFO_H

// How well a region's haplotypes explain its reads: the counts and the
// entropy of one line of the area-information table.

#include <cstdio>
#include <vector>

struct Allele;
struct ReadClip;
struct Region;

struct AreaInfo {
    int totalReads = 0;   // selected reads with a scored row
    int poorReads = 0;    // of them, those no haplotype explains
    int diploidReads = 0; // explained reads on the two best-supported haplotypes
    int haplotypeCount = 0;
    int phaseSpan = 0;    // left by the region caller
    double entropy = 0;   // natural log, each poor read a category of its own
};

// The area information of the clips of the tumor sample, of the others or
// of both into info (left at zero when no read counts): rows of matrix are
// the clips, its columns the haplotypes; order holds the haplotype indexes
// by descending score, which breaks near-ties in the likelihoods. A clip
// counts as explained when its status has hapErrorBit. False when no read
// was counted.
bool calc_area_info(const std::vector<Allele>& haplotypes, const std::vector<int>& order,
                    const std::vector<double>& matrix, const std::vector<ReadClip>& clips,
                    const std::vector<int>& status, int hapErrorBit, int tumorIndex, bool includeTumor,
                    bool includeNormal, AreaInfo& info);

// The table line of a calling region.
void writeAreaInfoLine(FILE* out, const Region& calling, const AreaInfo& info);

#endif
