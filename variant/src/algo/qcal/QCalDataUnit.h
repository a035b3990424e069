#ifndef VARIANT_ALGO_QCAL_QCALDATAUNIT_H
#define VARIANT_ALGO_QCAL_QCALDATAUNIT_H

#include <cstdint>

// One counting cell of a recalibration table. Errors are fixed point,
// kErrorUnit units per error, so that cells add up exactly whatever the
// order in which threads or partial files are folded.
struct QCalDataUnit {
    static constexpr double kErrorUnit = 16777216.0; // 2^24

    double estimatedQReported = 0.0;
    double empiricalQuality = -1.0; // cache; -1 until computed
    int64_t observations = 0;
    uint64_t errors = 0;

    // A cell from the numbers of a table row: reported quality,
    // observations and errors (as a real number of errors).
    static QCalDataUnit fromRow(double reported, int64_t observations, double errors);
    // Errors as a real number.
    double errorCount() const { return static_cast<double>(errors) / kErrorUnit; }
    // Adds the other's observations and errors (wrapping, never undefined).
    void add(const QCalDataUnit& other);

    // The most likely quality 0..min(60, maxQuality) given the counts and a
    // Gaussian prior around priorQ; cached in empiricalQuality.
    double computeEmpiricalQuality(int maxQuality, double priorQ);
};

// A real number of errors in fixed point: rounded to the nearest unit, ties
// to even; negative values give 0 and huge ones saturate.
uint64_t errorUnits(double errors);

#endif
