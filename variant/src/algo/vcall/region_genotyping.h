#ifndef VARIANT_ALGO_VCALL_REGION_GENOTYPING_H
#define VARIANT_ALGO_VCALL_REGION_GENOTYPING_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "algo/vcall/AlleleFrequency.h"
#include "algo/vcall/Haplotyper.h"
#include "algo/vcall/PairHMM.h"
#include "algo/vcall/RealignedRead.h"

// The site of an assembled region: its alleles (REF first), which
// haplotypes carry each of them, and the reads' likelihoods per allele.
struct RegionSite {
    uint32_t pos = 0;
    int refLength = 0; // L: the longest reference span of the site
    std::vector<std::string> texts;         // allele bases, REF first
    std::vector<int> appended;              // reference bases appended to each allele
    std::vector<std::vector<int>> carriers; // per allele, its haplotypes
    bool snp = true;
    bool nonRef = false; // the last allele is <NON_REF>

    void clear();
};

// What region calling builds for each region; every user sets a container's
// contents before reading them, so only their capacity carries over.
struct Haplotyper::Engine::RegionScratch {
    std::vector<Allele> candidates;
    std::vector<ReadClip> clips, realignedClips;
    std::vector<std::unique_ptr<RealignedRead>> realigned;
    std::vector<double> matrix;
    RegionSite site;
    std::vector<std::vector<double>> readRows;
    std::vector<double> totals;
    std::vector<char> takesPart;
    std::vector<GenotypeLikelihoods> likelihoodsOf;
    std::vector<AlleleSpan> alts;
    std::vector<std::vector<const double*>> sampleRows;
};

// The alleles of the site at pos from its entries of the site map; ref
// holds the reference from pos on (at least the longest span). With
// givenOnly only given alleles create alternates. nHaplotypes sizes the
// carrier lists.
void buildSiteAlleles(uint32_t pos, const std::vector<SiteAllele>& entries, const char* ref, int nHaplotypes,
                      bool givenOnly, bool gvcf, RegionSite& site);

// Read-by-allele log10 likelihoods from the read-by-haplotype matrix
// (rows x nHaplotypes): the best haplotype of each allele, <NON_REF> the
// second best of the real alleles. Rows not taking part (takesPart false, or
// a NaN first cell) are NaN; with keepExcluded a row whose first cell is the
// sign-set NaN of an excluded read keeps it, so the annotations still count
// that read. totals: per allele the sum over reads (0 for REF and <NON_REF>).
void readAlleleLikelihoods(const RegionSite& site, const double* matrix, size_t rows, size_t nHaplotypes,
                           const std::vector<char>& takesPart, std::vector<std::vector<double>>& out,
                           std::vector<double>& totals, bool keepExcluded = false);

// Keeps the maxAlt alternates of the largest totals (ties: the earlier),
// dropping the others from the site and the read rows.
void capAlternates(int maxAlt, const std::vector<double>& totals, RegionSite& site,
                   std::vector<std::vector<double>>& readLikelihoods);

// The haplotype that best supports allele a of the site, or -1: over the
// reads whose allele row favours a by at least 0.2 over every other allele,
// the largest sum of the haplotype likelihoods (matrix, rows x nHaplotypes)
// among a's carriers; the first on ties.
int bestHaplotypeForAllele(size_t a, const RegionSite& site, const double* matrix, size_t nHaplotypes,
                           const std::vector<std::vector<double>>& readLikelihoods);

// One sample's genotype log10 likelihoods in VCF order over nAlleles from
// the rows of its reads (NaN rows skipped), normalised to a maximum of 0
// and rounded to tenths.
void genotypeLikelihoods(int ploidy, size_t nAlleles, const std::vector<const double*>& rows,
                         GenotypeLikelihoods& out);

#endif
