/*
 * Saves a small panel of normals to an HDF5 file and checks both the file and what loading it
 * gives back. PanelFixture supplies the panel, save writes it, and load turns each attempt into a
 * LoadResult with the panel or the message, plus whatever reached standard error. The layout test
 * looks at the file through the HDF5 command-line tools and so does not depend on the loader. The
 * test of damaged files saves a good one, swaps a single dataset through apply and expects a
 * message that names the culprit.
 */
#include "algo/cnv/PanelFile.h"

#include <hdf5.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "algo/cnv/Hdf5File.h"
#include "algo/cnv/PanelOfNormals.h"
#include "algo/cnv/panel_fixture.h"
#include "base/Exception.h"
#include "driver/run_process.h"
#include "test_util.h"

namespace {

// Listed by hand: a dataset added to panel_file has to be added here too, and to the counts of 13
// groups and 18 paths further down.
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
        // The path has to begin with its group, since that many characters are cut off and the
        // rest is looked up among the leaves: /targets/block0_values leaves /block0_values.
        ASSERT_EQ(path.compare(0, group.size(), group), 0);
        EXPECT_EQ(leaves.count(path.substr(group.size())), 1u);
        // No second slash: groups sit directly below the root.
        EXPECT_EQ(group.find('/', 1), std::string::npos);
        groups.insert(group);
        paths.insert(path);
    }
    EXPECT_EQ(groups.size(), 13u);
    // A set drops duplicates, so 18 paths show that no two constants name the same dataset.
    EXPECT_EQ(paths.size(), 18u);
}

namespace {

struct LoadResult {
    // Null whenever loading threw; error then holds the message.
    std::unique_ptr<PanelOfNormals> panel;
    std::string error;
    std::string err; // standard error while loading
};

LoadResult load(const std::string& path)
{
    LoadResult r;
    // Capturing spans the whole constructor, so text printed before a throw is kept as well.
    testing::internal::CaptureStderr();
    try {
        r.panel = std::make_unique<PanelOfNormals>(path);
    } catch (const Exception& e) {
        r.error = e.what();
    }
    r.err = testing::internal::GetCapturedStderr();
    return r;
}

std::string h5ls(const std::string& path)
{
    return testutil::shellOk("h5ls -r " + testutil::quoted(path));
}

} // namespace

TEST(PanelFile, SaveThenLoadGivesTheSamePanel)
{
    PanelFixture fx;
    const std::string path = testutil::scratchDir("ponfile") + "/pon.h5";
    fx.panel->save(path);
    LoadResult r = load(path);
    ASSERT_TRUE(r.panel) << r.error;
    EXPECT_EQ(r.err, "");
    const PanelOfNormals& a = *fx.panel;
    const PanelOfNormals& b = *r.panel;
    EXPECT_TRUE(b.loadedFromFile);
    EXPECT_EQ(b.numTargets, 3);
    EXPECT_EQ(b.numSamples, 3);
    // The counts 2 and 3 differ, so swapping them would show.
    EXPECT_EQ(b.numEigenSamples, 2);
    EXPECT_EQ(b.numSingularValues, 3);
    expectSameMatrix(a.logNormalsPinv, b.logNormalsPinv);
    expectSameMatrix(a.reducedPon, b.reducedPon);
    expectSameMatrix(a.reducedPonPinv, b.reducedPonPinv);
    expectSameMatrix(*a.fntControlMatrix, *b.fntControlMatrix);
    expectSameMatrix(*a.logNormals, *b.logNormals);
    expectSameTargets(a.fntControlMatrix->targets, b.fntControlMatrix->targets);
    expectSameTargets(a.logNormals->targets, b.logNormals->targets);
    expectSameTargets(a.rawTargets, b.rawTargets);
    EXPECT_EQ(a.fntControlMatrix->sampleNames, b.fntControlMatrix->sampleNames);
    EXPECT_EQ(a.logNormals->sampleNames, b.logNormals->sampleNames);
    EXPECT_EQ(a.singularValues, b.singularValues);
    EXPECT_EQ(a.targetFactors, b.targetFactors);
    EXPECT_EQ(a.targetVariances, b.targetVariances);
    // The loaded matrices come with their medians.
    EXPECT_TRUE(b.fntControlMatrix->rowMediansValid && b.fntControlMatrix->colMediansValid);
    EXPECT_EQ(b.fntControlMatrix->rowMedians[0], 11.25);
}

