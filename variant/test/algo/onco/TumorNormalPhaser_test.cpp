// Phasing haplotype selection and the tumor-normal phaser on planted
// sites.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "algo/onco/TumorNormalPhaser.h"
#include "readdata/VCFRecord.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(TumorNormalPhaser, HaplotypeSelection)
{
    struct Case {
        const char* name;
        size_t nh;
        std::vector<std::vector<double>> rows;
        int minReads;
        std::vector<int> expected;
    };
    const std::vector<Case> cases = {
        // Haplotype 1 has three reads of its own; then haplotype 2 explains
        // most, and covering its reads leaves haplotype 0 nothing.
        {"unique, then greedy",
         3,
         {{-5, -1, -5}, {-5, -1, -5}, {-5, -1, -5}, {-5, -5, -1}, {-1, -5, -1}, {-1, -5, -1}},
         2,
         {0, 1, 1}},
        // A tie within 1e-6 supports both and is unique to neither; the
        // lower index wins the greedy step.
        {"ties", 2, {{-1, -1 - 5e-7}, {-1, -1 - 5e-7}, {-1 - 5e-7, -1}}, 2, {1, 0}},
        {"unscored reads count nowhere", 2, {{kNaN, -1}, {kNaN, -1}, {-1, -5}}, 2, {0, 0}},
        {"every haplotype with enough unique reads", 3, {{-1, -5, -5}, {-5, -5, -1}}, 1, {1, 0, 1}},
        {"no reads", 2, {}, 1, {0, 0}},
    };
    for (const Case& c : cases) {
        std::vector<double> matrix;
        for (const auto& r : c.rows)
            matrix.insert(matrix.end(), r.begin(), r.end());
        std::vector<int> selected(c.nh, 0);
        selectPhasingHaplotypes(c.rows.size(), c.nh, matrix.data(), selected, c.minReads);
        EXPECT_EQ(selected, c.expected) << c.name;
    }
}

// A region's sites: each an SNV whose allele lies on the given haplotypes.
struct Site {
    int position;
    std::vector<int> carriers;
    bool germlineRisk = false;
    bool secondAllele = false; // a second passing allele at the site
};

class PhasedRegion {
public:
    PhasedRegion(const std::vector<Site>& sites, std::vector<int> selected, size_t nh = 4)
        : selected_(std::move(selected))
    {
        records.reserve(sites.size());
        BuggyTNPhaser phaser(nh, &records, &selected_);
        for (const Site& s : sites) {
            records.emplace_back();
            VCFRecord& r = records.back();
            r.contig = "chr1";
            r.position = s.position;
            r.ref = "A";
            r.refLength = 1;
            r.alts.push_back(VCFRecord::Allele{"G", 1});
            std::vector<VCFRecord::Allele> alts = {{"G", 1}, {"T", s.secondAllele ? 1 : 0}};
            std::vector<std::vector<int>> haplotypes = {{}, s.carriers, {}};
            phaser.add(alts, haplotypes, s.germlineRisk);
        }
        phaser.phase("T");
        phaser.phase("N");
        span = phaser.phasedSpan;
    }

    std::string format(size_t i, const char* sample, const char* key) const
    {
        const auto s = records[i].format.find(sample);
        if (s == records[i].format.end())
            return "";
        const auto k = s->second.find(key);
        return k == s->second.end() || k->second.empty() ? "" : k->second[0];
    }

    std::vector<VCFRecord> records;
    int span = 0;

private:
    std::vector<int> selected_;
};

TEST(TumorNormalPhaser, SitesOnTheSameHaplotypesShareAPhaseId)
{
    // Anchor: haplotype 1, the first selected one after the reference.
    const PhasedRegion region({{100, {1, 2}}, {110, {1, 2}}, {120, {0, 3}}, {130, {3}}}, {1, 1, 1, 1});
    for (size_t i = 0; i < 3; i++)
        for (const char* sample : {"T", "N"})
            EXPECT_EQ(region.format(i, sample, "PID"), "101_A_G") << i;
    EXPECT_EQ(region.format(0, "T", "PGT"), "0|1");
    EXPECT_EQ(region.format(1, "T", "PGT"), "0|1");
    EXPECT_EQ(region.format(2, "N", "PGT"), "1|0"); // the complementary haplotypes
    EXPECT_EQ(region.format(3, "T", "PID"), "");    // a group of its own
    // The set spans 20 bases, counted once for both samples.
    EXPECT_EQ(region.span, 20);
}

TEST(TumorNormalPhaser, SitesLeftUnphased)
{
    struct Case {
        const char* name;
        std::vector<Site> sites;
        std::vector<int> selected;
        std::vector<std::string> pids;
    };
    const std::vector<Case> cases = {
        {"a lone record", {{100, {1}}}, {1, 1, 1, 1}, {""}},
        // Every selected haplotype carries the allele: no bit is set.
        {"no haplotype on the other side", {{100, {0, 1, 2, 3}}, {110, {0, 1, 2, 3}}}, {1, 1, 1, 1}, {"", ""}},
        // Haplotype 2 is not selected, so the two patterns become equal.
        {"unselected haplotypes do not count", {{100, {1}}, {110, {1, 2}}}, {1, 1, 0, 1},
         {"101_A_G", "101_A_G"}},
        // A germline-risk group takes the pattern over; alone it phases
        // nothing.
        {"a germline-risk group hides the others", {{100, {1}}, {110, {1}}, {120, {1}, true}}, {1, 1, 1, 1},
         {"", "", ""}},
        {"germline-risk sites phase among themselves", {{100, {1}, true}, {110, {1}, true}, {120, {2}}},
         {1, 1, 1, 1}, {"101_A_G", "101_A_G", ""}},
        // Two passing alleles: a germline-risk record is left out, the
        // other is phased by its first allele.
        {"two passing alleles", {{100, {1}}, {110, {1}, false, true}, {110, {1}, true, true}}, {1, 1, 1, 1},
         {"101_A_G", "101_A_G", ""}},
    };
    for (const Case& c : cases) {
        const PhasedRegion region(c.sites, c.selected);
        for (size_t i = 0; i < c.pids.size(); i++)
            EXPECT_EQ(region.format(i, "T", "PID"), c.pids[i]) << c.name << " " << i;
    }
}

} // namespace
