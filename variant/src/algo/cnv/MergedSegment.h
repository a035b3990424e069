#ifndef VARIANT_ALGO_CNV_MERGEDSEGMENT_H
#define VARIANT_ALGO_CNV_MERGEDSEGMENT_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class Segments;
struct Segment;

// One segment of the joint copy-ratio and SNP segmentation: a genome stretch
// [start, end) with the targets of one copy-ratio segment that overlap it
// and the sites of one SNP segment whose position lies in it. Index ranges
// are -1, -1 when empty.
struct MergedSegment {
    std::string contig;
    uint32_t start = 0;
    uint32_t end = 0;
    uint32_t length = 0;
    const Segments* copyRatioSource = nullptr;
    const Segments* alleleFractionSource = nullptr;
    int32_t numTargets = 0;
    int32_t numSites = 0;
    int32_t firstTarget = -1;
    int32_t endTarget = -1;
    int32_t firstSite = -1;
    int32_t endSite = -1;

    MergedSegment() = default;
    // Either segment may be null.
    MergedSegment(std::string contig, uint32_t start, uint32_t end, const Segment* copyRatio, const Segment* snp);
};

// left's start to right's end; throws RuntimeError for two contigs.
MergedSegment joinSegments(const MergedSegment& left, const MergedSegment& right);
// Snaps the bounds to the targets, then widens them to the sites.
void fitSegmentBounds(MergedSegment& segment);
// "contig:start:end".
std::string segmentKey(const std::string& contig, uint32_t start, uint32_t end);

// Shares of M going left and right from the medians of the pairwise
// differences A - B and B - C.
std::pair<double, double> shiftShares(const std::vector<double>& a, const std::vector<double>& b,
                                      const std::vector<double>& c);
// Two-sample Kolmogorov-Smirnov statistic over every sample point.
double ksStatistic(std::vector<double> a, std::vector<double> b);
// Throws RuntimeError when there are no reads.
double altFraction(int32_t refCount, int32_t altCount);
// shiftShares of the three segments' copy-ratio values; (-1, -1) when one has
// no targets.
std::pair<double, double> copyRatioSimilarity(const MergedSegment& l, const MergedSegment& m, const MergedSegment& r);
// Gap shares: the side with the smaller gap gets the larger share.
std::pair<double, double> gapShares(const MergedSegment& l, const MergedSegment& m, const MergedSegment& r);

// "%zu: %s %u -> %u" per segment, counting from 1, after title.
void printMergedSegments(const char* title, const std::vector<MergedSegment>& pieces);

#endif
