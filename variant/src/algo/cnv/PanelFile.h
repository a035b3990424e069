#ifndef VARIANT_ALGO_CNV_PANELFILE_H
#define VARIANT_ALGO_CNV_PANELFILE_H

// Names inside the HDF5 file of a panel of normals. Every stored item is a
// group directly under the root holding its values and, for labelled
// tables, its labels; the writer and the reader both use these names, and
// other tools read files by them, so they never change.

struct PanelDataset {
    const char* group;
    const char* path; // group followed by the dataset name
};

namespace panel_file {

// The format version stored in every file.
inline constexpr double kVersion = 6.0;
// Strings per target in a target table: contig, 1-based start, end.
inline constexpr double kTargetTableColumns = 3.0;

inline constexpr PanelDataset kVersionValues{"/version", "/version/values"};
inline constexpr PanelDataset kNumTargetCols{"/num_target_cols", "/num_target_cols/values"};
inline constexpr PanelDataset kTargets{"/targets", "/targets/block0_values"};
inline constexpr PanelDataset kRawTargets{"/raw_targets", "/raw_targets/block0_values"};
inline constexpr PanelDataset kRawTargetNames{"/raw_targets", "/raw_targets/index"};
inline constexpr PanelDataset kLogNormalsTargets{"/log_normals_targets", "/log_normals_targets/block0_values"};
inline constexpr PanelDataset kTargetFactors{"/target_factors", "/target_factors/values"};
inline constexpr PanelDataset kTargetNames{"/target_factors", "/target_factors/index"};
inline constexpr PanelDataset kTargetVariances{"/target_variances", "/target_variances/block0_values"};
inline constexpr PanelDataset kControlMatrix{"/fnt_control_matrix", "/fnt_control_matrix/block0_values"};
inline constexpr PanelDataset kControlSamples{"/fnt_control_matrix", "/fnt_control_matrix/axis0"};
inline constexpr PanelDataset kLogNormals{"/log_normals", "/log_normals/block0_values"};
inline constexpr PanelDataset kLogNormalsSamples{"/log_normals", "/log_normals/block0_items"};
inline constexpr PanelDataset kLogNormalsPinv{"/log_normals_pinv", "/log_normals_pinv/block0_values"};
inline constexpr PanelDataset kSingularValues{"/log_normals_singular_values",
                                               "/log_normals_singular_values/block0_values"};
inline constexpr PanelDataset kReducedPon{"/reduced_pon", "/reduced_pon/block0_values"};
inline constexpr PanelDataset kPanelTargetNames{"/reduced_pon", "/reduced_pon/axis1"};
inline constexpr PanelDataset kReducedPonPinv{"/reduced_pon_pinv", "/reduced_pon_pinv/block0_values"};

} // namespace panel_file

#endif
