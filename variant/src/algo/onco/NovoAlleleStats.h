#ifndef VARIANT_ALGO_ONCO_NOVOALLELESTATS_H
#define VARIANT_ALGO_ONCO_NOVOALLELESTATS_H

// Allele statistics of the combined caller's small-variant detector at one
// candidate position: the normal's genotype turned into the tumor's null
// model, tumor allele fractions, tumor and normal genotype likelihoods, and
// the high-confidence read counts of one alternate allele.

#include <array>
#include <cstddef>
#include <vector>

struct ReadClip;

// The reads of one position as the statistics see them; row r of
// likelihoods holds read r's log10 likelihood per allele, reference first.
struct NovoLocusReads {
    const std::vector<int>* status = nullptr;     // read status words
    const std::vector<int>* sample = nullptr;     // sample index per read, -1 none
    const std::vector<int>* mapq = nullptr;       // mapping quality per read
    const double* likelihoods = nullptr;          // reads x alleles
    size_t alleles = 0;                           // reference included
    int tumorIndex = -1;
    int normalIndex = -1;                         // -1: no normal sample
    int debugFlags = 0;                           // bit 0x100: dumps on standard error
    const std::vector<ReadClip>* clips = nullptr; // for the dumps only; may be null

    size_t reads() const { return status->size(); }
    bool tumor(size_t r) const { return (*sample)[r] == tumorIndex; }
    const double* row(size_t r) const { return likelihoods + r * alleles; }
};

// Settings no option reaches.
struct NovoStatsParam {
    double hcSignalScale = 0.5;
    double tumorAfFloor = 0;
    double normalAfFloor = 0.2;
};

// One read class at one position, for its alternate alleles.
struct TNInfo {
    int besti = -1, bestj = -1; // the normal's most likely genotype
    int count = 0;              // informative tumor reads (triallelic only)
    std::vector<double> AF;     // per alternate allele
    std::vector<int> refCount, altCount;
    std::vector<double> tumorGLs, normalGLs, normalGLFs; // reference first

    void reset(size_t alternates);
};

// Per alternate allele and read class: 0 tumor alt and 1 tumor ref reads of
// high confidence, 2 and 3 informative normal alt and ref reads, 4 and 5
// high-confidence normal alt and ref reads, 6 high-confidence tumor depth,
// 7 informative normal depth, 8 high-confidence normal depth.
using AltRefCounts = std::array<int, 9>;

// Fills info (reset first) for the reads holding every bit of mask.
void calcTNInfo(const NovoLocusReads& reads, int mask, TNInfo& info, bool triallelic, const NovoStatsParam& param);

// The counts of alternate allele alt (0-based) into counts; the tumor side
// takes every tumor read, the normal side only those of mask.
void calcAltRefCnt(const NovoLocusReads& reads, int mask, int alt, AltRefCounts& counts, bool triallelic,
                   const NovoStatsParam& param);

// The debug line of read r after lead: name, 1-based clip start, clip
// length, CIGAR, 'N' for the normal's or 'T'; then its likelihoods.
void printNovoRead(const NovoLocusReads& reads, const char* lead, size_t r, bool likelihoods);

// Sums, per allele column, the rows (clips x columns) of the linked mates
// that both passed the read filter and the haplotype-error test and reach
// the locus; of each pair the clip of lower mapping quality, the
// later one on a tie, is marked CLIP_PAIR_MERGED so the genotype
// likelihoods weigh the pair once.
void combineMateLikelihoods(const std::vector<ReadClip>& clips, std::vector<int>& status, double* rows,
                            size_t columns, int tumorIndex, int debugFlags);

// Syn-mode read eligibility: a clip of at least 30 read bases.
bool synClipPasses(const ReadClip& clip);

#endif
