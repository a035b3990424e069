#ifndef VARIANT_ALGO_CNV_PANELMATH_H
#define VARIANT_ALGO_CNV_PANELMATH_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/cnv/PanelOfNormals.h"

// The panel-of-normals maths: the creation filters, the factorisation into a
// reduced panel, tangent normalisation and the check for drifting normals.

// Singular values at or below max(m, n) x epsilon x the largest count as
// zero in a pseudo-inverse: duplicate normals give no inf or NaN.
double singularCutoff(const std::vector<double>& s, int32_t m, int32_t n);
// The n x m pseudo-inverse, column-major, of the m x n matrix u diag(s) vt
// (u m x k, vt k x n, both column-major).
std::vector<double> pseudoInverse(const std::vector<double>& u, const std::vector<double>& s,
                                  const std::vector<double>& vt, int32_t m, int32_t n);
// How many leading components to keep: requested (capped by the count of
// values) when at least 1, else those above 0.7 times the mean value.
int32_t eigenSampleCount(const std::vector<double>& s, int32_t requested);
// Factorises the targets x samples matrix into a new panel; throws
// RuntimeError for an all-zero matrix or a LAPACK failure.
std::unique_ptr<PanelOfNormals> buildPanel(const TargetWeightMatrix& matrix, int32_t numEigen);

// Rounds the counts, drops targets with a low median and divides each kept
// target by its median; returns those medians.
std::vector<double> calcTargetFactors(TargetWeightMatrix& matrix, double minMedianPercentile);
// Drops samples and targets with too many zeros and samples with extreme
// medians, fills zeros, truncates outliers and turns the values into
// centred log2 ratios to the sample medians.
void filterAndNormalize(TargetWeightMatrix& matrix, double zeroSamplePercentile, double zeroTargetPercentile,
                        double extremeMedianPercentile, double truncatePercentile);
// The rounding of calcTargetFactors: four significant digits below 1, three
// decimals otherwise.
double roundCount(double v);

struct TangentResult {
    RowMajorMatrix tangentNormals;
    RowMajorMatrix betaHats;
    TargetWeightMatrix input;
    TargetWeightMatrix preTangent;
};

// input's rows must be the panel's targets in the panel's order.
TangentResult tangentNormalize(const TargetWeightMatrix& input, const PanelOfNormals& panel);
// <prefix>.tn.tsv, and with debug output <prefix>.betaHats.txt and
// <prefix>.preTangent.txt.
void writeTangentNormalization(const TangentResult& result, const std::string& prefix);
// Names of the samples whose copy ratio drifts within a contig, in the order
// they were flagged.
std::vector<std::string> findSuspiciousSamples(const TangentResult& result);

#endif
