/*
 * Sets up two weight matrices and a panel that points at both, then offers exact comparisons of
 * matrices and target lists. The matrices are filled first because the panel takes the control
 * targets at construction and the addresses of both afterwards. The fixture owns all three, so the
 * panel must not be used once it is gone.
 */
#ifndef VARIANT_TEST_ALGO_CNV_PANEL_FIXTURE_H
#define VARIANT_TEST_ALGO_CNV_PANEL_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "algo/cnv/PanelOfNormals.h"

// A small complete panel as the creation flow leaves it: 4 control targets
// x 3 samples, 3 panel targets x 3 samples, 2 eigen-samples, 3 singular
// values. Values are distinct so that any transposition shows. Then the
// comparisons the panel tests share.
struct PanelFixture {
    TargetWeightMatrix control{4, 3};
    TargetWeightMatrix normals{3, 3};
    std::unique_ptr<PanelOfNormals> panel;

    explicit PanelFixture(bool withSingularValues = true)
    {
        // The last target lies above 2^31, out of reach of a signed 32-bit position.
        control.targets = {{"chr1", 99, 200, "T1"}, {"chr1", 300, 450, "T2"}, {"chr2", 0, 80, "T3"},
                           {"chr2", 4000000000u, 4000000100u, "T4"}};
        control.sampleNames = {"s1", "s2", "s3"};
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 3; ++j)
                control.set(i, j, 10.0 * (i + 1) + j + 0.25);
        // T3 is left out, so panel row 2 stands for control row 3 and the two indexes differ.
        normals.targets = {control.targets[0], control.targets[1], control.targets[3]};
        normals.sampleNames = control.sampleNames;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                normals.set(i, j, -0.5 * i + 0.125 * j);
        // Column-major arrays: pinv 3 x 3, reduced 3 x 2, reduced pinv 2 x 3.
        std::vector<double> singular;
        if (withSingularValues)
            singular = {9.5, 3.25, 0.5};
        // Taken before the move below: argument evaluation order is unspecified, so size() in the
        // call could see an emptied vector.
        const auto count = int32_t(singular.size());
        panel = std::make_unique<PanelOfNormals>(3, 3, count, 2, sequence(9, 1.0), std::move(singular),
                                                 sequence(6, 100.0), sequence(6, -7.0), control.targets);
        panel->targetVariances = {0.1, 0.2, 0.3};
        panel->targetFactors = {30.5, 40.5, 50.5, 60.5};
        panel->fntControlMatrix = &control;
        panel->logNormals = &normals;
    }

    static std::vector<double> sequence(size_t n, double from)
    {
        std::vector<double> v(n);
        for (size_t i = 0; i < n; ++i)
            v[i] = from + 1.5 * double(i);
        return v;
    }
};

inline void expectSameMatrix(const Matrix& a, const Matrix& b)
{
    // A size mismatch ends this helper before get could run past the smaller matrix; the calling
    // test goes on.
    ASSERT_EQ(a.nRows, b.nRows);
    ASSERT_EQ(a.nCols, b.nCols);
    for (int i = 0; i < a.nRows; ++i)
        for (int j = 0; j < a.nCols; ++j)
            EXPECT_EQ(a.get(i, j), b.get(i, j)) << i << "," << j;
}

inline void expectSameTargets(const std::vector<Target>& a, const std::vector<Target>& b)
{
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].contig, b[i].contig) << i;
        EXPECT_EQ(a[i].start, b[i].start) << i;
        EXPECT_EQ(a[i].end, b[i].end) << i;
        EXPECT_EQ(a[i].name, b[i].name) << i;
    }
}

#endif
