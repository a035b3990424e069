#ifndef VARIANT_ALGO_ONCO_SV_SVCOVERAGE_H
#define VARIANT_ALGO_ONCO_SV_SVCOVERAGE_H

// Per-sample read coverage of the structural-variant stages, read from
// per-contig files prefix + "_" + contig + ".bpu": one little-endian 32-bit
// count per 1-based position, position p at byte (p - 1) * 4.

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct EventCandidate;

struct CoverageFile {
    int64_t size = 0; // bytes; 0 when the file is missing
    std::shared_ptr<FILE> handle;
};

// contig -> its coverage file of one sample, opened on first use and kept.
typedef std::map<std::string, CoverageFile> CoverageFileMap;

// Entry of the contig, opening the file on first use. A missing file, or a
// contig name that could reach outside the prefix's folder, gives size 0.
CoverageFile& openCoverageFile(CoverageFileMap& map, const std::string& prefix, const std::string& contig);

// Mean count over positions start .. end - 1, positions past the file's end
// counting as 0.
float meanCoverage(CoverageFileMap& map, const std::string& prefix, int64_t start, int64_t end,
                   const std::string& contig);

// One mean per sample over min(p1, p2) .. max(p1, p2) - 1 of contig1; all
// -1 unless contig2 is contig1 or "=".
std::vector<float> coverageAcrossSamples(std::vector<CoverageFileMap>& maps, const std::vector<std::string>& prefixes,
                                         int64_t p1, int64_t p2, const std::string& contig1,
                                         const std::string& contig2);
// The same over the hundred positions around p.
std::vector<float> coverageAroundPosition(std::vector<CoverageFileMap>& maps, const std::vector<std::string>& prefixes,
                                          int64_t p, const std::string& contig);

// Tumor over normal of a two-sample vector; -1 for any other vector or a
// normal mean of 0.
float coverageRatio(const std::vector<float>& coverage);

// contig -> two lists of partner positions.
typedef std::map<std::string, std::array<std::vector<int32_t>, 2>> PartnerPositions;

// Moves the candidate to the closest partner in the chosen list whose
// coverage ratio agrees with the direction of the pair; ties keep the
// earlier position.
void pickClosestConsistentPartner(EventCandidate& candidate, const PartnerPositions& positions, int32_t p,
                                  bool useSecondList, std::vector<CoverageFileMap>& maps,
                                  const std::vector<std::string>& prefixes, const std::string& contig);

struct CoverageEntry {
    std::vector<float> coverage;
    int32_t pos = 2147483647; // none
};
// contig -> one entry per direction.
typedef std::map<std::string, std::array<CoverageEntry, 2>> PartnerCoverage;

// Moves the candidate to the direction's entry when the two ratios together
// beat bestScore.
void pickLowestRatioPartner(EventCandidate& candidate, const PartnerCoverage& entries, float& bestScore,
                            const std::vector<float>& ratioVector, int32_t p, int direction,
                            const std::string& contig);

#endif
