#ifndef VARIANT_ALGO_VMODEL_MODEL_ROWS_H
#define VARIANT_ALGO_VMODEL_MODEL_ROWS_H

#include <string>
#include <vector>

#include "algo/vmodel/DNAModelData.h"
#include "readdata/VCFCache.h"
#include "readdata/VCFRecord.h"

class VCFHeader;

// Turns VCF records into the feature rows of a model: the encoding of one
// record, the features a window's rows take from each other, and a row's
// values in the order of its model's feature list. Scoring and training
// build their rows here, so that a model sees at prediction the rows it was
// trained on. One per thread: it keeps the parsed record as scratch.
class ModelRows {
public:
    explicit ModelRows(const DNAModelData& data) : data_(data) {}

    // Parses the event's line and encodes it for the header's first sample
    // into row. The parsed record is record() until the next call. Throws
    // RuntimeError on a value that is not a number or a genotype naming an
    // allele the line lacks.
    void encode(const VCFCache::Event& event, const VCFHeader& header, FeatureRecord& row)
    {
        encode(event, header, record_, row);
    }
    // The same, parsing into the caller's record, which it may keep.
    void encode(const VCFCache::Event& event, const VCFHeader& header, VCFRecord& record, FeatureRecord& row) const;
    const VCFRecord& record() const { return record_; }

    // A window's rows, in position order, once all are in: the input's DB
    // declaration into every row, then what each row takes from the rows
    // around it.
    static void addWindowFeatures(std::vector<FeatureRecord>& rows, bool hasDB);

    // The model's feature list for a row: the SNP list for a SNP, the INDEL
    // list otherwise.
    const std::vector<DNAModelData::Column>& columns(const FeatureRecord& row) const
    {
        return row.type == 0 ? data_.snpColumns : data_.indelColumns;
    }
    // Appends the row's values, in its list's order, to a row-major matrix.
    void appendValues(const FeatureRecord& row, std::vector<double>& matrix) const;
    // Appends the row as text: its label in decimal, then per entry of its
    // list "," and the value ("," name "=" value withNames), each value as a
    // stream prints a double (six significant digits).
    void appendText(const FeatureRecord& row, bool withNames, std::string& out) const;

    const DNAModelData& data() const { return data_; }

private:
    const DNAModelData& data_;
    VCFRecord record_;
};

#endif
