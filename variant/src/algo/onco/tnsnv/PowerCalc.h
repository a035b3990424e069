#ifndef VARIANT_ALGO_ONCO_TNSNV_POWERCALC_H
#define VARIANT_ALGO_ONCO_TNSNV_POWERCALC_H

#include <cstddef>
#include <vector>

// Detection powers: for a read depth, the chance that a real event there
// would have passed a log-odds threshold. Each calculator is filled once
// during set-up and read by every walker without locks; a depth beyond its
// table is computed on the caller's stack, to the same value init would have
// stored, and never grows the table. All logarithms are base 10.

// Power to see a somatic variant of a fixed allele fraction in the tumor.
struct TumorPowerCalc {
    double errorRate = 0;
    // The alternative hypothesis' allele fraction is at most this.
    double alleleFracCap = 0;
    double lodThreshold = 0;
    // True fraction of the variant whose power is wanted.
    double alleleFrac = 0;
    // A sequencing error on a reference read counts as an alternate read.
    bool errorInAlt = false;
    // By depth, 0 .. maxDepth - 1.
    std::vector<double> powers;

    // errorInAlt is set when the value is not 0.
    void init(int maxDepth, double errorRate, double alleleFracCap, double lodThreshold, double alleleFrac,
              double errorInAlt);
    // depth >= 0.
    double power(int depth) const;

private:
    double computePower(int depth) const;
};

// Power to see a variant on one strand. Its threshold count does not depend
// on the allele fraction, so that is what the tables hold.
struct StrandBiasPowerCalc {
    double errorRate = 0;
    double alleleFracCap = 0;
    double lodThreshold = 0;
    // Multiplier of the error term in the alternate-read probability.
    double errorShare = 0;
    // By depth: the smallest alternate count reaching the threshold, or -1.
    std::vector<int> minAltCount;
    // By depth: the share of the next-lower count added to the power (left 0
    // where no count qualifies).
    std::vector<double> interpolationFraction;

    // maxDepth 0 keeps the parameters and leaves both tables empty.
    void init(int maxDepth, double errorRate, double alleleFracCap, double lodThreshold, double errorShare);
    // depth >= 0.
    double power(int depth, double alleleFrac) const;
};

// Power to call a normal homozygous-reference against heterozygous at a
// depth of n reads.
double calcNormalPower(size_t depth, double errorRate, double lodThreshold);

struct NormalPowerCalc {
    // By depth: calcNormalPower of it.
    std::vector<double> powers;
    double errorRate = 0;
    double lodThreshold = 0;

    void init(int maxDepth, double errorRate, double lodThreshold);
    // depth >= 0.
    double power(int depth) const;
};

#endif
