#ifndef VARIANT_ALGO_VQSR_TRANCHES_H
#define VARIANT_ALGO_VQSR_TRANCHES_H

#include <cstdint>
#include <string>
#include <vector>

#include "algo/vqsr/Tranche.h"

struct VariantDatum;

// A metric by which a tranche cut is chosen over data sorted by ascending
// lod: fillRunning fills one running value per datum, and the cut for a
// target is the first index whose running value reaches thresholdFor.
class SelectionMetric {
public:
    SelectionMetric(std::string name, const std::vector<VariantDatum*>& sorted);
    virtual ~SelectionMetric();
    virtual double thresholdFor(double target) const = 0;
    virtual void fillRunning() = 0;
    virtual double runningAt(size_t index) const;

    const std::string& name() const { return name_; }

protected:
    std::string name_;
    std::vector<double> running_;
    const std::vector<VariantDatum*>& data_;
};

// The share of truth sites below each index: 1 - (truth sites at or above
// it) / T; NaN everywhere when T = 0.
class TruthSensitivityMetric : public SelectionMetric {
public:
    TruthSensitivityMetric(const std::vector<VariantDatum*>& sorted, int32_t truthSites);
    double thresholdFor(double target) const override;
    void fillRunning() override;

private:
    int32_t truthSites_;
};

// One tranche per target (percent, in [0, 100]) for which a cut exists, in
// ascending target order; the others are skipped.
std::vector<Tranche> computeTranches(const std::vector<VariantDatum*>& data, const std::vector<double>& targets,
                                     int32_t model);

// The tranches file, rows in ascending target order, named from the model
// and the targets. Written under a temporary name and put in place when
// complete. Throws InvalidArgument when the file cannot be made,
// RuntimeError when it cannot be written.
void writeTranches(const std::vector<Tranche>& tranches, const std::string& path);

// The tranches of a file, in descending target order. Throws
// InvalidArgument for a file that cannot be opened or a row that is not a
// tranche of SNP, INDEL or BOTH with a target in [0, 100].
std::vector<Tranche> readTranches(const std::string& path);

#endif