TEST(PanelFile, LayoutAsTheHdf5ToolsSeeIt)
{
    PanelFixture fx;
    const std::string path = testutil::scratchDir("ponfile") + "/pon.h5";
    fx.panel->save(path);
    const std::string listing = h5ls(path);
    // T = 4 control targets, S = Q = 3 samples, P = 3 panel targets, K = 2,
    // V = 3 singular values, R = 4 raw targets.
    const char* const want[] = {
        "/fnt_control_matrix Group",
        "/fnt_control_matrix/axis0 Dataset {3}",
        "/fnt_control_matrix/block0_values Dataset {3, 4}",
        "/log_normals Group",
        "/log_normals/block0_items Dataset {3}",
        "/log_normals/block0_values Dataset {3, 3}",
        "/log_normals_pinv Group",
        "/log_normals_pinv/block0_values Dataset {3, 3}",
        "/log_normals_singular_values Group",
        "/log_normals_singular_values/block0_values Dataset {3}",
        "/log_normals_targets Group",
        "/log_normals_targets/block0_values Dataset {9}",
        "/num_target_cols Group",
        "/num_target_cols/values Dataset {1}",
        "/raw_targets Group",
        "/raw_targets/block0_values Dataset {12}",
        "/raw_targets/index Dataset {4}",
        "/reduced_pon Group",
        "/reduced_pon/axis1 Dataset {3}",
        "/reduced_pon/block0_values Dataset {2, 3}",
        "/reduced_pon_pinv Group",
        "/reduced_pon_pinv/block0_values Dataset {2, 3}",
        "/target_factors Group",
        "/target_factors/index Dataset {4}",
        "/target_factors/values Dataset {4}",
        "/target_variances Group",
        "/target_variances/block0_values Dataset {3}",
        "/targets Group",
        "/targets/block0_values Dataset {12}",
        "/version Group",
        "/version/values Dataset {1}",
    };
    // The root comes first in the listing and has no entry in want.
    std::string expected = "/                        Group\n";
    std::vector<std::string> lines;
    for (const char* w : want) {
        std::string line = w;
        const size_t space = line.find(' ');
        // Pads the name to 24 columns and one blank: /targets has 8 characters and gets 17 blanks,
        // while /fnt_control_matrix/axis0 has 25 and gets one.
        line = line.substr(0, space) + std::string(space < 24 ? 25 - space : 1, ' ') + line.substr(space + 1);
        expected += line + "\n";
    }
    // The whole listing is compared, so a group or dataset beyond the expected ones fails too, as
    // does a change of order.
    EXPECT_EQ(listing, expected);

    // Strings are variable-length; the target table is contig, start + 1, end.
    const std::string table =
        testutil::shellOk("h5dump -d /targets/block0_values " + testutil::quoted(path));
    EXPECT_TRUE(testutil::contains(table, "STRSIZE H5T_VARIABLE;")) << table;
    EXPECT_TRUE(testutil::contains(table, "\"chr1\", \"100\", \"200\", \"chr1\", \"301\", \"450\"")) << table;
    // In memory the start is 4000000000. Both ends lie above the signed 32-bit limit of
    // 2147483647, so a signed conversion on the way would show here.
    EXPECT_TRUE(testutil::contains(table, "\"chr2\", \"4000000001\", \"4000000100\"")) << table;
    // The control matrix is stored transposed: one row per sample.
    const std::string control =
        testutil::shellOk("h5dump -w 0 -d /fnt_control_matrix/block0_values " + testutil::quoted(path));
    // The option -w 0 keeps h5dump from wrapping, so a row stands on one line for the search
    // below.
    EXPECT_TRUE(testutil::contains(control, "H5T_IEEE_F64LE")) << control;
    // The four values are those of the first sample over the four control targets.
    EXPECT_TRUE(testutil::contains(control, "(0,0): 10.25, 20.25, 30.25, 40.25,")) << control;
    EXPECT_TRUE(testutil::contains(testutil::shellOk("h5dump -d /version/values -d /num_target_cols/values " +
                                                     testutil::quoted(path)),
                                   "(0): 6\n"));
}

