#include "algo/cnv/PanelFile.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

const std::vector<PanelDataset> kAllDatasets{
    panel_file::kVersionValues,     panel_file::kNumTargetCols,      panel_file::kTargets,
    panel_file::kRawTargets,        panel_file::kRawTargetNames,     panel_file::kLogNormalsTargets,
    panel_file::kTargetFactors,     panel_file::kTargetNames,        panel_file::kTargetVariances,
    panel_file::kControlMatrix,     panel_file::kControlSamples,     panel_file::kLogNormals,
    panel_file::kLogNormalsSamples, panel_file::kLogNormalsPinv,     panel_file::kSingularValues,
    panel_file::kReducedPon,        panel_file::kPanelTargetNames,   panel_file::kReducedPonPinv,
};

} // namespace

TEST(PanelFile, EveryDatasetLiesDirectlyInItsGroup)
{
    const std::set<std::string> leaves{"/values", "/block0_values", "/index", "/axis0", "/axis1", "/block0_items"};
    std::set<std::string> groups, paths;
    for (const PanelDataset& d : kAllDatasets) {
        std::string group = d.group, path = d.path;
        SCOPED_TRACE(path);
        ASSERT_EQ(path.compare(0, group.size(), group), 0);
        EXPECT_EQ(leaves.count(path.substr(group.size())), 1u);
        EXPECT_EQ(group.find('/', 1), std::string::npos);
        groups.insert(group);
        paths.insert(path);
    }
    EXPECT_EQ(groups.size(), 13u);
    EXPECT_EQ(paths.size(), 18u);
}

