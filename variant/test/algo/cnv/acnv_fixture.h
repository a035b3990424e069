/*
 * Builds one repeatable data set in memory around two running indexes, one over probes and their
 * values and one over allelic sites. Each segment holds a half-open range into either list and is
 * the only link between them. The constructor fills the lists first, then makes the copy-ratio
 * object from them, and last gives the segments their pointer to it and the allelic object its
 * ranges. Noise comes from sines, so repeated builds agree.
 */
#ifndef VARIANT_TEST_ALGO_CNV_ACNV_FIXTURE_H
#define VARIANT_TEST_ALGO_CNV_ACNV_FIXTURE_H

// Joint segments over a small copy-ratio track and a small set of het
// sites, built by hand: segment 0 neutral and balanced, segment 1 gained
// (log2 0.58) with minor-allele fraction about 1/3, segment 2 neutral and
// balanced, segment 3 neutral with no het sites. Target 4 is an outlier.

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "algo/cnv/AllelicFraction.h"
#include "algo/cnv/MergedSegment.h"
#include "algo/cnv/PosteriorSummary.h"
#include "algo/cnv/Segments.h"

namespace acnvtest {

// A summary with its mode and interval only.
inline PosteriorSummary summary(double mode, double lower, double upper)
{
    PosteriorSummary s;
    s.mode = mode;
    s.lower = lower;
    s.upper = upper;
    return s;
}

// Segments keep a pointer to copyRatio, so they must not be used after the fixture is gone.
struct JointFixture {
    std::string contig = "c1";
    std::vector<Probe> probes;
    std::vector<double> values;
    std::unique_ptr<Segments> copyRatio;
    AllelicFraction af;
    std::vector<MergedSegment> segments;

    // Targets per segment and sites per segment.
    explicit JointFixture(std::vector<int> targets = {10, 10, 10, 5}, std::vector<int> sites = {15, 15, 15, 0})
    {
        const double levels[] = {0.0, 0.58, 0.02, -0.01};
        const double minor[] = {0.5, 1.0 / 3, 0.5, 0.5};
        int t = 0, site = 0;
        for (size_t s = 0; s < targets.size(); ++s) {
            MergedSegment m;
            m.contig = contig;
            // Targets start every 1000 bases and are 200 long; a segment with no targets gets
            // start equal to end.
            m.start = static_cast<uint32_t>(t * 1000);
            for (int j = 0; j < targets[s]; ++j, ++t) {
                probes.push_back({contig.c_str(), static_cast<uint32_t>(t * 1000), static_cast<uint32_t>(t * 1000 + 200)});
                values.push_back(levels[s % 4] + 0.08 * std::sin(1.7 * t + 0.3));
            }
            m.end = static_cast<uint32_t>(t * 1000);
            m.length = m.end - m.start;
            if (targets[s] > 0) {
                m.numTargets = targets[s];
                m.firstTarget = t - targets[s];
                m.endTarget = t;
            }
            for (int j = 0; j < sites[s]; ++j, ++site) {
                const int depth = 40 + (site * 7) % 25;
                const double f = minor[s % 4] + 0.04 * std::sin(2.3 * site);
                // Odd sites give a the share f and even ones 1 - f, so the minor allele switches
                // sides. Site 15 has depth 45 and f about 0.336, so a is 15 and the other count
                // 30.
                const int a = static_cast<int>(std::lround(depth * (site % 2 ? f : 1 - f)));
                af.sites.push_back({contig, m.start + 10 + static_cast<uint32_t>(j) * 50, depth - a, a});
            }
            if (sites[s] > 0) {
                m.numSites = sites[s];
                m.firstSite = site - sites[s];
                m.endSite = site;
            }
            segments.push_back(m);
        }
        // Planted before copyRatio is built from the values.
        if (values.size() > 4)
            values[4] = 2.5;
        copyRatio = std::make_unique<Segments>(probes, values.data());
        for (MergedSegment& m : segments)
            m.copyRatioSource = m.numTargets ? copyRatio.get() : nullptr;
        std::vector<AllelicFraction::SiteRange> ranges;
        for (const MergedSegment& m : segments)
            ranges.push_back({m.firstSite, m.endSite});
        af.setSegments(ranges);
    }

    std::vector<double> valuesOf(size_t s) const
    {
        // Range fields are filled only for segments with targets, so the others return early.
        const MergedSegment& m = segments[s];
        if (m.numTargets == 0)
            return {};
        return std::vector<double>(values.begin() + m.firstTarget, values.begin() + m.endTarget);
    }
};

} // namespace acnvtest

#endif
