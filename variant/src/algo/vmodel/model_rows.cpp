/*
 * Joins line parsing, feature encoding and column order for a model's rows. A row is encoded from
 * its line, then completed together with its whole window, and only then written out as numbers or
 * text. Both outputs walk the column list picked by the row's type, so their values line up.
 */
#include "algo/vmodel/model_rows.h"

#include <cstdio>

#include "algo/vcf_line_record.h"

void ModelRows::encode(const VCFCache::Event& event, const VCFHeader& header, VCFRecord& record,
                       FeatureRecord& row) const
{
    parseVCFLine(event, header, record);
    data_.encodeRecord(record, header, row);
}

void ModelRows::addWindowFeatures(std::vector<FeatureRecord>& rows, bool hasDB)
{
    DNAModelData::setAll(rows, hasDB ? 1 : 0);
    DNAModelData::addNeighborFeatures(rows);
}

void ModelRows::appendValues(const FeatureRecord& row, std::vector<double>& matrix) const
{
    for (const DNAModelData::Column& c : columns(row))
        matrix.push_back(DNAModelData::featureValue(row, c.index));
}

void ModelRows::appendText(const FeatureRecord& row, bool withNames, std::string& out) const
{
    char num[64];
    std::snprintf(num, sizeof num, "%d", row.label);
    out += num;
    for (const DNAModelData::Column& c : columns(row)) {
        out += ',';
        if (withNames) {
            out += c.name;
            out += '=';
        }
        // A double printed with %g needs far fewer than 64 characters, so nothing is cut.
        std::snprintf(num, sizeof num, "%g", DNAModelData::featureValue(row, c.index));
        out += num;
    }
}
