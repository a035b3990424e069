#ifndef VARIANT_ALGO_ONCO_CONTAMINATION_DOWNSAMPLE_H
#define VARIANT_ALGO_ONCO_CONTAMINATION_DOWNSAMPLE_H

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

struct ReadClip;

// How one sample's informative reads at a site are thinned for a known
// contamination fraction.
struct ContaminationDownsampling {
    double fraction = 0;     // share of the sample's informative reads to remove
    int mode = 1;            // 0: an allele loses its first reads; else drawn ones
    double tieTolerance = 0; // likelihoods closer than this are equal
    int mask = 0;            // status bits a clip needs to take part
    int keptBit = 0;         // set on every taking part clip that stays
    int tumorIndex = -1;     // a clip's read is tumor when its sample is this
    bool tumor = false;      // the sample thinned: the tumor's, or every other
    bool debug = false;      // the counts and choices on standard error
    const char* sampleName = "";
};

// The best and second alleles of log10 likelihoods row[0 .. n), -1 when
// missing: a value beats another only by more than tol (ties keep the
// earlier allele).
inline void rankAlleles(const double* row, size_t n, double tol, int& b, int& c)
{
    b = c = -1;
    for (int a = 0; a < static_cast<int>(n); a++) {
        if (b < 0 || row[a] > row[b] + tol) {
            c = b;
            b = a;
        } else if (c < 0 || row[a] > row[c] + tol) {
            c = a;
        }
    }
}

// The allele a read of log10 likelihoods row[0 .. n) is informative for, or
// -1: the best leads the second by more than 0.2.
inline int informativeAllele(const double* row, size_t n, double tol)
{
    int b, c;
    rankAlleles(row, n, tol, b, c);
    return c >= 0 && row[b] - row[c] > 0.2 ? b : -1;
}

// Thins the informative reads of one sample at a site: rows holds each
// clip's log10 likelihoods for the site's nAllele alleles (row-major, one row
// per clip). A read is informative for its best allele when that leads the
// second by more than 0.2. Removed reads are taken from one allele, or half
// from each of two, whichever leaves counts most like one allele alone or an
// even split of two; alleles lists the site's alleles (text, column) in the
// order the choices are tried. Every taking part clip that stays gets keptBit.
void contaminationDownsample(const std::vector<ReadClip>& clips, const std::vector<double>& rows, size_t nAllele,
                             const std::vector<std::pair<std::string, int>>& alleles,
                             const ContaminationDownsampling& how, std::vector<int>& clipStatus);

#endif
