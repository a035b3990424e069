/*
 * Divides sites into segments of similar allele balance, one contig at a time. Sites whose alt
 * fraction lies between the heterozygous limits go to the change point search, which compares them
 * through the kernel here. The index ranges it returns become position ranges, and these collect
 * the contig's sites of every fraction. Sites must arrive grouped by contig and in ascending
 * position, because a single cursor walks forward through them.
 */
#include <cmath>
#include <cstring>

#include "algo/onco/contamination/ContaminationModel.h"

namespace {

// Mirrors the fraction around one half, so 0.3 and 0.7 both give 0.3.
double foldedAltFraction(const ContaminationModel::PileupRecord& site)
{
    const double a = site.altFraction();
    return a > 0.5 ? 1 - a : a;
}

} // namespace

double ContaminationModel::ContaminationSegmentation::kernel(const PileupRecord& a, const PileupRecord& b) const
{
    const double d = foldedAltFraction(a) - foldedAltFraction(b);
    return std::exp(d * d / (-2 * kernelVariance));
}

void ContaminationModel::ContaminationSegmentation::findSegments(const std::vector<PileupRecord>& sites)
{
    segments.clear();
    std::vector<PileupRecord> het, contig;
    for (size_t i = 0; i < sites.size(); ++i) {
        const PileupRecord& site = sites[i];
        const double a = site.altFraction();
        if (hetLow - 1e-10 < a && a < hetHigh + 1e-10)
            het.push_back(site);
        contig.push_back(site);
        // The last site closes its contig too; otherwise the final group would never be segmented.
        const bool last = i + 1 == sites.size() || std::strcmp(sites[i + 1].contig, site.contig) != 0;
        if (!last)
            continue;
        if (!het.empty()) {
            findChangepoints(het);
            // Sites between two segments, or outside the first and last
            // heterozygous site, belong to none.
            size_t cursor = 0;
            for (const IndexSegment& s : indexSegments) {
                const uint32_t from = het[static_cast<size_t>(s.start)].position;
                // The end index is exclusive, hence the step back to the segment's last
                // heterozygous site.
                const uint32_t to = het[static_cast<size_t>(s.end - 1)].position;
                while (cursor < contig.size() && contig[cursor].position < from)
                    ++cursor;
                std::vector<PileupRecord> segment;
                while (cursor < contig.size() && contig[cursor].position <= to)
                    segment.push_back(contig[cursor++]);
                if (!segment.empty())
                    segments.push_back(std::move(segment));
            }
        }
        het.clear();
        contig.clear();
    }
}
