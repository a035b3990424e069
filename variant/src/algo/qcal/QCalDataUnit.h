#ifndef VARIANT_ALGO_QCAL_QCALDATAUNIT_H
#define VARIANT_ALGO_QCAL_QCALDATAUNIT_H

#include <cstdint>
#include <cstddef>
#include <memory>
#include <vector>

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

// The counts of a cell alone, as the collector keeps them: arrays of these
// start as zero pages, so a read group costs memory only for the cells its
// reads reach (mostly a few qualities and the read length's cycles).
struct QCalCount {
    int64_t observations;
    uint64_t errors;

    double errorCount() const { return static_cast<double>(errors) / QCalDataUnit::kErrorUnit; }
    bool empty() const { return !observations && !errors; }
    // As QCalDataUnit::add.
    void add(const QCalCount& other);
    // QCalDataUnit::computeEmpiricalQuality of these counts, not cached.
    double empiricalQuality(int maxQuality, double priorQ) const;
};

// The count cells of one read group. They start as zero pages, and a bitmap
// records which blocks of 4 KB were written, so that folding threads'
// counts, reading partial tables and writing the table read only those: a
// read group costs memory and time for the cells its reads reach.
class QCalCountArray {
public:
    QCalCountArray() = default;
    // Zeroed cells; throws std::bad_alloc.
    explicit QCalCountArray(size_t cells);
    explicit operator bool() const { return cells_ != nullptr; }
    void reset() { *this = QCalCountArray(); }
    // The cell to write; its block counts as written from now on.
    QCalCount& operator[](size_t i)
    {
        touched_[i >> kWordShift] |= uint64_t{1} << ((i >> kBlockShift) & 63);
        return cells_[i];
    }
    // The cell, a zero one when its block was never written (its page stays
    // unmapped).
    const QCalCount& get(size_t i) const
    {
        static constexpr QCalCount kZero{0, 0};
        return touched_[i >> kWordShift] >> ((i >> kBlockShift) & 63) & 1 ? cells_[i] : kZero;
    }
    // Adds the other's cells; both have the same size.
    void add(const QCalCountArray& other);

private:
    static constexpr int kBlockShift = 8, kWordShift = kBlockShift + 6;
    struct Free {
        void operator()(QCalCount* p) const;
    };
    size_t size_ = 0;
    std::unique_ptr<QCalCount[], Free> cells_;
    std::vector<uint64_t> touched_;
};

// A real number of errors in fixed point: rounded to the nearest unit, ties
// to even; negative values give 0 and huge ones saturate.
uint64_t errorUnits(double errors);

#endif