TEST(PanelFile, MissingSingularValuesLoadAsMinusOne)
{
    const std::string dir = testutil::scratchDir("ponfile");
    const std::string path = dir + "/pon.h5";
    PanelFixture full;
    full.panel->save(path);
    // Saving again replaces the whole file.
    PanelFixture bare(false);
    bare.panel->save(path);
    // A group left from the first save would still be listed, so its absence proves both the
    // replacement and that save writes nothing for missing singular values.
    EXPECT_FALSE(testutil::contains(h5ls(path), "singular"));
    LoadResult r = load(path);
    ASSERT_TRUE(r.panel) << r.error;
    EXPECT_EQ(r.err, "");
    // -1 says that the file has no singular values, which is no error: loading stays silent, and
    // dump then gives an empty text for them.
    EXPECT_EQ(r.panel->numSingularValues, -1);
    r.panel->dump(dir + "/p");
    EXPECT_EQ(testutil::readFile(dir + "/p_singular.txt"), "");
}

TEST(PanelFile, OpeningFailuresAreReportedQuietly)
{
    const std::string dir = testutil::scratchDir("ponfile");
    LoadResult r = load(dir + "/absent.h5");
    EXPECT_NE(r.error.find("CNV: Failed to open file " + dir + "/absent.h5: No such file or directory"),
              std::string::npos)
        << r.error;
    EXPECT_EQ(r.err, "");

    PanelFixture fx;
    // HDF5 prints its error stack to standard error by default; the capture shows that a failed
    // save keeps it silent.
    testing::internal::CaptureStderr();
    try {
        fx.panel->save(dir + "/no/such/pon.h5");
        ADD_FAILURE() << "saved";
    } catch (const InvalidArgument& e) {
        EXPECT_NE(std::string(e.what()).find("CNV: Failed to open file " + dir + "/no/such/pon.h5"), std::string::npos)
            << e.what();
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(PanelFile, EmptyRawTargetsGiveAFileThatIsRefused)
{
    PanelFixture fx;
    fx.panel->rawTargets.clear();
    const std::string path = testutil::scratchDir("ponfile") + "/pon.h5";
    fx.panel->save(path);
    // save leaves out the whole group for an empty list, and the loader, which cannot do without
    // raw target names, refuses the file. The missing dataset is named on standard error, while
    // the exception says what could not be loaded.
    EXPECT_FALSE(testutil::contains(h5ls(path), "/raw_targets"));
    LoadResult r = load(path);
    EXPECT_FALSE(r.panel);
    EXPECT_EQ(r.err, "Dataset at /raw_targets/index is not found.\n");
    EXPECT_EQ(r.error, "Failed to load raw target names from Panel of Normals input file.\n");
}

namespace {

// Edits one dataset of a saved panel file: drops it, or puts other content
// in its place.
struct Edit {
    // The cases fill these fields by position, so their order matters: strings, then doubles, then
    // rows, then extent. Only the fields of the chosen kind are read.
    PanelDataset dataset;
    enum { Drop, Strings, Doubles, Matrix, Unwritten } kind;
    std::vector<std::string> strings{};
    std::vector<double> doubles{};
    // Row count of a Matrix edit. The columns follow from the size of doubles, 6 / 3 = 2, so rows
    // has to divide that size and may not be 0.
    int32_t rows = 0;
    std::vector<hsize_t> extent{}; // of an unwritten dataset
};

void apply(const std::string& path, const Edit& e)
{
    Hdf5File f(path, H5F_ACC_RDWR);
    // The name must be free before a dataset can be created under it. A failed assertion leaves
    // apply only, not the calling test.
    ASSERT_GE(H5Ldelete(f.id(), e.dataset.path, H5P_DEFAULT), 0);
    switch (e.kind) {
    case Edit::Drop:
        break;
    case Edit::Strings:
        f.writeStrings(e.dataset, e.strings);
        break;
    case Edit::Doubles:
        f.writeDoubles(e.dataset, e.doubles.data(), e.doubles.size());
        break;
    case Edit::Matrix:
        f.writeMatrix(e.dataset,
                      RowMajorMatrix(e.rows, int32_t(e.doubles.size()) / e.rows, e.doubles));
        break;
    case Edit::Unwritten:
    {
        // A dataset created with default properties and never written has an extent but no stored
        // data yet; that is what the loader has to notice.
        const hid_t space = H5Screate_simple(int(e.extent.size()), e.extent.data(), nullptr);
        const hid_t ds = H5Dcreate2(f.id(), e.dataset.path, H5T_NATIVE_DOUBLE, space, H5P_DEFAULT, H5P_DEFAULT,
                                    H5P_DEFAULT);
        EXPECT_GE(ds, 0);
        H5Dclose(ds);
        H5Sclose(space);
        break;
    }
    }
    // Closes the file, so that the edit is complete before load opens the same path.
    f.close();
}

} // namespace

TEST(PanelFile, MissingOrMisshapenDatasetsAreRefusedByName)
{
    using namespace panel_file;
    // Six numbers do for several shapes: a flat list, or 3 rows of 2 columns.
    const std::vector<double> six{1, 2, 3, 4, 5, 6};
    // Sizes are held against a reference dataset: the control matrix against its sample names,
    // target factors and names against the four control targets, variances and the columns of
    // kReducedPonPinv against the three panel targets.
    struct Case {
        Edit edit;
        std::string err;   // standard error
        std::string error; // the start of the message
    } cases[] = {
        {{kLogNormalsPinv, Edit::Drop},
         "Dataset at /log_normals_pinv/block0_values is not found.\n",
         "Failed to load target count inverse matrix from Panel of Normals input file.\n"},
        {{kControlMatrix, Edit::Drop},
         "Dataset at /fnt_control_matrix/block0_values is not found.\n",
         "Failed to load target normalized count from Panel of Normals input file.\n"},
        {{kLogNormalsSamples, Edit::Drop},
         "Dataset at /log_normals/block0_items is not found.\n",
         "Failed to load panel sample names from Panel of Normals input file.\n"},
        {{kTargetFactors, Edit::Drop},
         "",
         "Failed to load target factors (raw target count medians values) from Panel of Normals input file.\n"},
        {{kVersionValues, Edit::Drop}, "", "CNV: PON is not a Panel of Normals file: no dataset /version/values"},
        {{kControlSamples, Edit::Strings, {"s1", "s2"}},
         "",
         "CNV: Panel of Normals input file PON is damaged: /fnt_control_matrix/block0_values has 3 rows for the 2 "
         "names of /fnt_control_matrix/axis0"},
        {{kTargetNames, Edit::Strings, {"T1", "T2", "T3"}},
         "",
         "CNV: Panel of Normals input file PON is damaged: /target_factors/index has 3 names for the 4 targets of "
         "/targets/block0_values"},
        {{kTargets, Edit::Strings, {"chr1", "100", "200", "chr1", "x", "450", "chr2", "1", "80", "chr2", "1", "2"}},
         "",
         "CNV: Panel of Normals input file PON is damaged: /targets/block0_values has an invalid range for target 2"},
        {{kTargets, Edit::Strings, {"chr1", "0", "200", "chr1", "1", "450", "chr2", "1", "80", "chr2", "1", "2"}},
         "",
         "CNV: Panel of Normals input file PON is damaged: /targets/block0_values has an invalid range for target 1"},
        {{kTargets, Edit::Doubles, {}, six},
         "",
         "CNV: Panel of Normals input file PON is damaged: /targets/block0_values does not hold variable-length "
         "strings"},
        // A NaN factor made every copy ratio NaN and segmentation never ended.
        {{kTargetFactors, Edit::Doubles, {}, {1, std::numeric_limits<double>::quiet_NaN(), 3, 4}},
         "",
         "CNV: Panel of Normals input file PON is damaged: /target_factors/values has a value that is not finite "
         "at index 1"},
        {{kTargetVariances, Edit::Doubles, {}, {1, 2, std::numeric_limits<double>::infinity()}},
         "",
         "CNV: Panel of Normals input file PON is damaged: /target_variances/block0_values has a value that is not "
         "finite at index 2"},
        {{kTargetFactors, Edit::Doubles, {}, {1, 2, 3}},
         "",
         "CNV: Panel of Normals input file PON is damaged: /target_factors/values has 3 values for the 4 targets of "
         "/targets/block0_values"},
        {{kTargetVariances, Edit::Doubles, {}, {1, 2, 3, 4}},
         "",
         "CNV: Panel of Normals input file PON is damaged: /target_variances/block0_values has 4 values for the 3 "
         "targets of /log_normals_targets/block0_values"},
        {{kReducedPonPinv, Edit::Matrix, {}, six, 3},
         "",
         "CNV: Panel of Normals input file PON is damaged: /reduced_pon_pinv/block0_values has 2 columns for the 3 "
         "targets of /log_normals_targets/block0_values"},
        {{kReducedPon, Edit::Doubles, {}, six},
         "",
         "CNV: Panel of Normals input file PON is damaged: /reduced_pon/block0_values is not two-dimensional"},
        {{kLogNormalsPinv, Edit::Strings, {"a", "b"}},
         "",
         "CNV: Panel of Normals input file PON is damaged: /log_normals_pinv/block0_values does not hold numbers"},
        // Sizes the file cannot back are refused before anything is read.
        {{kLogNormalsPinv, Edit::Unwritten, {}, {}, 0, {3, 3}},
         "",
         "CNV: Panel of Normals input file PON is damaged: /log_normals_pinv/block0_values is larger than its stored "
         "data"},
        {{kTargetVariances, Edit::Unwritten, {}, {}, 0, {3000000000ull}},
         "",
         "CNV: Panel of Normals input file PON is damaged: /target_variances/block0_values is too large"},
    };
    // Messages count targets from 1 but values from 0: the x in the second triple gives target 2,
    // the NaN in second place gives index 1. Both string edits of the target table keep twelve
    // entries, so the range is the only thing wrong with them.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.edit.dataset.path) + " " + c.error);
        // A new fixture and a new save for each case, so edits do not add up.
        PanelFixture fx;
        const std::string path = testutil::scratchDir("ponfile") + "/pon.h5";
        fx.panel->save(path);
        apply(path, c.edit);
        LoadResult r = load(path);
        EXPECT_FALSE(r.panel);
        EXPECT_EQ(r.err, c.err);
        std::string want = c.error;
        // The first PON in the text is the placeholder for the path, which differs from run to
        // run. Messages without it are left alone; Panel of Normals does not match, as the search
        // heeds case.
        if (auto at = want.find("PON"); at != std::string::npos)
            want.replace(at, 3, path);
        // The message may go on after the expected text, hence find and not equality.
        EXPECT_NE(r.error.find(want), std::string::npos) << r.error;
    }
}

TEST(PanelFile, FilesRepackedByTheHdf5ToolsLoad)
{
    PanelFixture fx;
    const std::string dir = testutil::scratchDir("ponfile");
    fx.panel->save(dir + "/pon.h5");
    // Compressed chunks and a compact layout.
    testutil::shellOk("h5repack -f GZIP=6 " + testutil::quoted(dir + "/pon.h5") + " " +
                      testutil::quoted(dir + "/gzip.h5"));
    testutil::shellOk("h5repack -l CHUNK=2 " + testutil::quoted(dir + "/pon.h5") + " " +
                      testutil::quoted(dir + "/chunk.h5"));
    testutil::shellOk("h5repack -l COMPA " + testutil::quoted(dir + "/pon.h5") + " " +
                      testutil::quoted(dir + "/compact.h5"));
    // A compressed dataset may store fewer bytes than its extent calls for, and compact data sits
    // in the object header. Neither may be taken for a dataset larger than its stored data, the
    // ground on which an unwritten one is refused.
    for (const char* name : {"/gzip.h5", "/chunk.h5", "/compact.h5"}) {
        SCOPED_TRACE(name);
        LoadResult r = load(dir + name);
        ASSERT_TRUE(r.panel) << r.error;
        EXPECT_EQ(r.err, "");
        // Samples the kinds of data in the file: matrices, a string table and a flat list of
        // numbers.
        expectSameMatrix(*fx.panel->fntControlMatrix, *r.panel->fntControlMatrix);
        expectSameMatrix(fx.panel->reducedPon, r.panel->reducedPon);
        expectSameTargets(fx.panel->rawTargets, r.panel->rawTargets);
        EXPECT_EQ(fx.panel->singularValues, r.panel->singularValues);
    }
}

TEST(PanelFile, TrailingPartialTargetEntryIsIgnored)
{
    PanelFixture fx;
    const std::string path = testutil::scratchDir("ponfile") + "/pon.h5";
    fx.panel->save(path);
    // Eleven strings make three whole targets of three strings each and a rest of two, so chr9 and
    // 7 are dropped and the three targets match those of the fixture.
    apply(path, {panel_file::kLogNormalsTargets,
                 Edit::Strings,
                 {"chr1", "100", "200", "chr1", "301", "450", "chr2", "4000000001", "4000000100", "chr9", "7"}});
    LoadResult r = load(path);
    ASSERT_TRUE(r.panel) << r.error;
    expectSameTargets(r.panel->logNormals->targets, fx.normals.targets);
}
