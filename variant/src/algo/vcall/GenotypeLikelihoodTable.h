#ifndef VARIANT_ALGO_VCALL_GENOTYPELIKELIHOODTABLE_H
#define VARIANT_ALGO_VCALL_GENOTYPELIKELIHOODTABLE_H

#include <cstddef>
#include <vector>

// log10 probabilities that one base matches the reference, by base quality
// and by the number j of non-reference copies among the genotype's ploidy p:
//   rows 0..255   (quality q)       p + 1 entries;
//   row 256       (indel row)       p + 1 entries, fixed error 10^-4.5;
//   rows 257..512 (quality q + 257) the rows 0..255 again, except that
//                 ploidy 1 gets diploid rows of 3 entries.
// Entry j of a row is read as reference evidence, entry p - j as
// non-reference evidence. Built once, read by every engine without locks.
class GenotypeLikelihoodTable {
public:
    static constexpr int kRows = 513;
    static constexpr int kIndelRow = 256;
    static constexpr int kActivityRow = 257;

    explicit GenotypeLikelihoodTable(int ploidy);

    const double* row(int r) const { return data_.data() + starts_[static_cast<size_t>(r)]; }
    int ploidy() const { return ploidy_; }

private:
    void addRow(int p, double match, double mismatch);

    int ploidy_;
    std::vector<double> data_;
    std::vector<size_t> starts_;
};

#endif
